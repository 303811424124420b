#pragma once

// Shared by the optimisers' entry point and their two methods: the problem of
// one call (the value, its graphs and the parameters), the moves between the
// parameter tensors and flat vectors, one evaluation, and the flat-vector
// arithmetic.

#include "ggml_v1-impl.h"
#include "vec.h"

#include <math.h>
#include <string.h>

// What one optimisation works on; filled by ggml_v1_opt_problem_init.
struct ggml_v1_opt_problem {
    struct ggml_v1_context * ctx; // holds the gradient expressions and the vectors
    struct ggml_v1_tensor *  f;   // the value
    struct ggml_v1_cgraph *  gf;
    struct ggml_v1_cgraph *  gb;

    int                     np;
    struct ggml_v1_tensor * ps[GGML_V1_MAX_PARAMS]; // the parameters in node order
    int                     nx;                     // their element count
};

// One entry of the L-BFGS memory: a correction pair and its factors.
struct ggml_v1_lbfgs_iteration_data {
    float   alpha;
    float   ys;
    float * s;
    float * y;
};

// Sets both graphs' thread counts and collects gf's parameters; more than
// GGML_V1_MAX_PARAMS is fatal.
void ggml_v1_opt_problem_init(struct ggml_v1_opt_problem * pr, struct ggml_v1_context * ctx, int n_threads,
                              struct ggml_v1_tensor * f, struct ggml_v1_cgraph * gf, struct ggml_v1_cgraph * gb);

// A flat F32 vector of n values in the problem's context (fatal when it does
// not fit); its data are not cleared.
float * ggml_v1_opt_vector(const struct ggml_v1_opt_problem * pr, int n);

// Parameter values and gradients <-> flat vectors, parameters in order, each
// by flat element index.
void ggml_v1_opt_get_params(const struct ggml_v1_opt_problem * pr, float * x);
void ggml_v1_opt_set_params(const struct ggml_v1_opt_problem * pr, const float * x);
void ggml_v1_opt_get_grad(const struct ggml_v1_opt_problem * pr, float * g);

// Zeroes the gradients, seeds f's with 1, computes the backward graph and
// returns the value.
float ggml_v1_opt_evaluate(const struct ggml_v1_opt_problem * pr);

// The two methods behind ggml_v1_opt.
enum ggml_v1_opt_result ggml_v1_opt_adam(struct ggml_v1_context * ctx, struct ggml_v1_opt_params params,
                                         struct ggml_v1_tensor * f, struct ggml_v1_cgraph * gf,
                                         struct ggml_v1_cgraph * gb);
enum ggml_v1_opt_result ggml_v1_opt_lbfgs(struct ggml_v1_context * ctx, struct ggml_v1_opt_params params,
                                          struct ggml_v1_tensor * f, struct ggml_v1_cgraph * gf,
                                          struct ggml_v1_cgraph * gb);

// ---------------------------------------------------------------------------
// Flat-vector arithmetic: one rounding per element, except the dot product
// (blocks of 32 with fused multiply-add, the rest in double: see vec.h) and the
// multiply-add (fused over the blocks of 32).

static inline void ggml_v1_opt_cpy(int n, float * y, const float * x) {
    memcpy(y, x, (size_t) n*sizeof(float));
}

static inline void ggml_v1_opt_neg(int n, float * y, const float * x) {
    for (int i = 0; i < n; ++i) y[i] = -x[i];
}

static inline void ggml_v1_opt_sub(int n, float * z, const float * x, const float * y) {
    for (int i = 0; i < n; ++i) z[i] = x[i] - y[i];
}

static inline void ggml_v1_opt_mul(int n, float * z, const float * x, const float * y) {
    for (int i = 0; i < n; ++i) z[i] = x[i]*y[i];
}

static inline void ggml_v1_opt_div(int n, float * z, const float * x, const float * y) {
    for (int i = 0; i < n; ++i) z[i] = x[i]/y[i];
}

// y = sqrt(y) + v
static inline void ggml_v1_opt_sqrt_acc(int n, float * y, float v) {
    for (int i = 0; i < n; ++i) y[i] = sqrtf(y[i]) + v;
}

static inline float ggml_v1_opt_dot(int n, const float * x, const float * y) {
    return ggml_v1_vec_dot_f32(n, x, y);
}

static inline float ggml_v1_opt_norm(int n, const float * x) {
    return sqrtf(ggml_v1_opt_dot(n, x, x));
}
