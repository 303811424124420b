// Small element-wise ops (SQR, SQRT, LOG, LEAKY_RELU, CLAMP, SCALE), CONCAT,
// and the nodes that call the graph builder's own functions.
//
// Rows are addressed as (i1, i2, i3) through each tensor's own strides, so a
// permuted or strided view is read where it lies; for the contiguous tensors
// the constructors usually produce this is the same as row i at i*nb1.

#include "cpu/cpu-impl.h"
#include "cpu/vec.h"

#include <math.h>
#include <string.h>

// Applies simple per-element operations to tensors, joins two tensors along dimension 2, and calls
// functions whose pointers are stored in a node's op_params. Each compute entry point checks its
// inputs, returns without work in the INIT and FINALIZE phases, and otherwise writes dst directly.
// The element-wise math ops pass a small scalar function with up to two parameters to a shared row
// walker, while scale and concat run their own loops. The map entries recover a function pointer
// and call it per row or once for the whole tensor.
typedef float (*ggml_f32_map_t)(float x, float a, float b);

// y = f(x) over every row of src0; the one-thread element-wise ops share it.
static void ggml_forward_map_rows_f32(const struct ggml_compute_params * params, const struct ggml_tensor * src0,
                                      struct ggml_tensor * dst, ggml_f32_map_t f, float a, float b) {
    // The row indices come from src0's extents and are used on dst as well, so the shapes must
    // agree.
    GGML_ASSERT(ggml_are_same_shape(src0, dst));
    // The inner loop indexes rows as plain float arrays, so only dimension 0 must be packed; the
    // other strides are free.
    GGML_ASSERT(dst->nb[0] == sizeof(float));
    GGML_ASSERT(src0->nb[0] == sizeof(float));

    const int64_t nc = src0->ne[0];
    const int64_t nr = ggml_nrows(src0);
    // rows ith, ith + nth, ...: the ops here run on one thread, CLAMP is written to take more
    for (int64_t ir = params->ith; ir < nr; ir += params->nth) {
        // The flat row number is split with i1 fastest: with ne[1] = 4 and ne[2] = 3, row 17 is i3
        // = 1, i2 = 1, i1 = 1, since 17 = 12 + 4 + 1.
        int64_t i1, i2, i3;
        ggml_row_index(ir, src0->ne[1], src0->ne[2], &i1, &i2, &i3);
        const float * x = (const float *) ggml_row_ptr(src0, i1, i2, i3);
        float * y = (float *) ggml_row_ptr(dst, i1, i2, i3);
        for (int64_t i = 0; i < nc; ++i) {
            y[i] = f(x[i], a, b);
        }
    }
}

// The same for an op that checks nothing more: F32 src0, work in COMPUTE only.
static void ggml_forward_map_op_f32(const struct ggml_compute_params * params, const struct ggml_tensor * src0,
                                    struct ggml_tensor * dst, ggml_f32_map_t f, float a, float b) {
    // The type is checked before the phase, so a wrong type already stops the run in INIT.
    if (src0->type != GGML_TYPE_F32) {
        GGML_ASSERT(false);
    }
    if (params->type == GGML_TASK_INIT || params->type == GGML_TASK_FINALIZE) {
        return;
    }
    ggml_forward_map_rows_f32(params, src0, dst, f, a, b);
}

// Entry of the one-thread ops on F32 rows of src0's shape: false in the phases
// without work.
static bool ggml_one_thread_rows_f32(const struct ggml_compute_params * params, const struct ggml_tensor * src0,
                                     const struct ggml_tensor * dst) {
    if (src0->type != GGML_TYPE_F32) {
        GGML_ASSERT(false);
    }
    // Thread, shape and type are checked in every phase; the stride checks below run only when
    // there is work.
    GGML_ASSERT(params->ith == 0);
    GGML_ASSERT(ggml_are_same_shape(src0, dst));
    if (params->type == GGML_TASK_INIT || params->type == GGML_TASK_FINALIZE) {
        return false;
    }
    GGML_ASSERT(dst->nb[0] == sizeof(float));
    GGML_ASSERT(src0->nb[0] == sizeof(float));
    return true;
}

// The unnamed parameters keep the signature of ggml_f32_map_t, so these functions fit the shared
// walker.
static float ggml_op_sqr(float x, float, float)  { return x*x; }
// A negative input gives NaN here and in the log below, where zero gives minus infinity.
static float ggml_op_sqrt(float x, float, float) { return sqrtf(x); }
static float ggml_op_log(float x, float, float)  { return logf(x); }

static float ggml_op_leaky_relu(float x, float slope, float) {
    // One of the two terms is zero for any ordinary x: with slope 0.1, 3 gives 3 + 0.1*0 = 3 and
    // -2 gives 0 + 0.1*(-2) = -0.2. A NaN fails both comparisons and comes out as 0 for a finite
    // slope.
    return ((x > 0.0f) ? x : 0.0f) + slope*((x < 0.0f) ? x : 0.0f);
}

// max(min(x, hi), lo) as comparisons, so a NaN comes out as hi
static float ggml_op_clamp(float x, float lo, float hi) {
    // With lo = 0 and hi = 5, x = 7 gives m = 5 and the result 5. If lo is above hi, m never
    // exceeds hi, so the result is lo for every x.
    const float m = x < hi ? x : hi;
    return m > lo ? m : lo;
}

void ggml_compute_forward_sqr(const struct ggml_compute_params * params, const struct ggml_tensor * src0, struct ggml_tensor * dst) {
    ggml_forward_map_op_f32(params, src0, dst, ggml_op_sqr, 0.0f, 0.0f);
}

void ggml_compute_forward_sqrt(const struct ggml_compute_params * params, const struct ggml_tensor * src0, struct ggml_tensor * dst) {
    ggml_forward_map_op_f32(params, src0, dst, ggml_op_sqrt, 0.0f, 0.0f);
}

void ggml_compute_forward_log(const struct ggml_compute_params * params, const struct ggml_tensor * src0, struct ggml_tensor * dst) {
    if (!ggml_one_thread_rows_f32(params, src0, dst)) {
        return;
    }
    // The walker steps by nth while ith is held at 0, so all rows are written only when nth is 1.
    ggml_forward_map_rows_f32(params, src0, dst, ggml_op_log, 0.0f, 0.0f);
}

void ggml_compute_forward_leaky_relu(const struct ggml_compute_params * params, const struct ggml_tensor * src0, struct ggml_tensor * dst) {
    // The slope is the first float in dst's op_params and reaches the element function as its a
    // argument; b is unused.
    ggml_forward_map_op_f32(params, src0, dst, ggml_op_leaky_relu, ggml_get_op_params_f32(dst, 0), 0.0f);
}

void ggml_compute_forward_clamp(const struct ggml_compute_params * params, const struct ggml_tensor * src0, struct ggml_tensor * dst) {
    if (src0->type != GGML_TYPE_F32) {
        GGML_ASSERT(false);
    }
    if (!ggml_compute_packed_f32(params, src0, dst)) {
        return;
    }
    // Parameter 0 is the lower bound and parameter 1 the upper one, in the order ggml_op_clamp
    // takes them.
    ggml_forward_map_rows_f32(params, src0, dst, ggml_op_clamp, ggml_get_op_params_f32(dst, 0), ggml_get_op_params_f32(dst, 1));
}

// ---------------------------------------------------------------------------
// SCALE

void ggml_compute_forward_scale(const struct ggml_compute_params * params, const struct ggml_tensor * src0, struct ggml_tensor * dst) {
    if (src0->type != GGML_TYPE_F32) {
        GGML_ASSERT(false);
    }
    // Rows are addressed below as a flat i1 times nb[1], across dimensions 2 and 3 too, which
    // holds only for contiguous tensors.
    GGML_ASSERT(ggml_is_contiguous(src0));
    GGML_ASSERT(ggml_is_contiguous(dst));
    GGML_ASSERT(ggml_are_same_shape(src0, dst));
    if (params->type == GGML_TASK_INIT || params->type == GGML_TASK_FINALIZE) {
        return;
    }

    const float v = ggml_get_op_params_f32(dst, 0);
    const int nc = (int) src0->ne[0];
    const int nr = (int) ggml_nrows(src0);
    int ir0, ir1;
    // Each thread gets one run of neighbouring rows [ir0, ir1), unlike the interleaved rows of the
    // walker above.
    ggml_thread_rows(nr, params->ith, params->nth, &ir0, &ir1);

    for (int i1 = ir0; i1 < ir1; i1++) {
        float * y = (float *) ((char *) dst->data + i1*dst->nb[1]);
        // The scaling works in place on dst, so the values must be there first. When both tensors
        // share their data they already are, and memcpy must not be given overlapping regions.
        if (dst->data != src0->data) {
            memcpy(y, (const char *) src0->data + i1*src0->nb[1], (size_t) nc*sizeof(float));
        }
        ggml_vec_scale_f32(nc, y, v);
    }
}

// ---------------------------------------------------------------------------
// CONCAT along dimension 2

void ggml_compute_forward_concat(const struct ggml_compute_params * params, const struct ggml_tensor * src0,
                                 const struct ggml_tensor * src1, struct ggml_tensor * dst) {
    // Elements are moved as raw 4-byte values, which is why the same loop serves floats and 32-bit
    // integers.
    if (src0->type != GGML_TYPE_F32 && src0->type != GGML_TYPE_I32) {
        GGML_ASSERT(false);
    }
    if (params->type == GGML_TASK_INIT || params->type == GGML_TASK_FINALIZE) {
        return;
    }
    const size_t nb0 = dst->nb[0], nb10 = src1->nb[0];
    GGML_ASSERT(src0->nb[0] == sizeof(float));
    GGML_ASSERT(nb0 == sizeof(float));
    GGML_ASSERT(nb10 == sizeof(float));

    const int64_t ne02 = src0->ne[2];
    // The bounds come from dst, so both sources must match it in dimensions 0, 1 and 3, and their
    // extents in dimension 2 must add up to dst's.
    for (int64_t i3 = 0; i3 < dst->ne[3]; i3++) {
        // Threads interleave over dimension 2 within each i3. If src0 has 3 slices, dst 5 and nth
        // is 2, thread 0 writes slices 0, 2 and 4, and slice 4 is read from src1 at 4 - 3 = 1.
        for (int64_t i2 = params->ith; i2 < dst->ne[2]; i2 += params->nth) {
            const bool first = i2 < ne02;
            const struct ggml_tensor * src = first ? src0 : src1;
            const int64_t j2 = first ? i2 : i2 - ne02;
            for (int64_t i1 = 0; i1 < dst->ne[1]; i1++) {
                const char * x = ggml_row_ptr(src, i1, j2, i3);
                char * y = ggml_row_ptr(dst, i1, i2, i3);
                for (int64_t i0 = 0; i0 < dst->ne[0]; i0++) {
                    memcpy(y + i0*nb0, x + i0*src->nb[0], sizeof(float));
                }
            }
        }
    }
}

// ---------------------------------------------------------------------------
// The builder's functions

static void * ggml_op_fun(const struct ggml_tensor * dst) {
    void * fun;
    // The pointer's bytes sit at the start of op_params; memcpy reads them without relying on
    // alignment or type aliasing. The caller must cast the result to the type the function really
    // has.
    memcpy(&fun, dst->op_params, sizeof(fun));
    return fun;
}

void ggml_compute_forward_map_unary(const struct ggml_compute_params * params, const struct ggml_tensor * src0, struct ggml_tensor * dst) {
    // the row function sees plain float arrays
    if (!ggml_one_thread_rows_f32(params, src0, dst)) {
        return;
    }

    const ggml_map_unary_fn fun = (ggml_map_unary_fn) ggml_op_fun(dst);
    const int64_t nr = ggml_nrows(src0);
    // Every row is visited regardless of nth, because only thread 0 may enter.
    for (int64_t ir = 0; ir < nr; ir++) {
        int64_t i1, i2, i3;
        ggml_row_index(ir, src0->ne[1], src0->ne[2], &i1, &i2, &i3);
        // The function receives the element count, then the output row, then the input row.
        fun((int) src0->ne[0], (float *) ggml_row_ptr(dst, i1, i2, i3), (const float *) ggml_row_ptr(src0, i1, i2, i3));
    }
}

void ggml_compute_forward_map_binary(const struct ggml_compute_params * params, const struct ggml_tensor * src0,
                                     const struct ggml_tensor * src1, struct ggml_tensor * dst) {
    if (src0->type != GGML_TYPE_F32 || src1->type != GGML_TYPE_F32) {
        GGML_ASSERT(false);
    }
    GGML_ASSERT(params->ith == 0);
    // Equal shapes let one set of row indices address all three tensors, each through its own
    // strides.
    GGML_ASSERT(ggml_are_same_shape(src0, src1) && ggml_are_same_shape(src0, dst));
    if (params->type == GGML_TASK_INIT || params->type == GGML_TASK_FINALIZE) {
        return;
    }
    GGML_ASSERT(dst->nb[0] == sizeof(float));
    GGML_ASSERT(src0->nb[0] == sizeof(float));
    GGML_ASSERT(src1->nb[0] == sizeof(float));

    const ggml_map_binary_fn fun = (ggml_map_binary_fn) ggml_op_fun(dst);
    const int64_t nr = ggml_nrows(src0);
    for (int64_t ir = 0; ir < nr; ir++) {
        int64_t i1, i2, i3;
        ggml_row_index(ir, src0->ne[1], src0->ne[2], &i1, &i2, &i3);
        fun((int) src0->ne[0], (float *) ggml_row_ptr(dst, i1, i2, i3),
            (const float *) ggml_row_ptr(src0, i1, i2, i3), (const float *) ggml_row_ptr(src1, i1, i2, i3));
    }
}

// The older tensor functions: called once, on one thread; they do the whole op.
void ggml_compute_forward_map_custom_f32(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    GGML_ASSERT(params->ith == 0);
    if (params->type == GGML_TASK_INIT || params->type == GGML_TASK_FINALIZE) {
        return;
    }
    void * fun = ggml_op_fun(dst);
    // The op tells how many sources the function takes, and so which type the pointer is cast to;
    // calling through a mismatched type is undefined.
    switch (dst->op) {
        case GGML_OP_MAP_CUSTOM1_F32: ((ggml_custom1_f32_fn) fun)(dst, dst->src[0]); break;
        case GGML_OP_MAP_CUSTOM2_F32: ((ggml_custom2_f32_fn) fun)(dst, dst->src[0], dst->src[1]); break;
        case GGML_OP_MAP_CUSTOM3_F32: ((ggml_custom3_f32_fn) fun)(dst, dst->src[0], dst->src[1], dst->src[2]); break;
        default: GGML_ASSERT(false);
    }
}

// The newer functions run on every thread of the node and split the work by ith/nth.
void ggml_compute_forward_map_custom(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    if (params->type == GGML_TASK_INIT || params->type == GGML_TASK_FINALIZE) {
        return;
    }
    // A thread numbered at or past nth has no share, so the function is never called with an ith
    // outside [0, nth).
    if (params->ith >= params->nth) {
        return;
    }
    struct ggml_map_custom_params p;
    // The whole parameter block is copied out, since the call needs userdata as well as the
    // function.
    memcpy(&p, dst->op_params, sizeof(p));
    switch (dst->op) {
        // Each thread's call gets userdata from the same op_params, so a function that writes
        // through it must coordinate its threads.
        case GGML_OP_MAP_CUSTOM1: p.fun.f1(dst, dst->src[0], params->ith, params->nth, p.userdata); break;
        case GGML_OP_MAP_CUSTOM2: p.fun.f2(dst, dst->src[0], dst->src[1], params->ith, params->nth, p.userdata); break;
        case GGML_OP_MAP_CUSTOM3: p.fun.f3(dst, dst->src[0], dst->src[1], dst->src[2], params->ith, params->nth, p.userdata); break;
        default: GGML_ASSERT(false);
    }
}
