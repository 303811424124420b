// Adam: moment estimates with bias correction, one evaluation per step, and
// three stopping tests (relative change, change over a history of values, no
// improvement for a number of steps).

#include "opt-impl.h"

#include <float.h>

// |change| relative to the value's magnitude. A signed divisor would call any
// negative value converged after the first step; a value of exactly 0 divides
// by FLT_MIN instead, so that one that stays 0 counts as converged.
static float ggml_v1_opt_relative_change(float fx_prev, float fx) {
    const float mag = fabsf(fx);
    return fabsf(fx - fx_prev)/(mag > FLT_MIN ? mag : FLT_MIN);
}

enum ggml_v1_opt_result ggml_v1_opt_adam(struct ggml_v1_context * ctx, struct ggml_v1_opt_params params,
                                         struct ggml_v1_tensor * f, struct ggml_v1_cgraph * gf,
                                         struct ggml_v1_cgraph * gb) {
    GGML_V1_ASSERT(ggml_v1_is_scalar(f));

    struct ggml_v1_opt_problem pr;
    ggml_v1_opt_problem_init(&pr, ctx, params.n_threads, f, gf, gb);

    const int nx = pr.nx;

    float * x  = ggml_v1_opt_vector(&pr, nx); // the parameters
    float * g1 = ggml_v1_opt_vector(&pr, nx); // the gradient
    float * g2 = ggml_v1_opt_vector(&pr, nx); // its square
    float * m  = ggml_v1_opt_vector(&pr, nx); // first moment
    float * v  = ggml_v1_opt_vector(&pr, nx); // second moment
    float * mh = ggml_v1_opt_vector(&pr, nx); // first moment, bias-corrected
    float * vh = ggml_v1_opt_vector(&pr, nx); // second moment, bias-corrected

    float * pf = params.past > 0 ? ggml_v1_opt_vector(&pr, params.past) : NULL; // past values

    memset(m, 0, (size_t) nx*sizeof(float));
    memset(v, 0, (size_t) nx*sizeof(float));

    const float alpha = params.adam.alpha;
    const float beta1 = params.adam.beta1;
    const float beta2 = params.adam.beta2;
    const float eps   = params.adam.eps;

    ggml_v1_opt_get_params(&pr, x);

    float fx_prev = ggml_v1_opt_evaluate(&pr);
    if (pf != NULL) {
        pf[0] = fx_prev;
    }

    int   n_no_improvement = 0;
    float fx_best = fx_prev;

    for (int t = 0; t < params.adam.n_iter; ++t) {
        ggml_v1_opt_get_grad(&pr, g1);

        // m = beta1*m + (1 - beta1)*g1, v = beta2*v + (1 - beta2)*g1^2
        ggml_v1_vec_scale_f32(nx, m, beta1);
        ggml_v1_vec_mad_f32(nx, m, g1, 1.0f - beta1);

        ggml_v1_opt_mul(nx, g2, g1, g1);

        ggml_v1_vec_scale_f32(nx, v, beta2);
        ggml_v1_vec_mad_f32(nx, v, g2, 1.0f - beta2);

        // x = x - alpha*mh/(sqrt(vh) + eps), with mh = m/(1 - beta1^(t+1)) and
        // vh = v/(1 - beta2^(t+1))
        ggml_v1_opt_cpy(nx, mh, m);
        ggml_v1_opt_cpy(nx, vh, v);

        ggml_v1_vec_scale_f32(nx, mh, alpha/(1.0f - powf(beta1, (float) (t + 1))));
        ggml_v1_vec_scale_f32(nx, vh, 1.0f/(1.0f - powf(beta2, (float) (t + 1))));

        ggml_v1_opt_sqrt_acc(nx, vh, eps);

        ggml_v1_opt_div(nx, mh, mh, vh);
        ggml_v1_opt_sub(nx, x, x, mh);

        ggml_v1_opt_set_params(&pr, x);

        const float fx = ggml_v1_opt_evaluate(&pr);

        if (ggml_v1_opt_relative_change(fx_prev, fx) < params.adam.eps_f) {
            return GGML_V1_OPT_OK;
        }

        if (pf != NULL) {
            if (t >= params.past) {
                const float rate = (pf[t % params.past] - fx)/fx;
                if (fabsf(rate) < params.delta) {
                    return GGML_V1_OPT_OK;
                }
            }
            pf[t % params.past] = fx;
        }

        if (params.max_no_improvement > 0) {
            if (fx < fx_best) {
                fx_best = fx;
                n_no_improvement = 0;
            } else {
                ++n_no_improvement;
                if (n_no_improvement >= params.max_no_improvement) {
                    return GGML_V1_OPT_OK;
                }
            }
        }

        fx_prev = fx;
    }

    return GGML_V1_OPT_DID_NOT_CONVERGE;
}
