// Adam with decoupled weight decay, global-norm gradient clipping and a
// schedule factor the callback may change between evaluations.

#include "opt/opt-impl.h"

#include <float.h>
#include <math.h>

// |change| relative to the loss's magnitude. A signed division would call any
// negative objective converged at once; zero is guarded so that a loss that
// stays exactly 0 counts as converged rather than as NaN.
static float ggml_opt_relative_change(float loss_prev, float loss) {
    // A NaN loss fails the comparison below, so the divisor becomes FLT_MIN, but the numerator
    // stays NaN and the caller's less-than test is false: NaN never counts as converged.
    const float mag = fabsf(loss);
    return fabsf(loss - loss_prev) / (mag > FLT_MIN ? mag : FLT_MIN);
}

// Evaluates once up front, then each step updates the parameters from the gradients in g and
// evaluates again, which gives the loss to test and the gradients for the next step.
enum ggml_opt_result ggml_opt_adam(struct ggml_context * ctx, struct ggml_opt_context * opt, struct ggml_opt_params params,
                                   struct ggml_tensor * f, struct ggml_cgraph * gf, struct ggml_cgraph * gb,
                                   ggml_opt_callback callback, void * callback_data) {
    GGML_ASSERT(ggml_is_scalar(f));

    struct ggml_opt_eval eval;
    eval.f             = f;
    eval.n_accum       = params.n_accum_steps > 1 ? params.n_accum_steps : 1;
    eval.callback      = callback;
    eval.callback_data = callback_data;

    const int64_t nx = ggml_opt_collect_params(&eval, gf);

    // g, m and v are indexed up to nx and the history up to history_len, so a mismatch has to be
    // settled before the data pointers are taken below. The iteration count is carried across the
    // re-init.
    if (opt->params.type != params.type || opt->nx != nx || opt->params.history_len != params.history_len) {
        const int iter = opt->iter;
        ggml_opt_init(opt->ctx, opt, params, nx);
        opt->iter = iter;
    }

    ggml_opt_plan(&eval, ctx, gb, params.n_threads);

    float * g = ggml_get_data_f32(opt->adam.g);
    float * m = ggml_get_data_f32(opt->adam.m);
    float * v = ggml_get_data_f32(opt->adam.v);
    float * history = opt->adam.loss_history != NULL ? ggml_get_data_f32(opt->adam.loss_history) : NULL;

    const int   history_len = params.history_len;
    const float alpha = params.adam.alpha;
    const float beta1 = params.adam.beta1;
    const float beta2 = params.adam.beta2;
    const float eps   = params.adam.eps;

    float sched = params.adam.lr_scale;

    float fx = 0.0f;
    if (!ggml_opt_evaluate(&eval, g, &fx, &sched)) {
        return GGML_OPT_RESULT_CANCELLED;
    }

    opt->adam.loss_best = fx;
    opt->adam.loss_prev = fx;
    if (history != NULL) {
        history[opt->iter % history_len] = fx;
    }
    opt->loss_before = fx;
    opt->loss_after  = fx;

    // On a context that is not fresh, the stall count carries over from the previous call, while
    // loss_best restarts at the current loss.
    if (opt->fresh) {
        opt->adam.stall_count = 0;
        opt->fresh = false;
    }

    if (params.adam.max_iter < 1) {
        return GGML_OPT_RESULT_ITERATION_LIMIT;
    }

    for (int t = 0; t < params.adam.max_iter; ++t) {
        const int i0 = opt->iter;
        opt->iter = i0 + 1;

        // One factor for all parameters keeps the gradient's direction: with grad_clip 1 and a
        // norm of 4, clip is 0.25. g itself is not changed.
        float clip = 1.0f;
        if (params.adam.grad_clip > 0.0f) {
            double sum = 0.0;
            for (int64_t i = 0; i < nx; ++i) {
                sum += (double) (g[i] * g[i]);
            }
            const double norm = sqrt(sum);
            if (norm > (double) params.adam.grad_clip) {
                clip = (float) ((double) params.adam.grad_clip / norm);
            }
        }

        // Bias correction needs iter already incremented, as a power of 0 would make both divisors
        // zero. At iter 1 with beta1 0.9 and m starting at 0, m is 0.1 * h and dividing by 0.1
        // gives back h.
        const float a1 = alpha * sched / (1.0f - powf(beta1, (float) opt->iter));
        const float a2 = 1.0f / (1.0f - powf(beta2, (float) opt->iter));

        // i runs on across tensors, because g, m and v are flat arrays in the order of eval.ps.
        int64_t i = 0;
        for (int p = 0; p < eval.np; ++p) {
            struct ggml_tensor * param = eval.ps[p];
            const int64_t ne = ggml_nelements(param);
            // Decay shrinks x directly and stays out of m and v; tensors with too few dimensions
            // get none.
            const float decay = (ggml_n_dims(param) >= params.adam.weight_decay_min_dims ? params.adam.weight_decay * alpha : 0.0f) * sched;
            for (int64_t j = 0; j < ne; ++j, ++i) {
                float x = ggml_get_f32_1d(param, (int) j);
                const float h = clip * g[i];
                m[i] = beta1 * m[i] + (1.0f - beta1) * h;
                v[i] = h * h * (1.0f - beta2) + beta2 * v[i];
                x = (1.0f - decay) * x - (a1 * m[i]) / (sqrtf(v[i] * a2) + eps);
                ggml_set_f32_1d(param, (int) j, x);
            }
        }

        // On a cancel here the parameters and iter have already moved on, while loss_after still
        // holds the earlier loss.
        if (!ggml_opt_evaluate(&eval, g, &fx, &sched)) {
            return GGML_OPT_RESULT_CANCELLED;
        }
        opt->loss_after = fx;

        if (ggml_opt_relative_change(opt->adam.loss_prev, fx) < params.adam.tol_loss) {
            return GGML_OPT_RESULT_OK;
        }

        if (history != NULL) {
            // The slot is read before it is overwritten: with history_len 5 and a run from
            // iteration 0, step 5 compares with the loss after step 0.
            if (i0 >= history_len) {
                const float rate = (history[i0 % history_len] - fx) / fx;
                if (fabsf(rate) < params.history_tol) {
                    return GGML_OPT_RESULT_OK;
                }
            }
            history[i0 % history_len] = fx;
        }

        if (params.patience > 0) {
            // An equal loss counts as a stall too.
            if (fx < opt->adam.loss_best) {
                opt->adam.loss_best = fx;
                opt->adam.stall_count = 0;
            } else {
                ++opt->adam.stall_count;
                if (opt->adam.stall_count >= params.patience) {
                    return GGML_OPT_RESULT_OK;
                }
            }
        }

        opt->adam.loss_prev = fx;
    }

    return GGML_OPT_RESULT_ITERATION_LIMIT;
}
