// Dot products, scaling, multiply-adds and the softmax exponentials, each
// beside the scalar form that states its order.

#include "cpu/vec.h"
#include "simd/reduce.h"

// Computes dot products, scaling, multiply-adds and softmax exponentials, handling elements in
// vector groups and the remainder one by one. Each vector routine has a scalar twin that repeats
// its grouping, fusing and rounding wherever these affect the result. A change to the group size,
// the accumulator layout or the point where a value is rounded must therefore be made in both.
void ggml_vec_dot_f32(int n, float * s, const float * x, const float * y) {
    // Clearing the low five bits rounds down to a multiple of 32: n = 70 gives 64 and a tail of 6.
    // A zero or negative n skips both loops, and the sum is 0.
    const int np = n > 0 ? (n & ~31) : 0;

    simd_f32x8 acc[4] = { simd_zero(), simd_zero(), simd_zero(), simd_zero() };
    for (int i = 0; i < np; i += 32) {
        for (int k = 0; k < 4; ++k) {
            // Element i + 8*k + l always lands in lane l of accumulator k, which fixes the order
            // of additions that the scalar form copies.
            acc[k] = simd_fma(simd_load(x + i + 8*k), simd_load(y + i + 8*k), acc[k]);
        }
    }
    float sum = np > 0 ? simd_reduce4x8(acc) : 0.0f;

    for (int i = np; i < n; ++i) {
        // The tail follows the reduced sum in index order, with a separate multiply and add
        // instead of a fused one.
        sum += x[i]*y[i];
    }
    *s = sum;
}

void ggml_vec_dot_f16(int n, float * s, const ggml_fp16_t * x, const ggml_fp16_t * y) {
    const int np = n > 0 ? (n & ~31) : 0;

    simd_f32x8 acc[4] = { simd_zero(), simd_zero(), simd_zero(), simd_zero() };
    for (int i = 0; i < np; i += 32) {
        for (int k = 0; k < 4; ++k) {
            acc[k] = simd_fma(simd_load_f16(x + i + 8*k), simd_load_f16(y + i + 8*k), acc[k]);
        }
    }
    // The groups accumulate in float and are widened only after the reduction; the tail then adds
    // in double, and the total is rounded to float once at the end.
    double sum = np > 0 ? (double) simd_reduce4x8(acc) : 0.0;

    for (int i = np; i < n; ++i) {
        // The product is formed in float before widening, so moving the cast onto the factors
        // would change the result.
        sum += (double) (GGML_FP16_TO_FP32(x[i])*GGML_FP16_TO_FP32(y[i]));
    }
    *s = (float) sum;
}

void ggml_vec_scale_f32(int n, float * y, float v) {
    const int np = n > 0 ? (n & ~31) : 0;
    const simd_f32x8 vv = simd_set1(v);
    for (int i = 0; i < np; i += 32) {
        for (int k = 0; k < 4; ++k) {
            simd_store(y + i + 8*k, simd_mul(simd_load(y + i + 8*k), vv));
        }
    }
    for (int i = np; i < n; ++i) {
        y[i] *= v;
    }
}

void ggml_vec_mad_f32_unroll(const int n, const size_t xs, const size_t vs, float * y, const float * xv, const float * vv) {
    // The bound stays a multiple of 32 although the loop steps by 8. With n = 40, elements 32 to
    // 39 would fill a register but still take the unfused tail, as in ggml_vec_mad_f32.
    const int np = n > 0 ? (n & ~31) : 0;
    const float * x[GGML_VEC_MAD_UNROLL];
    float v[GGML_VEC_MAD_UNROLL];
    for (int k = 0; k < GGML_VEC_MAD_UNROLL; k++) {
        // The strides xs and vs count bytes, hence the char pointers. The factors are copied up
        // front, before y is written.
        x[k] = (const float *) ((const char *) xv + k*xs);
        v[k] = *(const float *) ((const char *) vv + k*vs);
    }
    // each dst group of 8 is loaded and stored once per 32 terms
    for (int i = 0; i < np; i += 8) {
        simd_f32x8 acc = simd_load(y + i);
        for (int k = 0; k < GGML_VEC_MAD_UNROLL; k++) {
            // Terms are added in rising k for each element, so the result equals adding one row at
            // a time, provided y overlaps none of the inputs.
            acc = simd_fma(simd_load(x[k] + i), simd_set1(v[k]), acc);
        }
        simd_store(y + i, acc);
    }
    for (int i = np; i < n; i++) {
        for (int k = 0; k < GGML_VEC_MAD_UNROLL; k++) {
            y[i] += x[k][i]*v[k];
        }
    }
}

// Eight conversions of v - max at a time (nearest even, as the scalar one),
// the lookups and the double sum in element order.
double ggml_vec_soft_max_f32(const int n, float * y, const float * x, const float max) {
    double sum = 0.0;
    int i = 0;
    const simd_f32x8 vmax = simd_set1(max);
    for (; i + 8 <= n; i += 8) {
        alignas(16) ggml_fp16_t h[8];
        // All eight differences are taken before any y is stored, so in-place use still converts
        // the original values.
        simd_store_f16(h, simd_sub(simd_load(x + i), vmax));
        for (int j = 0; j < 8; j++) {
            // x[i + j] is read before y[i + j] is written, which in-place use also needs. Masked
            // entries add nothing, so a row made up only of -inf returns 0.
            if (x[i + j] == -INFINITY) {
                y[i + j] = 0.0f;
            } else {
                // The bits of the half-precision difference are the table index; the largest
                // element has difference 0 and yields exp(0) = 1.
                const float val = GGML_FP16_TO_FP32(ggml_table_exp_f16[h[j]]);
                y[i + j] = val;
                sum += (double) val;
            }
        }
    }
    for (; i < n; i++) {
        if (x[i] == -INFINITY) {
            y[i] = 0.0f;
        } else {
            const ggml_fp16_t h = GGML_FP32_TO_FP16(x[i] - max);
            const float val = GGML_FP16_TO_FP32(ggml_table_exp_f16[h]);
            y[i] = val;
            sum += (double) val;
        }
    }
    return sum;
}

// ---------------------------------------------------------------------------
// Scalar forms

void ggml_vec_dot_f32_scalar(int n, float * s, const float * x, const float * y) {
    const int np = n > 0 ? (n & ~31) : 0;
    float acc[4][8] = {};
    for (int i = 0; i < np; i += 32) {
        for (int k = 0; k < 4; ++k) {
            for (int l = 0; l < 8; ++l) {
                // The inner loop over l stands for the eight lanes of one vector register.
                acc[k][l] = fmaf(x[i + 8*k + l], y[i + 8*k + l], acc[k][l]);
            }
        }
    }
    float sum = np > 0 ? simd_reduce4x8_scalar(acc) : 0.0f;
    for (int i = np; i < n; ++i) {
        // The named product marks a rounding step of its own, matching the unfused tail of the
        // vector form.
        const float p = x[i]*y[i];
        sum = sum + p;
    }
    *s = sum;
}

void ggml_vec_dot_f16_scalar(int n, float * s, const ggml_fp16_t * x, const ggml_fp16_t * y) {
    const int np = n > 0 ? (n & ~31) : 0;
    float acc[4][8] = {};
    for (int i = 0; i < np; i += 32) {
        for (int k = 0; k < 4; ++k) {
            for (int l = 0; l < 8; ++l) {
                const int j = i + 8*k + l;
                acc[k][l] = fmaf(GGML_FP16_TO_FP32(x[j]), GGML_FP16_TO_FP32(y[j]), acc[k][l]);
            }
        }
    }
    double sum = np > 0 ? (double) simd_reduce4x8_scalar(acc) : 0.0;
    for (int i = np; i < n; ++i) {
        const float p = GGML_FP16_TO_FP32(x[i])*GGML_FP16_TO_FP32(y[i]);
        sum += (double) p;
    }
    *s = (float) sum;
}

void ggml_vec_scale_f32_scalar(int n, float * y, float v) {
    // One multiplication per element gives the same value in a group or alone, so no split at 32
    // is needed here.
    for (int i = 0; i < n; ++i) {
        y[i] = y[i]*v;
    }
}

void ggml_vec_mad_f32_scalar(const int n, float * y, const float * x, const float v) {
    const int np = n > 0 ? (n & ~31) : 0;
    for (int i = 0; i < n; ++i) {
        // The position relative to np decides the rounding: fused below it, two roundings from it
        // on.
        if (i < np) {
            y[i] = fmaf(x[i], v, y[i]);
        } else {
            const float p = x[i]*v;
            y[i] = y[i] + p;
        }
    }
}

void ggml_vec_mad_f32_unroll_scalar(const int n, const size_t xs, const size_t vs, float * y, const float * xv, const float * vv) {
    // Rows are the outer loop here and the inner loop in the vector form; each element still
    // receives its terms in the same order.
    for (int k = 0; k < GGML_VEC_MAD_UNROLL; ++k) {
        const float * x = (const float *) ((const char *) xv + k*xs);
        const float v = *(const float *) ((const char *) vv + k*vs);
        ggml_vec_mad_f32_scalar(n, y, x, v);
    }
}

double ggml_vec_soft_max_f32_scalar(const int n, float * y, const float * x, const float max) {
    double sum = 0.0;
    for (int i = 0; i < n; ++i) {
        if (x[i] == -INFINITY) {
            y[i] = 0.0f;
            continue;
        }
        // The difference is rounded to float before the half conversion, just as the vector
        // subtraction does.
        const float d = x[i] - max;
        const float val = GGML_FP16_TO_FP32(ggml_table_exp_f16[GGML_FP32_TO_FP16(d)]);
        y[i] = val;
        sum += (double) val;
    }
    return sum;
}
