#pragma once

// What the two GPU units share on the CUDA side: the failure reports, the unit
// record (streams, events, cuBLAS handle, pool, per-type launchers and the
// source lines its reports name), the slice upload and the one product driver
// both units run. Each unit keeps a record of its own; nothing is shared
// between them but code.

#include "cublas/cublas-api.cuh"
#include "ggml_v2-cuda-impl.h"
#include "ggml_v2-cuda.h"

#include <cuda_runtime.h>

// Reports of a failed CUDA runtime or cuBLAS call: "CUDA error %d at %s:%d: %s\n"
// or "cuBLAS error %d at %s:%d\n" on stderr, then exit status 1.
[[noreturn]] void ggml_v2_cuda_failed(const char * file, int line, cudaError_t err);
[[noreturn]] void ggml_v2_cublas_failed(const char * file, int line, cublasStatus_t status);

#define GGML_V2_CUDA_CHECK(file, line, stmt)                                   \
    do {                                                                       \
        const cudaError_t err_ = (stmt);                                       \
        if (err_ != cudaSuccess) {                                             \
            ggml_v2_cuda_failed(file, line, err_);                             \
        }                                                                      \
    } while (0)

#define GGML_V2_CUBLAS_CHECK(file, line, stmt)                                 \
    do {                                                                       \
        const cublasStatus_t st_ = (stmt);                                     \
        if (st_ != CUBLAS_STATUS_SUCCESS) {                                    \
            ggml_v2_cublas_failed(file, line, st_);                            \
        }                                                                      \
    } while (0)

// An assertion of a unit, naming the unit and the line given.
#define GGML_V2_UNIT_ASSERT_AT(file, line, x)                                  \
    do {                                                                       \
        if (!(x)) {                                                            \
            ggml_v2_assert_fail(file, line, #x);                               \
        }                                                                      \
    } while (0)

// The text every entry point fails with while the units are off.
#define GGML_V2_UNIT_ON(file)                                                  \
    GGML_V2_UNIT_ASSERT_AT(file, __LINE__, ggml_v2_cuda_available() && "the GPU unit is off: no CUDA device")

// Row launchers of a type: (raw blocks, floats out, k values, stream) and
// (raw blocks, vector, one float per row, ncols, nrows, stream).
typedef void (*ggml_v2_to_fp32_cuda_t)(const void * x, float * y, int k, cudaStream_t stream);
typedef void (*ggml_v2_dmmv_cuda_t)(const void * x, const float * y, float * dst, int ncols, int nrows,
                                    cudaStream_t stream);

// The lines a unit's reports name, one per checked call.
struct ggml_v2_cuda_lines {
    int compute_stream, copy_stream, events, handle, math_mode;
    int f32_src0, f32_src1, f32_bind, f32_gemm, f32_dst, f32_sync;
    int f16_src0, f16_src1, f16_bind, f16_gemm, f16_dst, f16_sync;
    int q_to_fp32, q_src0, q_backend, q_mv_event, q_mv_src1, q_mv_wait, q_mv_launch;
    int q_launch, q_event, q_src1, q_wait, q_bind, q_gemm, q_dst, q_sync;
    int mul_mat_fits, mul_mat_type;
};

struct ggml_v2_cuda_unit {
    const char *                      file; // the unit's name in every report
    const struct ggml_v2_cuda_lines * lines;

    cudaStream_t   compute[GGML_V2_CUDA_MAX_STREAMS];
    cudaStream_t   copy[GGML_V2_CUDA_MAX_STREAMS];
    cudaEvent_t    events[GGML_V2_CUDA_MAX_EVENTS];
    cublasHandle_t handle; // set once started

    struct ggml_v2_cuda_pool       pool;
    const struct ggml_v2_cuda_mem * mem;

    ggml_v2_to_fp32_cuda_t (*to_fp32)(enum ggml_v2_type type);
    ggml_v2_dmmv_cuda_t    (*dmmv)(enum ggml_v2_type type); // NULL: no matrix-vector path
    bool                   weights_on_device;              // src0 may already be on the device
};

// Creates the streams, events and cuBLAS handle unless the handle exists.
void ggml_v2_cuda_unit_start(struct ggml_v2_cuda_unit * unit);

// Copies matrix (i2, i3) of a host tensor to dst packed, on stream; answers
// the runtime's error code.
cudaError_t ggml_v2_cuda_h2d_tensor_2d(void * dst, const struct ggml_v2_tensor * src, int64_t i3, int64_t i2,
                                       cudaStream_t stream);

// dst = src0 x src1 on the unit, slice by slice; wdata holds the half
// precision copy of src1 when the half path runs.
void ggml_v2_cuda_unit_mul_mat(struct ggml_v2_cuda_unit * unit, const struct ggml_v2_tensor * src0,
                               const struct ggml_v2_tensor * src1, struct ggml_v2_tensor * dst, void * wdata);

// The old-layout unit's q4_3 row launcher.
GGML_V2_API void dequantize_row_q4_3_cuda(const void * x, float * y, int k, cudaStream_t stream);
