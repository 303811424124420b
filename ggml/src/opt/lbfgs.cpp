// Limited-memory BFGS with a backtracking line search (Armijo, Wolfe or
// strong Wolfe). Correction pairs, the step and the ring indices survive
// between calls; each call restarts from the steepest-descent direction.

#include "opt/opt-impl.h"
#include "cpu/vec.h"

#include <math.h>

// Minimises a scalar loss over the parameter tensors of a graph, working on one flat copy of their
// values. The main routine gathers the parameters, evaluates loss and gradient, then repeats:
// search along d, test for convergence, store the change in position and gradient, and derive the
// next d from the stored changes. The graph reads the tensors and not the flat vector, so x is
// written back before each evaluation. The line search moves x and g in place, and its caller
// restores both from xp and gp when it reports failure. Progress lives in opt->lbfgs, which lets a
// later call continue.
static float ggml_opt_dot(int64_t n, const float * x, const float * y) {
    float s = 0.0f;
    ggml_vec_dot_f32((int) n, &s, x, y);
    return s;
}

static float ggml_opt_norm(int64_t n, const float * x) {
    return sqrtf(ggml_opt_dot(n, x, x));
}

// y = y + a*x, one product and one sum per element
static void ggml_opt_axpy(int64_t n, float * y, const float * x, float a) {
    for (int64_t i = 0; i < n; ++i) {
        y[i] = y[i] + a * x[i];
    }
}

// Failure makes the caller roll back to xp and return *code, while cancellation ends the run
// without reading *code.
enum ggml_ls_status {
    GGML_LS_OK,
    GGML_LS_FAILED,    // *code holds the line-search result
    GGML_LS_CANCELLED,
};

// Searches along d from xp (loss *fx and gradient g at xp), moving x, g and *fx
// to the accepted point. *step is the starting step and is left at the last
// one tried.
static enum ggml_ls_status ggml_linesearch_backtracking(const struct ggml_opt_params * params, struct ggml_opt_eval * eval,
                                                        int64_t nx, float * x, float * fx, float * g, const float * d,
                                                        float * step, const float * xp, int * code) {
    if (*step <= 0.0f) {
        *code = GGML_OPT_LINESEARCH_BAD_STEP;
        return GGML_LS_FAILED;
    }

    // Slope of the loss along d at the starting point. A positive value means d leads uphill and
    // no step could pass the tests below; zero is let through.
    const float dginit = ggml_opt_dot(nx, g, d);
    if (dginit > 0.0f) {
        *code = GGML_OPT_LINESEARCH_NOT_DESCENT;
        return GGML_LS_FAILED;
    }

    const float finit  = *fx;
    // Scales the required decrease with the step: with armijo_c 1e-4, slope -4, loss 10 and step
    // 1, a trial must reach 9.9996 or lower.
    const float dgtest = params->lbfgs.armijo_c * dginit;

    // The factors are not reciprocal (0.5 * 2.1 = 1.05), so one shrink followed by one growth
    // lands on a new step instead of repeating an old one.
    const float dec = 0.5f;
    const float inc = 2.1f;

    int count = 0;
    while (true) {
        // Each trial starts again from xp; adding to the previous x would accumulate the rejected
        // steps.
        ggml_vec_cpy_f32((int) nx, x, xp);
        ggml_opt_axpy(nx, x, d, *step);

        ggml_opt_set_params(eval, x);

        // the L-BFGS has no schedule; the callback gets a throwaway factor
        float sched = 0.0f;
        if (!ggml_opt_evaluate(eval, g, fx, &sched)) {
            return GGML_LS_CANCELLED;
        }
        ++count;

        float width;
        // Too little decrease means the step overshot, so it is halved. The slope tests run only
        // once this one has passed.
        if (*fx > finit + (*step) * dgtest) {
            width = dec;
        } else {
            if (params->lbfgs.ls_kind == GGML_LINESEARCH_ARMIJO) {
                return GGML_LS_OK;
            }

            const float dg = ggml_opt_dot(nx, g, d);
            // The loss still falls steeply here, so the step is too short. With slope -4 at the
            // start and curvature_c 0.9, a slope of -3.8 is below -3.6 and the step grows by 2.1.
            if (dg < params->lbfgs.curvature_c * dginit) {
                width = inc;
            } else {
                if (params->lbfgs.ls_kind == GGML_LINESEARCH_WOLFE) {
                    return GGML_LS_OK;
                }
                // Strong Wolfe also bounds the slope from above: in the same example a slope of 5
                // exceeds 3.6, meaning the minimum along d was passed, and the step is halved.
                if (dg > -params->lbfgs.curvature_c * dginit) {
                    width = dec;
                } else {
                    return GGML_LS_OK;
                }
            }
        }

        // The limits are checked only after a rejected trial, so an acceptable point is kept even
        // if its step lies outside them.
        if (*step < params->lbfgs.step_min) {
            *code = GGML_OPT_LINESEARCH_STEP_TOO_SMALL;
            return GGML_LS_FAILED;
        }
        if (*step > params->lbfgs.step_max) {
            *code = GGML_OPT_LINESEARCH_STEP_TOO_LARGE;
            return GGML_LS_FAILED;
        }
        if (count >= params->lbfgs.max_ls_trials) {
            *code = GGML_OPT_LINESEARCH_TOO_MANY_TRIALS;
            return GGML_LS_FAILED;
        }

        *step *= width;
    }
}

enum ggml_opt_result ggml_opt_lbfgs(struct ggml_context * ctx, struct ggml_opt_context * opt, struct ggml_opt_params params,
                                    struct ggml_tensor * f, struct ggml_cgraph * gf, struct ggml_cgraph * gb,
                                    ggml_opt_callback callback, void * callback_data) {
    if (params.lbfgs.ls_kind == GGML_LINESEARCH_WOLFE || params.lbfgs.ls_kind == GGML_LINESEARCH_STRONG_WOLFE) {
        // Both Wolfe kinds need armijo_c < curvature_c < 1. The check comes before any state is
        // touched, and plain Armijo skips it because it never uses curvature_c.
        if (params.lbfgs.curvature_c <= params.lbfgs.armijo_c || params.lbfgs.curvature_c >= 1.0f) {
            return GGML_OPT_RESULT_BAD_WOLFE;
        }
    }

    // the correction pairs live in a ring of m slots
    GGML_ASSERT(params.lbfgs.m > 0);

    struct ggml_opt_eval eval;
    eval.f             = f;
    eval.n_accum       = params.n_accum_steps > 1 ? params.n_accum_steps : 1;
    eval.callback      = callback;
    eval.callback_data = callback_data;

    const int64_t nx64 = ggml_opt_collect_params(&eval, gf);
    // the element count is kept in 32 bits here
    GGML_ASSERT(nx64 <= INT32_MAX);
    const int nx = (int) nx64;

    // Vector sizes depend on these values, so a change in one of them rebuilds the state.
    // ggml_opt_init also zeroes iter, hence the save and restore, and sets fresh, which restarts
    // the ring further down.
    if (opt->params.type != params.type || opt->nx != nx || opt->params.history_len != params.history_len ||
        opt->params.lbfgs.m != params.lbfgs.m) {
        const int iter = opt->iter;
        ggml_opt_init(opt->ctx, opt, params, nx);
        opt->iter = iter;
    }

    ggml_opt_plan(&eval, ctx, gb, params.n_threads);

    const int m = params.lbfgs.m;

    float * x  = ggml_get_data_f32(opt->lbfgs.x);
    float * xp = ggml_get_data_f32(opt->lbfgs.xp);
    float * g  = ggml_get_data_f32(opt->lbfgs.g);
    float * gp = ggml_get_data_f32(opt->lbfgs.gp);
    float * d  = ggml_get_data_f32(opt->lbfgs.d);
    float * history = opt->lbfgs.loss_history != NULL ? ggml_get_data_f32(opt->lbfgs.loss_history) : NULL;
    const int history_len = params.history_len;

    float * lm_alpha = ggml_get_data_f32(opt->lbfgs.alpha_hist);
    float * lm_ys    = ggml_get_data_f32(opt->lbfgs.ys_hist);
    float * lm_s     = ggml_get_data_f32(opt->lbfgs.s_hist);
    float * lm_y     = ggml_get_data_f32(opt->lbfgs.y_hist);

    float fx = 0.0f;

    ggml_opt_get_params(&eval, x);
    ggml_opt_set_params(&eval, x);

    {
        float sched = 0.0f;
        if (!ggml_opt_evaluate(&eval, g, &fx, &sched)) {
            return GGML_OPT_RESULT_CANCELLED;
        }
    }

    opt->loss_before = fx;
    opt->loss_after  = fx;

    ggml_vec_neg_f32(nx, d, g);

    {
        float xnorm = ggml_opt_norm(nx, x);
        const float gnorm = ggml_opt_norm(nx, g);
        // The floor of 1 keeps a tiny x from inflating the ratio: norms of 0.01 for x and 1e-6 for
        // g give 1e-6, not 1e-4.
        if (xnorm < 1.0f) {
            xnorm = 1.0f;
        }
        if (gnorm / xnorm <= params.lbfgs.eps) {
            return GGML_OPT_RESULT_OK;
        }
    }

    if (opt->fresh) {
        if (history != NULL) {
            history[0] = fx;
        }
        opt->lbfgs.loss_best   = fx;
        // Makes the first move one unit long: a direction of length 4 gets step 0.25. Later
        // iterations start from step 1, since d is then scaled by curvature.
        opt->lbfgs.step        = 1.0f / ggml_opt_norm(nx, d);
        opt->lbfgs.j           = 0;
        opt->lbfgs.k           = 1;
        opt->lbfgs.end         = 0;
        opt->lbfgs.stall_count = 0;
        opt->fresh = false;
    }

    // These point into the saved state, so every later return leaves the step and ring position
    // ready for the next call.
    float * step = &opt->lbfgs.step;
    int   * j    = &opt->lbfgs.j;
    int   * k    = &opt->lbfgs.k;
    int   * end  = &opt->lbfgs.end;

    int it = 0;
    while (true) {
        // Saved before the search overwrites x and g; needed both for the rollback and for the
        // differences stored below.
        ggml_vec_cpy_f32(nx, xp, x);
        ggml_vec_cpy_f32(nx, gp, g);

        int code = 0;
        const enum ggml_ls_status ls = ggml_linesearch_backtracking(&params, &eval, nx, x, &fx, g, d, step, xp, &code);
        if (ls == GGML_LS_CANCELLED) {
            return GGML_OPT_RESULT_CANCELLED;
        }
        if (ls == GGML_LS_FAILED) {
            // back to the last accepted point, in the state and in the tensors alike
            ggml_vec_cpy_f32(nx, x, xp);
            ggml_vec_cpy_f32(nx, g, gp);
            ggml_opt_set_params(&eval, x);
            return (enum ggml_opt_result) code;
        }

        opt->loss_after = fx;

        {
            float xnorm = ggml_opt_norm(nx, x);
            const float gnorm = ggml_opt_norm(nx, g);
            if (xnorm < 1.0f) {
                xnorm = 1.0f;
            }
            if (gnorm / xnorm <= params.lbfgs.eps) {
                return GGML_OPT_RESULT_OK;
            }
        }

        if (history != NULL) {
            // Once k reaches history_len, slot k % history_len holds the loss from history_len
            // iterations ago. With length 3, k = 3 compares against slot 0, the starting loss.
            if (*k >= history_len) {
                const float rate = (history[*k % history_len] - fx) / fx;
                if (fabsf(rate) < params.history_tol) {
                    return GGML_OPT_RESULT_OK;
                }
            }
            history[*k % history_len] = fx;
        }

        if (params.patience > 0) {
            // Only a strict improvement resets the stall count; an equal loss counts as a stall.
            if (fx < opt->lbfgs.loss_best) {
                opt->lbfgs.loss_best = fx;
                opt->lbfgs.stall_count = 0;
            } else {
                ++opt->lbfgs.stall_count;
                if (opt->lbfgs.stall_count >= params.patience) {
                    return GGML_OPT_RESULT_OK;
                }
            }
        }

        // Tested after a search, with it starting at 0, so max_iter 1 permits a second search
        // before the limit is returned. Zero removes the limit.
        if (params.lbfgs.max_iter != 0 && it >= params.lbfgs.max_iter) {
            return GGML_OPT_RESULT_ITERATION_LIMIT;
        }
        ++it;

        // the newest correction pair
        float * s_end = &lm_s[(int64_t) *end * nx];
        float * y_end = &lm_y[(int64_t) *end * nx];
        ggml_vec_subtract_f32(nx, s_end, x, xp);
        ggml_vec_subtract_f32(nx, y_end, g, gp);

        const float ys = ggml_opt_dot(nx, y_end, s_end);
        const float yy = ggml_opt_dot(nx, y_end, y_end);
        lm_ys[*end] = ys;

        // Number of filled slots: k is 1 at the first pair and grows by one per pair, so with m =
        // 6 the bound runs 1, 2, ... 6 and stays there.
        const int bound = m <= *k ? m : *k;
        ++*k;
        *end = (*end + 1) % m;

        // two-loop recursion: d = -H g with the implicit inverse Hessian
        ggml_vec_neg_f32(nx, d, g);

        *j = *end;
        // Walks from the newest pair to the oldest; adding m - 1 steps back without a negative
        // index, so from 0 with m = 6 it reaches 5.
        for (int i = 0; i < bound; ++i) {
            *j = (*j + m - 1) % m;
            lm_alpha[*j] = ggml_opt_dot(nx, &lm_s[(int64_t) *j * nx], d) / lm_ys[*j];
            ggml_opt_axpy(nx, d, &lm_y[(int64_t) *j * nx], -lm_alpha[*j]);
        }

        // Initial inverse Hessian guess, a multiple of the identity taken from the newest pair.
        ggml_vec_scale_f32(nx, d, ys / yy);

        // Runs back from oldest to newest. j already rests on the oldest pair, and each lm_alpha
        // entry from the first loop is used here.
        for (int i = 0; i < bound; ++i) {
            const float beta = ggml_opt_dot(nx, &lm_y[(int64_t) *j * nx], d) / lm_ys[*j];
            ggml_opt_axpy(nx, d, &lm_s[(int64_t) *j * nx], lm_alpha[*j] - beta);
            *j = (*j + 1) % m;
        }

        *step = 1.0f;
    }
}
