// Operation constructors: one table of constructor x operands, run once with
// gradient-free operands and once with every operand carrying a gradient,
// checking op, type, extents, all sixteen parameter words, sources, the
// gradient decision and the generated name.

#include "ggml-impl.h"
#include "death-tests.h"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <string.h>
#include <string>
#include <vector>

namespace {

// Fatal checks print their line and abort at once: no debugger per death test.
const bool k_quiet_asserts = (qv_no_debugger(), true);

// Returns the bit pattern of a float as an integer, because operation parameters are compared as
// 32-bit words. A numeric cast would turn 1.0f into 1, while the stored word is 0x3f800000. memcpy
// does this without breaking the aliasing rules, and comparing bits also avoids any rounding
// tolerance.
int32_t fw(float f) {
    int32_t w;
    memcpy(&w, &f, sizeof(w));
    return w;
}

// Operands named "a", "b", "c", ... in creation order, optionally with gradients.
struct Operands {
    struct ggml_context * ctx;
    // Chooses between the two passes over the table: plain operands, or operands that each carry a
    // gradient tensor.
    bool grads;
    // Number of operands made so far, which picks the next letter. A new Operands object starts
    // again at "a", and the expected names such as "a (view)" rely on that.
    int n = 0;
    // Creates one operand. Extents left out become 1, so a case spells out only the dimensions it
    // cares about.
    struct ggml_tensor * t(enum ggml_type type, int64_t ne0, int64_t ne1 = 1, int64_t ne2 = 1, int64_t ne3 = 1) {
        struct ggml_tensor * x = ggml_new_tensor_4d(ctx, type, ne0, ne1, ne2, ne3);
        // The post-increment gives 'a' to the first operand, 'b' to the second and so on. The
        // letters hold for up to 26 operands per object.
        ggml_format_name(x, "%c", 'a' + n++);
        if (grads) {
            // The gradient is attached directly and not through ggml_set_param, so the operand is
            // not turned into a parameter. It must be in place before the constructor under test
            // runs, because the constructor decides about the result's gradient while it builds
            // the node. Integer operands such as row indices get one too.
            x->grad = ggml_dup_tensor(ctx, x);
        }
        return x;
    }
    // Shorthand for the most frequent operand type; naming and gradients are handled by t.
    struct ggml_tensor * f32(int64_t ne0, int64_t ne1 = 1, int64_t ne2 = 1, int64_t ne3 = 1) {
        return t(GGML_TYPE_F32, ne0, ne1, ne2, ne3);
    }
};

// What a case hands to check: the new node, plus the operands expected in its source slots, in
// slot order. Slots beyond the list must be null, so an operand the node does not record is simply
// left out, as with the shape operand of ggml_repeat.
struct Built {
    struct ggml_tensor * result;
    std::vector<struct ggml_tensor *> srcs; // expected src[0..]
};

// How a constructor treats operands that carry gradients. With plain operands all three kinds
// expect a result without a gradient; they differ only in the second pass, where REFUSED is run as
// a death test instead of going through check.
enum Grad {
    FOLLOWS, // a gradient exactly when the operands carry one
    NEVER,   // no gradient either way
    REFUSED, // operands with gradients are the fatal assertion "false"
};

// One row of the table: a recipe for a node and everything expected of it. The recipe is called
// twice with different Operands, so it has to create its tensors through its argument and keep
// nothing between calls.
struct Case {
    // Label for failure messages only. It tells apart rows that use the same constructor, such as
    // "im2col 2d" and "im2col 1d".
    const char * what;
    std::function<Built(Operands &)> build;
    // The operation stored in the node, which need not match the constructor's name: ggml_gelu
    // records GGML_OP_UNARY and puts the actual function into word 0.
    enum ggml_op op;
    // The result type can differ from that of the operands. ggml_argmax turns F32 into I32 and
    // ggml_mean turns F16 into F32, whereas ggml_sum keeps F16.
    enum ggml_type type;
    // All four extents are given, with 1 for unused dimensions. For concat, operands of 4x3x2 and
    // 4x3x5 join along the third dimension, so the row expects 4, 3, 2 + 5 = 7 and 1.
    std::array<int64_t, 4> ne;
    // For example, set_1d on an 8x4x2 F32 tensor expects 32, 128, 256, 20, 0: the byte strides 8 *
    // 4 = 32, 32 * 4 = 128 and 128 * 2 = 256, then the offset 20, then 0 for not in place.
    std::vector<int32_t> words; // leading words; all others must be zero
    enum Grad grad;
    // The name the constructor generates from its operands' letters, such as "b (copy of a)" for
    // ggml_cpy, or an empty string where the result stays unnamed.
    const char * name;
};

// The tests build nodes without computing them, so the callbacks are not run. Their bodies can
// stay empty, since only their addresses are looked for in the parameter words.
void dummy_unary(const int, float *, const float *) {}
void dummy_custom2(struct ggml_tensor *, const struct ggml_tensor *, const struct ggml_tensor *, int, int, void *) {}

// A pointer stored in the parameters fills two consecutive words, low half first. For
// 0x00007f123456789a, lo gives 0x3456789a and hi gives 0x00007f12. The casts through uint32_t drop
// the upper bits before the value is reinterpreted as signed.
int32_t lo(const void * p) { return (int32_t) (uint32_t) (uintptr_t) p; }
// The shift by 32 requires a 64-bit uintptr_t.
int32_t hi(const void * p) { return (int32_t) (uint32_t) ((uintptr_t) p >> 32); }

// Converts the function's address to the object pointer type that lo and hi take. C++ leaves this
// conversion to the platform; POSIX systems support it.
const void * fn_unary()   { return (const void *) &dummy_unary; }
const void * fn_custom2() { return (const void *) &dummy_custom2; }

// Only its address matters. A global keeps that address the same when the table is built and when
// the node is checked.
int g_userdata;

const float EPS = 1e-5f;

// Builds the whole table anew on each call. The lambdas capture nothing and get the context
// through their Operands argument, so a row can be added without touching the test loop. Each row
// lists, in order, the label, the recipe, the operation, the result type, the extents, the leading
// parameter words, the gradient rule and the name. A constructor that refuses gradients must be
// marked REFUSED, otherwise its abort in the second pass ends the test program.
std::vector<Case> cases() {
    using O = Operands;
    // Bit patterns of the two floats that recur in the rows. The short rope constructors take no
    // frequency arguments, yet their nodes must still hold 10000.0f as the base and 1.0f as the
    // scale.
    const int32_t one = fw(1.0f), base = fw(10000.0f);
    return {
        // arithmetic and reductions
        { "dup", [](O & o) { auto a = o.f32(4, 3); return Built{ ggml_dup(o.ctx, a), { a } }; },
          GGML_OP_DUP, GGML_TYPE_F32, { 4, 3, 1, 1 }, {}, FOLLOWS, "" },
        { "dup_inplace", [](O & o) { auto a = o.f32(4, 3); return Built{ ggml_dup_inplace(o.ctx, a), { a } }; },
          GGML_OP_DUP, GGML_TYPE_F32, { 4, 3, 1, 1 }, {}, NEVER, "a (view)" },
        { "add", [](O & o) { auto a = o.f32(4, 3); auto b = o.f32(4, 3); return Built{ ggml_add(o.ctx, a, b), { a, b } }; },
          GGML_OP_ADD, GGML_TYPE_F32, { 4, 3, 1, 1 }, {}, FOLLOWS, "" },
        { "add_inplace", [](O & o) { auto a = o.f32(4, 3); auto b = o.f32(4, 1); return Built{ ggml_add_inplace(o.ctx, a, b), { a, b } }; },
          GGML_OP_ADD, GGML_TYPE_F32, { 4, 3, 1, 1 }, {}, NEVER, "a (view)" },
        { "add_cast", [](O & o) { auto a = o.t(GGML_TYPE_F16, 4, 3); auto b = o.f32(4, 3);
                                  // The expected type is the one passed as the last argument, F16,
                                  // although b is F32.
                                  return Built{ ggml_add_cast(o.ctx, a, b, GGML_TYPE_F16), { a, b } }; },
          GGML_OP_ADD, GGML_TYPE_F16, { 4, 3, 1, 1 }, {}, FOLLOWS, "" },
        { "add1", [](O & o) { auto a = o.f32(4, 3); auto b = o.f32(1); return Built{ ggml_add1(o.ctx, a, b), { a, b } }; },
          GGML_OP_ADD1, GGML_TYPE_F32, { 4, 3, 1, 1 }, {}, FOLLOWS, "" },
        { "add1_inplace", [](O & o) { auto a = o.f32(4, 3); auto b = o.f32(1); return Built{ ggml_add1_inplace(o.ctx, a, b), { a, b } }; },
          GGML_OP_ADD1, GGML_TYPE_F32, { 4, 3, 1, 1 }, {}, FOLLOWS, "a (view)" },
        { "acc", [](O & o) { auto a = o.f32(8, 4); auto b = o.f32(2, 2); return Built{ ggml_acc(o.ctx, a, b, 32, 128, 128, 12), { a, b } }; },
          GGML_OP_ACC, GGML_TYPE_F32, { 8, 4, 1, 1 }, { 32, 128, 128, 12, 0 }, FOLLOWS, "" },
        { "acc_inplace", [](O & o) { auto a = o.f32(8, 4); auto b = o.f32(2, 2); return Built{ ggml_acc_inplace(o.ctx, a, b, 32, 128, 128, 12), { a, b } }; },
          GGML_OP_ACC, GGML_TYPE_F32, { 8, 4, 1, 1 }, { 32, 128, 128, 12, 1 }, NEVER, "a (view)" },
        { "sub", [](O & o) { auto a = o.f32(4, 3); auto b = o.f32(4, 3); return Built{ ggml_sub(o.ctx, a, b), { a, b } }; },
          GGML_OP_SUB, GGML_TYPE_F32, { 4, 3, 1, 1 }, {}, FOLLOWS, "" },
        { "sub_inplace", [](O & o) { auto a = o.f32(4, 3); auto b = o.f32(4, 3); return Built{ ggml_sub_inplace(o.ctx, a, b), { a, b } }; },
          GGML_OP_SUB, GGML_TYPE_F32, { 4, 3, 1, 1 }, {}, NEVER, "a (view)" },
        { "mul", [](O & o) { auto a = o.f32(4, 3); auto b = o.f32(4, 3); return Built{ ggml_mul(o.ctx, a, b), { a, b } }; },
          GGML_OP_MUL, GGML_TYPE_F32, { 4, 3, 1, 1 }, {}, FOLLOWS, "" },
        { "mul_inplace", [](O & o) { auto a = o.f32(4, 3); auto b = o.f32(4); return Built{ ggml_mul_inplace(o.ctx, a, b), { a, b } }; },
          GGML_OP_MUL, GGML_TYPE_F32, { 4, 3, 1, 1 }, {}, NEVER, "a (view)" },
        { "div broadcast", [](O & o) { auto a = o.f32(4, 3); auto b = o.f32(4); return Built{ ggml_div(o.ctx, a, b), { a, b } }; },
          GGML_OP_DIV, GGML_TYPE_F32, { 4, 3, 1, 1 }, {}, FOLLOWS, "" },
        { "div_inplace", [](O & o) { auto a = o.f32(4, 3); auto b = o.f32(4); return Built{ ggml_div_inplace(o.ctx, a, b), { a, b } }; },
          GGML_OP_DIV, GGML_TYPE_F32, { 4, 3, 1, 1 }, {}, NEVER, "a (view)" },
        { "sqr", [](O & o) { auto a = o.f32(5); return Built{ ggml_sqr(o.ctx, a), { a } }; },
          GGML_OP_SQR, GGML_TYPE_F32, { 5, 1, 1, 1 }, {}, FOLLOWS, "" },
        { "sqrt_inplace", [](O & o) { auto a = o.f32(5); return Built{ ggml_sqrt_inplace(o.ctx, a), { a } }; },
          GGML_OP_SQRT, GGML_TYPE_F32, { 5, 1, 1, 1 }, {}, NEVER, "a (view)" },
        { "log", [](O & o) { auto a = o.f32(5); return Built{ ggml_log(o.ctx, a), { a } }; },
          GGML_OP_LOG, GGML_TYPE_F32, { 5, 1, 1, 1 }, {}, FOLLOWS, "" },
        { "sum", [](O & o) { auto a = o.t(GGML_TYPE_F16, 4, 3, 2); return Built{ ggml_sum(o.ctx, a), { a } }; },
          GGML_OP_SUM, GGML_TYPE_F16, { 1, 1, 1, 1 }, {}, FOLLOWS, "" },
        { "sum_rows", [](O & o) { auto a = o.f32(4, 3, 2, 5); return Built{ ggml_sum_rows(o.ctx, a), { a } }; },
          GGML_OP_SUM_ROWS, GGML_TYPE_F32, { 1, 3, 2, 5 }, {}, FOLLOWS, "" },
        { "mean", [](O & o) { auto a = o.t(GGML_TYPE_F16, 4, 3, 2); return Built{ ggml_mean(o.ctx, a), { a } }; },
          GGML_OP_MEAN, GGML_TYPE_F32, { 1, 3, 2, 1 }, {}, REFUSED, "" },
        { "argmax", [](O & o) { auto a = o.f32(4, 3); return Built{ ggml_argmax(o.ctx, a), { a } }; },
          GGML_OP_ARGMAX, GGML_TYPE_I32, { 3, 1, 1, 1 }, {}, REFUSED, "" },
        { "repeat", [](O & o) { auto a = o.f32(4); auto b = o.f32(8, 3); return Built{ ggml_repeat(o.ctx, a, b), { a } }; },
          GGML_OP_REPEAT, GGML_TYPE_F32, { 8, 3, 1, 1 }, {}, FOLLOWS, "" },
        { "repeat_back", [](O & o) { auto a = o.f32(8, 3); auto b = o.f32(4); return Built{ ggml_repeat_back(o.ctx, a, b), { a } }; },
          GGML_OP_REPEAT_BACK, GGML_TYPE_F32, { 4, 1, 1, 1 }, {}, FOLLOWS, "" },
        { "concat", [](O & o) { auto a = o.f32(4, 3, 2); auto b = o.f32(4, 3, 5); return Built{ ggml_concat(o.ctx, a, b), { a, b } }; },
          GGML_OP_CONCAT, GGML_TYPE_F32, { 4, 3, 7, 1 }, {}, FOLLOWS, "" },
        { "leaky_relu", [](O & o) { auto a = o.f32(4); return Built{ ggml_leaky_relu(o.ctx, a, 0.01f, false), { a } }; },
          GGML_OP_LEAKY_RELU, GGML_TYPE_F32, { 4, 1, 1, 1 }, { fw(0.01f) }, FOLLOWS, "" },
        { "leaky_relu inplace", [](O & o) { auto a = o.f32(4); return Built{ ggml_leaky_relu(o.ctx, a, 0.01f, true), { a } }; },
          GGML_OP_LEAKY_RELU, GGML_TYPE_F32, { 4, 1, 1, 1 }, { fw(0.01f) }, NEVER, "a (view)" },
        { "silu_back", [](O & o) { auto a = o.f32(4); auto b = o.f32(4); return Built{ ggml_silu_back(o.ctx, a, b), { a, b } }; },
          GGML_OP_SILU_BACK, GGML_TYPE_F32, { 4, 1, 1, 1 }, {}, FOLLOWS, "" },
        { "gelu", [](O & o) { auto a = o.f32(4); return Built{ ggml_gelu(o.ctx, a), { a } }; },
          GGML_OP_UNARY, GGML_TYPE_F32, { 4, 1, 1, 1 }, { GGML_UNARY_OP_GELU }, FOLLOWS, "" },
        { "silu_inplace", [](O & o) { auto a = o.f32(4); return Built{ ggml_silu_inplace(o.ctx, a), { a } }; },
          GGML_OP_UNARY, GGML_TYPE_F32, { 4, 1, 1, 1 }, { GGML_UNARY_OP_SILU }, NEVER, "a (view)" },

        // shape and data movement
        { "scale", [](O & o) { auto a = o.f32(4, 2); return Built{ ggml_scale(o.ctx, a, 0.125f), { a } }; },
          GGML_OP_SCALE, GGML_TYPE_F32, { 4, 2, 1, 1 }, { fw(0.125f) }, FOLLOWS, "" },
        { "scale_inplace", [](O & o) { auto a = o.f32(4, 2); return Built{ ggml_scale_inplace(o.ctx, a, 0.125f), { a } }; },
          GGML_OP_SCALE, GGML_TYPE_F32, { 4, 2, 1, 1 }, { fw(0.125f) }, FOLLOWS, "a (view)" },
        { "set", [](O & o) { auto a = o.f32(8, 4); auto b = o.f32(2, 2); return Built{ ggml_set(o.ctx, a, b, 32, 128, 128, 8), { a, b } }; },
          GGML_OP_SET, GGML_TYPE_F32, { 8, 4, 1, 1 }, { 32, 128, 128, 8, 0 }, FOLLOWS, "" },
        { "set_inplace", [](O & o) { auto a = o.f32(8, 4); auto b = o.f32(2, 2); return Built{ ggml_set_inplace(o.ctx, a, b, 32, 128, 128, 8), { a, b } }; },
          GGML_OP_SET, GGML_TYPE_F32, { 8, 4, 1, 1 }, { 32, 128, 128, 8, 1 }, FOLLOWS, "a (view)" },
        { "set_1d", [](O & o) { auto a = o.f32(8, 4, 2); auto b = o.f32(3); return Built{ ggml_set_1d(o.ctx, a, b, 20), { a, b } }; },
          GGML_OP_SET, GGML_TYPE_F32, { 8, 4, 2, 1 }, { 32, 128, 256, 20, 0 }, FOLLOWS, "" },
        { "set_2d_inplace", [](O & o) { auto a = o.f32(8, 4); auto b = o.f32(2, 2); return Built{ ggml_set_2d_inplace(o.ctx, a, b, 64, 4), { a, b } }; },
          GGML_OP_SET, GGML_TYPE_F32, { 8, 4, 1, 1 }, { 64, 128, 128, 4, 1 }, FOLLOWS, "a (view)" },
        { "cpy", [](O & o) { auto a = o.f32(4, 3); auto b = o.t(GGML_TYPE_F16, 12); return Built{ ggml_cpy(o.ctx, a, b), { a, b } }; },
          GGML_OP_CPY, GGML_TYPE_F16, { 12, 1, 1, 1 }, {}, FOLLOWS, "b (copy of a)" },
        { "cpy_inplace", [](O & o) { auto a = o.f32(4, 3); auto b = o.f32(12); return Built{ ggml_cpy_inplace(o.ctx, a, b), { a, b } }; },
          GGML_OP_CPY, GGML_TYPE_F32, { 12, 1, 1, 1 }, {}, NEVER, "b (copy of a)" },
        { "cont", [](O & o) { auto a = o.f32(4, 3); return Built{ ggml_cont(o.ctx, a), { a } }; },
          GGML_OP_CONT, GGML_TYPE_F32, { 4, 3, 1, 1 }, {}, FOLLOWS, "a (cont)" },
        { "cont_inplace", [](O & o) { auto a = o.f32(4, 3); return Built{ ggml_cont_inplace(o.ctx, a), { a } }; },
          GGML_OP_CONT, GGML_TYPE_F32, { 4, 3, 1, 1 }, {}, NEVER, "a (cont)" },
        { "cont_2d", [](O & o) { auto a = o.f32(4, 3); return Built{ ggml_cont_2d(o.ctx, a, 3, 4), { a } }; },
          GGML_OP_CONT, GGML_TYPE_F32, { 3, 4, 1, 1 }, {}, NEVER, "a (cont)" },
        { "cont_4d", [](O & o) { auto a = o.f32(24); return Built{ ggml_cont_4d(o.ctx, a, 2, 3, 2, 2), { a } }; },
          GGML_OP_CONT, GGML_TYPE_F32, { 2, 3, 2, 2 }, {}, NEVER, "a (cont)" },
        { "reshape", [](O & o) { auto a = o.f32(4, 3); auto b = o.f32(2, 6); return Built{ ggml_reshape(o.ctx, a, b), { a } }; },
          GGML_OP_RESHAPE, GGML_TYPE_F32, { 2, 6, 1, 1 }, {}, FOLLOWS, "a (reshaped)" },
        { "reshape_3d", [](O & o) { auto a = o.f32(12); return Built{ ggml_reshape_3d(o.ctx, a, 2, 3, 2), { a } }; },
          GGML_OP_RESHAPE, GGML_TYPE_F32, { 2, 3, 2, 1 }, {}, FOLLOWS, "a (reshaped)" },
        { "view_2d", [](O & o) { auto a = o.f32(16, 8); return Built{ ggml_view_2d(o.ctx, a, 8, 4, 64, 128), { a } }; },
          GGML_OP_VIEW, GGML_TYPE_F32, { 8, 4, 1, 1 }, { 128, 0 }, FOLLOWS, "a (view)" },
        { "permute", [](O & o) { auto a = o.f32(2, 3, 4, 5); return Built{ ggml_permute(o.ctx, a, 0, 2, 1, 3), { a } }; },
          GGML_OP_PERMUTE, GGML_TYPE_F32, { 2, 4, 3, 5 }, { 0, 2, 1, 3 }, FOLLOWS, "a (permuted)" },
        { "transpose", [](O & o) { auto a = o.f32(4, 3); return Built{ ggml_transpose(o.ctx, a), { a } }; },
          GGML_OP_TRANSPOSE, GGML_TYPE_F32, { 3, 4, 1, 1 }, {}, FOLLOWS, "a (transposed)" },
        { "get_rows", [](O & o) { auto a = o.t(GGML_TYPE_Q8_0, 64, 10, 3); auto b = o.t(GGML_TYPE_I32, 5, 3);
                                  // The index tensor picks 5 rows for each of the 3 matrices, so
                                  // its second extent has to equal the third extent of a. The row
                                  // length 64 is kept, giving 64x5x3. The result is F32 because
                                  // quantized rows are expanded to floats.
                                  return Built{ ggml_get_rows(o.ctx, a, b), { a, b } }; },
          GGML_OP_GET_ROWS, GGML_TYPE_F32, { 64, 5, 3, 1 }, {}, FOLLOWS, "" },
        { "get_rows i32", [](O & o) { auto a = o.t(GGML_TYPE_I32, 4, 10); auto b = o.t(GGML_TYPE_I32, 5);
                                      // Integer rows stay I32 here, unlike the quantized rows of
                                      // the case before, which become F32.
                                      return Built{ ggml_get_rows(o.ctx, a, b), { a, b } }; },
          GGML_OP_GET_ROWS, GGML_TYPE_I32, { 4, 5, 1, 1 }, {}, FOLLOWS, "" },
        { "get_rows_back", [](O & o) { auto a = o.f32(4, 5); auto b = o.t(GGML_TYPE_I32, 5); auto c = o.f32(4, 10);
                                       // c only supplies the result's shape, 4x10, and is not
                                       // recorded as a source. The 5 rows of a go back to the
                                       // positions that b names among those 10 rows.
                                       return Built{ ggml_get_rows_back(o.ctx, a, b, c), { a, b } }; },
          GGML_OP_GET_ROWS_BACK, GGML_TYPE_F32, { 4, 10, 1, 1 }, {}, FOLLOWS, "" },
        { "diag", [](O & o) { auto a = o.f32(4, 1, 2); return Built{ ggml_diag(o.ctx, a), { a } }; },
          GGML_OP_DIAG, GGML_TYPE_F32, { 4, 4, 2, 1 }, {}, FOLLOWS, "" },
        { "diag_mask_inf", [](O & o) { auto a = o.f32(4, 4); return Built{ ggml_diag_mask_inf(o.ctx, a, 2), { a } }; },
          GGML_OP_DIAG_MASK_INF, GGML_TYPE_F32, { 4, 4, 1, 1 }, { 2 }, FOLLOWS, "" },
        { "diag_mask_zero_inplace", [](O & o) { auto a = o.f32(4, 4); return Built{ ggml_diag_mask_zero_inplace(o.ctx, a, 3), { a } }; },
          GGML_OP_DIAG_MASK_ZERO, GGML_TYPE_F32, { 4, 4, 1, 1 }, { 3 }, FOLLOWS, "a (view)" },

        // normalisation, products, softmax, positions
        { "norm", [](O & o) { auto a = o.f32(8, 2); return Built{ ggml_norm(o.ctx, a, EPS), { a } }; },
          GGML_OP_NORM, GGML_TYPE_F32, { 8, 2, 1, 1 }, { fw(EPS) }, REFUSED, "" },
        { "norm_inplace", [](O & o) { auto a = o.f32(8, 2); return Built{ ggml_norm_inplace(o.ctx, a, EPS), { a } }; },
          GGML_OP_NORM, GGML_TYPE_F32, { 8, 2, 1, 1 }, { fw(EPS) }, NEVER, "a (view)" },
        { "rms_norm", [](O & o) { auto a = o.f32(8, 2); return Built{ ggml_rms_norm(o.ctx, a, EPS), { a } }; },
          GGML_OP_RMS_NORM, GGML_TYPE_F32, { 8, 2, 1, 1 }, { fw(EPS) }, FOLLOWS, "" },
        { "rms_norm_inplace", [](O & o) { auto a = o.f32(8, 2); return Built{ ggml_rms_norm_inplace(o.ctx, a, EPS), { a } }; },
          GGML_OP_RMS_NORM, GGML_TYPE_F32, { 8, 2, 1, 1 }, { fw(EPS) }, NEVER, "a (view)" },
        { "rms_norm_back", [](O & o) { auto a = o.f32(8, 2); auto b = o.f32(8, 2); return Built{ ggml_rms_norm_back(o.ctx, a, b, EPS), { a, b } }; },
          GGML_OP_RMS_NORM_BACK, GGML_TYPE_F32, { 8, 2, 1, 1 }, { fw(EPS) }, FOLLOWS, "" },
        { "group_norm", [](O & o) { auto a = o.f32(8, 8, 32); return Built{ ggml_group_norm(o.ctx, a, 4), { a } }; },
          GGML_OP_GROUP_NORM, GGML_TYPE_F32, { 8, 8, 32, 1 }, { 4 }, REFUSED, "" },
        { "group_norm_inplace", [](O & o) { auto a = o.f32(8, 8, 32); return Built{ ggml_group_norm_inplace(o.ctx, a, 4), { a } }; },
          GGML_OP_GROUP_NORM, GGML_TYPE_F32, { 8, 8, 32, 1 }, { 4 }, NEVER, "a (view)" },
        { "mul_mat", [](O & o) { auto a = o.t(GGML_TYPE_Q4_0, 4096, 11008); auto b = o.f32(4096, 7);
                                 // Both operands share the first extent, 4096, which the product
                                 // sums over. The result takes the second extents, 11008 from a
                                 // and 7 from b, and is F32 although a is quantized. With data, a
                                 // alone would need 11008 * 4096 / 32 blocks of 18 bytes, about 25
                                 // MB, far above the 4 MiB pool.
                                 return Built{ ggml_mul_mat(o.ctx, a, b), { a, b } }; },
          GGML_OP_MUL_MAT, GGML_TYPE_F32, { 11008, 7, 1, 1 }, {}, FOLLOWS, "" },
        { "mul_mat swapped", [](O & o) { auto a = o.f32(4096, 7); auto b = o.f32(4096, 11008);
                                         // The same product with the roles exchanged: the first
                                         // result extent still comes from the first operand, so 7
                                         // and 11008 trade places.
                                         return Built{ ggml_mul_mat(o.ctx, a, b), { a, b } }; },
          GGML_OP_MUL_MAT, GGML_TYPE_F32, { 7, 11008, 1, 1 }, {}, FOLLOWS, "" },
        { "mul_mat broadcast", [](O & o) { auto a = o.f32(64, 32, 8); auto b = o.f32(64, 9, 32);
                                           // The third extent of b, 32, is a multiple of that of
                                           // a, 8, so each matrix of a serves 4 matrices of b. The
                                           // result takes 32 rows from a, then 9 and 32 from b.
                                           return Built{ ggml_mul_mat(o.ctx, a, b), { a, b } }; },
          GGML_OP_MUL_MAT, GGML_TYPE_F32, { 32, 9, 32, 1 }, {}, FOLLOWS, "" },
        { "mul_mat_id", [](O & o) {
              // A braced list is evaluated from left to right, so the matrices are named a, b and
              // c in a fixed order. They must agree in shape, since the index picks among them
              // only when the node is computed.
              struct ggml_tensor * as[3] = { o.f32(16, 6), o.f32(16, 6), o.f32(16, 6) };
              // There are two candidate indices for each of the 5 rows of b. The argument 1 in the
              // call below selects the second one, and it becomes the first expected word,
              // followed by the number of matrices, 3.
              auto ids = o.t(GGML_TYPE_I32, 2, 5); auto b = o.f32(16, 5);
              // The indices and b take the first two source slots, so the matrices start at slot 2
              // and not in argument order. The result is 6x5: 6 from the matrices, 5 from b.
              return Built{ ggml_mul_mat_id(o.ctx, as, 3, ids, 1, b), { ids, b, as[0], as[1], as[2] } }; },
          GGML_OP_MUL_MAT_ID, GGML_TYPE_F32, { 6, 5, 1, 1 }, { 1, 3 }, FOLLOWS, "" },
        { "out_prod", [](O & o) { auto a = o.f32(6, 4); auto b = o.f32(5, 4); return Built{ ggml_out_prod(o.ctx, a, b), { a, b } }; },
          GGML_OP_OUT_PROD, GGML_TYPE_F32, { 6, 5, 1, 1 }, {}, FOLLOWS, "" },
        { "soft_max", [](O & o) { auto a = o.f32(32, 8); return Built{ ggml_soft_max(o.ctx, a), { a } }; },
          GGML_OP_SOFT_MAX, GGML_TYPE_F32, { 32, 8, 1, 1 }, { one }, FOLLOWS, "" },
        { "soft_max_inplace", [](O & o) { auto a = o.f32(32, 8); return Built{ ggml_soft_max_inplace(o.ctx, a), { a } }; },
          GGML_OP_SOFT_MAX, GGML_TYPE_F32, { 32, 8, 1, 1 }, { one }, FOLLOWS, "a (view)" },
        { "soft_max_ext", [](O & o) { auto a = o.f32(32, 8); auto m = o.f32(32, 1); return Built{ ggml_soft_max_ext(o.ctx, a, m, 0.125f), { a, m } }; },
          GGML_OP_SOFT_MAX, GGML_TYPE_F32, { 32, 8, 1, 1 }, { fw(0.125f) }, FOLLOWS, "" },
        { "soft_max_back_inplace", [](O & o) { auto a = o.f32(8); auto b = o.f32(8); return Built{ ggml_soft_max_back_inplace(o.ctx, a, b), { a, b } }; },
          GGML_OP_SOFT_MAX_BACK, GGML_TYPE_F32, { 8, 1, 1, 1 }, {}, FOLLOWS, "a (view)" },
        { "rope", [](O & o) { auto a = o.f32(64, 4, 3); auto b = o.t(GGML_TYPE_I32, 3); return Built{ ggml_rope(o.ctx, a, b, 32, 2, 512), { a, b } }; },
          GGML_OP_ROPE, GGML_TYPE_F32, { 64, 4, 3, 1 }, { 0, 32, 2, 512, 0, base, one, 0, one, 0, 0, 0, 0 }, FOLLOWS, "" },
        { "rope_inplace", [](O & o) { auto a = o.f32(64, 4, 3); auto b = o.t(GGML_TYPE_I32, 3); return Built{ ggml_rope_inplace(o.ctx, a, b, 64, 0, 0), { a, b } }; },
          GGML_OP_ROPE, GGML_TYPE_F32, { 64, 4, 3, 1 }, { 0, 64, 0, 0, 0, base, one, 0, one, 0, 0, 0, 0 }, FOLLOWS, "a (view)" },
        { "rope_custom", [](O & o) { auto a = o.f32(64, 4, 3); auto b = o.t(GGML_TYPE_I32, 3);
                                     // Words 1 to 10 repeat the ten arguments after b in call
                                     // order, with the floats stored as bits. Word 0 stays zero,
                                     // and so do words 11 and 12, which only the xpos variant and
                                     // ggml_rope_back fill. Distinct values for most arguments
                                     // make a swapped pair show up.
                                     return Built{ ggml_rope_custom(o.ctx, a, b, 32, 1, 4096, 2048, 500000.0f, 0.25f, 1.0f, 0.5f, 32.0f, 1.0f), { a, b } }; },
          GGML_OP_ROPE, GGML_TYPE_F32, { 64, 4, 3, 1 },
          { 0, 32, 1, 4096, 2048, fw(500000.0f), fw(0.25f), one, fw(0.5f), fw(32.0f), one, 0, 0 }, FOLLOWS, "" },
        { "rope_xpos_inplace", [](O & o) { auto a = o.f32(64, 4, 3); auto b = o.t(GGML_TYPE_I32, 3);
                                           // Only the dimension count and the two xpos settings
                                           // come from the call: 16 lands in word 1, 512.0f in
                                           // word 11 and true as 1 in word 12. The base, scale and
                                           // attention factor in words 5, 6 and 8 are the
                                           // constructor's defaults.
                                           return Built{ ggml_rope_xpos_inplace(o.ctx, a, b, 16, 512.0f, true), { a, b } }; },
          GGML_OP_ROPE, GGML_TYPE_F32, { 64, 4, 3, 1 }, { 0, 16, 0, 0, 0, base, one, 0, one, 0, 0, fw(512.0f), 1 }, FOLLOWS, "a (view)" },
        { "rope_back", [](O & o) { auto a = o.f32(64, 4, 3); auto b = o.t(GGML_TYPE_I32, 3);
                                   // All twelve settings are passed explicitly and fill words 1 to
                                   // 12 in call order. Operands with gradients are accepted here,
                                   // but the result carries none, which is why the row says NEVER
                                   // and not REFUSED.
                                   return Built{ ggml_rope_back(o.ctx, a, b, 32, 2, 512, 256, 10000.0f, 1.0f, 0.0f, 1.0f, 32.0f, 1.0f, 512.0f, true), { a, b } }; },
          GGML_OP_ROPE_BACK, GGML_TYPE_F32, { 64, 4, 3, 1 }, { 0, 32, 2, 512, 256, base, one, 0, one, fw(32.0f), one, fw(512.0f), 1 }, NEVER, "" },
        { "alibi", [](O & o) { auto a = o.f32(8, 8, 4); return Built{ ggml_alibi(o.ctx, a, 3, 4, 8.0f), { a } }; },
          GGML_OP_ALIBI, GGML_TYPE_F32, { 8, 8, 4, 1 }, { 3, 4, fw(8.0f) }, REFUSED, "a (view)" },
        { "clamp", [](O & o) { auto a = o.f32(8); return Built{ ggml_clamp(o.ctx, a, -1.0f, 1.0f), { a } }; },
          GGML_OP_CLAMP, GGML_TYPE_F32, { 8, 1, 1, 1 }, { fw(-1.0f), one }, REFUSED, "a (view)" },

        // custom functions and losses
        { "map_unary_f32", [](O & o) { auto a = o.f32(8); return Built{ ggml_map_unary_f32(o.ctx, a, dummy_unary), { a } }; },
          GGML_OP_MAP_UNARY, GGML_TYPE_F32, { 8, 1, 1, 1 }, { lo(fn_unary()), hi(fn_unary()) }, FOLLOWS, "" },
        { "map_unary_inplace_f32", [](O & o) { auto a = o.f32(8); return Built{ ggml_map_unary_inplace_f32(o.ctx, a, dummy_unary), { a } }; },
          GGML_OP_MAP_UNARY, GGML_TYPE_F32, { 8, 1, 1, 1 }, { lo(fn_unary()), hi(fn_unary()) }, NEVER, "a (view)" },
        { "map_custom3_f32", [](O & o) { auto a = o.f32(8); auto b = o.f32(2); auto c = o.f32(3);
                                         // A null function pointer leaves its two words at zero,
                                         // so the row lists no words at all. The three operands
                                         // differ in length on purpose, as the result follows only
                                         // the first one, with 8 elements.
                                         return Built{ ggml_map_custom3_f32(o.ctx, a, b, c, nullptr), { a, b, c } }; },
          GGML_OP_MAP_CUSTOM3_F32, GGML_TYPE_F32, { 8, 1, 1, 1 }, {}, FOLLOWS, "" },
        { "map_custom2", [](O & o) { auto a = o.f32(8); auto b = o.f32(2);
                                     // The parameters are laid out like a struct of a function
                                     // pointer, an int and a data pointer. The task count 4 sits
                                     // in word 2, word 3 is padding that brings the second pointer
                                     // to an 8-byte boundary, and it is expected to be zero. The
                                     // in-place case that follows shows GGML_N_TASKS_MAX stored as
                                     // -1.
                                     return Built{ ggml_map_custom2(o.ctx, a, b, dummy_custom2, 4, &g_userdata), { a, b } }; },
          GGML_OP_MAP_CUSTOM2, GGML_TYPE_F32, { 8, 1, 1, 1 },
          { lo(fn_custom2()), hi(fn_custom2()), 4, 0, lo(&g_userdata), hi(&g_userdata) }, FOLLOWS, "" },
        { "map_custom1_inplace", [](O & o) { auto a = o.f32(8); return Built{ ggml_map_custom1_inplace(o.ctx, a, nullptr, GGML_N_TASKS_MAX, nullptr), { a } }; },
          GGML_OP_MAP_CUSTOM1, GGML_TYPE_F32, { 8, 1, 1, 1 }, { 0, 0, -1 }, NEVER, "a (view)" },
        { "cross_entropy_loss", [](O & o) { auto a = o.f32(32000, 8); auto b = o.f32(32000, 8); return Built{ ggml_cross_entropy_loss(o.ctx, a, b), { a, b } }; },
          GGML_OP_CROSS_ENTROPY_LOSS, GGML_TYPE_F32, { 1, 1, 1, 1 }, {}, FOLLOWS, "" },
        { "cross_entropy_loss_back", [](O & o) { auto a = o.f32(10, 2); auto b = o.f32(10, 2); auto c = o.f32(1);
                                                 // c is a single number, while the result has the
                                                 // 10x2 shape of a. Unlike the forward loss, this
                                                 // node carries no gradient of its own.
                                                 return Built{ ggml_cross_entropy_loss_back(o.ctx, a, b, c), { a, b, c } }; },
          GGML_OP_CROSS_ENTROPY_LOSS_BACK, GGML_TYPE_F32, { 10, 2, 1, 1 }, {}, NEVER, "" },

        // convolution, pooling, sorting, attention, windows
        { "conv_transpose_1d", [](O & o) { auto a = o.f32(3, 4, 2); auto b = o.f32(10, 2); return Built{ ggml_conv_transpose_1d(o.ctx, a, b, 2, 0, 1), { a, b } }; },
          GGML_OP_CONV_TRANSPOSE_1D, GGML_TYPE_F32, { 21, 4, 1, 1 }, { 2, 0, 1 }, REFUSED, "" },
        { "im2col 2d", [](O & o) { auto a = o.t(GGML_TYPE_F16, 3, 3, 16, 32); auto b = o.f32(64, 64, 16);
                                   // The first extent is one flattened kernel patch, 3 * 3 * 16 =
                                   // 144. Each output side is (64 + 2 * 1 - 1 * (3 - 1) - 1) / 1 +
                                   // 1 = 64 for stride, padding and dilation 1. The result is F16
                                   // although the image b is F32. The final word, 1, marks the 2D
                                   // form.
                                   return Built{ ggml_im2col(o.ctx, a, b, 1, 1, 1, 1, 1, 1, true), { a, b } }; },
          GGML_OP_IM2COL, GGML_TYPE_F16, { 144, 64, 64, 1 }, { 1, 1, 1, 1, 1, 1, 1 }, REFUSED, "" },
        { "im2col 1d", [](O & o) { auto a = o.t(GGML_TYPE_F16, 5, 4, 6); auto b = o.f32(20, 4, 3);
                                   // In the 1D form a patch is 5 * 4 = 20 values. With stride 2
                                   // and padding 1 the length is (20 + 2 - 1 * (5 - 1) - 1) / 2 +
                                   // 1 = 9, where the integer division rounds 17 / 2 down to 8.
                                   // The batch of 3 follows as the third extent, and the settings
                                   // for the second dimension stay zero.
                                   return Built{ ggml_im2col(o.ctx, a, b, 2, 0, 1, 0, 1, 0, false), { a, b } }; },
          GGML_OP_IM2COL, GGML_TYPE_F16, { 20, 9, 3, 1 }, { 2, 0, 1, 0, 1, 0, 0 }, REFUSED, "" },
        { "conv_transpose_2d_p0", [](O & o) { auto a = o.f32(3, 3, 4, 2); auto b = o.f32(5, 6, 2); return Built{ ggml_conv_transpose_2d_p0(o.ctx, a, b, 2), { a, b } }; },
          GGML_OP_CONV_TRANSPOSE_2D, GGML_TYPE_F32, { 11, 13, 4, 1 }, { 2 }, REFUSED, "" },
        { "pool_1d", [](O & o) { auto a = o.f32(10, 3); return Built{ ggml_pool_1d(o.ctx, a, GGML_OP_POOL_AVG, 3, 2, 0), { a } }; },
          GGML_OP_POOL_1D, GGML_TYPE_F32, { 4, 3, 1, 1 }, { 1, 3, 2, 0 }, REFUSED, "" },
        { "pool_2d", [](O & o) { auto a = o.f32(10, 7, 3); return Built{ ggml_pool_2d(o.ctx, a, GGML_OP_POOL_MAX, 3, 2, 2, 1, 0.5f, 1.0f), { a } }; },
          GGML_OP_POOL_2D, GGML_TYPE_F32, { 5, 8, 3, 1 }, { 0, 3, 2, 2, 1, 0, 1 }, REFUSED, "" },
        { "pad", [](O & o) { auto a = o.t(GGML_TYPE_F16, 4, 3, 2, 1); return Built{ ggml_pad(o.ctx, a, 1, 2, 3, 4), { a } }; },
          GGML_OP_PAD, GGML_TYPE_F16, { 5, 5, 5, 5 }, {}, REFUSED, "" },
        { "upscale", [](O & o) { auto a = o.f32(4, 3, 2); return Built{ ggml_upscale(o.ctx, a, 3), { a } }; },
          GGML_OP_UPSCALE, GGML_TYPE_F32, { 12, 9, 2, 1 }, { 3 }, REFUSED, "" },
        { "argsort", [](O & o) { auto a = o.f32(7, 3); return Built{ ggml_argsort(o.ctx, a, GGML_SORT_DESC), { a } }; },
          GGML_OP_ARGSORT, GGML_TYPE_I32, { 7, 3, 1, 1 }, { 1 }, NEVER, "" },
        { "flash_attn", [](O & o) { auto q = o.f32(64, 10, 4); auto k = o.f32(64, 20, 4); auto v = o.f32(20, 64, 4);
                                    // v is laid out transposed, with its 20 positions first and
                                    // the 64 features second, while q and k have the features
                                    // first. The result has the shape of q, and the mask flag true
                                    // becomes word 0.
                                    return Built{ ggml_flash_attn(o.ctx, q, k, v, true), { q, k, v } }; },
          GGML_OP_FLASH_ATTN, GGML_TYPE_F32, { 64, 10, 4, 1 }, { 1 }, FOLLOWS, "" },
        { "flash_ff", [](O & o) { auto a = o.t(GGML_TYPE_F16, 16, 5); auto b0 = o.f32(16, 32); auto b1 = o.f32(32);
                                  // The shapes lead from 16 to 32 and back to 16, so the result
                                  // has the 16x5 shape of a. It is F32 although a is F16. Creating
                                  // the operands in separate statements keeps their letters in
                                  // source order.
                                  auto c0 = o.f32(32, 16); auto c1 = o.f32(16);
                                  return Built{ ggml_flash_ff(o.ctx, a, b0, b1, c0, c1), { a, b0, b1, c0, c1 } }; },
          GGML_OP_FLASH_FF, GGML_TYPE_F32, { 16, 5, 1, 1 }, {}, FOLLOWS, "" },
        { "flash_attn_back", [](O & o) { auto q = o.f32(64, 10); auto k = o.f32(64, 20); auto v = o.f32(20, 64); auto d = o.f32(64, 10);
                                         // The result is one flat tensor that holds the gradients
                                         // of q, k and v one after another: 64 * 10 + 64 * 20 + 20
                                         // * 64 = 3200 floats. d is recorded as a source but adds
                                         // nothing to that size. The mask flag is false, so its
                                         // word is zero and the list stays empty.
                                         return Built{ ggml_flash_attn_back(o.ctx, q, k, v, d, false), { q, k, v, d } }; },
          GGML_OP_FLASH_ATTN_BACK, GGML_TYPE_F32, { 3200, 1, 1, 1 }, {}, NEVER, "" },
        { "win_part", [](O & o) { auto a = o.f32(8, 30, 20); return Built{ ggml_win_part(o.ctx, a, 14), { a } }; },
          GGML_OP_WIN_PART, GGML_TYPE_F32, { 8, 14, 14, 6 }, { 3, 2, 14 }, REFUSED, "" },
        { "win_unpart", [](O & o) { auto a = o.f32(8, 14, 14, 6); return Built{ ggml_win_unpart(o.ctx, a, 30, 20, 14), { a } }; },
          GGML_OP_WIN_UNPART, GGML_TYPE_F32, { 8, 30, 20, 1 }, { 14 }, REFUSED, "" },
        { "get_rel_pos", [](O & o) { auto a = o.t(GGML_TYPE_F16, 16, 27); return Built{ ggml_get_rel_pos(o.ctx, a, 14, 14), { a } }; },
          GGML_OP_GET_REL_POS, GGML_TYPE_F16, { 16, 14, 14, 1 }, {}, REFUSED, "" },
        { "add_rel_pos", [](O & o) { auto a = o.f32(16, 12, 3); auto pw = o.f32(4, 3, 4, 3); auto ph = o.f32(4, 3, 4, 3);
                                     // The extents of pw and ph fit those of a: 4 * 4 = 16 for the
                                     // first, 3 * 4 = 12 for the second and 3 for the third. Word
                                     // 0 is the in-place flag, written out as 0 to contrast with
                                     // the next case.
                                     return Built{ ggml_add_rel_pos(o.ctx, a, pw, ph), { a, pw, ph } }; },
          GGML_OP_ADD_REL_POS, GGML_TYPE_F32, { 16, 12, 3, 1 }, { 0 }, FOLLOWS, "" },
        { "add_rel_pos_inplace", [](O & o) { auto a = o.f32(16, 12, 3); auto pw = o.f32(4, 3, 4, 3); auto ph = o.f32(4, 3, 4, 3);
                                             // Same operands as before; the flag becomes 1, the
                                             // result is named as a view of a, and the gradient is
                                             // dropped even when the operands have one.
                                             return Built{ ggml_add_rel_pos_inplace(o.ctx, a, pw, ph), { a, pw, ph } }; },
          GGML_OP_ADD_REL_POS, GGML_TYPE_F32, { 16, 12, 3, 1 }, { 1 }, NEVER, "a (view)" },
    };
}

// Gives each test its own context. The table test keeps the nodes of all its rows in that one
// context until TearDown, so the pool must have room for the tensor headers of both passes.
class Ops : public testing::Test {
protected:
    void SetUp() override {
        // shapes only: no tensor data, so large operands cost nothing
        struct ggml_init_params p = { 4 << 20, NULL, true };
        ctx = ggml_init(p);
        ASSERT_NE(ctx, nullptr);
    }
    // Frees whatever ctx points to at the end, which lets a test replace the context with one of
    // its own.
    void TearDown() override { ggml_free(ctx); }
    struct ggml_context * ctx = nullptr;
};

// Compares one node with its row. It has to return void because ASSERT_NE returns from the
// enclosing function on failure, which here ends only this check and lets the remaining rows run.
void check(const Case & c, const Built & built, bool grads) {
    // Adds the row's label and the pass to each failure message below; without it a mismatch would
    // not say which constructor it belongs to.
    SCOPED_TRACE(testing::Message() << c.what << (grads ? " with gradients" : " without gradients"));
    const struct ggml_tensor * r = built.result;
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->op, c.op);
    EXPECT_EQ(r->type, c.type);
    for (int i = 0; i < 4; i++) {
        EXPECT_EQ(r->ne[i], c.ne[i]) << "ne[" << i << "]";
    }
    for (int i = 0; i < 16; i++) {
        // Words past the end of the list must be zero, so a row with an empty list still verifies
        // that the constructor left all sixteen words clear.
        const int32_t expect = i < (int) c.words.size() ? c.words[i] : 0;
        EXPECT_EQ(r->op_params[i], expect) << "word " << i;
    }
    for (int i = 0; i < GGML_MAX_SRC; i++) {
        // The unused slots are checked as well, so a constructor that records an additional
        // operand fails the test.
        const struct ggml_tensor * expect = i < (int) built.srcs.size() ? built.srcs[i] : nullptr;
        EXPECT_EQ(r->src[i], expect) << "src[" << i << "]";
    }
    // A gradient is expected only if the operands carry one and the rule is FOLLOWS. The
    // comparison that follows works both ways: a missing gradient fails, and so does an unwanted
    // one.
    const bool want_grad = grads && c.grad == FOLLOWS;
    EXPECT_EQ(r->grad != nullptr, want_grad);
    if (r->grad != nullptr) {
        EXPECT_TRUE(ggml_are_same_shape(r->grad, r));
        // The gradient is a plain tensor of the same shape with no operation yet; the constructor
        // only reserves it.
        EXPECT_EQ(r->grad->op, GGML_OP_NONE);
    }
    EXPECT_STREQ(r->name, c.name);
    EXPECT_EQ(r->is_param, false);
}

TEST_F(Ops, EveryConstructorRecordsItsNode) {
    for (const Case & c : cases()) {
        // Each pass uses new Operands so that the letters start at "a" again. The context is
        // shared, so tensors of earlier rows stay allocated.
        Operands plain = { ctx, false };
        check(c, c.build(plain), false);

        Operands with = { ctx, true };
        if (c.grad == REFUSED) {
            // The build runs in a child process, so the abort does not end the test, and the
            // tensors made there do not reach this process's context. The pattern accepts any text
            // without spaces as the place of the check but requires the asserted expression to be
            // "false", so a different failed check, such as one on shapes, does not count.
            EXPECT_DEATH(c.build(with), "GGML_ASSERT: [^ ]+: false\n") << c.what;
        } else {
            check(c, c.build(with), true);
        }
    }
}

TEST_F(Ops, InPlaceResultsShareTheOperandsMemory) {
    // The fixture's context holds no tensor data, so there would be no addresses to compare. It is
    // freed first and replaced by one that allocates; TearDown then frees the replacement.
    ggml_free(ctx);
    struct ggml_init_params p = { 1 << 20, NULL, false };
    ctx = ggml_init(p);
    struct ggml_tensor * a = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 4, 3);
    struct ggml_tensor * b = ggml_new_tensor_1d(ctx, GGML_TYPE_F16, 12);
    EXPECT_EQ(ggml_add_inplace(ctx, a, a)->data, a->data);
    // ggml_alibi and ggml_clamp work on the operand's memory although their names do not say so.
    EXPECT_EQ(ggml_alibi(ctx, a, 0, 1, 8.0f)->data, a->data);
    EXPECT_EQ(ggml_clamp(ctx, a, 0.0f, 1.0f)->data, a->data);
    struct ggml_tensor * cpy = ggml_cpy(ctx, a, b);
    // A copy node is a view of its destination: it shares the memory of b, not of a.
    EXPECT_EQ(cpy->data, b->data);
    EXPECT_EQ(cpy->view_src, b);
    // The plain form, in contrast, gets its own memory.
    EXPECT_NE(ggml_add(ctx, a, a)->data, a->data);

    // The stride 16 equals one row of a, 4 floats of 4 bytes, and the offset 8 skips two floats.
    // The view therefore covers the last two columns of the first two rows.
    struct ggml_tensor * v = ggml_view_2d(ctx, a, 2, 2, 16, 8);
    EXPECT_EQ(v->data, (char *) a->data + 8);
    struct ggml_tensor * vv = ggml_view_1d(ctx, v, 2, 4);
    // A view of a view refers to the tensor that owns the memory, not to the view in between.
    EXPECT_EQ(vv->view_src, a);
    // Offsets add up along the chain: 8 bytes from v plus 4 from this view make 12, counted from
    // the start of a.
    EXPECT_EQ(vv->view_offs, 12u);
}

} // namespace
