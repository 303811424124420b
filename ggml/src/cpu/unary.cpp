// Unary functions (UNARY 0..9) and the SiLU gradient.

#include "cpu/cpu-impl.h"
#include "cpu/vec.h"

void ggml_compute_forward_silu_back(const struct ggml_compute_params * params, const struct ggml_tensor * src0,
                                    const struct ggml_tensor * grad, struct ggml_tensor * dst) {
    if (src0->type != GGML_TYPE_F32) {
        GGML_ASSERT(false);
    }
    GGML_ASSERT(ggml_is_contiguous_except_dim_1(grad));
    GGML_ASSERT(ggml_is_contiguous_except_dim_1(src0));
    GGML_ASSERT(ggml_is_contiguous_except_dim_1(dst));
    GGML_ASSERT(ggml_are_same_shape(src0, dst));
    GGML_ASSERT(ggml_are_same_shape(src0, grad));
    // the gradient is read as floats
    GGML_ASSERT(grad->type == GGML_TYPE_F32 && dst->type == GGML_TYPE_F32);

    if (params->type == GGML_TASK_INIT || params->type == GGML_TASK_FINALIZE) {
        return;
    }

    const int nc = (int) src0->ne[0];
    const int nr = (int) ggml_nrows(src0);
    int ir0, ir1;
    ggml_thread_rows(nr, params->ith, params->nth, &ir0, &ir1);

    for (int i1 = ir0; i1 < ir1; i1++) {
        ggml_vec_silu_backward_f32(nc,
                (float *) ((char *) dst->data + i1*dst->nb[1]),
                (const float *) ((const char *) src0->data + i1*src0->nb[1]),
                (const float *) ((const char *) grad->data + i1*grad->nb[1]));
    }
}

typedef void (*ggml_vec_unary_f32_t)(const int n, float * y, const float * x);

void ggml_compute_forward_unary(const struct ggml_compute_params * params, const struct ggml_tensor * src0,
                                struct ggml_tensor * dst) {
    const enum ggml_unary_op op = ggml_get_unary_op(dst);

    ggml_vec_unary_f32_t fn = NULL;
    switch (op) {
        case GGML_UNARY_OP_ABS:        fn = ggml_vec_abs_f32;        break;
        case GGML_UNARY_OP_SGN:        fn = ggml_vec_sgn_f32;        break;
        case GGML_UNARY_OP_NEG:        fn = ggml_vec_neg_f32;        break;
        case GGML_UNARY_OP_STEP:       fn = ggml_vec_step_f32;       break;
        case GGML_UNARY_OP_TANH:       fn = ggml_vec_tanh_f32;       break;
        case GGML_UNARY_OP_ELU:        fn = ggml_vec_elu_f32;        break;
        case GGML_UNARY_OP_RELU:       fn = ggml_vec_relu_f32;       break;
        case GGML_UNARY_OP_GELU:       fn = ggml_vec_gelu_f32;       break;
        case GGML_UNARY_OP_GELU_QUICK: fn = ggml_vec_gelu_quick_f32; break;
        case GGML_UNARY_OP_SILU:       fn = ggml_vec_silu_f32;       break;
        default:                       GGML_ASSERT(false);
    }
    if (src0->type != GGML_TYPE_F32) {
        GGML_ASSERT(false);
    }
    GGML_ASSERT(dst->type == GGML_TYPE_F32);
    // Rows are addressed as i·nb1 over all planes, which only holds for this
    // layout; every code checks it, not only the table-driven ones.
    GGML_ASSERT(ggml_is_contiguous_except_dim_1(src0));
    GGML_ASSERT(ggml_is_contiguous_except_dim_1(dst));
    GGML_ASSERT(ggml_are_same_shape(src0, dst));

    if (params->type == GGML_TASK_INIT || params->type == GGML_TASK_FINALIZE) {
        return;
    }

    // ABS..RELU run as single tasks (one block); the others split in blocks
    const int nc = (int) src0->ne[0];
    const int nr = (int) ggml_nrows(src0);
    const int nth = params->nth;

    if (nr >= nth) {
        int ir0, ir1;
        ggml_thread_rows(nr, params->ith, nth, &ir0, &ir1);
        for (int i = ir0; i < ir1; i++) {
            fn(nc, (float *) ((char *) dst->data + i*dst->nb[1]), (const float *) ((const char *) src0->data + i*src0->nb[1]));
        }
        return;
    }

    // Fewer rows than threads (one token): the threads share the rows by
    // columns, in pieces of whole cache lines. The functions work element by
    // element, so every value is the same wherever a cut falls.
    const int parts = (nth + nr - 1)/nr;
    const int width = ((nc + parts - 1)/parts + 15) & ~15;
    for (int u = params->ith; u < nr*parts; u += nth) {
        const int i  = u/parts;
        const int c0 = (u % parts)*width;
        if (c0 >= nc) {
            continue;
        }
        const int c1 = c0 + width < nc ? c0 + width : nc;
        fn(c1 - c0, (float *) ((char *) dst->data + i*dst->nb[1]) + c0,
           (const float *) ((const char *) src0->data + i*src0->nb[1]) + c0);
    }
}
