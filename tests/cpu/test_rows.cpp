// Row sums, repeats, gathers and scatters, diagonals, masks and SET.

#include "cpu-test-util.h"

#include <math.h>

namespace {

using qv_cpu::at;
using qv_cpu::compute;
using qv_cpu::f32_tensor;
using qv_cpu::values;

// Checks operators that sum, repeat, pick, scatter, mask or overwrite rows, using small tensors
// whose results can be worked out by hand. Each test builds its inputs in the fixture's context,
// creates the operator node, runs it through compute() and only then reads the result. Thread
// counts vary between calls, and the expected values do not depend on them. Indices or offsets
// outside a tensor must abort, which is checked with death tests.
class Rows : public qv_cpu::Fixture {
protected:
    // Makes the I32 index tensor for gathers and scatters. The numbers are copied into memory of
    // ctx, so the vector may go away afterwards.
    struct ggml_tensor * ids(std::vector<int32_t> v) {
        struct ggml_tensor * t = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, (int64_t) v.size());
        memcpy(t->data, v.data(), v.size()*sizeof(int32_t));
        return t;
    }
};

TEST_F(Rows, SumsRepeatsAndTheirGradient) {
    // The first dimension is the row length, so { 3, 2 } is two rows of three: 1+2+3 = 6 and 4+5+6
    // = 15.
    struct ggml_tensor * m = f32_tensor(ctx, { 3, 2 }, { 1, 2, 3, 4, 5, 6 });
    struct ggml_tensor * sums = ggml_sum_rows(ctx, m);
    ASSERT_EQ(compute(ctx, sums, 4), GGML_EXIT_SUCCESS);
    EXPECT_EQ(values(sums), (std::vector<float>{ 6, 15 }));

    struct ggml_tensor * ab = f32_tensor(ctx, { 2, 1 }, { 1.5f, -2.0f });
    // The new tensor only supplies the target shape, 4 by 2, which holds four copies of the pair.
    struct ggml_tensor * rep = ggml_repeat(ctx, ab, ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 4, 2));
    // The gradient adds the copies up again: 4*1.5 = 6 and 4*-2 = -8. Computing back also computes
    // rep, its source, so both can be read afterwards.
    struct ggml_tensor * back = ggml_repeat_back(ctx, rep, ab);
    ASSERT_EQ(compute(ctx, back, 3), GGML_EXIT_SUCCESS);
    EXPECT_EQ(values(rep), (std::vector<float>{ 1.5f, -2, 1.5f, -2, 1.5f, -2, 1.5f, -2 }));
    EXPECT_EQ(values(back), (std::vector<float>{ 6.0f, -8.0f }));

    // two-byte elements repeat bit for bit
    struct ggml_tensor * h = ggml_new_tensor_1d(ctx, GGML_TYPE_F16, 3);
    // Neighbouring bit patterns differ only in the lowest bits, so any change of the payload on
    // the way would show.
    for (int i = 0; i < 3; ++i) ((ggml_fp16_t *) h->data)[i] = (ggml_fp16_t) (0x3c00 + i);
    struct ggml_tensor * hrep = ggml_repeat(ctx, h, ggml_new_tensor_2d(ctx, GGML_TYPE_F16, 6, 2));
    ASSERT_EQ(compute(ctx, hrep, 2), GGML_EXIT_SUCCESS);
    for (int k = 0; k < 12; ++k) EXPECT_EQ(((ggml_fp16_t *) hrep->data)[k], (ggml_fp16_t) (0x3c00 + k % 3));
}

TEST_F(Rows, GatherRowsOfEveryTableType) {
    struct ggml_tensor * table = f32_tensor(ctx, { 2, 3 }, { 0, 1, 10, 11, 20, 21 });
    // Rows come out in the order of the indices, and an index may occur twice.
    struct ggml_tensor * g = ggml_get_rows(ctx, table, ids({ 2, 0, 2 }));
    ASSERT_EQ(compute(ctx, g, 4), GGML_EXIT_SUCCESS);
    EXPECT_EQ(values(g), (std::vector<float>{ 20, 21, 0, 1, 20, 21 }));

    // The copy converts the table to F16 and is computed as a source of gh. 10 and 11 are exact in
    // half precision, so the comparison can be exact.
    struct ggml_tensor * h = ggml_cpy(ctx, table, ggml_new_tensor_2d(ctx, GGML_TYPE_F16, 2, 3));
    struct ggml_tensor * gh = ggml_get_rows(ctx, h, ids({ 1 }));
    ASSERT_EQ(compute(ctx, gh, 2), GGML_EXIT_SUCCESS);
    EXPECT_EQ(values(gh), (std::vector<float>{ 10, 11 }));

    const ggml_type_traits_t q8 = ggml_internal_get_type_traits(GGML_TYPE_Q8_0);
    ASSERT_NE(q8.from_float, nullptr) << "Q8_0 has no encoder";
    ASSERT_NE(q8.to_float, nullptr) << "Q8_0 has no decoder";
    struct ggml_tensor * f = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 32, 3);
    qv_cpu::fill_uniform(f, 3);
    struct ggml_tensor * q = ggml_new_tensor_2d(ctx, GGML_TYPE_Q8_0, 32, 3);
    // The count is in elements, not rows: 3 rows of 32 make 96.
    q8.from_float((const float *) f->data, q->data, 96);
    struct ggml_tensor * gq = ggml_get_rows(ctx, q, ids({ 2, 0, 2 }));
    ASSERT_EQ(compute(ctx, gq, 2), GGML_EXIT_SUCCESS);
    std::vector<float> decoded(96);
    // Quantization loses precision, so the gathered rows are compared with the decoded table and
    // not with f.
    q8.to_float(q->data, decoded.data(), 96);
    const auto got = values(gq);
    // Rows 2, 0, 2 are expected; row 2 starts at element 2*32 = 64 of the decoded table.
    for (int i = 0; i < 32; ++i) {
        EXPECT_EQ(got[i], decoded[64 + i]);
        EXPECT_EQ(got[32 + i], decoded[i]);
        EXPECT_EQ(got[64 + i], decoded[64 + i]);
    }
}

TEST_F(Rows, GatherIndicesMustNameARow) {
    struct ggml_tensor * table = f32_tensor(ctx, { 2, 3 }, { 0, 1, 10, 11, 20, 21 });
    // One past the last row, a negative index and a very large one. The valid 0 in front means the
    // check has to look beyond the first index. Each death test aborts in a child process, so the
    // loop continues.
    for (int32_t bad : { 3, -1, 1 << 30 }) {
        EXPECT_DEATH(compute(ctx, ggml_get_rows(ctx, table, ids({ 0, bad })), 1), "r >= 0 && r < ne01") << bad;
    }
    struct ggml_tensor * grads = f32_tensor(ctx, { 2, 2 }, { 1, 2, 3, 4 });
    struct ggml_tensor * shape = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 2, 3);
    EXPECT_DEATH(compute(ctx, ggml_get_rows_back(ctx, grads, ids({ 1, 3 }), shape), 1), "ids\\[i\\] < dst->ne\\[1\\]");
}

TEST_F(Rows, ScatterAddAccumulatesRepeatedIndices) {
    struct ggml_tensor * grads = f32_tensor(ctx, { 2, 2 }, { 1, 2, 3, 4 });
    struct ggml_tensor * shape = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 2, 3);
    // Both source rows go to row 1, which becomes { 1+3, 2+4 } = { 4, 6 }; rows 0 and 2 receive
    // nothing and must be zero.
    struct ggml_tensor * back = ggml_get_rows_back(ctx, grads, ids({ 1, 1 }), shape);
    // the result starts from garbage: INIT must clear it
    memset(back->data, 0x7f, ggml_nbytes(back));
    ASSERT_EQ(compute(ctx, back, 4), GGML_EXIT_SUCCESS);
    EXPECT_EQ(values(back), (std::vector<float>{ 0, 0, 4, 6, 0, 0 }));
}

TEST_F(Rows, DiagonalAndCausalMasks) {
    struct ggml_tensor * v = f32_tensor(ctx, { 3 }, { 1, 2, 3 });
    struct ggml_tensor * d = ggml_diag(ctx, v);
    ASSERT_EQ(compute(ctx, d, 2), GGML_EXIT_SUCCESS);
    EXPECT_EQ(values(d), (std::vector<float>{ 1, 0, 0, 0, 2, 0, 0, 0, 3 }));

    std::vector<float> ones(16 * 2, 1.0f);
    struct ggml_tensor * m = f32_tensor(ctx, { 4, 4, 2 }, ones);
    // With n_past 0 each 4 by 4 slice has six masked elements; with n_past 2 only i = 3, j = 0 is
    // left, since 3 > 0 + 2.
    for (int n_past : { 0, 2 }) {
        for (int threads : { 1, 3 }) {
            struct ggml_tensor * masked = ggml_diag_mask_inf(ctx, m, n_past);
            ASSERT_EQ(compute(ctx, masked, threads), GGML_EXIT_SUCCESS);
            for (int k = 0; k < 2; ++k)
            for (int j = 0; j < 4; ++j)
            for (int i = 0; i < 4; ++i) {
                const float want = i > j + n_past ? -INFINITY : 1.0f;
                ASSERT_EQ(at(masked, i, j, k), want) << "n_past " << n_past << " (" << i << ", " << j << ", " << k << ")";
            }
        }
    }
    EXPECT_EQ(values(m), ones); // the source is untouched

    // This variant writes into m itself, so it has to come after the check that the earlier masks
    // left m unchanged.
    struct ggml_tensor * zeroed = ggml_diag_mask_zero_inplace(ctx, m, 0);
    ASSERT_EQ(zeroed->data, m->data);
    ASSERT_EQ(compute(ctx, zeroed, 4), GGML_EXIT_SUCCESS);
    EXPECT_EQ(at(m, 3, 0), 0.0f);
    EXPECT_EQ(at(m, 0, 3), 1.0f);
}

TEST_F(Rows, SetWritesOnlyTheView) {
    struct ggml_tensor * a = f32_tensor(ctx, { 4, 2 }, { 0, 1, 2, 3, 4, 5, 6, 7 });
    struct ggml_tensor * b = f32_tensor(ctx, { 2 }, { 40, 50 });
    // The offset is in bytes. Three floats in, the two values land on elements 3 and 4, so the
    // write runs over the end of the first row into the second.
    struct ggml_tensor * copy = ggml_set_1d(ctx, a, b, 3*sizeof(float));
    ASSERT_EQ(compute(ctx, copy, 2), GGML_EXIT_SUCCESS);
    EXPECT_EQ(values(copy), (std::vector<float>{ 0, 1, 2, 40, 50, 5, 6, 7 }));
    EXPECT_EQ(values(a)[3], 3.0f);

    struct ggml_tensor * target = f32_tensor(ctx, { 4, 2 }, { 9, 9, 9, 9, 9, 9, 9, 9 });
    // The in-place form changes target, and elements 6 and 7 are its last two, so a write ending
    // exactly at the end is accepted.
    struct ggml_tensor * in_place = ggml_set_1d_inplace(ctx, target, b, 6*sizeof(float));
    ASSERT_EQ(compute(ctx, in_place, 2), GGML_EXIT_SUCCESS);
    EXPECT_EQ(values(target), (std::vector<float>{ 9, 9, 9, 9, 9, 9, 40, 50 }));
}

TEST_F(Rows, SetViewMustStayInsideTheDestination) {
    struct ggml_tensor * a = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 8);
    struct ggml_tensor * b = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 2);
    ggml_set_zero(a);
    ggml_set_zero(b);
    // last element on the last float: fits; starting at the end: refused
    EXPECT_EQ(compute(ctx, ggml_set_1d(ctx, a, b, 6*sizeof(float)), 1), GGML_EXIT_SUCCESS);
    // b has two floats. From float 7 the second would start at byte 32, which is not below the 32
    // bytes of the destination; from float 6 it starts at byte 28 and passes.
    EXPECT_DEATH(compute(ctx, ggml_set_1d(ctx, a, b, 7*sizeof(float)), 1), "< ggml_nbytes\\(dst\\)");
}

} // namespace
