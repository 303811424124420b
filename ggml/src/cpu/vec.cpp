// Dot products and scaling, each beside the scalar form that states its order.

#include "cpu/vec.h"

#include <immintrin.h>

// Four 8-lane accumulators: u = (a0 + a2) + (a1 + a3), t_j = u_{j+4} + u_j,
// then (t0 + t1) + (t2 + t3).
static inline float ggml_vec_reduce_acc(const __m256 acc[4]) {
    const __m256 u = _mm256_add_ps(_mm256_add_ps(acc[0], acc[2]), _mm256_add_ps(acc[1], acc[3]));
    const __m128 t = _mm_add_ps(_mm256_extractf128_ps(u, 1), _mm256_castps256_ps128(u));
    const __m128 h = _mm_hadd_ps(t, t);      // (t0 + t1, t2 + t3, ...)
    return _mm_cvtss_f32(_mm_hadd_ps(h, h)); // (t0 + t1) + (t2 + t3)
}

void ggml_vec_dot_f32(int n, float * s, const float * x, const float * y) {
    const int np = n > 0 ? (n & ~31) : 0;

    __m256 acc[4] = { _mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps() };
    for (int i = 0; i < np; i += 32) {
        for (int k = 0; k < 4; ++k) {
            acc[k] = _mm256_fmadd_ps(_mm256_loadu_ps(x + i + 8*k), _mm256_loadu_ps(y + i + 8*k), acc[k]);
        }
    }
    float sum = np > 0 ? ggml_vec_reduce_acc(acc) : 0.0f;

    for (int i = np; i < n; ++i) {
        sum += x[i]*y[i];
    }
    *s = sum;
}

void ggml_vec_dot_f16(int n, float * s, const ggml_fp16_t * x, const ggml_fp16_t * y) {
    const int np = n > 0 ? (n & ~31) : 0;

    __m256 acc[4] = { _mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps() };
    for (int i = 0; i < np; i += 32) {
        for (int k = 0; k < 4; ++k) {
            const __m256 vx = _mm256_cvtph_ps(_mm_loadu_si128((const __m128i *)(x + i + 8*k)));
            const __m256 vy = _mm256_cvtph_ps(_mm_loadu_si128((const __m128i *)(y + i + 8*k)));
            acc[k] = _mm256_fmadd_ps(vx, vy, acc[k]);
        }
    }
    double sum = np > 0 ? (double) ggml_vec_reduce_acc(acc) : 0.0;

    for (int i = np; i < n; ++i) {
        sum += (double) (GGML_FP16_TO_FP32(x[i])*GGML_FP16_TO_FP32(y[i]));
    }
    *s = (float) sum;
}

void ggml_vec_scale_f32(int n, float * y, float v) {
    const int np = n > 0 ? (n & ~31) : 0;
    const __m256 vv = _mm256_set1_ps(v);
    for (int i = 0; i < np; i += 32) {
        for (int k = 0; k < 4; ++k) {
            _mm256_storeu_ps(y + i + 8*k, _mm256_mul_ps(_mm256_loadu_ps(y + i + 8*k), vv));
        }
    }
    for (int i = np; i < n; ++i) {
        y[i] *= v;
    }
}

// ---------------------------------------------------------------------------
// Scalar forms

static float ggml_vec_reduce_lanes(const float acc[4][8]) {
    float u[8];
    for (int l = 0; l < 8; ++l) {
        u[l] = (acc[0][l] + acc[2][l]) + (acc[1][l] + acc[3][l]);
    }
    float t[4];
    for (int j = 0; j < 4; ++j) {
        t[j] = u[j + 4] + u[j];
    }
    return (t[0] + t[1]) + (t[2] + t[3]);
}

void ggml_vec_dot_f32_scalar(int n, float * s, const float * x, const float * y) {
    const int np = n > 0 ? (n & ~31) : 0;
    float acc[4][8] = {};
    for (int i = 0; i < np; i += 32) {
        for (int k = 0; k < 4; ++k) {
            for (int l = 0; l < 8; ++l) {
                acc[k][l] = fmaf(x[i + 8*k + l], y[i + 8*k + l], acc[k][l]);
            }
        }
    }
    float sum = np > 0 ? ggml_vec_reduce_lanes(acc) : 0.0f;
    for (int i = np; i < n; ++i) {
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
    double sum = np > 0 ? (double) ggml_vec_reduce_lanes(acc) : 0.0;
    for (int i = np; i < n; ++i) {
        const float p = GGML_FP16_TO_FP32(x[i])*GGML_FP16_TO_FP32(y[i]);
        sum += (double) p;
    }
    *s = (float) sum;
}
