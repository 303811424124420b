// Quantized dot products: the AVX2 functions against their scalar forms bit
// for bit, against dequantized weights times float activations within the
// quantization error, the tiled kernels against the single-pair functions,
// and the edge cases of short rows, extreme codes and stored partner sums.

#include "quants-test-util.h"
#include "quants/dot-impl.h"

#include <cmath>

using qtest::QuantsTest;
using qtest::float_bits;

namespace {

// Both function pointers have the same signature, so one test body serves every type. The offsets
// are in bytes and go straight to random_blocks. An initializer_list does not own its elements:
// copies of a DotCase still point at the arrays behind kCases, which works because kCases has
// static storage.
struct DotCase {
    const char * name;
    ggml_type type;
    ggml_vec_dot_t simd;
    ggml_vec_dot_t scalar;
    std::initializer_list<size_t> fp16_offsets; // the block's half-float fields
};

// The offsets follow the block layouts: in q2_K 16 scale bytes and 64 code bytes come first, hence
// 80 and 82; in q3_K it is 32 + 64 + 12 = 108, and in q6_K 16 + 192 = 208. The tile and
// zero-partner tests also pick entries from this table by type.
const DotCase kCases[] = {
    { "q4_0",    GGML_TYPE_Q4_0,    ggml_vec_dot_q4_0_q8_0,    ggml_vec_dot_q4_0_q8_0_scalar,    { 0 } },
    { "q4_1",    GGML_TYPE_Q4_1,    ggml_vec_dot_q4_1_q8_1,    ggml_vec_dot_q4_1_q8_1_scalar,    { 0, 2 } },
    { "q5_0",    GGML_TYPE_Q5_0,    ggml_vec_dot_q5_0_q8_0,    ggml_vec_dot_q5_0_q8_0_scalar,    { 0 } },
    { "q5_1",    GGML_TYPE_Q5_1,    ggml_vec_dot_q5_1_q8_1,    ggml_vec_dot_q5_1_q8_1_scalar,    { 0, 2 } },
    { "q8_0",    GGML_TYPE_Q8_0,    ggml_vec_dot_q8_0_q8_0,    ggml_vec_dot_q8_0_q8_0_scalar,    { 0 } },
    { "q2_K",    GGML_TYPE_Q2_K,    ggml_vec_dot_q2_K_q8_K,    ggml_vec_dot_q2_K_q8_K_scalar,    { 80, 82 } },
    { "q3_K",    GGML_TYPE_Q3_K,    ggml_vec_dot_q3_K_q8_K,    ggml_vec_dot_q3_K_q8_K_scalar,    { 108 } },
    { "q4_K",    GGML_TYPE_Q4_K,    ggml_vec_dot_q4_K_q8_K,    ggml_vec_dot_q4_K_q8_K_scalar,    { 0, 2 } },
    { "q5_K",    GGML_TYPE_Q5_K,    ggml_vec_dot_q5_K_q8_K,    ggml_vec_dot_q5_K_q8_K_scalar,    { 0, 2 } },
    { "q6_K",    GGML_TYPE_Q6_K,    ggml_vec_dot_q6_K_q8_K,    ggml_vec_dot_q6_K_q8_K_scalar,    { 208 } },
    { "iq2_xxs", GGML_TYPE_IQ2_XXS, ggml_vec_dot_iq2_xxs_q8_K, ggml_vec_dot_iq2_xxs_q8_K_scalar, { 0 } },
};

// A weight row of random codes and scales, and an activation row quantized to
// the partner type the way the matrix product does it.
struct Rows {
    std::vector<uint8_t> w;
    std::vector<float> act;
    std::vector<uint8_t> q;
};

// n should be a multiple of the weight block size, because the division drops a remainder. The
// weights come from random bytes rather than from a quantizer, so they also hold code combinations
// that real data would rarely give. The activations take seed + 1 to be drawn apart from the
// weights.
Rows make_rows(const DotCase & c, int n, uint32_t seed) {
    const ggml_type_traits_t tw = ggml_internal_get_type_traits(c.type);
    const ggml_type_traits_t tq = ggml_internal_get_type_traits(tw.vec_dot_type);
    Rows r;
    r.w = qtest::random_blocks((size_t) n / tw.blck_size, tw.type_size, c.fp16_offsets, seed);
    r.act = qtest::random_row((size_t) n, seed + 1);
    r.q.resize(ggml_row_size(tw.vec_dot_type, n));
    tq.from_float(r.act.data(), r.q.data(), n);
    return r;
}

class DotTest : public QuantsTest, public ::testing::WithParamInterface<DotCase> {};

TEST_P(DotTest, SimdEqualsScalarBitForBit) {
    const DotCase & c = GetParam();
    // These lengths are 1, 2 and 9 super-blocks of 256, or 8, 16 and 72 blocks of 32.
    for (int n : { 256, 512, 2304 }) {
        for (uint32_t seed = 1; seed <= 20; seed++) {
            const Rows r = make_rows(c, n, seed * 7919u);
            // The two start values differ, so a function that leaves its result unwritten cannot
            // pass by accident.
            float a = -1.0f, b = -2.0f;
            c.simd(n, &a, r.w.data(), r.q.data());
            c.scalar(n, &b, r.w.data(), r.q.data());
            ASSERT_EQ(float_bits(a), float_bits(b)) << "n " << n << " seed " << seed << ": " << a << " vs " << b;
        }
    }
}

TEST_P(DotTest, CloseToDequantizedWeightsTimesFloats) {
    const DotCase & c = GetParam();
    const ggml_type_traits_t tw = ggml_internal_get_type_traits(c.type);
    const int n = 1024;
    for (uint32_t seed = 1; seed <= 5; seed++) {
        const Rows r = make_rows(c, n, seed);
        std::vector<float> w(n);
        tw.to_float(r.w.data(), w.data(), n);
        // The products have mixed signs and may cancel, so the tolerance scales with the sum of
        // their magnitudes and not with the result. With ref 2 and mag 300, an error of about 3 is
        // accepted.
        double ref = 0.0, mag = 0.0;
        for (int i = 0; i < n; i++) {
            ref += (double) w[i] * r.act[i];
            mag += fabs((double) w[i] * r.act[i]);
        }
        float got = 0.0f;
        c.simd(n, &got, r.w.data(), r.q.data());
        // the partner's 8-bit rounding is the only loss: at most half a step per value
        EXPECT_NEAR(got, ref, 0.01 * mag + 1e-6) << "seed " << seed;
    }
}

TEST_P(DotTest, ShortRowsGivePositiveZeroWithoutReading) {
    const DotCase & c = GetParam();
    const int blck = ggml_blck_size(c.type);
    // -blck divides to -1 block, so a block count must stay signed and a loop must stop at once.
    // The null pointers turn any read into a crash, and comparing bits with 0 also rejects -0.0.
    for (int n : { 0, 1, blck - 1, -blck }) {
        float s = -1.0f;
        c.simd(n, &s, nullptr, nullptr);
        EXPECT_EQ(float_bits(s), 0u) << "n " << n;
        c.scalar(n, &s, nullptr, nullptr);
        EXPECT_EQ(float_bits(s), 0u) << "n " << n;
    }
}

TEST_P(DotTest, PartialBlockIsIgnored) {
    const DotCase & c = GetParam();
    const int blck = ggml_blck_size(c.type);
    // Two full blocks are allocated, so the second one holds real data. A kernel that rounded the
    // count up would change the result instead of running off the buffer.
    const Rows r = make_rows(c, 2 * blck, 99);
    float whole = 0.0f, partial = 1.0f;
    c.simd(blck, &whole, r.w.data(), r.q.data());
    c.simd(blck + blck / 4 + 8, &partial, r.w.data(), r.q.data()); // 40 of 32, 328 of 256
    EXPECT_EQ(float_bits(whole), float_bits(partial));
}

// The case name becomes part of the test name, so it must be unique and made of letters, digits
// and underscores only.
INSTANTIATE_TEST_SUITE_P(AllTypes, DotTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<DotCase> & i) { return std::string(i.param.name); });

// ---------------------------------------------------------------------------
// Worked cases

TEST_F(QuantsTest, Q8_0WeightCodeMinus128IsExact) {
    block_q8_0 x, y;
    x.d = ggml_fp32_to_fp16(1.0f);
    y.d = ggml_fp32_to_fp16(1.0f);
    int64_t expect = 0;
    for (int v = 0; v < 32; v++) {
        // The cast wraps at v = 1, where -131 becomes 125, and at v = 31, where 139 becomes -117.
        // That does no harm, since expect is summed from the stored codes. The partner codes stay
        // within -127..127.
        x.qs[v] = v % 3 == 0 ? -128 : (int8_t) (v * 9 - 140);
        y.qs[v] = (int8_t) (v % 2 ? 127 : -127 + v);
        expect += (int64_t) x.qs[v] * y.qs[v];
    }
    float s = 0.0f;
    ggml_vec_dot_q8_0_q8_0(32, &s, &x, &y);
    // Exact equality is justified: the sum is at most 32 * 128 * 127 = 520192 in magnitude, below
    // 2^24, so a float holds it without rounding, and both scales are 1.
    EXPECT_EQ(s, (float) expect);
}

TEST_F(QuantsTest, Q4_1MinTermUsesStoredPartnerSum) {
    block_q4_1 x;
    x.d = ggml_fp32_to_fp16(0.5f);
    x.m = ggml_fp32_to_fp16(1.5f);
    memset(x.qs, 0, sizeof(x.qs));
    block_q8_1_cpu y;
    y.d = 0.25f;
    // The codes sum to 496 - 320 = 176, so d times the sum would be 44 and a kernel that
    // recomputed it would return 66. With all weight codes zero only m * s = 4.5 is left.
    y.s = 3.0f; // not d times the code sum, on purpose
    for (int v = 0; v < 32; v++) y.qs[v] = (int8_t) (v - 10);
    float s = 0.0f;
    ggml_vec_dot_q4_1_q8_1(32, &s, &x, &y);
    EXPECT_EQ(s, 1.5f * 3.0f);
}

TEST_F(QuantsTest, Iq2XxsZeroScaleFieldsStillContributeOneEighth) {
    block_iq2_xxs x;
    x.d = ggml_fp32_to_fp16(2.0f);
    memset(x.qs, 0, sizeof(x.qs)); // grid entry 0 everywhere, all signs +, scales 0
    block_q8_K y = {};
    y.d = 1.0f;
    for (int v = 0; v < QK_K; v++) y.qs[v] = 1;
    float s = 0.0f;
    ggml_vec_dot_iq2_xxs_q8_K(QK_K, &s, &x, &y);
    int64_t mags = 0;
    // A grid entry packs eight magnitudes, one per byte. The 256 values form 32 groups that all
    // use entry 0, hence the factor 32 below.
    for (int j = 0; j < 8; j++) mags += (iq2_xxs_grid[0] >> (8 * j)) & 255;
    EXPECT_EQ(s, 0.125f * (2.0f * (float) (mags * 32)));
}

TEST_F(QuantsTest, ZeroPartnerBlockCancelsTheMinTerms) {
    for (const DotCase & c : kCases) {
        if (c.type != GGML_TYPE_Q2_K && c.type != GGML_TYPE_Q4_K && c.type != GGML_TYPE_Q5_K) continue;
        const ggml_type_traits_t tw = ggml_internal_get_type_traits(c.type);
        const std::vector<uint8_t> w = qtest::random_blocks(1, tw.type_size, c.fp16_offsets, 5);
        std::vector<float> zeros(QK_K, 0.0f);
        block_q8_K y;
        quantize_row_q8_K(zeros.data(), &y, QK_K);
        float s = -1.0f;
        c.simd(QK_K, &s, w.data(), &y);
        // This compares by value, so -0.0 would pass too, unlike in the short-row test.
        EXPECT_EQ(s, 0.0f) << c.name;
    }
}

// ---------------------------------------------------------------------------
// Tiled kernels: every pair of the tile as the single-pair function gives it

struct TileCase {
    const char * name;
    ggml_type type;
    int nr;
    ggml_vec_dot_tile_t tile;
};

TEST_F(QuantsTest, TilesEqualSinglePairs) {
    const TileCase tiles[] = {
        { "q4_0", GGML_TYPE_Q4_0, 2, ggml_vec_dot_q4_0_q8_0_tile },
        { "q4_1", GGML_TYPE_Q4_1, 2, ggml_vec_dot_q4_1_q8_1_tile },
        { "q5_0", GGML_TYPE_Q5_0, 2, ggml_vec_dot_q5_0_q8_0_tile },
        { "q5_1", GGML_TYPE_Q5_1, 2, ggml_vec_dot_q5_1_q8_1_tile },
        { "q8_0", GGML_TYPE_Q8_0, 2, ggml_vec_dot_q8_0_q8_0_tile },
        { "q4_K", GGML_TYPE_Q4_K, 1, ggml_vec_dot_q4_K_q8_K_tile },
    };
    for (const TileCase & t : tiles) {
        const DotCase * c = nullptr;
        for (const DotCase & k : kCases) if (k.type == t.type) c = &k;
        ASSERT_NE(c, nullptr);
        const int n = 768;
        const size_t bx = ggml_row_size(t.type, n);
        // The weight rows lie back to back, bx bytes apart, which is the stride handed to the tile
        // function.
        std::vector<uint8_t> w;
        for (int r = 0; r < t.nr; r++) {
            const Rows rr = make_rows(*c, n, 100 + r);
            w.insert(w.end(), rr.w.begin(), rr.w.end());
        }
        std::vector<Rows> acts;
        for (int k = 0; k < 4; k++) acts.push_back(make_rows(*c, n, 200 + k));
        const void * y[4] = { acts[0].q.data(), acts[1].q.data(), acts[2].q.data(), acts[3].q.data() };
        // Results are laid out by partner with a stride of 8 floats: row 1 of partner 3 lands in
        // s[25]. The stride is wider than nr, so the slots between stay uninitialised and must not
        // be read.
        float s[4 * 8];
        t.tile(n, s, 8, w.data(), bx, y);
        for (int k = 0; k < 4; k++) {
            for (int r = 0; r < t.nr; r++) {
                float e = 0.0f;
                c->simd(n, &e, w.data() + r * bx, y[k]);
                EXPECT_EQ(float_bits(s[k * 8 + r]), float_bits(e)) << t.name << " row " << r << " partner " << k;
            }
        }
    }
}

} // namespace
