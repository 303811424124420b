// The 32-value formats: code placement, the quantizers' rounding and scans,
// dequantization, and the fast q8 forms against their scalar statements.
// Oracles below are written value by value from the format description.

#include "quants-test-util.h"

#include <cmath>

using qtest::QuantsTest;
using qtest::same_bits;

namespace {

// The tests compare the raw bytes of 32-value blocks with expectations computed separately from
// the kernels. Fmt indexes k_fmt, whose offsets let stored_code and stored_d read any block
// without its struct, so the two orders must agree. oracle_reference predicts what a quantizer
// stores, and value_of what a dequantizer returns for a stored code. quantize_ref, quantize_fast
// and dequantize turn a Fmt into the matching kernel call, so that one test body can loop over
// formats. Quantizers are fed chosen and random rows; dequantizers also get random block bytes.
enum Fmt { Q4_0, Q4_1, Q5_0, Q5_1, Q8_0, Q8_1 };

// Sizes and offsets are in bytes from the start of the block; the scale d sits at offset 0 in
// every format.
struct FmtInfo {
    const char * name;
    size_t size;
    int off_m;  // fp16 minimum, or -1
    int off_qh; // 32-bit high-bit word, or -1
    // The codes fill the block from here to its end: 16 bytes of nibbles, or 32 signed bytes for
    // the q8 formats.
    int off_qs;
    bool f32_scale; // q8_1 stores d (and s) as float32
};

// In Fmt order. As an example, q5_1 holds d at 0, m at 2, the high bits at 4 and the nibbles at 8,
// which makes 8 + 16 = 24 bytes.
const FmtInfo k_fmt[] = {
    { "q4_0", 18, -1, -1, 2, false },
    { "q4_1", 20,  2, -1, 4, false },
    { "q5_0", 22, -1,  2, 6, false },
    { "q5_1", 24,  2,  4, 8, false },
    { "q8_0", 34, -1, -1, 2, false },
    { "q8_1", 40, -1, -1, 8, true  },
};

uint16_t le16(const uint8_t * p) { return (uint16_t) (p[0] | p[1] << 8); }
// The top byte is widened to unsigned first, because shifting a value of 128 or more by 24 would
// overflow an int.
uint32_t le32(const uint8_t * p) { return p[0] | p[1] << 8 | p[2] << 16 | (uint32_t) p[3] << 24; }
// Copied rather than cast, since a block may sit at an unaligned address.
float    lef32(const uint8_t * p) { float f; memcpy(&f, p, 4); return f; }

// The code of value j, read from where the format keeps it.
int stored_code(Fmt f, const uint8_t * b, int j) {
    const FmtInfo & fi = k_fmt[f];
    const uint8_t * qs = b + fi.off_qs;
    // The cast restores the sign: byte 0x81 is code −127.
    if (f == Q8_0 || f == Q8_1) return (int8_t) qs[j];
    // The two halves of the block are interleaved: values 0 to 15 use the low nibbles and 16 to 31
    // the high ones, so value 20 is the high nibble of byte 4.
    int c = j < 16 ? (qs[j] & 15) : (qs[j - 16] >> 4);
    // Bit j of the word is the fifth bit of code j, worth 16.
    if (fi.off_qh >= 0) c |= ((le32(b + fi.off_qh) >> j) & 1) << 4;
    return c;
}

float stored_d(Fmt f, const uint8_t * b) {
    return k_fmt[f].f32_scale ? lef32(b) : ggml_fp16_to_fp32(le16(b));
}

// Expected d (as computed before storing) and codes of the reference quantizers.
void oracle_reference(Fmt f, const float * x, float * d_out, int * code) {
    float d = 0.0f, id = 0.0f, lo = 0.0f;
    if (f == Q4_0 || f == Q5_0) {
        float amax = 0.0f, max = 0.0f;
        // The strict comparison keeps the first of several equal magnitudes, and max keeps its
        // sign, which decides the sign of d.
        for (int j = 0; j < 32; j++) if (std::fabs(x[j]) > amax) { amax = std::fabs(x[j]); max = x[j]; }
        // Dividing by −8 or −16 sends the extreme value to code 0: for max = 3, q4_0 gets d =
        // −0.375 and 3 / d = −8.
        d = max * (f == Q4_0 ? -0.125f : -0.0625f);
    } else if (f == Q4_1 || f == Q5_1) {
        float mn = x[0], mx = x[0];
        for (int j = 1; j < 32; j++) { mn = std::min(mn, x[j]); mx = std::max(mx, x[j]); }
        // The minimum takes code 0 and the maximum the top code, which leaves 15 or 31 steps
        // between them.
        d = (mx - mn) / (f == Q4_1 ? 15.0f : 31.0f);
        lo = mn;
    } else {
        float amax = 0.0f;
        for (int j = 0; j < 32; j++) amax = std::max(amax, std::fabs(x[j]));
        d = amax / 127.0f;
    }
    // The inverse comes from d at full precision, not from its fp16 form. For d = 0 it is 0, so
    // each code falls to the format's zero point: 8, 16 or 0.
    id = d != 0.0f ? 1.0f / d : 0.0f;
    for (int j = 0; j < 32; j++) {
        switch (f) {
            // The 8.5 is the zero point 8 plus a half, so truncation rounds to nearest. The scaled
            // value runs from −8 to 8, and the far end gives 16, one more than a nibble holds.
            case Q4_0: code[j] = std::min(15, (int) (x[j] * id + 8.5f)); break;
            case Q4_1: code[j] = std::min(15, (int) ((x[j] - lo) * id + 0.5f)); break;
            case Q5_0: code[j] = std::min(31, (int) (x[j] * id + 16.5f)); break;
            case Q5_1: code[j] = (int) ((x[j] - lo) * id + 0.5f); break;
            // std::round takes halves away from zero, so 2.5 becomes 3 and −2.5 becomes −3.
            default:   code[j] = (int) std::round(x[j] * id); break;
        }
    }
    *d_out = d;
}

// The value of code c (dequantization formula).
float value_of(Fmt f, const uint8_t * b, int c) {
    // Uses the scale as stored, after fp16 rounding, because that is all a dequantizer has to work
    // with.
    const float d = stored_d(f, b);
    switch (f) {
        case Q4_0: return (float) (c - 8) * d;
        case Q5_0: return (float) (c - 16) * d;
        case Q4_1:
        // Multiply, then add the minimum: the results are compared bit for bit, so the order of
        // the float operations counts.
        case Q5_1: return (float) c * d + ggml_fp16_to_fp32(le16(b + k_fmt[f].off_m));
        default:   return (float) c * d;
    }
}

// k counts values, not blocks, and y must have room for k / 32 blocks of the format's size.
void quantize_ref(Fmt f, const float * x, void * y, int k) {
    switch (f) {
        case Q4_0: quantize_row_q4_0_reference(x, (block_q4_0 *) y, k); break;
        case Q4_1: quantize_row_q4_1_reference(x, (block_q4_1 *) y, k); break;
        case Q5_0: quantize_row_q5_0_reference(x, (block_q5_0 *) y, k); break;
        case Q5_1: quantize_row_q5_1_reference(x, (block_q5_1 *) y, k); break;
        case Q8_0: quantize_row_q8_0_reference(x, (block_q8_0 *) y, k); break;
        case Q8_1: quantize_row_q8_1_reference(x, (block_q8_1_cpu *) y, k); break;
    }
}

// Same contract as quantize_ref, but these entry points take an untyped output pointer.
void quantize_fast(Fmt f, const float * x, void * y, int k) {
    switch (f) {
        case Q4_0: quantize_row_q4_0(x, y, k); break;
        case Q4_1: quantize_row_q4_1(x, y, k); break;
        case Q5_0: quantize_row_q5_0(x, y, k); break;
        case Q5_1: quantize_row_q5_1(x, y, k); break;
        case Q8_0: quantize_row_q8_0(x, y, k); break;
        case Q8_1: quantize_row_q8_1(x, y, k); break;
    }
}

// Dequantizer pairs (SIMD, scalar); q8_1 has none.
void dequantize(Fmt f, const void * x, float * y, int k, bool scalar) {
    switch (f) {
        case Q4_0: (scalar ? dequantize_row_q4_0_scalar : dequantize_row_q4_0)((const block_q4_0 *) x, y, k); break;
        case Q4_1: (scalar ? dequantize_row_q4_1_scalar : dequantize_row_q4_1)((const block_q4_1 *) x, y, k); break;
        case Q5_0: (scalar ? dequantize_row_q5_0_scalar : dequantize_row_q5_0)((const block_q5_0 *) x, y, k); break;
        case Q5_1: (scalar ? dequantize_row_q5_1_scalar : dequantize_row_q5_1)((const block_q5_1 *) x, y, k); break;
        case Q8_0: (scalar ? dequantize_row_q8_0_scalar : dequantize_row_q8_0)((const block_q8_0 *) x, y, k); break;
        // FAIL marks the running test as failed and returns from this function only; y is left
        // unwritten.
        case Q8_1: FAIL() << "q8_1 has no dequantizer"; break;
    }
}

const Fmt k_all[] = { Q4_0, Q4_1, Q5_0, Q5_1, Q8_0, Q8_1 };
const Fmt k_dequantizable[] = { Q4_0, Q4_1, Q5_0, Q5_1, Q8_0 };

} // namespace

// The sums show that the fields are packed without gaps: in q6_K, qh takes 64 bytes from 128, so
// scales start at 192, and their 16 bytes put d at 208.
TEST(BlockLayout, FieldOffsetsMatchTheFileFormat) {
    struct Row { size_t got, want; const char * what; };
    const Row rows[] = {
        { offsetof(block_q4_0, qs), 2, "q4_0.qs" },
        { offsetof(block_q4_1, m), 2, "q4_1.m" },       { offsetof(block_q4_1, qs), 4, "q4_1.qs" },
        { offsetof(block_q5_0, qh), 2, "q5_0.qh" },     { offsetof(block_q5_0, qs), 6, "q5_0.qs" },
        { offsetof(block_q5_1, qh), 4, "q5_1.qh" },     { offsetof(block_q5_1, qs), 8, "q5_1.qs" },
        { offsetof(block_q8_0, qs), 2, "q8_0.qs" },
        { offsetof(block_q8_1_cpu, s), 4, "q8_1.s" },   { offsetof(block_q8_1_cpu, qs), 8, "q8_1.qs" },
        { offsetof(block_q2_K, qs), 16, "q2_K.qs" },    { offsetof(block_q2_K, d), 80, "q2_K.d" },
        { offsetof(block_q2_K, dmin), 82, "q2_K.dmin" },
        { offsetof(block_q3_K, qs), 32, "q3_K.qs" },    { offsetof(block_q3_K, scales), 96, "q3_K.scales" },
        { offsetof(block_q3_K, d), 108, "q3_K.d" },
        { offsetof(block_q4_K, scales), 4, "q4_K.scales" }, { offsetof(block_q4_K, qs), 16, "q4_K.qs" },
        { offsetof(block_q5_K, qh), 16, "q5_K.qh" },    { offsetof(block_q5_K, qs), 48, "q5_K.qs" },
        { offsetof(block_q6_K, qh), 128, "q6_K.qh" },   { offsetof(block_q6_K, scales), 192, "q6_K.scales" },
        { offsetof(block_q6_K, d), 208, "q6_K.d" },
        { offsetof(block_q8_K, qs), 4, "q8_K.qs" },     { offsetof(block_q8_K, bsums), 260, "q8_K.bsums" },
        { offsetof(block_iq2_xxs, qs), 2, "iq2_xxs.qs" },
        { alignof(block_q8_K), 1, "blocks may sit at any address" },
    };
    for (const Row & r : rows) EXPECT_EQ(r.got, r.want) << r.what;
}

TEST_F(QuantsTest, ZeroBlocksHaveTheirCanonicalBytes) {
    const float zeros[32] = {};
    struct Case { Fmt f; std::vector<uint8_t> want; };
    auto block = [](size_t n, std::initializer_list<std::pair<size_t, uint8_t>> fills) {
        std::vector<uint8_t> b(n, 0);
        for (auto fl : fills) b[fl.first] = fl.second;
        return b;
    };
    std::vector<Case> cases = {
        { Q4_0, block(18, {}) }, { Q4_1, block(20, {}) }, { Q5_0, block(22, {}) },
        { Q5_1, block(24, {}) }, { Q8_0, block(34, {}) }, { Q8_1, block(40, {}) },
    };
    // d = max / -8 (or / -16) is -0.0 for max = 0: the fp16 pattern 0x8000.
    cases[0].want[1] = 0x80;
    // The fp16 is little-endian, so its sign bit is in the second byte of the block.
    cases[2].want[1] = 0x80;
    for (int j = 2; j < 18; j++) cases[0].want[j] = 0x88; // code 8 is value 0
    // Only the high-bit word is filled. The nibbles stay 0, because code 16 is binary 10000.
    for (int j = 2; j < 6; j++) cases[2].want[j] = 0xFF;  // code 16 has bit 4 set
    for (const Case & c : cases) {
        for (int fast = 0; fast < 2; fast++) {
            SCOPED_TRACE(std::string(k_fmt[c.f].name) + (fast ? " fast" : " reference"));
            // The output starts as a non-zero pattern, so a byte the quantizer fails to write
            // shows up as a mismatch.
            std::vector<uint8_t> out(c.want.size(), 0x5A);
            (fast ? quantize_fast : quantize_ref)(c.f, zeros, out.data(), 32);
            EXPECT_EQ(out, c.want);
        }
    }
}

TEST_F(QuantsTest, EqualValuedBlocksStoreTheValueAsMinimum) {
    // This value has no exact fp16 form, which makes the stored minimum differ from the input.
    const float v = 1.2345f;
    float x[32];
    for (float & e : x) e = v;
    for (Fmt f : { Q4_1, Q5_1 }) {
        SCOPED_TRACE(k_fmt[f].name);
        // Large enough for q5_1, the bigger of the two; q4_1 fills 20 bytes of it.
        uint8_t b[24];
        quantize_ref(f, x, b, 32);
        EXPECT_EQ(le16(b), 0) << "d";
        EXPECT_EQ(le16(b + 2), ggml_fp32_to_fp16(v)) << "m";
        for (int j = 0; j < 32; j++) EXPECT_EQ(stored_code(f, b, j), 0) << j;
        float y[32];
        dequantize(f, b, y, 32, false);
        // With d and the codes at 0 only the minimum remains, so the result is v rounded to fp16,
        // not v itself.
        for (int j = 0; j < 32; j++) EXPECT_EQ(y[j], qtest::fp16_round(v)) << j;
    }
}

TEST_F(QuantsTest, Q4_0FirstExtremeOfEqualMagnitudeSetsTheScale) {
    float x[32] = {};
    x[5] = 3.0f;
    x[9] = -3.0f;
    x[20] = 1.0f;
    block_q4_0 b;
    quantize_row_q4_0_reference(x, &b, 32);
    // 3 / −8, taken from index 5. Choosing the later −3 would give +0.375 instead.
    EXPECT_EQ(ggml_fp16_to_fp32(b.d), -0.375f);
    const uint8_t * raw = (const uint8_t *) &b;
    EXPECT_EQ(stored_code(Q4_0, raw, 5), 0);
    // −3 scales to 8, and 8 + 8.5 truncates to 16. The clamp costs a full step on the way back:
    // (15 − 8) · −0.375 = −2.625.
    EXPECT_EQ(stored_code(Q4_0, raw, 9), 15) << "16 is clamped to 15";
    float y[32];
    dequantize_row_q4_0(&b, y, 32);
    EXPECT_EQ(y[5], 3.0f);
    EXPECT_EQ(y[9], -2.625f);
}

TEST_F(QuantsTest, Q8FastFormsRoundHalvesToEvenAndReferenceAwayFromZero) {
    float x[32] = {};
    // With 127 as the largest magnitude, d is 127 / 127 = 1, so the halves below reach the
    // rounding step unchanged.
    x[0] = 127.0f;  // scale exactly 1 in both forms
    x[1] = 2.5f;
    x[2] = -2.5f;
    x[3] = 3.5f;
    struct Want { int ref, fast; };
    const Want want[] = { { 127, 127 }, { 3, 2 }, { -3, -2 }, { 4, 4 } };
    for (Fmt f : { Q8_0, Q8_1 }) {
        SCOPED_TRACE(k_fmt[f].name);
        uint8_t r[40], q[40];
        quantize_ref(f, x, r, 32);
        quantize_fast(f, x, q, 32);
        for (int j = 0; j < 4; j++) {
            EXPECT_EQ(stored_code(f, r, j), want[j].ref) << j;
            EXPECT_EQ(stored_code(f, q, j), want[j].fast) << j;
        }
        EXPECT_EQ(stored_d(f, r), stored_d(f, q));
        if (f == Q8_1) {
            // The float at offset 4 is the sum of the codes times d. It is 131 in both forms,
            // because the codes of 2.5 and −2.5 cancel whichever way they round.
            EXPECT_EQ(lef32(r + 4), (127.0f + 3 - 3 + 4) * lef32(r));
            EXPECT_EQ(lef32(q + 4), (127.0f + 2 - 2 + 4) * lef32(q));
        }
    }
}

TEST_F(QuantsTest, ReferenceQuantizersMatchTheFormulasOnRandomRows) {
    const int nb = 64;
    const std::vector<float> x = qtest::random_row(nb * 32, 7);
    for (Fmt f : k_all) {
        SCOPED_TRACE(k_fmt[f].name);
        const size_t bs = k_fmt[f].size;
        std::vector<uint8_t> y(nb * bs);
        quantize_ref(f, x.data(), y.data(), nb * 32);
        for (int i = 0; i < nb; i++) {
            const uint8_t * b = &y[i * bs];
            float d;
            int code[32];
            // The oracle sees one block at a time, since no block's scale depends on its
            // neighbours.
            oracle_reference(f, &x[i * 32], &d, code);
            if (k_fmt[f].f32_scale) {
                // The float32 scale is stored unrounded and must match exactly; the other formats
                // are compared after conversion to fp16, as bit patterns, so a wrong sign on zero
                // is caught too.
                ASSERT_EQ(lef32(b), d) << "block " << i;
                int sum = 0;
                for (int j = 0; j < 32; j++) sum += code[j];
                ASSERT_EQ(lef32(b + 4), (float) sum * d) << "block " << i;
            } else {
                ASSERT_EQ(le16(b), ggml_fp32_to_fp16(d)) << "block " << i;
            }
            if (k_fmt[f].off_m >= 0) {
                // The minimum is rounded to fp16 only for storage; the codes were computed against
                // the exact one.
                const float mn = *std::min_element(&x[i * 32], &x[i * 32 + 32]);
                ASSERT_EQ(le16(b + k_fmt[f].off_m), ggml_fp32_to_fp16(mn)) << "block " << i;
            }
            for (int j = 0; j < 32; j++) ASSERT_EQ(stored_code(f, b, j), code[j]) << "block " << i << " value " << j;
        }
    }
}

TEST_F(QuantsTest, RoundTripErrorStaysWithinHalfAStep) {
    const int nb = 64;
    const std::vector<float> x = qtest::random_row(nb * 32, 11);
    for (Fmt f : k_dequantizable) {
        SCOPED_TRACE(k_fmt[f].name);
        std::vector<uint8_t> y(nb * k_fmt[f].size);
        std::vector<float> back(nb * 32);
        quantize_ref(f, x.data(), y.data(), nb * 32);
        dequantize(f, y.data(), back.data(), nb * 32, false);
        for (int i = 0; i < nb; i++) {
            // d is negative in q4_0 and q5_0 whenever the extreme value is positive, so the step
            // width is its magnitude.
            const float step = std::fabs(stored_d(f, &y[i * k_fmt[f].size]));
            float amax = 0.0f;
            for (int j = 0; j < 32; j++) amax = std::max(amax, std::fabs(x[i * 32 + j]));
            // The signed-max formats clamp the far side of the extreme one
            // code short (15 for 16, 31 for 32): a full step there.
            const float steps = (f == Q4_0 || f == Q5_0) ? 1.0f : 0.5f;
            // fp16 storage of d adds 2^-11 relative, or 2^-25 absolute once
            // d is subnormal in fp16, per code step.
            const float tol = steps * step + 2.0f * amax * 1.0e-3f + 128.0f * 0x1p-25f;
            // For a q4_0 block with extremes 3 and −3 the step is 0.375 and −3 comes back as
            // −2.625, an error of exactly one step.
            for (int j = 0; j < 32; j++) {
                ASSERT_NEAR(back[i * 32 + j], x[i * 32 + j], tol) << "block " << i << " value " << j;
            }
        }
    }
}

TEST_F(QuantsTest, DequantizersFollowTheValueFormulaBitForBit) {
    const int nb = 48;
    for (Fmt f : k_dequantizable) {
        SCOPED_TRACE(k_fmt[f].name);
        const size_t bs = k_fmt[f].size;
        // A braced list can't be an operand of ?:, so both choices are named first.
        std::initializer_list<size_t> halves = { 0 };
        std::initializer_list<size_t> halves_m = { 0, 2 };
        // Offset 2 is overwritten only where it holds a minimum; elsewhere those bytes are codes
        // or high bits and stay random. Random bytes also reach codes the quantizers don't
        // produce, such as −128 in q8_0.
        const std::vector<uint8_t> blocks =
            qtest::random_blocks(nb, bs, k_fmt[f].off_m >= 0 ? halves_m : halves, 100 + f);
        std::vector<float> want(nb * 32), simd(nb * 32), scalar(nb * 32);
        for (int i = 0; i < nb; i++) {
            for (int j = 0; j < 32; j++) {
                want[i * 32 + j] = value_of(f, &blocks[i * bs], stored_code(f, &blocks[i * bs], j));
            }
        }
        dequantize(f, blocks.data(), simd.data(), nb * 32, false);
        dequantize(f, blocks.data(), scalar.data(), nb * 32, true);
        // Bitwise, so a result of −0 where the formula gives 0 counts as a mismatch.
        EXPECT_TRUE(same_bits(scalar.data(), want.data(), want.size())) << "scalar";
        EXPECT_TRUE(same_bits(simd.data(), want.data(), want.size())) << "simd";
    }
}

TEST_F(QuantsTest, FastQ8SimdEqualsItsScalarForm) {
    // Random rows, rows whose scaled values fall on halves, and a zero block.
    const int nb = 96;
    std::vector<float> x = qtest::random_row(nb * 32, 23);
    for (int i = 32; i < 64; i++) {
        // Gives −15.5 to 15.5 in steps of one, each exactly between two integers.
        for (int j = 0; j < 32; j++) x[i * 32 + j] = (float) (j - 16) + 0.5f;
        // Replaces the first value with ±127, so the scale is exactly 1 and the rest stay on
        // halves. The sign alternates to try the extreme on both sides.
        x[i * 32] = 127.0f * (i % 2 ? 1.0f : -1.0f);
    }
    for (int j = 0; j < 32; j++) x[64 * 32 + j] = 0.0f;

    std::vector<block_q8_0> a0(nb), s0(nb), r0(nb);
    quantize_row_q8_0(x.data(), a0.data(), nb * 32);
    quantize_row_q8_0_scalar(x.data(), s0.data(), nb * 32);
    quantize_row_q8_0_reference(x.data(), r0.data(), nb * 32);
    // The block has no padding, so comparing its raw memory covers exactly the scale and the
    // codes.
    EXPECT_EQ(memcmp(a0.data(), s0.data(), nb * sizeof(block_q8_0)), 0);

    std::vector<block_q8_1_cpu> a1(nb), s1(nb);
    quantize_row_q8_1(x.data(), a1.data(), nb * 32);
    quantize_row_q8_1_scalar(x.data(), s1.data(), nb * 32);
    EXPECT_EQ(memcmp(a1.data(), s1.data(), nb * sizeof(block_q8_1_cpu)), 0);

    // Agreement between SIMD and scalar alone would miss an error they share, so both are also
    // held against values worked out here.
    for (int i = 0; i < nb; i++) {
        const float * xb = &x[i * 32];
        float amax = 0.0f;
        for (int j = 0; j < 32; j++) amax = std::max(amax, std::fabs(xb[j]));
        // Dividing 127 by amax rounds once, while inverting amax / 127 rounds twice, so a product
        // close to a half can land on the other side of it.
        const float mul = amax != 0.0f ? 127.0f / amax : 0.0f;
        int sum = 0;
        for (int j = 0; j < 32; j++) {
            // nearbyint follows the current rounding mode, by default halves to even: 2.5 becomes
            // 2 and 3.5 becomes 4.
            const int want = (int) std::nearbyint(xb[j] * mul);
            ASSERT_EQ(a0[i].qs[j], want) << "block " << i << " value " << j;
            ASSERT_EQ(a1[i].qs[j], want) << "block " << i << " value " << j;
            // The reference rounds halves away from zero and uses the other multiplier, so it may
            // be one code off, but no more.
            ASSERT_LE(std::abs(a0[i].qs[j] - r0[i].qs[j]), 1) << "block " << i << " value " << j;
            sum += want;
        }
        ASSERT_EQ(a0[i].d, r0[i].d) << "d never differs from the reference";
        ASSERT_EQ(a1[i].d, amax / 127.0f);
        // The sum uses the codes rounded here, so it can differ from the one the reference
        // quantizer would store for the same row.
        ASSERT_EQ(a1[i].s, (float) sum * a1[i].d);
    }
}
