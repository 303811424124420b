// Element-wise F32 kernels with one and two operands, the sums, means and
// repetition, GELU and scaling. Rows are read as consecutive floats at nb[1]
// steps through all higher dimensions.

#include "kernels.h"
#include "vec.h"

#include <math.h>
#include <string.h>

// Row j counts through ne[1], ne[2] and ne[3] together but is located with nb[1] alone, so the
// planes must follow each other without gaps. With ne[1] = 4, row 5 is the second row of the
// second plane and is expected at 5*nb[1]. The cast drops const so that one helper serves sources
// and dst; callers must keep source rows read-only themselves.
static inline float * ggml_v1_row(const struct ggml_v1_tensor * t, int j) {
    return (float *) ((char *) t->data + (size_t) j*t->nb[1]);
}

// ---------------------------------------------------------------------------
// Two operands

void ggml_v1_compute_forward_add_f32(const struct ggml_v1_compute_params * params, const struct ggml_v1_tensor * src0,
                                     const struct ggml_v1_tensor * src1, struct ggml_v1_tensor * dst) {
    // Checked in every phase, ahead of the early return, so a shape mismatch stops before any row
    // is touched.
    GGML_V1_ASSERT(ggml_v1_are_same_shape(src0, src1) && ggml_v1_are_same_shape(src0, dst));
    if (params->type != GGML_V1_TASK_COMPUTE) {
        return;
    }
    const size_t nb0  = dst->nb[0];
    const size_t nb00 = src0->nb[0];
    // d and x are indexed as plain float arrays in both branches below, so dst and src0 must be
    // packed. src1 is exempt: its stride picks the branch.
    GGML_V1_ASSERT(nb0 == sizeof(float));
    GGML_V1_ASSERT(nb00 == sizeof(float));

    const int ith = params->ith, nth = params->nth;
    const int n  = ggml_v1_nrows(src0);
    const int nc = src0->ne[0];

    if (src1->nb[0] == sizeof(float)) {
        // Contiguous blocks, with the remainder going to the last task: 10 rows over 4 tasks give
        // 0-2, 2-4, 4-6 and 6-10 (end exclusive). With fewer rows than tasks, n/nth is 0 and the
        // last task does them all.
        const int j0 = (n/nth)*ith;
        const int j1 = ith == nth - 1 ? n : (n/nth)*(ith + 1);
        for (int j = j0; j < j1; ++j) {
            ggml_v1_vec_add_f32(nc, ggml_v1_row(dst, j), ggml_v1_row(src0, j), ggml_v1_row(src1, j));
        }
    } else {
        // Interleaved split: task 1 of 4 takes rows 1, 5 and 9 out of 10. As with the blocks
        // above, each row belongs to exactly one task, so no two tasks write the same element.
        for (int j = ith; j < n; j += nth) {
            float * d = ggml_v1_row(dst, j);
            const float * x = ggml_v1_row(src0, j);
            for (int i = 0; i < nc; ++i) {
                // src1 is addressed by byte offset with its own nb[0], which lets a transposed
                // src1 be added without being copied into packed form first.
                d[i] = x[i] + *(const float *) ((const char *) src1->data + (size_t) j*src1->nb[1] + (size_t) i*src1->nb[0]);
            }
        }
    }
}

enum v1_binary { V1_SUB, V1_MUL, V1_DIV };

// Shared loop of sub, mul and div. It covers all rows of src0 whatever ith and nth say, and takes
// the row and column counts from src0 alone, so src1 and dst must have the same shape and packed
// floats. Element i depends on element i of the operands only, so dst may share storage with
// either of them.
static void ggml_v1_binary_f32(enum v1_binary op, const struct ggml_v1_compute_params * params,
                               const struct ggml_v1_tensor * src0, const struct ggml_v1_tensor * src1,
                               struct ggml_v1_tensor * dst) {
    if (params->type != GGML_V1_TASK_COMPUTE) {
        return;
    }
    const int n  = ggml_v1_nrows(src0);
    const int nc = src0->ne[0];
    for (int j = 0; j < n; ++j) {
        float * d = ggml_v1_row(dst, j);
        const float * x = ggml_v1_row(src0, j);
        const float * y = ggml_v1_row(src1, j);
        for (int i = 0; i < nc; ++i) {
            switch (op) {
                case V1_SUB: d[i] = x[i] - y[i]; break;
                case V1_MUL: d[i] = x[i]*y[i]; break;
                // Plain float division: a zero divisor yields an infinity or NaN that travels on
                // through the graph; nothing stops here.
                case V1_DIV: d[i] = x[i]/y[i]; break;
            }
        }
    }
}

void ggml_v1_compute_forward_sub_f32(const struct ggml_v1_compute_params * params, const struct ggml_v1_tensor * src0,
                                     const struct ggml_v1_tensor * src1, struct ggml_v1_tensor * dst) {
    ggml_v1_binary_f32(V1_SUB, params, src0, src1, dst);
}

void ggml_v1_compute_forward_mul_f32(const struct ggml_v1_compute_params * params, const struct ggml_v1_tensor * src0,
                                     const struct ggml_v1_tensor * src1, struct ggml_v1_tensor * dst) {
    ggml_v1_binary_f32(V1_MUL, params, src0, src1, dst);
}

void ggml_v1_compute_forward_div_f32(const struct ggml_v1_compute_params * params, const struct ggml_v1_tensor * src0,
                                     const struct ggml_v1_tensor * src1, struct ggml_v1_tensor * dst) {
    ggml_v1_binary_f32(V1_DIV, params, src0, src1, dst);
}

// ---------------------------------------------------------------------------
// One operand

enum v1_unary { V1_SQR, V1_SQRT, V1_ABS, V1_SGN, V1_NEG, V1_STEP, V1_RELU };

// One value in, one value out, with no state, so the result is independent of row order and
// position.
static inline float ggml_v1_unary_value(enum v1_unary op, float x) {
    switch (op) {
        case V1_SQR:  return x*x;
        case V1_SQRT: return sqrtf(x);
        case V1_ABS:  return fabsf(x);
        // Zero of either sign gives 0, and so does NaN, because both comparisons are false for it.
        case V1_SGN:  return x > 0.0f ? 1.0f : (x < 0.0f ? -1.0f : 0.0f);
        case V1_NEG:  return -x;
        case V1_STEP: return x > 0.0f ? 1.0f : 0.0f;
        // NaN also fails this comparison and comes out as 0, unlike in sqr, sqrt, abs and neg,
        // where it stays NaN.
        case V1_RELU: return x > 0.0f ? x : 0.0f;
    }
    // Reached only for a value outside the enum; the input then passes through unchanged.
    return x;
}

// Same pattern as the two-operand loop: sizes come from src0, all rows are done by the calling
// task, and dst may be src0's own storage.
static void ggml_v1_unary_f32(enum v1_unary op, const struct ggml_v1_compute_params * params,
                              const struct ggml_v1_tensor * src0, struct ggml_v1_tensor * dst) {
    if (params->type != GGML_V1_TASK_COMPUTE) {
        return;
    }
    const int n  = ggml_v1_nrows(src0);
    const int nc = src0->ne[0];
    for (int j = 0; j < n; ++j) {
        float * d = ggml_v1_row(dst, j);
        const float * x = ggml_v1_row(src0, j);
        for (int i = 0; i < nc; ++i) {
            d[i] = ggml_v1_unary_value(op, x[i]);
        }
    }
}

// Pastes name into the function name, so the result must match a declaration in kernels.h. A new
// unary op needs an enum value, a case in ggml_v1_unary_value, a line below and that declaration.
#define V1_UNARY_KERNEL(name, op)                                                                               \
    void ggml_v1_compute_forward_##name##_f32(const struct ggml_v1_compute_params * params,                     \
                                              const struct ggml_v1_tensor * src0, struct ggml_v1_tensor * dst) { \
        ggml_v1_unary_f32(op, params, src0, dst);                                                               \
    }

// Expands to ggml_v1_compute_forward_sqr_f32, which forwards to ggml_v1_unary_f32 with V1_SQR.
V1_UNARY_KERNEL(sqr, V1_SQR)
V1_UNARY_KERNEL(sqrt, V1_SQRT)
V1_UNARY_KERNEL(abs, V1_ABS)
V1_UNARY_KERNEL(sgn, V1_SGN)
V1_UNARY_KERNEL(neg, V1_NEG)
V1_UNARY_KERNEL(step, V1_STEP)
V1_UNARY_KERNEL(relu, V1_RELU)

// ---------------------------------------------------------------------------
// Sums, means, repetition

static inline float ggml_v1_row_sum(int n, const float * x) {
    // Accumulating in double keeps small terms from being lost against a large running sum;
    // rounding to float happens once, at the return. An empty row gives 0.
    double s = 0.0;
    for (int i = 0; i < n; ++i) {
        s += (double) x[i];
    }
    return (float) s;
}

void ggml_v1_compute_forward_sum_f32(const struct ggml_v1_compute_params * params, const struct ggml_v1_tensor * src0,
                                     struct ggml_v1_tensor * dst) {
    if (params->type != GGML_V1_TASK_COMPUTE) {
        return;
    }
    // The total across rows is a float, so each row's sum is rounded before it is added. Changing
    // the row order or splitting the rows can change the last bits of the result.
    float sum = 0.0f;
    for (int i03 = 0; i03 < src0->ne[3]; ++i03) {
        for (int i02 = 0; i02 < src0->ne[2]; ++i02) {
            for (int i01 = 0; i01 < src0->ne[1]; ++i01) {
                // Each dimension uses its own stride, so gaps between rows or planes are fine
                // here; only the values inside a row must be packed.
                const float * x = (const float *) ((const char *) src0->data + i01*src0->nb[1] + i02*src0->nb[2] +
                                                   i03*src0->nb[3]);
                sum += ggml_v1_row_sum(src0->ne[0], x);
            }
        }
    }
    ((float *) dst->data)[0] = sum;
}

// Writes one float per source row, at element 0 of the dst row with the same i01, i02 and i03. A
// row of 1, 2, 3, 6 gives 12/4 = 3.
void ggml_v1_compute_forward_mean_f32(const struct ggml_v1_compute_params * params, const struct ggml_v1_tensor * src0,
                                      struct ggml_v1_tensor * dst) {
    if (params->type != GGML_V1_TASK_COMPUTE) {
        return;
    }
    const int ne00 = src0->ne[0];
    for (int i03 = 0; i03 < src0->ne[3]; ++i03) {
        for (int i02 = 0; i02 < src0->ne[2]; ++i02) {
            for (int i01 = 0; i01 < src0->ne[1]; ++i01) {
                const float * x = (const float *) ((const char *) src0->data + i01*src0->nb[1] + i02*src0->nb[2] +
                                                   i03*src0->nb[3]);
                float * d = (float *) ((char *) dst->data + i01*dst->nb[1] + i02*dst->nb[2] + i03*dst->nb[3]);
                *d = ggml_v1_row_sum(ne00, x)/(float) ne00;
            }
        }
    }
}

// Tiles src0 over the first two dimensions of dst. A source of 2 columns and 3 rows into a dst of
// 4 by 6 gives ncr = 2 and nrr = 2; the copy with i = 1, j = 1, k = 2 lands in row 5 from column
// 2. The divisions truncate, so dst's sizes must be multiples of src0's for every element to be
// written.
void ggml_v1_compute_forward_repeat_f32(const struct ggml_v1_compute_params * params, const struct ggml_v1_tensor * src0,
                                        struct ggml_v1_tensor * dst) {
    if (params->type != GGML_V1_TASK_COMPUTE) {
        return;
    }
    const int nc0 = src0->ne[0], nr0 = src0->ne[1];
    const int ncr = dst->ne[0]/nc0, nrr = dst->ne[1]/nr0;
    for (int i = 0; i < nrr; ++i) {
        for (int j = 0; j < ncr; ++j) {
            for (int k = 0; k < nr0; ++k) {
                memcpy((char *) dst->data + (size_t) (i*nr0 + k)*dst->nb[1] + (size_t) j*nc0*dst->nb[0],
                       (const char *) src0->data + (size_t) k*src0->nb[1], nc0*sizeof(float));
            }
        }
    }
}

// ---------------------------------------------------------------------------
// GELU and scaling: blocks of (nr + nth - 1) / nth rows per task

static inline void ggml_v1_row_block(int nr, const struct ggml_v1_compute_params * params, int * r0, int * r1) {
    // Rounded up, so the last blocks may be short or empty: 10 rows over 4 tasks give 0-3, 3-6,
    // 6-9 and 9-10, while 5 rows leave the last task with r0 = 6 and r1 = 5. Callers must loop
    // while j < r1 and not rely on r1 - r0 being positive.
    const int dr = (nr + params->nth - 1)/params->nth;
    *r0 = dr*params->ith;
    *r1 = *r0 + dr < nr ? *r0 + dr : nr;
}

void ggml_v1_compute_forward_gelu_f32(const struct ggml_v1_compute_params * params, const struct ggml_v1_tensor * src0,
                                      struct ggml_v1_tensor * dst) {
    GGML_V1_ASSERT(ggml_v1_is_contiguous(src0));
    GGML_V1_ASSERT(ggml_v1_is_contiguous(dst));
    GGML_V1_ASSERT(ggml_v1_are_same_shape(src0, dst));
    if (params->type != GGML_V1_TASK_COMPUTE) {
        return;
    }
    const int nc = src0->ne[0];
    int r0, r1;
    ggml_v1_row_block(ggml_v1_nrows(src0), params, &r0, &r1);
    for (int j = r0; j < r1; ++j) {
        float * d = ggml_v1_row(dst, j);
        const float * x = ggml_v1_row(src0, j);
        for (int i = 0; i < nc; ++i) {
            // The bits of the input rounded to half precision serve directly as the table index,
            // so the table must be filled before this kernel runs. Inputs that round to the same
            // half-precision value get the same result.
            d[i] = GGML_V1_FP16_TO_FP32(ggml_v1_table_gelu_f16[ggml_v1_fp32_to_fp16(x[i])]);
        }
    }
}

// The multiplication happens in place on dst; src0 supplies only the shape. dst must therefore
// already hold src0's values, as it does when it shares src0's storage.
void ggml_v1_compute_forward_scale_f32(const struct ggml_v1_compute_params * params, const struct ggml_v1_tensor * src0,
                                       const struct ggml_v1_tensor * src1, struct ggml_v1_tensor * dst) {
    GGML_V1_ASSERT(ggml_v1_is_contiguous(src0));
    GGML_V1_ASSERT(ggml_v1_is_contiguous(dst));
    GGML_V1_ASSERT(ggml_v1_are_same_shape(src0, dst));
    GGML_V1_ASSERT(ggml_v1_is_scalar(src1));
    if (params->type != GGML_V1_TASK_COMPUTE) {
        return;
    }
    // Read once before the loop, so each row of this task is scaled by the same factor.
    const float v = *(const float *) src1->data;
    int r0, r1;
    ggml_v1_row_block(ggml_v1_nrows(src0), params, &r0, &r1);
    for (int j = r0; j < r1; ++j) {
        ggml_v1_vec_scale_f32(src0->ne[0], ggml_v1_row(dst, j), v);
    }
}
