// Optimiser entry points, state set-up and the evaluation both methods share.

#include "opt/opt-impl.h"

#include <string.h>

// ---------------------------------------------------------------------------
// Parameters

struct ggml_opt_params ggml_opt_default_params(enum ggml_opt_type type) {
    struct ggml_opt_params result;
    // Clears everything first, so the fields of the method not chosen below read as zero.
    memset(&result, 0, sizeof(result));

    result.type           = type;
    result.graph_capacity = GGML_DEFAULT_GRAPH_SIZE;
    result.n_threads      = 1;
    result.history_len    = 0;
    result.history_tol    = 1e-5f;
    // With both flags on, ggml_opt_resume_g prints the graphs and writes dot files after each run;
    // callers that want silence must clear them.
    result.dump_forward_graph  = true;
    result.dump_backward_graph = true;
    result.n_accum_steps  = 1;

    switch (type) {
        case GGML_OPT_ADAM:
            result.patience = 100;

            result.adam.max_iter              = 10000;
            result.adam.lr_scale              = 1.0f;
            result.adam.weight_decay          = 0.0f;
            result.adam.weight_decay_min_dims = 2;
            result.adam.alpha                 = 0.001f;
            result.adam.beta1                 = 0.9f;
            result.adam.beta2                 = 0.999f;
            result.adam.eps                   = 1e-8f;
            result.adam.tol_loss              = 1e-5f;
            result.adam.tol_grad              = 1e-3f;
            result.adam.grad_clip             = 0.0f;
            break;
        case GGML_OPT_LBFGS:
            // Zero switches the stall test of ggml_opt_lbfgs off, leaving the gradient and
            // line-search conditions to end the run.
            result.patience = 0;

            // Each pair costs two vectors of nx floats, so six pairs over 1000 parameters hold
            // 12000 floats, or 48000 bytes.
            result.lbfgs.m             = 6;
            result.lbfgs.max_iter      = 100;
            result.lbfgs.max_ls_trials = 20;
            result.lbfgs.eps           = 1e-5f;
            result.lbfgs.armijo_c      = 1e-4f;
            result.lbfgs.curvature_c   = 0.9f;
            result.lbfgs.step_min      = 1e-20f;
            result.lbfgs.step_max      = 1e20f;
            result.lbfgs.ls_kind       = GGML_LINESEARCH_WOLFE;
            break;
        default:
            // no method: a record that does nothing when run
            memset(&result, 0, sizeof(result));
            result.type = type;
            break;
    }

    return result;
}

// ---------------------------------------------------------------------------
// State

static struct ggml_tensor * ggml_opt_new_vec(struct ggml_context * ctx, int64_t n) {
    struct ggml_tensor * t = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, n);
    // the state must exist in full: the methods index into every vector
    GGML_ASSERT(t != NULL);
    return t;
}

// n0 is the length of one contiguous row. The L-BFGS relies on this layout when it finds pair j at
// offset j * nx.
static struct ggml_tensor * ggml_opt_new_mat(struct ggml_context * ctx, int64_t n0, int64_t n1) {
    struct ggml_tensor * t = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, n0, n1);
    GGML_ASSERT(t != NULL);
    return t;
}

// Sets up the state for nx parameter elements and marks it fresh, so the method starts its
// counters anew. It overwrites the tensor pointers in opt, and with a non-NULL ctx the new tensors
// come from that pool.
void ggml_opt_init(struct ggml_context * ctx, struct ggml_opt_context * opt, struct ggml_opt_params params, int64_t nx) {
    opt->ctx    = ctx;
    opt->params = params;
    opt->iter   = 0;
    opt->nx     = nx;
    opt->fresh  = true;

    // Without a pool from the caller, one is created with room for just the tensors allocated
    // below. These sums must change whenever a tensor is added or resized there.
    if (opt->ctx == NULL) {
        const size_t O = ggml_tensor_overhead();
        size_t ctx_size = 0;
        switch (params.type) {
            case GGML_OPT_ADAM:
                // Three vectors of nx floats, each with its tensor overhead and 16 spare bytes.
                ctx_size = 3 * (O + 4 * (size_t) nx) + 48;
                break;
            case GGML_OPT_LBFGS: {
                const size_t m = (size_t) params.lbfgs.m;
                // Nine tensors: five vectors of nx floats, two of m floats and two nx by m
                // matrices, plus 16 spare bytes each. For nx = 10 and m = 6 that is 4 * (50 + 12 +
                // 120) = 728 bytes of data.
                ctx_size = 9 * O + 4 * (5 * (size_t) nx + 2 * m + 2 * (size_t) nx * m) + 144;
            } break;
            default:
                break;
        }
        if (ctx_size > 0) {
            // The loss history is a further tensor, allocated only when a length is set.
            if (params.history_len > 0) {
                ctx_size += O + 16 + 4 * (size_t) params.history_len;
            }
            struct ggml_init_params init = { ctx_size, NULL, false };
            opt->ctx = ggml_init(init);
            GGML_ASSERT(opt->ctx != NULL);
        }
    }

    switch (opt->params.type) {
        case GGML_OPT_ADAM: {
            opt->adam.g = ggml_opt_new_vec(opt->ctx, nx);
            opt->adam.m = ggml_opt_new_vec(opt->ctx, nx);
            opt->adam.v = ggml_opt_new_vec(opt->ctx, nx);
            opt->adam.loss_history = params.history_len > 0 ? ggml_opt_new_vec(opt->ctx, params.history_len) : NULL;
            ggml_set_zero(opt->adam.m);
            ggml_set_zero(opt->adam.v);
            if (opt->adam.loss_history) {
                ggml_set_zero(opt->adam.loss_history);
            }
        } break;
        case GGML_OPT_LBFGS: {
            const int m = opt->params.lbfgs.m;
            opt->lbfgs.x  = ggml_opt_new_vec(opt->ctx, nx);
            opt->lbfgs.xp = ggml_opt_new_vec(opt->ctx, nx);
            opt->lbfgs.g  = ggml_opt_new_vec(opt->ctx, nx);
            opt->lbfgs.gp = ggml_opt_new_vec(opt->ctx, nx);
            opt->lbfgs.d  = ggml_opt_new_vec(opt->ctx, nx);
            // A NULL history is the signal by which ggml_opt_lbfgs skips its loss-change test.
            opt->lbfgs.loss_history = params.history_len > 0 ? ggml_opt_new_vec(opt->ctx, params.history_len) : NULL;
            opt->lbfgs.alpha_hist = ggml_opt_new_vec(opt->ctx, m);
            opt->lbfgs.ys_hist    = ggml_opt_new_vec(opt->ctx, m);
            opt->lbfgs.s_hist     = ggml_opt_new_mat(opt->ctx, nx, m);
            opt->lbfgs.y_hist     = ggml_opt_new_mat(opt->ctx, nx, m);
            ggml_set_zero(opt->lbfgs.x);
            ggml_set_zero(opt->lbfgs.xp);
            ggml_set_zero(opt->lbfgs.g);
            ggml_set_zero(opt->lbfgs.gp);
            ggml_set_zero(opt->lbfgs.d);
            if (opt->lbfgs.loss_history) {
                ggml_set_zero(opt->lbfgs.loss_history);
            }
            ggml_set_zero(opt->lbfgs.alpha_hist);
            ggml_set_zero(opt->lbfgs.ys_hist);
            ggml_set_zero(opt->lbfgs.s_hist);
            ggml_set_zero(opt->lbfgs.y_hist);
        } break;
        default:
            break;
    }
}

// ---------------------------------------------------------------------------
// Shared by both methods

int64_t ggml_opt_collect_params(struct ggml_opt_eval * eval, struct ggml_cgraph * gf) {
    // The order in which parameters are stored here fixes the layout of the flat vectors; the copy
    // and gradient routines below all walk ps in this same order.
    int np = 0;
    int64_t nx = 0;
    for (int i = 0; i < gf->n_nodes; ++i) {
        if (gf->nodes[i]->is_param) {
            GGML_ASSERT(np < GGML_MAX_PARAMS);
            eval->ps[np++] = gf->nodes[i];
            nx += ggml_nelements(gf->nodes[i]);
        }
    }
    eval->np = np;
    return nx;
}

// Must run before ggml_opt_evaluate, which computes gb with the plan and buffer stored here. Each
// call takes another work buffer from ctx.
void ggml_opt_plan(struct ggml_opt_eval * eval, struct ggml_context * ctx, struct ggml_cgraph * gb, int n_threads) {
    eval->gb    = gb;
    eval->cplan = ggml_graph_plan(gb, n_threads);

    struct ggml_object * obj = ggml_new_object(ctx, GGML_OBJECT_WORK_BUFFER, eval->cplan.work_size);
    // the pool has said why; computing without the buffer is not an option
    GGML_ASSERT(obj != NULL);
    // The object records its place as an offset from the start of the pool, so the address is
    // rebuilt from the pool's base.
    eval->cplan.work_data = (uint8_t *) ggml_get_mem_buffer(ctx) + obj->offs;
}

// The index i runs on across tensors: with parameters of 3 and 5 elements, the second one fills
// x[3] to x[7].
void ggml_opt_get_params(const struct ggml_opt_eval * eval, float * x) {
    int64_t i = 0;
    for (int p = 0; p < eval->np; ++p) {
        const int64_t ne = ggml_nelements(eval->ps[p]);
        for (int64_t j = 0; j < ne; ++j) {
            x[i++] = ggml_get_f32_1d(eval->ps[p], (int) j);
        }
    }
}

// Inverse of ggml_opt_get_params. Changes to the flat vector have no effect on the loss until this
// has copied them into the tensors.
void ggml_opt_set_params(const struct ggml_opt_eval * eval, const float * x) {
    int64_t i = 0;
    for (int p = 0; p < eval->np; ++p) {
        const int64_t ne = ggml_nelements(eval->ps[p]);
        for (int64_t j = 0; j < ne; ++j) {
            ggml_set_f32_1d(eval->ps[p], (int) j, x[i++]);
        }
    }
}

// g += scale * (gradients of the parameters, in order)
static void ggml_opt_acc_grad(const struct ggml_opt_eval * eval, float * g, float scale) {
    // Same running index as the value copies, so g[i] is the derivative for x[i].
    int64_t i = 0;
    for (int p = 0; p < eval->np; ++p) {
        const int64_t ne = ggml_nelements(eval->ps[p]);
        for (int64_t j = 0; j < ne; ++j) {
            g[i++] += ggml_get_f32_1d(eval->ps[p]->grad, (int) j) * scale;
        }
    }
}

bool ggml_opt_evaluate(struct ggml_opt_eval * eval, float * g, float * loss, float * sched) {
    int64_t nx = 0;
    for (int p = 0; p < eval->np; ++p) {
        nx += ggml_nelements(eval->ps[p]);
    }
    // Cleared once, before the loop, because ggml_opt_acc_grad adds each pass to what is already
    // there.
    memset(g, 0, sizeof(float) * (size_t) nx);

    // Weights each pass equally: four passes with losses 2, 4, 6 and 8 sum to 20 and give 20 *
    // 0.25 = 5.
    const float accum_norm = 1.0f / (float) eval->n_accum;

    float fx = 0.0f;
    for (int step = 0; step < eval->n_accum; ++step) {
        // The callback runs ahead of the computation and receives the index of the pass, so it can
        // change the inputs for that pass.
        if (eval->callback) {
            bool cancel = false;
            eval->callback(eval->callback_data, step, sched, &cancel);
            if (cancel) {
                // On cancellation *loss keeps its old value, while g has been cleared and may hold
                // only some of the passes.
                return false;
            }
        }
        // a loss that reaches no parameter has no gradient to seed
        if (eval->f->grad != NULL) {
            // Backpropagation starts from the derivative of the loss with respect to itself, which
            // is 1.
            ggml_set_f32(eval->f->grad, 1.0f);
        }
        ggml_graph_compute(eval->gb, &eval->cplan);
        ggml_opt_acc_grad(eval, g, accum_norm);
        // The loss is read as a single number, element 0 of f.
        fx += ggml_get_f32_1d(eval->f, 0);
    }
    fx *= accum_norm;

    *loss = fx;
    return true;
}

// ---------------------------------------------------------------------------
// Entry points

enum ggml_opt_result ggml_opt(struct ggml_context * ctx, struct ggml_opt_params params, struct ggml_tensor * f) {
    // Remembers whether the pool was created here, since a pool supplied by the caller must
    // outlive this call.
    bool free_ctx = false;
    if (ctx == NULL) {
        struct ggml_init_params init = { 16 * 1024 * 1024, NULL, false };
        ctx = ggml_init(init);
        if (ctx == NULL) {
            return GGML_OPT_RESULT_NO_CONTEXT;
        }
        free_ctx = true;
    }

    struct ggml_opt_context opt;
    memset(&opt, 0, sizeof(opt));
    // The parameter count is not known yet, so the state starts with nx = 0. ggml_opt_lbfgs then
    // sees a different count and rebuilds it at the right size.
    ggml_opt_init(ctx, &opt, params, 0);
    const enum ggml_opt_result result = ggml_opt_resume(ctx, &opt, f);

    // The optimiser state and both graphs were allocated from this pool, so it goes only after the
    // run has finished.
    if (free_ctx) {
        ggml_free(ctx);
    }
    return result;
}

// Builds the graphs from f anew on each call, taking them from ctx, then runs without a callback.
// Callers that hold graphs already can use ggml_opt_resume_g directly.
enum ggml_opt_result ggml_opt_resume(struct ggml_context * ctx, struct ggml_opt_context * opt, struct ggml_tensor * f) {
    struct ggml_cgraph * gf = ggml_new_graph_custom(ctx, opt->params.graph_capacity, true);
    GGML_ASSERT(gf != NULL);
    ggml_build_forward_expand(gf, f);

    // The backward graph starts as a copy of the forward one, so computing gb alone yields both
    // the loss and the gradients.
    struct ggml_cgraph * gb = ggml_graph_dup(ctx, gf);
    GGML_ASSERT(gb != NULL);
    ggml_build_backward_expand(ctx, gf, gb, true);

    return ggml_opt_resume_g(ctx, opt, f, gf, gb, NULL, NULL);
}

// Picks the method by the type stored in the state, not by an argument. An unknown type runs
// nothing and reports OK.
enum ggml_opt_result ggml_opt_resume_g(struct ggml_context * ctx, struct ggml_opt_context * opt, struct ggml_tensor * f,
                                       struct ggml_cgraph * gf, struct ggml_cgraph * gb,
                                       ggml_opt_callback callback, void * callback_data) {
    enum ggml_opt_result result = GGML_OPT_RESULT_OK;

    switch (opt->params.type) {
        case GGML_OPT_ADAM:
            result = ggml_opt_adam(ctx, opt, opt->params, f, gf, gb, callback, callback_data);
            break;
        case GGML_OPT_LBFGS:
            result = ggml_opt_lbfgs(ctx, opt, opt->params, f, gf, gb, callback, callback_data);
            break;
        default:
            break;
    }

    // Dumps happen after the run and whatever its result, so a cancelled or failed run is dumped
    // as well.
    if (opt->params.dump_forward_graph) {
        ggml_graph_print(gf);
        ggml_graph_dump_dot(gf, NULL, "opt-forward.dot");
    }
    if (opt->params.dump_backward_graph) {
        ggml_graph_print(gb);
        ggml_graph_dump_dot(gb, gf, "opt-backward.dot");
    }

    return result;
}
