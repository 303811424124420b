// The fused kernels of the first-generation library: 1-D convolutions,
// attention and the feed-forward block, against plain definitions.

#include "v1-compute-util.h"

namespace {

// Runs the fused kernels and compares their output with the same formulas worked out in plain
// double-precision loops. A test makes its inputs in the fixture's context, builds an operation on
// them, has v1_compute run it and reads the floats from the result's data. For half-precision
// kernels the inputs first go through seen(), so that the reference starts from the rounded values
// the kernel works on and the tolerance need not cover input rounding. The death tests at the end
// build operations that the constructors accept and expect the stop at compute time.
class V1Fused : public testing::Test {
protected:
    // An arena of 8 MiB that holds the tensors of one test. Googletest makes a new fixture for
    // each test, so nothing carries over between them.
    V1Context ctx{ 8 << 20 };

    struct ggml_v1_tensor * f32(std::vector<int32_t> ne, const std::vector<float> & v) {
        return v1_tensor(ctx, GGML_V1_TYPE_F32, ne, v);
    }
};

// Values as the kernel sees them: rounded to half precision for half inputs.
std::vector<float> seen(const std::vector<float> & v, bool half) {
    std::vector<float> out(v);
    if (half) {
        // The round trip to half and back leaves a float that holds exactly the value the half
        // input stores.
        for (float & x : out) x = ggml_v1_fp16_to_fp32(ggml_v1_fp32_to_fp16(x));
    }
    return out;
}

TEST_F(V1Fused, ThreeTapKernelsPassOrDelayTheSignal) {
    const std::vector<float> sig = { 1, 2, 3, 4, 5 };
    struct ggml_v1_tensor * pass  = ggml_v1_conv_1d_1s(ctx, f32({ 3, 1, 1 }, { 0, 1, 0 }), f32({ 5, 1 }, sig));
    struct ggml_v1_tensor * delay = ggml_v1_conv_1d_1s(ctx, f32({ 3, 1, 1 }, { 1, 0, 0 }), f32({ 5, 1 }, sig));
    // With stride 2 the five samples give 5/2 = 2 outputs, so the position 4 is not produced.
    struct ggml_v1_tensor * half  = ggml_v1_conv_1d_2s(ctx, f32({ 3, 1, 1 }, { 0, 1, 0 }), f32({ 5, 1 }, sig));
    for (auto * t : { pass, delay, half }) v1_compute(ctx, t, 2);
    EXPECT_EQ(v1_floats(pass), sig);
    // Output i takes sample i - 1. Output 0 would read position -1, which lies outside the signal
    // and counts as zero.
    EXPECT_EQ(v1_floats(delay), (std::vector<float>{ 0, 1, 2, 3, 4 }));
    EXPECT_EQ(v1_floats(half), (std::vector<float>{ 1, 3 })); // input positions 0 and 2
}

TEST_F(V1Fused, ConvolutionsMatchTheDefinitionForBothKernelTypesAndStrides) {
    // 40 channels are not a multiple of 32, so the padding of the channel rows takes part, and 11
    // samples leave a remainder at stride 2, which gives 5 outputs.
    const int nk = 5, c = 40, out = 3, T = 11;
    const std::vector<float> kv = v1_random(nk*c*out, 1), sv = v1_random(T*c, 2);
    for (enum ggml_v1_type type : { GGML_V1_TYPE_F32, GGML_V1_TYPE_F16 }) {
        for (int stride : { 1, 2 }) {
            for (int n_threads : { 1, 2 }) {
                SCOPED_TRACE(testing::Message() << type << " stride " << stride << " threads " << n_threads);
                struct ggml_v1_tensor * k = v1_tensor(ctx, type, { nk, c, out }, kv);
                struct ggml_v1_tensor * s = f32({ T, c }, sv);
                struct ggml_v1_tensor * r = stride == 1 ? ggml_v1_conv_1d_1s(ctx, k, s) : ggml_v1_conv_1d_2s(ctx, k, s);
                v1_compute(ctx, r, n_threads);
                const bool h = type == GGML_V1_TYPE_F16;
                // The signal tensor is F32 in both cases, but with a half-precision kernel the
                // reference rounds the signal too, not just the kernel weights.
                const std::vector<float> kk = seen(kv, h), ss = seen(sv, h);
                for (int o = 0; o < out; ++o) {
                    for (int i = 0; i < T/stride; ++i) {
                        double want = 0.0;
                        for (int tap = 0; tap < nk; ++tap) {
                            // The kernel is centred on i*stride. With nk = 5 and stride 2, output
                            // 4 covers 8 - 2 = 6 to 8 + 2 = 10, the last sample, while output 0
                            // starts at -2 and skips two taps.
                            const int t = i*stride + tap - nk/2;
                            if (t < 0 || t >= T) continue;
                            // Taps vary fastest in the kernel, then channels, then outputs. The
                            // signal holds the T samples of one channel together, and the result
                            // likewise holds T/stride values per output.
                            for (int ch = 0; ch < c; ++ch) want += (double) kk[(o*c + ch)*nk + tap]*ss[ch*T + t];
                        }
                        ASSERT_NEAR(((float *) r->data)[o*(T/stride) + i], want, 1e-4) << o << ", " << i;
                    }
                }
            }
        }
    }
}

// Scaled dot-product attention of every query row, masked from P + row on.
std::vector<float> attention(const std::vector<float> & q, const std::vector<float> & k, const std::vector<float> & v,
                             int D, int N, int M, bool masked) {
    std::vector<float> out(D*N);
    for (int r = 0; r < N; ++r) {
        std::vector<double> s(M);
        double max = -INFINITY;
        for (int j = 0; j < M; ++j) {
            double d = 0.0;
            for (int i = 0; i < D; ++i) d += (double) q[r*D + i]*k[j*D + i];
            // With P = M - N past positions, row r sees the keys 0 to P + r. For N = 2 and M = 5,
            // row 0 loses only key 4 and row 1 sees all five.
            s[j] = masked && j > M - N + r ? -INFINITY : d/sqrt((double) D);
            max = std::max(max, s[j]);
        }
        double sum = 0.0;
        // Subtracting the largest score makes the largest exponent 0, so exp cannot overflow, and
        // a masked score of -INFINITY becomes a weight of exactly 0. The weights replace the
        // scores in s and are divided by their sum below.
        for (double & x : s) sum += (x = exp(x - max));
        for (int i = 0; i < D; ++i) {
            double o = 0.0;
            for (int j = 0; j < M; ++j) o += v[i*M + j]*s[j]/sum;
            out[r*D + i] = (float) o;
        }
    }
    return out;
}

TEST_F(V1Fused, AttentionMatchesItsDefinitionMaskedAndUnmasked) {
    const int D = 32, N = 2, M = 5; // three past positions
    const std::vector<float> qv = v1_random(D*N, 1), kv = v1_random(D*M, 2, -2.0f, 2.0f), vv = v1_random(M*D, 3);
    for (enum ggml_v1_type type : { GGML_V1_TYPE_F32, GGML_V1_TYPE_F16 }) {
        for (bool masked : { false, true }) {
            SCOPED_TRACE(testing::Message() << type << (masked ? " masked" : " unmasked"));
            const bool h = type == GGML_V1_TYPE_F16;
            struct ggml_v1_tensor * r = ggml_v1_flash_attn(ctx, v1_tensor(ctx, type, { D, N }, qv),
                                                           v1_tensor(ctx, type, { D, M }, kv),
                                                           v1_tensor(ctx, type, { M, D }, vv), masked);
            v1_compute(ctx, r, 2);
            const std::vector<float> want = attention(seen(qv, h), seen(kv, h), seen(vv, h), D, N, M, masked);
            // The same reference with the mask flipped. It shows that the inputs can tell the two
            // modes apart, since a kernel that ignored the flag would otherwise pass.
            const std::vector<float> other = attention(seen(qv, h), seen(kv, h), seen(vv, h), D, N, M, !masked);
            double moved = 0.0;
            for (int i = 0; i < D*N; ++i) {
                ASSERT_NEAR(((float *) r->data)[i], want[i], 1e-2) << i;
                moved = std::max(moved, (double) fabsf(want[i] - other[i]));
            }
            // The threshold is five times the tolerance of 1e-2 above. Only row 0 can contribute,
            // because the last row sees every key in both modes.
            EXPECT_GT(moved, 0.05); // the mask matters for these values
        }
    }
}

// The block computes c0*gelu(b0*a + b1) + c1 for each of the N rows. The two biases are F32
// tensors, so the reference uses b1v and c1v as they are and rounds only a, b0 and c0.
TEST_F(V1Fused, FeedForwardMatchesItsDefinition) {
    const int D = 32, M = 48, N = 3;
    const std::vector<float> av = v1_random(D*N, 1), b0v = v1_random(D*M, 2), b1v = v1_random(M, 3),
                             c0v = v1_random(M*D, 4), c1v = v1_random(D, 5);
    struct ggml_v1_tensor * r = ggml_v1_flash_ff(ctx, v1_tensor(ctx, GGML_V1_TYPE_F16, { D, N }, av),
                                                 v1_tensor(ctx, GGML_V1_TYPE_F16, { D, M }, b0v), f32({ M }, b1v),
                                                 v1_tensor(ctx, GGML_V1_TYPE_F16, { M, D }, c0v), f32({ D }, c1v));
    v1_compute(ctx, r, 3);
    const std::vector<float> a = seen(av, true), b0 = seen(b0v, true), c0 = seen(c0v, true);
    for (int n = 0; n < N; ++n) {
        std::vector<double> s(M);
        for (int j = 0; j < M; ++j) {
            double d = b1v[j];
            for (int i = 0; i < D; ++i) d += (double) b0[j*D + i]*a[n*D + i];
            // The tanh form of GELU, evaluated in double precision, so the tolerance below has to
            // absorb whatever approximation the kernel uses.
            s[j] = 0.5*d*(1.0 + tanh(0.7978845608028654*(d + 0.044715*d*d*d)));
        }
        for (int i = 0; i < D; ++i) {
            double o = c1v[i];
            for (int j = 0; j < M; ++j) o += c0[i*M + j]*s[j];
            ASSERT_NEAR(((float *) r->data)[n*D + i], o, 2e-2) << n << ", " << i;
        }
    }
}

using V1FusedDeath = V1Fused;

TEST_F(V1FusedDeath, FatalChecksOfTheFusedKernels) {
    // An even number of taps has no centre. Building the operation succeeds, and the check fires
    // in the kernel.
    struct ggml_v1_tensor * even = ggml_v1_conv_1d_1s(ctx, f32({ 2, 1, 1 }, { 1, 1 }), f32({ 4, 1 }, { 1, 2, 3, 4 }));
    // EXPECT_DEATH runs its statement in a child process, so the abort leaves this test and its
    // context intact for the next case.
    EXPECT_DEATH(v1_compute(ctx, even, 1), v1_assert_regex("ne00 % 2 == 1"));

    const std::vector<float> x = v1_random(8*5, 1);
    // The mask flag is stored as an int32 in the data of opt[1]. Overwriting it with 2 after the
    // build gives a value the constructor would not produce from a bool.
    struct ggml_v1_tensor * att = ggml_v1_flash_attn(ctx, f32({ 8, 2 }, x), f32({ 8, 5 }, x), f32({ 5, 8 }, x), true);
    ((int32_t *) att->opt[1]->data)[0] = 2;
    EXPECT_DEATH(v1_compute(ctx, att, 1), v1_assert_regex("t == 0 || t == 1"));

    // Only b0 departs from the types of the feed-forward test above: it is F32 while a and c0 stay
    // F16, a mix that ends in the kernel's failing branch.
    struct ggml_v1_tensor * ff = ggml_v1_flash_ff(ctx, v1_tensor(ctx, GGML_V1_TYPE_F16, { 8, 1 }, x), f32({ 8, 4 }, x),
                                                  f32({ 4 }, x), v1_tensor(ctx, GGML_V1_TYPE_F16, { 4, 8 }, x), f32({ 8 }, x));
    EXPECT_DEATH(v1_compute(ctx, ff, 1), v1_assert_regex("false"));
}

} // namespace
