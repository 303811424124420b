// Matrix products of the second-generation library: the float dot products
// against their plain forms, products of f32, f16 and every block type in both
// layouts against plain references (bit for bit where the arithmetic is the
// same, within a bound of dequantize-then-f32), the same result at every
// thread count, and the products' checks.

#include "v2-graph-util.h"
#include "v2-quants-test-util.h"
#include "ggml_v2-compute.h"

#include <cmath>
#include <cstring>
#include <vector>

namespace {

using Vec = std::vector<float>;

bool same_bits(float a, float b) {
    return memcmp(&a, &b, sizeof(a)) == 0;
}

Vec values(int64_t n, uint32_t seed) {
    Vec v(n);
    uint32_t x = seed*2654435761u + 7;
    for (auto & f : v) {
        x = x*1664525u + 1013904223u;
        f = (float) ((int32_t) (x >> 8) - (1 << 23))*(1.0f/(1 << 23));
    }
    return v;
}

std::vector<ggml_v2_fp16_t> halves(const Vec & v) {
    std::vector<ggml_v2_fp16_t> h(v.size());
    for (size_t i = 0; i < v.size(); i++) h[i] = ggml_v2_fp32_to_fp16(v[i]);
    return h;
}

TEST(V2VecDot, FloatDotProductsKeepTheirOrderAtEveryLength) {
    v2_start_library();
    for (int n : { 0, 1, 7, 31, 32, 35, 64, 97, 4096 }) {
        SCOPED_TRACE(n);
        const Vec x = values(n, 1), y = values(n, 2);
        float got, want;
        ggml_v2_vec_dot_f32(n, &got, x.data(), y.data());
        ggml_v2_vec_dot_f32_scalar(n, &want, x.data(), y.data());
        EXPECT_TRUE(same_bits(got, want)) << got << " vs " << want;
        const auto hx = halves(x), hy = halves(y);
        ggml_v2_vec_dot_f16(n, &got, hx.data(), hy.data());
        ggml_v2_vec_dot_f16_scalar(n, &want, hx.data(), hy.data());
        EXPECT_TRUE(same_bits(got, want)) << got << " vs " << want;
    }
    // below one step: a plain single-precision sum, and for halves a double one
    const Vec x = values(20, 3), y = values(20, 4);
    float s = 0.0f;
    double d = 0.0;
    for (int i = 0; i < 20; i++) {
        s += x[i]*y[i];
        const float hx = ggml_v2_fp16_to_fp32(ggml_v2_fp32_to_fp16(x[i]));
        const float hy = ggml_v2_fp16_to_fp32(ggml_v2_fp32_to_fp16(y[i]));
        d += (double) (hx*hy);
    }
    float got;
    ggml_v2_vec_dot_f32(20, &got, x.data(), y.data());
    EXPECT_TRUE(same_bits(got, s));
    const auto hx = halves(x), hy = halves(y);
    ggml_v2_vec_dot_f16(20, &got, hx.data(), hy.data());
    EXPECT_TRUE(same_bits(got, (float) d));
    // the three products after the vector steps are added one by one
    const Vec a = values(35, 5), b = values(35, 6);
    float head;
    ggml_v2_vec_dot_f32_scalar(32, &head, a.data(), b.data());
    const float tail = ((head + a[32]*b[32]) + a[33]*b[33]) + a[34]*b[34];
    ggml_v2_vec_dot_f32(35, &got, a.data(), b.data());
    EXPECT_TRUE(same_bits(got, tail));
}

// ---------------------------------------------------------------------------

struct Dims {
    int64_t k, m, n, p2, p3; // shared length, src0 rows, src1 rows, planes
};

const Dims kDims[] = {
    { 64, 5, 1, 1, 1 },   // one activation column
    { 96, 7, 9, 1, 1 },
    { 32, 3, 70, 2, 1 },  // more columns than one tile
    { 128, 20, 3, 2, 2 }, // more rows than one tile, 4-D
    { 64, 37, 1, 3, 1 },  // one column: rows in steps of four, planes that four does not divide
    { 256, 21, 5, 1, 1 }, // a few columns of one plane: one partner row's offsets serve all weight rows
    { 35, 4, 6, 1, 1 },   // a float row with a tail (f32 and f16 only)
    { 45, 23, 1, 2, 1 },  // one column over rows with a tail (f32 and f16 only), as a token's attention
};

// dst(i, j, p) as a flat vector
Vec data_of(const struct ggml_v2_tensor * t) {
    const float * p = (const float *) t->data;
    return Vec(p, p + ggml_v2_nelements(t));
}

// Builds the product with src0 of type filled from w (row major, layout in
// force) and src1 from x, computes it at 1, 3 and 8 threads, checks that the
// three agree bit for bit and returns the result.
Vec product(enum ggml_v2_type type, const Dims & d, const Vec & w, const Vec & x, bool transposed_src1 = false) {
    Vec first;
    for (int n_threads : { 1, 3, 8 }) {
        V2Context ctx(16 << 20);
        struct ggml_v2_tensor * a = ggml_v2_new_tensor_4d(ctx, type, d.k, d.m, d.p2, d.p3);
        const int64_t rows = d.m*d.p2*d.p3;
        for (int64_t r = 0; r < rows; r++) {
            char * dst = (char *) a->data + r*a->nb[1];
            const float * src = w.data() + r*d.k;
            if (type == GGML_V2_TYPE_F32) {
                memcpy(dst, src, d.k*sizeof(float));
            } else if (type == GGML_V2_TYPE_F16) {
                for (int64_t i = 0; i < d.k; i++) ((ggml_v2_fp16_t *) dst)[i] = ggml_v2_fp32_to_fp16(src[i]);
            } else {
                ggml_v2_select_quantize_fns(type).quantize_row_q(src, dst, (int) d.k);
            }
        }
        struct ggml_v2_tensor * b;
        if (transposed_src1) {
            // the same values through a transposed view of a (n x k) matrix
            struct ggml_v2_tensor * bt = ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_F32, d.n, d.k);
            for (int64_t j = 0; j < d.n; j++) {
                for (int64_t i = 0; i < d.k; i++) ((float *) bt->data)[i*d.n + j] = x[j*d.k + i];
            }
            b = ggml_v2_transpose(ctx, bt);
        } else {
            b = ggml_v2_new_tensor_4d(ctx, GGML_V2_TYPE_F32, d.k, d.n, d.p2, d.p3);
            memcpy(b->data, x.data(), x.size()*sizeof(float));
        }
        struct ggml_v2_tensor * y = ggml_v2_mul_mat(ctx, a, b);
        V2Graph g = v2_forward(y);
        EXPECT_TRUE(v2_compute(ctx, g.get(), n_threads));
        const Vec got = data_of(y);
        if (n_threads == 1) {
            first = got;
        } else {
            EXPECT_EQ(0, memcmp(got.data(), first.data(), got.size()*sizeof(float))) << n_threads << " threads";
        }
    }
    return first;
}

TEST(V2MulMat, FloatProductsAreTheDotProductsOfTheirRows) {
    v2_start_library();
    for (const Dims & d : kDims) {
        SCOPED_TRACE(testing::Message() << d.k << "x" << d.m << " . " << d.n << " planes " << d.p2 << "x" << d.p3);
        const Vec w = values(d.k*d.m*d.p2*d.p3, 11), x = values(d.k*d.n*d.p2*d.p3, 12);
        const Vec y32 = product(GGML_V2_TYPE_F32, d, w, x);
        const Vec y16 = product(GGML_V2_TYPE_F16, d, w, x);
        const auto hw = halves(w), hx = halves(x);
        for (int64_t p = 0; p < d.p2*d.p3; p++) {
            for (int64_t j = 0; j < d.n; j++) {
                for (int64_t i = 0; i < d.m; i++) {
                    const size_t at = (p*d.n + j)*d.m + i;
                    float want;
                    ggml_v2_vec_dot_f32_scalar((int) d.k, &want, &w[(p*d.m + i)*d.k], &x[(p*d.n + j)*d.k]);
                    ASSERT_TRUE(same_bits(y32[at], want)) << "f32 at " << at;
                    ggml_v2_vec_dot_f16_scalar((int) d.k, &want, &hw[(p*d.m + i)*d.k], &hx[(p*d.n + j)*d.k]);
                    ASSERT_TRUE(same_bits(y16[at], want)) << "f16 at " << at;
                }
            }
        }
    }
}

TEST(V2MulMat, HalfWeightsTakeATransposedActivationView) {
    v2_start_library();
    const Dims d = { 64, 5, 3, 1, 1 };
    const Vec w = values(d.k*d.m, 21), x = values(d.k*d.n, 22);
    const Vec packed = product(GGML_V2_TYPE_F16, d, w, x);
    const Vec viewed = product(GGML_V2_TYPE_F16, d, w, x, true);
    EXPECT_EQ(0, memcmp(packed.data(), viewed.data(), packed.size()*sizeof(float)));
}

struct BlockCase {
    enum ggml_v2_type type;
    bool unshuffled;
};

const BlockCase kBlockCases[] = {
    { GGML_V2_TYPE_Q4_0, true }, { GGML_V2_TYPE_Q4_1, true }, { GGML_V2_TYPE_Q5_0, true },
    { GGML_V2_TYPE_Q5_1, true }, { GGML_V2_TYPE_Q8_0, true },
    { GGML_V2_TYPE_Q4_0, false }, { GGML_V2_TYPE_Q4_1, false }, { GGML_V2_TYPE_Q4_2, false },
    { GGML_V2_TYPE_Q4_3, false }, { GGML_V2_TYPE_Q5_0, false }, { GGML_V2_TYPE_Q5_1, false },
    { GGML_V2_TYPE_Q8_0, false },
};

// Sets the layout switch for a scope.
struct Layout {
    explicit Layout(bool unshuffled) { SetQuantsUnshuffled(unshuffled ? 1 : 0); }
    ~Layout() { SetQuantsUnshuffled(0); }
};

TEST(V2MulMat, BlockProductsOfEveryTypeInBothLayouts) {
    v2_start_library();
    for (const BlockCase & c : kBlockCases) {
        Layout layout(c.unshuffled);
        const ggml_v2_quantize_fns_t fns = ggml_v2_select_quantize_fns(c.type);
        for (const Dims & d : kDims) {
            if (d.k % 32 != 0) continue;
            SCOPED_TRACE(testing::Message() << ggml_v2_type_name(c.type) << (c.unshuffled ? " unshuffled " : " old ")
                                            << d.k << "x" << d.m << " . " << d.n);
            const Vec w = values(d.k*d.m*d.p2*d.p3, 31), x = values(d.k*d.n*d.p2*d.p3, 32);
            const Vec y = product(c.type, d, w, x);

            // the same rows through the table's functions, and the values the
            // weights stand for against the exact activations
            const size_t wrow = d.k/ggml_v2_blck_size(c.type)*ggml_v2_type_size(c.type);
            const size_t qrow = d.k/ggml_v2_blck_size(fns.vec_dot_type)*ggml_v2_type_size(fns.vec_dot_type);
            std::vector<uint8_t> wq(wrow), xq(qrow);
            Vec wd(d.k);
            for (int64_t p = 0; p < d.p2*d.p3; p++) {
                for (int64_t i = 0; i < d.m; i++) {
                    fns.quantize_row_q(&w[(p*d.m + i)*d.k], wq.data(), (int) d.k);
                    fns.dequantize_row_q(wq.data(), wd.data(), (int) d.k);
                    for (int64_t j = 0; j < d.n; j++) {
                        const float * xr = &x[(p*d.n + j)*d.k];
                        fns.quantize_row_q_dot(xr, xq.data(), (int) d.k);
                        float want;
                        fns.vec_dot_q((int) d.k, &want, wq.data(), xq.data());
                        const float got = y[(p*d.n + j)*d.m + i];
                        ASSERT_TRUE(same_bits(got, want)) << "row " << i << " column " << j;
                        double ref = 0.0, mag = 0.0;
                        for (int64_t l = 0; l < d.k; l++) {
                            ref += (double) wd[l]*xr[l];
                            mag += fabs((double) wd[l]*xr[l]);
                        }
                        // the partner's 8-bit codes cost at most half a step of 1/127 each
                        ASSERT_NEAR(got, ref, 0.01*mag + 1e-5) << "row " << i << " column " << j;
                    }
                }
            }
        }
    }
}

TEST(V2MulMat, TheLayoutAtTheCallPicksThePartnerType) {
    v2_start_library();
    // one q4_1 node computed under both layouts: the work-buffer rows follow
    // the switch (q8_1 rows of 40 bytes or q8_1b rows of 44)
    V2Context ctx(1 << 20);
    const Dims d = { 64, 3, 2, 1, 1 };
    const Vec w = values(d.k*d.m, 41), x = values(d.k*d.n, 42);
    Vec results[2];
    for (int u = 0; u < 2; u++) {
        Layout layout(u == 1);
        results[u] = product(GGML_V2_TYPE_Q4_1, d, w, x);
        struct ggml_v2_tensor * a = ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_Q4_1, d.k, d.m);
        struct ggml_v2_tensor * b = ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_F32, d.k, d.n);
        int n_tasks;
        EXPECT_EQ(ggml_v2_graph_plan_node(ggml_v2_mul_mat(ctx, a, b), 4, &n_tasks), (size_t) (u ? 40 : 44)*2*2);
    }
    for (size_t i = 0; i < results[0].size(); i++) {
        EXPECT_NEAR(results[0][i], results[1][i], 0.05);
    }
}

TEST(V2MulMatDeathTest, ProductsStopAtTheirChecks) {
    v2_start_library();
    V2Context ctx(1 << 20);
    struct ggml_v2_tensor * q = ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_Q4_0, 32, 2);
    struct ggml_v2_tensor * bt = ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_F32, 2, 32);
    struct ggml_v2_tensor * strided = ggml_v2_mul_mat(ctx, q, ggml_v2_transpose(ctx, bt));
    V2Graph g = v2_forward(strided);
    EXPECT_DEATH(v2_compute(ctx, g.get(), 2), v2_assert_regex("nb10 == sizeof(float)"));

    // types whose row of the active table has no dot product
    struct Case {
        enum ggml_v2_type type;
        bool unshuffled;
        const char * text;
    };
    const Case cases[] = {
        { GGML_V2_TYPE_Q8_1, true, "q8_1: no vec_dot_q in the active block layout" },
        { GGML_V2_TYPE_Q8_1, false, "q8_1: no vec_dot_q in the active block layout" },
        { GGML_V2_TYPE_Q8_1B, false, "q8_1b: no vec_dot_q in the active block layout" },
        { GGML_V2_TYPE_Q4_2, true, "q4_2: no vec_dot_q in the active block layout" },
        { GGML_V2_TYPE_Q4_3, true, "q4_3: no vec_dot_q in the active block layout" },
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.text);
        Layout layout(c.unshuffled);
        struct ggml_v2_tensor * a = ggml_v2_new_tensor_2d(ctx, c.type, 32, 2);
        struct ggml_v2_tensor * b = ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_F32, 32, 2);
        V2Graph gm = v2_forward(ggml_v2_mul_mat(ctx, a, b));
        EXPECT_DEATH(v2_compute(ctx, gm.get(), 1), v2_assert_regex(c.text));
    }
}

} // namespace
