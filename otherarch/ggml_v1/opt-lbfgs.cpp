// L-BFGS: a search direction from the last m correction pairs (two-loop
// recursion), and a backtracking line search along it under the Armijo or the
// Wolfe condition.

#include "opt-impl.h"

#include <stdio.h>

#include <new>

// Steps from xp along d until the condition of params holds, evaluating value
// and gradient at each trial point (written into the parameters). Updates x,
// fx, g and step; returns the number of evaluations or a negative code.
static int ggml_v1_linesearch_backtracking(const struct ggml_v1_opt_problem * pr, const struct ggml_v1_opt_params * params,
                                           float * x, float * fx, float * g, const float * d, float * step,
                                           const float * xp) {
    const int nx = pr->nx;

    const float dec = 0.5f;
    const float inc = 2.1f;

    if (*step <= 0.0f) {
        return GGML_V1_LINESEARCH_INVALID_PARAMETERS;
    }

    // the slope at the start; rising along d is no descent
    const float dginit = ggml_v1_opt_dot(nx, g, d);
    if (dginit > 0.0f) {
        return GGML_V1_LINESEARCH_FAIL;
    }

    const float finit  = *fx;
    const float dgtest = params->lbfgs.ftol*dginit;

    int count = 0;

    while (true) {
        ggml_v1_opt_cpy(nx, x, xp);
        ggml_v1_vec_mad_f32(nx, x, d, *step);

        ggml_v1_opt_set_params(pr, x);
        *fx = ggml_v1_opt_evaluate(pr);
        ggml_v1_opt_get_grad(pr, g);

        ++count;

        float width;
        if (*fx > finit + (*step)*dgtest) {
            width = dec; // not enough decrease: shorter
        } else {
            if (params->lbfgs.linesearch == GGML_V1_LINESEARCH_BACKTRACKING_ARMIJO) {
                return count;
            }

            const float dg = ggml_v1_opt_dot(nx, g, d);
            if (dg < params->lbfgs.wolfe*dginit) {
                width = inc; // still too steep: longer
            } else {
                return count; // the strong condition stops here as well
            }
        }

        if (*step < params->lbfgs.min_step) {
            return GGML_V1_LINESEARCH_MINIMUM_STEP;
        }
        if (*step > params->lbfgs.max_step) {
            return GGML_V1_LINESEARCH_MAXIMUM_STEP;
        }
        if (count >= params->lbfgs.max_linesearch) {
            return GGML_V1_LINESEARCH_MAXIMUM_ITERATIONS;
        }

        *step *= width;
    }
}

// True when the gradient is small against the point: norm of g over the norm
// of x, the latter raised to 1 when below it.
static bool ggml_v1_lbfgs_converged(int nx, const float * x, const float * g, float eps) {
    float xnorm = ggml_v1_opt_norm(nx, x);
    const float gnorm = ggml_v1_opt_norm(nx, g);
    if (xnorm < 1.0f) {
        xnorm = 1.0f;
    }
    return gnorm/xnorm <= eps;
}

enum ggml_v1_opt_result ggml_v1_opt_lbfgs(struct ggml_v1_context * ctx, struct ggml_v1_opt_params params,
                                          struct ggml_v1_tensor * f, struct ggml_v1_cgraph * gf,
                                          struct ggml_v1_cgraph * gb) {
    if (params.lbfgs.linesearch == GGML_V1_LINESEARCH_BACKTRACKING_WOLFE ||
        params.lbfgs.linesearch == GGML_V1_LINESEARCH_BACKTRACKING_STRONG_WOLFE) {
        if (params.lbfgs.wolfe <= params.lbfgs.ftol || 1.0f <= params.lbfgs.wolfe) {
            return GGML_V1_OPT_INVALID_WOLFE;
        }
    }

    // the memory is a ring of m entries
    GGML_V1_ASSERT(params.lbfgs.m >= 1);

    struct ggml_v1_opt_problem pr;
    ggml_v1_opt_problem_init(&pr, ctx, params.n_threads, f, gf, gb);

    const int nx = pr.nx;
    const int m  = params.lbfgs.m;

    float * x  = ggml_v1_opt_vector(&pr, nx); // current point
    float * xp = ggml_v1_opt_vector(&pr, nx); // previous point
    float * g  = ggml_v1_opt_vector(&pr, nx); // current gradient
    float * gp = ggml_v1_opt_vector(&pr, nx); // previous gradient
    float * d  = ggml_v1_opt_vector(&pr, nx); // search direction

    float * pf = params.past > 0 ? ggml_v1_opt_vector(&pr, params.past) : NULL; // past values

    ggml_v1_opt_get_params(&pr, x);

    struct ggml_v1_lbfgs_iteration_data * lm = new (std::nothrow) struct ggml_v1_lbfgs_iteration_data[m];
    if (lm == NULL) {
        fprintf(stderr, "%s: failed to allocate the memory of %d corrections\n", "ggml_v1_opt_lbfgs", m);
        return GGML_V1_OPT_NO_CONTEXT;
    }
    for (int i = 0; i < m; ++i) {
        lm[i].alpha = 0.0f;
        lm[i].ys    = 0.0f;
        lm[i].s     = ggml_v1_opt_vector(&pr, nx);
        lm[i].y     = ggml_v1_opt_vector(&pr, nx);
    }

    enum ggml_v1_opt_result result = GGML_V1_OPT_DID_NOT_CONVERGE;

    ggml_v1_opt_set_params(&pr, x);
    float fx = ggml_v1_opt_evaluate(&pr);
    ggml_v1_opt_get_grad(&pr, g);

    if (pf != NULL) {
        pf[0] = fx;
    }

    int   n_no_improvement = 0;
    float fx_best = fx;

    // the first direction is steepest descent
    ggml_v1_opt_neg(nx, d, g);

    if (ggml_v1_lbfgs_converged(nx, x, g, params.lbfgs.eps)) {
        delete[] lm;
        return GGML_V1_OPT_OK;
    }

    float step = 1.0f/ggml_v1_opt_norm(nx, d);

    int k   = 1;
    int end = 0;

    while (true) {
        ggml_v1_opt_cpy(nx, xp, x);
        ggml_v1_opt_cpy(nx, gp, g);

        const int ls = ggml_v1_linesearch_backtracking(&pr, &params, x, &fx, g, d, &step, xp);
        if (ls < 0) {
            // the working copies go back to the last accepted point; the
            // parameters keep the last trial
            ggml_v1_opt_cpy(nx, x, xp);
            ggml_v1_opt_cpy(nx, g, gp);
            result = (enum ggml_v1_opt_result) ls;
            break;
        }

        if (ggml_v1_lbfgs_converged(nx, x, g, params.lbfgs.eps)) {
            result = GGML_V1_OPT_OK;
            break;
        }

        if (pf != NULL) {
            if (k >= params.past) {
                const float rate = (pf[k % params.past] - fx)/fx;
                if (fabsf(rate) < params.delta) {
                    result = GGML_V1_OPT_OK;
                    break;
                }
            }
            pf[k % params.past] = fx;
        }

        if (params.max_no_improvement > 0) {
            if (fx < fx_best) {
                fx_best = fx;
                n_no_improvement = 0;
            } else {
                ++n_no_improvement;
                if (n_no_improvement >= params.max_no_improvement) {
                    result = GGML_V1_OPT_OK;
                    break;
                }
            }
        }

        if (params.lbfgs.n_iter != 0 && params.lbfgs.n_iter <= k) {
            result = GGML_V1_OPT_DID_NOT_CONVERGE;
            break;
        }

        // the new correction pair: s = x - xp, y = g - gp
        ggml_v1_opt_sub(nx, lm[end].s, x, xp);
        ggml_v1_opt_sub(nx, lm[end].y, g, gp);

        const float ys = ggml_v1_opt_dot(nx, lm[end].y, lm[end].s);
        const float yy = ggml_v1_opt_dot(nx, lm[end].y, lm[end].y);

        lm[end].ys = ys;

        const int bound = m <= k ? m : k;
        k++;
        end = (end + 1) % m;

        // two-loop recursion: d = -H g, newest pair first, then oldest first
        ggml_v1_opt_neg(nx, d, g);

        int j = end;
        for (int i = 0; i < bound; ++i) {
            j = (j + m - 1) % m;
            lm[j].alpha = ggml_v1_opt_dot(nx, lm[j].s, d)/lm[j].ys;
            ggml_v1_vec_mad_f32(nx, d, lm[j].y, -lm[j].alpha);
        }

        ggml_v1_vec_scale_f32(nx, d, ys/yy);

        for (int i = 0; i < bound; ++i) {
            const float beta = ggml_v1_opt_dot(nx, lm[j].y, d)/lm[j].ys;
            ggml_v1_vec_mad_f32(nx, d, lm[j].s, lm[j].alpha - beta);
            j = (j + 1) % m;
        }

        step = 1.0f;
    }

    delete[] lm;
    return result;
}
