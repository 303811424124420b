#pragma once

// What the .cu files of the backend share: the guards that report failed
// CUDA runtime, driver and cuBLAS calls, the streams and cuBLAS handles, the
// driver and cuBLAS entry points (looked up at start-up; neither library is
// linked), the device switch and the pool holder.

#include "ggml-cuda-impl.h"

#include <cublas_v2.h>
#include <cuda.h>
#include <cuda_runtime.h>

// ---------------------------------------------------------------------------
// Guards: the reported function is where the guard stands (or the name given)
// and the statement text is the call as written (or the text given, for calls
// through the looked-up entry points).

#define CUDA_CHECK_IN(stmt, func)                                                      \
    do {                                                                               \
        cudaError_t err_ = (stmt);                                                     \
        if (err_ != cudaSuccess) {                                                     \
            ggml_cuda_check_failed(#stmt, func, __LINE__, cudaGetErrorString(err_));   \
        }                                                                              \
    } while (0)

#define CUDA_CHECK(stmt) CUDA_CHECK_IN(stmt, __func__)

// For runtime calls whose reported text differs from the code (a device
// number mapped to the runtime's, a call renamed by newer runtimes).
#define CUDA_CHECK_TEXT(stmt, text, func)                                              \
    do {                                                                               \
        cudaError_t err_ = (stmt);                                                     \
        if (err_ != cudaSuccess) {                                                     \
            ggml_cuda_check_failed(text, func, __LINE__, cudaGetErrorString(err_));    \
        }                                                                              \
    } while (0)

#define CU_CHECK_TEXT(stmt, text, func)                                                \
    do {                                                                               \
        CUresult err_ = (stmt);                                                        \
        if (err_ != CUDA_SUCCESS) {                                                    \
            ggml_cuda_check_failed(text, func, __LINE__, ggml_cuda_driver_error(err_)); \
        }                                                                              \
    } while (0)

#define CUBLAS_CHECK_TEXT(stmt, text, func)                                            \
    do {                                                                               \
        cublasStatus_t err_ = (stmt);                                                  \
        if (err_ != CUBLAS_STATUS_SUCCESS) {                                           \
            ggml_cuda_check_failed(text, func, __LINE__, ggml_cuda_cublas_error(err_)); \
        }                                                                              \
    } while (0)

// ---------------------------------------------------------------------------
// Devices

extern cudaStream_t   g_cudaStreams[GGML_CUDA_MAX_DEVICES][GGML_CUDA_MAX_STREAMS];
extern cublasHandle_t g_cublas_handles[GGML_CUDA_MAX_DEVICES];

// The driver entry points the backend uses, from the runtime.
struct ggml_cuda_driver_api {
    decltype(&::cuGetErrorString)              GetErrorString;
    decltype(&::cuDeviceGet)                   DeviceGet;
    decltype(&::cuDeviceGetAttribute)          DeviceGetAttribute;
    decltype(&::cuMemGetAllocationGranularity) MemGetAllocationGranularity;
    decltype(&::cuMemCreate)                   MemCreate;
    decltype(&::cuMemAddressReserve)           MemAddressReserve;
    decltype(&::cuMemMap)                      MemMap;
    decltype(&::cuMemRelease)                  MemRelease;
    decltype(&::cuMemSetAccess)                MemSetAccess;
};

// The cuBLAS entry points, from the library opened at start-up.
struct ggml_cuda_cublas_api {
    decltype(&::cublasCreate_v2)       Create;
    decltype(&::cublasSetMathMode)     SetMathMode;
    decltype(&::cublasGetStatusString) GetStatusString;
    decltype(&::cublasSetStream_v2)    SetStream;
    cublasStatus_t (*GemmEx)(cublasHandle_t, cublasOperation_t, cublasOperation_t, int, int, int, const void *,
                             const void *, cudaDataType, int, const void *, cudaDataType, int, const void *, void *,
                             cudaDataType, int, cublasComputeType_t, cublasGemmAlgo_t);
    decltype(&::cublasSgemm_v2)        Sgemm;
    cublasStatus_t (*GemmStridedBatchedEx)(cublasHandle_t, cublasOperation_t, cublasOperation_t, int, int, int,
                                           const void *, const void *, cudaDataType, int, long long int, const void *,
                                           cudaDataType, int, long long int, const void *, void *, cudaDataType, int,
                                           long long int, int, cublasComputeType_t, cublasGemmAlgo_t);
    cublasStatus_t (*GemmBatchedEx)(cublasHandle_t, cublasOperation_t, cublasOperation_t, int, int, int, const void *,
                                    const void * const[], cudaDataType, int, const void * const[], cudaDataType, int,
                                    const void *, void * const[], cudaDataType, int, int, cublasComputeType_t,
                                    cublasGemmAlgo_t);
};

extern struct ggml_cuda_driver_api g_cu;
extern struct ggml_cuda_cublas_api g_cublas;

const char * ggml_cuda_driver_error(CUresult err);
const char * ggml_cuda_cublas_error(cublasStatus_t err);

// Makes the device-table entry current on the calling thread, only when it
// is not current already.
void ggml_cuda_set_device(int device);
// The device-table entry of a runtime device number (-1 for none).
int  ggml_cuda_device_of_ordinal(int ordinal);

// The pools' CUDA source of device memory (pool/pool-device.cu).
extern const struct ggml_cuda_pool_mem_iface ggml_cuda_pool_mem_device;

// ---------------------------------------------------------------------------
// Pool holder: one pool buffer, owned by a scope, on the device that was
// current at alloc; returned when the holder goes.

template <typename T>
struct ggml_cuda_pool_holder {
    int    device      = -1;
    T *    ptr         = nullptr;
    size_t actual_size = 0;

    ggml_cuda_pool_holder() = default;
    ggml_cuda_pool_holder(const ggml_cuda_pool_holder &) = delete;
    ggml_cuda_pool_holder & operator=(const ggml_cuda_pool_holder &) = delete;

    ~ggml_cuda_pool_holder() {
        if (ptr != nullptr) {
            ggml_cuda_pool_free(device, ptr, actual_size);
        }
    }

    T * alloc(size_t n) {
        GGML_ASSERT(ptr == nullptr);
        CUDA_CHECK_IN(cudaGetDevice(&device), "alloc");
        device = ggml_cuda_device_of_ordinal(device);
        GGML_ASSERT(device >= 0);
        ptr = (T *) ggml_cuda_pool_malloc(device, n * sizeof(T), &actual_size);
        return ptr;
    }
};

// ---------------------------------------------------------------------------
// Node computation (driver/)

// An operation launcher: main-device pointers of the operands' data (packed
// copies for host operands), work queued on main_stream, failures left in the
// runtime's last-error state.
typedef void (*ggml_cuda_op_flatten_t)(const struct ggml_tensor * src0, const struct ggml_tensor * src1,
                                       struct ggml_tensor * dst, const float * src0_ddf, const float * src1_ddf,
                                       float * dst_ddf, cudaStream_t main_stream);

// The single-device driver: brings the operands to the main device, runs the
// launcher and brings the result back where the node lives.
void ggml_cuda_op_flatten(const struct ggml_tensor * src0, const struct ggml_tensor * src1, struct ggml_tensor * dst,
                          ggml_cuda_op_flatten_t op);

// Copies rows [i1_low, i1_high) of plane (i2, i3) of src packed into dst on
// the current device, on stream; the caller guards the result.
cudaError_t ggml_cuda_cpy_tensor_2d(void * dst, const struct ggml_tensor * src, int64_t i3, int64_t i2,
                                    int64_t i1_low, int64_t i1_high, cudaStream_t stream);

// Peer access between the main device and the others: on for batches of at
// most 128 token columns, off above.
void ggml_cuda_set_peer_access(int n_tokens);
