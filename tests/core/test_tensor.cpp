// Tensors: strides, sizes, views, names, predicates and the op name tables.

#include "ggml-impl.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Builds small tensors in a ggml context and compares their strides, offsets, predicates and names
// with values worked out by hand. The fixture gives each test a context of its own and frees it
// afterwards, so tensors and flags set in one test do not reach the next. The death tests reuse
// the fixture under a second name and match the text of the failed assertion.
class Tensor : public testing::Test {
protected:
    void SetUp() override {
        // The pool is 1 MiB, and the NULL buffer leaves its allocation to ggml_init.
        struct ggml_init_params p = { 1 << 20, NULL, false };
        ctx = ggml_init(p);
        ASSERT_NE(ctx, nullptr);
    }
    void TearDown() override { ggml_free(ctx); }
    // TearDown also runs after the assertion in SetUp has failed, so the pointer needs a defined
    // value from the start.
    struct ggml_context * ctx = nullptr;
};

TEST_F(Tensor, StridesAndSizesFollowTheType) {
    struct ggml_tensor * q = ggml_new_tensor_2d(ctx, GGML_TYPE_Q4_0, 64, 2);
    // For a block type nb[0] is the size of a whole block, 18 bytes for 32 elements. A row of 64
    // is two blocks, 36 bytes, and two rows make 72; the padded size rounds that up to a multiple
    // of 16, which is 80.
    EXPECT_EQ(q->nb[0], 18u);
    EXPECT_EQ(q->nb[1], 36u);
    EXPECT_EQ(q->nb[2], 72u);
    EXPECT_EQ(q->nb[3], 72u);
    EXPECT_EQ(ggml_nbytes(q), 72u);
    EXPECT_EQ(ggml_nbytes_pad(q), 80u);
    EXPECT_EQ(ggml_nelements(q), 128);
    EXPECT_EQ(ggml_nrows(q), 2);
    EXPECT_EQ(ggml_element_size(q), 18u);

    struct ggml_tensor * f = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, 4, 3, 2);
    EXPECT_EQ(f->ne[3], 1);
    EXPECT_EQ(f->nb[0], 4u);
    EXPECT_EQ(f->nb[1], 16u);
    EXPECT_EQ(f->nb[2], 48u);
    EXPECT_EQ(f->nb[3], 96u);
    EXPECT_EQ(ggml_n_dims(f), 3);
    EXPECT_TRUE(ggml_is_contiguous(f));
    // With a pool that allocates, the data starts directly behind the tensor's own record.
    EXPECT_EQ(f->data, (void *)(f + 1));
    EXPECT_EQ(f->op, GGML_OP_NONE);
    EXPECT_EQ(f->backend, GGML_BACKEND_CPU);
    EXPECT_STREQ(f->name, "");
}

TEST_F(Tensor, ShapePredicates) {
    // The dimension count is the position of the last extent above 1, and at least 1, so { 5, 1,
    // 3, 1 } has 3 despite the 1 in the middle. The predicates nest: a scalar also passes as
    // vector, matrix and 3d.
    const struct { int64_t ne[4]; int n_dims; bool scalar, vector, matrix, is3d; } cases[] = {
        { { 1, 1, 1, 1 }, 1, true,  true,  true,  true  },
        { { 7, 1, 1, 1 }, 1, false, true,  true,  true  },
        { { 5, 1, 3, 1 }, 3, false, false, false, true  },
        { { 2, 3, 1, 1 }, 2, false, false, true,  true  },
        { { 1, 1, 1, 2 }, 4, false, false, false, false },
    };
    for (const auto & c : cases) {
        struct ggml_tensor * t = ggml_new_tensor(ctx, GGML_TYPE_F32, 4, c.ne);
        EXPECT_EQ(ggml_n_dims(t), c.n_dims);
        EXPECT_EQ(ggml_is_scalar(t), c.scalar);
        EXPECT_EQ(ggml_is_vector(t), c.vector);
        EXPECT_EQ(ggml_is_matrix(t), c.matrix);
        EXPECT_EQ(ggml_is_3d(t), c.is3d);
    }

    struct ggml_tensor * a = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 3, 2);
    struct ggml_tensor * t = ggml_view_tensor(ctx, a);
    // Extents and strides are swapped together, which transposes without moving data: ne 3,2 with
    // nb 4,12 becomes ne 2,3 with nb 12,4. The view has its own header, so a keeps its order, as
    // the last check shows.
    std::swap(t->ne[0], t->ne[1]);
    std::swap(t->nb[0], t->nb[1]);
    EXPECT_FALSE(ggml_is_contiguous(t));
    EXPECT_TRUE(ggml_is_transposed(t));
    EXPECT_TRUE(ggml_is_permuted(t));
    EXPECT_FALSE(ggml_is_permuted(a));

    struct ggml_tensor * b = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 6, 4);
    // Repeating needs each extent of b to be a multiple of a's: 6 of 3 and 4 of 2. Repeating rows
    // also needs equal row lengths, and 3 is not 6.
    EXPECT_TRUE(ggml_can_repeat(a, b));
    EXPECT_FALSE(ggml_can_repeat_rows(a, b));
    EXPECT_FALSE(ggml_are_same_shape(a, b));
}

TEST_F(Tensor, ViewsReferToTheOwnerOfTheData) {
    struct ggml_tensor * w = ggml_set_name(ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 16), "w");
    struct ggml_tensor * v = ggml_new_tensor_impl(ctx, GGML_TYPE_F32, 1, (const int64_t[]){ 8 }, w, 16);
    // A view of a view is resolved to the tensor that owns the data, and the offsets add up: 16
    // bytes into w plus 8 into v gives 24.
    struct ggml_tensor * vv = ggml_new_tensor_impl(ctx, GGML_TYPE_F32, 1, (const int64_t[]){ 4 }, v, 8);
    EXPECT_EQ(vv->view_src, w);
    EXPECT_EQ(vv->view_offs, 24u);
    EXPECT_EQ(vv->data, (char *) w->data + 24);

    struct ggml_tensor * whole = ggml_view_tensor(ctx, v);
    EXPECT_EQ(whole->view_src, w);
    EXPECT_EQ(whole->view_offs, 16u);
    EXPECT_STREQ(ggml_view_tensor(ctx, w)->name, "w (view)");

    // a view's data never takes pool memory beyond its record
    const size_t before = ggml_used_mem(ctx);
    ggml_view_tensor(ctx, w);
    EXPECT_EQ(ggml_used_mem(ctx) - before, ggml_tensor_overhead());
}

TEST_F(Tensor, NoAllocAndEmptyTensorsHaveNoData) {
    // This comes before no_alloc is set; afterwards a null pointer would say nothing about the
    // empty shape.
    EXPECT_EQ(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 0, 5)->data, nullptr);
    ggml_set_no_alloc(ctx, true);
    EXPECT_EQ(ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 10)->data, nullptr);

    struct ggml_tensor * d = ggml_dup_tensor(ctx, ggml_new_tensor_3d(ctx, GGML_TYPE_F16, 2, 3, 4));
    EXPECT_EQ(d->type, GGML_TYPE_F16);
    EXPECT_EQ(d->ne[2], 4);
    EXPECT_EQ(d->data, nullptr);
}

TEST_F(Tensor, NamesKeepAtMost63Characters) {
    struct ggml_tensor * t = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 1);
    const std::string long_name(70, 'x');
    EXPECT_EQ(ggml_set_name(t, long_name.c_str()), t);
    // The name field has room for 63 characters and the terminator. Longer names are cut, and the
    // formatted one loses its number too, since the 70 characters before it already fill the
    // field.
    EXPECT_EQ(std::string(ggml_get_name(t)), std::string(63, 'x'));
    ggml_format_name(t, "%s.%d", long_name.c_str(), 7);
    EXPECT_EQ(std::string(ggml_get_name(t)), std::string(63, 'x'));
    ggml_format_name(t, "blk.%d.attn_q", 12);
    EXPECT_STREQ(ggml_get_name(t), "blk.12.attn_q");
}

TEST_F(Tensor, OpNamesAndDescriptions) {
    EXPECT_STREQ(ggml_op_name(GGML_OP_MUL_MAT), "MUL_MAT");
    EXPECT_STREQ(ggml_op_symbol(GGML_OP_SET), "y-\\>view(x)");
    EXPECT_STREQ(ggml_op_symbol(GGML_OP_SQRT), "\xE2\x88\x9Ax");
    EXPECT_STREQ(ggml_op_name(GGML_OP_CROSS_ENTROPY_LOSS_BACK), "CROSS_ENTROPY_LOSS_BACK");
    EXPECT_STREQ(ggml_op_symbol(GGML_OP_CROSS_ENTROPY_LOSS_BACK), "cross_entropy_loss_back(x,y)");
    EXPECT_STREQ(ggml_unary_op_name(GGML_UNARY_OP_GELU_QUICK), "GELU_QUICK");

    struct ggml_tensor * t = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 1);
    t->op = GGML_OP_UNARY;
    // The unary operation is stored in parameter slot 0, and reading it back requires op to be
    // GGML_OP_UNARY already. Once op changes, the description comes from op alone and the value
    // left in the slot is ignored.
    ggml_set_op_params_i32(t, 0, GGML_UNARY_OP_GELU);
    EXPECT_EQ(ggml_get_unary_op(t), GGML_UNARY_OP_GELU);
    EXPECT_STREQ(ggml_op_desc(t), "GELU");
    t->op = GGML_OP_MUL_MAT;
    EXPECT_STREQ(ggml_op_desc(t), "MUL_MAT");
}

using TensorDeathTest = Tensor;

// Each statement dies in a child process, so the context here stays usable for the next one. Code
// 4 is a retired type with block size 0, 99 is past the table, and 33 elements do not fill whole
// blocks of 32.
TEST_F(TensorDeathTest, InvalidCreationIsRefused) {
    EXPECT_DEATH(ggml_get_unary_op(ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 1)), "tensor->op == GGML_OP_UNARY");
    EXPECT_DEATH(ggml_new_tensor_1d(ctx, (enum ggml_type) 4, 32), "ggml_type_is_valid");
    EXPECT_DEATH(ggml_new_tensor_1d(ctx, (enum ggml_type) 99, 32), "ggml_type_is_valid");
    EXPECT_DEATH(ggml_new_tensor_1d(ctx, GGML_TYPE_Q4_0, 33), "ggml_blck_size");
    EXPECT_DEATH(ggml_new_tensor(ctx, GGML_TYPE_F32, 5, (const int64_t[]){ 1, 1, 1, 1, 1 }), "n_dims");
    EXPECT_DEATH(ggml_new_tensor_1d(ctx, GGML_TYPE_F32, -1), "ne\\[i\\] >= 0");

    struct ggml_tensor * w = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 4);
    // Four floats take 16 bytes, so starting 4 bytes in would end at 20, past the 16 that w holds.
    EXPECT_DEATH(ggml_new_tensor_impl(ctx, GGML_TYPE_F32, 1, (const int64_t[]){ 4 }, w, 4),
                 "view_src == NULL \\|\\| data_size \\+ view_offs <= ggml_nbytes\\(view_src\\)");
}

} // namespace
