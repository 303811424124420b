// K-format quantizers: worked encodings of special sub-blocks, tie-breaks of
// the largest scale, quality against a plain round-to-nearest of the same bit
// width, and the chunk quantizers' sizes.

#include "quants-test-util.h"
#include "death-tests.h"

#include <algorithm>
#include <cmath>

using qtest::QuantsTest;

namespace {

struct KType {
    ggml_type type;
    int       bits;      // code width
    int       sub;       // values per sub-block scale
    bool      symmetric; // scale only (q3_K, q6_K) or scale and minimum
};

// The tests loop over this table, so a new type also needs its own case in decoded_grid, whose
// default branch reads a block as q6_K. The sub-block size must divide QK_K: 16 gives 16
// sub-blocks, 32 gives 8.
const KType k_types[] = {
    { GGML_TYPE_Q2_K, 2, 16, false },
    { GGML_TYPE_Q3_K, 3, 16, true  },
    { GGML_TYPE_Q4_K, 4, 32, false },
    { GGML_TYPE_Q5_K, 5, 32, false },
    { GGML_TYPE_Q6_K, 6, 16, true  },
};

// The buffer is prefilled with 0xAA so that bytes the quantizer leaves alone stand out in the
// comparisons. Its size counts whole super-blocks only, so callers pass a multiple of QK_K values.
std::vector<uint8_t> quantize(ggml_type type, const std::vector<float> & x, bool reference = true) {
    const ggml_type_traits_t tr = ggml_internal_get_type_traits(type);
    std::vector<uint8_t> q(x.size() / QK_K * tr.type_size, 0xAA);
    (reference ? tr.from_float_reference : tr.from_float)(x.data(), q.data(), (int) x.size());
    return q;
}

// This uses the reference quantizer, the default of quantize, so its output belongs to the same
// bytes that a plain quantize(type, x) returns.
std::vector<float> roundtrip(ggml_type type, const std::vector<float> & x) {
    const std::vector<uint8_t> q = quantize(type, x);
    std::vector<float> y(x.size());
    ggml_internal_get_type_traits(type).to_float(q.data(), y.data(), (int) x.size());
    return y;
}

// Differences are taken in double, so the small errors of the wider formats are not lost to float
// rounding. Both rows must have the same length and must not be empty, or the division gives NaN.
double rmse(const std::vector<float> & a, const std::vector<float> & b) {
    double e = 0;
    for (size_t i = 0; i < a.size(); i++) e += ((double) a[i] - b[i]) * ((double) a[i] - b[i]);
    return std::sqrt(e / a.size());
}

// Round-to-nearest with an exact float scale per sub-block: min..max over
// 2^bits levels, or the signed largest magnitude over -2^(bits-1)..2^(bits-1)-1.
std::vector<float> naive_rtn(const std::vector<float> & x, const KType & t) {
    const int levels = 1 << t.bits;
    std::vector<float> y(x.size());
    // The inner loops read t.sub values without a bounds test, so the row length must be a
    // multiple of t.sub.
    for (size_t s = 0; s < x.size(); s += t.sub) {
        float mn = x[s], mx = x[s], amax = 0, smax = 0;
        for (int i = 0; i < t.sub; i++) {
            mn = std::min(mn, x[s + i]);
            mx = std::max(mx, x[s + i]);
            if (std::fabs(x[s + i]) > amax) { amax = std::fabs(x[s + i]); smax = x[s + i]; }
        }
        for (int i = 0; i < t.sub; i++) {
            const float v = x[s + i];
            if (t.symmetric) {
                // The value of largest magnitude lands exactly on the lowest code, whatever its
                // sign. With 3 bits and smax = 2.0, d is -0.5 and 2.0 gets code -4; a value of
                // -2.0 would need code 4, is clamped to 3 and comes back as -1.5. The d == 0 case
                // avoids converting 0/0 to an int.
                const float d = smax / -(levels / 2);
                const int q = d == 0 ? 0 : std::clamp((int) std::nearbyint(v / d), -(levels / 2), levels / 2 - 1);
                y[s + i] = q * d;
            } else {
                // There are levels - 1 steps between the ends, so both are exact up to rounding:
                // with 2 bits, -1..2 gives d = 1 and codes 0..3. A flat sub-block has d = 0 and
                // decodes to mn.
                const float d = (mx - mn) / (levels - 1);
                const int q = d == 0 ? 0 : std::clamp((int) std::nearbyint((v - mn) / d), 0, levels - 1);
                y[s + i] = mn + q * d;
            }
        }
    }
    return y;
}

std::vector<float> uniform_row(size_t n, uint32_t seed) {
    // The standard fixes the output of mt19937 but not that of the distributions, so a seed may
    // give other values with another standard library. Expectations on such rows should therefore
    // be relative, not recorded numbers.
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    std::vector<float> x(n);
    for (auto & v : x) v = u(rng);
    return x;
}

std::vector<float> gaussian_row(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> g(0.0f, 1.0f);
    std::vector<float> x(n);
    for (auto & v : x) v = g(rng);
    return x;
}

// Unpacks the 6-bit scale code of sub-block j, which is stored with 32 added. Bytes 0..7 hold the
// low four bits of two sub-blocks each, bytes 8..11 the high two bits of four. For j = 13 the low
// part is scales[5] >> 4 and the high part is scales[9] >> 6.
int q3_scale_code(const block_q3_K & b, int j) {
    const int lo = j < 8 ? (b.scales[j] & 0xF) : (b.scales[j - 8] >> 4);
    const int hi = (b.scales[8 + j % 4] >> (2 * (j / 4))) & 3;
    return lo | (hi << 4);
}

// The two-bit code of value v in the qs packing shared by q2_K and q3_K.
int two_bit_code(const uint8_t * qs, int v) {
    // Each byte holds four values that lie 32 apart, and each half of 128 values has its own 32
    // bytes. Value 200 is in byte 32 + 8 = 40, and its place 72 in the half gives a shift of 4.
    return (qs[32 * (v / 128) + v % 32] >> (2 * ((v % 128) / 32))) & 3;
}

} // namespace

TEST_F(QuantsTest, ZeroSuperBlockEncodesAsZeroBytesInEveryKType) {
    const std::vector<float> zeros(2 * QK_K, 0.0f);
    for (const KType & t : k_types) {
        for (bool reference : { true, false }) {
            const std::vector<uint8_t> q = quantize(t.type, zeros, reference);
            EXPECT_EQ(q.size(), 2 * ggml_type_size(t.type));
            // Because of the 0xAA fill, a zero here was really written. For q3_K it also means
            // scale code 0, not the 32 that a zero sub-block gets beside non-zero ones.
            EXPECT_TRUE(std::all_of(q.begin(), q.end(), [](uint8_t b) { return b == 0; }))
                << ggml_type_name(t.type) << (reference ? " reference" : " fast");
        }
    }
}

TEST_F(QuantsTest, Q6KSubBlocksBelowTinyMagnitudeWriteAZeroBlock) {
    std::vector<float> x(QK_K, 0.0f);
    // 5e-31 is a normal float, far above the smallest one near 1.2e-38, so the input is neither
    // zero nor subnormal. Its square, however, underflows to zero in float, which would leave a
    // least-squares scale nothing to divide by. The index parity alternates the signs.
    for (int i = 0; i < QK_K; i += 3) x[i] = (i % 2 ? -5e-31f : 5e-31f);
    const std::vector<uint8_t> q = quantize(GGML_TYPE_Q6_K, x);
    EXPECT_TRUE(std::all_of(q.begin(), q.end(), [](uint8_t b) { return b == 0; }));
}

TEST_F(QuantsTest, Q3KZeroSubBlockGetsScaleCode32AndClearCodes) {
    std::vector<float> x = uniform_row(QK_K, 3);
    const int zb = 5; // values 80..95
    for (int i = 0; i < 16; i++) x[16 * zb + i] = 0.0f;
    const std::vector<uint8_t> q = quantize(GGML_TYPE_Q3_K, x);
    block_q3_K b;
    memcpy(&b, q.data(), sizeof(b));
    // Code 32 is the bias alone, so the signed scale is 0 and whatever the codes say decodes to
    // zero.
    EXPECT_EQ(q3_scale_code(b, zb), 32);
    for (int v = 16 * zb; v < 16 * zb + 16; v++) {
        EXPECT_EQ(two_bit_code(b.qs, v), 0) << v;
        // The third bit of each code is in hmask, bit v / 32 of byte v % 32: for v = 80 that is
        // bit 2 of byte 16. All three bits clear stand for the lowest code, -4, which the zero
        // scale turns into 0 or -0; the comparison below accepts both.
        EXPECT_EQ((b.hmask[v % 32] >> (v / 32)) & 1, 0) << v;
    }
    std::vector<float> y(QK_K);
    dequantize_row_q3_K(&b, y.data(), QK_K);
    for (int v = 16 * zb; v < 16 * zb + 16; v++) EXPECT_EQ(y[v], 0.0f);
}

TEST_F(QuantsTest, Q2KConstantSubBlocksEncodeAsMinimumOrScale) {
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> u(-0.5f, 0.5f);
    std::vector<float> x(QK_K);
    for (auto & v : x) v = u(rng);
    for (int i = 0; i < 16; i++) x[i] = -1.5f;      // sub-block 0: only a minimum
    for (int i = 16; i < 32; i++) x[i] = 2.0f;      // sub-block 1: min clamped to 0, all scale
    const std::vector<uint8_t> q = quantize(GGML_TYPE_Q2_K, x);
    block_q2_K b;
    memcpy(&b, q.data(), sizeof(b));

    EXPECT_EQ(b.scales[0] & 15, 0);
    // The high nibble is the minimum code. The other sub-blocks go no lower than -0.5, so the
    // offset 1.5 is the largest and gets the top code 15, while the flat values leave a scale of
    // 0.
    EXPECT_EQ(b.scales[0] >> 4, 15);
    EXPECT_EQ(b.scales[1] >> 4, 0);
    for (int v = 0; v < 16; v++) EXPECT_EQ(two_bit_code(b.qs, v), 0);
    for (int v = 16; v < 32; v++) EXPECT_EQ(two_bit_code(b.qs, v), 3);

    std::vector<float> y(QK_K);
    dequantize_row_q2_K(&b, y.data(), QK_K);
    // The tolerance leaves room for d and dmin being stored as half-floats. Their relative
    // rounding error is up to 2^-11, which is about 0.001 at 2.0.
    for (int v = 0; v < 16; v++) EXPECT_NEAR(y[v], -1.5f, 2e-3f);
    for (int v = 16; v < 32; v++) EXPECT_NEAR(y[v], 2.0f, 2e-3f);
}

// Sub-blocks 0 and 1 mirror each other, so their scales have equal magnitude
// and opposite sign: the earlier one decides the sign of d.
TEST_F(QuantsTest, EqualMagnitudeScalesLetTheEarlierSubBlockDecide) {
    std::vector<float> x(QK_K, 0.0f);
    // 1.0 is the only value of largest magnitude, so nothing inside the sub-block competes for the
    // lowest code.
    const float p[16] = { 1.0f, 0.25f, -0.5f, 0.75f, 0.1f, -0.3f, 0.6f, 0.2f,
                          -0.7f, 0.4f, 0.05f, -0.15f, 0.35f, 0.9f, -0.45f, 0.55f };
    for (int i = 0; i < 16; i++) {
        x[i]      = p[i];
        x[16 + i] = -p[i];
    }
    // the largest value is positive, so sub-block 0 gets a negative scale
    {
        const std::vector<uint8_t> q = quantize(GGML_TYPE_Q6_K, x);
        block_q6_K b;
        memcpy(&b, q.data(), sizeof(b));
        EXPECT_GT(ggml_fp16_to_fp32(b.d), 0.0f);
        // The deciding scale is mapped to -128, which makes d positive here: a scale near -1/32
        // gives d near 1/4096. The mirrored scale would need +128, which int8 cannot hold, so it
        // ends at 127. If the later sub-block decided, d would be negative and the two codes would
        // trade places.
        EXPECT_EQ(b.scales[0], -128);
        EXPECT_EQ(b.scales[1], 127);
    }
    {
        const std::vector<uint8_t> q = quantize(GGML_TYPE_Q3_K, x);
        block_q3_K b;
        memcpy(&b, q.data(), sizeof(b));
        EXPECT_GT(ggml_fp16_to_fp32(b.d), 0.0f);
        EXPECT_EQ(q3_scale_code(b, 0), 0);  // -32 + 32
        EXPECT_EQ(q3_scale_code(b, 1), 63); // +32 clamped to 31, + 32
    }
}

TEST_F(QuantsTest, KQuantErrorIsAtMostPlainRoundToNearest) {
    // The error is taken over 64 super-blocks, so a single one may do worse than the baseline. The
    // baseline keeps exact float scales while the K formats round theirs to a few bits, so the
    // scale search has to win back that loss.
    const size_t n = 64 * QK_K;
    const std::vector<float> rows[] = { uniform_row(n, 21), gaussian_row(n, 22), qtest::random_row(n, 23) };
    const char * names[] = { "uniform", "gaussian", "mixed scale" };
    for (const KType & t : k_types) {
        for (int r = 0; r < 3; r++) {
            const double e_k     = rmse(rows[r], roundtrip(t.type, rows[r]));
            const double e_naive = rmse(rows[r], naive_rtn(rows[r], t));
            EXPECT_LE(e_k, e_naive) << ggml_type_name(t.type) << " on " << names[r];
        }
    }
}

// Step and offset of sub-block b as the decoder forms them: value = step * c - offset.
void decoded_grid(ggml_type t, const uint8_t * blk, int b, float * step, float * offset, int * cmin, int * cmax) {
    // The offset is subtracted, so a minimum of -1.5 appears as an offset of 1.5. b runs over
    // 0..15, or 0..7 for q4_K and q5_K.
    switch (t) {
        case GGML_TYPE_Q2_K: {
            const block_q2_K * q = (const block_q2_K *) blk;
            *step   = ggml_fp16_to_fp32(q->d) * (q->scales[b] & 15);
            *offset = ggml_fp16_to_fp32(q->dmin) * (q->scales[b] >> 4);
            *cmin = 0; *cmax = 3;
        } break;
        case GGML_TYPE_Q3_K: {
            const block_q3_K * q = (const block_q3_K *) blk;
            *step   = ggml_fp16_to_fp32(q->d) * (q3_scale_code(*q, b) - 32);
            *offset = 0;
            *cmin = -4; *cmax = 3;
        } break;
        case GGML_TYPE_Q4_K:
        case GGML_TYPE_Q5_K: {
            // q4_K and q5_K share the d, dmin, scales prefix
            const block_q4_K * q = (const block_q4_K *) blk;
            const uint8_t * s = q->scales;
            // Sub-blocks 0..3 keep their 6-bit scale and minimum in the low bits of bytes 0..3 and
            // 4..7. Sub-blocks 4..7 share a byte of 8..11 for the low four bits and borrow the top
            // two bits of the first eight bytes. For b = 6 the scale is (s[10] & 15) | (s[2] >> 6)
            // << 4, and the minimum is (s[10] >> 4) | (s[6] >> 6) << 4.
            const int sc = b < 4 ? (s[b] & 63)     : ((s[b + 4] & 15) | (s[b - 4] >> 6) << 4);
            const int mc = b < 4 ? (s[b + 4] & 63) : ((s[b + 4] >> 4) | (s[b] >> 6) << 4);
            *step   = ggml_fp16_to_fp32(q->d) * sc;
            *offset = ggml_fp16_to_fp32(q->dmin) * mc;
            *cmin = 0; *cmax = t == GGML_TYPE_Q4_K ? 15 : 31;
        } break;
        default: {
            const block_q6_K * q = (const block_q6_K *) blk;
            *step   = ggml_fp16_to_fp32(q->d) * q->scales[b];
            *offset = 0;
            *cmin = -32; *cmax = 31;
        } break;
    }
}

// Codes are chosen again against the scales as stored: every decoded value
// is the grid point of its sub-block nearest to the input.
TEST_F(QuantsTest, StoredCodesAreNearestOnTheStoredGrid) {
    const std::vector<float> x = gaussian_row(16 * QK_K, 61);
    for (const KType & t : k_types) {
        const std::vector<uint8_t> q = quantize(t.type, x);
        // roundtrip quantizes the row again, so q and y only match because the quantizer gives the
        // same bytes for the same input.
        const std::vector<float> y = roundtrip(t.type, x);
        const size_t bs = ggml_type_size(t.type);
        int checked = 0;
        for (size_t v = 0; v < x.size(); v++) {
            float step, offset;
            int cmin, cmax;
            // The cast applies before the division. For q4_K, value 300 is in super-block 1 at
            // place 44, so it belongs to sub-block 1.
            decoded_grid(t.type, q.data() + (v / QK_K) * bs, (int) (v % QK_K) / t.sub, &step, &offset, &cmin, &cmax);
            // With a zero step all codes decode alike and there is no nearest one to pick. The
            // count after the loop makes sure that such skips stay below half of the values.
            if (step == 0) continue;
            float best = INFINITY;
            for (int c = cmin; c <= cmax; c++) best = std::min(best, std::fabs(step * c - offset - x[v]));
            // The slack of 1e-5 steps covers a value about midway between two codes, and small
            // rounding differences between this grid and the decoder's own arithmetic.
            ASSERT_LE(std::fabs(y[v] - x[v]), best + 1e-5f * std::fabs(step)) << ggml_type_name(t.type) << " value " << v;
            checked++;
        }
        EXPECT_GT(checked, (int) x.size() / 2) << ggml_type_name(t.type);
    }
}

TEST_F(QuantsTest, FastKQuantizersWriteTheReferenceBytes) {
    const std::vector<float> rows[] = { gaussian_row(8 * QK_K, 31), qtest::random_row(8 * QK_K, 32) };
    for (const KType & t : k_types) {
        for (const auto & x : rows) {
            EXPECT_EQ(quantize(t.type, x, true), quantize(t.type, x, false)) << ggml_type_name(t.type);
        }
    }
}

// Sub-blocks of every kind the searches branch on: flat, all positive, all
// negative, a single spike, tiny, and ordinary noise.
std::vector<float> branchy_row(size_t n, uint32_t seed) {
    std::vector<float> x = gaussian_row(n, seed);
    std::mt19937 rng(seed + 1);
    // Kinds are drawn per 16 values, so a 32-value sub-block of q4_K or q5_K can mix two of them.
    // Draws 5 and 6 keep the noise, about two groups in seven.
    for (size_t b = 0; b < n / 16; b++) {
        float * v = &x[16 * b];
        switch (rng() % 7) {
            case 0: for (int i = 0; i < 16; i++) v[i] = 0.75f; break;
            case 1: for (int i = 0; i < 16; i++) v[i] = std::fabs(v[i]) + 0.5f; break;
            case 2: for (int i = 0; i < 16; i++) v[i] = -std::fabs(v[i]); break;
            case 3: for (int i = 0; i < 16; i++) v[i] = i == 5 ? 4.0f : 0.0f; break;
            // Squares of these values are near 1e-40, which float holds only as subnormals with
            // few significant bits.
            case 4: for (int i = 0; i < 16; i++) v[i] *= 1e-20f; break;
            default: break;
        }
    }
    return x;
}

TEST_F(QuantsTest, VectorSearchesWriteThePlainSearchesBytes) {
    for (uint32_t seed : { 71u, 72u, 73u }) {
        const std::vector<float> rows[] = { branchy_row(32 * QK_K, seed), qtest::random_row(8 * QK_K, seed) };
        for (const auto & x : rows) {
            const int k = (int) x.size();
            std::vector<block_q2_K> a2(k / QK_K), b2(k / QK_K);
            std::vector<block_q4_K> a4(k / QK_K), b4(k / QK_K);
            std::vector<block_q5_K> a5(k / QK_K), b5(k / QK_K);
            std::vector<block_q6_K> a6(k / QK_K), b6(k / QK_K);
            // The test above ties the fast quantizers to the reference ones, and this one ties the
            // reference ones to the plain scalar search, so together they hold all three to the
            // same bytes for these four types.
            quantize_row_q6_K_reference(x.data(), a6.data(), k);
            quantize_row_q6_K_scalar(x.data(), b6.data(), k);
            EXPECT_EQ(memcmp(a6.data(), b6.data(), a6.size() * sizeof(block_q6_K)), 0) << "q6_K seed " << seed;
            quantize_row_q2_K_reference(x.data(), a2.data(), k);
            quantize_row_q2_K_scalar(x.data(), b2.data(), k);
            quantize_row_q4_K_reference(x.data(), a4.data(), k);
            quantize_row_q4_K_scalar(x.data(), b4.data(), k);
            quantize_row_q5_K_reference(x.data(), a5.data(), k);
            quantize_row_q5_K_scalar(x.data(), b5.data(), k);
            EXPECT_EQ(memcmp(a2.data(), b2.data(), a2.size() * sizeof(block_q2_K)), 0) << "q2_K seed " << seed;
            EXPECT_EQ(memcmp(a4.data(), b4.data(), a4.size() * sizeof(block_q4_K)), 0) << "q4_K seed " << seed;
            EXPECT_EQ(memcmp(a5.data(), b5.data(), a5.size() * sizeof(block_q5_K)), 0) << "q5_K seed " << seed;
        }
    }
}

// Extreme inputs (huge, subnormal, infinite) and a ragged count: the
// quantizer writes its whole super-blocks and nothing after them.
TEST_F(QuantsTest, KQuantizersWriteExactlyTheirBlocks) {
    std::vector<float> x = gaussian_row(QK_K + 100, 41);
    // 356 values make one whole super-block. The huge and the subnormal value fall inside it, but
    // index 257 is in the ragged tail, so the infinity should not influence the block at all. The
    // second block's worth of 0xAA shows whether the tail was encoded.
    x[3] = 3e38f; x[200] = -1e-40f; x[257] = INFINITY;
    for (const KType & t : k_types) {
        const size_t bs = ggml_type_size(t.type);
        std::vector<uint8_t> q(2 * bs, 0xAA);
        ggml_internal_get_type_traits(t.type).from_float_reference(x.data(), q.data(), (int) x.size());
        EXPECT_TRUE(std::all_of(q.begin() + bs, q.end(), [](uint8_t b) { return b == 0xAA; })) << ggml_type_name(t.type);
    }
}

TEST_F(QuantsTest, ChunkQuantizerRunsOneReferenceCallPerRun) {
    const std::vector<float> x = gaussian_row(2 * QK_K, 51);
    int64_t hist[16] = {};

    std::vector<uint8_t> whole(3 * sizeof(block_q4_K), 0xAA);
    // 512 values in runs of 256 give two blocks of 144 bytes, hence 288. The third block in the
    // buffer is a guard.
    EXPECT_EQ(ggml_quantize_q4_K(x.data(), whole.data(), 512, 256, hist), 288u);
    std::vector<uint8_t> rows(2 * sizeof(block_q4_K));
    quantize_row_q4_K_reference(x.data(), (block_q4_K *) rows.data(), 256);
    // The cast binds before the + 1, so the pointer moves by one whole block and not by one byte.
    quantize_row_q4_K_reference(x.data() + 256, (block_q4_K *) rows.data() + 1, 256);
    EXPECT_TRUE(std::equal(rows.begin(), rows.end(), whole.begin()));
    EXPECT_EQ(whole[288], 0xAA);

    std::vector<uint8_t> part(2 * sizeof(block_q4_K), 0xAA);
    // A single run may be ragged: 300 values give one block of 144 bytes and the last 44 are
    // dropped. Several runs of that length are refused, as the next test shows.
    EXPECT_EQ(ggml_quantize_q4_K(x.data(), part.data(), 300, 300, hist), 144u);
    EXPECT_TRUE(std::equal(rows.begin(), rows.begin() + 144, part.begin()));
    EXPECT_EQ(part[144], 0xAA);

    for (int b = 0; b < 16; b++) EXPECT_EQ(hist[b], 0);
}

TEST_F(QuantsTest, ChunkQuantizerRefusesRunsThatWouldMisalign) {
    qv_no_debugger();
    const std::vector<float> x(600, 1.0f);
    std::vector<uint8_t> q(4 * sizeof(block_q6_K));
    // With two runs of 300, each would drop 44 values and the blocks would no longer line up with
    // the rows. The expected text is matched against the assertion's output, so rewording that
    // condition breaks this test.
    EXPECT_DEATH(ggml_quantize_q6_K(x.data(), q.data(), 600, 300, NULL), "k % QK_K == 0");
    // A run length of 0 would never get through the 256 values.
    EXPECT_DEATH(ggml_quantize_q6_K(x.data(), q.data(), 256, 0, NULL), "k > 0");
}
