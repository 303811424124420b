// Rotary position, ALiBi, masks, the diagonal and view writes of the
// second-generation library against plain references, at 1, 3 and 8 threads,
// with the cases the runtimes meet and the checks that stop bad parameters.

#include "v2-graph-util.h"
#include "ggml_v2-compute.h"

#include <cmath>
#include <cstring>
#include <functional>
#include <vector>

namespace {

using Vec = std::vector<float>;

// Repeatable test values from a linear congruential generator whose unsigned arithmetic wraps on
// purpose. The upper 24 bits are shifted to be centred on zero and scaled into [-1, 1): 0 gives -1
// and 1 << 23 gives 0. Each result is exact in a float, and the same n and seed give the same
// values.
Vec values(int64_t n, uint32_t seed) {
    Vec v(n);
    uint32_t x = seed*2654435761u + 5;
    for (auto & f : v) {
        x = x*1664525u + 1013904223u;
        f = (float) ((int32_t) (x >> 8) - (1 << 23))*(1.0f/(1 << 23));
    }
    return v;
}

// Reads the elements as one unbroken run of floats, so it suits only contiguous F32 tensors, and a
// result only after its graph has been computed.
Vec data_of(const struct ggml_v2_tensor * t) {
    const float * p = (const float *) t->data;
    return Vec(p, p + ggml_v2_nelements(t));
}

// The amount copied follows v and not ne, so v must not hold more values than the shape has room
// for.
struct ggml_v2_tensor * filled(struct ggml_v2_context * ctx, int n_dims, const int64_t * ne, const Vec & v) {
    struct ggml_v2_tensor * t = ggml_v2_new_tensor(ctx, GGML_V2_TYPE_F32, n_dims, ne);
    memcpy(t->data, v.data(), v.size()*sizeof(float));
    return t;
}

// The values of the node build makes, at 1, 3 and 8 threads, which must agree.
Vec at_thread_counts(const std::function<struct ggml_v2_tensor *(struct ggml_v2_context *)> & build) {
    Vec first;
    for (int n_threads : { 1, 3, 8 }) {
        // Each thread count gets its own context and calls build again. In-place operations
        // overwrite their source, so a shared tensor would be processed three times over.
        V2Context ctx(1 << 20);
        struct ggml_v2_tensor * node = build(ctx);
        V2Graph g = v2_forward(node);
        EXPECT_TRUE(v2_compute(ctx, g.get(), n_threads));
        const Vec got = data_of(node);
        if (n_threads == 1) {
            first = got;
        } else {
            // A comparison of bytes, stricter than one of floats: 0 and -0 differ here. It also
            // covers elements that the operation leaves unwritten, so build has to give those a
            // fixed content.
            EXPECT_EQ(0, memcmp(got.data(), first.data(), got.size()*sizeof(float))) << n_threads << " threads";
        }
    }
    return first;
}

// ---------------------------------------------------------------------------
// Rotary position

// Row of position p: pair i of the first n_dims values turned by p·scale^i,
// the angle advanced by one multiplication per pair; the rest unchanged.
void rope_row_ref(const float * x, float * y, int64_t ne0, int n_dims, bool neox, int64_t p, bool back) {
    // For n_dims = 4 this is 10000^(-1/2) = 0.01, so position 1 turns its two pairs by 1 and 0.01
    // radians.
    const float theta_scale = powf(10000.0f, -2.0f/n_dims);
    float theta = (float) p;
    // Copying the whole row first is what leaves the values from n_dims on unchanged. x and y must
    // not overlap, since y[b] is worked out from x[a] after y[a] has been written.
    for (int64_t i = 0; i < ne0; i++) y[i] = x[i];
    for (int i = 0; i < n_dims/2; i++) {
        const float c = cosf(theta), s = sinf(theta);
        theta *= theta_scale;
        // With n_dims = 8, pair 1 is values 2 and 3 in the plain layout, and values 1 and 5 in the
        // NeoX layout, where the partner lies half of n_dims further on.
        const int a = neox ? i : 2*i;
        const int b = neox ? i + n_dims/2 : 2*i + 1;
        // The way back uses the transposed rotation, which is the same turn with the sign of the
        // sine reversed.
        y[a] = back ? x[a]*c + x[b]*s : x[a]*c - x[b]*s;
        y[b] = back ? x[b]*c - x[a]*s : x[a]*s + x[b]*c;
    }
}

// Bit 0 of mode selects absolute positions and bit 1 the NeoX pairing, as the test below decodes
// them. n_dims has to be even and no larger than ne[0].
struct RopeCase {
    int64_t ne[3];
    int n_past, n_dims, mode;
};

const RopeCase kRopeCases[] = {
    { { 8, 3, 5 }, 0, 8, 0 },
    { { 8, 3, 5 }, 7, 8, 2 },
    { { 12, 2, 4 }, 3, 6, 0 }, // only the first 6 values turn
    { { 12, 2, 4 }, 3, 4, 2 },
    { { 6, 4, 5 }, 2, 6, 1 },  // absolute positions: planes below n_past are skipped
};

TEST(V2Rope, RotatesTheFirstNDimsOfEveryRowAndCopiesTheRest) {
    v2_start_library();
    for (const RopeCase & c : kRopeCases) {
        for (bool inplace : { false, true }) {
            SCOPED_TRACE(testing::Message() << c.ne[0] << "x" << c.ne[1] << "x" << c.ne[2] << " n_past " << c.n_past
                                            << " n_dims " << c.n_dims << " mode " << c.mode << (inplace ? " in place" : ""));
            const int64_t n = c.ne[0]*c.ne[1]*c.ne[2];
            const Vec x = values(n, (uint32_t) (c.ne[0] + c.mode));
            const Vec got = at_thread_counts([&](struct ggml_v2_context * ctx) {
                struct ggml_v2_tensor * a = filled(ctx, 3, c.ne, x);
                struct ggml_v2_tensor * r = inplace ? ggml_v2_rope_inplace(ctx, a, c.n_past, c.n_dims, c.mode)
                                                    : ggml_v2_rope(ctx, a, c.n_past, c.n_dims, c.mode);
                // The fill gives the planes skipped in mode 1 a fixed content, without which the
                // byte comparison between thread counts would read leftover memory. It also
                // exposes values the operation should have copied but did not, as each float then
                // reads about 3.4e38.
                if (!inplace) memset(r->data, 0x7f, ggml_v2_nbytes(r)); // a fresh tensor holds anything
                return r;
            });
            const bool absolute = c.mode & 1;
            // With absolute positions the planes below n_past are not computed and hold the fill
            // or the source, so the comparison starts after them. In the last case, with n_past 2,
            // planes 2 to 4 are checked.
            for (int64_t i2 = absolute ? c.n_past : 0; i2 < c.ne[2]; i2++) {
                for (int64_t i1 = 0; i1 < c.ne[1]; i1++) {
                    const int64_t at = (i2*c.ne[1] + i1)*c.ne[0];
                    Vec want(c.ne[0]);
                    // The position is the plane index itself when absolute, and otherwise counts
                    // on from n_past: with n_past 7, plane 4 is turned as position 11.
                    rope_row_ref(&x[at], want.data(), c.ne[0], c.n_dims, c.mode & 2, absolute ? i2 : c.n_past + i2, false);
                    for (int64_t i0 = 0; i0 < c.ne[0]; i0++) {
                        ASSERT_NEAR(got[at + i0], want[i0], 1e-6f) << "row " << i1 << " plane " << i2 << " value " << i0;
                        // Values past n_dims are copied and not calculated, so they have to match
                        // exactly.
                        if (i0 >= c.n_dims) ASSERT_EQ(got[at + i0], x[at + i0]);
                    }
                }
            }
            if (absolute && inplace) {
                // rows of the skipped planes keep their values
                EXPECT_EQ(0, memcmp(got.data(), x.data(), c.n_past*c.ne[1]*c.ne[0]*sizeof(float)));
            }
        }
    }
}

TEST(V2Rope, FirstPositionsPairsAndTheWayBack) {
    v2_start_library();
    V2Context ctx(1 << 20);
    // four values at planes 0 and 1: plane 0 is unchanged, plane 1 turns its
    // pairs by 1 and 0.01 radians
    const int64_t ne[3] = { 4, 1, 2 };
    // Both planes hold the same four values, so any difference between them comes from the
    // position alone.
    const Vec x = { 1, 2, 3, 4, 1, 2, 3, 4 };
    struct ggml_v2_tensor * normal = ggml_v2_rope(ctx, filled(ctx, 3, ne, x), 0, 4, 0);
    struct ggml_v2_tensor * neox = ggml_v2_rope(ctx, filled(ctx, 3, ne, x), 0, 4, 2);
    V2Graph g = v2_forward(normal);
    // Adds the second result to the graph of the first, so that one computation fills both
    // tensors.
    ggml_v2_build_forward_expand(g.get(), neox);
    ASSERT_TRUE(v2_compute(ctx, g.get(), 2));
    const Vec n = data_of(normal), nx = data_of(neox);
    // The angle is 0 at position 0, where the cosine is 1 and the sine 0, so an exact comparison
    // holds.
    for (int i = 0; i < 4; i++) EXPECT_EQ(n[i], x[i]);
    // In numbers, the pair (1, 2) turned by one radian becomes about (-1.143, 1.922).
    EXPECT_NEAR(n[4], cosf(1)*1 - sinf(1)*2, 1e-6);
    EXPECT_NEAR(n[5], sinf(1)*1 + cosf(1)*2, 1e-6);
    EXPECT_NEAR(n[6], cosf(0.01f)*3 - sinf(0.01f)*4, 1e-6);
    EXPECT_NEAR(n[7], sinf(0.01f)*3 + cosf(0.01f)*4, 1e-6);
    // NeoX pairs value 0 with 2 and 1 with 3
    EXPECT_NEAR(nx[4], cosf(1)*1 - sinf(1)*3, 1e-6);
    EXPECT_NEAR(nx[6], sinf(1)*1 + cosf(1)*3, 1e-6);
    EXPECT_NEAR(nx[5], cosf(0.01f)*2 - sinf(0.01f)*4, 1e-6);
    EXPECT_NEAR(nx[7], sinf(0.01f)*2 + cosf(0.01f)*4, 1e-6);

    // the backward rotation undoes the forward one, in both modes and in f16
    for (int mode : { 0, 2 }) {
        for (bool half : { false, true }) {
            SCOPED_TRACE(testing::Message() << "mode " << mode << (half ? " f16" : " f32"));
            // Rows of ten with eight values turned, so the round trip also has to carry the last
            // two through untouched.
            const int64_t ne3[3] = { 10, 3, 4 };
            const Vec v = values(120, 9);
            struct ggml_v2_tensor * a = ggml_v2_new_tensor(ctx, half ? GGML_V2_TYPE_F16 : GGML_V2_TYPE_F32, 3, ne3);
            // The setter converts to the type of the tensor, so one loop serves both f32 and f16.
            for (int i = 0; i < 120; i++) ggml_v2_set_f32_1d(a, i, v[i]);
            // The way back needs the same n_past, n_dims and mode as the way there; with others it
            // would turn by different angles or pair different values.
            struct ggml_v2_tensor * back = ggml_v2_rope_back(ctx, ggml_v2_rope(ctx, a, 5, 8, mode), 5, 8, mode);
            V2Graph gb = v2_forward(back);
            ASSERT_TRUE(v2_compute(ctx, gb.get(), 3));
            for (int i = 0; i < 120; i++) {
                // The result is compared with what a really holds, so the rounding of v to f16
                // does not count as an error. Both rotations still round their output to half
                // precision, with steps of about 0.001 around 1, hence the wider tolerance.
                ASSERT_NEAR(ggml_v2_get_f32_1d(back, i), ggml_v2_get_f32_1d(a, i), half ? 4e-3 : 1e-5) << i;
            }
        }
    }
}

TEST(V2RopeDeathTest, BadRotatedDimensionsStop) {
    v2_start_library();
    V2Context ctx(1 << 16);
    struct ggml_v2_tensor * a = ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_F32, 4, 2);
    // The graphs are built outside EXPECT_DEATH: a bad n_dims gets through building, and the check
    // is expected when the graph is computed.
    V2Graph odd = v2_forward(ggml_v2_rope(ctx, a, 0, 3, 0));
    EXPECT_DEATH(v2_compute(ctx, odd.get(), 2), v2_assert_regex("n_dims % 2 == 0"));
    V2Graph wide = v2_forward(ggml_v2_rope(ctx, a, 0, 8, 0));
    EXPECT_DEATH(v2_compute(ctx, wide.get(), 2), v2_assert_regex("n_dims <= ne0"));
    V2Graph ints = v2_forward(ggml_v2_rope(ctx, ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_I32, 4, 2), 0, 4, 0));
    EXPECT_DEATH(v2_compute(ctx, ints.get(), 2), v2_assert_regex("false"));
    // -2 is even and smaller than the row length, so it would pass both checks tested above; only
    // the one on the sign stops it.
    V2Graph negative = v2_forward(ggml_v2_rope(ctx, a, 0, -2, 0));
    EXPECT_DEATH(v2_compute(ctx, negative.get(), 2), v2_assert_regex("n_dims >= 0"));
    // the way back checks its pairs as well: they must lie inside the rows
    V2Graph back = v2_forward(ggml_v2_rope_back(ctx, a, 0, 6, 2));
    // In the NeoX layout with n_dims = 6, value 1 pairs with value 4, which is already outside a
    // row of four.
    EXPECT_DEATH(v2_compute(ctx, back.get(), 2), v2_assert_regex("n_dims <= ne0"));
}

// ---------------------------------------------------------------------------
// ALiBi

TEST(V2Alibi, TwelveHeadsTakeEightPowersOfTwoAndFourOddPowersOfTheSecondBase) {
    v2_start_library();
    const int64_t ne[3] = { 5, 2, 12 };
    const Vec x = values(5*2*12, 10);
    V2Context ctx(1 << 20);
    struct ggml_v2_tensor * a = filled(ctx, 3, ne, x);
    struct ggml_v2_tensor * r = ggml_v2_alibi(ctx, a, 3, 12);
    V2Graph g = v2_forward(r);
    ASSERT_TRUE(v2_compute(ctx, g.get(), 4));
    const Vec got = data_of(r);
    // Eight is the largest power of two that fits in twelve heads. The first eight slopes run from
    // 1/2 down to 1/256; the other four are powers 1, 3, 5 and 7 of 2^-0.5, from about 0.707 down
    // to about 0.088.
    const float m1 = powf(2.0f, -0.5f);
    for (int k = 0; k < 12; k++) {
        const float slope = k < 8 ? powf(2.0f, -(float) (k + 1)) : powf(m1, (float) (2*(k - 8) + 1));
        for (int j = 0; j < 2; j++) {
            for (int i = 0; i < 5; i++) {
                const int at = (k*2 + j)*5 + i;
                // The bias is the column index times the slope of the head, the same in both rows:
                // head 0 adds 2.0 at column 4. The n_past of 3 passed above does not shift it.
                ASSERT_NEAR(got[at], x[at] + i*slope, 1e-6) << "head " << k << " value " << i;
            }
        }
    }
}

TEST(V2AlibiDeathTest, HalfInputIsRefused) {
    v2_start_library();
    V2Context ctx(1 << 16);
    // The head count is valid here, so the type is the only thing to object to; the next graph has
    // a good type and no heads.
    V2Graph g = v2_forward(ggml_v2_alibi(ctx, ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_F16, 4, 2), 0, 1));
    EXPECT_DEATH(v2_compute(ctx, g.get(), 1), v2_assert_regex("false"));
    V2Graph none = v2_forward(ggml_v2_alibi(ctx, ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_F32, 4, 2), 0, 0));
    EXPECT_DEATH(v2_compute(ctx, none.get(), 1), v2_assert_regex("n_head > 0"));
}

// ---------------------------------------------------------------------------
// Masks and the diagonal

TEST(V2Mask, RowJKeepsNPastPlusJPlusOneValues) {
    v2_start_library();
    const int64_t ne[3] = { 6, 4, 3 };
    const Vec x = values(72, 11);
    // The four values cover different extents. With 2, row 0 keeps columns 0 to 2 and row 3 the
    // whole row; with 6 nothing is masked; with -3, rows 0 to 2 are masked entirely and row 3
    // keeps only column 0.
    for (int n_past : { 0, 2, 6, -3 }) { // a negative n_past masks from column 0, never before the row
        for (int which = 0; which < 3; which++) {
            SCOPED_TRACE(testing::Message() << "n_past " << n_past << " case " << which);
            Vec src_after;
            const Vec got = at_thread_counts([&](struct ggml_v2_context * ctx) {
                struct ggml_v2_tensor * a = filled(ctx, 3, ne, x);
                switch (which) {
                    case 0: return ggml_v2_diag_mask_inf(ctx, a, n_past);
                    case 1: return ggml_v2_diag_mask_inf_inplace(ctx, a, n_past);
                    default: return ggml_v2_diag_mask_zero(ctx, a, n_past);
                }
            });
            const float value = which == 2 ? 0.0f : -INFINITY;
            for (int64_t k = 0; k < 3; k++) {
                for (int64_t j = 0; j < 4; j++) {
                    for (int64_t i = 0; i < 6; i++) {
                        const int64_t at = (k*4 + j)*6 + i;
                        // Kept values have to equal the input exactly and masked ones the fill
                        // value. Equality also works for the infinite fill, as -INFINITY compares
                        // equal to itself.
                        ASSERT_EQ(got[at], i > n_past + j ? value : x[at]) << k << " " << j << " " << i;
                    }
                }
            }
        }
    }
    // the copy form leaves its source alone
    V2Context ctx(1 << 16);
    struct ggml_v2_tensor * a = filled(ctx, 3, ne, x);
    // With n_past 0 five of the six columns of row 0 are masked, so a write that reached the
    // source would show in the comparison.
    V2Graph g = v2_forward(ggml_v2_diag_mask_zero(ctx, a, 0));
    ASSERT_TRUE(v2_compute(ctx, g.get(), 2));
    EXPECT_EQ(data_of(a), x);
}

TEST(V2Diag, AVectorBecomesASquareDiagonalMatrix) {
    v2_start_library();
    V2Context ctx(1 << 16);
    // Two planes of one row each, so the result is two separate 3x3 matrices.
    const int64_t ne[3] = { 3, 1, 2 };
    struct ggml_v2_tensor * d = ggml_v2_diag(ctx, filled(ctx, 3, ne, { 1, 2, 3, 4, 5, 6 }));
    V2Graph g = v2_forward(d);
    ASSERT_TRUE(v2_compute(ctx, g.get(), 4));
    // Value i lands at i*3 + i within its plane, so 1, 2 and 3 are at 0, 4 and 8, and the second
    // plane starts at 9. The whole tensor is compared, so the zeros off the diagonal have to be
    // written too.
    EXPECT_EQ(data_of(d), Vec({ 1, 0, 0, 0, 2, 0, 0, 0, 3, 4, 0, 0, 0, 5, 0, 0, 0, 6 }));
}

// ---------------------------------------------------------------------------
// Adds and writes into a view

TEST(V2View, AccAndSetReachTheViewOnly) {
    v2_start_library();
    const int64_t ne[2] = { 4, 4 };
    const Vec x = values(16, 12);
    const int64_t nb[2] = { 2, 2 };
    const Vec b = { 10, 20, 30, 40 };
    for (int which = 0; which < 4; which++) {
        SCOPED_TRACE(which);
        V2Context ctx(1 << 16);
        struct ggml_v2_tensor * a = filled(ctx, 2, ne, x);
        struct ggml_v2_tensor * bb = filled(ctx, 2, nb, b);
        // The offset is in bytes: five floats, or 20 bytes.
        const size_t offset = 4*(1*4 + 1); // row 1, column 1
        struct ggml_v2_tensor * r = NULL;
        switch (which) {
            // The stride of 16 bytes is one row of a, so the second row of bb goes right below its
            // first. 32 and 64 are the strides of the higher dimensions, which bb has only one of,
            // so they are multiplied by index 0.
            case 0: r = ggml_v2_acc(ctx, a, bb, 16, 32, 64, offset); break;
            case 1: r = ggml_v2_acc_inplace(ctx, a, bb, 16, 32, 64, offset); break;
            case 2: r = ggml_v2_set(ctx, a, bb, 16, 32, 64, offset); break;
            default: r = ggml_v2_set_inplace(ctx, a, bb, 16, 32, 64, offset); break;
        }
        V2Graph g = v2_forward(r);
        ASSERT_TRUE(v2_compute(ctx, g.get(), 3));
        Vec want = x;
        const bool acc = which < 2;
        for (int j = 0; j < 2; j++) {
            for (int i = 0; i < 2; i++) {
                // The view covers elements 5, 6, 9 and 10 of a; the other twelve must keep their
                // values.
                float & w = want[(1 + j)*4 + 1 + i];
                w = acc ? w + b[j*2 + i] : b[j*2 + i];
            }
        }
        EXPECT_EQ(data_of(r), want);
        // The odd cases are the in-place forms, where a shares its data with the result; the even
        // ones must leave a as it was.
        EXPECT_EQ(data_of(a), which % 2 ? want : x); // in place: the source is the result
    }
}

TEST(V2ViewDeathTest, AViewPastTheEndStops) {
    v2_start_library();
    V2Context ctx(1 << 16);
    struct ggml_v2_tensor * a = ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_F32, 4, 4);
    struct ggml_v2_tensor * b = ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_F32, 2, 2);
    // The view starts at byte 56 of 64. Its first row just fits, but the last element would start
    // at 56 + 4 + 16 = 76, past the end.
    V2Graph acc = v2_forward(ggml_v2_acc(ctx, a, b, 16, 32, 64, 4*14));
    EXPECT_DEATH(v2_compute(ctx, acc.get(), 2),
                 v2_assert_regex("offset + (ne10 == 0 ? 0 : ne10-1)*nb0 + (ne11 == 0 ? 0 : ne11-1)*nb1 + (ne12 == 0 ? 0 : ne12-1)*nb2 + (ne13 == 0 ? 0 : ne13-1)*nb3 < ggml_v2_nbytes(dst)"));
    V2Graph set = v2_forward(ggml_v2_set(ctx, a, b, 16, 32, 64, 4*14));
    // The same view through the other operation, which states its bound in different words. Both
    // patterns quote the text of the check, so rewording a check means changing it here as well.
    EXPECT_DEATH(v2_compute(ctx, set.get(), 1), v2_assert_regex("offset + im0*nb0 + im1*nb1 + im2*nb2 + im3*nb3 < ggml_v2_nbytes(dst)"));
}

} // namespace
