// Device memory pools: per device either a stack over one reserved virtual
// range that only grows (devices with virtual memory management) or a cache of
// up to 256 ordinary allocations reused by best fit. The device memory itself
// comes through ggml_cuda_pool_mem_iface, so this bookkeeping runs without a
// GPU too.

#include "ggml-cuda-impl.h"

#include <atomic>
#include <cstdio>

// For a virtual-memory device, size is the mapped bytes and used the top of the stack. For the
// others, size counts all bytes taken from the device, cached or handed out, and address and used
// are not touched.
uintptr_t g_cuda_pool_addr[GGML_CUDA_MAX_DEVICES];
size_t    g_cuda_pool_size[GGML_CUDA_MAX_DEVICES];
size_t    g_cuda_pool_used[GGML_CUDA_MAX_DEVICES];
// Holds idle buffers only; a size of 0 marks a free slot.
struct ggml_cuda_pool_buffer g_cuda_buffer_pool[GGML_CUDA_MAX_DEVICES][MAX_CUDA_BUFFERS];

static std::atomic<const struct ggml_cuda_pool_mem_iface *> g_pool_mem(nullptr);

// One flag over all pools of all devices, held across the device calls.
static std::atomic<uint8_t> g_cuda_pool_lock(0);

namespace {
// Spins until the flag is free and releases it on scope exit. It is not recursive: a function
// holding it must not call another that takes it.
struct pool_lock_guard {
    pool_lock_guard() {
        while (g_cuda_pool_lock.exchange(1, std::memory_order_acquire) != 0) {
        }
    }
    ~pool_lock_guard() { g_cuda_pool_lock.store(0, std::memory_order_release); }
    // A copy would clear the flag a second time, possibly while another thread holds it.
    pool_lock_guard(const pool_lock_guard &) = delete;
    pool_lock_guard & operator=(const pool_lock_guard &) = delete;
};
} // namespace

// Returns the previous interface so that a caller can put it back. One must be set before a pool
// first has to allocate, map or release device memory.
const struct ggml_cuda_pool_mem_iface * ggml_cuda_pool_set_mem(const struct ggml_cuda_pool_mem_iface * mem) {
    return g_pool_mem.exchange(mem, std::memory_order_acq_rel);
}

static const struct ggml_cuda_pool_mem_iface * pool_mem(void) {
    const struct ggml_cuda_pool_mem_iface * mem = g_pool_mem.load(std::memory_order_acquire);
    GGML_ASSERT(mem != nullptr && "no device memory for the pools");
    return mem;
}

static size_t round_up(size_t x, size_t n) {
    return (x + n - 1) / n * n;
}

// Sizes are kept in multiples of 128, so each pointer stays 128-aligned relative to the base. A
// request of 200 takes 256, and the caller must hand that 256 back on free.
static void * ggml_cuda_pool_malloc_vmm(int device, size_t size, size_t * actual_size) {
    pool_lock_guard lock;
    size = round_up(size, 128);

    const size_t avail = g_cuda_pool_size[device] - g_cuda_pool_used[device];
    if (size > avail) {
        // Only the shortfall is mapped, directly behind the existing range, so the new buffer may
        // span old and new memory. With 1024 bytes left, a request of 4096 and a granularity of
        // 65536, the missing 3072 become 65536.
        const size_t reserve_size = round_up(size - avail, g_device_caps[device].vmm_granularity);
        GGML_ASSERT(g_cuda_pool_size[device] + reserve_size <= CUDA_POOL_VMM_MAX_SIZE);
        pool_mem()->vmm_map(device, &g_cuda_pool_addr[device], g_cuda_pool_size[device], reserve_size);
        g_cuda_pool_size[device] += reserve_size;
    }
    // Also stops a zero-byte request on a pool that has never been mapped.
    GGML_ASSERT(g_cuda_pool_addr[device] != 0);

    void * ptr = (void *) (g_cuda_pool_addr[device] + g_cuda_pool_used[device]);
    g_cuda_pool_used[device] += size;
    *actual_size = size;
    return ptr;
}

// Lowers the top of the stack and checks that it lands on ptr, which needs the size reported by
// the allocation. The memory stays mapped for reuse.
static void ggml_cuda_pool_free_vmm(int device, void * ptr, size_t size) {
    pool_lock_guard lock;
    g_cuda_pool_used[device] -= size;
    // buffers come back in the reverse order of their allocation
    GGML_ASSERT(ptr == (void *) (g_cuda_pool_addr[device] + g_cuda_pool_used[device]));
}

static void * ggml_cuda_pool_malloc_leg(int device, size_t size, size_t * actual_size) {
    pool_lock_guard lock;
    struct ggml_cuda_pool_buffer * pool = g_cuda_buffer_pool[device];

    int best = -1;
    int largest = -1;
    // One pass finds both the smallest buffer that fits and the largest one, the candidate for
    // release if none fits.
    for (int i = 0; i < MAX_CUDA_BUFFERS; ++i) {
        const struct ggml_cuda_pool_buffer & b = pool[i];
        if (b.size == 0) {
            continue;
        }
        if (b.size >= size && (best < 0 || b.size < pool[best].size)) {
            best = i;
        }
        if (largest < 0 || b.size > pool[largest].size) {
            largest = i;
        }
    }
    // The buffer is handed out whole, so actual_size may exceed the request. The device total is
    // unchanged because cached buffers are already counted in it.
    if (best >= 0) {
        void * ptr = pool[best].ptr;
        *actual_size = pool[best].size;
        pool[best] = { nullptr, 0 };
        return ptr;
    }
    // Here every cached buffer is too small. Giving up the largest makes room for a bigger
    // replacement, so the cache grows in buffer size rather than in number; with g_mul_mat_q set,
    // all are kept.
    if (largest >= 0 && !g_mul_mat_q) {
        struct ggml_cuda_pool_buffer b = pool[largest];
        pool[largest] = { nullptr, 0 };
        pool_mem()->free_unchecked(device, b.ptr);
        g_cuda_pool_size[device] -= b.size;
    }
    // About 5 % of headroom lets a slightly larger later request reuse the buffer: 1000 becomes
    // 1050, then 1280.
    const size_t look_ahead_size = round_up((size_t) (1.05 * size), 256);
    void * ptr = pool_mem()->alloc(device, look_ahead_size);
    *actual_size = look_ahead_size;
    g_cuda_pool_size[device] += look_ahead_size;
    return ptr;
}

// size must be the actual_size from the allocation, since it is stored as the buffer's capacity
// for later fits.
static void ggml_cuda_pool_free_leg(int device, void * ptr, size_t size) {
    pool_lock_guard lock;
    struct ggml_cuda_pool_buffer * pool = g_cuda_buffer_pool[device];
    for (int i = 0; i < MAX_CUDA_BUFFERS; ++i) {
        if (pool[i].ptr == nullptr && pool[i].size == 0) {
            pool[i] = { ptr, size };
            return;
        }
    }
    fprintf(stderr, "WARNING: cuda buffer pool full, increase MAX_CUDA_BUFFERS\n");
    // With no slot left the buffer goes back to the device, and only then does the total shrink.
    pool_mem()->free(device, ptr);
    g_cuda_pool_size[device] -= size;
}

// The vmm flag selects the pool here and again in ggml_cuda_pool_free, so it must not change while
// buffers are out.
void * ggml_cuda_pool_malloc(int device, size_t size, size_t * actual_size) {
    if (g_device_caps[device].vmm) {
        return ggml_cuda_pool_malloc_vmm(device, size, actual_size);
    }
    return ggml_cuda_pool_malloc_leg(device, size, actual_size);
}

void ggml_cuda_pool_free(int device, void * ptr, size_t size) {
    if (g_device_caps[device].vmm) {
        ggml_cuda_pool_free_vmm(device, ptr, size);
    } else {
        ggml_cuda_pool_free_leg(device, ptr, size);
    }
}
