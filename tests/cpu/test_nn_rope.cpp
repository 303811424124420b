// Rotary position embedding (normal, NeoX, GLM; YaRN; xPos) and ALiBi.

#include "cpu/cpu-impl.h"
#include "cpu-test-util.h"

#include <math.h>

namespace {

using qv_cpu::at;
using qv_cpu::compute;
using qv_cpu::f32_tensor;
using qv_cpu::values;

// Compares the rotary and ALiBi operators with their formulas evaluated in double. The fixture's
// positions and heads make the two inputs, one position per token and values laid out as [ne0,
// heads, tokens]. A rope_cfg goes both to rope_node, which builds the operator, and to
// rope_row_reference, which computes the expected row, so both sides work from one configuration.
// Other tests check properties: two layouts that must agree, a backward pass that undoes the
// forward one, independence of the thread count, and refused arguments. The NnRopeMath tests call
// the angle helpers directly and need no context.
class NnRope : public qv_cpu::Fixture {
protected:
    // The number of entries must match the token dimension, ne2, of the tensor to be rotated.
    struct ggml_tensor * positions(std::vector<int32_t> p) {
        struct ggml_tensor * t = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, (int64_t) p.size());
        memcpy(t->data, p.data(), p.size()*sizeof(int32_t));
        return t;
    }
    // values x[ne0, heads, tokens]
    struct ggml_tensor * heads(int64_t ne0, int64_t n_head, int64_t n_tok, uint32_t seed) {
        struct ggml_tensor * t = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, ne0, n_head, n_tok);
        qv_cpu::fill_uniform(t, seed);
        return t;
    }
};

// Filled by position in the tables below, so the field order matters. Mode 0 pairs neighbours and
// 2 is the NeoX layout; an ext_factor of 0 switches the YaRN mix off.
struct rope_cfg {
    int n_dims, mode;
    float freq_base, freq_scale, ext_factor, attn_factor;
};

// Every rotated pair (a, b) of one row in double: the pair's angle, the YaRN
// mix by the pair's own index, magnitude mscale.
void rope_row_reference(const float * x, double * y, int64_t ne0, double p, rope_cfg c, const float corr[2]) {
    // Copies the whole row first, so elements from n_dims onwards keep their value and the loop
    // overwrites just the rotated pairs.
    for (int64_t i = 0; i < ne0; ++i) y[i] = x[i];
    const bool neox = (c.mode & 2) != 0;
    for (int k = 0; k < c.n_dims/2; ++k) {
        // extrap is the angle at the unscaled frequency, interp the one shrunk by freq_scale. For
        // k = 0, position 3 and a scale of 0.5 they are 3 and 1.5.
        const double extrap = p*pow(c.freq_base, -2.0*k/c.n_dims);
        const double interp = c.freq_scale*extrap;
        double theta = interp, mscale = c.attn_factor;
        if (c.ext_factor != 0.0f) {
            // The ramp runs from 0 at corr[0] to 1 at corr[1], and the 0.001 avoids dividing by
            // zero when both are equal. With bounds 2 and 6, pair 4 sits at 0.5.
            const double yv = (k - corr[0])/std::max(0.001, (double) corr[1] - corr[0]);
            // Clamping makes pairs below the range fully extrapolated, for an ext_factor of 1, and
            // those above it purely interpolated.
            const double mix = (1.0 - std::min(1.0, std::max(0.0, yv)))*c.ext_factor;
            theta = interp*(1 - mix) + extrap*mix;
            // The magnitude correction applies only with the extension on. A freq_scale of 0.5
            // gives 1 + 0.1*ln 2, about 1.069.
            mscale *= 1.0 + 0.1*log(1.0/c.freq_scale);
        }
        // With n_dims = 6, pair 1 is elements 2 and 3 in the normal layout but 1 and 4 in NeoX.
        // The offset is half of n_dims, not of the row width.
        const int64_t a = neox ? k : 2*k;
        const int64_t b = neox ? k + c.n_dims/2 : 2*k + 1;
        y[a] = (x[a]*cos(theta) - x[b]*sin(theta))*mscale;
        y[b] = (x[a]*sin(theta) + x[b]*cos(theta))*mscale;
    }
}

struct ggml_tensor * rope_node(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * pos, rope_cfg c) {
    // The original context of 4096 and the betas 32 and 1 are fixed here. Tests that call
    // ggml_rope_yarn_corr_dims for the reference must pass the same three numbers, or the two
    // ramps differ.
    return ggml_rope_custom(ctx, a, pos, c.n_dims, c.mode, 0, 4096, c.freq_base, c.freq_scale, c.ext_factor, c.attn_factor, 32.0f, 1.0f);
}

TEST(NnRopeMath, YarnCorrectionDims) {
    float dims[2];
    // A bound is n_dims*ln(4096/(beta*2*pi))/(2*ln(base)). Beta 32 gives 20.9, rounded down to 20,
    // and beta 1 gives 45.03, rounded up to 46.
    ggml_rope_yarn_corr_dims(128, 4096, 10000.0f, 32.0f, 1.0f, dims);
    EXPECT_EQ(dims[0], 20.0f);
    EXPECT_EQ(dims[1], 46.0f);
    // clipped to the rotated range at both ends
    ggml_rope_yarn_corr_dims(8, 16, 10000.0f, 32.0f, 1.0f, dims);
    EXPECT_EQ(dims[0], 0.0f);
    // The small base of 2 puts the upper bound near 37, far beyond 8 dimensions, so it is cut to
    // n_dims - 1 = 7.
    ggml_rope_yarn_corr_dims(8, 4096, 2.0f, 32.0f, 1.0f, dims);
    EXPECT_EQ(dims[1], 7.0f);
}

TEST(NnRopeMath, YarnMixesByPairIndex) {
    const float corr[2] = { 2.0f, 6.0f };
    // i0 counts elements, so the pair is i0/2. The angle passed in is 1, so 1 is the extrapolated
    // and 0.5 the interpolated result. At i0 = 8 the ramp is (4 - 2)/(6 - 2) = 0.5, which mixes
    // them to 0.75.
    struct { int64_t i0; float ext, fs, want_theta; } cases[] = {
        { 0,  0.0f, 0.5f, 0.5f },   // no extension: interpolated only
        { 2,  1.0f, 0.5f, 1.0f },   // pair 1 below the range: extrapolated
        { 8,  1.0f, 0.5f, 0.75f },  // pair 4 half way: ramp 0.5
        { 14, 1.0f, 0.5f, 0.5f },   // pair 7 above the range: interpolated
    };
    for (auto c : cases) {
        float cs, sn;
        ggml_rope_yarn(1.0f, c.fs, corr, c.i0, c.ext, 1.0f, &cs, &sn);
        // Sine and cosine both carry the magnitude, so the expected values are scaled along with
        // them.
        const float mscale = c.ext != 0.0f ? 1.0f + 0.1f*logf(1.0f/c.fs) : 1.0f;
        EXPECT_NEAR(cs, cosf(c.want_theta)*mscale, 1e-6f) << c.i0;
        EXPECT_NEAR(sn, sinf(c.want_theta)*mscale, 1e-6f) << c.i0;
    }
}

TEST_F(NnRope, NormalAndNeoxAgainstTheReference) {
    const rope_cfg cfgs[] = {
        { 16, 0, 10000.0f, 1.0f,  0.0f, 1.0f },  // plain
        { 16, 2, 10000.0f, 1.0f,  0.0f, 1.0f },
        { 16, 2, 10000.0f, 0.25f, 0.0f, 1.0f },  // scaled context, NeoX: scale applied once
        { 16, 2, 500.0f,   0.5f,  1.0f, 1.0f },  // YaRN ramp over the pairs
        { 16, 0, 500.0f,   0.5f,  1.0f, 0.8f },
        { 6,  0, 10000.0f, 1.0f,  0.0f, 1.0f },  // partial rotary: tail copied
        { 6,  2, 10000.0f, 0.5f,  0.0f, 1.0f },
    };
    const int64_t ne0 = 16, n_head = 3;
    // Position 0 has angle 0, so its pairs are changed by the magnitude alone. The gaps between
    // the others show that angles follow the stored position and not the token's index.
    const std::vector<int32_t> pv = { 0, 3, 17, 40 };
    struct ggml_tensor * a = heads(ne0, n_head, (int64_t) pv.size(), 5);
    struct ggml_tensor * pos = positions(pv);
    for (const rope_cfg & c : cfgs) {
        struct ggml_tensor * y = rope_node(ctx, a, pos, c);
        ASSERT_EQ(compute(ctx, y, 3), GGML_EXIT_SUCCESS);
        float corr[2];
        // The bounds depend on n_dims and the base, so they are worked out anew for each
        // configuration. The reference reads them only when ext_factor is not 0.
        ggml_rope_yarn_corr_dims(c.n_dims, 4096, c.freq_base, 32.0f, 1.0f, corr);
        for (int64_t t = 0; t < (int64_t) pv.size(); ++t) {
            for (int64_t h = 0; h < n_head; ++h) {
                const float * x = (const float *) ggml_row_ptr(a, h, t, 0);
                std::vector<double> want(ne0);
                rope_row_reference(x, want.data(), ne0, pv[t], c, corr);
                for (int64_t i = 0; i < ne0; ++i) {
                    // The tail is copied rather than computed, so it is compared exactly. It must
                    // not pick up the magnitude factor either.
                    if (i >= c.n_dims) {
                        ASSERT_EQ(at(y, i, h, t), x[i]) << "tail element " << i << " mode " << c.mode;
                    } else {
                        ASSERT_NEAR(at(y, i, h, t), want[i], 2e-4)
                            << "mode " << c.mode << " fs " << c.freq_scale << " ext " << c.ext_factor << " t " << t << " i " << i;
                    }
                }
            }
        }
    }
}

TEST_F(NnRope, RowsWiderThanTheAngleCacheAreRotatedToo) {
    // 1040 rotated dimensions: angles computed per row instead of per token
    const int64_t ne0 = 1042;
    // Two tokens with two heads each, so angles reused for the wrong token would give wrong rows.
    const std::vector<int32_t> pv = { 1, 3 };
    struct ggml_tensor * a = heads(ne0, 2, 2, 15);
    struct ggml_tensor * pos = positions(pv);
    for (int mode : { 0, 2 }) {
        const rope_cfg c = { 1040, mode, 10000.0f, 1.0f, 0.0f, 1.0f };
        struct ggml_tensor * y = rope_node(ctx, a, pos, c);
        ASSERT_EQ(compute(ctx, y, 3), GGML_EXIT_SUCCESS);
        float corr[2];
        ggml_rope_yarn_corr_dims(c.n_dims, 4096, c.freq_base, 32.0f, 1.0f, corr);
        for (int t = 0; t < 2; ++t)
            for (int h = 0; h < 2; ++h) {
                const float * x = (const float *) ggml_row_ptr(a, h, t, 0);
                std::vector<double> want(ne0);
                rope_row_reference(x, want.data(), ne0, pv[t], c, corr);
                // Covers the two elements past the 1040 rotated ones as well; for these the
                // reference holds the input unchanged.
                for (int64_t i = 0; i < ne0; ++i) ASSERT_NEAR(at(y, i, h, t), want[i], 1e-3) << mode << " " << i;
            }
    }
}

TEST_F(NnRope, NeoxIsTheNormalLayoutOnInterleavedData) {
    // pair k is (2k, 2k+1) in the normal layout and (k, k + n_dims/2) in NeoX;
    // with the same scaling both must give the same numbers bit for bit
    const int64_t ne0 = 24, n_dims = 16;
    struct ggml_tensor * a = heads(ne0, 2, 3, 6);
    // Gives b only the shape and type of a; the loop below fills in its data.
    struct ggml_tensor * b = ggml_dup_tensor(ctx, a);
    for (int64_t r = 0; r < 6; ++r) {
        const float * x = (const float *) a->data + r*ne0;
        float * z = (float *) b->data + r*ne0;
        // For k = 1 the normal pair x[2], x[3] goes to z[1] and z[9], which is where NeoX looks
        // for pair 1 when n_dims is 16.
        for (int64_t k = 0; k < n_dims/2; ++k) { z[k] = x[2*k]; z[k + n_dims/2] = x[2*k + 1]; }
        for (int64_t i = n_dims; i < ne0; ++i) z[i] = x[i];
    }
    struct ggml_tensor * pos = positions({ 2, 9, 30 });
    const rope_cfg normal = { (int) n_dims, 0, 1000.0f, 0.5f, 1.0f, 1.0f };
    const rope_cfg neox   = { (int) n_dims, 2, 1000.0f, 0.5f, 1.0f, 1.0f };
    struct ggml_tensor * ya = rope_node(ctx, a, pos, normal);
    struct ggml_tensor * yb = rope_node(ctx, b, pos, neox);
    ASSERT_EQ(compute(ctx, ya, 2), GGML_EXIT_SUCCESS);
    ASSERT_EQ(compute(ctx, yb, 2), GGML_EXIT_SUCCESS);
    for (int64_t r = 0; r < 6; ++r) {
        const float * u = (const float *) ya->data + r*ne0;
        const float * v = (const float *) yb->data + r*ne0;
        for (int64_t k = 0; k < n_dims/2; ++k) {
            // Compared without tolerance, since both layouts should apply the same sine and cosine
            // to the same two numbers. Undoing the interleaving pairs u[2k] with v[k].
            ASSERT_EQ(u[2*k], v[k]);
            ASSERT_EQ(u[2*k + 1], v[k + n_dims/2]);
        }
    }
}

TEST_F(NnRope, BackwardUndoesForward) {
    // With n_dims = 20 the last 12 elements of a row are not rotated. The F16 cases allow a larger
    // error because the forward result is rounded to half precision before it is turned back.
    struct { int n_dims, mode; ggml_type type; float tol; } cases[] = {
        { 32, 0, GGML_TYPE_F32, 1e-5f }, { 32, 2, GGML_TYPE_F32, 1e-5f },
        { 20, 0, GGML_TYPE_F32, 1e-5f }, { 20, 2, GGML_TYPE_F32, 1e-5f },
        { 32, 0, GGML_TYPE_F16, 1e-2f }, { 20, 2, GGML_TYPE_F16, 1e-2f },
    };
    struct ggml_tensor * pos = positions({ 1, 7, 64, 255 });
    for (auto c : cases) {
        struct ggml_tensor * a = ggml_new_tensor_3d(ctx, c.type, 32, 2, 4);
        qv_cpu::fill_uniform(a, 8);
        struct ggml_tensor * fwd = ggml_rope_custom(ctx, a, pos, c.n_dims, c.mode, 0, 0, 10000.0f, 0.5f, 0.0f, 1.0f, 0.0f, 0.0f);
        // The base, scale and mode must repeat those of the forward node, or the two angles do not
        // cancel.
        struct ggml_tensor * back = ggml_rope_back(ctx, fwd, pos, c.n_dims, c.mode, 0, 0, 10000.0f, 0.5f, 0.0f, 1.0f, 0.0f, 0.0f, 0.0f, false);
        // Computing back also computes fwd, its source, which is why fwd can be read below.
        ASSERT_EQ(compute(ctx, back, 4), GGML_EXIT_SUCCESS);
        double moved = 0;
        for (int t = 0; t < 4; ++t)
            for (int h = 0; h < 2; ++h)
                for (int i = 0; i < 32; ++i) {
                    ASSERT_NEAR(at(back, i, h, t), at(a, i, h, t), c.tol) << c.mode << " " << c.n_dims << " " << i;
                    moved += fabs(at(fwd, i, h, t) - at(a, i, h, t));
                }
        // Two passes that both did nothing would meet the check above, so the forward result must
        // also differ from the input.
        EXPECT_GT(moved, 1.0) << "the forward pass rotated nothing";
    }
}

TEST_F(NnRope, OddRowWidthIsRotatedOnlyWithinNDims) {
    // ne0 7 with n_dims 6: no pair reaches past the row, element 6 is copied
    for (int mode : { 0, 2 }) {
        // Room for two rows of 7 plus one float at index 14 that no row owns.
        struct ggml_tensor * big = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 7*2 + 1);
        qv_cpu::fill_uniform(big, 9);
        const float guard = ((float *) big->data)[14];
        // One head and two tokens, packed without padding, so a write past the first row lands in
        // the second and one past the second hits the guard.
        struct ggml_tensor * a = ggml_view_3d(ctx, big, 7, 1, 2, 7*sizeof(float), 7*sizeof(float), 0);
        struct ggml_tensor * y = ggml_rope_inplace(ctx, a, positions({ 3, 5 }), 6, mode, 0);
        // Taken before compute because the operator overwrites big in place.
        const std::vector<float> before((float *) big->data, (float *) big->data + 15);
        ASSERT_EQ(compute(ctx, y, 1), GGML_EXIT_SUCCESS);
        // Elements 6 and 13 are the last of their rows, one past the six rotated dimensions, and
        // must be untouched in both layouts.
        EXPECT_EQ(((float *) big->data)[6], before[6]);
        EXPECT_EQ(((float *) big->data)[13], before[13]);
        EXPECT_EQ(((float *) big->data)[14], guard);
        // Shows that the rotation really ran, since a node that did nothing would satisfy the
        // three checks above.
        EXPECT_NE(((float *) big->data)[0], before[0]);
    }
}

TEST_F(NnRope, ResultsDoNotDependOnTheThreadCount) {
    // 35 rows, which split unevenly over 4 and 9 threads. The YaRN ramp is on and 16 of the 64
    // elements are left as a tail.
    struct ggml_tensor * a = heads(64, 5, 7, 10);
    struct ggml_tensor * pos = positions({ 0, 1, 2, 3, 100, 200, 300 });
    std::vector<float> first;
    for (int n_threads : { 1, 4, 9 }) {
        struct ggml_tensor * y = ggml_rope_custom(ctx, a, pos, 48, 2, 0, 2048, 10000.0f, 0.25f, 1.0f, 1.0f, 32.0f, 1.0f);
        ASSERT_EQ(compute(ctx, y, n_threads), GGML_EXIT_SUCCESS);
        if (first.empty()) first = values(y);
        else EXPECT_EQ(values(y), first) << n_threads;
    }
}

TEST_F(NnRope, GlmRotatesTheTokenAndTheBlockPosition) {
    const int64_t ne0 = 8, n_dims = 4, n_ctx = 6;
    struct ggml_tensor * a = heads(ne0, 1, 2, 12);
    const std::vector<int32_t> pv = { 2, 9 };
    struct ggml_tensor * y = ggml_rope(ctx, a, positions(pv), (int) n_dims, 4, (int) n_ctx);
    ASSERT_EQ(compute(ctx, y, 2), GGML_EXIT_SUCCESS);
    for (int t = 0; t < 2; ++t) {
        const double p = pv[t];
        // With n_ctx = 6 the token position stops at 4 and the excess becomes the block position.
        // Position 2 gives 2 and 0, position 9 gives 4 and 5.
        const double theta0 = std::min(p, (double) n_ctx - 2), block0 = std::max(p - (n_ctx - 2), 0.0);
        for (int64_t i0 = 0; i0 < ne0/4; ++i0) {
            // n_dims is 4, so the two rates are 1 for i0 = 0 and 0.01 for i0 = 1.
            const double f = pow(10000.0, -2.0*i0/n_dims);
            const double th = theta0*f, bl = block0*f;
            const int64_t h = n_dims/2;
            // The row consists of four runs of h = 2 elements. The first two runs pair up and turn
            // by the token angle, the last two by the block angle.
            const double x0 = at(a, i0, 0, t), x1 = at(a, i0 + h, 0, t), x2 = at(a, i0 + n_dims, 0, t), x3 = at(a, i0 + 3*h, 0, t);
            EXPECT_NEAR(at(y, i0, 0, t),          x0*cos(th) - x1*sin(th), 1e-5);
            EXPECT_NEAR(at(y, i0 + h, 0, t),      x0*sin(th) + x1*cos(th), 1e-5);
            EXPECT_NEAR(at(y, i0 + n_dims, 0, t), x2*cos(bl) - x3*sin(bl), 1e-5);
            EXPECT_NEAR(at(y, i0 + 3*h, 0, t),    x2*sin(bl) + x3*cos(bl), 1e-5);
        }
    }
}

TEST_F(NnRope, XposScalesEachPairInTheFloatKernel) {
    const int64_t ne0 = 8;
    struct ggml_tensor * a = heads(ne0, 1, 2, 13);
    struct ggml_tensor * keep = ggml_dup_tensor(ctx, a);
    // The operator overwrites a, so the untouched input is kept here, both to compute the expected
    // values and to restore a for the second direction.
    memcpy(keep->data, a->data, ggml_nbytes(a));
    const std::vector<int32_t> pv = { 4, 11 };
    for (bool down : { false, true }) {
        memcpy(a->data, keep->data, ggml_nbytes(a));
        struct ggml_tensor * y = ggml_rope_xpos_inplace(ctx, a, positions(pv), (int) ne0, 512.0f, down);
        ASSERT_EQ(compute(ctx, y, 1), GGML_EXIT_SUCCESS);
        for (int t = 0; t < 2; ++t) {
            for (int64_t i0 = 0; i0 < ne0; i0 += 2) {
                // The scale depends on the pair and grows with i0: the base is 3.2/11.2 = 0.286
                // for i0 = 0 and 9.2/11.2 = 0.821 for i0 = 6. The exponent is the position divided
                // by 512, and down inverts the factor.
                double zeta = pow((i0 + 0.4*ne0)/(1.4*ne0), pv[t]/512.0);
                if (down) zeta = 1.0/zeta;
                // i0 already advances in steps of two, so it takes the place of 2k in the
                // exponent.
                const double th = pv[t]*pow(10000.0, -(double) i0/ne0);
                const double x0 = at(keep, i0, 0, t), x1 = at(keep, i0 + 1, 0, t);
                EXPECT_NEAR(at(a, i0, 0, t),     (x0*cos(th) - x1*sin(th))*zeta, 1e-5);
                EXPECT_NEAR(at(a, i0 + 1, 0, t), (x0*sin(th) + x1*cos(th))*zeta, 1e-5);
            }
        }
    }
}

TEST_F(NnRope, BadDimensionCountsAreRefused) {
    struct ggml_tensor * a = heads(8, 1, 1, 14);
    struct ggml_tensor * pos = positions({ 1 });
    // Each count breaks one rule only: 5 is odd but fits, 10 is even but wider than the row of 8,
    // and -2 is even and below the width, so just the sign check can catch it.
    EXPECT_DEATH(compute(ctx, ggml_rope(ctx, a, pos, 5, 0, 0), 1), "n_dims % 2 == 0");
    EXPECT_DEATH(compute(ctx, ggml_rope(ctx, a, pos, 10, 0, 0), 1), "n_dims <= ne0");
    EXPECT_DEATH(compute(ctx, ggml_rope(ctx, a, pos, -2, 0, 0), 1), "n_dims >= 0");
    // GLM reads two blocks of n_dims: a full-width n_dims would run past the row
    EXPECT_DEATH(compute(ctx, ggml_rope(ctx, a, pos, 8, 4, 16), 1), "ne0/4 == 0");
}

TEST_F(NnRope, AlibiSlopesForTwelveHeads) {
    const int64_t ne0 = 5, ne1 = 2, n_head = 12;
    for (ggml_type type : { GGML_TYPE_F32, GGML_TYPE_F16 }) {
        struct ggml_tensor * a = ggml_new_tensor_3d(ctx, type, ne0, ne1, n_head);
        ggml_set_zero(a);
        // One non-zero cell shows that the bias is added to the input and does not replace it. It
        // sits in column 0, where the bias is 0, so 0.5 is expected to remain.
        ggml_set_f32_nd(a, 0, 1, 3, 0, 0.5f);
        struct ggml_tensor * y = ggml_alibi(ctx, a, 0, (int) n_head, 8.0f);
        ASSERT_EQ(compute(ctx, y, 4), GGML_EXIT_SUCCESS);
        // 8 heads as the power of two below 12: m0 = 2^-1, m1 = 2^-0.5
        for (int k = 0; k < n_head; ++k) {
            // Heads 0 to 7 get 2^-1 down to 2^-8. Heads 8 to 11 take the odd powers of 2^-0.5, so
            // head 9 has 2^-1.5, about 0.354.
            const double m = k < 8 ? pow(0.5, k + 1) : pow(sqrt(0.5), 2*(k - 8) + 1);
            for (int j = 0; j < ne1; ++j)
                for (int i = 0; i < ne0; ++i) {
                    // The bias grows with the column and is the same in both rows of a head.
                    const double want = i*m + (k == 3 && j == 1 && i == 0 ? 0.5 : 0.0);
                    // Reads a, not y, because the operator writes into its source. Half precision
                    // rounds in proportion to the value, so the F16 tolerance grows with want.
                    EXPECT_NEAR(at(a, i, j, k), want, type == GGML_TYPE_F32 ? 1e-6 : 2e-3*want + 1e-6)
                        << ggml_type_name(type) << " head " << k << " column " << i;
                }
        }
    }
}

TEST_F(NnRope, AlibiHeadCountMustMatch) {
    struct ggml_tensor * a = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, 4, 2, 6);
    ggml_set_zero(a);
    // Eight heads are asked for while the tensor has six; the slopes are derived from the head
    // count, so the two must agree.
    EXPECT_DEATH(compute(ctx, ggml_alibi(ctx, a, 0, 8, 8.0f), 1), "n_head == ne2");
}

} // namespace
