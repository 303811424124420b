// Element-wise arithmetic and unary kernels through whole graph computations.

#include "cpu/vec.h"
#include "cpu-test-util.h"

#include <math.h>

namespace {

using qv_cpu::at;
using qv_cpu::compute;
using qv_cpu::f32_tensor;
using qv_cpu::values;

// Runs element-wise arithmetic, unary and accumulate ops as small graphs and checks the outputs,
// usually for exact float equality. Tests build tensors in the fixture's ctx, build a node on them
// and hand it to compute with a thread count; building only records the operation, so a result can
// be read through at or values only after compute has succeeded. Expected numbers come from
// hand-worked tables, from the vector kernels called directly, or from the same op on a packed
// copy. Calls that must abort sit in EXPECT_DEATH, which runs them in a child process.
class Elementwise : public qv_cpu::Fixture {};

TEST_F(Elementwise, AddBroadcastsRowsAndSegments) {
    struct ggml_tensor * a = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 4096, 8);
    struct ggml_tensor * row = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 4096, 1);
    struct ggml_tensor * seg = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 1024, 1);
    qv_cpu::fill_uniform(a, 1);
    qv_cpu::fill_uniform(row, 2);
    qv_cpu::fill_uniform(seg, 3);

    struct ggml_tensor * by_row = ggml_add(ctx, a, row);
    struct ggml_tensor * by_seg = ggml_add(ctx, a, seg);
    ASSERT_EQ(compute(ctx, by_row, 3), GGML_EXIT_SUCCESS);
    ASSERT_EQ(compute(ctx, by_seg, 5), GGML_EXIT_SUCCESS);
    for (int i1 = 0; i1 < 8; ++i1) {
        // Stepping by 7 lands on different places within each 1024-float segment: i0 = 1029 must
        // use seg element 5. Exact equality holds because the expectation is the same single float
        // addition.
        for (int i0 = 0; i0 < 4096; i0 += 7) {
            ASSERT_EQ(at(by_row, i0, i1), at(a, i0, i1) + at(row, i0));
            ASSERT_EQ(at(by_seg, i0, i1), at(a, i0, i1) + at(seg, i0 % 1024));
        }
    }
}

TEST_F(Elementwise, StridedSecondOperandEqualsThePackedOne) {
    struct ggml_tensor * a = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 6, 3);
    struct ggml_tensor * wide = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 12, 3);
    qv_cpu::fill_uniform(a, 4);
    qv_cpu::fill_uniform(wide, 5, 0.5f, 2.0f);
    // every other float of each wide row: nb10 = 8
    struct ggml_tensor * strided = ggml_view_2d(ctx, wide, 6, 3, wide->nb[1], 0);
    // The stride changes after the view is made, because ggml_view_2d sets nb[0] to the element
    // size. Each view row then reads bytes 0, 8, up to 40 of a 48-byte row of wide, so 6 elements
    // still end inside it.
    strided->nb[0] = 8;
    struct ggml_tensor * packed = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 6, 3);
    // The copy goes through at, which follows the strides, so it must come after nb[0] is set.
    for (int i1 = 0; i1 < 3; ++i1)
        for (int i0 = 0; i0 < 6; ++i0) ((float *) packed->data)[i1*6 + i0] = at(strided, i0, i1);

    struct ggml_tensor * (*ops[])(struct ggml_context *, struct ggml_tensor *, struct ggml_tensor *) = { ggml_add, ggml_mul, ggml_div, ggml_sub };
    for (auto op : ops) {
        struct ggml_tensor * s = op(ctx, a, strided);
        struct ggml_tensor * p = op(ctx, a, packed);
        ASSERT_EQ(compute(ctx, s, 2), GGML_EXIT_SUCCESS);
        ASSERT_EQ(compute(ctx, p, 2), GGML_EXIT_SUCCESS);
        EXPECT_EQ(values(s), values(p)) << ggml_op_name(s->op);
    }
}

TEST_F(Elementwise, ArithmeticTable) {
    // Shapes list the row length first, so a has rows { 1, -2, 3 } and { 4, 5, -6 }, and b is one
    // row repeated for both. In the division, 3 / -8 gives -0.375, exact in binary, which lets the
    // table be compared without a tolerance.
    struct ggml_tensor * a = f32_tensor(ctx, { 3, 2 }, { 1, -2, 3, 4, 5, -6 });
    struct ggml_tensor * b = f32_tensor(ctx, { 3, 1 }, { 2, 4, -8 });
    struct ggml_tensor * full_b = f32_tensor(ctx, { 3, 2 }, { 2, 4, -8, 2, 4, -8 });
    struct ggml_tensor * one = ggml_new_f32(ctx, 0.5f);
    struct {
        struct ggml_tensor * node;
        std::vector<float> expected;
    } cases[] = {
        { ggml_add(ctx, a, b),       { 3, 2, -5, 6, 9, -14 } },
        { ggml_mul(ctx, a, b),       { 2, -8, -24, 8, 20, 48 } },
        { ggml_div(ctx, a, b),       { 0.5f, -0.5f, -0.375f, 2, 1.25f, 0.75f } },
        { ggml_sub(ctx, a, full_b),  { -1, -6, 11, 2, 1, 2 } },
        { ggml_add1(ctx, a, one),    { 1.5f, -1.5f, 3.5f, 4.5f, 5.5f, -5.5f } },
        { ggml_abs(ctx, a),          { 1, 2, 3, 4, 5, 6 } },
        { ggml_sgn(ctx, a),          { 1, -1, 1, 1, 1, -1 } },
        { ggml_neg(ctx, a),          { -1, 2, -3, -4, -5, 6 } },
        { ggml_step(ctx, a),         { 1, 0, 1, 1, 1, 0 } },
        { ggml_relu(ctx, a),         { 1, 0, 3, 4, 5, 0 } },
        { ggml_elu(ctx, a),          { 1, expf(-2.0f) - 1.0f, 3, 4, 5, expf(-6.0f) - 1.0f } },
        { ggml_tanh(ctx, a),         { tanhf(1), tanhf(-2), tanhf(3), tanhf(4), tanhf(5), tanhf(-6) } },
    };
    for (auto & c : cases) {
        for (int n : { 1, 4 }) {
            ASSERT_EQ(compute(ctx, c.node, n), GGML_EXIT_SUCCESS);
            EXPECT_EQ(values(c.node), c.expected) << ggml_op_desc(c.node) << " at " << n << " threads";
        }
    }
}

TEST_F(Elementwise, TableActivationsAndSiluGradient) {
    // more rows than threads split by rows; fewer split each row by columns,
    // the last piece short or empty
    const struct { int nc, nr, threads; } shapes[] = { { 33, 7, 4 }, { 1000, 1, 8 }, { 40, 3, 8 } };
    for (const auto & sh : shapes) {
        struct ggml_tensor * x = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, sh.nc, sh.nr);
        qv_cpu::fill_uniform(x, 9, -5.0f, 5.0f);
        const int n = sh.nc*sh.nr;
        struct {
            struct ggml_tensor * node;
            void (*ref)(int, float *, const float *);
        } cases[] = {
            { ggml_gelu(ctx, x),       ggml_vec_gelu_f32 },
            { ggml_gelu_quick(ctx, x), ggml_vec_gelu_quick_f32 },
            { ggml_silu(ctx, x),       ggml_vec_silu_f32 },
        };
        for (auto & c : cases) {
            // Every float becomes 0xFFFFFFFF, a NaN, which is unequal even to itself. An element
            // that no thread wrote therefore fails the comparison instead of passing on leftover
            // data.
            memset(c.node->data, 0xFF, ggml_nbytes(c.node));
            ASSERT_EQ(compute(ctx, c.node, sh.threads), GGML_EXIT_SUCCESS);
            std::vector<float> expected(n);
            c.ref(n, expected.data(), (const float *) x->data);
            EXPECT_EQ(values(c.node), expected) << ggml_op_desc(c.node) << " " << sh.nc << " x " << sh.nr;
        }
    }

    struct ggml_tensor * zero = f32_tensor(ctx, { 2 }, { 0.0f, 0.1f });
    // A gradient of 1 makes the output equal to the derivative of SiLU itself: at 0 that is
    // sigmoid(0) = 0.5, as the other term has the factor x.
    struct ggml_tensor * grad = f32_tensor(ctx, { 2 }, { 1.0f, 1.0f });
    struct ggml_tensor * back = ggml_silu_back(ctx, zero, grad);
    ASSERT_EQ(compute(ctx, back, 2), GGML_EXIT_SUCCESS);
    EXPECT_EQ(at(back, 0), 0.5f);
    // 0.1 is rounded to half precision before the derivative is taken: half floats near it lie
    // 2^-14 apart, and 1638 such steps give 0.0999755859375.
    EXPECT_EQ(at(back, 1), ggml_silu_backward_f32(0.0999755859375f, 1.0f));
}

TEST_F(Elementwise, HalfPrecisionAddRoundsToNearestEven) {
    struct ggml_tensor * h = ggml_new_tensor_1d(ctx, GGML_TYPE_F16, 4);
    const float in[4] = { 1.0f, 1024.0f, 1025.0f, -3.25f };
    for (int i = 0; i < 4; ++i) ((ggml_fp16_t *) h->data)[i] = ggml_fp32_to_fp16(in[i]);
    struct ggml_tensor * half = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 1);
    ((float *) half->data)[0] = 0.5f;

    struct ggml_tensor * plus = ggml_add1(ctx, h, half);
    ASSERT_EQ(compute(ctx, plus, 2), GGML_EXIT_SUCCESS);
    ASSERT_EQ(plus->type, GGML_TYPE_F16);
    for (int i = 0; i < 4; ++i) {
        const float want = ggml_fp16_to_fp32(ggml_fp32_to_fp16(ggml_fp16_to_fp32(((ggml_fp16_t *) h->data)[i]) + 0.5f));
        EXPECT_EQ(at(plus, i), want);
    }
    // Between 1024 and 2048 half floats lie 1 apart. 1024 + 0.5 is midway between 1024 and 1025
    // and goes down, while 1025 + 0.5 is midway between 1025 and 1026 and goes up.
    EXPECT_EQ(at(plus, 1), 1024.0f); // ties go to the even neighbour
    EXPECT_EQ(at(plus, 2), 1026.0f);

    struct ggml_tensor * f = f32_tensor(ctx, { 4 }, { 0.25f, 0.5f, 1.0f, 0.125f });
    struct ggml_tensor * to_f32 = ggml_add_cast(ctx, h, f, GGML_TYPE_F32);
    // ggml_add gives its result the type of the first operand, here F16, whereas the cast above
    // keeps the float sum: index 1 is 1024.5 in to_f32 but 1024 in to_f16.
    struct ggml_tensor * to_f16 = ggml_add(ctx, h, ggml_cpy(ctx, f, ggml_new_tensor_1d(ctx, GGML_TYPE_F16, 4)));
    ASSERT_EQ(compute(ctx, to_f32, 3), GGML_EXIT_SUCCESS);
    ASSERT_EQ(compute(ctx, to_f16, 3), GGML_EXIT_SUCCESS);
    for (int i = 0; i < 4; ++i) {
        const float sum = at(h, i) + at(f, i);
        EXPECT_EQ(at(to_f32, i), sum);
        EXPECT_EQ(at(to_f16, i), ggml_fp16_to_fp32(ggml_fp32_to_fp16(sum)));
    }
}

TEST_F(Elementwise, QuantizedAddDecodesAddsAndReencodes) {
    const ggml_type_traits_t q4 = ggml_internal_get_type_traits(GGML_TYPE_Q4_0);
    ASSERT_NE(q4.to_float, nullptr) << "Q4_0 has no decoder";
    ASSERT_NE(q4.from_float, nullptr) << "Q4_0 has no encoder";
    struct ggml_tensor * f = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 64, 3);
    struct ggml_tensor * b = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 64, 3);
    qv_cpu::fill_uniform(f, 11);
    qv_cpu::fill_uniform(b, 12);
    struct ggml_tensor * q = ggml_new_tensor_2d(ctx, GGML_TYPE_Q4_0, 64, 3);
    // Q4_0 packs 32 values to a block, so each 64-float row is two whole blocks and one call over
    // 192 floats can encode all three rows.
    q4.from_float((const float *) f->data, q->data, 64*3);

    struct ggml_tensor * sum_q = ggml_add(ctx, q, b);
    struct ggml_tensor * sum_f = ggml_add_cast(ctx, q, b, GGML_TYPE_F32);
    ASSERT_EQ(compute(ctx, sum_q, 4), GGML_EXIT_SUCCESS);
    ASSERT_EQ(compute(ctx, sum_f, 4), GGML_EXIT_SUCCESS);
    ASSERT_EQ(sum_q->type, GGML_TYPE_Q4_0);

    std::vector<float> decoded(64*3), expected_f(64*3);
    // Encoding loses precision, so the expected sums must start from the decoded q and not from f,
    // which holds the values before rounding.
    q4.to_float(q->data, decoded.data(), 64*3);
    for (int i = 0; i < 64*3; ++i) expected_f[i] = decoded[i] + ((float *) b->data)[i];
    EXPECT_EQ(values(sum_f), expected_f);

    std::vector<uint8_t> expected_q(ggml_nbytes(q));
    q4.from_float(expected_f.data(), expected_q.data(), 64*3);
    EXPECT_EQ(memcmp(sum_q->data, expected_q.data(), expected_q.size()), 0);
}

TEST_F(Elementwise, AccAddsIntoAView) {
    struct ggml_tensor * a = f32_tensor(ctx, { 4, 3 }, { 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11 });
    struct ggml_tensor * b = f32_tensor(ctx, { 2, 2 }, { 100, 200, 300, 400 });
    // b lands at (1, 1) and (1, 2) of a
    struct ggml_tensor * acc = ggml_acc(ctx, a, b, a->nb[1], a->nb[2], a->nb[3], a->nb[1] + 4);
    // The offset nb[1] + 4 is 16 + 4 = 20 bytes, element 5 of a; the next row of b starts 16 bytes
    // on, at element 9. Hence 5 + 100 = 105 and 9 + 300 = 309, with the untouched elements copied
    // over.
    ASSERT_EQ(compute(ctx, acc, 3), GGML_EXIT_SUCCESS);
    EXPECT_EQ(values(acc), (std::vector<float>{ 0, 1, 2, 3, 4, 105, 206, 7, 8, 309, 410, 11 }));
    // ggml_acc writes to a tensor of its own, so a keeps its value. This check has to precede the
    // in-place variant, which changes a.
    EXPECT_EQ(values(a)[5], 5.0f);

    struct ggml_tensor * in_place = ggml_acc_inplace(ctx, a, b, a->nb[1], a->nb[2], a->nb[3], 0);
    ASSERT_EQ(compute(ctx, in_place, 2), GGML_EXIT_SUCCESS);
    EXPECT_EQ(values(a), (std::vector<float>{ 100, 201, 2, 3, 304, 405, 6, 7, 8, 9, 10, 11 }));
}

TEST_F(Elementwise, AccViewMustEndInsideTheTensor) {
    struct ggml_tensor * a = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 4, 3);
    struct ggml_tensor * b = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 2, 2);
    ggml_set_zero(a);
    ggml_set_zero(b);
    // the last float of b lands on the last float of a: fits
    struct ggml_tensor * fits = ggml_acc(ctx, a, b, a->nb[1], a->nb[2], a->nb[3], a->nb[1] + 8);
    EXPECT_EQ(compute(ctx, fits, 1), GGML_EXIT_SUCCESS);
    // a spans 48 bytes. With offset 24 the last float of b starts at 24 + 16 + 4 = 44; with offset
    // 28 it starts at 48, past the end. Building the node is accepted, and the abort comes at
    // compute.
    struct ggml_tensor * past = ggml_acc(ctx, a, b, a->nb[1], a->nb[2], a->nb[3], a->nb[1] + 12);
    EXPECT_DEATH(compute(ctx, past, 1), "< ggml_nbytes\\(dst\\)");
}

TEST_F(Elementwise, TypeChecksAreFatal) {
    struct ggml_tensor * f = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 8, 2);
    struct ggml_tensor * h = ggml_new_tensor_2d(ctx, GGML_TYPE_F16, 8, 2);
    struct ggml_tensor * i = ggml_new_tensor_2d(ctx, GGML_TYPE_I32, 8, 2);
    ggml_set_zero(f);
    ggml_set_zero(h);

    EXPECT_DEATH(compute(ctx, ggml_mul(ctx, f, h), 1), "only f32 src1 supported for now");
    // paths that read src1 as floats refuse anything else
    EXPECT_DEATH(compute(ctx, ggml_div(ctx, f, i), 1), "src1->type == GGML_TYPE_F32");
    EXPECT_DEATH(compute(ctx, ggml_add(ctx, f, i), 1), "src1->type == GGML_TYPE_F32");

    // a GELU over rows whose planes are not consecutive
    struct ggml_tensor * t3 = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, 8, 3, 2);
    // Swapping axes 1 and 2 gives shape 8 x 2 x 3 with nb[1] = 96 and nb[2] = 32. Planes would be
    // consecutive only if nb[2] were nb[1] * 2 = 192.
    struct ggml_tensor * swapped = ggml_permute(ctx, t3, 0, 2, 1, 3);
    EXPECT_DEATH(compute(ctx, ggml_gelu(ctx, swapped), 1), "ggml_is_contiguous_except_dim_1\\(src0\\)");
    EXPECT_DEATH(compute(ctx, ggml_abs(ctx, swapped), 1), "ggml_is_contiguous_except_dim_1\\(src0\\)");

    // rows further apart than packed are fine
    struct ggml_tensor * wide = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 8, 2);
    qv_cpu::fill_uniform(wide, 1);
    struct ggml_tensor * gapped = ggml_view_2d(ctx, wide, 5, 2, wide->nb[1], 0);
    struct ggml_tensor * g = ggml_gelu(ctx, gapped);
    ASSERT_EQ(compute(ctx, g, 2), GGML_EXIT_SUCCESS);
    float expected[5];
    // Row 1 of the view starts 8 floats into wide because the view keeps the wide row stride. Row
    // 0 would match even if the gap of 3 floats were ignored, so only row 1 is compared.
    ggml_vec_gelu_f32(5, expected, (const float *) wide->data + 8);
    for (int k = 0; k < 5; ++k) EXPECT_EQ(at(g, k, 1), expected[k]);
}

} // namespace
