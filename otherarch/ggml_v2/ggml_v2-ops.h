#pragma once

// Shared by the op constructors, the graph functions and the kernels: the
// op name tables, the shape predicates and the graph walk.

#include "ggml_v2-impl.h"

// Indexed by op: the labels of the graph printout and the symbols of the dot
// file (UTF-8).
extern const char * const GGML_V2_OP_LABEL[GGML_V2_OP_COUNT];
extern const char * const GGML_V2_OP_SYMBOL[GGML_V2_OP_COUNT];

// Shape predicates; each reads only extents, strides and type.
bool ggml_v2_are_same_shape(const struct ggml_v2_tensor * t0, const struct ggml_v2_tensor * t1);
bool ggml_v2_is_scalar(const struct ggml_v2_tensor * tensor);
bool ggml_v2_is_vector(const struct ggml_v2_tensor * tensor);
bool ggml_v2_is_matrix(const struct ggml_v2_tensor * tensor);
// every extent of t1 a multiple of t0's
bool ggml_v2_can_repeat(const struct ggml_v2_tensor * t0, const struct ggml_v2_tensor * t1);
// ne[0], ne[2] and ne[3] agree
bool ggml_v2_can_mul_mat(const struct ggml_v2_tensor * t0, const struct ggml_v2_tensor * t1);
bool ggml_v2_is_transposed(const struct ggml_v2_tensor * tensor);
// packed but for the row stride
bool ggml_v2_is_padded_1d(const struct ggml_v2_tensor * tensor);

// Adds node and its unlisted sources, depth first, sources before users:
// tensors with an op or a gradient to nodes (their gradient to grads),
// the others to leafs.
void ggml_v2_graph_visit(struct ggml_v2_cgraph * cgraph, struct ggml_v2_tensor * node);

// ---------------------------------------------------------------------------
// Building blocks of the constructors

#include <initializer_list>

// A constructor given a NULL operand (an earlier constructor that found no
// room) answers NULL as well.
#define GGML_V2_OPERANDS(...)                                                  \
    do {                                                                       \
        for (const struct ggml_v2_tensor * operand_ : { __VA_ARGS__ }) {       \
            if (operand_ == NULL) {                                            \
                return NULL;                                                   \
            }                                                                  \
        }                                                                      \
    } while (0)

// The result of an op with an in-place form: a view of a in place, else a
// duplicate. NULL when the context is full.
struct ggml_v2_tensor * ggml_v2_op_result(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a, bool inplace);

// Records op and the two sources in result and, when is_node, gives it a
// gradient (a duplicate). Returns result, or NULL when result is NULL or the
// gradient found no room.
struct ggml_v2_tensor * ggml_v2_op_record(struct ggml_v2_context * ctx, struct ggml_v2_tensor * result, enum ggml_v2_op op,
                                          bool is_node, struct ggml_v2_tensor * src0, struct ggml_v2_tensor * src1);

// An i32 parameter tensor of n values in the context's own memory (the
// scratch buffer set aside); NULL when the context is full.
struct ggml_v2_tensor * ggml_v2_op_params(struct ggml_v2_context * ctx, const int32_t * values, int n);
