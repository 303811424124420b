// Block formats of both layouts: the vector row functions against their
// scalar forms, the rounding rules on hand-computed blocks, and every table
// row's quantize and dequantize agreeing on the layout.

#include "v2-quants-test-util.h"

#include <cmath>

namespace {

class V2QuantBlocks : public ::testing::Test {
protected:
    void SetUp() override { v2_start_library(); }
};

bool same_bits(const float * a, const float * b, int n) { return memcmp(a, b, sizeof(float) * n) == 0; }

TEST_F(V2QuantBlocks, VectorDequantizeEqualsScalarForm) {
    struct Case {
        const char * name;
        ggml_v2_dequantize_row_q_t vec, scalar;
        ggml_v2_quantize_row_q_t reference;
        size_t bytes, header;
        int qk;
    };
    const Case cases[] = {
        { "q4_0", ggml_v2_dequantize_row_q4_0, ggml_v2_dequantize_row_q4_0_scalar, ggml_v2_quantize_row_q4_0_reference, 20, 4, 32 },
        { "q4_1", ggml_v2_dequantize_row_q4_1, ggml_v2_dequantize_row_q4_1_scalar, ggml_v2_quantize_row_q4_1_reference, 24, 8, 32 },
        { "q5_0", ggml_v2_dequantize_row_q5_0, ggml_v2_dequantize_row_q5_0_scalar, ggml_v2_quantize_row_q5_0_reference, 22, 2, 32 },
        { "q5_1", ggml_v2_dequantize_row_q5_1, ggml_v2_dequantize_row_q5_1_scalar, ggml_v2_quantize_row_q5_1_reference, 24, 4, 32 },
        { "q8_0", ggml_v2_dequantize_row_q8_0, ggml_v2_dequantize_row_q8_0_scalar, ggml_v2_quantize_row_q8_0_reference, 36, 4, 32 },
        { "q4_0_v2", ggml_v2_dequantize_row_q4_0_v2, ggml_v2_dequantize_row_q4_0_v2_scalar, ggml_v2_quantize_row_q4_0_v2_reference, 20, 4, 32 },
        { "q4_1_v2", ggml_v2_dequantize_row_q4_1_v2, ggml_v2_dequantize_row_q4_1_v2_scalar, ggml_v2_quantize_row_q4_1_v2_reference, 24, 8, 32 },
        { "q4_2_v2", ggml_v2_dequantize_row_q4_2_v2, ggml_v2_dequantize_row_q4_2_v2_scalar, ggml_v2_quantize_row_q4_2_v2_reference, 10, 2, 16 },
        { "q4_3_v2", ggml_v2_dequantize_row_q4_3_v2, ggml_v2_dequantize_row_q4_3_v2_scalar, ggml_v2_quantize_row_q4_3_v2_reference, 12, 4, 16 },
        { "q5_0_v2", ggml_v2_dequantize_row_q5_0_v2, ggml_v2_dequantize_row_q5_0_v2_scalar, ggml_v2_quantize_row_q5_0_v2_reference, 22, 2, 32 },
        { "q5_1_v2", ggml_v2_dequantize_row_q5_1_v2, ggml_v2_dequantize_row_q5_1_v2_scalar, ggml_v2_quantize_row_q5_1_v2_reference, 24, 4, 32 },
    };
    const int nb = 40;
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<uint8_t> blocks = v2_random_blocks(c.reference, c.bytes, c.header, c.qk, nb, 7);
        std::vector<float> a(c.qk * nb, 99.0f), b(c.qk * nb, 99.0f);
        c.vec(blocks.data(), a.data(), c.qk * nb);
        c.scalar(blocks.data(), b.data(), c.qk * nb);
        EXPECT_TRUE(same_bits(a.data(), b.data(), c.qk * nb));
    }
}

TEST_F(V2QuantBlocks, VectorFastQuantizeEqualsScalarForm) {
    struct Case {
        const char * name;
        ggml_v2_quantize_row_q_t vec, scalar;
        size_t bytes;
    };
    const Case cases[] = {
        { "q8_0", ggml_v2_quantize_row_q8_0, ggml_v2_quantize_row_q8_0_scalar, 36 },
        { "q8_1", ggml_v2_quantize_row_q8_1, ggml_v2_quantize_row_q8_1_scalar, 40 },
        { "q8_1b", ggml_v2_quantize_row_q8_1b, ggml_v2_quantize_row_q8_1b_scalar, 44 },
        { "q4_0_v2", ggml_v2_quantize_row_q4_0_v2, ggml_v2_quantize_row_q4_0_v2_scalar, 20 },
        { "q4_1_v2", ggml_v2_quantize_row_q4_1_v2, ggml_v2_quantize_row_q4_1_v2_scalar, 24 },
    };
    const int nb = 200;
    for (uint32_t seed = 1; seed <= 3; seed++) {
        const std::vector<float> x = v2_random_row(32 * nb, seed);
        for (const Case & c : cases) {
            SCOPED_TRACE(c.name);
            std::vector<uint8_t> a(c.bytes * nb, 0xAA), b(c.bytes * nb, 0x55);
            c.vec(x.data(), a.data(), 32 * nb);
            c.scalar(x.data(), b.data(), 32 * nb);
            EXPECT_EQ(a, b) << "seed " << seed;
        }
    }
}

// Codes of a 32-value block in value order, for either layout.
std::vector<int> nibbles_in_value_order(const uint8_t * qs, bool unshuffled) {
    std::vector<int> q(32);
    for (int i = 0; i < 32; i++) {
        const int byte = unshuffled ? i % 16 : i / 2;
        const bool high = unshuffled ? i >= 16 : (i & 1);
        q[i] = high ? qs[byte] >> 4 : qs[byte] & 0x0F;
    }
    return q;
}

TEST_F(V2QuantBlocks, Q4_0OfZerosStoresNegativeZeroScale) {
    float x[32] = {};
    for (auto q : { ggml_v2_quantize_row_q4_0_reference, ggml_v2_quantize_row_q4_0_v2_reference,
                    ggml_v2_quantize_row_q4_0_v2 }) {
        ggml_v2_block_q4_0 b;
        q(x, &b, 32);
        EXPECT_EQ(b.d, 0.0f);
        EXPECT_TRUE(std::signbit(b.d));
        for (uint8_t v : b.qs) EXPECT_EQ(v, 0x88);
        float y[32];
        ggml_v2_dequantize_row_q4_0(&b, y, 32);
        for (float v : y) EXPECT_EQ(v, 0.0f);
    }
}

TEST_F(V2QuantBlocks, Q4_0ScaleIsTheFirstValueOfGreatestMagnitude) {
    float a[32] = {};
    a[7] = -3.0f;
    ggml_v2_block_q4_0 b;
    ggml_v2_quantize_row_q4_0_reference(a, &b, 32);
    EXPECT_EQ(b.d, 0.375f);
    std::vector<int> q = nibbles_in_value_order(b.qs, true);
    for (int i = 0; i < 32; i++) EXPECT_EQ(q[i], i == 7 ? 0 : 8) << i;
    float y[32];
    ggml_v2_dequantize_row_q4_0(&b, y, 32);
    EXPECT_EQ(y[7], -3.0f);

    float c[32] = {};
    c[0] = 2.0f;
    c[5] = -2.0f;
    ggml_v2_quantize_row_q4_0_reference(c, &b, 32);
    EXPECT_EQ(b.d, -0.25f);
    q = nibbles_in_value_order(b.qs, true);
    EXPECT_EQ(q[0], 0);
    EXPECT_EQ(q[5], 15); // 16 capped
}

TEST_F(V2QuantBlocks, Q4_1OfAConstantBlockIsAllOffset) {
    float x[32];
    for (float & v : x) v = 1.75f;
    for (auto q : { ggml_v2_quantize_row_q4_1_reference, ggml_v2_quantize_row_q4_1_v2_reference,
                    ggml_v2_quantize_row_q4_1_v2 }) {
        ggml_v2_block_q4_1 b;
        q(x, &b, 32);
        EXPECT_EQ(b.d, 0.0f);
        EXPECT_EQ(b.m, 1.75f);
        for (uint8_t v : b.qs) EXPECT_EQ(v, 0);
    }
}

// The fifth bit of value i is bit i of qh in both layouts; only the nibble
// moves.
TEST_F(V2QuantBlocks, Q5FifthBitsFollowTheValueIndex) {
    float x[32];
    for (float & v : x) v = -5.0f; // code 11, fifth bit clear
    x[0]  = -16.0f;                // d = 1
    x[3]  = 1.0f;                  // code 17
    x[19] = 2.0f;                  // code 18
    ggml_v2_block_q5_0 u, o;
    ggml_v2_quantize_row_q5_0_reference(x, &u, 32);
    ggml_v2_quantize_row_q5_0_v2_reference(x, &o, 32);
    const uint32_t bits = (1u << 3) | (1u << 19);
    EXPECT_EQ(ggml_v2_load_u32(u.qh), bits);
    EXPECT_EQ(ggml_v2_load_u32(o.qh), bits);
    EXPECT_EQ(u.d, 0x3C00); // 1.0
    EXPECT_EQ(u.qs[3], 0x21); // value 3 low, value 19 high
    EXPECT_EQ(o.qs[1], 0x1B); // value 2 (code 11) low, value 3 (code 17) high
    EXPECT_EQ(o.qs[9], 0x2B); // value 18 (code 11) low, value 19 (code 18) high
    float y[32];
    ggml_v2_dequantize_row_q5_0(&u, y, 32);
    EXPECT_EQ(y[3], 1.0f);
    EXPECT_EQ(y[19], 2.0f);
    ggml_v2_dequantize_row_q5_0_v2(&o, y, 32);
    EXPECT_EQ(y[3], 1.0f);
    EXPECT_EQ(y[19], 2.0f);
}

// d is stored in half precision but id comes from the single-precision d:
// here d = 1 + 2^-12 is stored as 1.0, and 0.5001 lies below the rounding
// point of id = 1/d but above that of 1.0.
TEST_F(V2QuantBlocks, HalfPrecisionScalesRoundOnlyWhatIsStored) {
    float x[32] = {};
    x[0] = -16.00390625f;
    x[1] = 0.5001f;
    ggml_v2_block_q5_0 b5;
    ggml_v2_quantize_row_q5_0_reference(x, &b5, 32);
    EXPECT_EQ(b5.d, 0x3C00);
    EXPECT_EQ(b5.qs[1] & 0x0F, 0);                        // code 16
    EXPECT_EQ((ggml_v2_load_u32(b5.qh) >> 1) & 1, 1u);

    float z[16] = {};
    z[0] = -8.001953125f;
    z[1] = 0.5001f;
    ggml_v2_block_q4_2 b2;
    ggml_v2_quantize_row_q4_2_v2_reference(z, &b2, 16);
    EXPECT_EQ(b2.d, 0x3C00);
    EXPECT_EQ(b2.qs[0] >> 4, 8);
}

// Reference q8 rounds halves away from zero with id = 1/d; the fast form rounds
// them to even with id = 127/amax.
TEST_F(V2QuantBlocks, Q8RoundingOfHalves) {
    float x[32] = {};
    x[0] = 127.0f;
    x[1] = 0.5f;
    x[2] = 2.5f;
    x[3] = -1.5f;
    x[4] = -0.5f;
    ggml_v2_block_q8_0 r, f;
    ggml_v2_quantize_row_q8_0_reference(x, &r, 32);
    ggml_v2_quantize_row_q8_0(x, &f, 32);
    EXPECT_EQ(r.d, 1.0f);
    EXPECT_EQ(f.d, 1.0f);
    const int ref[5]  = { 127, 1, 3, -2, -1 };
    const int fast[5] = { 127, 0, 2, -2, 0 };
    for (int i = 0; i < 5; i++) {
        EXPECT_EQ(r.qs[i], ref[i]) << i;
        EXPECT_EQ(f.qs[i], fast[i]) << i;
    }

    ggml_v2_block_q8_1 r1, f1;
    ggml_v2_quantize_row_q8_1_reference(x, &r1, 32);
    ggml_v2_quantize_row_q8_1(x, &f1, 32);
    EXPECT_EQ(r1.s, 128.0f); // 127 + 1 + 3 - 2 - 1
    EXPECT_EQ(f1.s, 127.0f);
    EXPECT_EQ(0, memcmp(r1.qs, r.qs, 32));
    EXPECT_EQ(0, memcmp(f1.qs, f.qs, 32));
}

TEST_F(V2QuantBlocks, Q8_1bSumsEachHalf) {
    float x[32] = {};
    x[0]  = 127.0f;
    x[1]  = -117.0f; // first half sums to 10
    x[16] = -4.0f;   // second half to -4
    x[20] = 0.25f;   // 0.5 before scaling: rounds to 0 either way
    for (auto q : { ggml_v2_quantize_row_q8_1b_reference, ggml_v2_quantize_row_q8_1b }) {
        ggml_v2_block_q8_1b b;
        q(x, &b, 32);
        EXPECT_EQ(b.d, 1.0f);
        EXPECT_EQ(b.s0, 10.0f);
        EXPECT_EQ(b.s1, -4.0f);
    }
    x[0] = 254.0f; // d = 2
    ggml_v2_block_q8_1b b;
    ggml_v2_quantize_row_q8_1b_reference(x, &b, 32);
    EXPECT_EQ(b.d, 2.0f);
    EXPECT_EQ(b.s0, 2.0f * (127 - 59)); // -117/2 = -58.5 rounds away to -59
    EXPECT_EQ(b.s1, -4.0f);
}

// The old layout's reference q4_0 takes the first value of greatest
// magnitude, its fast form the positive one of a tie.
TEST_F(V2QuantBlocks, OldLayoutFastQ4_0PrefersThePositiveExtreme) {
    ggml_v2_block_q4_0 r, f;
    float a[32] = {};
    a[0] = -1.0f;
    a[3] = 1.0f;
    ggml_v2_quantize_row_q4_0_v2_reference(a, &r, 32);
    ggml_v2_quantize_row_q4_0_v2(a, &f, 32);
    EXPECT_EQ(r.d, 0.125f);
    EXPECT_EQ(f.d, -0.125f);
    EXPECT_EQ(r.qs[0] & 0x0F, 0);
    EXPECT_EQ(f.qs[0] & 0x0F, 15); // -1 · 8 + 8 = 16, capped
    EXPECT_EQ(f.qs[1] >> 4, 0);

    a[0] = -2.0f; // a greater negative extreme wins in both
    ggml_v2_quantize_row_q4_0_v2(a, &f, 32);
    EXPECT_EQ(f.d, 0.25f);
}

// Each rule's treatment of a value that lands on a half with a scale of 1,
// read back through the dequantizer: truncating x·id + 8.5 (or + 0.5) sends
// halves up, the old layout's reference away from zero, its fast form to even.
TEST_F(V2QuantBlocks, HalvesRoundAsEachRuleSays) {
    struct Case {
        const char * name;
        ggml_v2_quantize_row_q_t quantize;
        ggml_v2_dequantize_row_q_t dequantize;
        int qk;
        size_t bytes;
        float extreme;  // fixes d = 1
        float v1, v2;   // the halves
        float w1, w2;   // what they decode to
    };
    const Case cases[] = {
        { "q4_0",         ggml_v2_quantize_row_q4_0,              ggml_v2_dequantize_row_q4_0,    32, 20, -8.0f,  2.5f, -2.5f, 3.0f, -2.0f },
        { "q4_0_v2 ref",  ggml_v2_quantize_row_q4_0_v2_reference, ggml_v2_dequantize_row_q4_0_v2, 32, 20, -8.0f,  2.5f, -2.5f, 3.0f, -3.0f },
        { "q4_0_v2 fast", ggml_v2_quantize_row_q4_0_v2,           ggml_v2_dequantize_row_q4_0_v2, 32, 20, -8.0f,  2.5f, -2.5f, 2.0f, -2.0f },
        { "q4_2_v2",      ggml_v2_quantize_row_q4_2_v2,           ggml_v2_dequantize_row_q4_2_v2, 16, 10, -8.0f,  2.5f, -2.5f, 3.0f, -2.0f },
        { "q5_0",         ggml_v2_quantize_row_q5_0,              ggml_v2_dequantize_row_q5_0,    32, 22, -16.0f, 2.5f, -2.5f, 3.0f, -2.0f },
        { "q5_0_v2",      ggml_v2_quantize_row_q5_0_v2,           ggml_v2_dequantize_row_q5_0_v2, 32, 22, -16.0f, 2.5f, -2.5f, 3.0f, -2.0f },
        { "q4_1",         ggml_v2_quantize_row_q4_1,              ggml_v2_dequantize_row_q4_1,    32, 24, 15.0f,  2.5f, 0.5f,  3.0f, 1.0f },
        { "q4_1_v2 ref",  ggml_v2_quantize_row_q4_1_v2_reference, ggml_v2_dequantize_row_q4_1_v2, 32, 24, 15.0f,  2.5f, 0.5f,  3.0f, 1.0f },
        { "q4_1_v2 fast", ggml_v2_quantize_row_q4_1_v2,           ggml_v2_dequantize_row_q4_1_v2, 32, 24, 15.0f,  2.5f, 0.5f,  2.0f, 0.0f },
        { "q4_3_v2",      ggml_v2_quantize_row_q4_3_v2,           ggml_v2_dequantize_row_q4_3_v2, 16, 12, 15.0f,  2.5f, 0.5f,  3.0f, 1.0f },
        { "q5_1",         ggml_v2_quantize_row_q5_1,              ggml_v2_dequantize_row_q5_1,    32, 24, 31.0f,  2.5f, 0.5f,  3.0f, 1.0f },
        { "q5_1_v2",      ggml_v2_quantize_row_q5_1_v2,           ggml_v2_dequantize_row_q5_1_v2, 32, 24, 31.0f,  2.5f, 0.5f,  3.0f, 1.0f },
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        float x[32] = {};
        x[0] = c.extreme;
        x[1] = c.v1;
        x[2] = c.v2;
        uint8_t block[40];
        float y[32];
        c.quantize(x, block, c.qk);
        c.dequantize(block, y, c.qk);
        EXPECT_EQ(y[0], c.extreme);
        EXPECT_EQ(y[1], c.w1);
        EXPECT_EQ(y[2], c.w2);
    }
}

TEST_F(V2QuantBlocks, SameFloatsGiveTheSameCodesInBothLayouts) {
    std::vector<float> x = v2_random_row(32, 11);
    x[1] = 0.3f; // value 1: high nibble of qs[0] in the old layout, low of qs[1] unshuffled
    ggml_v2_block_q4_0 u, o;
    ggml_v2_quantize_row_q4_0_reference(x.data(), &u, 32);
    ggml_v2_quantize_row_q4_0_v2_reference(x.data(), &o, 32);
    EXPECT_EQ(u.d, o.d);
    EXPECT_EQ(nibbles_in_value_order(u.qs, true), nibbles_in_value_order(o.qs, false));
    EXPECT_EQ(o.qs[0] >> 4, u.qs[1] & 0x0F);
}

// Whole blocks only: the rest of a row is neither read nor written.
TEST_F(V2QuantBlocks, PartialBlocksAreLeftAlone) {
    const std::vector<float> x = v2_random_row(48, 3);
    std::vector<uint8_t> y(3 * 36, 0xEE);
    ggml_v2_quantize_row_q8_0_reference(x.data(), y.data(), 40);
    EXPECT_NE(y[0], 0xEE);
    for (size_t i = 36; i < y.size(); i++) ASSERT_EQ(y[i], 0xEE) << i;
    std::vector<uint8_t> z(36, 0xEE);
    ggml_v2_quantize_row_q4_0(x.data(), z.data(), 31);
    for (uint8_t v : z) EXPECT_EQ(v, 0xEE);

    std::vector<uint8_t> q42(3 * 10);
    ggml_v2_quantize_row_q4_2_v2(x.data(), q42.data(), 48);
    std::vector<float> out(48, 7.0f);
    ggml_v2_dequantize_row_q4_2_v2(q42.data(), out.data(), 40);
    for (int i = 32; i < 48; i++) EXPECT_EQ(out[i], 7.0f) << i;
    std::vector<float> full(48);
    ggml_v2_dequantize_row_q4_2_v2(q42.data(), full.data(), 48);
    EXPECT_TRUE(same_bits(out.data(), full.data(), 32));
}

// Every table row decodes what it encodes, within a step of its scale (fast
// and reference forms alike), so no row pairs functions of different layouts.
TEST_F(V2QuantBlocks, EveryTableRowDecodesWhatItEncodes) {
    const enum ggml_v2_type types[] = { GGML_V2_TYPE_Q4_0, GGML_V2_TYPE_Q4_1, GGML_V2_TYPE_Q4_2, GGML_V2_TYPE_Q4_3,
                                        GGML_V2_TYPE_Q5_0, GGML_V2_TYPE_Q5_1, GGML_V2_TYPE_Q8_0 };
    const int n = 32 * 16;
    std::vector<float> x(n);
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> u(-3.0f, 3.0f);
    for (float & v : x) v = u(rng);
    for (int layout = 0; layout < 2; layout++) {
        SetQuantsUnshuffled(layout);
        for (enum ggml_v2_type t : types) {
            const ggml_v2_quantize_fns_t fns = ggml_v2_select_quantize_fns(t);
            if (fns.dequantize_row_q == NULL) continue; // q4_2, q4_3 unshuffled
            SCOPED_TRACE(std::string(ggml_v2_type_name(t)) + (layout ? " unshuffled" : " old"));
            const int qk = ggml_v2_blck_size(t);
            const float levels = t == GGML_V2_TYPE_Q8_0 ? 127.0f : (t == GGML_V2_TYPE_Q5_0 || t == GGML_V2_TYPE_Q5_1) ? 15.0f : 7.0f;
            for (auto q : { fns.quantize_row_q, fns.quantize_row_q_reference }) {
                std::vector<uint8_t> blocks(ggml_v2_type_size(t) * (n / qk));
                std::vector<float> y(n);
                q(x.data(), blocks.data(), n);
                fns.dequantize_row_q(blocks.data(), y.data(), n);
                for (int b = 0; b < n; b += qk) {
                    float amax = 0.0f;
                    for (int i = b; i < b + qk; i++) amax = std::max(amax, std::fabs(x[i]));
                    // one step: the symmetric types cap the extreme opposite the scale's sign
                    const float step = amax / levels;
                    for (int i = b; i < b + qk; i++) ASSERT_LE(std::fabs(y[i] - x[i]), step * 1.01f) << i;
                }
            }
        }
    }
    SetQuantsUnshuffled(0);
}

} // namespace
