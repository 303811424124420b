// Op constructors of the first-generation library: the result of every
// constructor (op, type, shape, fresh data or a view, sources), the gradient
// flags, the order in which results and their parameters fill the pool, and
// representative fatal checks.

#include "v1-test-util.h"

#include <stdio.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

namespace {

// Builds nodes through the op constructors in one pool and inspects the records they leave: op,
// type, shape, strides, data address, sources and gradient. The fixture supplies two makers of
// operands, one with real pool data and one with records alone, and a check that tells fresh data
// from a view by address. A table drives the broad test, and later tests pin down product shapes,
// parameter tensors and gradients. Addresses are compared to the byte, so the order in which a
// test creates tensors and switches the scratch buffer is part of what it checks.
class V1Ops : public testing::Test {
protected:
    // The largest result is the {50400, 7} product, 50400*7*4 = 1411200 bytes of F32 data. Its
    // operands come from shape() and cost the pool their records alone.
    V1Context ctx{ 8 << 20 }; // room for a product of model size

    // The number of sizes passed becomes n_dims, so { 4 } and { 4, 1 } give different tensors
    // although both hold four elements.
    struct ggml_v1_tensor * t(enum ggml_v1_type type, std::vector<int32_t> ne) {
        struct ggml_v1_tensor * r = ggml_v1_new_tensor(ctx, type, (int) ne.size(), ne.data());
        // An EXPECT, since the ASSERT macros return without a value and so do not compile in a
        // function that returns a pointer. A failed allocation is reported here and the null still
        // reaches the caller.
        EXPECT_NE(r, nullptr);
        return r;
    }
    // A record only, over memory that is never touched: shapes of real model size.
    struct ggml_v1_tensor * shape(std::vector<int32_t> ne) {
        // The record keeps this address, so the buffer has to outlive the call. Passing a data
        // pointer also keeps the pool from setting data aside for the tensor, which is why the
        // stated sizes may exceed it.
        static char nowhere[16];
        return ggml_v1_new_tensor_impl(ctx, GGML_V1_TYPE_F32, (int) ne.size(), ne.data(), nowhere);
    }
    // The data area right after the record: a tensor with pool data of its own.
    static bool owns_pool_data(const struct ggml_v1_tensor * r) {
        // A view carries the address of its source's data and fails this comparison. So does a
        // tensor whose data went to the scratch buffer.
        return r->data == (const char *) r + GGML_V1_TENSOR_SIZE;
    }
};

// Where a result's data must lie: in the pool behind its own record, in the first source, or in
// the second source, as for a copy into its destination.
enum class form { fresh, view_src0, view_src1 };

// One row of the constructor table. The strides may be left out where they follow from type and
// shape, and the other fields state the expected record in full.
struct constructor_case {
    const char * name;
    // Receives the whole source array and picks its operands by index, so constructors with one to
    // five operands fit the same signature.
    std::function<struct ggml_v1_tensor * (struct ggml_v1_context *, struct ggml_v1_tensor * const *)> make;
    enum ggml_v1_op   op;
    enum ggml_v1_type type;
    int               n_dims;
    int32_t           ne[4];
    form              data;
    // In bytes: view_1d starts 8 bytes in, which is two F32 elements, and view_2d starts 4 bytes
    // in, one element.
    size_t            offset;   // of a view's data from its source's
    // A zero in nb[0] selects the dense strides, which works as a marker because an element stride
    // is at least the element's size. Rows whose strides are not dense have to give all four.
    size_t            nb[4];    // all zero: dense strides
    // For repeat this is the tensor that lends its shape, and for the copies it is the
    // destination.
    int               src1;     // index into the sources, -1 for none
};

// Runs each table row against the same eleven sources. None of them is a parameter, so no result
// may carry a gradient.
TEST_F(V1Ops, EveryConstructorRecordsItsOpShapeDataAndSources) {
    // 0 m, 1 m2: F32 {4, 3}; 2 v: F32 {4}; 3 s: F32 {1}; 4 h: F16 {4, 3}; 5 idx: I32 {2};
    // 6 kernel F32 {3, 4, 2}; 7 signal F32 {5, 4}; 8 q F32 {8, 5, 2}; 9 k F32 {8, 6, 2}; 10 F32 {12}
    struct ggml_v1_tensor * const src[] = {
        t(GGML_V1_TYPE_F32, { 4, 3 }), t(GGML_V1_TYPE_F32, { 4, 3 }), t(GGML_V1_TYPE_F32, { 4 }),
        t(GGML_V1_TYPE_F32, { 1 }),    t(GGML_V1_TYPE_F16, { 4, 3 }), t(GGML_V1_TYPE_I32, { 2 }),
        t(GGML_V1_TYPE_F32, { 3, 4, 2 }), t(GGML_V1_TYPE_F32, { 5, 4 }), t(GGML_V1_TYPE_F32, { 8, 5, 2 }),
        t(GGML_V1_TYPE_F32, { 8, 6, 2 }), t(GGML_V1_TYPE_F32, { 12 }),
    };
    using S = struct ggml_v1_tensor * const *;
    const auto F32 = GGML_V1_TYPE_F32;
    // Two rows show how strides follow the axes. The kernel {3, 4, 2} has strides {4, 12, 48, 96};
    // permute(2, 0, 1, 3) sends source axis 0 to axis 2, 1 to 0 and 2 to 1, giving shape {4, 2, 3}
    // and strides {12, 48, 4, 96}. view_2d takes two rows of two elements with a row stride of 16,
    // so its outer strides are 16*2 = 32. Note that scale and soft_max yield views even without
    // the inplace suffix.
    const constructor_case cases[] = {
        { "dup", [](struct ggml_v1_context * x, S s) { return ggml_v1_dup(x, s[0]); }, GGML_V1_OP_DUP, F32, 2, { 4, 3, 1, 1 }, form::fresh, 0, {}, -1 },
        { "dup_inplace", [](struct ggml_v1_context * x, S s) { return ggml_v1_dup_inplace(x, s[0]); }, GGML_V1_OP_DUP, F32, 2, { 4, 3, 1, 1 }, form::view_src0, 0, {}, -1 },
        { "add", [](struct ggml_v1_context * x, S s) { return ggml_v1_add(x, s[0], s[1]); }, GGML_V1_OP_ADD, F32, 2, { 4, 3, 1, 1 }, form::fresh, 0, {}, 1 },
        { "add_inplace", [](struct ggml_v1_context * x, S s) { return ggml_v1_add_inplace(x, s[0], s[1]); }, GGML_V1_OP_ADD, F32, 2, { 4, 3, 1, 1 }, form::view_src0, 0, {}, 1 },
        { "sub", [](struct ggml_v1_context * x, S s) { return ggml_v1_sub(x, s[0], s[1]); }, GGML_V1_OP_SUB, F32, 2, { 4, 3, 1, 1 }, form::fresh, 0, {}, 1 },
        { "mul_inplace", [](struct ggml_v1_context * x, S s) { return ggml_v1_mul_inplace(x, s[0], s[1]); }, GGML_V1_OP_MUL, F32, 2, { 4, 3, 1, 1 }, form::view_src0, 0, {}, 1 },
        { "div", [](struct ggml_v1_context * x, S s) { return ggml_v1_div(x, s[0], s[1]); }, GGML_V1_OP_DIV, F32, 2, { 4, 3, 1, 1 }, form::fresh, 0, {}, 1 },
        { "sqr", [](struct ggml_v1_context * x, S s) { return ggml_v1_sqr(x, s[4]); }, GGML_V1_OP_SQR, GGML_V1_TYPE_F16, 2, { 4, 3, 1, 1 }, form::fresh, 0, {}, -1 },
        { "sqrt_inplace", [](struct ggml_v1_context * x, S s) { return ggml_v1_sqrt_inplace(x, s[0]); }, GGML_V1_OP_SQRT, F32, 2, { 4, 3, 1, 1 }, form::view_src0, 0, {}, -1 },
        { "abs", [](struct ggml_v1_context * x, S s) { return ggml_v1_abs(x, s[2]); }, GGML_V1_OP_ABS, F32, 1, { 4, 1, 1, 1 }, form::fresh, 0, {}, -1 },
        { "sgn", [](struct ggml_v1_context * x, S s) { return ggml_v1_sgn(x, s[0]); }, GGML_V1_OP_SGN, F32, 2, { 4, 3, 1, 1 }, form::fresh, 0, {}, -1 },
        { "neg_inplace", [](struct ggml_v1_context * x, S s) { return ggml_v1_neg_inplace(x, s[0]); }, GGML_V1_OP_NEG, F32, 2, { 4, 3, 1, 1 }, form::view_src0, 0, {}, -1 },
        { "step", [](struct ggml_v1_context * x, S s) { return ggml_v1_step(x, s[0]); }, GGML_V1_OP_STEP, F32, 2, { 4, 3, 1, 1 }, form::fresh, 0, {}, -1 },
        { "relu", [](struct ggml_v1_context * x, S s) { return ggml_v1_relu(x, s[0]); }, GGML_V1_OP_RELU, F32, 2, { 4, 3, 1, 1 }, form::fresh, 0, {}, -1 },
        { "gelu_inplace", [](struct ggml_v1_context * x, S s) { return ggml_v1_gelu_inplace(x, s[0]); }, GGML_V1_OP_GELU, F32, 2, { 4, 3, 1, 1 }, form::view_src0, 0, {}, -1 },
        { "sum", [](struct ggml_v1_context * x, S s) { return ggml_v1_sum(x, s[4]); }, GGML_V1_OP_SUM, GGML_V1_TYPE_F16, 1, { 1, 1, 1, 1 }, form::fresh, 0, {}, -1 },
        { "mean", [](struct ggml_v1_context * x, S s) { return ggml_v1_mean(x, s[4]); }, GGML_V1_OP_MEAN, F32, 2, { 1, 3, 1, 1 }, form::fresh, 0, {}, -1 },
        { "repeat", [](struct ggml_v1_context * x, S s) { return ggml_v1_repeat(x, s[2], s[0]); }, GGML_V1_OP_REPEAT, F32, 2, { 4, 3, 1, 1 }, form::fresh, 0, {}, 0 },
        { "norm", [](struct ggml_v1_context * x, S s) { return ggml_v1_norm(x, s[0]); }, GGML_V1_OP_NORM, F32, 2, { 4, 3, 1, 1 }, form::fresh, 0, {}, -1 },
        { "norm_inplace", [](struct ggml_v1_context * x, S s) { return ggml_v1_norm_inplace(x, s[0]); }, GGML_V1_OP_NORM, F32, 2, { 4, 3, 1, 1 }, form::view_src0, 0, {}, -1 },
        { "mul_mat", [](struct ggml_v1_context * x, S s) { return ggml_v1_mul_mat(x, s[0], s[1]); }, GGML_V1_OP_MUL_MAT, F32, 2, { 3, 3, 1, 1 }, form::fresh, 0, {}, 1 },
        { "scale", [](struct ggml_v1_context * x, S s) { return ggml_v1_scale(x, s[0], s[3]); }, GGML_V1_OP_SCALE, F32, 2, { 4, 3, 1, 1 }, form::view_src0, 0, {}, 3 },
        { "scale_inplace", [](struct ggml_v1_context * x, S s) { return ggml_v1_scale_inplace(x, s[0], s[3]); }, GGML_V1_OP_SCALE, F32, 2, { 4, 3, 1, 1 }, form::view_src0, 0, {}, 3 },
        { "cpy", [](struct ggml_v1_context * x, S s) { return ggml_v1_cpy(x, s[0], s[4]); }, GGML_V1_OP_CPY, GGML_V1_TYPE_F16, 2, { 4, 3, 1, 1 }, form::view_src1, 0, {}, 4 },
        { "cpy_inplace", [](struct ggml_v1_context * x, S s) { return ggml_v1_cpy_inplace(x, s[4], s[0]); }, GGML_V1_OP_CPY, F32, 2, { 4, 3, 1, 1 }, form::view_src1, 0, {}, 0 },
        { "reshape", [](struct ggml_v1_context * x, S s) { return ggml_v1_reshape(x, s[0], s[10]); }, GGML_V1_OP_RESHAPE, F32, 1, { 12, 1, 1, 1 }, form::view_src0, 0, {}, -1 },
        { "reshape_2d", [](struct ggml_v1_context * x, S s) { return ggml_v1_reshape_2d(x, s[0], 6, 2); }, GGML_V1_OP_RESHAPE, F32, 2, { 6, 2, 1, 1 }, form::view_src0, 0, {}, -1 },
        { "reshape_3d", [](struct ggml_v1_context * x, S s) { return ggml_v1_reshape_3d(x, s[4], 2, 3, 2); }, GGML_V1_OP_RESHAPE, GGML_V1_TYPE_F16, 3, { 2, 3, 2, 1 }, form::view_src0, 0, {}, -1 },
        { "view_1d", [](struct ggml_v1_context * x, S s) { return ggml_v1_view_1d(x, s[0], 5, 8); }, GGML_V1_OP_VIEW, F32, 1, { 5, 1, 1, 1 }, form::view_src0, 8, {}, -1 },
        { "view_2d", [](struct ggml_v1_context * x, S s) { return ggml_v1_view_2d(x, s[0], 2, 2, 16, 4); }, GGML_V1_OP_VIEW, F32, 2, { 2, 2, 1, 1 }, form::view_src0, 4, { 4, 16, 32, 32 }, -1 },
        { "permute", [](struct ggml_v1_context * x, S s) { return ggml_v1_permute(x, s[6], 2, 0, 1, 3); }, GGML_V1_OP_PERMUTE, F32, 3, { 4, 2, 3, 1 }, form::view_src0, 0, { 12, 48, 4, 96 }, -1 },
        { "transpose", [](struct ggml_v1_context * x, S s) { return ggml_v1_transpose(x, s[0]); }, GGML_V1_OP_TRANSPOSE, F32, 2, { 3, 4, 1, 1 }, form::view_src0, 0, { 16, 4, 48, 48 }, -1 },
        { "get_rows", [](struct ggml_v1_context * x, S s) { return ggml_v1_get_rows(x, s[4], s[5]); }, GGML_V1_OP_GET_ROWS, F32, 2, { 4, 2, 1, 1 }, form::fresh, 0, {}, 5 },
        { "soft_max", [](struct ggml_v1_context * x, S s) { return ggml_v1_soft_max(x, s[0]); }, GGML_V1_OP_SOFT_MAX, F32, 2, { 4, 3, 1, 1 }, form::view_src0, 0, {}, -1 },
        { "conv_1d_1s", [](struct ggml_v1_context * x, S s) { return ggml_v1_conv_1d_1s(x, s[6], s[7]); }, GGML_V1_OP_CONV_1D_1S, F32, 2, { 5, 2, 1, 1 }, form::fresh, 0, {}, 7 },
        { "conv_1d_2s", [](struct ggml_v1_context * x, S s) { return ggml_v1_conv_1d_2s(x, s[6], s[7]); }, GGML_V1_OP_CONV_1D_2S, F32, 2, { 2, 2, 1, 1 }, form::fresh, 0, {}, 7 },
        { "flash_ff", [](struct ggml_v1_context * x, S s) { return ggml_v1_flash_ff(x, s[8], s[9], s[0], s[1], s[2]); }, GGML_V1_OP_FLASH_FF, F32, 4, { 8, 5, 2, 1 }, form::fresh, 0, {}, 9 },
    };

    for (const constructor_case & c : cases) {
        SCOPED_TRACE(c.name);
        // A constructor records a node and computes nothing, so the in-place rows leave the shared
        // sources usable for the rows after them.
        struct ggml_v1_tensor * r = c.make(ctx, src);
        // Stops the whole test, because the checks below dereference the result.
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->op, c.op);
        EXPECT_EQ(r->type, c.type);
        EXPECT_EQ(r->n_dims, c.n_dims);
        for (int i = 0; i < 4; i++) {
            EXPECT_EQ(r->ne[i], c.ne[i]) << "ne[" << i << "]";
        }
        // The remaining entries start at zero and are filled from the result's own sizes. For
        // reshape_3d, F16 of {2, 3, 2}, this gives 2, 4, 12 and 24.
        size_t dense[4] = { ggml_v1_type_size(c.type) };
        dense[1] = dense[0]*r->ne[0];
        dense[2] = dense[1]*r->ne[1];
        dense[3] = dense[2]*r->ne[2];
        for (int i = 0; i < 4; i++) {
            EXPECT_EQ(r->nb[i], c.nb[0] == 0 ? dense[i] : c.nb[i]) << "nb[" << i << "]";
        }
        // The three forms exclude one another: fresh data sits behind the result's record, while a
        // view must share its source's address, shifted by the row's offset.
        switch (c.data) {
            case form::fresh:     EXPECT_TRUE(owns_pool_data(r)); break;
            // Goes through the recorded src0 because the viewed source differs by row: reshape_3d
            // views source 4 and permute views source 6. The cast makes the offset count in bytes.
            case form::view_src0: EXPECT_EQ(r->data, (char *) r->src0->data + c.offset); break;
            case form::view_src1: EXPECT_EQ(r->data, r->src1->data); break;
        }
        EXPECT_NE(r->src0, nullptr);
        EXPECT_EQ(r->src1, c.src1 < 0 ? nullptr : src[c.src1]);
        EXPECT_EQ(r->grad, nullptr);
        EXPECT_FALSE(r->is_param);
        // flash_ff has five operands. Three of them do not fit into src0 and src1 and go to the
        // opt slots, so its opt[0] is in use, while opt[3] has to stay empty here too.
        if (c.op != GGML_V1_OP_FLASH_FF) {
            EXPECT_EQ(r->opt[0], nullptr);
        }
        EXPECT_EQ(r->opt[3], nullptr);
    }
}

// With a of {n, ra, ...} and b of {n, rb, ...} the product is {ra, rb, ...}: the shared row length
// disappears and the outer sizes carry over. The third row pairs 3 dimensions with 4 and expects
// 3.
TEST_F(V1Ops, MatrixProductsTakeTheRowsOfBothAndTheSmallerDimensionCount) {
    struct row {
        std::vector<int32_t> a, b;
        int                  n_dims;
        int32_t              ne[4];
    } rows[] = {
        { { 4096, 50400 }, { 4096, 7 }, 2, { 50400, 7, 1, 1 } },
        { { 64, 7, 16 }, { 64, 5, 16 }, 3, { 7, 5, 16, 1 } },
        { { 64, 7, 16 }, { 64, 5, 16, 1 }, 3, { 7, 5, 16, 1 } },
        { { 64, 7, 3, 2 }, { 64, 1, 3, 2 }, 4, { 7, 1, 3, 2 } },
    };
    for (const row & r : rows) {
        // Operands without data are enough, since the constructor reads sizes and not elements.
        // With real data the first one alone would need 4096*50400*4 = 825753600 bytes.
        struct ggml_v1_tensor * m = ggml_v1_mul_mat(ctx, shape(r.a), shape(r.b));
        EXPECT_EQ(m->type, GGML_V1_TYPE_F32);
        EXPECT_EQ(m->n_dims, r.n_dims);
        for (int i = 0; i < 4; i++) {
            EXPECT_EQ(m->ne[i], r.ne[i]) << i;
        }
    }
}

// Ops with integer parameters pack them into an I32 tensor and pass it as a source. The steps
// depend on each other: the rope part relies on the mask having left the scratch buffer untouched.
TEST_F(V1Ops, ParameterTensorsTravelInTheSourcesAndFillThePoolInOrder) {
    alignas(16) static char scratch[256];
    struct ggml_v1_tensor * x = t(GGML_V1_TYPE_F32, { 8, 3 });
    // Set after x is created, so that x has its data in the pool and the scratch buffer is still
    // empty for the parameters.
    ggml_v1_set_scratch(ctx, { 0, sizeof(scratch), scratch });

    // the mask's n_past always sits in the pool, right after the view
    struct ggml_v1_tensor * masked = ggml_v1_diag_mask_inf(ctx, x, 2);
    struct ggml_v1_tensor * n_past = masked->src1;
    EXPECT_EQ(masked->data, x->data);
    // The mask result is a view and takes no data, so the next object header follows its record
    // directly and the parameter's record comes after that header.
    EXPECT_EQ((char *) n_past, (char *) masked + GGML_V1_TENSOR_SIZE + GGML_V1_OBJECT_SIZE);
    EXPECT_TRUE(owns_pool_data(n_past));
    EXPECT_EQ(n_past->type, GGML_V1_TYPE_I32);
    EXPECT_EQ(ggml_v1_get_i32_1d(n_past, 0), 2);
    // The scratch buffer was active during the call, so an offset of zero shows that the
    // parameter's data bypassed it.
    EXPECT_EQ(ctx.ctx->scratch.offs, 0u);

    // the rope parameters {n_past, n_dims, mode} follow the view, their data in the scratch
    struct ggml_v1_tensor * rope = ggml_v1_rope(ctx, x, 5, 4, 1);
    struct ggml_v1_tensor * p = rope->src1;
    EXPECT_EQ(rope->op, GGML_V1_OP_ROPE);
    EXPECT_EQ(rope->data, x->data);
    EXPECT_EQ((char *) p, (char *) rope + GGML_V1_TENSOR_SIZE + GGML_V1_OBJECT_SIZE);
    // The rope parameters are the first thing to land in the scratch buffer, hence its very start.
    // This holds only because the mask used none of it.
    EXPECT_EQ(p->data, (void *) scratch);
    EXPECT_EQ(p->ne[0], 3);
    EXPECT_EQ(((int32_t *) p->data)[0], 5);
    EXPECT_EQ(((int32_t *) p->data)[1], 4);
    EXPECT_EQ(((int32_t *) p->data)[2], 1);
    // Switches the scratch buffer off again, so that the tensors below and the attention results
    // put their data in the pool, as the address check in the loop expects.
    ggml_v1_set_scratch(ctx, { 0, 0, NULL });

    // the attention result comes first, then its mask flag
    struct ggml_v1_tensor * q = t(GGML_V1_TYPE_F32, { 8, 5, 2 });
    struct ggml_v1_tensor * k = t(GGML_V1_TYPE_F32, { 8, 6, 2 });
    struct ggml_v1_tensor * v = t(GGML_V1_TYPE_F32, { 6, 8, 2 });
    for (bool m : { true, false }) {
        struct ggml_v1_tensor * fa = ggml_v1_flash_attn(ctx, q, k, v, m);
        // Four dimensions although q has three; the sizes still follow q.
        EXPECT_EQ(fa->n_dims, 4);
        EXPECT_EQ(fa->ne[1], 5);
        EXPECT_EQ(fa->src0, q);
        EXPECT_EQ(fa->src1, k);
        EXPECT_EQ(fa->opt[0], v);
        // The result has q's shape, 8*5*2 = 80 floats or 320 bytes. That is a multiple of 16 and
        // needs no padding, so the flag's object header follows at once and its record after that.
        EXPECT_EQ((char *) fa->opt[1], (char *) fa->data + 320 + GGML_V1_OBJECT_SIZE);
        EXPECT_EQ(ggml_v1_get_i32_1d(fa->opt[1], 0), m ? 1 : 0);
    }
}

// A result gets a gradient when the plain form of an op meets a source that has one. Here a is a
// parameter and b is not, so each row's outcome follows from its form and from which of the two it
// uses.
TEST_F(V1Ops, PlainFormsOfDifferentiableOpsGetAGradientTheOthersDoNot) {
    struct ggml_v1_tensor * a = t(GGML_V1_TYPE_F32, { 4, 3 });
    struct ggml_v1_tensor * b = t(GGML_V1_TYPE_F32, { 4, 3 });
    // Must come before the constructors below, since they look at the source's gradient at the
    // moment the node is made.
    ggml_v1_set_param(ctx, a);
    EXPECT_TRUE(a->is_param);
    ASSERT_NE(a->grad, nullptr);
    EXPECT_TRUE(ggml_v1_are_same_shape(a->grad, a));
    // The gradient has storage of its own; sharing it would let gradient writes overwrite the
    // parameter's values.
    EXPECT_NE(a->grad->data, a->data);

    // Lambdas rather than finished tensors, so that each node is created under its own trace and
    // its gradient is the next object in the pool.
    const std::pair<const char *, std::function<struct ggml_v1_tensor * ()>> with_grad[] = {
        { "add", [&] { return ggml_v1_add(ctx, b, a); } },   // the second operand's gradient counts too
        { "dup", [&] { return ggml_v1_dup(ctx, a); } },
        { "gelu", [&] { return ggml_v1_gelu(ctx, a); } },
        { "sum", [&] { return ggml_v1_sum(ctx, a); } },
        { "repeat", [&] { return ggml_v1_repeat(ctx, a, b); } }, // same shape, but a gradient: a node
        { "mul_mat", [&] { return ggml_v1_mul_mat(ctx, b, a); } },
    };
    for (const auto & c : with_grad) {
        SCOPED_TRACE(c.first);
        struct ggml_v1_tensor * r = c.second();
        ASSERT_NE(r->grad, nullptr);
        // Matters for repeat, which hands back its argument when the shapes match and there is no
        // gradient to track.
        EXPECT_NE(r, a);
        EXPECT_TRUE(ggml_v1_are_same_shape(r->grad, r));
        // A fresh gradient is a plain tensor, not yet the result of an operation. Its address
        // follows from the padded data: sum holds 4 bytes, padded to 16, and the next header comes
        // after those.
        EXPECT_EQ(r->grad->op, GGML_V1_OP_NONE);
        // created right after the result
        EXPECT_EQ((char *) r->grad, (char *) r->data + GGML_V1_PAD(ggml_v1_nbytes(r), 16) + GGML_V1_OBJECT_SIZE);
    }

    // The in-place rows use a, which has a gradient, and still get none. The last two rows use
    // plain forms but reach b alone, which is no parameter.
    const std::pair<const char *, std::function<struct ggml_v1_tensor * ()>> without_grad[] = {
        { "add_inplace", [&] { return ggml_v1_add_inplace(ctx, a, b); } },
        { "relu_inplace", [&] { return ggml_v1_relu_inplace(ctx, a); } },
        { "norm_inplace", [&] { return ggml_v1_norm_inplace(ctx, a); } },
        { "scale_inplace", [&] { return ggml_v1_scale_inplace(ctx, a, ggml_v1_new_f32(ctx, 2.0f)); } },
        { "cpy_inplace", [&] { return ggml_v1_cpy_inplace(ctx, a, b); } },
        { "sum", [&] { return ggml_v1_sum(ctx, b); } },
        { "mul_mat", [&] { return ggml_v1_mul_mat(ctx, b, b); } },
    };
    for (const auto & c : without_grad) {
        SCOPED_TRACE(c.first);
        EXPECT_EQ(c.second()->grad, nullptr);
    }

    // no gradient and the same shape: no node at all
    const int n = ctx.ctx->n_objects;
    EXPECT_EQ(ggml_v1_repeat(ctx, b, b), b);
    // The unchanged object count shows that the call did not even create a node and discard it.
    EXPECT_EQ(ctx.ctx->n_objects, n);
}

using V1OpsDeathTest = V1Ops;

// The name ending in DeathTest makes GoogleTest run this suite ahead of the ordinary ones. Each
// death statement runs in a child process, so a and the pool stay as they are here and serve the
// next check.
TEST_F(V1OpsDeathTest, OpsWithoutAGradientRuleRejectSourcesWithGradients) {
    struct ggml_v1_tensor * a = t(GGML_V1_TYPE_F32, { 4, 3 });
    struct ggml_v1_tensor * s = ggml_v1_new_f32(ctx, 2.0f);
    ggml_v1_set_param(ctx, a);
    // These constructors have no gradient rule and stop as soon as the source has a gradient,
    // which is the assertion on a literal false.
    EXPECT_DEATH(ggml_v1_mean(ctx, a), v1_assert_regex("false"));
    EXPECT_DEATH(ggml_v1_scale(ctx, a, s), v1_assert_regex("false"));
    EXPECT_DEATH(ggml_v1_transpose(ctx, a), v1_assert_regex("false"));
    // the argument check comes before the gradient check
    EXPECT_DEATH(ggml_v1_rope(ctx, a, -1, 4, 0), v1_assert_regex("n_past >= 0"));
    // A tensor can become a parameter once; the second call finds the gradient that the first one
    // made.
    EXPECT_DEATH(ggml_v1_set_param(ctx, a), v1_assert_regex("tensor->grad == NULL"));
}

TEST_F(V1OpsDeathTest, ShapesAndAxesAreCheckedInOrder) {
    struct ggml_v1_tensor * a = t(GGML_V1_TYPE_F32, { 64, 16, 7, 1 });
    // The third axis is 4, one past the valid range of 0 to 3.
    EXPECT_DEATH(ggml_v1_permute(ctx, a, 0, 1, 4, 3), v1_assert_regex("axis2 >= 0 && axis2 < GGML_V1_MAX_DIMS"));
    // Here the axes are in range but 1 is named twice, so the call passes the range checks and
    // fails on distinctness.
    EXPECT_DEATH(ggml_v1_permute(ctx, a, 0, 1, 2, 1), v1_assert_regex("axis1 != axis3"));
    // Row lengths agree at 64, but the outer size is 1 against 16, and a product does not
    // broadcast over it.
    EXPECT_DEATH(ggml_v1_mul_mat(ctx, shape({ 64, 7 }), shape({ 64, 5, 16 })), v1_assert_regex("ggml_v1_can_mul_mat(a, b)"));
    // a half-precision second operand, on the row path and the transposed one
    struct ggml_v1_tensor * h = t(GGML_V1_TYPE_F16, { 64, 5 });
    EXPECT_DEATH(ggml_v1_mul_mat(ctx, t(GGML_V1_TYPE_F16, { 64, 7 }), h), v1_assert_regex("b->type == GGML_V1_TYPE_F32"));
    // Transposing {7, 64} gives {64, 7}, so the row lengths match, the shape check passes and the
    // type of the second operand is what stops the call.
    EXPECT_DEATH(ggml_v1_mul_mat(ctx, ggml_v1_transpose(ctx, t(GGML_V1_TYPE_F32, { 7, 64 })), h),
                 v1_assert_regex("b->type == GGML_V1_TYPE_F32"));

    // Swaps axes 1 and 2: a has strides {4, 256, 4096, 28672}, so the result of {64, 7, 16, 1}
    // steps 4096 bytes along axis 1 and 256 along axis 2.
    struct ggml_v1_tensor * p = ggml_v1_permute(ctx, a, 0, 2, 1, 3);
    EXPECT_EQ(p->ne[1], 7);
    EXPECT_EQ(p->ne[2], 16);
    EXPECT_EQ(p->nb[1], a->nb[2]);
    EXPECT_EQ(p->nb[2], a->nb[1]);
    // The element count fits, 64*112 = 64*16*7 = 7168, which leaves the broken memory order as the
    // reason for the refusal.
    EXPECT_DEATH(ggml_v1_reshape_2d(ctx, p, 64, 112), v1_assert_regex("ggml_v1_is_contiguous(a)"));
}

// Fills the pool to the last byte and checks the full text that a failed allocation prints.
TEST(V1OpsFullDeathTest, AResultThatDoesNotFitStopsNamingTheContext) {
    // room for a, its gradient and one more tensor of their size: the gradient of gelu(a) does not fit
    const size_t object = GGML_V1_OBJECT_SIZE + GGML_V1_TENSOR_SIZE + 16;
    V1Context ctx(3*object);
    struct ggml_v1_tensor * a = ggml_v1_new_tensor_1d(ctx, GGML_V1_TYPE_F32, 4);
    ASSERT_NE(a, nullptr);
    // Takes the second of the three places. The result of gelu takes the third, and its gradient
    // asks for a fourth.
    ggml_v1_set_param(ctx, a);
    char want[256];
    // A regular expression, hence the escaped parentheses and the open line number. The anchors at
    // both ends leave no room for other output before or after the two lines.
    snprintf(want, sizeof(want),
             "^ggml_v1_new_tensor_impl: not enough space in the context's memory pool \\(needed 832, available 624\\)\n"
             "GGML_V1_ASSERT: otherarch/ggml_v1:[0-9]+: tensor != NULL \\(context %p: memory pool or scratch buffer full\\)\n$",
             (void *) ctx.ctx);
    // the pool report goes to stdout: sent to stderr, both lines are matched in order
    EXPECT_DEATH(
        {
            dup2(2, 1);
            setvbuf(stdout, NULL, _IONBF, 0);
            ggml_v1_gelu(ctx, a);
        },
        want);
}

} // namespace
