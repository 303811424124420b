// The optimisers' entry point and defaults, and what both methods share: the
// parameter list, the moves between tensors and flat vectors, and one
// evaluation of value and gradient.

#include "opt-impl.h"

#include <stdint.h>
#include <stdio.h>

#include <new>

// Minimises a scalar tensor f over the parameter tensors found in its graph. The entry point
// builds the forward and backward graphs and hands both to the method chosen by type. That method
// works on flat float vectors, while the parameters stay in their tensors; the copy functions walk
// the same parameter list in the same order, so an index means the same element in every flat
// vector. For each trial point the parameters are written first, then value and gradient are
// evaluated, then the gradient is copied out. The defaults start from zeroed memory, so the
// settings of the method not selected stay zero.
struct ggml_v1_opt_params ggml_v1_opt_default_params(enum ggml_v1_opt_type type) {
    struct ggml_v1_opt_params result;
    memset(&result, 0, sizeof(result));

    result.type                 = type;
    result.n_threads            = 1;
    result.past                 = 0;
    result.delta                = 1e-5f;
    result.print_forward_graph  = true;
    result.print_backward_graph = true;

    switch (type) {
        case GGML_V1_OPT_ADAM:
            result.max_no_improvement = 100;

            result.adam.n_iter = 10000;
            result.adam.alpha  = 0.001f;
            result.adam.beta1  = 0.9f;
            result.adam.beta2  = 0.999f;
            result.adam.eps    = 1e-8f;
            result.adam.eps_f  = 1e-5f;
            result.adam.eps_g  = 1e-3f;
            break;
        case GGML_V1_OPT_LBFGS:
            result.max_no_improvement = 0;

            result.lbfgs.m              = 6;
            result.lbfgs.n_iter         = 100;
            result.lbfgs.max_linesearch = 20;
            result.lbfgs.eps            = 1e-5f;
            result.lbfgs.ftol           = 1e-4f;
            result.lbfgs.wolfe          = 0.9f;
            result.lbfgs.min_step       = 1e-20f;
            result.lbfgs.max_step       = 1e20f;
            result.lbfgs.linesearch     = GGML_V1_LINESEARCH_BACKTRACKING_WOLFE;
            break;
        default:
            // no method: only the common fields above mean anything
            break;
    }

    return result;
}

// With a NULL ctx the run gets a pool of 16 MiB that is freed before returning. The backward graph
// and the method's work vectors draw on ctx, so a large parameter count needs a caller's context
// of sufficient size.
enum ggml_v1_opt_result ggml_v1_opt(struct ggml_v1_context * ctx, struct ggml_v1_opt_params params,
                                    struct ggml_v1_tensor * f) {
    bool free_ctx = false;
    if (ctx == NULL) {
        struct ggml_v1_init_params init = { 16*1024*1024, NULL };
        ctx = ggml_v1_init(init);
        if (ctx == NULL) {
            return GGML_V1_OPT_NO_CONTEXT;
        }
        free_ctx = true;
    }

    // the two graph records (about 96 KiB each) live on the heap, built in
    // place: the caller's stack may be a small one
    struct ggml_v1_cgraph * gf = new (std::nothrow) struct ggml_v1_cgraph(ggml_v1_build_forward(f));
    struct ggml_v1_cgraph * gb =
        gf != NULL ? new (std::nothrow) struct ggml_v1_cgraph(ggml_v1_build_backward(ctx, gf, false)) : NULL;

    // This value survives when params.type names neither method, so such a call reports success
    // without touching the parameters.
    enum ggml_v1_opt_result result = GGML_V1_OPT_OK;

    // gb is also NULL when gf could not be allocated, so this one test covers both failures.
    if (gb == NULL) {
        fprintf(stderr, "%s: failed to allocate the graphs\n", "ggml_v1_opt");
        result = GGML_V1_OPT_NO_CONTEXT;
    } else {
        switch (params.type) {
            case GGML_V1_OPT_ADAM:  result = ggml_v1_opt_adam(ctx, params, f, gf, gb); break;
            case GGML_V1_OPT_LBFGS: result = ggml_v1_opt_lbfgs(ctx, params, f, gf, gb); break;
            default: break; // nothing to run
        }

        if (params.print_forward_graph) {
            ggml_v1_graph_print(gf);
            ggml_v1_graph_dump_dot(gf, NULL, "opt-forward.dot");
        }

        if (params.print_backward_graph) {
            ggml_v1_graph_print(gb);
            ggml_v1_graph_dump_dot(gb, gf, "opt-backward.dot");
        }
    }

    // Deleting a null pointer does nothing, so this serves the failure path as well. It comes
    // before the context is freed.
    delete gb;
    delete gf;

    if (free_ctx) {
        ggml_v1_free(ctx);
    }

    return result;
}

// ---------------------------------------------------------------------------
// Shared by both methods

void ggml_v1_opt_problem_init(struct ggml_v1_opt_problem * pr, struct ggml_v1_context * ctx, int n_threads,
                              struct ggml_v1_tensor * f, struct ggml_v1_cgraph * gf, struct ggml_v1_cgraph * gb) {
    pr->ctx = ctx;
    pr->f   = f;
    pr->gf  = gf;
    pr->gb  = gb;

    gf->n_threads = n_threads;
    gb->n_threads = n_threads;

    // The order of the graph nodes fixes the layout of the flat vectors: parameters of 6 and 4
    // elements give nx = 10, the second starting at index 6. The sum is 64-bit so that the check
    // below sees the total before it is narrowed to int.
    int np = 0;
    int64_t nx = 0;
    for (int i = 0; i < gf->n_nodes; ++i) {
        if (gf->nodes[i]->is_param) {
            // Checked before the store, so the fixed array ps is not written past its end.
            GGML_V1_ASSERT(np < GGML_V1_MAX_PARAMS);

            pr->ps[np++] = gf->nodes[i];
            nx += ggml_v1_nelements(gf->nodes[i]);
        }
    }
    // the vectors are 1-D tensors: their length is a 32-bit extent
    GGML_V1_ASSERT(nx <= INT32_MAX);

    pr->np = np;
    pr->nx = (int) nx;
}

// The floats belong to the context and last as long as it does; there is no separate release. They
// are not cleared, so a caller must write an element before reading it.
float * ggml_v1_opt_vector(const struct ggml_v1_opt_problem * pr, int n) {
    return (float *) GGML_V1_CREATED(pr->ctx, ggml_v1_new_tensor_1d(pr->ctx, GGML_V1_TYPE_F32, n))->data;
}

void ggml_v1_opt_get_params(const struct ggml_v1_opt_problem * pr, float * x) {
    int i = 0;
    for (int p = 0; p < pr->np; ++p) {
        const int ne = ggml_v1_nelements(pr->ps[p]);
        for (int j = 0; j < ne; ++j) {
            x[i++] = ggml_v1_get_f32_1d(pr->ps[p], j);
        }
    }
}

// Writes in place into the tensors the graphs refer to, so the next evaluation uses the new point.
void ggml_v1_opt_set_params(const struct ggml_v1_opt_problem * pr, const float * x) {
    int i = 0;
    for (int p = 0; p < pr->np; ++p) {
        const int ne = ggml_v1_nelements(pr->ps[p]);
        for (int j = 0; j < ne; ++j) {
            ggml_v1_set_f32_1d(pr->ps[p], j, x[i++]);
        }
    }
}

// Valid only after an evaluation, and then for the point that was evaluated.
void ggml_v1_opt_get_grad(const struct ggml_v1_opt_problem * pr, float * g) {
    int i = 0;
    for (int p = 0; p < pr->np; ++p) {
        const int ne = ggml_v1_nelements(pr->ps[p]);
        for (int j = 0; j < ne; ++j) {
            g[i++] = ggml_v1_get_f32_1d(pr->ps[p]->grad, j);
        }
    }
}

// The reset has to come before the seed, as it clears the gradients; the seed is 1 because the
// derivative of f by itself is 1. Only gb is computed, yet f is read afterwards, so gb must
// contain the forward nodes too.
float ggml_v1_opt_evaluate(const struct ggml_v1_opt_problem * pr) {
    // a value that depends on no parameter has no gradient to seed
    GGML_V1_ASSERT(pr->f->grad != NULL);

    ggml_v1_graph_reset(pr->gf);
    ggml_v1_set_f32(pr->f->grad, 1.0f);
    ggml_v1_graph_compute(pr->ctx, pr->gb);

    return ggml_v1_get_f32_1d(pr->f, 0);
}
