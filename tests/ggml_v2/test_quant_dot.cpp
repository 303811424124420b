// Quantized dot products: the vector forms against their scalar forms bit for
// bit, against a double-precision sum of the decoded terms, and the few cases
// whose result is exact.

#include "v2-quants-test-util.h"

#include <cmath>

namespace {

// Runs the dot products of k_cases over random weight blocks and quantized activations, and holds
// each vector result against two others: the scalar form, which must match bit for bit, and a
// double-precision sum rebuilt from the raw blocks. For that sum decode() unpacks the weights and
// partner() the activation side, one step of 32 values at a time, without going through the dot
// functions. The other tests use small inputs with a known result: lengths that are not a multiple
// of 32, and blocks filled by hand.
class V2QuantDot : public ::testing::Test {
protected:
    void SetUp() override { v2_start_library(); }
};

// Codes and scales of one weight block, decoded by hand for the reference:
// code[i] is the signed or unsigned code in value order.
struct Decoded {
    // Bias already removed for the symmetric types: q4_0 and q4_2 give -8..7, q5_0 gives -16..15.
    // q4_1 and q4_3 stay at 0..15 and q5_1 at 0..31, since their offset is kept in m.
    int   code[32];
    // Two entries because a step of q4_2 or q4_3 spans two blocks with their own scales; the
    // 32-value types store the same scale twice.
    float d[2]; // scale of values 0..15, 16..31
    float m[2]; // offset of values 0..15, 16..31 (0 for the symmetric types)
};

// Names the block format but not its nibble order; q4_0, q4_1, q5_0 and q5_1 exist in both
// layouts, so decode() takes that as a separate flag.
enum class Kind { q4_0, q4_1, q5_0, q5_1, q8_0, q4_2, q4_3 };

// Here i counts steps of 32 values, not blocks, so for the 16-value types it covers blocks 2i and
// 2i + 1. The flag matters only to the branches that call nib.
Decoded decode(Kind kind, bool unshuffled, const uint8_t * x, int i) {
    Decoded r = {};
    // Finds the nibble of value v. Value 19 is the high half of byte 3 when unshuffled (19 % 16,
    // second half) and the high half of byte 9 in the old layout (19 / 2, odd).
    auto nib = [&](const uint8_t * qs, int v) {
        const int byte = unshuffled ? v % 16 : v / 2;
        const bool high = unshuffled ? v >= 16 : (v & 1);
        return high ? qs[byte] >> 4 : qs[byte] & 0x0F;
    };
    switch (kind) {
        case Kind::q4_0: {
            const ggml_v2_block_q4_0 & b = ((const ggml_v2_block_q4_0 *) x)[i];
            for (int v = 0; v < 32; v++) r.code[v] = nib(b.qs, v) - 8;
            r.d[0] = r.d[1] = b.d;
            break;
        }
        case Kind::q4_1: {
            const ggml_v2_block_q4_1 & b = ((const ggml_v2_block_q4_1 *) x)[i];
            for (int v = 0; v < 32; v++) r.code[v] = nib(b.qs, v);
            r.d[0] = r.d[1] = b.d;
            r.m[0] = r.m[1] = b.m;
            break;
        }
        case Kind::q5_0: {
            const ggml_v2_block_q5_0 & b = ((const ggml_v2_block_q5_0 *) x)[i];
            const uint32_t qh = ggml_v2_load_u32(b.qh);
            // Bit v of qh becomes bit 4 of the code before the bias goes: nibble 1 with its bit
            // set is 17, so 1. The expression is unsigned, so a code of 11 wraps on subtracting 16
            // and turns into -5 when stored in the int.
            for (int v = 0; v < 32; v++) r.code[v] = (nib(b.qs, v) | (((qh >> v) & 1) << 4)) - 16;
            r.d[0] = r.d[1] = ggml_v2_fp16_to_fp32(b.d);
            break;
        }
        case Kind::q5_1: {
            const ggml_v2_block_q5_1 & b = ((const ggml_v2_block_q5_1 *) x)[i];
            // No bias to subtract, as the offset m takes its place; nibble 1 with its bit set
            // stays 17.
            for (int v = 0; v < 32; v++) r.code[v] = nib(b.qs, v) | (((b.qh >> v) & 1) << 4);
            r.d[0] = r.d[1] = ggml_v2_fp16_to_fp32(b.d);
            r.m[0] = r.m[1] = ggml_v2_fp16_to_fp32(b.m);
            break;
        }
        case Kind::q8_0: {
            const ggml_v2_block_q8_0 & b = ((const ggml_v2_block_q8_0 *) x)[i];
            for (int v = 0; v < 32; v++) r.code[v] = b.qs[v];
            r.d[0] = r.d[1] = b.d;
            break;
        }
        case Kind::q4_2:
        case Kind::q4_3: {
            // Each half is a block of its own with its own scale. Block 2i fills codes 0..15 and
            // block 2i + 1 codes 16..31, the order in which the 32 partner codes are laid out.
            for (int h = 0; h < 2; h++) {
                if (kind == Kind::q4_2) {
                    const ggml_v2_block_q4_2 & b = ((const ggml_v2_block_q4_2 *) x)[2 * i + h];
                    for (int v = 0; v < 16; v++) r.code[16 * h + v] = ((v & 1) ? b.qs[v / 2] >> 4 : b.qs[v / 2] & 0x0F) - 8;
                    r.d[h] = ggml_v2_fp16_to_fp32(b.d);
                } else {
                    const ggml_v2_block_q4_3 & b = ((const ggml_v2_block_q4_3 *) x)[2 * i + h];
                    for (int v = 0; v < 16; v++) r.code[16 * h + v] = (v & 1) ? b.qs[v / 2] >> 4 : b.qs[v / 2] & 0x0F;
                    r.d[h] = ggml_v2_fp16_to_fp32(b.d);
                    r.m[h] = ggml_v2_fp16_to_fp32(b.m);
                }
            }
            break;
        }
    }
    return r;
}

enum class Partner { q8_0, q8_1, q8_1b };

// The partner's codes, scale and the (d × code sum) of each half.
void partner(Partner p, const uint8_t * y, int i, const int8_t ** qs, float * d, float s[2]) {
    // The code pointer handed back points into y, so it is good only as long as that buffer. For
    // q8_0 both sums are 0: it is paired only with weights that have no offset, so no m·s term
    // arises.
    switch (p) {
        case Partner::q8_0: {
            const ggml_v2_block_q8_0 & b = ((const ggml_v2_block_q8_0 *) y)[i];
            *qs = b.qs; *d = b.d; s[0] = s[1] = 0.0f;
            break;
        }
        case Partner::q8_1: {
            const ggml_v2_block_q8_1 & b = ((const ggml_v2_block_q8_1 *) y)[i];
            *qs = b.qs; *d = b.d; s[0] = b.s; s[1] = 0.0f; // whole-block sum on the first half's offset
            break;
        }
        case Partner::q8_1b: {
            const ggml_v2_block_q8_1b & b = ((const ggml_v2_block_q8_1b *) y)[i];
            *qs = b.qs; *d = b.d; s[0] = b.s0; s[1] = b.s1;
            break;
        }
    }
}

// One weight format with its partner. The layout flag has to agree with weight_reference and with
// the dot functions, or decode() reads the nibbles in the wrong order and the exact sum no longer
// matches.
struct DotCase {
    const char * name;
    ggml_v2_vec_dot_q_t vec, scalar;
    ggml_v2_quantize_row_q_t weight_reference;
    ggml_v2_quantize_row_q_t partner_quantize;
    Kind kind;
    Partner partner;
    bool unshuffled;
    // For q8_0 the header is given as the whole block, 36 of 36 bytes, which leaves no code bytes
    // outside it.
    size_t bytes, header; // of one weight block
    int qk;
};

// The partner follows from the weights: symmetric types take q8_0, unshuffled types with an offset
// take q8_1, and old-layout ones take q8_1b. A new weight format also needs a Kind and a branch in
// decode().
const DotCase k_cases[] = {
    { "q4_0 x q8_0", ggml_v2_vec_dot_q4_0_q8_0, ggml_v2_vec_dot_q4_0_q8_0_scalar, ggml_v2_quantize_row_q4_0_reference,
      ggml_v2_quantize_row_q8_0, Kind::q4_0, Partner::q8_0, true, 20, 4, 32 },
    { "q4_1 x q8_1", ggml_v2_vec_dot_q4_1_q8_1, ggml_v2_vec_dot_q4_1_q8_1_scalar, ggml_v2_quantize_row_q4_1_reference,
      ggml_v2_quantize_row_q8_1, Kind::q4_1, Partner::q8_1, true, 24, 8, 32 },
    { "q5_0 x q8_0", ggml_v2_vec_dot_q5_0_q8_0, ggml_v2_vec_dot_q5_0_q8_0_scalar, ggml_v2_quantize_row_q5_0_reference,
      ggml_v2_quantize_row_q8_0, Kind::q5_0, Partner::q8_0, true, 22, 2, 32 },
    { "q5_1 x q8_1", ggml_v2_vec_dot_q5_1_q8_1, ggml_v2_vec_dot_q5_1_q8_1_scalar, ggml_v2_quantize_row_q5_1_reference,
      ggml_v2_quantize_row_q8_1, Kind::q5_1, Partner::q8_1, true, 24, 4, 32 },
    { "q8_0 x q8_0", ggml_v2_vec_dot_q8_0_q8_0, ggml_v2_vec_dot_q8_0_q8_0_scalar, ggml_v2_quantize_row_q8_0_reference,
      ggml_v2_quantize_row_q8_0, Kind::q8_0, Partner::q8_0, true, 36, 36, 32 },
    { "q4_0 old x q8_0", ggml_v2_vec_dot_q4_0_q8_0_v2, ggml_v2_vec_dot_q4_0_q8_0_v2_scalar,
      ggml_v2_quantize_row_q4_0_v2_reference, ggml_v2_quantize_row_q8_0, Kind::q4_0, Partner::q8_0, false, 20, 4, 32 },
    { "q4_1 old x q8_1b", ggml_v2_vec_dot_q4_1_q8_1b, ggml_v2_vec_dot_q4_1_q8_1b_scalar,
      ggml_v2_quantize_row_q4_1_v2_reference, ggml_v2_quantize_row_q8_1b, Kind::q4_1, Partner::q8_1b, false, 24, 8, 32 },
    { "q4_2 x q8_0", ggml_v2_vec_dot_q4_2_q8_0, ggml_v2_vec_dot_q4_2_q8_0_scalar, ggml_v2_quantize_row_q4_2_v2_reference,
      ggml_v2_quantize_row_q8_0, Kind::q4_2, Partner::q8_0, false, 10, 2, 16 },
    { "q4_3 x q8_1b", ggml_v2_vec_dot_q4_3_q8_1b, ggml_v2_vec_dot_q4_3_q8_1b_scalar,
      ggml_v2_quantize_row_q4_3_v2_reference, ggml_v2_quantize_row_q8_1b, Kind::q4_3, Partner::q8_1b, false, 12, 4, 16 },
    { "q5_0 old x q8_0", ggml_v2_vec_dot_q5_0_q8_0_v2, ggml_v2_vec_dot_q5_0_q8_0_v2_scalar,
      ggml_v2_quantize_row_q5_0_v2_reference, ggml_v2_quantize_row_q8_0, Kind::q5_0, Partner::q8_0, false, 22, 2, 32 },
    { "q5_1 old x q8_1b", ggml_v2_vec_dot_q5_1_q8_1b, ggml_v2_vec_dot_q5_1_q8_1b_scalar,
      ggml_v2_quantize_row_q5_1_v2_reference, ggml_v2_quantize_row_q8_1b, Kind::q5_1, Partner::q8_1b, false, 24, 4, 32 },
};

TEST_F(V2QuantDot, VectorFormEqualsScalarFormAndTheExactSum) {
    // 64 steps of 32 values, which is 64 weight blocks for most rows and 128 for the 16-value
    // types.
    const int n = 32 * 64;
    for (const DotCase & c : k_cases) {
        SCOPED_TRACE(c.name);
        for (uint32_t seed = 1; seed <= 3; seed++) {
            // random codes under valid scales; the partner from float activations
            const std::vector<uint8_t> x = v2_random_blocks(c.weight_reference, c.bytes, c.header, c.qk, n / c.qk, seed);
            const std::vector<float> a = v2_random_row(n, seed + 100);
            std::vector<uint8_t> y(ggml_v2_type_size(c.partner == Partner::q8_0 ? GGML_V2_TYPE_Q8_0
                                                      : c.partner == Partner::q8_1 ? GGML_V2_TYPE_Q8_1
                                                                                   : GGML_V2_TYPE_Q8_1B) * (n / 32));
            c.partner_quantize(a.data(), y.data(), n);

            // A result left unwritten stays NaN and fails the EXPECT_NEAR below, even if both
            // forms left it so and compared equal.
            float sv = NAN, ss = NAN;
            c.vec(n, &sv, x.data(), y.data());
            c.scalar(n, &ss, x.data(), y.data());
            // Comparing bytes is stricter than comparing values: 0.0 and -0.0 would count as
            // different here.
            EXPECT_EQ(0, memcmp(&sv, &ss, sizeof(float))) << sv << " vs " << ss;

            // each step's terms in double: dx·dy·Σ code·y and the offsets m·s
            double exact = 0.0, magnitude = 0.0;
            for (int i = 0; i < n / 32; i++) {
                const Decoded w = decode(c.kind, c.unshuffled, x.data(), i);
                const int8_t * q;
                float dy, s[2];
                partner(c.partner, y.data(), i, &q, &dy, s);
                for (int h = 0; h < 2; h++) {
                    long isum = 0;
                    for (int v = 16 * h; v < 16 * h + 16; v++) isum += (long) w.code[v] * q[v];
                    const double t = (double) w.d[h] * dy * (double) isum;
                    exact += t;
                    // Sums the absolute terms because large positive and negative steps can
                    // cancel. The rounding error follows the size of the terms, not the small
                    // total that may remain.
                    magnitude += std::fabs(t);
                    // q8_1 carries one sum for the block, q8_1b one per half
                    const double off = c.kind == Kind::q4_3 ? (double) w.m[h] * s[h]
                                       : h == 0 ? (double) w.m[0] * ((double) s[0] + s[1]) : 0.0;
                    // Except for q4_3 the block has one offset, so m[0] times both sums is added
                    // at h = 0 and the second half adds nothing; adding it in both halves would
                    // count it twice.
                    exact += off;
                    magnitude += std::fabs(off);
                }
            }
            // single-precision roundings: dx·dy and each multiply-add per
            // step, the lane reduction and the offset sum
            EXPECT_NEAR(sv, exact, 1e-5 * magnitude + 1e-30) << "seed " << seed;
        }
    }
}

TEST_F(V2QuantDot, WholeStepsOnly) {
    const std::vector<float> a = v2_random_row(64, 4);
    std::vector<uint8_t> x(2 * 20), y(2 * 36);
    ggml_v2_quantize_row_q4_0_reference(a.data(), x.data(), 64);
    ggml_v2_quantize_row_q8_0(a.data(), y.data(), 64);
    for (const DotCase & c : k_cases) {
        // Leaves the unshuffled q4_0 row alone, the one whose format matches the bytes prepared in
        // x and y.
        if (c.kind != Kind::q4_0 || !c.unshuffled) continue;
        float s = NAN;
        // 31 / 32 gives no whole step, so the function has to store 0 over the NaN rather than
        // return early without writing.
        c.vec(31, &s, x.data(), y.data());
        EXPECT_EQ(s, 0.0f);
        float s40 = NAN, s32 = NAN;
        c.vec(40, &s40, x.data(), y.data());
        c.vec(32, &s32, x.data(), y.data());
        // 40 values hold one whole step, so the last 8 add nothing, although x and y do have a
        // second block there that would change the sum.
        EXPECT_EQ(s40, s32);
        c.scalar(31, &s, x.data(), y.data());
        EXPECT_EQ(s, 0.0f);
    }
}

TEST_F(V2QuantDot, ExactCases) {
    // d = 0 leaves the offset alone: m·s
    ggml_v2_block_q4_1 w = {};
    w.d = 0.0f;
    w.m = 1.0f;
    memset(w.qs, 0xFF, sizeof(w.qs));
    ggml_v2_block_q8_1 p = {};
    p.d = 0.5f;
    // Deliberately not d times the code sum, which would be 0.5 · 208 = 104. Getting 2.5 shows
    // that the stored sum is used and not recomputed from the codes.
    p.s = 2.5f;
    for (int i = 0; i < 32; i++) p.qs[i] = (int8_t) (i - 9);
    float s;
    ggml_v2_vec_dot_q4_1_q8_1(32, &s, &w, &p);
    EXPECT_EQ(s, 2.5f);
    ggml_v2_vec_dot_q4_1_q8_1_scalar(32, &s, &w, &p);
    EXPECT_EQ(s, 2.5f);

    // q4_2 pairs: the second block's scale of 0 silences values 16..31
    ggml_v2_block_q4_2 x2[2];
    x2[0].d = ggml_v2_fp32_to_fp16(1.0f);
    x2[1].d = ggml_v2_fp32_to_fp16(0.0f);
    memset(x2[0].qs, 0x99, 8); // every code 9 - 8 = 1
    // Codes 3 - 8 = -5 and 12 - 8 = 4, nonzero so that a wrong scale for the second half would
    // show in the result.
    memset(x2[1].qs, 0x3C, 8);
    ggml_v2_block_q8_0 y8 = {};
    y8.d = 1.0f;
    for (int i = 0; i < 32; i++) y8.qs[i] = (int8_t) (i + 1);
    ggml_v2_vec_dot_q4_2_q8_0(32, &s, x2, &y8);
    EXPECT_EQ(s, 136.0f); // 1 + 2 + ... + 16

    // the largest q8_0 product is exact
    ggml_v2_block_q8_0 q = {};
    q.d = 1.0f;
    memset(q.qs, 127, 32);
    ggml_v2_vec_dot_q8_0_q8_0(32, &s, &q, &q);
    // 516128, well below 2^24, so a float holds it without rounding.
    EXPECT_EQ(s, 32.0f * 127 * 127);

    // q4_3: m0·s0 + m1·s1 on top of the scaled sums
    ggml_v2_block_q4_3 x3[2] = {};
    x3[0].m = ggml_v2_fp32_to_fp16(2.0f);
    x3[1].m = ggml_v2_fp32_to_fp16(-1.0f);
    ggml_v2_block_q8_1b yb = {};
    yb.d = 1.0f;
    yb.s0 = 3.0f;
    yb.s1 = 5.0f;
    ggml_v2_vec_dot_q4_3_q8_1b(32, &s, x3, &yb);
    EXPECT_EQ(s, 1.0f); // 2·3 - 1·5
}

} // namespace
