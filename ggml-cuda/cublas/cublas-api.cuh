#pragma once

// cuBLAS reached without linking it: the library of the toolkit the code was
// built with is opened once per process, on the first request, and its entry
// points are kept in g_cublas. Shared by the CUDA backend and the GPU units of
// the second-generation library; whoever asks first opens it.

#include <cublas_v2.h>

// The exported cublasGemmEx (the header also has an inline overload taking
// the older compute-type enumeration).
typedef cublasStatus_t (*ggml_cuda_cublas_gemm_ex_t)(cublasHandle_t handle, cublasOperation_t transa,
                                                      cublasOperation_t transb, int m, int n, int k,
                                                      const void * alpha, const void * A, cudaDataType Atype, int lda,
                                                      const void * B, cudaDataType Btype, int ldb, const void * beta,
                                                      void * C, cudaDataType Ctype, int ldc,
                                                      cublasComputeType_t computeType, cublasGemmAlgo_t algo);

struct ggml_cuda_cublas_api {
    decltype(&::cublasCreate_v2)       Create;
    decltype(&::cublasSetMathMode)     SetMathMode;
    decltype(&::cublasGetStatusString) GetStatusString;
    decltype(&::cublasSetStream_v2)    SetStream;
    decltype(&::cublasSgemm_v2)        Sgemm;
    ggml_cuda_cublas_gemm_ex_t         GemmEx;
    cublasStatus_t (*GemmStridedBatchedEx)(cublasHandle_t, cublasOperation_t, cublasOperation_t, int, int, int,
                                           const void *, const void *, cudaDataType, int, long long int, const void *,
                                           cudaDataType, int, long long int, const void *, void *, cudaDataType, int,
                                           long long int, int, cublasComputeType_t, cublasGemmAlgo_t);
    cublasStatus_t (*GemmBatchedEx)(cublasHandle_t, cublasOperation_t, cublasOperation_t, int, int, int, const void *,
                                    const void * const[], cudaDataType, int, const void * const[], cudaDataType, int,
                                    const void *, void * const[], cudaDataType, int, int, cublasComputeType_t,
                                    cublasGemmAlgo_t);
};

extern struct ggml_cuda_cublas_api g_cublas;

// Opens cuBLAS on the first call and answers whether it is there with every
// entry point above; later calls answer the same without a second attempt.
// When it is missing, prints one line naming `who` and ending with `off_text`.
// Safe from any thread.
bool ggml_cuda_open_cublas(const char * who, const char * off_text);
