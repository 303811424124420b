// Start-up of the CUDA backend: the device table with each device's
// capability and virtual-memory support, the default row split, the streams
// and cuBLAS handles; the main device; the device switch and the failure
// report.

#include "cuda-common.cuh"
#include "ggml-gpu-impl.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstring>
#include <mutex>

#ifndef QV_CUDA_MIN_CC
#define QV_CUDA_MIN_CC 750
#endif

cudaStream_t   g_cudaStreams[GGML_CUDA_MAX_DEVICES][GGML_CUDA_MAX_STREAMS];
cublasHandle_t g_cublas_handles[GGML_CUDA_MAX_DEVICES];
struct ggml_cuda_driver_api g_cu;
struct ggml_cuda_cublas_api g_cublas;

static bool g_cuda_started = false;

// ---------------------------------------------------------------------------
// Failure report

const char * ggml_cuda_driver_error(CUresult err) {
    const char * msg = nullptr;
    if (g_cu.GetErrorString == nullptr || g_cu.GetErrorString(err, &msg) != CUDA_SUCCESS || msg == nullptr) {
        return "unknown CUDA driver error";
    }
    return msg;
}

const char * ggml_cuda_cublas_error(cublasStatus_t err) {
    return g_cublas.GetStatusString != nullptr ? g_cublas.GetStatusString(err) : "unknown cuBLAS error";
}

int ggml_cuda_device_of_ordinal(int ordinal) {
    for (int id = 0; id < g_device_count; ++id) {
        if (g_cuda_ordinal[id] == ordinal) {
            return id;
        }
    }
    return -1;
}

void ggml_cuda_check_failed(const char * stmt, const char * func, int line, const char * msg) {
    int id = -1; // a failed read is ignored
    int ordinal = -1;
    if (cudaGetDevice(&ordinal) == cudaSuccess) {
        const int mapped = ggml_cuda_device_of_ordinal(ordinal);
        id = mapped >= 0 ? mapped : ordinal;
    }
    fprintf(stderr, "CUDA error: %s\n", msg);
    fprintf(stderr, "  current device: %d, in function %s at %s:%d\n", id, func, "ggml-cuda", line);
    fprintf(stderr, "  %s\n", stmt);
    GGML_ASSERT(!"CUDA error");
    __builtin_unreachable();
}

void ggml_cuda_set_device(const int id) {
    const int device = g_cuda_ordinal[id];
    int current_device;
    CUDA_CHECK(cudaGetDevice(&current_device));
    if (device == current_device) {
        return;
    }
    CUDA_CHECK(cudaSetDevice(device));
}

// ---------------------------------------------------------------------------
// Libraries reached without linking them

template <typename F>
static void ggml_cuda_driver_entry(const char * name, F * fn) {
    void * ptr = nullptr;
    cudaDriverEntryPointQueryResult status = cudaDriverEntryPointSymbolNotFound;
    CUDA_CHECK_IN(cudaGetDriverEntryPointByVersion(name, &ptr, 12000, cudaEnableDefault, &status), "ggml_init_cublas");
    GGML_ASSERT(status == cudaDriverEntryPointSuccess && ptr != nullptr && "CUDA driver entry point");
    *fn = (F) ptr;
}

static void ggml_cuda_load_driver_api(void) {
    ggml_cuda_driver_entry("cuGetErrorString", &g_cu.GetErrorString);
    ggml_cuda_driver_entry("cuDeviceGet", &g_cu.DeviceGet);
    ggml_cuda_driver_entry("cuDeviceGetAttribute", &g_cu.DeviceGetAttribute);
    ggml_cuda_driver_entry("cuMemGetAllocationGranularity", &g_cu.MemGetAllocationGranularity);
    ggml_cuda_driver_entry("cuMemCreate", &g_cu.MemCreate);
    ggml_cuda_driver_entry("cuMemAddressReserve", &g_cu.MemAddressReserve);
    ggml_cuda_driver_entry("cuMemMap", &g_cu.MemMap);
    ggml_cuda_driver_entry("cuMemRelease", &g_cu.MemRelease);
    ggml_cuda_driver_entry("cuMemSetAccess", &g_cu.MemSetAccess);
}

#define QV_STR2(x) #x
#define QV_STR(x)  QV_STR2(x)

// cuBLAS of the toolkit the backend was built with, opened only once a device
// was found; false (with one line) when it is not installed.
static bool ggml_cuda_load_cublas(void) {
    const char * name = "libcublas.so." QV_STR(CUBLAS_VER_MAJOR);
    void * lib = dlopen(name, RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) {
        fprintf(stderr, "%s: cannot open %s (%s); CUDA backend off\n", "ggml_init_cublas", name, dlerror());
        return false;
    }
    g_cublas.Create          = (decltype(g_cublas.Create)) dlsym(lib, "cublasCreate_v2");
    g_cublas.SetMathMode     = (decltype(g_cublas.SetMathMode)) dlsym(lib, "cublasSetMathMode");
    g_cublas.GetStatusString = (decltype(g_cublas.GetStatusString)) dlsym(lib, "cublasGetStatusString");
    g_cublas.SetStream       = (decltype(g_cublas.SetStream)) dlsym(lib, "cublasSetStream_v2");
    g_cublas.GemmEx          = (decltype(g_cublas.GemmEx)) dlsym(lib, "cublasGemmEx");
    g_cublas.Sgemm           = (decltype(g_cublas.Sgemm)) dlsym(lib, "cublasSgemm_v2");
    g_cublas.GemmStridedBatchedEx = (decltype(g_cublas.GemmStridedBatchedEx)) dlsym(lib, "cublasGemmStridedBatchedEx");
    g_cublas.GemmBatchedEx   = (decltype(g_cublas.GemmBatchedEx)) dlsym(lib, "cublasGemmBatchedEx");
    if (g_cublas.Create == nullptr || g_cublas.SetMathMode == nullptr || g_cublas.GetStatusString == nullptr ||
        g_cublas.SetStream == nullptr || g_cublas.GemmEx == nullptr || g_cublas.Sgemm == nullptr ||
        g_cublas.GemmStridedBatchedEx == nullptr || g_cublas.GemmBatchedEx == nullptr) {
        fprintf(stderr, "%s: %s lacks the functions the backend uses; CUDA backend off\n", "ggml_init_cublas", name);
        dlclose(lib);
        g_cublas = {};
        return false;
    }
    return true;
}

// ---------------------------------------------------------------------------
// Start-up

void ggml_init_cublas(void) {
    // the first ggml_init calls this under its lock; the device queries may
    // call it from elsewhere
    static std::mutex start_lock;
    std::lock_guard<std::mutex> guard(start_lock);
    if (g_cuda_started) {
        return;
    }

    int count = 0;
    if (cudaGetDeviceCount(&count) != cudaSuccess || count <= 0) {
        // no driver, no device: the backend stays off, silently
        (void) cudaGetLastError();
        g_device_count = 0;
        g_cuda_started = true;
        return;
    }
    g_device_count = count;
    GGML_ASSERT(g_device_count <= GGML_CUDA_MAX_DEVICES);
    ggml_cuda_load_driver_api();

    fprintf(stderr, "%s: found %d CUDA devices:\n", __func__, count);

    size_t total_mem[GGML_CUDA_MAX_DEVICES] = {};
    int n_devices = 0;
    for (int id = 0; id < count; ++id) {
        CUdevice device;
        CU_CHECK_TEXT(g_cu.DeviceGet(&device, id), "cuDeviceGet(&device, id)", __func__);

        int device_vmm = 0;
        CU_CHECK_TEXT(g_cu.DeviceGetAttribute(&device_vmm, CU_DEVICE_ATTRIBUTE_VIRTUAL_MEMORY_MANAGEMENT_SUPPORTED, device),
                      "cuDeviceGetAttribute(&device_vmm, CU_DEVICE_ATTRIBUTE_VIRTUAL_MEMORY_MANAGEMENT_SUPPORTED, device)",
                      __func__);

        struct ggml_cuda_device_caps caps = {};
        if (device_vmm) {
            CUmemAllocationProp alloc_prop = {};
            alloc_prop.type          = CU_MEM_ALLOCATION_TYPE_PINNED;
            alloc_prop.location.type = CU_MEM_LOCATION_TYPE_DEVICE;
            alloc_prop.location.id   = id;
            CU_CHECK_TEXT(g_cu.MemGetAllocationGranularity(&caps.vmm_granularity, &alloc_prop,
                                                           CU_MEM_ALLOC_GRANULARITY_RECOMMENDED),
                          "cuMemGetAllocationGranularity(&g_device_caps[id].vmm_granularity, &alloc_prop, "
                          "CU_MEM_ALLOC_GRANULARITY_RECOMMENDED)",
                          __func__);
        }
        caps.vmm = device_vmm != 0;

        cudaDeviceProp prop;
        CUDA_CHECK_TEXT(cudaGetDeviceProperties(&prop, id), "cudaGetDeviceProperties_v2(&prop, id)", __func__);
        fprintf(stderr, "  Device %d: %s, compute capability %d.%d, VMM: %s\n", id, prop.name, prop.major, prop.minor,
                caps.vmm ? "yes" : "no");

        caps.cc = 100 * prop.major + 10 * prop.minor;
        if (caps.cc < QV_CUDA_MIN_CC) {
            // no device code of this build runs on it
            fprintf(stderr, "  Device %d: left out, this build has device code for compute capability %d.%d and newer only\n",
                    id, QV_CUDA_MIN_CC / 100, QV_CUDA_MIN_CC % 100 / 10);
            continue;
        }
        g_cuda_ordinal[n_devices] = id;
        g_device_caps[n_devices]  = caps;
        total_mem[n_devices]      = prop.totalGlobalMem;
        n_devices++;
    }
    g_device_count = n_devices;
    if (n_devices == 0 || !ggml_cuda_load_cublas()) {
        g_device_count = 0;
        g_cuda_started = true;
        return;
    }

    ggml_cuda_split_by_memory(total_mem, g_device_count, g_tensor_split);

    for (int id = 0; id < g_device_count; ++id) {
        ggml_cuda_set_device(id);
        for (int is = 0; is < GGML_CUDA_MAX_STREAMS; ++is) {
            CUDA_CHECK(cudaStreamCreateWithFlags(&g_cudaStreams[id][is], 0x01));
        }
        CUBLAS_CHECK_TEXT(g_cublas.Create(&g_cublas_handles[id]), "cublasCreate_v2(&g_cublas_handles[id])", __func__);
        CUBLAS_CHECK_TEXT(g_cublas.SetMathMode(g_cublas_handles[id], CUBLAS_TF32_TENSOR_OP_MATH),
                          "cublasSetMathMode(g_cublas_handles[id], CUBLAS_TF32_TENSOR_OP_MATH)", __func__);
    }

    ggml_cuda_pool_set_mem(&ggml_cuda_pool_mem_device);
    g_cuda_started  = true;
    g_cublas_loaded = true;
}

int ggml_cuda_get_device_count(void) {
    ggml_init_cublas();
    return g_device_count > 0 ? g_device_count : 0;
}

void ggml_cuda_get_device_description(int index, char * description, size_t description_size) {
    GGML_ASSERT(index >= 0 && index < ggml_cuda_get_device_count());
    const int device = g_cuda_ordinal[index];
    cudaDeviceProp prop;
    CUDA_CHECK_TEXT(cudaGetDeviceProperties(&prop, device), "cudaGetDeviceProperties_v2(&prop, device)", __func__);
    snprintf(description, description_size, "%s", prop.name);
}

void ggml_cuda_set_main_device(const int main_device) {
    const int count = g_device_count > 0 ? g_device_count : 0;
    if (main_device < 0 || main_device >= count) {
        fprintf(stderr, "warning: cannot set main_device=%d because there are only %d devices. Using device %d instead.\n",
                main_device, count, g_main_device);
        return;
    }
    if (g_main_device != main_device && count > 1) {
        g_main_device = main_device;
        cudaDeviceProp prop;
        CUDA_CHECK_TEXT(cudaGetDeviceProperties(&prop, g_cuda_ordinal[g_main_device]),
                        "cudaGetDeviceProperties_v2(&prop, g_main_device)", __func__);
        fprintf(stderr, "%s: using device %d (%s) as main device\n", __func__, g_main_device, prop.name);
    }
}

// The tensor library starts the backend and offers it nodes through these; the
// record is filled by the loader, before any ggml_init can run.
static const struct ggml_gpu_hooks g_cuda_hooks = {
    /*.init            =*/ ggml_init_cublas,
    /*.compute_forward =*/ ggml_cuda_compute_forward,
};

[[maybe_unused]] static const bool g_cuda_registered = (ggml_gpu_register(&g_cuda_hooks), true);
