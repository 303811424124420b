// The one loader of cuBLAS in the library.

#include "cublas-api.cuh"

#include <dlfcn.h>

#include <cstdio>
#include <mutex>

struct ggml_cuda_cublas_api g_cublas;

#define QV_STR2(x) #x
#define QV_STR(x)  QV_STR2(x)

bool ggml_cuda_open_cublas(const char * who, const char * off_text) {
    static std::mutex lock;
    static bool tried = false;
    static bool opened = false;
    std::lock_guard<std::mutex> guard(lock);
    if (tried) {
        return opened;
    }
    tried = true;

    const char * name = "libcublas.so." QV_STR(CUBLAS_VER_MAJOR);
    void * lib = dlopen(name, RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) {
        fprintf(stderr, "%s: cannot open %s (%s); %s\n", who, name, dlerror(), off_text);
        return false;
    }
    struct ggml_cuda_cublas_api api = {};
    api.Create          = (decltype(api.Create)) dlsym(lib, "cublasCreate_v2");
    api.SetMathMode     = (decltype(api.SetMathMode)) dlsym(lib, "cublasSetMathMode");
    api.GetStatusString = (decltype(api.GetStatusString)) dlsym(lib, "cublasGetStatusString");
    api.SetStream       = (decltype(api.SetStream)) dlsym(lib, "cublasSetStream_v2");
    api.Sgemm           = (decltype(api.Sgemm)) dlsym(lib, "cublasSgemm_v2");
    api.GemmEx          = (decltype(api.GemmEx)) dlsym(lib, "cublasGemmEx");
    api.GemmStridedBatchedEx = (decltype(api.GemmStridedBatchedEx)) dlsym(lib, "cublasGemmStridedBatchedEx");
    api.GemmBatchedEx   = (decltype(api.GemmBatchedEx)) dlsym(lib, "cublasGemmBatchedEx");
    if (api.Create == nullptr || api.SetMathMode == nullptr || api.GetStatusString == nullptr ||
        api.SetStream == nullptr || api.Sgemm == nullptr || api.GemmEx == nullptr ||
        api.GemmStridedBatchedEx == nullptr || api.GemmBatchedEx == nullptr) {
        fprintf(stderr, "%s: %s lacks the functions it is used for; %s\n", who, name, off_text);
        dlclose(lib);
        return false;
    }
    g_cublas = api;
    opened = true;
    return true;
}
