#pragma once

// Shared by the optimiser's entry points and its two methods: the parameter
// list of a graph, moving values between the parameter tensors and flat
// vectors, and one evaluation of loss and gradient.

#include "ggml-impl.h"

// Everything one evaluation needs; built once per optimiser call.
struct ggml_opt_eval {
    struct ggml_tensor * f;
    struct ggml_cgraph * gb;
    struct ggml_cplan    cplan;

    int                  np;
    struct ggml_tensor * ps[GGML_MAX_PARAMS];

    int n_accum; // at least 1

    ggml_opt_callback callback;
    void *            callback_data;
};

// Fills eval->ps with the parameters of gf in node order and returns their
// element count. More than GGML_MAX_PARAMS - 1 parameters is fatal.
int64_t ggml_opt_collect_params(struct ggml_opt_eval * eval, struct ggml_cgraph * gf);

// Plans gb and takes its work buffer from ctx (fatal when the pool is full).
void ggml_opt_plan(struct ggml_opt_eval * eval, struct ggml_context * ctx, struct ggml_cgraph * gb, int n_threads);

// Parameter values <-> flat vector of nx floats, parameters in order.
void ggml_opt_get_params(const struct ggml_opt_eval * eval, float * x);
void ggml_opt_set_params(const struct ggml_opt_eval * eval, const float * x);

// Loss and gradient (into g) averaged over the accumulation steps. sched is
// handed to the callback. False when the callback cancelled the run.
bool ggml_opt_evaluate(struct ggml_opt_eval * eval, float * g, float * loss, float * sched);

enum ggml_opt_result ggml_opt_adam(struct ggml_context * ctx, struct ggml_opt_context * opt, struct ggml_opt_params params,
                                   struct ggml_tensor * f, struct ggml_cgraph * gf, struct ggml_cgraph * gb,
                                   ggml_opt_callback callback, void * callback_data);

enum ggml_opt_result ggml_opt_lbfgs(struct ggml_context * ctx, struct ggml_opt_context * opt, struct ggml_opt_params params,
                                    struct ggml_tensor * f, struct ggml_cgraph * gf, struct ggml_cgraph * gb,
                                    ggml_opt_callback callback, void * callback_data);
