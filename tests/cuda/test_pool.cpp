// Device pools over a fake source of device memory: the stack pool of devices
// with virtual memory management and the best-fit cache of the others.

#include "ggml-cuda-impl.h"

#include "death-tests.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

// Device memory as a test sees it: every call recorded, addresses made up.
struct fake_device {
    std::vector<std::string> calls;
    // Starts above zero so that no fake buffer gets a null address, which SetUp uses to mark an
    // empty cache slot.
    uintptr_t next = 0x10000;
    size_t mapped = 0;
};

// The callbacks below are plain functions with no context argument, so they record into this one
// global, which SetUp replaces before each test.
fake_device g_fake;

void * fake_alloc(int device, size_t size) {
    g_fake.calls.push_back("alloc " + std::to_string(device) + " " + std::to_string(size));
    void * p = (void *) g_fake.next;
    // The extra 0x1000 keeps addresses distinct and buffers apart: after 1280 bytes at 0x10000 the
    // next one starts at 0x11500.
    g_fake.next += size + 0x1000;
    return p;
}

void fake_free(int device, void * ptr) {
    g_fake.calls.push_back("free " + std::to_string(device) + " " + std::to_string((uintptr_t) ptr));
}

void fake_free_unchecked(int device, void * ptr) {
    // Logged as "evict" rather than "free", so a test can tell which of the two release callbacks
    // the pool took.
    g_fake.calls.push_back("evict " + std::to_string(device) + " " + std::to_string((uintptr_t) ptr));
}

void fake_vmm_map(int device, uintptr_t * base, size_t offset, size_t size) {
    // A zero base means no range is reserved yet; the address stored here makes later calls log
    // only their map.
    if (*base == 0) {
        g_fake.calls.push_back("reserve " + std::to_string(device) + " " + std::to_string(CUDA_POOL_VMM_MAX_SIZE));
        *base = 0x7000000000;
    }
    g_fake.calls.push_back("map " + std::to_string(offset) + " " + std::to_string(size));
    g_fake.mapped += size;
}

const struct ggml_cuda_pool_mem_iface fake_mem = { fake_alloc, fake_free, fake_free_unchecked, fake_vmm_map };

// The pools keep their state in globals, so each test starts by emptying the cache slots and stack
// counters of both devices; buffers left by an earlier test would otherwise be reused.
class CudaPool : public testing::Test {
protected:
    void SetUp() override {
        g_fake = fake_device();
        previous = ggml_cuda_pool_set_mem(&fake_mem);
        for (int d : { 0, 1 }) {
            for (auto & b : g_cuda_buffer_pool[d]) {
                b = { nullptr, 0 };
            }
            // Back to zero, so the first mapping of each test reserves its range again.
            g_cuda_pool_addr[d] = 0;
            g_cuda_pool_size[d] = 0;
            g_cuda_pool_used[d] = 0;
        }
        g_device_caps[0] = { 860, false, 0 };
        g_device_caps[1] = { 860, true, 2u << 20 };
        g_mul_mat_q = false;
    }
    void TearDown() override { ggml_cuda_pool_set_mem(previous); }
    const struct ggml_cuda_pool_mem_iface * previous = nullptr;
};

constexpr int LEG = 0; // device without virtual memory management
constexpr int VMM = 1;

} // namespace

TEST_F(CudaPool, StackPoolRoundsMapsByGranularityAndUnwinds) {
    size_t a1, a2;
    void * p1 = ggml_cuda_pool_malloc(VMM, 1, &a1);
    EXPECT_EQ(a1, 128u);
    // the first request reserves the whole range, then maps a granule
    ASSERT_EQ(g_fake.calls.size(), 2u);
    EXPECT_EQ(g_fake.calls[0], "reserve 1 " + std::to_string(CUDA_POOL_VMM_MAX_SIZE));
    EXPECT_EQ(g_fake.calls[1], "map 0 2097152");
    EXPECT_EQ(g_cuda_pool_size[VMM], 2u << 20);

    void * p2 = ggml_cuda_pool_malloc(VMM, 3u << 20, &a2);
    EXPECT_EQ(a2, 3u << 20);
    EXPECT_EQ((uintptr_t) p2, (uintptr_t) p1 + 128);
    // grows by what is missing, rounded to the granularity, after the mapped part
    EXPECT_EQ(g_fake.calls.back(), "map 2097152 2097152");
    // With 128 bytes in use and 2097152 mapped, the 3145728 requested leave 1048704 missing, which
    // rounds up to one more granule of 2097152.
    EXPECT_EQ(g_cuda_pool_used[VMM], 128u + (3u << 20));

    // Last taken, first released: the stack pool accepts only the buffer on top.
    ggml_cuda_pool_free(VMM, p2, a2);
    ggml_cuda_pool_free(VMM, p1, a1);
    EXPECT_EQ(g_cuda_pool_used[VMM], 0u);
    // mapped memory stays: the same request again maps nothing
    const size_t n_calls = g_fake.calls.size();
    ggml_cuda_pool_malloc(VMM, 3u << 20, &a2);
    EXPECT_EQ(g_fake.calls.size(), n_calls);
}

TEST_F(CudaPool, StackPoolRefusesOutOfOrderRelease) {
    size_t a1, a2;
    void * p1 = ggml_cuda_pool_malloc(VMM, 100, &a1);
    ggml_cuda_pool_malloc(VMM, 100, &a2);
    qv_no_debugger();
    // Each request takes 128 bytes, so 256 are in use. Giving back 128 puts the expected pointer
    // at base + 128, while p1 is the base itself.
    EXPECT_DEATH(ggml_cuda_pool_free(VMM, p1, a1), "GGML_ASSERT.*ptr == \\(void \\*\\) \\(g_cuda_pool_addr\\[device\\] \\+ g_cuda_pool_used\\[device\\]\\)");
}

TEST_F(CudaPool, StackPoolRangeIsBounded) {
    size_t a;
    qv_no_debugger();
    EXPECT_DEATH(ggml_cuda_pool_malloc(VMM, CUDA_POOL_VMM_MAX_SIZE + 1, &a),
                 "g_cuda_pool_size\\[device\\] \\+ reserve_size <= CUDA_POOL_VMM_MAX_SIZE");
}

TEST_F(CudaPool, CacheReusesBestFitAndEvictsTheLargestUnlessMulMatQ) {
    for (bool mul_mat_q : { false, true }) {
        SCOPED_TRACE(mul_mat_q);
        // Each pass needs an empty pool. TearDown goes first so that SetUp saves the real
        // interface again and not the fake one, which the final TearDown would then leave
        // installed.
        TearDown();
        SetUp();
        // Has to follow SetUp, which resets the flag to false.
        g_mul_mat_q = mul_mat_q;

        size_t a;
        void * p = ggml_cuda_pool_malloc(LEG, 1000, &a);
        EXPECT_EQ(a, 1280u); // 5 % more, rounded to 256
        ggml_cuda_pool_free(LEG, p, a);

        size_t b;
        EXPECT_EQ(ggml_cuda_pool_malloc(LEG, 1200, &b), p);
        // The size handed back is the buffer's own, not the request's, and the caller must pass it
        // on to the free.
        EXPECT_EQ(b, 1280u);
        ggml_cuda_pool_free(LEG, p, b);

        size_t c;
        ggml_cuda_pool_malloc(LEG, 2000, &c);
        // 2000 plus 5 % is 2100, rounded up to 2304; the cached 1280 bytes are too small, so this
        // request misses.
        EXPECT_EQ(c, 2304u);
        std::vector<std::string> expected = { "alloc 0 1280" };
        if (!mul_mat_q) {
            expected.push_back("evict 0 " + std::to_string((uintptr_t) p));
        }
        expected.push_back("alloc 0 2304");
        EXPECT_EQ(g_fake.calls, expected);
        EXPECT_EQ(g_cuda_pool_size[LEG], mul_mat_q ? 1280u + 2304u : 2304u);
        EXPECT_EQ(g_cuda_buffer_pool[LEG][0].size, mul_mat_q ? 1280u : 0u);
    }
}

TEST_F(CudaPool, CacheTakesTheLowerSlotOfEqualFits) {
    g_cuda_buffer_pool[LEG][3] = { (void *) 0x3000, 512 };
    g_cuda_buffer_pool[LEG][5] = { (void *) 0x5000, 512 };
    g_cuda_buffer_pool[LEG][7] = { (void *) 0x7000, 4096 };
    size_t a;
    // 512 bytes fit 300 more tightly than 4096. The hit empties slot 3, so the same request next
    // finds slot 5.
    EXPECT_EQ(ggml_cuda_pool_malloc(LEG, 300, &a), (void *) 0x3000);
    EXPECT_EQ(a, 512u);
    EXPECT_EQ(ggml_cuda_pool_malloc(LEG, 300, &a), (void *) 0x5000);
    EXPECT_TRUE(g_fake.calls.empty());
}

TEST_F(CudaPool, FullCacheWarnsAndFreesTheBuffer) {
    for (int i = 0; i < MAX_CUDA_BUFFERS; ++i) {
        ggml_cuda_pool_free(LEG, (void *) (uintptr_t) (0x1000 + i), 256);
    }
    EXPECT_TRUE(g_fake.calls.empty());
    // The buffers above never came from the pool's malloc, so the total is set by hand; the
    // release then takes 256 off 1024.
    g_cuda_pool_size[LEG] = 1024;
    testing::internal::CaptureStderr();
    ggml_cuda_pool_free(LEG, (void *) 0x9999, 256);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "WARNING: cuda buffer pool full, increase MAX_CUDA_BUFFERS\n");
    EXPECT_EQ(g_fake.calls, std::vector<std::string>{ "free 0 " + std::to_string(0x9999) });
    EXPECT_EQ(g_cuda_pool_size[LEG], 768u);
}

TEST(CudaPinnedMemory, OffBackendAndTheSwitchGiveOrdinaryMemoryQuietly) {
    ggml_init_cublas();
    ASSERT_FALSE(ggml_cublas_loaded());
    for (bool no_pinned : { false, true }) {
        if (no_pinned) {
            setenv("GGML_CUDA_NO_PINNED", "", 1); // any value, even empty
        }
        testing::internal::CaptureStderr();
        EXPECT_EQ(ggml_cuda_host_malloc(3ull << 30), nullptr);
        ggml_cuda_host_free(nullptr);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    }
    // The environment belongs to the whole process, so the switch would otherwise stay on for
    // later tests.
    unsetenv("GGML_CUDA_NO_PINNED");
}
