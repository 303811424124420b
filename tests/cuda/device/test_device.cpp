// The CUDA backend on an NVIDIA GPU. Every test skips on a host without a
// usable device.

#include "cuda-common.cuh"
#include "device-arith.h"
#include "backend/ggml-backend-impl.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// Exercises the CUDA backend on real hardware: the global device tables, kernel arithmetic, weight
// upload, the memory pool, backend buffers, host-to-device row copies and scratch placement. The
// fixture initializes cuBLAS first, because the tests read global state such as g_main_device and
// g_cudaStreams, and then opens a host ggml context for the tensors. Tests that inspect device
// memory copy it back to the host and compare it there. Device allocations are not part of the
// context, so the tests release them themselves or through holders.
class CudaDevice : public testing::Test {
protected:
    void SetUp() override {
        ggml_init_cublas();
        if (!ggml_cublas_loaded()) {
            // GTEST_SKIP returns from SetUp, so ctx stays null and the test body does not run.
            GTEST_SKIP() << "no usable CUDA device";
        }
        struct ggml_init_params params = { 16 << 20, nullptr, false };
        ctx = ggml_init(params);
    }
    void TearDown() override {
        // TearDown also runs after a skipped SetUp, when there is no context to free.
        if (ctx != nullptr) {
            ggml_free(ctx);
        }
    }
    struct ggml_context * ctx = nullptr;
};

} // namespace

TEST_F(CudaDevice, TableHoldsCapabilitiesStreamsAndHandles) {
    const int n = ggml_cuda_get_device_count();
    ASSERT_GT(n, 0);
    float sum_split_start = 0.0f;
    for (int id = 0; id < n; ++id) {
        SCOPED_TRACE(id);
        EXPECT_GE(g_device_caps[id].cc, QV_CUDA_MIN_CC);
        EXPECT_EQ(g_device_caps[id].vmm, g_device_caps[id].vmm_granularity > 0);
        for (int is = 0; is < GGML_CUDA_MAX_STREAMS; ++is) {
            EXPECT_NE(g_cudaStreams[id][is], nullptr);
        }
        EXPECT_NE(g_cublas_handles[id], nullptr);
        // The buffer is deliberately shorter than a usual device name. Index 3 holds the
        // terminator from the start, so the check catches a description that runs over it.
        char name[4] = "xxx";
        ggml_cuda_get_device_description(id, name, sizeof(name));
        EXPECT_EQ(name[3], '\0');
        sum_split_start += g_tensor_split[id];
    }
    EXPECT_EQ(g_tensor_split[0], 0.0f);
    // The entries are the fractions at which the devices' shares start, so device 0 has 0 and the
    // sum stays below n. Starts of 0 and 0.5, for example, add up to 0.5, below 2.
    EXPECT_LT(sum_split_start, (float) n);
}

TEST_F(CudaDevice, ArithmeticFlushesSubnormalsAndUsesFastIntrinsics) {
    ggml_cuda_set_device(g_main_device);
    float out[5] = {};
    ASSERT_TRUE(qv_test_device_arith(out));
    // Subnormal results are flushed to zero; 2^-130 in out[3] lies below the smallest normal
    // float, 2^-126, and goes the same way. The lane sum is 31 * 32 / 2 = 496. The division and
    // the reciprocal root are approximate, hence the tolerances.
    EXPECT_EQ(out[0], 0.0f);
    EXPECT_NEAR(out[1], 1.0f / 3.0f, 1e-6f);
    EXPECT_NEAR(out[2], 0.5f, 1e-6f);
    EXPECT_EQ(out[3], 0.0f);
    EXPECT_EQ(out[4], 496.0f);
}

TEST_F(CudaDevice, UploadedWeightIsPaddedWithZeros) {
    struct ggml_tensor * w = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 4000, 2);
    float * host = (float *) w->data;
    for (int i = 0; i < 8000; ++i) {
        host[i] = (float) i;
    }
    w->backend = GGML_BACKEND_GPU;
    ggml_cuda_transform_tensor(w->data, w);
    const struct ggml_cuda_tensor_extra * extra = (const struct ggml_cuda_tensor_extra *) w->extra;
    ASSERT_NE(extra->data_device[g_main_device], nullptr);
    for (int id = 0; id < g_device_count; ++id) {
        // A GGML_BACKEND_GPU tensor lives whole on the main device, so the other devices must hold
        // no pointer.
        EXPECT_EQ(extra->data_device[id] != nullptr, id == g_main_device);
        EXPECT_EQ(extra->events[id][0], nullptr);
    }
    // The upload pads the last row from 4000 to 4096 values, 96 more than the host tensor has.
    // Filling with -1 proves that the zeros read below came from the device.
    std::vector<float> back(8000 + 96, -1.0f);
    ASSERT_EQ(cudaMemcpy(back.data(), extra->data_device[g_main_device], back.size() * sizeof(float), cudaMemcpyDeviceToHost),
              cudaSuccess);
    for (int i = 0; i < 8000; ++i) {
        ASSERT_EQ(back[i], (float) i) << i;
    }
    for (int i = 8000; i < 8096; ++i) {
        ASSERT_EQ(back[i], 0.0f) << i;
    }
    ggml_cuda_free_data(w);
    EXPECT_EQ(w->extra, nullptr);
}

TEST_F(CudaDevice, PoolBuffersComeBackInReverseOrder) {
    ggml_cuda_set_device(g_main_device);
    {
        // Locals are destroyed in reverse order, so b returns its memory before a. The inner block
        // makes both destructors run before the usage counter is read.
        ggml_cuda_pool_holder<float> a;
        ggml_cuda_pool_holder<float> b;
        ASSERT_NE(a.alloc(1000), nullptr);
        ASSERT_NE(b.alloc(1), nullptr);
        EXPECT_EQ(a.device, g_main_device);
        EXPECT_EQ(cudaMemset(a.ptr, 0, 1000 * sizeof(float)), cudaSuccess);
    }
    if (g_device_caps[g_main_device].vmm) {
        EXPECT_EQ(g_cuda_pool_used[g_main_device], 0u);
    }
}

TEST_F(CudaDevice, DeviceBufferZeroesQuantizedPaddingAndRoundTrips) {
    ggml_backend_buffer_type_t buft = ggml_backend_cuda_buffer_type(g_main_device);
    ggml_backend_buffer_t empty = ggml_backend_buft_alloc_buffer(buft, 0);
    // A request for zero bytes still yields a buffer, with a reported size of 1.
    EXPECT_EQ(ggml_backend_buffer_get_size(empty), 1u);
    ggml_backend_buffer_free(empty);

    // The last field, no_alloc, keeps tensor data out of this context, so q has no memory until it
    // is pointed into the device buffer.
    struct ggml_init_params params = { 1 << 16, nullptr, true };
    struct ggml_context * meta = ggml_init(params);
    struct ggml_tensor * q = ggml_new_tensor_2d(meta, GGML_TYPE_Q4_0, 4000, 2);
    const size_t rows = ggml_nbytes(q);
    const size_t padded = ggml_backend_buft_get_alloc_size(buft, q);
    // A Q4_0 block stores 32 values in 18 bytes: two rows take 2 * 125 * 18 = 4500 bytes, the 96
    // padding values 54 more, 4554 in all.
    EXPECT_EQ(padded, rows + ggml_row_size(GGML_TYPE_Q4_0, 96));

    ggml_backend_buffer_t buf = ggml_backend_buft_alloc_buffer(buft, padded);
    // Filling the buffer with 0xff first means that zeros found in the padding must have been
    // written by init_tensor. That call needs q's data and buffer set beforehand.
    ggml_backend_buffer_clear(buf, 0xff);
    q->data   = ggml_backend_buffer_get_base(buf);
    q->buffer = buf;
    ggml_backend_buffer_init_tensor(buf, q);
    EXPECT_EQ(q->backend, GGML_BACKEND_GPU);

    std::vector<uint8_t> bytes(rows, 7);
    ggml_backend_tensor_set(q, bytes.data(), 0, rows);
    std::vector<uint8_t> back(padded, 1);
    // Wait for pending device work before reading the buffer back.
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    ASSERT_EQ(cudaMemcpy(back.data(), q->data, padded, cudaMemcpyDeviceToHost), cudaSuccess);
    for (size_t i = 0; i < padded; ++i) {
        ASSERT_EQ(back[i], i < rows ? 7 : 0) << i;
    }
    ggml_backend_buffer_free(buf);
    ggml_free(meta);
}

TEST_F(CudaDevice, BackendComputesViewsAndRegistersItsDevices) {
    ggml_backend_t backend = ggml_backend_cuda_init(0);
    ASSERT_NE(backend, nullptr);
    EXPECT_TRUE(ggml_backend_is_cuda(backend));
    EXPECT_STREQ(ggml_backend_name(backend), "CUDA");

    struct ggml_tensor * x = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 16);
    x->backend = GGML_BACKEND_GPU;
    struct ggml_tensor * v = ggml_view_1d(ctx, x, 4, 0);
    EXPECT_TRUE(ggml_backend_supports_op(backend, v));
    // A view needs no computation of its own, so the backend must report it as handled although x
    // has no device data.
    struct ggml_compute_params params = {};
    params.type = GGML_TASK_COMPUTE;
    EXPECT_TRUE(ggml_cuda_compute_forward(&params, v));
    ggml_backend_free(backend);

    EXPECT_EQ(ggml_backend_cuda_reg_devices(), ggml_cuda_get_device_count());
}

TEST_F(CudaDevice, RowCopyPacksATransposedHostTensor) {
    struct ggml_tensor * a = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 3, 5);
    for (int i = 0; i < 15; ++i) {
        ((float *) a->data)[i] = (float) i;
    }
    // Element (i0, i1) of t is a's value i0 * 3 + i1. Packed rows of 5 put it at i1 * 5 + i0, so
    // (4, 1), value 13, ends up at index 9.
    struct ggml_tensor * t = ggml_transpose(ctx, a); // 5 x 3, element stride 12 bytes
    ggml_cuda_set_device(g_main_device);
    ggml_cuda_pool_holder<float> buf;
    buf.alloc(15);
    cudaStream_t stream = g_cudaStreams[g_main_device][0];
    ASSERT_EQ(ggml_cuda_cpy_tensor_2d(buf.ptr, t, 0, 0, 0, 3, stream), cudaSuccess);
    float back[15];
    // The copy is queued on the stream, so the stream must finish before the buffer is read.
    ASSERT_EQ(cudaStreamSynchronize(stream), cudaSuccess);
    ASSERT_EQ(cudaMemcpy(back, buf.ptr, sizeof(back), cudaMemcpyDeviceToHost), cudaSuccess);
    for (int i1 = 0; i1 < 3; ++i1) {
        for (int i0 = 0; i0 < 5; ++i0) {
            EXPECT_EQ(back[i1 * 5 + i0], (float) (i0 * 3 + i1)) << i0 << " " << i1;
        }
    }
}

TEST_F(CudaDevice, ScratchPlacementsWrapAndViewsPointIntoTheirSource) {
    ggml_cuda_set_scratch_size(100);
    // Ten floats take 40 bytes. The first two tensors go to 0 and 40; a third at 80 would end at
    // 120, past the 100 bytes, so placement starts again at 0.
    const size_t expected[] = { 0, 40, 0 };
    for (size_t offset : expected) {
        struct ggml_tensor * x = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 10);
        ggml_cuda_assign_buffers(x);
        ASSERT_EQ(x->backend, GGML_BACKEND_GPU);
        const struct ggml_cuda_tensor_extra * extra = (const struct ggml_cuda_tensor_extra *) x->extra;
        EXPECT_EQ((char *) extra->data_device[g_main_device], (char *) g_scratch_buffer + offset);
    }
    struct ggml_tensor * src = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 20);
    ggml_cuda_assign_buffers_no_scratch(src);
    // The view covers bytes 64 to 80, exactly the end of src's 20 floats. It shares src's
    // allocation, so releasing src is enough.
    struct ggml_tensor * view = ggml_view_1d(ctx, src, 4, 64);
    ggml_cuda_assign_buffers(view);
    const char * base = (const char *) ((struct ggml_cuda_tensor_extra *) src->extra)->data_device[g_main_device];
    EXPECT_EQ((const char *) ((struct ggml_cuda_tensor_extra *) view->extra)->data_device[g_main_device], base + 64);
    ggml_cuda_free_data(src);
    ggml_cuda_free_scratch();
    EXPECT_EQ(g_scratch_buffer, nullptr);
}
