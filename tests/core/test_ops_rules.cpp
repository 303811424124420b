// Operation constructors: the checks each one makes (texts and order), the
// gradient rules that depend on operand shapes, composite node chains and the
// parameter layouts that carry wide values.

#include "ggml-impl.h"
#include "death-tests.h"

#include <gtest/gtest.h>

#include <functional>
#include <string.h>
#include <string>
#include <vector>

namespace {

// Fatal checks print their line and abort at once: no debugger per death test.
const bool k_quiet_asserts = (qv_no_debugger(), true);

// Each test gets its own context and builds graph nodes in it without computing them. What the
// tests read is metadata: shape, strides, op, sources, parameter words and gradient pointers.
class OpsRules : public testing::Test {
protected:
    void SetUp() override {
        // A 4 MiB pool that ggml allocates itself (NULL buffer), with no_alloc set to true.
        // Tensors therefore cost only their headers, which is what lets the tests declare shapes
        // of many gigabytes. Reading or writing tensor data here would fail, as there is none.
        struct ggml_init_params p = { 4 << 20, NULL, true };
        ctx = ggml_init(p);
        // A fatal failure in SetUp makes gtest skip the test body, so no test runs with a null
        // context.
        ASSERT_NE(ctx, nullptr);
    }
    // Tensors live in the pool and go with it; none is freed on its own.
    void TearDown() override { ggml_free(ctx); }

    struct ggml_tensor * t(enum ggml_type type, int64_t ne0, int64_t ne1 = 1, int64_t ne2 = 1, int64_t ne3 = 1) {
        return ggml_new_tensor_4d(ctx, type, ne0, ne1, ne2, ne3);
    }
    struct ggml_tensor * f32(int64_t ne0, int64_t ne1 = 1, int64_t ne2 = 1, int64_t ne3 = 1) {
        return t(GGML_TYPE_F32, ne0, ne1, ne2, ne3);
    }
    // Hangs a gradient of the same type and shape on x directly, without ggml_set_param, so x is
    // not marked as a parameter. The constructors under test look at the grad pointer of their
    // operands, so this is enough to switch their gradient branch on. Returns x so that it can be
    // nested in a call.
    struct ggml_tensor * with_grad(struct ggml_tensor * x) {
        x->grad = ggml_dup_tensor(ctx, x);
        return x;
    }
    struct ggml_context * ctx = nullptr;
};

// Escapes a quoted assertion text for the death-test pattern.
std::string quoted(const std::string & text) {
    std::string out;
    for (char ch : text) {
        // The texts are C++ expressions full of regex operators. For example "ggml_is_scalar(b)"
        // must become "ggml_is_scalar\(b\)", or the parentheses would be read as a group and the
        // literal ones never matched.
        if (strchr("()[]*+?.|^$\\{}", ch) != nullptr) {
            out += '\\';
        }
        out += ch;
    }
    // The blank-free word between the two colons stands for the source location, so the tests do
    // not depend on where a check sits. The newline pins the end: an assertion that merely starts
    // with the expected text does not match.
    return "GGML_ASSERT: [^ ]+: " + out + "\n";
}

TEST_F(OpsRules, ChecksFailWithTheirTexts) {
    // These operands are shared by the rows below. a4 can be repeated into a43 (one row into
    // three) but not the other way round, and g43 has the shape of a43 plus a gradient, so the
    // same call can take a different branch.
    struct ggml_tensor * a43 = f32(4, 3);
    struct ggml_tensor * a4 = f32(4);
    struct ggml_tensor * g43 = with_grad(f32(4, 3));
    struct ggml_tensor * pos3 = t(GGML_TYPE_I32, 3);
    // The third dimension is 3, matching the three entries of pos3. A rope call with only two
    // positions therefore fails on the count alone.
    struct ggml_tensor * x = f32(64, 4, 3);
    // Shape 64 x 4096 with nb[0] = 16384 and nb[1] = 4: neighbouring elements of a row are far
    // apart, so the tensor is neither contiguous nor padded only between rows.
    struct ggml_tensor * tr = ggml_transpose(ctx, f32(4096, 64));
    // Its strides are nb[1] = 2^18 and nb[2] = 2^34, so passing them on unchanged, as ggml_set_1d
    // does, already exceeds INT32_MAX even with offset 0.
    struct ggml_tensor * big = f32(1 << 16, 1 << 16); // 16 GiB, no data

    // Each row pairs a call with the first check it must hit, so reordering checks in a
    // constructor can fail a row. The two view rows show why there are two texts: a43 holds 48
    // bytes. Ten floats at offset 12 end at 52 and fail the size check at creation. A 2 x 3 view
    // needs 24 packed bytes and passes that, but with stride 24 it spans 2*24 + 8 = 56 bytes and
    // fails once the strides are set.
    const struct { const char * what; std::function<void()> run; const char * text; } cases[] = {
        { "add with grads needs equal shapes", [&] { ggml_add(ctx, g43, a4); }, "ggml_are_same_shape(a, b)" },
        { "add refuses a b that does not repeat", [&] { ggml_add(ctx, a4, a43); }, "ggml_can_repeat(b, a)" },
        // an empty operand is refused by the check instead of dividing by zero
        { "add of an empty b", [&] { ggml_add(ctx, a43, f32(0)); }, "ggml_can_repeat(b, a)" },
        { "mul_mat of an empty batch", [&] { ggml_mul_mat(ctx, f32(4, 2, 0), f32(4, 3)); }, "ggml_can_mul_mat(a, b)" },
        { "out_prod of an empty batch", [&] { ggml_out_prod(ctx, f32(4, 2, 1, 0), f32(5, 2)); }, "ggml_can_out_prod(a, b)" },
        { "add_cast on F32", [&] { ggml_add_cast(ctx, a43, a43, GGML_TYPE_F16); }, "ggml_is_quantized(a->type) || a->type == GGML_TYPE_F16" },
        { "add1 needs a scalar", [&] { ggml_add1(ctx, a43, a4); }, "ggml_is_scalar(b)" },
        { "argmax on 3-D", [&] { ggml_argmax(ctx, x); }, "ggml_is_matrix(a)" },
        { "acc of a larger b", [&] { ggml_acc(ctx, a4, a43, 16, 48, 48, 0); }, "ggml_nelements(b) <= ggml_nelements(a)" },
        { "acc offset wider than a word", [&] { ggml_acc(ctx, big, a4, 1u << 18, 1ull << 34, 1ull << 34, 1ull << 31); },
          "nb1 <= INT32_MAX && nb2 <= INT32_MAX && nb3 <= INT32_MAX && offset <= INT32_MAX" },
        { "set stride wider than a word", [&] { ggml_set_1d(ctx, big, a4, 0); },
          "nb1 <= INT32_MAX && nb2 <= INT32_MAX && nb3 <= INT32_MAX && offset <= INT32_MAX" },
        { "concat of other rows", [&] { ggml_concat(ctx, a43, f32(4, 2)); },
          "a->ne[0] == b->ne[0] && a->ne[1] == b->ne[1] && a->ne[3] == b->ne[3]" },
        { "scale of a gapped view", [&] { ggml_scale(ctx, tr, 2.0f); }, "ggml_is_padded_1d(a)" },
        { "cpy of another count", [&] { ggml_cpy(ctx, a43, a4); }, "ggml_nelements(a) == ggml_nelements(b)" },
        { "cont_2d of another count", [&] { ggml_cont_2d(ctx, a43, 5, 3); }, "ggml_nelements(a) == (ne0*ne1*ne2*ne3)" },
        { "reshape of a transposed view", [&] { ggml_reshape_2d(ctx, tr, 64, 4096); }, "ggml_is_contiguous(a)" },
        { "reshape to another count", [&] { ggml_reshape_3d(ctx, a43, 2, 2, 2); }, "ggml_nelements(a) == ne0*ne1*ne2" },
        { "view past the end", [&] { ggml_view_1d(ctx, a43, 10, 12); }, "view_src == NULL || data_size + view_offs <= ggml_nbytes(view_src)" },
        { "strided view past the end", [&] { ggml_view_2d(ctx, a43, 2, 3, 24, 0); },
          "result->view_offs + ggml_nbytes(result) <= ggml_nbytes(result->view_src)" },
        { "permute axis 4", [&] { ggml_permute(ctx, x, 0, 1, 4, 2); }, "axis2 >= 0 && axis2 < GGML_MAX_DIMS" },
        { "permute axis -1", [&] { ggml_permute(ctx, x, -1, 1, 2, 3); }, "axis0 >= 0 && axis0 < GGML_MAX_DIMS" },
        { "permute repeated axis", [&] { ggml_permute(ctx, x, 0, 0, 1, 2); }, "axis0 != axis1" },
        { "permute repeated later axis", [&] { ggml_permute(ctx, x, 0, 1, 3, 3); }, "axis2 != axis3" },
        { "get_rows with F32 indices", [&] { ggml_get_rows(ctx, a43, a4); }, "b->type == GGML_TYPE_I32" },
        { "diag of a matrix", [&] { ggml_diag(ctx, a43); }, "a->ne[1] == 1" },
        { "mul_mat of other rows", [&] { ggml_mul_mat(ctx, f32(4096, 11008), f32(2048, 7)); }, "ggml_can_mul_mat(a, b)" },
        { "mul_mat of a transposed a", [&] { ggml_mul_mat(ctx, tr, f32(4096, 7)); }, "ggml_can_mul_mat(a, b)" },
        { "mul_mat of a transposed square a", [&] { ggml_mul_mat(ctx, ggml_transpose(ctx, f32(8, 8)), f32(8, 2)); }, "!ggml_is_transposed(a)" },
        { "soft_max_ext mask of other rows", [&] { ggml_soft_max_ext(ctx, f32(32, 8), f32(16, 1), 1.0f); }, "ggml_can_repeat_rows(mask, a)" },
        { "soft_max_ext 3-D mask", [&] { ggml_soft_max_ext(ctx, f32(32, 8), f32(32, 1, 2), 1.0f); }, "mask->ne[2] == 1" },
        { "rope with too few positions", [&] { ggml_rope(ctx, x, t(GGML_TYPE_I32, 2), 64, 0, 0); }, "a->ne[2] == b->ne[0]" },
        { "rope with F32 positions", [&] { ggml_rope(ctx, x, f32(3), 64, 0, 0); }, "b->type == GGML_TYPE_I32" },
        { "rope_back for GLM", [&] { ggml_rope_back(ctx, x, pos3, 64, 4, 0, 0, 1e4f, 1, 0, 1, 0, 0, 0, false); },
          "(mode & 4) == 0 && \"ggml_rope_back() for ChatGLM not implemented yet\"" },
        { "alibi before the start", [&] { ggml_alibi(ctx, x, -1, 4, 8.0f); }, "n_past >= 0" },
        { "custom1 with no tasks", [&] { ggml_map_custom1(ctx, a4, nullptr, 0, nullptr); }, "n_tasks == GGML_N_TASKS_MAX || n_tasks > 0" },
        { "map_binary of other shapes", [&] { ggml_map_binary_f32(ctx, a43, a4, nullptr); }, "ggml_are_same_shape(a, b)" },
        { "loss back with a vector c", [&] { ggml_cross_entropy_loss_back(ctx, a43, a43, a4); }, "ggml_is_scalar(c)" },
        { "top_k beyond the row", [&] { ggml_top_k(ctx, a43, 5); }, "a->ne[0] >= k" },
        { "conv_transpose_1d padded", [&] { ggml_conv_transpose_1d(ctx, f32(3, 4, 2), f32(10, 2), 1, 1, 1); }, "p0 == 0" },
        { "im2col with stride 0", [&] { ggml_im2col(ctx, f32(3, 3, 2), f32(8, 8, 2), 0, 1, 0, 0, 1, 1, true); }, "s0 > 0 && (!is_2D || s1 > 0)" },
        { "pool_2d with stride 0", [&] { ggml_pool_2d(ctx, a43, GGML_OP_POOL_MAX, 2, 2, 1, 0, 0, 0); }, "s0 > 0 && s1 > 0" },
        { "win_part with window 0", [&] { ggml_win_part(ctx, x, 0); }, "w > 0" },
        // shape checks come before the gradient refusal
        { "win_part of F16 with grads", [&] { ggml_win_part(ctx, with_grad(t(GGML_TYPE_F16, 8, 6, 6)), 3); }, "a->type == GGML_TYPE_F32" },
        { "get_rel_pos of the wrong length", [&] { ggml_get_rel_pos(ctx, with_grad(f32(16, 26)), 14, 14); }, "2*MAX(qh, kh) - 1 == a->ne[1]" },
        { "flash_attn_back of a short v", [&] { ggml_flash_attn_back(ctx, f32(64, 10), f32(64, 20), f32(19, 64), f32(64, 10), false); },
          "v->ne[0] == M" },
        { "add_rel_pos of F16 ph", [&] { ggml_add_rel_pos(ctx, f32(16, 12, 3), f32(4, 3, 4, 3), t(GGML_TYPE_F16, 4, 3, 4, 3)); },
          "ph->type == GGML_TYPE_F32" },
        { "mul_mat_id of 9 matrices", [&] {
              // Nine is one more than GGML_MAX_SRC - 2 allows when a node has ten source slots;
              // two slots go to ids and b, the rest to the matrices.
              struct ggml_tensor * as[9];
              for (auto & m : as) { m = f32(16, 6); }
              ggml_mul_mat_id(ctx, as, 9, t(GGML_TYPE_I32, 2, 5), 0, f32(16, 5)); }, "n_as > 0 && n_as <= GGML_MAX_SRC - 2" },
        { "mul_mat_id past the id columns", [&] {
              // ids has two columns, so 0 and 1 are valid and 2 is the first id out of range.
              // Matrices and b agree, which leaves the id as the only thing to refuse.
              struct ggml_tensor * as[2] = { f32(16, 6), f32(16, 6) };
              ggml_mul_mat_id(ctx, as, 2, t(GGML_TYPE_I32, 2, 5), 2, f32(16, 5)); }, "id >= 0 && id < ids->ne[0]" },
        { "mul_mat_id of unequal matrices", [&] {
              // Both matrices have 16 columns and could each be multiplied with b alone; only the
              // comparison with as[0] tells 16 x 7 from 16 x 6.
              struct ggml_tensor * as[2] = { f32(16, 6), f32(16, 7) };
              ggml_mul_mat_id(ctx, as, 2, t(GGML_TYPE_I32, 2, 5), 0, f32(16, 5)); }, "ggml_are_same_shape(as[0], a)" },
        { "set_param twice", [&] { struct ggml_tensor * p = f32(2); ggml_set_param(ctx, p); ggml_set_param(ctx, p); },
          "tensor->grad == NULL" },
    };
    for (const auto & c : cases) {
        // The call runs in a child process, so the abort and the tensors it creates do not touch
        // the parent's pool. EXPECT rather than ASSERT lets the remaining rows run after a
        // failure, and c.what names the row.
        EXPECT_DEATH(c.run(), quoted(c.text)) << c.what;
    }
}

TEST_F(OpsRules, AFullPoolStopsTheConstructor) {
    // Room for one tensor header and 64 spare bytes. The first tensor fits because no_alloc keeps
    // its data out of the pool; the result node of ggml_add needs a second header and does not
    // fit.
    struct ggml_init_params p = { ggml_tensor_overhead() + 64, NULL, true };
    struct ggml_context * small = ggml_init(p);
    struct ggml_tensor * a = ggml_new_tensor_1d(small, GGML_TYPE_F32, 4);
    ASSERT_NE(a, nullptr);
    EXPECT_DEATH(ggml_add(small, a, a), quoted("tensor != NULL"));
    // This context is separate from the fixture's, so the test has to release it itself.
    ggml_free(small);
}

TEST_F(OpsRules, GradientsFollowTheOperands) {
    struct ggml_tensor * a = with_grad(f32(4, 3));
    struct ggml_tensor * row = f32(4);

    EXPECT_EQ(ggml_add(ctx, f32(4, 3), row)->grad, nullptr);      // broadcast without gradients
    // The same kind of operands abort plain ggml_add in the table above. The in-place form skips
    // both the equal-shape check and the gradient.
    EXPECT_EQ(ggml_add_inplace(ctx, a, row)->grad, nullptr);
    EXPECT_NE(ggml_div(ctx, a, row)->grad, nullptr);              // broadcast, no equal-shape check
    // Unlike ggml_add_inplace, the in-place form of add1 keeps the gradient.
    EXPECT_NE(ggml_add1_inplace(ctx, a, f32(1))->grad, nullptr);
    EXPECT_EQ(ggml_rms_norm_back(ctx, f32(4, 3), a, 1e-6f)->grad, nullptr);       // b is not consulted
    // The result holds sorted positions, not values, so a gradient on the input is not passed on.
    EXPECT_EQ(ggml_argsort(ctx, a, GGML_SORT_ASC)->grad, nullptr);
    EXPECT_EQ(ggml_repeat(ctx, f32(4), a)->grad, nullptr);         // b gives only the shape
    EXPECT_EQ(ggml_norm_inplace(ctx, a, 1e-5f)->grad, nullptr);

    struct ggml_tensor * empty = f32(0, 3);
    // f32(0) has shape 0 x 1 x 1 x 1. A zero-sized b is accepted only because a is empty too; with
    // the 4 x 3 tensor in the table above it is refused.
    EXPECT_EQ(ggml_add(ctx, empty, f32(0))->ne[0], 0);   // empty into empty is fine

    // add_cast accumulates in F32, so its gradient is F32 whatever the result type
    struct ggml_tensor * h = with_grad(t(GGML_TYPE_F16, 4, 3));
    struct ggml_tensor * cast = ggml_add_cast(ctx, h, a, GGML_TYPE_F16);
    EXPECT_EQ(cast->type, GGML_TYPE_F16);
    ASSERT_NE(cast->grad, nullptr);
    EXPECT_EQ(cast->grad->type, GGML_TYPE_F32);

    // repeat_back makes no node for equal shapes unless a gradient is involved
    struct ggml_tensor * same = f32(4, 3);
    // The result is the argument itself, not a fresh tensor, so changing it would change the
    // input.
    EXPECT_EQ(ggml_repeat_back(ctx, same, f32(4, 3)), same);
    struct ggml_tensor * rb = ggml_repeat_back(ctx, a, f32(4, 3));
    EXPECT_NE(rb, a);
    EXPECT_EQ(rb->op, GGML_OP_REPEAT_BACK);

    // the gradient is allocated right after its node
    struct ggml_tensor * m = ggml_mul(ctx, a, a);
    // ggml_get_next_tensor walks the pool in creation order, so this fails if a constructor
    // creates anything between the node and its gradient.
    EXPECT_EQ(ggml_get_next_tensor(ctx, m), m->grad);
}

TEST_F(OpsRules, ParametersGetANamedGradient) {
    struct ggml_tensor * w = ggml_set_name(f32(4, 3), "w");
    // The gradient takes its name from the tensor at this moment, so the name has to be set first.
    ggml_set_param(ctx, w);
    EXPECT_TRUE(w->is_param);
    ASSERT_NE(w->grad, nullptr);
    EXPECT_STREQ(w->grad->name, "w (grad)");
    EXPECT_TRUE(ggml_are_same_shape(w->grad, w));
    ggml_set_name(w, "renamed");
    // The gradient holds its own copy of the name, and a later rename does not reach it.
    EXPECT_STREQ(w->grad->name, "w (grad)");
    EXPECT_NE(ggml_sqr(ctx, w)->grad, nullptr);
}

TEST_F(OpsRules, NamesOfCopiesAndViews) {
    struct ggml_tensor * a = ggml_set_name(f32(4, 3), "x");
    // The destination has no name and another shape; only the element count, 12, has to agree.
    EXPECT_STREQ(ggml_cpy(ctx, a, f32(12))->name, "x (copy)");
    // An in-place operation returns a view of its operand, hence the same suffix as an explicit
    // view.
    EXPECT_STREQ(ggml_relu_inplace(ctx, a)->name, "x (view)");
    EXPECT_STREQ(ggml_view_1d(ctx, a, 4, 0)->name, "x (view)");
    EXPECT_STREQ(ggml_reshape_1d(ctx, a, 12)->name, "x (reshaped)");
}

TEST_F(OpsRules, ViewAndPermuteLayouts) {
    struct ggml_tensor * a = f32(16, 8);
    // Rows of a are 16 * 4 = 64 bytes, so offset 128 starts at row 2 and the view covers the left
    // 8 floats of rows 2 to 5. The outer strides are derived: nb[2] = 64 * 4 = 256, and nb[3]
    // equals it because ne[2] is 1.
    struct ggml_tensor * v = ggml_view_2d(ctx, a, 8, 4, 64, 128);
    EXPECT_EQ(v->nb[0], 4u);
    EXPECT_EQ(v->nb[1], 64u);
    EXPECT_EQ(v->nb[2], 256u);
    EXPECT_EQ(v->nb[3], 256u);
    EXPECT_EQ(v->view_offs, 128u);

    // Offset 16 skips four floats, giving the right half of the first two rows in each of the
    // three planes. The caller supplies nb[1] and nb[2]; nb[3] follows as 128 * 3 = 384.
    struct ggml_tensor * v3 = ggml_view_3d(ctx, f32(8, 4, 3), 4, 2, 3, 32, 128, 16);
    EXPECT_EQ(v3->nb[1], 32u);
    EXPECT_EQ(v3->nb[2], 128u);
    EXPECT_EQ(v3->nb[3], 384u);

    // offsets are 64-bit values in two words, low half first
    struct ggml_tensor * huge = t(GGML_TYPE_I8, 1ll << 33);
    // The low word of this offset is 8 and the high word is 1. Kept in 32 bits, it would silently
    // become 8 and still look like a valid view.
    const size_t offs = (1ull << 32) + 8;
    struct ggml_tensor * hv = ggml_view_1d(ctx, huge, 16, offs);
    EXPECT_EQ(hv->op_params[0], 8);
    EXPECT_EQ(hv->op_params[1], 1);
    EXPECT_EQ(hv->view_offs, offs);

    // strides beyond 2^31 survive a permutation whole
    struct ggml_tensor * wide = f32(1 << 16, 1 << 15, 2);
    // nb[1] is 2^18 and nb[2] is 2^18 * 2^15 = 2^33. The guard stops the test if the shape ever
    // becomes too small to exercise wide strides.
    ASSERT_GT(wide->nb[2], 1ull << 31);
    // Swaps axes 1 and 2 and leaves 0 and 3, so the shape becomes 65536 x 2 x 32768 and the
    // strides travel with their axes.
    struct ggml_tensor * p = ggml_permute(ctx, wide, 0, 2, 1, 3);
    EXPECT_EQ(p->nb[1], wide->nb[2]);
    EXPECT_EQ(p->nb[2], wide->nb[1]);
    EXPECT_EQ(p->ne[1], 2);

    // Only shape and strides change places; the elements stay where they are, so nb[0] is now 64
    // and nb[1] is 4.
    struct ggml_tensor * tr = ggml_transpose(ctx, a);
    EXPECT_EQ(tr->nb[0], a->nb[1]);
    EXPECT_EQ(tr->nb[1], a->nb[0]);

    struct ggml_tensor * mm = ggml_mul_mat(ctx, f32(4, 2), f32(4, 3));
    // The precision is written into the existing node's first parameter word, so it can be set
    // after the product is built.
    ggml_mul_mat_set_prec(mm, GGML_PREC_F32);
    EXPECT_EQ(mm->op_params[0], 1);
}

TEST_F(OpsRules, TopKIsAViewOfADescendingSort) {
    struct ggml_tensor * a = with_grad(f32(7, 3, 2));
    // Built as a descending argsort followed by a view of the first k entries in each row, so the
    // result holds indices, not values.
    struct ggml_tensor * k = ggml_top_k(ctx, a, 4);
    EXPECT_EQ(k->op, GGML_OP_VIEW);
    EXPECT_EQ(k->ne[0], 4);
    EXPECT_EQ(k->ne[1], 3);
    EXPECT_EQ(k->ne[2], 2);
    // The sort node has no gradient, so its view has none either, although a has one.
    EXPECT_EQ(k->grad, nullptr);
    struct ggml_tensor * s = k->src[0];
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->op, GGML_OP_ARGSORT);
    EXPECT_EQ(s->op_params[0], GGML_SORT_DESC);
    EXPECT_EQ(s->src[0], a);
    // The view keeps the row stride of the full sort, 7 * 4 = 28 bytes, although a row now shows
    // only 4 entries. The result is therefore not contiguous.
    EXPECT_EQ(k->nb[1], s->nb[1]);
    EXPECT_EQ(k->nb[2], s->nb[2]);

    // k equal to the row length is the largest value allowed; the view then covers the whole sort.
    struct ggml_tensor * all = ggml_top_k(ctx, a, 7);
    EXPECT_TRUE(ggml_are_same_shape(all, all->src[0]));
}

TEST_F(OpsRules, ConvolutionsAreChainsOfIm2colAndAProduct) {
    struct ggml_tensor * kernel = t(GGML_TYPE_F16, 3, 3, 16, 32);
    struct ggml_tensor * image = f32(64, 64, 16);
    // With stride, padding and dilation all 1, each side is (64 + 2*1 - 1*(3 - 1) - 1) / 1 + 1 =
    // 64. The kernel's last dimension gives the 32 output channels.
    struct ggml_tensor * r = ggml_conv_2d(ctx, kernel, image, 1, 1, 1, 1, 1, 1);
    EXPECT_EQ(r->op, GGML_OP_RESHAPE);
    EXPECT_EQ(r->ne[0], 64); EXPECT_EQ(r->ne[1], 64); EXPECT_EQ(r->ne[2], 32); EXPECT_EQ(r->ne[3], 1);
    struct ggml_tensor * m = r->src[0];
    ASSERT_EQ(m->op, GGML_OP_MUL_MAT);
    EXPECT_EQ(m->src[0]->op, GGML_OP_RESHAPE);
    EXPECT_EQ(m->src[0]->src[0]->op, GGML_OP_IM2COL);
    EXPECT_EQ(m->src[0]->src[0]->src[1], image);
    EXPECT_EQ(m->src[1]->op, GGML_OP_RESHAPE);
    EXPECT_EQ(m->src[1]->src[0], kernel);
    // Each kernel is flattened to one row of 3 * 3 * 16 = 144 weights, one row per output channel,
    // so that a plain matrix product does the convolution.
    EXPECT_EQ(m->src[1]->ne[0], 144);
    EXPECT_EQ(m->src[1]->ne[1], 32);

    // the nodes are made in the order im2col, kernel, image, product, result
    struct ggml_tensor * im = m->src[0]->src[0];
    EXPECT_EQ(ggml_get_next_tensor(ctx, im), m->src[1]);
    // The kernel is reshaped before the image patches although it is the second operand of the
    // product, so source order and creation order differ.
    EXPECT_EQ(ggml_get_next_tensor(ctx, m->src[1]), m->src[0]);

    // The seven words are stride, padding and dilation, each for both axes, then the 2-D flag; 1-D
    // calls leave the second axis at 0. The "ph" forms pad by half the kernel with integer
    // division, so widths 5 and 4 both give 2, and 5 x 3 gives 2 and 1. The sk_p0 form takes its
    // stride from the kernel size, here 4 and 2, with no padding.
    const struct { const char * what; std::function<struct ggml_tensor *()> build; std::vector<int32_t> words; } im2col_words[] = {
        { "conv_1d_ph width 5", [&] { return ggml_conv_1d_ph(ctx, t(GGML_TYPE_F16, 5, 2, 4), f32(20, 2), 1, 1); }, { 1, 0, 2, 0, 1, 0, 0 } },
        { "conv_1d_ph width 4", [&] { return ggml_conv_1d_ph(ctx, t(GGML_TYPE_F16, 4, 2, 4), f32(20, 2), 2, 1); }, { 2, 0, 2, 0, 1, 0, 0 } },
        { "conv_2d_sk_p0", [&] { return ggml_conv_2d_sk_p0(ctx, t(GGML_TYPE_F16, 4, 2, 3, 8), f32(16, 16, 3)); }, { 4, 2, 0, 0, 1, 1, 1 } },
        { "conv_2d_s1_ph", [&] { return ggml_conv_2d_s1_ph(ctx, t(GGML_TYPE_F16, 5, 3, 3, 8), f32(16, 16, 3)); }, { 1, 1, 2, 1, 1, 1, 1 } },
    };
    for (const auto & c : im2col_words) {
        SCOPED_TRACE(c.what);
        struct ggml_tensor * out = c.build();
        ASSERT_EQ(out->op, GGML_OP_RESHAPE);
        // Walks back from the result: reshape, product, reshaped patches, im2col.
        struct ggml_tensor * col = out->src[0]->src[0]->src[0];
        ASSERT_EQ(col->op, GGML_OP_IM2COL);
        for (int i = 0; i < 16; i++) {
            // The parameter area has 16 words and im2col uses 7. The rest must be zero, and the
            // index test also keeps the read inside the seven-entry vector.
            EXPECT_EQ(col->op_params[i], i < 7 ? c.words[i] : 0) << "word " << i;
        }
    }

    // conv_1d: {OL, OC, N}
    struct ggml_tensor * c1 = ggml_conv_1d(ctx, t(GGML_TYPE_F16, 3, 2, 5), f32(10, 2, 4), 1, 0, 1);
    // The length is (10 + 0 - 1*(3 - 1) - 1) / 1 + 1 = 8, the channels come from the kernel's last
    // dimension, and the batch of 4 is carried over from the data.
    EXPECT_EQ(c1->ne[0], 8); EXPECT_EQ(c1->ne[1], 5); EXPECT_EQ(c1->ne[2], 4);
}

TEST_F(OpsRules, FlashAttnBackRoundsEachPartTo16Bytes) {
    // q and k store vectors of 3 per row, while v is laid out the other way round: its row length
    // is the number of keys, 2.
    struct ggml_tensor * r = ggml_flash_attn_back(ctx, f32(3, 1), f32(3, 2), f32(2, 3), f32(3, 1), true);
    // q: 3 floats -> 4, k: 6 -> 8, v: 6 -> 8
    EXPECT_EQ(r->ne[0], 20);
    // The masked flag is stored as an integer word, so true reads back as 1.
    EXPECT_EQ(r->op_params[0], 1);
}

} // namespace
