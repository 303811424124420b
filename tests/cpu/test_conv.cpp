// Transposed convolutions, im2col and the convolutions built on im2col,
// against worked examples and direct loops over the convolution sums.

#include "cpu-test-util.h"

#include <cmath>

using namespace qv_cpu;

namespace {

class Conv : public Fixture {};

// Garbage in dst before computing: taps that reach nothing must read 0 after.
void poison(struct ggml_tensor * t) { memset(t->data, 0xFF, ggml_nbytes(t)); }

// w is in memory order: tap fastest, then output channel, then input channel. It must hold at
// least K * Cout * Cin values. For F16 they are rounded while being stored.
struct ggml_tensor * kernel_1d(struct ggml_context * ctx, ggml_type type, int64_t K, int64_t Cout, int64_t Cin, const std::vector<float> & w) {
    struct ggml_tensor * t = ggml_new_tensor_3d(ctx, type, K, Cout, Cin);
    for (int64_t i = 0; i < ggml_nelements(t); i++) {
        if (type == GGML_TYPE_F32) ((float *) t->data)[i] = w[i];
        else ((ggml_fp16_t *) t->data)[i] = ggml_fp32_to_fp16(w[i]);
    }
    return t;
}

// Rounds to half precision and back, so a reference sum can use the operand that a half-precision
// kernel really multiplies.
float h(float v) { return ggml_fp16_to_fp32(ggml_fp32_to_fp16(v)); }

} // namespace

TEST_F(Conv, TransposedConv1dAccumulatesOverlappingTaps) {
    // Three inputs and two taps give (3 - 1) * stride + 2 outputs, so 4, 6 and 8. With both taps
    // 1, input i adds its value at i * stride and i * stride + 1; at stride 1 this gives 1, 1 + 2,
    // 2 + 3 and 3.
    struct Case { int stride; std::vector<float> expect; };
    const Case cases[] = {
        { 1, { 1, 3, 5, 3 } },
        { 2, { 1, 1, 2, 2, 3, 3 } },
        { 3, { 1, 1, 0, 2, 2, 0, 3, 3 } }, // positions no tap reaches stay 0
    };
    for (ggml_type type : { GGML_TYPE_F32, GGML_TYPE_F16 }) {
        for (const Case & c : cases) {
            for (int nt : { 1, 3 }) {
                struct ggml_tensor * k = kernel_1d(ctx, type, 2, 1, 1, { 1, 1 });
                struct ggml_tensor * x = f32_tensor(ctx, { 3, 1 }, { 1, 2, 3 });
                struct ggml_tensor * y = ggml_conv_transpose_1d(ctx, k, x, c.stride, 0, 1);
                // The output memory exists once the node is built, so it has to be spoiled between
                // building and computing.
                poison(y);
                ASSERT_EQ(compute(ctx, y, nt), GGML_EXIT_SUCCESS);
                // Small whole numbers are exact in both float formats, so equality is safe to
                // demand. values also asserts that the output is contiguous F32.
                EXPECT_EQ(values(y), c.expect) << ggml_type_name(type) << " stride " << c.stride << " threads " << nt;
            }
        }
    }
}

TEST_F(Conv, TransposedConv1dMatchesTheDirectSum) {
    const int64_t K = 3, Cout = 5, Cin = 4, L = 7, s0 = 2;
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> u(-1, 1);
    // Drawn once, outside the type loop, so both kernel types are tested on the same numbers.
    std::vector<float> w(K * Cout * Cin), xin(L * Cin);
    for (auto & v : w) v = u(rng);
    for (auto & v : xin) v = u(rng);

    for (ggml_type type : { GGML_TYPE_F32, GGML_TYPE_F16 }) {
        const bool half = type == GGML_TYPE_F16;
        struct ggml_tensor * k = kernel_1d(ctx, type, K, Cout, Cin, w);
        struct ggml_tensor * x = f32_tensor(ctx, { L, Cin }, xin);
        struct ggml_tensor * y = ggml_conv_transpose_1d(ctx, k, x, (int) s0, 0, 1);
        ASSERT_EQ(compute(ctx, y, 4), GGML_EXIT_SUCCESS);
        // Here (7 - 1) * 2 + 3 = 15 positions.
        ASSERT_EQ(y->ne[0], (L - 1) * s0 + K);
        for (int64_t oc = 0; oc < Cout; oc++) {
            for (int64_t o = 0; o < y->ne[0]; o++) {
                double ref = 0;
                for (int64_t i = 0; i < L; i++) {
                    // Input i reaches output o through tap t when o = i * s0 + t. For o = 4, input
                    // 1 uses tap 2 and input 2 uses tap 0, while input 0 would need tap 4, which
                    // is out of range.
                    const int64_t t = o - i * s0;
                    if (t < 0 || t >= K) continue;
                    for (int64_t ic = 0; ic < Cin; ic++) {
                        const float wv = w[(ic * Cout + oc) * K + t], xv = xin[ic * L + i];
                        // With an F16 kernel the input takes part in half precision as well, so
                        // both factors are rounded. With an F32 kernel neither is.
                        ref += (double) (half ? h(wv) : wv) * (half ? h(xv) : xv);
                    }
                }
                EXPECT_NEAR(at(y, o, oc), ref, 1e-5) << ggml_type_name(type) << " oc " << oc << " o " << o;
            }
        }
    }
}

TEST_F(Conv, TransposedConv2dMatchesTheDirectSum) {
    const int64_t KW = 3, KH = 2, Cout = 3, Cin = 5, W = 4, H = 3, s = 2;
    struct ggml_tensor * k = ggml_new_tensor_4d(ctx, GGML_TYPE_F16, KW, KH, Cout, Cin);
    struct ggml_tensor * x = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, W, H, Cin);
    fill_uniform(k, 1);
    fill_uniform(x, 2);
    struct ggml_tensor * y = ggml_conv_transpose_2d_p0(ctx, k, x, (int) s);
    poison(y);
    ASSERT_EQ(compute(ctx, y, 2), GGML_EXIT_SUCCESS);
    // The extents come to (4 - 1) * 2 + 3 = 9 by (3 - 1) * 2 + 2 = 6. Kernel and image are not
    // square, so swapped axes would show.
    ASSERT_EQ(y->ne[0], (W - 1) * s + KW);
    ASSERT_EQ(y->ne[1], (H - 1) * s + KH);

    for (int64_t oc = 0; oc < Cout; oc++) {
        for (int64_t oy = 0; oy < y->ne[1]; oy++) {
            for (int64_t ox = 0; ox < y->ne[0]; ox++) {
                double ref = 0;
                for (int64_t iy = 0; iy < H; iy++) {
                    for (int64_t ix = 0; ix < W; ix++) {
                        const int64_t ky = oy - iy * s, kx = ox - ix * s;
                        if (ky < 0 || ky >= KH || kx < 0 || kx >= KW) continue;
                        for (int64_t ic = 0; ic < Cin; ic++) {
                            // at already returns the stored half-precision weight, while x is F32
                            // and still has to be rounded by h to match what the kernel
                            // multiplies.
                            ref += (double) at(k, kx, ky, oc, ic) * h(at(x, ix, iy, ic));
                        }
                    }
                }
                EXPECT_NEAR(at(y, ox, oy, oc), ref, 1e-5) << oc << " " << oy << " " << ox;
            }
        }
    }
}

TEST_F(Conv, Im2col1dUnfoldsPaddedWindows) {
    struct ggml_tensor * k = ggml_new_tensor_3d(ctx, GGML_TYPE_F16, 3, 1, 1);
    struct ggml_tensor * x = f32_tensor(ctx, { 3, 1 }, { 1, 2, 3 });
    // Stride, padding and dilation come in pairs, followed by the 2D flag; the second of each pair
    // is 0 in this 1D case. k stays unfilled because unfolding depends on its extents and not on
    // its weights.
    struct ggml_tensor * y = ggml_im2col(ctx, k, x, 1, 0, 1, 0, 1, 0, false);
    ASSERT_EQ(compute(ctx, y, 2), GGML_EXIT_SUCCESS);
    ASSERT_EQ(y->ne[0], 3);
    ASSERT_EQ(y->ne[1], 3);
    // One row per window position. The padding of 1 on each side puts a zero before the first
    // value and after the last.
    const float expect[3][3] = { { 0, 1, 2 }, { 1, 2, 3 }, { 2, 3, 0 } };
    for (int r = 0; r < 3; r++) {
        for (int c = 0; c < 3; c++) EXPECT_EQ(at(y, c, r), expect[r][c]) << r << " " << c;
    }
}

TEST_F(Conv, Im2col2dRowsFollowBatchRowColumnOrder) {
    const int64_t KW = 2, KH = 3, IC = 3, W = 5, H = 4, N = 2;
    const int s0 = 2, s1 = 1, p0 = 1, p1 = 1, d0 = 1, d1 = 1;
    struct ggml_tensor * k = ggml_new_tensor_4d(ctx, GGML_TYPE_F16, KW, KH, IC, 1);
    struct ggml_tensor * x = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, W, H, IC, N);
    fill_uniform(x, 8);
    struct ggml_tensor * y = ggml_im2col(ctx, k, x, s0, s1, p0, p1, d0, d1, true);
    ASSERT_EQ(compute(ctx, y, 2), GGML_EXIT_SUCCESS);
    // For these settings the output is (5 + 2 - 1 - 1) / 2 + 1 = 3 wide and (4 + 2 - 2 - 1) / 1 +
    // 1 = 4 high, with 3 * 3 * 2 = 18 values per window.
    const int64_t OW = y->ne[1], OH = y->ne[2];
    ASSERT_EQ(y->ne[0], IC * KH * KW);
    for (int64_t n = 0; n < N; n++)
    for (int64_t oh = 0; oh < OH; oh++)
    for (int64_t ow = 0; ow < OW; ow++)
    for (int64_t ic = 0; ic < IC; ic++)
    for (int64_t kh = 0; kh < KH; kh++)
    for (int64_t kw = 0; kw < KW; kw++) {
        // Image position read by this kernel cell. At ow = 0 and kw = 0 it is -1, inside the
        // padding, so 0 is expected.
        const int64_t iw = ow * s0 + kw * d0 - p0, ih = oh * s1 + kh * d1 - p1;
        const float ref = (iw < 0 || iw >= W || ih < 0 || ih >= H) ? 0.0f : h(at(x, iw, ih, ic, n));
        // Within a window the kernel column runs fastest, then the kernel row, then the channel.
        // Equality is exact because ref was rounded through h first.
        ASSERT_EQ(at(y, ic * KH * KW + kh * KW + kw, ow, oh, n), ref) << n << " " << oh << " " << ow << " " << ic;
    }
}

// The composites: im2col, a matrix product and reshapes, against the sums.
// One image each: with several, the reshape that ends the composite
// interleaves images and output channels.
TEST_F(Conv, Conv2dThroughIm2colMatchesTheDirectSum) {
    const int64_t KW = 3, KH = 3, IC = 2, OC = 3, W = 6, H = 5, N = 1;
    // Stride, padding and dilation each differ between the two axes, so an exchange of axes would
    // change the result.
    const int s0 = 2, s1 = 1, p0 = 1, p1 = 0, d0 = 1, d1 = 2;
    struct ggml_tensor * k = ggml_new_tensor_4d(ctx, GGML_TYPE_F16, KW, KH, IC, OC);
    struct ggml_tensor * x = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, W, H, IC, N);
    fill_uniform(k, 3);
    fill_uniform(x, 4);
    struct ggml_tensor * y = ggml_conv_2d(ctx, k, x, s0, s1, p0, p1, d0, d1);
    ASSERT_EQ(compute(ctx, y, 3), GGML_EXIT_SUCCESS);
    // A dilated kernel spans d * (K - 1) + 1 cells. The width is (6 + 2 - 2 - 1) / 2 + 1 = 3 with
    // the division rounding down; vertically the span is 5, the full image height, so OH is 1.
    const int64_t OW = (W + 2 * p0 - d0 * (KW - 1) - 1) / s0 + 1;
    const int64_t OH = (H + 2 * p1 - d1 * (KH - 1) - 1) / s1 + 1;
    ASSERT_EQ(y->ne[0], OW);
    ASSERT_EQ(y->ne[1], OH);
    ASSERT_EQ(y->ne[2], OC);
    ASSERT_EQ(y->ne[3], N);
    for (int64_t n = 0; n < N; n++)
    for (int64_t oc = 0; oc < OC; oc++)
    for (int64_t oy = 0; oy < OH; oy++)
    for (int64_t ox = 0; ox < OW; ox++) {
        double ref = 0;
        for (int64_t ic = 0; ic < IC; ic++)
        for (int64_t ky = 0; ky < KH; ky++)
        for (int64_t kx = 0; kx < KW; kx++) {
            const int64_t iy = oy * s1 + ky * d1 - p1, ix = ox * s0 + kx * d0 - p0;
            // Padding holds zeros, so leaving those cells out does not change the sum.
            if (iy < 0 || iy >= H || ix < 0 || ix >= W) continue;
            // The kernel has its input channel before the output channel here, the reverse of the
            // transposed convolutions above.
            ref += (double) at(k, kx, ky, ic, oc) * h(at(x, ix, iy, ic, n));
        }
        EXPECT_NEAR(at(y, ox, oy, oc, n), ref, 2e-3) << n << " " << oc << " " << oy << " " << ox;
    }
}

TEST_F(Conv, Conv1dThroughIm2colMatchesTheDirectSum) {
    const int64_t K = 3, IC = 2, OC = 4, L = 9, N = 1;
    const int s0 = 2, p0 = 1, d0 = 2;
    struct ggml_tensor * k = ggml_new_tensor_3d(ctx, GGML_TYPE_F16, K, IC, OC);
    struct ggml_tensor * x = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, L, IC, N);
    fill_uniform(k, 5);
    fill_uniform(x, 6);
    struct ggml_tensor * y = ggml_conv_1d(ctx, k, x, s0, p0, d0);
    ASSERT_EQ(compute(ctx, y, 2), GGML_EXIT_SUCCESS);
    // (9 + 2 - 4 - 1) / 2 + 1 = 4 outputs. The first reads positions -1, 1 and 3, of which -1 is
    // padding.
    const int64_t OL = (L + 2 * p0 - d0 * (K - 1) - 1) / s0 + 1;
    ASSERT_EQ(y->ne[0], OL);
    for (int64_t n = 0; n < N; n++)
    for (int64_t oc = 0; oc < OC; oc++)
    for (int64_t o = 0; o < OL; o++) {
        double ref = 0;
        for (int64_t ic = 0; ic < IC; ic++)
        for (int64_t t = 0; t < K; t++) {
            const int64_t i = o * s0 + t * d0 - p0;
            if (i < 0 || i >= L) continue;
            ref += (double) at(k, t, ic, oc) * h(at(x, i, ic, n));
        }
        EXPECT_NEAR(at(y, o, oc, n), ref, 2e-3) << n << " " << oc << " " << o;
    }
}

TEST_F(Conv, Im2colRefusesAFloatKernel) {
    struct ggml_tensor * k = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, 3, 1, 1);
    struct ggml_tensor * x = f32_tensor(ctx, { 3, 1 }, { 1, 2, 3 });
    // Built outside the death statement, so making the node has to succeed and the abort must come
    // from computing it.
    struct ggml_tensor * y = ggml_im2col(ctx, k, x, 1, 0, 1, 0, 1, 0, false);
    EXPECT_DEATH(compute(ctx, y, 1), "false");
}

TEST_F(Conv, TransposedConv2dRefusesABatch) {
    struct ggml_tensor * k = ggml_new_tensor_4d(ctx, GGML_TYPE_F16, 2, 2, 1, 1);
    // Two images in the last dimension. The channel counts of kernel and input agree, so the batch
    // is what the check refuses.
    struct ggml_tensor * x = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, 3, 3, 1, 2);
    struct ggml_tensor * y = ggml_conv_transpose_2d_p0(ctx, k, x, 1);
    EXPECT_DEATH(compute(ctx, y, 1), "src1->ne\\[3\\] == 1");
}
