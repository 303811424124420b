// The cuBLAS products' decisions: the launcher's precision path and the
// batched product's GEMM form.

#include "matmul/cublas-plan.h"

bool ggml_cuda_cublas_half_path(int cc, const struct ggml_tensor * src0, int64_t row_diff, int32_t prec) {
    return cc >= 700 && (src0->type == GGML_TYPE_F16 || ggml_is_quantized(src0->type)) && ggml_is_contiguous(src0) &&
           row_diff == src0->ne[1] && prec == 0;
}

void ggml_cuda_batched_plan_make(const struct ggml_tensor * src0, const struct ggml_tensor * src1,
                                 const struct ggml_tensor * dst, struct ggml_cuda_batched_plan * p) {
    p->src1_to_f16 = src1->type != GGML_TYPE_F16;
    p->dst_f16     = dst->op_params[0] == 0;

    // F32 to F16 keeps src1's layout at half the byte strides
    const size_t s1 = p->src1_to_f16 ? 2 : 1;
    const size_t nb10 = src1->nb[0] / s1, nb11 = src1->nb[1] / s1;
    p->nb12 = src1->nb[2] / s1;
    p->nb13 = src1->nb[3] / s1;
    // a half-precision result is dst's layout in halves
    const size_t sd = p->dst_f16 ? 2 : 1;
    p->nbd2 = dst->nb[2] / sd;
    p->nbd3 = dst->nb[3] / sd;
    p->nb02 = src0->nb[2];
    p->nb03 = src0->nb[3];

    p->m = src0->ne[1];
    p->n = src1->ne[1];
    p->k = src1->ne[0];
    p->lda = (int64_t) (src0->nb[1] / src0->nb[0]);
    p->ldb = (int64_t) (nb11 / nb10);
    p->ldc = src0->ne[1];
    p->stride_a = (int64_t) (src0->nb[2] / src0->nb[0]);
    p->stride_b = (int64_t) (p->nb12 / nb10);
    // in elements of the result, whichever its precision
    p->stride_c = (int64_t) (dst->nb[2] / dst->nb[0]);

    p->ne12 = src1->ne[2];
    p->ne13 = src1->ne[3];
    p->r2 = src1->ne[2] / src0->ne[2];
    p->r3 = src1->ne[3] / src0->ne[3];
    p->strided = p->r2 == 1 && p->r3 == 1 && src0->nb[2] * src0->ne[2] == src0->nb[3] &&
                 src1->nb[2] * src1->ne[2] == src1->nb[3];
}
