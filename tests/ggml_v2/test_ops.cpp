// Op constructors of the second-generation library: what each records (op,
// sources, shape, result form, gradient), their parameter tensors, the
// layout ops' headers, the checks that stop a bad graph, and NULL answered
// for a full context.

#include "v2-test-util.h"
#include "ggml_v2-ops.h"

#include <cstring>
#include <functional>
#include <set>
#include <vector>

namespace {

// Builds small graphs and reads back the tensor headers without computing anything, so operand
// values do not matter. Each test that needs tensors makes its own context, so nothing carries
// over between tests. Two things set beforehand change what a constructor does: a gradient on an
// operand, given by ggml_v2_set_param or assigned directly, and the scratch buffer installed with
// ggml_v2_set_scratch. f32_2d supplies plain operands and i32_values unpacks the integer
// parameters that ops store in tensors of their own. Death tests run the failing constructor in a
// child process, which leaves the parent's context as it was.
struct ggml_v2_tensor * f32_2d(struct ggml_v2_context * ctx, int64_t ne0, int64_t ne1) {
    return ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_F32, ne0, ne1);
}

// Reads the elements as one packed run and checks neither type nor strides, so it suits only
// contiguous I32 tensors that have data.
std::vector<int32_t> i32_values(const struct ggml_v2_tensor * t) {
    const int32_t * p = (const int32_t *) t->data;
    return std::vector<int32_t>(p, p + ggml_v2_nelements(t));
}

TEST(V2Ops, OpLabelsAndSymbolsFollowTheEnumeration) {
    // A new op changes this count, which is the reminder to extend the label and symbol tables and
    // the set below.
    EXPECT_EQ(GGML_V2_OP_COUNT, 50);
    EXPECT_STREQ(GGML_V2_OP_LABEL[GGML_V2_OP_NONE], "NONE");
    EXPECT_STREQ(GGML_V2_OP_LABEL[GGML_V2_OP_RMS_NORM_BACK], "RMS_NORM_BACK");
    EXPECT_STREQ(GGML_V2_OP_LABEL[GGML_V2_OP_MUL_MAT], "MUL_MAT");
    EXPECT_STREQ(GGML_V2_OP_LABEL[GGML_V2_OP_CONV_1D_2S], "CONV_1D_2S");
    EXPECT_STREQ(GGML_V2_OP_LABEL[GGML_V2_OP_MAP_BINARY], "MAP_BINARY");
    EXPECT_STREQ(GGML_V2_OP_SYMBOL[GGML_V2_OP_SQRT], "\u221ax");
    EXPECT_STREQ(GGML_V2_OP_SYMBOL[GGML_V2_OP_SUM_ROWS], "\u03a3x_k");
    // The doubled backslash is an escape: the symbol itself holds one backslash before the
    // greater-than sign.
    EXPECT_STREQ(GGML_V2_OP_SYMBOL[GGML_V2_OP_SET], "y-\\>view(x)");
    EXPECT_STREQ(GGML_V2_OP_SYMBOL[GGML_V2_OP_CPY], "x-\\>y");
    EXPECT_STREQ(GGML_V2_OP_SYMBOL[GGML_V2_OP_ROPE_BACK], "rope_back(x)");
    EXPECT_STREQ(GGML_V2_OP_SYMBOL[GGML_V2_OP_CONV_1D_1S], "conv_1d_1s(x)");
    // apart from twenty, a symbol is the lower-case label applied to x
    const std::set<int> own = {
        GGML_V2_OP_NONE, GGML_V2_OP_DUP, GGML_V2_OP_ADD, GGML_V2_OP_ADD1, GGML_V2_OP_ACC, GGML_V2_OP_SUB,
        GGML_V2_OP_MUL, GGML_V2_OP_DIV, GGML_V2_OP_SQR, GGML_V2_OP_SQRT, GGML_V2_OP_SUM, GGML_V2_OP_SUM_ROWS,
        GGML_V2_OP_MEAN, GGML_V2_OP_NEG, GGML_V2_OP_MUL_MAT, GGML_V2_OP_SCALE, GGML_V2_OP_SET, GGML_V2_OP_CPY,
        GGML_V2_OP_MAP_UNARY, GGML_V2_OP_MAP_BINARY,
    };
    // A set drops duplicates, so a size of 20 proves that no op was listed twice.
    EXPECT_EQ(own.size(), 20u);
    for (int op = 0; op < GGML_V2_OP_COUNT; op++) {
        if (own.count(op)) {
            continue;
        }
        // For example RMS_NORM_BACK becomes rms_norm_back and must have the symbol
        // rms_norm_back(x). Digits and underscores pass through tolower unchanged.
        std::string lower = GGML_V2_OP_LABEL[op];
        for (char & c : lower) c = (char) tolower(c);
        EXPECT_EQ(std::string(GGML_V2_OP_SYMBOL[op]), lower + "(x)") << op;
    }
}

TEST(V2Ops, ShapePredicates) {
    V2Context ctx(1 << 16);
    struct ggml_v2_tensor * s = ggml_v2_new_tensor_1d(ctx, GGML_V2_TYPE_F32, 1);
    struct ggml_v2_tensor * v = ggml_v2_new_tensor_1d(ctx, GGML_V2_TYPE_F32, 6);
    struct ggml_v2_tensor * m = f32_2d(ctx, 6, 4);
    struct ggml_v2_tensor * t = ggml_v2_new_tensor_3d(ctx, GGML_V2_TYPE_F32, 6, 8, 2);
    // The predicates nest: a one-element tensor counts as a scalar, a vector and a matrix, since
    // each of them only requires the higher dimensions to be 1.
    EXPECT_TRUE(ggml_v2_is_scalar(s) && ggml_v2_is_vector(s) && ggml_v2_is_matrix(s));
    EXPECT_TRUE(!ggml_v2_is_scalar(v) && ggml_v2_is_vector(v));
    EXPECT_TRUE(!ggml_v2_is_vector(m) && ggml_v2_is_matrix(m) && !ggml_v2_is_matrix(t));
    // Repeating needs every target dimension to be a multiple of the source's: 6x4 fits 6x8x2
    // because 8 is twice 4 and 2 is twice 1, but not the other way round.
    EXPECT_TRUE(ggml_v2_can_repeat(s, t) && ggml_v2_can_repeat(m, t) && !ggml_v2_can_repeat(t, m));
    // Row lengths must agree, as 6 and 6 do here. The second pair also has rows of 6 but differs
    // in planes, 1 against 2, and is refused.
    EXPECT_TRUE(ggml_v2_can_mul_mat(v, m) && !ggml_v2_can_mul_mat(m, t));
    EXPECT_TRUE(ggml_v2_are_same_shape(m, m) && !ggml_v2_are_same_shape(m, v));
    struct ggml_v2_tensor * tr = ggml_v2_transpose(ctx, m);
    EXPECT_TRUE(ggml_v2_is_transposed(tr) && !ggml_v2_is_transposed(m));
    // Elements stay packed inside a row, while the row stride is still 24 bytes for 16 bytes of
    // values. That gap is what padded_1d allows and contiguous does not.
    struct ggml_v2_tensor * padded = ggml_v2_view_2d(ctx, m, 4, 4, m->nb[1], 0); // rows of 6 holding 4
    EXPECT_TRUE(ggml_v2_is_padded_1d(padded) && !ggml_v2_is_contiguous(padded));
    // The transposed tensor steps 24 bytes between neighbouring elements, so its rows are not
    // packed.
    EXPECT_FALSE(ggml_v2_is_padded_1d(tr));
}

// One recorded op: the result's form and the gradient decision with and
// without gradients on the operands.
struct RecordCase {
    const char * name;
    enum ggml_v2_op op;
    // Checked by comparing data pointers, so it means shared storage and not merely an equal
    // shape.
    bool inplace;          // result is a view of the first operand
    bool grad_from_a;      // gradient when only a has one
    bool grad_from_b;      // gradient when only b has one
    // Receives both operands whatever the op; the lambdas of one-operand ops ignore the second.
    std::function<struct ggml_v2_tensor *(struct ggml_v2_context *, struct ggml_v2_tensor *, struct ggml_v2_tensor *)> make;
};

TEST(V2Ops, ElementWiseOpsRecordSourcesFormAndGradient) {
    using T = struct ggml_v2_tensor *;
    using C = struct ggml_v2_context *;
    // An in-place form usually gets no gradient, but soft_max_inplace and diag_mask_inf_inplace do
    // while still sharing the operand's data. rms_norm_back takes two operands, yet only the first
    // one's gradient counts.
    const RecordCase cases[] = {
        { "add",          GGML_V2_OP_ADD,  false, true,  true,  [](C c, T a, T b) { return ggml_v2_add(c, a, b); } },
        { "add_inplace",  GGML_V2_OP_ADD,  true,  false, false, [](C c, T a, T b) { return ggml_v2_add_inplace(c, a, b); } },
        { "sub",          GGML_V2_OP_SUB,  false, true,  true,  [](C c, T a, T b) { return ggml_v2_sub(c, a, b); } },
        { "mul_inplace",  GGML_V2_OP_MUL,  true,  false, false, [](C c, T a, T b) { return ggml_v2_mul_inplace(c, a, b); } },
        { "div",          GGML_V2_OP_DIV,  false, true,  true,  [](C c, T a, T b) { return ggml_v2_div(c, a, b); } },
        { "dup",          GGML_V2_OP_DUP,  false, true,  false, [](C c, T a, T) { return ggml_v2_dup(c, a); } },
        { "sqr",          GGML_V2_OP_SQR,  false, true,  false, [](C c, T a, T) { return ggml_v2_sqr(c, a); } },
        { "gelu_inplace", GGML_V2_OP_GELU, true,  false, false, [](C c, T a, T) { return ggml_v2_gelu_inplace(c, a); } },
        { "relu",         GGML_V2_OP_RELU, false, true,  false, [](C c, T a, T) { return ggml_v2_relu(c, a); } },
        { "rms_norm",     GGML_V2_OP_RMS_NORM, false, true, false, [](C c, T a, T) { return ggml_v2_rms_norm(c, a); } },
        { "norm_inplace", GGML_V2_OP_NORM, true,  false, false, [](C c, T a, T) { return ggml_v2_norm_inplace(c, a); } },
        { "cont",         GGML_V2_OP_CONT, false, true,  false, [](C c, T a, T) { return ggml_v2_cont(c, a); } },
        { "soft_max_inplace", GGML_V2_OP_SOFT_MAX, true, true, false, [](C c, T a, T) { return ggml_v2_soft_max_inplace(c, a); } },
        { "diag_mask_inf_inplace", GGML_V2_OP_DIAG_MASK_INF, true, true, false,
          [](C c, T a, T) { return ggml_v2_diag_mask_inf_inplace(c, a, 1); } },
        { "rope",         GGML_V2_OP_ROPE, false, true,  false, [](C c, T a, T) { return ggml_v2_rope(c, a, 0, 4, 0); } },
        { "rope_inplace", GGML_V2_OP_ROPE, true,  false, false, [](C c, T a, T) { return ggml_v2_rope_inplace(c, a, 0, 4, 0); } },
        { "silu_back",    GGML_V2_OP_SILU_BACK, false, true, true, [](C c, T a, T b) { return ggml_v2_silu_back(c, a, b); } },
        { "rms_norm_back", GGML_V2_OP_RMS_NORM_BACK, false, true, false,
          [](C c, T a, T b) { return ggml_v2_rms_norm_back(c, a, b); } },
        { "map_binary",   GGML_V2_OP_MAP_BINARY, false, true, true,
          [](C c, T a, T b) { return ggml_v2_map_binary_f32(c, a, b, nullptr); } },
        { "map_unary_inplace", GGML_V2_OP_MAP_UNARY, true, false, false,
          [](C c, T a, T) { return ggml_v2_map_unary_inplace_f32(c, a, nullptr); } },
    };
    for (const RecordCase & rc : cases) {
        SCOPED_TRACE(rc.name);
        // The case with gradients on both operands at once is not covered by this table.
        for (int with = 0; with < 3; with++) { // no gradient, a's, b's
            // A fresh context and fresh operands for each pass keep a gradient given in one pass
            // from reaching the next.
            V2Context ctx(1 << 16);
            struct ggml_v2_tensor * a = f32_2d(ctx, 6, 4);
            struct ggml_v2_tensor * b = f32_2d(ctx, 6, 4);
            // The gradient is assigned directly and not through ggml_v2_set_param, which would
            // also mark the tensor as a parameter.
            if (with == 1) a->grad = ggml_v2_dup_tensor(ctx, a);
            if (with == 2) b->grad = ggml_v2_dup_tensor(ctx, b);

            struct ggml_v2_tensor * r = rc.make(ctx, a, b);
            ASSERT_NE(r, nullptr);
            EXPECT_EQ(r->op, rc.op);
            // The source is recorded for in-place results too, although they already share its
            // data.
            EXPECT_EQ(r->src0, a);
            EXPECT_TRUE(ggml_v2_are_same_shape(r, a));
            EXPECT_EQ(r->type, GGML_V2_TYPE_F32);
            EXPECT_EQ(r->data == a->data, rc.inplace);
            const bool want_grad = (with == 1 && rc.grad_from_a) || (with == 2 && rc.grad_from_b);
            // An assertion rather than an expectation, because the block below dereferences
            // r->grad.
            ASSERT_EQ(r->grad != nullptr, want_grad) << "gradient case " << with;
            if (want_grad) {
                EXPECT_TRUE(ggml_v2_are_same_shape(r->grad, r));
                // The gradient needs storage of its own even when the result is a view, and it
                // starts as a leaf with no op.
                EXPECT_NE(r->grad->data, r->data);
                EXPECT_EQ(r->grad->op, GGML_V2_OP_NONE);
            }
        }
    }
}

TEST(V2Ops, ReductionsProductAndShapeChangingOps) {
    V2Context ctx(1 << 20);
    struct ggml_v2_tensor * h = ggml_v2_new_tensor_3d(ctx, GGML_V2_TYPE_F16, 5, 3, 2);

    // The 30 halves collapse to one element, and the result stays F16.
    struct ggml_v2_tensor * sum = ggml_v2_sum(ctx, h);
    EXPECT_EQ(sum->n_dims, 1);
    EXPECT_EQ(ggml_v2_nelements(sum), 1);
    EXPECT_EQ(sum->type, GGML_V2_TYPE_F16);

    // Only the row length collapses, from 5 to 1; the other dimensions and the type are kept.
    struct ggml_v2_tensor * rows = ggml_v2_sum_rows(ctx, h);
    EXPECT_EQ(rows->type, GGML_V2_TYPE_F16);
    EXPECT_EQ(rows->n_dims, 3);
    EXPECT_EQ(rows->ne[0], 1);
    EXPECT_EQ(rows->ne[1], 3);
    EXPECT_EQ(rows->ne[2], 2);

    // Unlike the two sums above, the mean of halves is F32.
    struct ggml_v2_tensor * mean = ggml_v2_mean(ctx, h);
    EXPECT_EQ(mean->type, GGML_V2_TYPE_F32);
    EXPECT_EQ(mean->ne[0], 1);
    EXPECT_EQ(mean->grad, nullptr);

    // the weight layout of the models: 4096 values per row
    V2Context big(1 << 16, NULL, true);
    struct ggml_v2_tensor * w = ggml_v2_new_tensor_2d(big, GGML_V2_TYPE_Q4_0, 4096, 32);
    // This tensor's data would take 4096*7*4 = 114688 bytes, more than the pool of 65536, so the
    // test relies on a context that holds headers without data.
    struct ggml_v2_tensor * x = ggml_v2_new_tensor_2d(big, GGML_V2_TYPE_F32, 4096, 7);
    struct ggml_v2_tensor * p = ggml_v2_mul_mat(big, w, x);
    EXPECT_EQ(p->type, GGML_V2_TYPE_F32);
    EXPECT_EQ(p->n_dims, 2);
    // The shared row length of 4096 disappears. What remains is the row count of w, then the row
    // count of x.
    EXPECT_EQ(p->ne[0], 32);
    EXPECT_EQ(p->ne[1], 7);
    EXPECT_EQ(p->src0, w);
    EXPECT_EQ(p->src1, x);

    struct ggml_v2_tensor * v = ggml_v2_new_tensor_1d(ctx, GGML_V2_TYPE_F32, 5);
    struct ggml_v2_tensor * d = ggml_v2_diag(ctx, v);
    EXPECT_EQ(d->n_dims, 2);
    EXPECT_EQ(d->ne[0], 5);
    EXPECT_EQ(d->ne[1], 5);

    struct ggml_v2_tensor * sig = f32_2d(ctx, 9, 3);
    // Width 3, 3 input channels and 4 output channels. The channel count has to match sig's second
    // dimension.
    struct ggml_v2_tensor * ker = ggml_v2_new_tensor_3d(ctx, GGML_V2_TYPE_F16, 3, 3, 4);
    struct ggml_v2_tensor * c1 = ggml_v2_conv_1d_1s(ctx, ker, sig);
    struct ggml_v2_tensor * c2 = ggml_v2_conv_1d_2s(ctx, ker, sig);
    EXPECT_EQ(c1->ne[0], 9);
    // The length is divided by the stride in integers: 9/2 gives 4, where stride 1 keeps all 9.
    // The 4 in the next check is the kernel's output channels.
    EXPECT_EQ(c2->ne[0], 4);
    EXPECT_EQ(c2->ne[1], 4);
    EXPECT_EQ(c2->type, GGML_V2_TYPE_F32);

    struct ggml_v2_tensor * table = f32_2d(ctx, 6, 10);
    struct ggml_v2_tensor * ids = ggml_v2_new_tensor_1d(ctx, GGML_V2_TYPE_I32, 3);
    struct ggml_v2_tensor * g = ggml_v2_get_rows(ctx, table, ids);
    EXPECT_EQ(g->ne[0], 6);
    EXPECT_EQ(g->ne[1], 3);
    // g holds only the 3 selected rows, so the full count of 10 has to come from the table passed
    // last. It is kept in opt[0] for that shape.
    struct ggml_v2_tensor * gb = ggml_v2_get_rows_back(ctx, g, ids, table);
    EXPECT_EQ(gb->ne[0], 6);
    EXPECT_EQ(gb->ne[1], 10);
    EXPECT_EQ(gb->opt[0], table);
}

TEST(V2Ops, RepeatOfTheSameShapeIsTheTensorItselfUnlessItHasAGradient) {
    V2Context ctx(1 << 16);
    struct ggml_v2_tensor * a = f32_2d(ctx, 4, 2);
    struct ggml_v2_tensor * b = f32_2d(ctx, 4, 2);
    // With nothing to repeat and no gradient to pass back, no node is made and the pointer itself
    // is returned.
    EXPECT_EQ(ggml_v2_repeat(ctx, a, b), a);

    // The 4x2 source goes twice into each of the first two dimensions and three times into the
    // third. The target is recorded as src1, and the result takes its n_dims.
    struct ggml_v2_tensor * big = ggml_v2_new_tensor_3d(ctx, GGML_V2_TYPE_F32, 8, 4, 3);
    struct ggml_v2_tensor * r = ggml_v2_repeat(ctx, a, big);
    EXPECT_EQ(r->op, GGML_V2_OP_REPEAT);
    EXPECT_EQ(r->n_dims, 3);
    EXPECT_EQ(r->src1, big);
    EXPECT_EQ(r->grad, nullptr);

    // From here on a has a gradient, so the same call must record a node even though the shape
    // does not change.
    ggml_v2_set_param(ctx, a);
    struct ggml_v2_tensor * rg = ggml_v2_repeat(ctx, a, b);
    EXPECT_NE(rg, a);
    EXPECT_EQ(rg->op, GGML_V2_OP_REPEAT);
    EXPECT_NE(rg->grad, nullptr);
}

TEST(V2Ops, SetParamMarksTheTensorAndGivesItAGradient) {
    V2Context ctx(1 << 16);
    struct ggml_v2_tensor * a = f32_2d(ctx, 3, 2);
    ggml_v2_set_param(ctx, a);
    EXPECT_TRUE(a->is_param);
    ASSERT_NE(a->grad, nullptr);
    EXPECT_TRUE(ggml_v2_are_same_shape(a->grad, a));
    EXPECT_NE(a->grad->data, a->data);
}

TEST(V2Ops, RegionWritesKeepTheirParametersIn32BitsOutsideTheScratch) {
    V2Context ctx(1 << 16);
    std::vector<char> scratch(1 << 14);
    struct ggml_v2_tensor * a = f32_2d(ctx, 8, 4);
    struct ggml_v2_tensor * b = f32_2d(ctx, 4, 2);
    // Installed after a and b are made, so those two lie in the pool and only later data can go to
    // the buffer.
    ggml_v2_set_scratch(ctx, { 0, scratch.size(), scratch.data() });

    // The arguments after b are the byte strides of the second to fourth dimensions and a byte
    // offset. The offset has bit 32 set on purpose: it is stored as an int32, which drops that bit
    // and leaves 8.
    struct ggml_v2_tensor * acc = ggml_v2_acc(ctx, a, b, 32, 128, 128, (size_t) 1 << 32 | 8);
    EXPECT_EQ(acc->op, GGML_V2_OP_ACC);
    EXPECT_EQ(acc->src1, b);
    ASSERT_NE(acc->opt[0], nullptr);
    // Order of the stored values: three strides, offset, in-place flag.
    EXPECT_EQ(i32_values(acc->opt[0]), (std::vector<int32_t>{ 32, 128, 128, 8, 0 }));
    const char * p = (const char *) acc->opt[0]->data;
    EXPECT_FALSE(p >= scratch.data() && p < scratch.data() + scratch.size()); // in the pool
    // The result's data does go to the scratch buffer, unlike the parameters, which must not be
    // overwritten when the buffer is reused.
    EXPECT_TRUE((const char *) acc->data >= scratch.data() && (const char *) acc->data < scratch.data() + scratch.size());

    struct ggml_v2_tensor * s1 = ggml_v2_set_1d_inplace(ctx, a, b, 16);
    EXPECT_EQ(s1->op, GGML_V2_OP_SET);
    EXPECT_EQ(s1->data, a->data);
    // The 1-D form takes only an offset and fills in a's own strides: 8*4 = 32 bytes per row and
    // 32*4 = 128 per plane.
    EXPECT_EQ(i32_values(s1->opt[0]), (std::vector<int32_t>{ 32, 128, 128, 16, 1 }));

    // the in-place 2-D form records the plain one
    struct ggml_v2_tensor * s2 = ggml_v2_set_2d_inplace(ctx, a, b, 16, 4);
    EXPECT_NE(s2->data, a->data);
    // Only the row stride is the caller's 16; the two outer strides still come from a.
    EXPECT_EQ(i32_values(s2->opt[0]), (std::vector<int32_t>{ 16, 128, 128, 4, 0 }));

    // an operand with a gradient: the parameters say "not in place"
    ggml_v2_set_param(ctx, b);
    struct ggml_v2_tensor * sg = ggml_v2_set(ctx, a, b, 32, 128, 128, 0);
    EXPECT_NE(sg->grad, nullptr);
    EXPECT_EQ(i32_values(sg->opt[0])[4], 0);
    // The vector is declared after the context and so is destroyed first; the buffer is taken out
    // of the context before that happens.
    ggml_v2_set_scratch(ctx, { 0, 0, NULL });
}

TEST(V2Ops, ParameterTensorsOfMasksAndPositionEncodings) {
    V2Context ctx(1 << 16);
    struct ggml_v2_tensor * a = ggml_v2_new_tensor_3d(ctx, GGML_V2_TYPE_F32, 8, 4, 2);

    struct ggml_v2_tensor * mi = ggml_v2_diag_mask_inf(ctx, a, 3);
    // Stored as the past count, then the in-place flag, which is why the zero mask below ends in
    // 1.
    EXPECT_EQ(i32_values(mi->src1), (std::vector<int32_t>{ 3, 0 }));
    // The two masks differ here: this parameter tensor stays unnamed, while the zero mask's tensor
    // has a name.
    EXPECT_STREQ(mi->src1->name, "");
    struct ggml_v2_tensor * mz = ggml_v2_diag_mask_zero_inplace(ctx, a, 5);
    EXPECT_EQ(i32_values(mz->src1), (std::vector<int32_t>{ 5, 1 }));
    EXPECT_STREQ(mz->src1->name, "n_past, inplace");

    struct ggml_v2_tensor * ro = ggml_v2_rope(ctx, a, 7, 4, 2);
    // The past count, the number of rotated dimensions and the mode, in the order of the
    // arguments.
    EXPECT_EQ(i32_values(ro->src1), (std::vector<int32_t>{ 7, 4, 2 }));
    struct ggml_v2_tensor * rb = ggml_v2_rope_back(ctx, a, 7, 4, 2);
    EXPECT_EQ(rb->op, GGML_V2_OP_ROPE_BACK);
    EXPECT_STREQ(rb->src1->name, "n_past, n_dims, mode");

    struct ggml_v2_tensor * al = ggml_v2_alibi(ctx, a, 2, 8);
    EXPECT_EQ(al->data, a->data); // always in place
    EXPECT_EQ(i32_values(al->src1), (std::vector<int32_t>{ 2, 8 }));

    struct ggml_v2_tensor * q = ggml_v2_new_tensor_3d(ctx, GGML_V2_TYPE_F16, 8, 4, 2);
    struct ggml_v2_tensor * k = ggml_v2_new_tensor_3d(ctx, GGML_V2_TYPE_F16, 8, 6, 2);
    // The values are laid out with the first two axes swapped: 6 entries to match the rows of k,
    // then 8 to match the row length of q.
    struct ggml_v2_tensor * v = ggml_v2_new_tensor_3d(ctx, GGML_V2_TYPE_F16, 6, 8, 2);
    struct ggml_v2_tensor * fa = ggml_v2_flash_attn(ctx, q, k, v, true);
    EXPECT_EQ(fa->type, GGML_V2_TYPE_F32);
    // The result has four dimensions recorded although q has three; the shapes still agree because
    // the fourth has length 1.
    EXPECT_EQ(fa->n_dims, 4);
    EXPECT_TRUE(ggml_v2_are_same_shape(fa, q));
    EXPECT_EQ(fa->src1, k);
    EXPECT_EQ(fa->opt[0], v);
    // The last argument, true, is stored as a one-element integer tensor beside the values.
    EXPECT_EQ(ggml_v2_get_i32_1d(fa->opt[1], 0), 1);
}

// Only the address of this function is used: the map op stores it, and nothing here calls it.
void twice(int n, float * dst, float * src) {
    for (int i = 0; i < n; i++) dst[i] = 2*src[i];
}

TEST(V2Ops, MapOpsKeepTheFunctionAddressInTheScratchWhenOneIsInstalled) {
    V2Context ctx(1 << 16);
    std::vector<char> scratch(1 << 12);
    struct ggml_v2_tensor * a = f32_2d(ctx, 3, 2);
    ggml_v2_set_scratch(ctx, { 0, scratch.size(), scratch.data() });
    struct ggml_v2_tensor * m = ggml_v2_map_unary_f32(ctx, a, twice);
    ggml_v2_set_scratch(ctx, { 0, 0, NULL });
    ASSERT_NE(m->opt[0], nullptr);
    EXPECT_EQ(m->opt[0]->type, GGML_V2_TYPE_I32);
    // Two 32-bit integers make the 8 bytes of one function pointer, so this count holds where
    // pointers are 64 bits wide.
    EXPECT_EQ(ggml_v2_nelements(m->opt[0]), 2);
    // The address tensor is placed ahead of the result's data. Unlike the parameters of acc and
    // set, it does not go to the pool, so the buffer must stay intact until the op has run.
    EXPECT_EQ(m->opt[0]->data, scratch.data()); // the first thing placed there
    ggml_v2_map_unary_fn fun;
    // The bytes are copied out because the tensor is typed as integers and cannot be read directly
    // as a function pointer.
    memcpy(&fun, m->opt[0]->data, sizeof(fun));
    EXPECT_EQ(fun, &twice);
}

TEST(V2Ops, LayoutOpsMakeHeadersOnTheSourceData) {
    V2Context ctx(1 << 20);
    struct ggml_v2_tensor * a = ggml_v2_new_tensor_1d(ctx, GGML_V2_TYPE_F32, 12);
    struct ggml_v2_tensor * r = ggml_v2_reshape_2d(ctx, a, 3, 4);
    EXPECT_EQ(r->op, GGML_V2_OP_RESHAPE);
    EXPECT_EQ(r->data, a->data);
    // Strides are computed anew for the new shape: 3 floats of 4 bytes make a row of 12.
    EXPECT_EQ(r->nb[1], 12u);
    EXPECT_EQ(r->src1, nullptr);
    const size_t used = ggml_v2_used_mem(ctx);
    struct ggml_v2_tensor * r4 = ggml_v2_reshape_4d(ctx, a, 1, 2, 3, 2);
    // The pool grows by one object record and one tensor header, which shows that the 12 values
    // were not copied.
    EXPECT_EQ(ggml_v2_used_mem(ctx) - used, (size_t) GGML_V2_OBJECT_SIZE + GGML_V2_TENSOR_SIZE); // no data
    EXPECT_EQ(r4->n_dims, 4);
    // The second tensor is only a source of dimensions; its data plays no part.
    struct ggml_v2_tensor * rb = ggml_v2_reshape(ctx, r, f32_2d(ctx, 6, 2));
    EXPECT_EQ(rb->ne[0], 6);

    struct ggml_v2_tensor * big = ggml_v2_new_tensor_1d(ctx, GGML_V2_TYPE_F32, 1024);
    // Ten columns and three rows, with a row stride of 256 bytes and an offset of 512 bytes, not
    // elements.
    struct ggml_v2_tensor * v2 = ggml_v2_view_2d(ctx, big, 10, 3, 256, 512);
    EXPECT_EQ(v2->op, GGML_V2_OP_VIEW);
    EXPECT_EQ((char *) v2->data, (char *) big->data + 512);
    // The caller gives just the row stride. The outer strides follow from it: 256*3 rows = 768,
    // and the same again for the last.
    const size_t want2[4] = { 4, 256, 768, 768 };
    for (int i = 0; i < 4; i++) EXPECT_EQ(v2->nb[i], want2[i]) << i;
    struct ggml_v2_tensor * v3 = ggml_v2_view_3d(ctx, big, 4, 2, 3, 32, 64, 0);
    // Derived from the plane stride and the plane count: 64*3 = 192.
    EXPECT_EQ(v3->nb[3], 192u);
    struct ggml_v2_tensor * v4 = ggml_v2_view_4d(ctx, big, 2, 2, 2, 2, 16, 64, 256, 4);
    EXPECT_EQ(v4->nb[0], 4u);
    EXPECT_EQ(v4->nb[3], 256u);
    // Starts at 1 so that the zero expected below must really have been read from the header.
    size_t stored = 1;
    memcpy(&stored, v2->padding, sizeof(stored));
    EXPECT_EQ(stored, 0u); // no gradient: nothing kept

    ggml_v2_set_param(ctx, big);
    struct ggml_v2_tensor * vg = ggml_v2_view_1d(ctx, big, 8, 40);
    memcpy(&stored, vg->padding, sizeof(stored));
    // With a gradient the byte offset is kept in the first bytes of padding; this and the check
    // above are its two cases.
    EXPECT_EQ(stored, 40u);
    EXPECT_NE(vg->grad, nullptr);

    struct ggml_v2_tensor * t = ggml_v2_new_tensor_4d(ctx, GGML_V2_TYPE_F32, 64, 8, 16, 1);
    // Each argument says where the source axis at that position goes. Here axes 1 and 2 trade
    // places, lengths and strides alike, so no data moves.
    struct ggml_v2_tensor * p = ggml_v2_permute(ctx, t, 0, 2, 1, 3);
    EXPECT_EQ(p->op, GGML_V2_OP_PERMUTE);
    EXPECT_EQ(p->ne[1], 16);
    EXPECT_EQ(p->ne[2], 8);
    EXPECT_EQ(p->nb[1], t->nb[2]);
    EXPECT_EQ(p->nb[2], t->nb[1]);
    EXPECT_EQ(p->n_dims, 4);
    ggml_v2_set_param(ctx, t);
    struct ggml_v2_tensor * pg = ggml_v2_permute(ctx, t, 1, 3, 0, 2);
    // The axes are stored one per padding element once the source has a gradient. Axis 1, of
    // length 8, goes to position 3, and the shape becomes 16x64x1x8.
    EXPECT_EQ(std::vector<int>(pg->padding, pg->padding + 4), (std::vector<int>{ 1, 3, 0, 2 }));
    EXPECT_EQ(pg->ne[3], 8);
    EXPECT_TRUE(ggml_v2_are_same_shape(pg->grad, pg));

    struct ggml_v2_tensor * m = f32_2d(ctx, 5, 3);
    struct ggml_v2_tensor * tr = ggml_v2_transpose(ctx, m);
    EXPECT_EQ(tr->ne[0], 3);
    // A row of 5 floats is 20 bytes, and that becomes the step between neighbouring elements; the
    // element size of 4 becomes the row stride.
    EXPECT_EQ(tr->nb[0], 20u);
    EXPECT_EQ(tr->nb[1], 4u);
}

TEST(V2Ops, CopyIsAViewOfItsDestination) {
    V2Context ctx(1 << 16);
    struct ggml_v2_tensor * a = f32_2d(ctx, 4, 3);
    // Shape and type both differ from a; a copy only asks for equal element counts, 4*3 against
    // 12.
    struct ggml_v2_tensor * b = ggml_v2_new_tensor_1d(ctx, GGML_V2_TYPE_F16, 12);
    for (bool inplace : { false, true }) {
        struct ggml_v2_tensor * c = inplace ? ggml_v2_cpy_inplace(ctx, a, b) : ggml_v2_cpy(ctx, a, b);
        EXPECT_EQ(c->op, GGML_V2_OP_CPY);
        // Plain and in-place forms behave alike: the result sits on b's data and takes b's type,
        // so using it means using b after the copy.
        EXPECT_EQ(c->data, b->data);
        EXPECT_EQ(c->type, GGML_V2_TYPE_F16);
        EXPECT_EQ(c->src0, a);
        EXPECT_EQ(c->src1, b);
    }
}

TEST(V2Ops, AFullContextGivesNullAndNullOperandsPassItOn) {
    // Room for one tensor exactly: its record, its header and 16 floats of 4 bytes, which use up
    // the 64.
    V2Context ctx(GGML_V2_OBJECT_SIZE + GGML_V2_TENSOR_SIZE + 64);
    struct ggml_v2_tensor * a = ggml_v2_new_tensor_1d(ctx, GGML_V2_TYPE_F32, 16);
    ASSERT_NE(a, nullptr);
    // The message goes to standard output, so capturing must start before the first failing
    // constructor.
    testing::internal::CaptureStdout();
    EXPECT_EQ(ggml_v2_add(ctx, a, a), nullptr);
    // The inner add returns null and the outer op has to hand it on instead of reading through it.
    EXPECT_EQ(ggml_v2_soft_max(ctx, ggml_v2_add(ctx, a, a)), nullptr);
    EXPECT_EQ(ggml_v2_mul_mat(ctx, nullptr, a), nullptr);
    EXPECT_EQ(ggml_v2_rope(ctx, nullptr, 0, 4, 0), nullptr);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("not enough space in the context's memory pool"), std::string::npos);
}

TEST(V2OpsDeathTest, ConstructorsStopBadGraphsWithTheirCheck) {
    // Operands built inside an EXPECT_DEATH statement are allocated in the child process, so they
    // use up nothing in this pool.
    V2Context ctx(1 << 16);
    struct ggml_v2_tensor * a = f32_2d(ctx, 4, 3);
    struct ggml_v2_tensor * b = f32_2d(ctx, 3, 4);
    struct ggml_v2_tensor * two = ggml_v2_new_tensor_1d(ctx, GGML_V2_TYPE_F32, 2);
    // The one operand with a gradient, needed for the checks that refuse to record an op on such a
    // tensor.
    struct ggml_v2_tensor * g = f32_2d(ctx, 4, 3);
    ggml_v2_set_param(ctx, g);
    struct ggml_v2_tensor * ids = ggml_v2_new_tensor_1d(ctx, GGML_V2_TYPE_I32, 2);

    EXPECT_DEATH(ggml_v2_add(ctx, a, b), v2_assert_regex("ggml_v2_are_same_shape(a, b)"));
    // the scalar is checked before the first operand is looked at
    EXPECT_DEATH(ggml_v2_scale(ctx, ggml_v2_transpose(ctx, a), two), v2_assert_regex("ggml_v2_is_scalar(b)"));
    // Same transposed operand as above but with a real scalar, so the first check passes and the
    // second is reached.
    EXPECT_DEATH(ggml_v2_add1(ctx, ggml_v2_transpose(ctx, a), ggml_v2_new_f32(ctx, 1)),
                 v2_assert_regex("ggml_v2_is_padded_1d(a)"));
    EXPECT_DEATH(ggml_v2_mul_mat(ctx, a, b), v2_assert_regex("ggml_v2_can_mul_mat(a, b)"));
    // Transposed, a has rows of 3 that do match the other operand, so only the transposition is
    // left to object to.
    EXPECT_DEATH(ggml_v2_mul_mat(ctx, ggml_v2_transpose(ctx, a), ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_F32, 3, 2)),
                 v2_assert_regex("!ggml_v2_is_transposed(a)"));
    // the second operand holds activations: a half-precision one is refused,
    // whatever the first operand's type
    for (enum ggml_v2_type first : { GGML_V2_TYPE_F32, GGML_V2_TYPE_F16, GGML_V2_TYPE_Q4_0 }) {
        // Rows of 32 on both sides agree and fill one Q4_0 block, which leaves the second
        // operand's type as the only fault.
        EXPECT_DEATH(ggml_v2_mul_mat(ctx, ggml_v2_new_tensor_2d(ctx, first, 32, 2),
                                     ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_F16, 32, 3)),
                     v2_assert_regex("b->type == GGML_V2_TYPE_F32"));
    }
    // Where an op has no backward pass, a gradient on its operand stops at an assertion on false;
    // the norm and rope_back cases work the same way.
    EXPECT_DEATH(ggml_v2_mean(ctx, g), v2_assert_regex("false"));
    EXPECT_DEATH(ggml_v2_norm(ctx, g), v2_assert_regex("false"));
    // g already got its gradient from the first call, and a second one would replace it.
    EXPECT_DEATH(ggml_v2_set_param(ctx, g), v2_assert_regex("tensor->grad == NULL"));
    EXPECT_DEATH(ggml_v2_repeat(ctx, b, a), v2_assert_regex("ggml_v2_can_repeat(a, b)"));

    EXPECT_DEATH(ggml_v2_acc(ctx, two, a, 0, 0, 0, 0), v2_assert_regex("ggml_v2_nelements(b) <= ggml_v2_nelements(a)"));
    EXPECT_DEATH(ggml_v2_acc(ctx, ggml_v2_transpose(ctx, a), two, 0, 0, 0, 0), v2_assert_regex("ggml_v2_is_contiguous(a)"));
    // Four elements can take the two being added, so the count check passes and the type check is
    // reached.
    EXPECT_DEATH(ggml_v2_acc(ctx, ggml_v2_new_tensor_1d(ctx, GGML_V2_TYPE_F16, 4), two, 0, 0, 0, 0),
                 v2_assert_regex("a->type == GGML_V2_TYPE_F32"));
    EXPECT_DEATH(ggml_v2_set_1d(ctx, two, a, 0), v2_assert_regex("ggml_v2_nelements(a) >= ggml_v2_nelements(b)"));
    EXPECT_DEATH(ggml_v2_cpy(ctx, a, two), v2_assert_regex("ggml_v2_nelements(a) == ggml_v2_nelements(b)"));
    // The count of 12 is right for 4x3; it is the strides of the transposed tensor that cannot be
    // reshaped.
    EXPECT_DEATH(ggml_v2_reshape_2d(ctx, ggml_v2_transpose(ctx, a), 4, 3), v2_assert_regex("ggml_v2_is_contiguous(a)"));
    EXPECT_DEATH(ggml_v2_reshape_3d(ctx, a, 2, 2, 2), v2_assert_regex("ggml_v2_nelements(a) == ne0*ne1*ne2"));
    // A repeated axis would leave one position of the result unset. The next case has distinct
    // axes, but 4 is one past the last valid one.
    EXPECT_DEATH(ggml_v2_permute(ctx, a, 0, 1, 1, 3), v2_assert_regex("axis1 != axis2"));
    EXPECT_DEATH(ggml_v2_permute(ctx, a, 0, 1, 2, 4), v2_assert_regex("axis3 >= 0 && axis3 < GGML_V2_MAX_DIMS"));
    EXPECT_DEATH(ggml_v2_get_rows(ctx, a, ggml_v2_new_tensor_1d(ctx, GGML_V2_TYPE_F32, 2)),
                 v2_assert_regex("ggml_v2_is_matrix(a) && ggml_v2_is_vector(b) && b->type == GGML_V2_TYPE_I32"));
    // Rows of a hold 4 values and rows of b hold 3, so they cannot be added back into b's shape.
    EXPECT_DEATH(ggml_v2_get_rows_back(ctx, a, ids, b), v2_assert_regex("ggml_v2_is_matrix(c) && (a->ne[0] == c->ne[0])"));
    EXPECT_DEATH(ggml_v2_diag(ctx, a), v2_assert_regex("a->ne[1] == 1"));
    EXPECT_DEATH(ggml_v2_alibi(ctx, a, -1, 8), v2_assert_regex("n_past >= 0"));
    EXPECT_DEATH(ggml_v2_rope_back(ctx, g, 0, 4, 0), v2_assert_regex("false"));
    EXPECT_DEATH(ggml_v2_conv_1d_1s(ctx, ggml_v2_new_tensor_3d(ctx, GGML_V2_TYPE_F32, 3, 4, 2), a),
                 v2_assert_regex("a->ne[1] == b->ne[1]"));
    // q and k must share their row length, which is 4 against 3 here.
    EXPECT_DEATH(ggml_v2_flash_attn(ctx, a, b, a, false), v2_assert_regex("ggml_v2_can_mul_mat(k, q)"));
    EXPECT_DEATH(ggml_v2_map_binary_f32(ctx, a, b, nullptr), v2_assert_regex("ggml_v2_are_same_shape(a, b)"));
}

TEST(V2Ops, NormInPlaceOfATensorWithAGradientIsAllowed) {
    V2Context ctx(1 << 16);
    struct ggml_v2_tensor * g = f32_2d(ctx, 4, 3);
    ggml_v2_set_param(ctx, g);
    // The plain form stops on a tensor with a gradient. The in-place form goes through and records
    // no gradient, so nothing flows back to g through this node.
    struct ggml_v2_tensor * n = ggml_v2_norm_inplace(ctx, g);
    EXPECT_EQ(n->grad, nullptr);
    EXPECT_EQ(n->data, g->data);
}

} // namespace
