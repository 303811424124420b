// The optimiser: Adam, and limited-memory BFGS with a backtracking line
// search, over the parameters of a loss graph handled as one flat vector of
// floats. Element-wise vector arithmetic is plain single precision; dot
// products and norms are single-precision sums in index order.

#include "ggml_v2-ops.h"

#include <math.h>
#include <stdio.h>
#include <string.h>

#include <new>

// The struct is zeroed first, so the options of the method not chosen read as 0. An unknown type
// still yields a struct that ggml_v2_opt accepts, but it then runs no method and reports OK.
struct ggml_v2_opt_params ggml_v2_opt_default_params(int type) {
    struct ggml_v2_opt_params result;
    memset(&result, 0, sizeof(result));

    result.type            = type;
    result.n_threads       = 1;
    // A window of 0 switches the delta test off: start_tests makes no ring and stop_tests skips
    // the comparison, so delta_tolerance has no effect until a window is set.
    result.delta_window    = 0;
    result.delta_tolerance = 1e-5f;
    result.print_forward   = true;
    result.print_backward  = true;

    switch (type) {
        case GGML_V2_OPT_ADAM:
            // Adam has no line search, so its loss may rise from one step to the next. This lets
            // the loss fail to reach a new best up to 99 times in a row; the hundredth failure
            // stops the run.
            result.no_improvement_limit = 100;
            result.adam.n_iter      = 10000;
            result.adam.alpha       = 0.001f;
            result.adam.beta1       = 0.9f;
            result.adam.beta2       = 0.999f;
            result.adam.epsilon     = 1e-8f;
            result.adam.f_tolerance = 1e-5f;
            result.adam.g_tolerance = 1e-3f;
            break;
        case GGML_V2_OPT_LBFGS:
            // Zero turns the no-improvement test off for this method.
            result.no_improvement_limit = 0;
            result.lbfgs.m                     = 6;
            result.lbfgs.n_iter                = 100;
            result.lbfgs.max_line_search_steps = 20;
            result.lbfgs.g_tolerance           = 1e-5f;
            // Must stay below curvature_factor, which in turn must stay below 1, or opt_lbfgs
            // refuses the Wolfe modes with GGML_V2_OPT_BAD_WOLFE.
            result.lbfgs.decrease_factor       = 1e-4f;
            result.lbfgs.curvature_factor      = 0.9f;
            result.lbfgs.min_step              = 1e-20f;
            result.lbfgs.max_step              = 1e20f;
            result.lbfgs.line_search           = GGML_V2_LINESEARCH_WOLFE;
            break;
        default:
            break; // no method: only the common fields mean anything
    }
    return result;
}

namespace {

// ---------------------------------------------------------------------------
// Flat vectors

float vec_dot(int n, const float * x, const float * y) {
    float sum = 0.0f;
    for (int i = 0; i < n; i++) {
        sum += x[i]*y[i];
    }
    return sum;
}

float vec_norm(int n, const float * x) {
    return sqrtf(vec_dot(n, x, x));
}

// The destination comes first, as in the other helpers here, and memcpy requires that the two
// ranges do not overlap.
void vec_cpy(int n, float * y, const float * x) { memcpy(y, x, n*sizeof(float)); }
void vec_set(int n, float * x, float v) { for (int i = 0; i < n; i++) x[i] = v; }
void vec_scale(int n, float * x, float v) { for (int i = 0; i < n; i++) x[i] *= v; }
void vec_neg(int n, float * y, const float * x) { for (int i = 0; i < n; i++) y[i] = -x[i]; }
void vec_sub(int n, float * z, const float * x, const float * y) { for (int i = 0; i < n; i++) z[i] = x[i] - y[i]; }
void vec_mad(int n, float * y, const float * x, float v) { for (int i = 0; i < n; i++) y[i] += x[i]*v; }

// ---------------------------------------------------------------------------
// The problem: graphs, parameters, evaluation and the stopping tests

struct Problem {
    // The record owns none of its pointers: ggml_v2_opt deletes the graphs, and the ring and
    // working vectors belong to ctx.
    struct ggml_v2_context * ctx;
    struct ggml_v2_opt_params params;
    struct ggml_v2_tensor * f;
    struct ggml_v2_cgraph * gf;
    struct ggml_v2_cgraph * gb;
    // Parameter tensors in the order they appear among gf's nodes. That order fixes the layout of
    // the flat vectors, so get_params, set_params and get_grad must walk it alike.
    struct ggml_v2_tensor * ps[GGML_V2_MAX_PARAMS];
    int np;
    int nx;

    // the delta ring and the no-improvement count
    float * ring;
    // Lowest loss so far; no_improvement counts the tests in a row that did not go below it.
    float best;
    int no_improvement;
};

// Finds the parameters by scanning the forward graph, so a parameter the loss does not depend on
// is not collected and keeps its value.
void problem_init(Problem * pr, struct ggml_v2_context * ctx, const struct ggml_v2_opt_params & params,
                  struct ggml_v2_tensor * f, struct ggml_v2_cgraph * gf, struct ggml_v2_cgraph * gb) {
    pr->ctx = ctx;
    pr->params = params;
    pr->f = f;
    pr->gf = gf;
    pr->gb = gb;
    gf->n_threads = params.n_threads;
    gb->n_threads = params.n_threads;

    int np = 0;
    // Summed in 64 bits so that the check against INT32_MAX sees the true total before it is
    // narrowed to int.
    int64_t nx = 0;
    for (int i = 0; i < gf->n_nodes; i++) {
        if (gf->nodes[i]->is_param) {
            GGML_V2_ASSERT(np < GGML_V2_MAX_PARAMS);
            pr->ps[np++] = gf->nodes[i];
            nx += ggml_v2_nelements(gf->nodes[i]);
        }
    }
    GGML_V2_ASSERT(nx <= INT32_MAX);
    pr->np = np;
    pr->nx = (int) nx;
    pr->ring = NULL;
    pr->best = 0.0f;
    pr->no_improvement = 0;
}

// A working vector of n floats in the problem's context; NULL when full.
float * new_vector(const Problem * pr, int n) {
    // An empty problem still gets one float, so its pointer is usable. The vector is released with
    // the context and cannot be freed singly.
    struct ggml_v2_tensor * t = ggml_v2_new_tensor_1d(pr->ctx, GGML_V2_TYPE_F32, n > 0 ? n : 1);
    return t != NULL ? (float *) t->data : NULL;
}

// Gathers the tensors end to end. With tensors of 6 and 4 elements, x[6] is element 0 of the
// second.
void get_params(const Problem * pr, float * x) {
    int i = 0;
    for (int p = 0; p < pr->np; p++) {
        const int ne = (int) ggml_v2_nelements(pr->ps[p]);
        for (int j = 0; j < ne; j++) {
            x[i++] = ggml_v2_get_f32_1d(pr->ps[p], j);
        }
    }
}

// The inverse of get_params. It changes the tensors alone: the loss and gradients still describe
// the old point until evaluate runs.
void set_params(const Problem * pr, const float * x) {
    int i = 0;
    for (int p = 0; p < pr->np; p++) {
        const int ne = (int) ggml_v2_nelements(pr->ps[p]);
        for (int j = 0; j < ne; j++) {
            ggml_v2_set_f32_1d(pr->ps[p], j, x[i++]);
        }
    }
}

// Reads the gradients left by the latest evaluate, in the same layout as x, so g[i] belongs to
// x[i].
void get_grad(const Problem * pr, float * g) {
    int i = 0;
    for (int p = 0; p < pr->np; p++) {
        const int ne = (int) ggml_v2_nelements(pr->ps[p]);
        for (int j = 0; j < ne; j++) {
            g[i++] = ggml_v2_get_f32_1d(pr->ps[p]->grad, j);
        }
    }
}

float evaluate(const Problem * pr) {
    // The reset has to come before the seed, since it clears the gradients. The seed 1 is the
    // derivative of the loss with respect to itself, from which the backward pass starts.
    ggml_v2_graph_reset(pr->gf);
    ggml_v2_set_f32(pr->f->grad, 1.0f);
    // Computing gb alone has to refresh f as well, because the loss is read from f right after;
    // this relies on the backward graph containing the forward nodes.
    ggml_v2_graph_compute(pr->ctx, pr->gb);
    return ggml_v2_get_f32_1d(pr->f, 0);
}

// The delta and no-improvement tests at iteration counter c; true when one passes.
bool stop_tests(Problem * pr, int c, float fx) {
    const int window = pr->params.delta_window;
    if (window > 0) {
        if (c >= window) {
            // With a window of 10 and c = 12, slot 2 still holds the loss from c = 2, so losses
            // ten iterations apart are compared. The slot must be read before it is overwritten
            // below. A zero fx gives infinity or NaN, and neither passes the test.
            const float rate = (pr->ring[c % window] - fx)/fx;
            if (fabsf(rate) < pr->params.delta_tolerance) {
                return true;
            }
        }
        pr->ring[c % window] = fx;
    }
    if (pr->params.no_improvement_limit > 0) {
        // An equal loss counts as no improvement. With a limit of 3 and a first loss of 5, the
        // losses 4, 4, 4.5, 4 give counts 0, 1, 2, 3, and the last one stops the run.
        if (fx < pr->best) {
            pr->best = fx;
            pr->no_improvement = 0;
        } else {
            pr->no_improvement++;
            if (pr->no_improvement >= pr->params.no_improvement_limit) {
                return true;
            }
        }
    }
    return false;
}

// Makes the delta ring (slot 0 = the first loss) and starts the best loss.
bool start_tests(Problem * pr, float fx) {
    if (pr->params.delta_window > 0) {
        pr->ring = new_vector(pr, pr->params.delta_window);
        if (pr->ring == NULL) {
            return false;
        }
        // These zeros are not compared with a loss: stop_tests waits until c reaches the window,
        // and by then each slot has been written.
        vec_set(pr->params.delta_window, pr->ring, 0.0f);
        pr->ring[0] = fx;
    }
    pr->best = fx;
    pr->no_improvement = 0;
    return true;
}

// ---------------------------------------------------------------------------
// Adam

int opt_adam(Problem * pr) {
    const struct ggml_v2_tensor * f = pr->f;
    // evaluate reads element 0 of the loss as its value, so a loss with more elements would be
    // judged by its first one.
    GGML_V2_ASSERT(ggml_v2_is_scalar(f));
    const int nx = pr->nx;
    const auto & a = pr->params.adam;

    float * x = new_vector(pr, nx);
    float * g = new_vector(pr, nx);
    float * g2 = new_vector(pr, nx);
    float * m = new_vector(pr, nx);
    float * v = new_vector(pr, nx);
    float * mh = new_vector(pr, nx);
    float * vh = new_vector(pr, nx);
    // Nothing is freed on this path, because the vectors that were made belong to the context.
    if (!x || !g || !g2 || !m || !v || !mh || !vh) {
        return GGML_V2_OPT_NO_CONTEXT;
    }
    vec_set(nx, m, 0.0f);
    vec_set(nx, v, 0.0f);

    get_params(pr, x);
    // The first evaluation also fills the gradients that the first get_grad in the loop reads.
    float fx_prev = evaluate(pr);
    if (!start_tests(pr, fx_prev)) {
        return GGML_V2_OPT_NO_CONTEXT;
    }

    for (int t = 0; t < a.n_iter; t++) {
        get_grad(pr, g);

        // m becomes a running mean of the gradient, beta1*m + (1 - beta1)*g; v does the same below
        // with the squared gradient.
        vec_scale(nx, m, a.beta1);
        vec_mad(nx, m, g, 1.0f - a.beta1);
        for (int i = 0; i < nx; i++) {
            g2[i] = g[i]*g[i];
        }
        vec_scale(nx, v, a.beta2);
        vec_mad(nx, v, g2, 1.0f - a.beta2);

        vec_cpy(nx, mh, m);
        vec_cpy(nx, vh, v);
        // The averages start at zero and are too small at first, which these divisors correct. At
        // t = 0 with the defaults, m is 0.1*g and is divided by 0.1, and v is likewise restored to
        // g*g, so the first move is about alpha = 0.001 per parameter, whatever the gradient's
        // size. The power needs t + 1, as t = 0 would divide by zero.
        vec_scale(nx, mh, a.alpha/(1.0f - powf(a.beta1, (float) (t + 1))));
        vec_scale(nx, vh, 1.0f/(1.0f - powf(a.beta2, (float) (t + 1))));
        for (int i = 0; i < nx; i++) {
            // Epsilon is added after the root and keeps the division finite: a parameter whose
            // gradient has been zero so far gets 0/1e-8 = 0 and stays put.
            vh[i] = sqrtf(vh[i]) + a.epsilon;
            mh[i] = mh[i]/vh[i];
            x[i] = x[i] - mh[i];
        }
        set_params(pr, x);

        const float fx = evaluate(pr);

        // relative to the size of the loss, so that a negative loss does not
        // pass at once; a zero loss passes only when it did not change
        const float change = fabsf(fx - fx_prev);
        const float scale = fabsf(fx);
        // For example, a loss going from 2.00001 to 2 changes by about 5e-6 of its size, which is
        // below the default 1e-5 and ends the run.
        const bool small = scale > 0.0f ? change/scale < a.f_tolerance : change == 0.0f;
        if (small) {
            return GGML_V2_OPT_OK;
        }
        if (stop_tests(pr, t, fx)) {
            return GGML_V2_OPT_OK;
        }
        fx_prev = fx;
    }
    // The tensors keep the parameters of the last step, as they do when a stopping test passes.
    return GGML_V2_OPT_NOT_CONVERGED;
}

// ---------------------------------------------------------------------------
// L-BFGS

// From xp along d: x = xp + step*d until the line-search condition holds.
// Returns the evaluations made, or a negative ggml_v2_opt_result.
int linesearch_backtracking(const Problem * pr, float * x, float * fx, float * g, const float * d, float * step,
                            const float * xp) {
    const auto & l = pr->params.lbfgs;
    const int nx = pr->nx;
    if (*step <= 0.0f) {
        return GGML_V2_LINESEARCH_BAD_STEP;
    }
    // Slope of the loss along d. On entry g must be the gradient at xp and *fx the loss there,
    // since the loop overwrites both.
    const float dginit = vec_dot(nx, g, d);
    if (dginit > 0.0f) {
        return GGML_V2_LINESEARCH_NOT_DESCENT;
    }
    const float finit = *fx;
    // Sufficient-decrease line: with a slope of -2, a factor of 1e-4 and a step of 1, the loss has
    // to end at least 0.0002 below finit.
    const float dgtest = l.decrease_factor*dginit;
    int count = 0;
    for (;;) {
        // Each trial starts again from xp, so x is one step from it and not a sum of trials.
        vec_cpy(nx, x, xp);
        vec_mad(nx, x, d, *step);
        set_params(pr, x);
        *fx = evaluate(pr);
        get_grad(pr, g);
        count++;

        float width;
        if (*fx > finit + (*step)*dgtest) {
            width = 0.5f;
        } else {
            if (l.line_search == GGML_V2_LINESEARCH_ARMIJO) {
                return count;
            }
            const float dg = vec_dot(nx, g, d);
            // Both slopes are normally negative here. With dginit = -2 and a factor of 0.9, a
            // slope below -1.8 means the loss is still falling fast, so the step grows; at -1.8 or
            // above the point is accepted.
            if (dg < l.curvature_factor*dginit) {
                width = 2.1f;
            } else {
                return count;
            }
        }
        // The limits come after the acceptance tests, so a step that satisfies the condition is
        // returned whatever its size.
        if (*step < l.min_step) {
            return GGML_V2_LINESEARCH_STEP_TOO_SMALL;
        }
        if (*step > l.max_step) {
            return GGML_V2_LINESEARCH_STEP_TOO_LARGE;
        }
        if (count >= l.max_line_search_steps) {
            return GGML_V2_LINESEARCH_TOO_MANY_STEPS;
        }
        *step *= width;
    }
}

// One remembered iteration: s is the change in x, y the change in gradient and ys their dot
// product. alpha is scratch, carried from the first loop over the pairs to the second. The vectors
// belong to the context.
struct Correction {
    float alpha;
    float ys;
    float * s;
    float * y;
};

// Each round runs a line search along d, stores the resulting pair in a ring of m corrections, and
// derives the next d from the pairs, without forming a matrix. Negative line-search codes are
// passed on as the result.
int opt_lbfgs(Problem * pr) {
    const auto & l = pr->params.lbfgs;
    if (l.line_search == GGML_V2_LINESEARCH_WOLFE || l.line_search == GGML_V2_LINESEARCH_STRONG_WOLFE) {
        if (l.curvature_factor <= l.decrease_factor || l.curvature_factor >= 1.0f) {
            return GGML_V2_OPT_BAD_WOLFE;
        }
    }
    const int m = l.m;
    GGML_V2_ASSERT(m >= 1);
    const int nx = pr->nx;

    float * x = new_vector(pr, nx);
    float * xp = new_vector(pr, nx);
    float * g = new_vector(pr, nx);
    float * gp = new_vector(pr, nx);
    float * d = new_vector(pr, nx);
    Correction * lm = new (std::nothrow) Correction[m];
    if (!x || !xp || !g || !gp || !d || lm == NULL) {
        // The array can exist although a vector failed, so it is deleted here; the guard below
        // does not cover this return yet.
        delete[] lm;
        return GGML_V2_OPT_NO_CONTEXT;
    }
    // Frees the array on each later return. The s and y vectors need no such care, as the context
    // holds them.
    struct Owner {
        Correction * p;
        ~Owner() { delete[] p; }
    } owner = { lm };
    // Two vectors per pair: with m = 6, these and the five above take 17 vectors of nx floats.
    for (int i = 0; i < m; i++) {
        lm[i].alpha = 0.0f;
        lm[i].ys = 0.0f;
        lm[i].s = new_vector(pr, nx);
        lm[i].y = new_vector(pr, nx);
        if (!lm[i].s || !lm[i].y) {
            return GGML_V2_OPT_NO_CONTEXT;
        }
    }

    get_params(pr, x);
    set_params(pr, x);
    float fx = evaluate(pr);
    get_grad(pr, g);
    if (!start_tests(pr, fx)) {
        return GGML_V2_OPT_NO_CONTEXT;
    }
    vec_neg(nx, d, g);

    float xnorm = vec_norm(nx, x);
    float gnorm = vec_norm(nx, g);
    // The floor of 1 makes the gradient test absolute for small parameters and relative for large
    // ones: at xnorm = 50 a tolerance of 1e-5 accepts a gradient norm up to 5e-4.
    if (xnorm < 1.0f) {
        xnorm = 1.0f;
    }
    if (gnorm/xnorm <= l.g_tolerance) {
        return GGML_V2_OPT_OK;
    }

    // Makes the first trial move one unit long. With a tolerance of 0 or more, a zero gradient has
    // already returned above, so the norm is not zero.
    float step = 1.0f/vec_norm(nx, d);
    int k = 1;
    // Slot for the next correction; once the ring is full it is also the oldest one.
    int end = 0;
    for (;;) {
        // The line search overwrites x and g, and the old values are needed as its starting point
        // and for the differences s and y.
        vec_cpy(nx, xp, x);
        vec_cpy(nx, gp, g);
        const int ls = linesearch_backtracking(pr, x, &fx, g, d, &step, xp);
        if (ls < 0) {
            vec_cpy(nx, x, xp);
            vec_cpy(nx, g, gp);
            return ls;
        }

        xnorm = vec_norm(nx, x);
        gnorm = vec_norm(nx, g);
        if (xnorm < 1.0f) {
            xnorm = 1.0f;
        }
        if (gnorm/xnorm <= l.g_tolerance) {
            return GGML_V2_OPT_OK;
        }
        if (stop_tests(pr, k, fx)) {
            return GGML_V2_OPT_OK;
        }
        // An n_iter of 0 means no iteration limit.
        if (l.n_iter != 0 && k >= l.n_iter) {
            return GGML_V2_OPT_NOT_CONVERGED;
        }

        vec_sub(nx, lm[end].s, x, xp);
        vec_sub(nx, lm[end].y, g, gp);
        const float ys = vec_dot(nx, lm[end].y, lm[end].s);
        const float yy = vec_dot(nx, lm[end].y, lm[end].y);
        lm[end].ys = ys;

        // Number of pairs stored so far, at most m. It has to be taken before k is raised: at k =
        // 1 there is one pair.
        const int bound = m <= k ? m : k;
        k++;
        end = (end + 1) % m;

        // Two-loop recursion: starting from the negative gradient, the first loop strips each
        // pair's part from newest to oldest, and the second adds the corrected parts back from
        // oldest to newest.
        vec_neg(nx, d, g);
        int j = end;
        for (int i = 0; i < bound; i++) {
            // Adding m before subtracting keeps the index from going negative: with m = 6, slot 0
            // is followed by slot 5.
            j = (j + m - 1) % m;
            lm[j].alpha = vec_dot(nx, lm[j].s, d)/lm[j].ys;
            vec_mad(nx, d, lm[j].y, -lm[j].alpha);
        }
        // Scales by the newest pair's ys/yy, an estimate of the inverse curvature, which gives d a
        // sensible length.
        vec_scale(nx, d, ys/yy);
        // j now stands on the oldest pair. With pairs in slots 0 to 2, the first loop went 2, 1, 0
        // and this one goes 0, 1, 2.
        for (int i = 0; i < bound; i++) {
            const float beta = vec_dot(nx, lm[j].y, d)/lm[j].ys;
            vec_mad(nx, d, lm[j].s, lm[j].alpha - beta);
            j = (j + 1) % m;
        }
        // d now carries its own length, so the full step is tried first.
        step = 1.0f;
    }
}

} // namespace

// Builds both graphs for f, runs the chosen method and returns its result code; the optimised
// values are left in the parameter tensors. With a NULL ctx it works in a temporary 16 MiB
// context. In a caller's context the working vectors remain after the return, so repeated calls
// use up more of it.
int ggml_v2_opt(struct ggml_v2_context * ctx, struct ggml_v2_opt_params params, struct ggml_v2_tensor * f) {
    bool free_ctx = false;
    if (ctx == NULL) {
        struct ggml_v2_init_params init = { 16*1024*1024, NULL, false };
        ctx = ggml_v2_init(init);
        if (ctx == NULL) {
            return GGML_V2_OPT_NO_CONTEXT;
        }
        free_ctx = true;
    }

    // the graph records (about 100 KB each) and the problem live on the heap
    struct ggml_v2_cgraph * gf = new (std::nothrow) struct ggml_v2_cgraph(ggml_v2_build_forward(f));
    struct ggml_v2_cgraph * gb =
        gf != NULL ? new (std::nothrow) struct ggml_v2_cgraph(ggml_v2_build_backward(ctx, gf, true)) : NULL;
    // A failure at any of the three allocations leaves pr NULL, so one test below covers them all.
    Problem * pr = gb != NULL ? new (std::nothrow) Problem : NULL;

    int result = GGML_V2_OPT_OK;
    if (pr == NULL) {
        fprintf(stderr, "%s: failed to allocate the graphs\n", "ggml_v2_opt");
        result = GGML_V2_OPT_NO_CONTEXT;
    } else {
        problem_init(pr, ctx, params, f, gf, gb);
        switch (params.type) {
            case GGML_V2_OPT_ADAM:
                result = opt_adam(pr);
                break;
            case GGML_V2_OPT_LBFGS:
                result = opt_lbfgs(pr);
                break;
            default:
                break; // nothing to run
        }
        // Printed after the run and whatever its result, so the graphs show the state the method
        // left.
        if (params.print_forward) {
            ggml_v2_graph_print(gf);
            ggml_v2_graph_dump_dot(gf, NULL, "opt-forward.dot");
        }
        if (params.print_backward) {
            ggml_v2_graph_print(gb);
            ggml_v2_graph_dump_dot(gb, gf, "opt-backward.dot");
        }
    }

    // Deleting a NULL pointer does nothing, so this also serves the failure path.
    delete pr;
    delete gb;
    delete gf;
    if (free_ctx) {
        ggml_v2_free(ctx);
    }
    return result;
}
