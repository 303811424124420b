// The DUP and CPY kernels: src0 (F16 or F32) into the contiguous dst, of F16
// or F32, walking src0 in its own index order. One task.

#include "ggml_v1-impl.h"

#include <string.h>

// Copies the elements of src0 into dst in src0's index order, so the two may differ in shape as
// long as their element counts match. Both entry points lead to one routine that runs these checks
// in each phase, INIT and FINALIZE included, and moves data only in COMPUTE. It picks the cheapest
// route the strides and types allow: one block copy, a copy per row, or a conversion per element.
static void ggml_v1_dup_checks(const struct ggml_v1_compute_params * params, const struct ggml_v1_tensor * src0,
                               const struct ggml_v1_tensor * dst) {
    GGML_V1_ASSERT(params->ith == 0);
    GGML_V1_ASSERT(ggml_v1_is_contiguous(dst));
    GGML_V1_ASSERT(ggml_v1_nelements(dst) == ggml_v1_nelements(src0));
}

// One value read at p, of src0's type, stored as element id of dst.
static inline void ggml_v1_dup_value(enum ggml_v1_type from, const char * p, struct ggml_v1_tensor * dst, size_t id) {
    const float v = from == GGML_V1_TYPE_F16 ? GGML_V1_FP16_TO_FP32(*(const ggml_v1_fp16_t *) p) : *(const float *) p;
    // F16 to F16 stores the source's 16 bits directly instead of rounding v back, so the bit
    // pattern is kept.
    if (dst->type == GGML_V1_TYPE_F16) {
        ((ggml_v1_fp16_t *) dst->data)[id] =
            from == GGML_V1_TYPE_F16 ? *(const ggml_v1_fp16_t *) p : ggml_v1_fp32_to_fp16(v);
    } else {
        ((float *) dst->data)[id] = v;
    }
}

static void ggml_v1_dup(const struct ggml_v1_compute_params * params, const struct ggml_v1_tensor * src0,
                        struct ggml_v1_tensor * dst) {
    ggml_v1_dup_checks(params, src0, dst);
    if (params->type != GGML_V1_TASK_COMPUTE) {
        return;
    }

    // Two dense tensors of one type hold the same flat sequence whatever their extents, for
    // example {6, 4} into {24}.
    if (ggml_v1_is_contiguous(src0) && src0->type == dst->type) {
        memcpy(dst->data, src0->data, ggml_v1_nelements(dst)*GGML_V1_TYPE_SIZE[src0->type]);
        return;
    }
    if (dst->type != GGML_V1_TYPE_F16 && dst->type != GGML_V1_TYPE_F32) {
        GGML_V1_ASSERT(false); // no conversion into the 4-bit or integer types
    }

    const int ne00 = src0->ne[0], ne01 = src0->ne[1], ne02 = src0->ne[2], ne03 = src0->ne[3];
    const size_t esize = GGML_V1_TYPE_SIZE[src0->type];
    // False for a transposed source: F32 {3, 2} becomes {2, 3} with nb {12, 4}, and its values are
    // read at bytes 0, 12, 4, 16, 8, 20.
    const bool packed  = src0->nb[0] == esize;

    // Counts the elements written and is never reset between rows, which is what makes dst dense.
    size_t id = 0;
    for (int i03 = 0; i03 < ne03; ++i03) {
        for (int i02 = 0; i02 < ne02; ++i02) {
            for (int i01 = 0; i01 < ne01; ++i01) {
                const char * row = (const char *) src0->data + i01*src0->nb[1] + i02*src0->nb[2] + i03*src0->nb[3];
                if (packed && src0->type == dst->type) {
                    memcpy((char *) dst->data + id*esize, row, ne00*esize);
                    id += ne00;
                    continue;
                }
                const size_t step = packed ? esize : src0->nb[0];
                for (int i00 = 0; i00 < ne00; ++i00) {
                    ggml_v1_dup_value(src0->type, row + i00*step, dst, id++);
                }
            }
        }
    }
}

void ggml_v1_compute_forward_dup_f16(const struct ggml_v1_compute_params * params, const struct ggml_v1_tensor * src0,
                                     struct ggml_v1_tensor * dst) {
    ggml_v1_dup(params, src0, dst);
}

void ggml_v1_compute_forward_dup_f32(const struct ggml_v1_compute_params * params, const struct ggml_v1_tensor * src0,
                                     struct ggml_v1_tensor * dst) {
    ggml_v1_dup(params, src0, dst);
}
