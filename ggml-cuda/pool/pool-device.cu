// Device memory for the pools (cudaMalloc for the cache pool, the driver's
// virtual memory for the stack pool) and page-locked host memory.

#include "cuda-common.cuh"

#include <cstdio>
#include <cstdlib>

static void * ggml_cuda_pool_device_alloc(int device, size_t look_ahead_size) {
    ggml_cuda_set_device(device);
    void * ptr = nullptr;
    CUDA_CHECK_IN(cudaMalloc((void **) &ptr, look_ahead_size), "ggml_cuda_pool_malloc_leg");
    return ptr;
}

static void ggml_cuda_pool_device_free(int device, void * ptr) {
    ggml_cuda_set_device(device);
    CUDA_CHECK_IN(cudaFree(ptr), "ggml_cuda_pool_free_leg");
}

static void ggml_cuda_pool_device_free_unchecked(int device, void * ptr) {
    ggml_cuda_set_device(device);
    (void) cudaFree(ptr);
}

static void ggml_cuda_pool_device_vmm_map(int device, uintptr_t * base, size_t pool_size, size_t reserve_size) {
    const char * func = "ggml_cuda_pool_malloc_vmm";

    CUmemAllocationProp prop = {};
    prop.type          = CU_MEM_ALLOCATION_TYPE_PINNED;
    prop.location.type = CU_MEM_LOCATION_TYPE_DEVICE;
    prop.location.id   = g_cuda_ordinal[device];
    CUmemGenericAllocationHandle handle;
    CU_CHECK_TEXT(g_cu.MemCreate(&handle, reserve_size, &prop, 0), "cuMemCreate(&handle, reserve_size, &prop, 0)", func);

    if (*base == 0) {
        CUdeviceptr addr = 0;
        CU_CHECK_TEXT(g_cu.MemAddressReserve(&addr, CUDA_POOL_VMM_MAX_SIZE, 0, 0, 0),
                      "cuMemAddressReserve(&g_cuda_pool_addr[device], CUDA_POOL_VMM_MAX_SIZE, 0, 0, 0)", func);
        *base = (uintptr_t) addr;
    }

    const CUdeviceptr at = (CUdeviceptr) (*base + pool_size);
    CU_CHECK_TEXT(g_cu.MemMap(at, reserve_size, 0, handle, 0),
                  "cuMemMap(g_cuda_pool_addr[device] + g_cuda_pool_size[device], reserve_size, 0, handle, 0)", func);
    // the mapping keeps the memory alive
    CU_CHECK_TEXT(g_cu.MemRelease(handle), "cuMemRelease(handle)", func);

    CUmemAccessDesc access = {};
    access.location = prop.location;
    access.flags    = CU_MEM_ACCESS_FLAGS_PROT_READWRITE;
    CU_CHECK_TEXT(g_cu.MemSetAccess(at, reserve_size, &access, 1),
                  "cuMemSetAccess(g_cuda_pool_addr[device] + g_cuda_pool_size[device], reserve_size, &access, 1)", func);
}

const struct ggml_cuda_pool_mem_iface ggml_cuda_pool_mem_device = {
    /*.alloc          =*/ ggml_cuda_pool_device_alloc,
    /*.free           =*/ ggml_cuda_pool_device_free,
    /*.free_unchecked =*/ ggml_cuda_pool_device_free_unchecked,
    /*.vmm_map        =*/ ggml_cuda_pool_device_vmm_map,
};

// ---------------------------------------------------------------------------
// Pinned host memory

void * ggml_cuda_host_malloc(size_t size) {
    if (getenv("GGML_CUDA_NO_PINNED") != nullptr) {
        return nullptr;
    }
    if (!g_cublas_loaded) {
        // nothing to pin for: ordinary memory, without a warning
        return nullptr;
    }
    void * ptr = nullptr;
    cudaError_t err = cudaMallocHost((void **) &ptr, size);
    if (err != cudaSuccess) {
        (void) cudaGetLastError();
        fprintf(stderr, "WARNING: failed to allocate %.2f MB of pinned memory: %s\n", size / 1024.0 / 1024.0,
                cudaGetErrorString(err));
        return nullptr;
    }
    return ptr;
}

void ggml_cuda_host_free(void * ptr) {
    if (ptr == nullptr) {
        return;
    }
    GGML_ASSERT(g_cublas_loaded && "no pinned memory without a CUDA device");
    CUDA_CHECK(cudaFreeHost(ptr));
}
