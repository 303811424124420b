// Element-wise kernels: the binary ops of two f32 tensors, the element
// functions (GELU and SiLU through their half-precision tables) and scaling.

#include "ggml_v2-compute.h"

#include <math.h>
#include <string.h>

// ---------------------------------------------------------------------------
// x op y over rows addressed through all strides; y packed or at stride nb10

template <typename Op>
static void ggml_v2_binary_rows(const struct ggml_v2_tensor * src0, const struct ggml_v2_tensor * src1,
                                struct ggml_v2_tensor * dst, int ith, int nth, Op op) {
    // The extents come from src0 alone, and no shape is asserted here: src1 and dst must offer at
    // least these rows, and src1 at least ne0 values in each.
    const int64_t nr  = ggml_v2_nrows(src0);
    const int64_t ne0 = src0->ne[0];
    const int64_t ne01 = src0->ne[1];
    const int64_t ne02 = src0->ne[2];
    const size_t nb0  = dst->nb[0];
    const size_t nb00 = src0->nb[0];
    const size_t nb10 = src1->nb[0];

    // dst and src0 are indexed as float arrays inside a row, so their elements must be adjacent.
    // src1 has no such check because the loop below has a strided path for it.
    GGML_V2_ASSERT( nb0 == sizeof(float));
    GGML_V2_ASSERT(nb00 == sizeof(float));

    // Rows are dealt out in turn rather than in blocks: with nth = 3 and nr = 7, task 0 takes rows
    // 0, 3, 6, task 1 takes 1, 4 and task 2 takes 2, 5. Passing ith = 0 and nth = 1 visits every
    // row.
    for (int64_t ir = ith; ir < nr; ir += nth) {
        // Splits the flat row number with i1 running fastest. With ne01 = 4 and ne02 = 3, ir = 17
        // gives i3 = 17/12 = 1, i2 = 5/4 = 1 and i1 = 17 - 12 - 4 = 1.
        const int64_t i3 = ir/(ne02*ne01);
        const int64_t i2 = (ir - i3*ne02*ne01)/ne01;
        const int64_t i1 = ir - i3*ne02*ne01 - i2*ne01;

        float * d = (float *) ggml_v2_row_4d(dst, i1, i2, i3);
        const float * x = (const float *) ggml_v2_row_4d(src0, i1, i2, i3);
        const char * y = ggml_v2_row_4d(src1, i1, i2, i3);

        // The stride is tested once per row, which leaves the packed case a plain indexed loop.
        if (nb10 == sizeof(float)) {
            const float * yf = (const float *) y;
            for (int64_t i = 0; i < ne0; i++) {
                d[i] = op(x[i], yf[i]);
            }
        } else {
            for (int64_t i = 0; i < ne0; i++) {
                // y is a char pointer, so i*nb10 counts bytes: nb10 = 16 picks the floats at
                // positions 0, 4, 8 and so on from the start of the row.
                d[i] = op(x[i], *(const float *) (y + i*nb10));
            }
        }
    }
}

// Passes ith = 0 and nth = 1 whatever params holds, so the calling task writes the whole result.
// It must run on a single task; further ones would repeat the same writes.
void ggml_v2_compute_forward_sub(const struct ggml_v2_compute_params * params, const struct ggml_v2_tensor * src0,
                                 const struct ggml_v2_tensor * src1, struct ggml_v2_tensor * dst) {
    GGML_V2_KERNEL_F32(src0);
    if (params->type != GGML_V2_TASK_COMPUTE) {
        return;
    }
    ggml_v2_binary_rows(src0, src1, dst, 0, 1, [](float x, float y) { return x - y; });
}

// Unlike subtraction and division, this shares the rows among tasks by params->ith and
// params->nth. No two tasks get the same row number, so the loop needs no locking.
void ggml_v2_compute_forward_mul(const struct ggml_v2_compute_params * params, const struct ggml_v2_tensor * src0,
                                 const struct ggml_v2_tensor * src1, struct ggml_v2_tensor * dst) {
    GGML_V2_KERNEL_F32(src0);
    if (params->type != GGML_V2_TASK_COMPUTE) {
        return;
    }
    ggml_v2_binary_rows(src0, src1, dst, params->ith, params->nth, [](float x, float y) { return x*y; });
}

// Covers all rows in the calling task, as subtraction does. Zero divisors are not caught: under
// IEEE arithmetic 1/0 gives infinity and 0/0 gives NaN.
void ggml_v2_compute_forward_div(const struct ggml_v2_compute_params * params, const struct ggml_v2_tensor * src0,
                                 const struct ggml_v2_tensor * src1, struct ggml_v2_tensor * dst) {
    GGML_V2_KERNEL_F32(src0);
    if (params->type != GGML_V2_TASK_COMPUTE) {
        return;
    }
    ggml_v2_binary_rows(src0, src1, dst, 0, 1, [](float x, float y) { return x/y; });
}

// ---------------------------------------------------------------------------
// Element functions, row r at r times each tensor's row stride

template <typename F>
static void ggml_v2_unary_rows(const struct ggml_v2_tensor * src0, struct ggml_v2_tensor * dst, int64_t ir0,
                               int64_t ir1, F f) {
    // A row is found from its flat number alone, so planes must follow each other without gaps:
    // with 4 rows per plane, row 5 is read at 5*nb[1], which is row 1 of plane 1 only if nb[2] is
    // 4*nb[1]. d[i] depends on x[i] alone, so dst may share src0's storage.
    const int64_t nc = src0->ne[0];
    for (int64_t r = ir0; r < ir1; r++) {
        float * d = (float *) ggml_v2_row_flat(dst, r);
        const float * x = (const float *) ggml_v2_row_flat(src0, r);
        for (int64_t i = 0; i < nc; i++) {
            d[i] = f(x[i]);
        }
    }
}

// One task does every row.
template <typename F>
static void ggml_v2_unary_one_task(const struct ggml_v2_compute_params * params, const struct ggml_v2_tensor * src0,
                                   struct ggml_v2_tensor * dst, F f) {
    GGML_V2_KERNEL_F32(src0);
    if (params->type != GGML_V2_TASK_COMPUTE) {
        return;
    }
    // The range is the full row count and ith is not consulted, so the functions built on this
    // wrapper belong on one task.
    ggml_v2_unary_rows(src0, dst, 0, ggml_v2_nrows(src0), f);
}

void ggml_v2_compute_forward_sqr(const struct ggml_v2_compute_params * params, const struct ggml_v2_tensor * src0,
                                 struct ggml_v2_tensor * dst) {
    ggml_v2_unary_one_task(params, src0, dst, [](float x) { return x*x; });
}

// Negative elements become NaN; they are not clamped first.
void ggml_v2_compute_forward_sqrt(const struct ggml_v2_compute_params * params, const struct ggml_v2_tensor * src0,
                                  struct ggml_v2_tensor * dst) {
    ggml_v2_unary_one_task(params, src0, dst, [](float x) { return sqrtf(x); });
}

// Does not go through ggml_v2_unary_one_task because it adds checks of its own: the task number
// and the shapes in every phase, the element strides only when computing. Zero gives -infinity and
// negative input gives NaN.
void ggml_v2_compute_forward_log(const struct ggml_v2_compute_params * params, const struct ggml_v2_tensor * src0,
                                 struct ggml_v2_tensor * dst) {
    GGML_V2_KERNEL_F32(src0);
    GGML_V2_ASSERT(params->ith == 0);
    GGML_V2_ASSERT(ggml_v2_are_same_shape(src0, dst));
    if (params->type != GGML_V2_TASK_COMPUTE) {
        return;
    }
    GGML_V2_ASSERT(dst->nb[0] == sizeof(float));
    GGML_V2_ASSERT(src0->nb[0] == sizeof(float));
    ggml_v2_unary_rows(src0, dst, 0, ggml_v2_nrows(src0), [](float x) { return logf(x); });
}

void ggml_v2_compute_forward_abs(const struct ggml_v2_compute_params * params, const struct ggml_v2_tensor * src0,
                                 struct ggml_v2_tensor * dst) {
    ggml_v2_unary_one_task(params, src0, dst, [](float x) { return fabsf(x); });
}

// NaN fails both comparisons and so gives 0, as do both zeros.
void ggml_v2_compute_forward_sgn(const struct ggml_v2_compute_params * params, const struct ggml_v2_tensor * src0,
                                 struct ggml_v2_tensor * dst) {
    ggml_v2_unary_one_task(params, src0, dst, [](float x) { return x > 0.0f ? 1.0f : (x < 0.0f ? -1.0f : 0.0f); });
}

void ggml_v2_compute_forward_neg(const struct ggml_v2_compute_params * params, const struct ggml_v2_tensor * src0,
                                 struct ggml_v2_tensor * dst) {
    ggml_v2_unary_one_task(params, src0, dst, [](float x) { return -x; });
}

// The comparison is strict, so x = 0 gives 0; NaN gives 0 too.
void ggml_v2_compute_forward_step(const struct ggml_v2_compute_params * params, const struct ggml_v2_tensor * src0,
                                  struct ggml_v2_tensor * dst) {
    ggml_v2_unary_one_task(params, src0, dst, [](float x) { return x > 0.0f ? 1.0f : 0.0f; });
}

// NaN fails the comparison and comes out as 0 instead of spreading through the result.
void ggml_v2_compute_forward_relu(const struct ggml_v2_compute_params * params, const struct ggml_v2_tensor * src0,
                                  struct ggml_v2_tensor * dst) {
    ggml_v2_unary_one_task(params, src0, dst, [](float x) { return x > 0.0f ? x : 0.0f; });
}

// The value of a function table at x rounded to half precision.
static inline float ggml_v2_through_table(const ggml_v2_fp16_t * table, float x) {
    // The 16 bits of the half are themselves the index, so the table needs 65536 entries and no
    // clamping: x = 1.0 has the bits 0x3C00 and reads entry 15360. Infinities and NaN also select
    // entries. The result carries half precision as well, since the entries are halves.
    return GGML_V2_FP16_TO_FP32(table[GGML_V2_FP32_TO_FP16(x)]);
}

// Blocked rows of packed tensors of one shape.
static void ggml_v2_table_rows(const struct ggml_v2_compute_params * params, const struct ggml_v2_tensor * src0,
                               struct ggml_v2_tensor * dst, const ggml_v2_fp16_t * table) {
    GGML_V2_KERNEL_F32(src0);
    // ggml_v2_unary_rows addresses rows by flat number, which holds across planes only when both
    // tensors are contiguous.
    GGML_V2_ASSERT(ggml_v2_is_contiguous(src0));
    GGML_V2_ASSERT(ggml_v2_is_contiguous(dst));
    GGML_V2_ASSERT(ggml_v2_are_same_shape(src0, dst));
    if (params->type != GGML_V2_TASK_COMPUTE) {
        return;
    }
    int64_t ir0, ir1;
    ggml_v2_block_rows(ggml_v2_nrows(src0), params->ith, params->nth, &ir0, &ir1);
    ggml_v2_unary_rows(src0, dst, ir0, ir1, [table](float x) { return ggml_v2_through_table(table, x); });
}

// Nothing here fills the table, so it has to be ready before the compute phase; the same goes for
// SiLU.
void ggml_v2_compute_forward_gelu(const struct ggml_v2_compute_params * params, const struct ggml_v2_tensor * src0,
                                  struct ggml_v2_tensor * dst) {
    ggml_v2_table_rows(params, src0, dst, ggml_v2_table_gelu_f16);
}

void ggml_v2_compute_forward_silu(const struct ggml_v2_compute_params * params, const struct ggml_v2_tensor * src0,
                                  struct ggml_v2_tensor * dst) {
    ggml_v2_table_rows(params, src0, dst, ggml_v2_table_silu_f16);
}

// ---------------------------------------------------------------------------
// Scaling by the value of a scalar tensor

void ggml_v2_compute_forward_scale(const struct ggml_v2_compute_params * params, const struct ggml_v2_tensor * src0,
                                   const struct ggml_v2_tensor * src1, struct ggml_v2_tensor * dst) {
    GGML_V2_KERNEL_F32(src0);
    GGML_V2_ASSERT(ggml_v2_is_contiguous(src0));
    GGML_V2_ASSERT(ggml_v2_is_contiguous(dst));
    GGML_V2_ASSERT(ggml_v2_are_same_shape(src0, dst));
    GGML_V2_ASSERT(ggml_v2_is_scalar(src1));
    if (params->type != GGML_V2_TASK_COMPUTE) {
        return;
    }

    // Read into a local before the first write, so the factor stays fixed while the rows are
    // scaled.
    const float v = *(const float *) src1->data;
    const int64_t nc = src0->ne[0];

    int64_t ir0, ir1;
    ggml_v2_block_rows(ggml_v2_nrows(src0), params->ith, params->nth, &ir0, &ir1);

    for (int64_t r = ir0; r < ir1; r++) {
        float * d = (float *) ggml_v2_row_flat(dst, r);
        const float * x = (const float *) ggml_v2_row_flat(src0, r);
        // With a shared data pointer the row already holds its input, and d and x would be the
        // same memory, which memcpy does not allow. Otherwise the copy has to come first, because
        // the loop below multiplies what is in dst and never looks at src0.
        if (dst->data != src0->data) {
            memcpy(d, x, nc*sizeof(float)); // not in place
        }
        for (int64_t i = 0; i < nc; i++) {
            d[i] *= v;
        }
    }
}
