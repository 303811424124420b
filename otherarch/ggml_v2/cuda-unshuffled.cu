// The GPU unit of the unshuffled layout: products (float, half, and
// dequantize-then-multiply with a matrix-vector kernel for single columns),
// weight upload and pinned host memory, with streams, events, cuBLAS handle
// and pool of its own.

#include "cuda-dequant.cuh"
#include "cuda-unit.cuh"

#include <cstdio>
#include <cstdlib>

#define UNIT_FILE "otherarch/ggml_v2-cuda"

#define MAX_CUDA_BUFFERS       256
#define CUDA_DEQUANTIZE_BLOCK  256
#define CUDA_DMMV_BLOCK_SIZE   32

// ---------------------------------------------------------------------------
// Kernels

namespace ggml_v2_cuda_kernels {

// One value per thread, CUDA_DEQUANTIZE_BLOCK threads per grid block.
template <int qk, dequantize_t dequantize>
static __global__ void dequantize_block(const void * vx, float * y, int k) {
    const int i = blockDim.x*blockIdx.x + threadIdx.x;
    if (i >= k) {
        return;
    }
    y[i] = dequantize(vx, i/qk, i%qk);
}

// One matrix row per grid block: its CUDA_DMMV_BLOCK_SIZE (32) threads take
// every 32nd column and sum across the warp.
template <int qk, dequantize_t dequantize>
static __global__ void dequantize_mul_mat_vec(const void * vx, const float * y, float * dst, int ncols) {
    const int row = blockIdx.x;
    const int tid = threadIdx.x;

    float tmp = dmmv_lane<qk, dequantize>(vx, y, ncols, row, tid);
#pragma unroll
    for (int mask = CUDA_DMMV_BLOCK_SIZE/2; mask > 0; mask >>= 1) {
        tmp += __shfl_xor_sync(0xffffffff, tmp, mask, 32);
    }
    if (tid == 0) {
        dst[row] = tmp;
    }
}

template <int qk, dequantize_t dequantize>
static void dequantize_row_cuda(const void * vx, float * y, int k, cudaStream_t stream) {
    const int num_blocks = (k + CUDA_DEQUANTIZE_BLOCK - 1)/CUDA_DEQUANTIZE_BLOCK;
    dequantize_block<qk, dequantize><<<num_blocks, CUDA_DEQUANTIZE_BLOCK, 0, stream>>>(vx, y, k);
}

// The column check names the line of the type's launcher.
template <int qk, dequantize_t dequantize, int check_line>
static void dequantize_mul_mat_vec_cuda(const void * vx, const float * y, float * dst, int ncols, int nrows,
                                        cudaStream_t stream) {
    GGML_V2_UNIT_ASSERT_AT(UNIT_FILE, check_line, ncols % CUDA_DMMV_BLOCK_SIZE == 0);
    dequantize_mul_mat_vec<qk, dequantize><<<nrows, CUDA_DMMV_BLOCK_SIZE, 0, stream>>>(vx, y, dst, ncols);
}

} // namespace ggml_v2_cuda_kernels

namespace {

namespace k = ggml_v2_cuda_kernels;

ggml_v2_to_fp32_cuda_t to_fp32_cuda(enum ggml_v2_type type) {
    switch (type) {
        case GGML_V2_TYPE_F16:  return k::dequantize_row_cuda<k::QK_F16, k::convert_f16>;
        case GGML_V2_TYPE_Q4_0: return k::dequantize_row_cuda<QK4_0, k::dequantize_q4_0>;
        case GGML_V2_TYPE_Q4_1: return k::dequantize_row_cuda<QK4_1, k::dequantize_q4_1>;
        case GGML_V2_TYPE_Q5_0: return k::dequantize_row_cuda<QK5_0, k::dequantize_q5_0>;
        case GGML_V2_TYPE_Q5_1: return k::dequantize_row_cuda<QK5_1, k::dequantize_q5_1>;
        case GGML_V2_TYPE_Q8_0: return k::dequantize_row_cuda<QK8_0, k::dequantize_q8_0>;
        default:                return nullptr;
    }
}

ggml_v2_dmmv_cuda_t dmmv_cuda(enum ggml_v2_type type) {
    switch (type) {
        case GGML_V2_TYPE_F16:  return k::dequantize_mul_mat_vec_cuda<k::QK_F16, k::convert_f16, 348>;
        case GGML_V2_TYPE_Q4_0: return k::dequantize_mul_mat_vec_cuda<QK4_0, k::dequantize_q4_0, 313>;
        case GGML_V2_TYPE_Q4_1: return k::dequantize_mul_mat_vec_cuda<QK4_1, k::dequantize_q4_1, 319>;
        case GGML_V2_TYPE_Q5_0: return k::dequantize_mul_mat_vec_cuda<QK5_0, k::dequantize_q5_0, 325>;
        case GGML_V2_TYPE_Q5_1: return k::dequantize_mul_mat_vec_cuda<QK5_1, k::dequantize_q5_1, 331>;
        case GGML_V2_TYPE_Q8_0: return k::dequantize_mul_mat_vec_cuda<QK8_0, k::dequantize_q8_0, 337>;
        default:                return nullptr;
    }
}

void * device_alloc(size_t size) {
    void * ptr = nullptr;
    GGML_V2_CUDA_CHECK(UNIT_FILE, 430, cudaMalloc(&ptr, size));
    return ptr;
}

void device_release(void * ptr) {
    GGML_V2_CUDA_CHECK(UNIT_FILE, 447, cudaFree(ptr));
}

const struct ggml_v2_cuda_mem g_mem = { device_alloc, device_release };

const struct ggml_v2_cuda_lines g_lines = {
    /* start-up */ 461, 462, 466, 470, 471,
    /* f32 */ 560, 561, 564, 565, 574, 578,
    /* f16 */ 626, 652, 655, 656, 667, 671,
    /* dequantize: to_fp32, src0, backend, mv event, mv src1, mv wait, mv launch */ 710, 725, 729, 732, 735, 738, 742,
    /* launch, event, src1, wait, bind, gemm, dst, sync */ 749, 750, 753, 756, 759, 760, 770, 774,
    /* mul_mat */ 816, 833,
};

struct ggml_v2_cuda_buffer g_slots[MAX_CUDA_BUFFERS];
std::atomic_flag           g_pool_busy = ATOMIC_FLAG_INIT;

struct ggml_v2_cuda_unit g_unit = {
    UNIT_FILE, &g_lines, {}, {}, {}, nullptr,
    { g_slots, MAX_CUDA_BUFFERS, &g_pool_busy }, &g_mem,
    to_fp32_cuda, dmmv_cuda, true,
};

} // namespace

void ggml_v2_init_cublas(void) {
    GGML_V2_UNIT_ON(UNIT_FILE);
    ggml_v2_cuda_unit_start(&g_unit);
}

void * ggml_v2_cuda_host_malloc(size_t size) {
    if (getenv("GGML_V2_CUDA_NO_PINNED") != nullptr || !ggml_v2_cuda_available()) {
        return nullptr;
    }
    void * ptr = nullptr;
    const cudaError_t err = cudaMallocHost(&ptr, size);
    if (err != cudaSuccess) {
        (void) cudaGetLastError();
        fprintf(stderr, "WARNING: failed to allocate %.2f MB of pinned memory: %s\n", size/1024.0/1024.0,
                cudaGetErrorString(err));
        return nullptr;
    }
    return ptr;
}

void ggml_v2_cuda_host_free(void * ptr) {
    if (!ggml_v2_cuda_available()) {
        // host_malloc never handed anything out
        GGML_V2_UNIT_ASSERT_AT(UNIT_FILE, __LINE__, ptr == NULL && "no pinned memory while the GPU unit is off");
        return;
    }
    GGML_V2_CUDA_CHECK(UNIT_FILE, 495, cudaFreeHost(ptr));
}

bool ggml_v2_cuda_can_mul_mat(const struct ggml_v2_tensor * src0, const struct ggml_v2_tensor * src1,
                              struct ggml_v2_tensor * dst) {
    return ggml_v2_cuda_available() && ggml_v2_cuda_mul_mat_fits(src0, src1, dst);
}

void ggml_v2_cuda_mul_mat(const struct ggml_v2_tensor * src0, const struct ggml_v2_tensor * src1,
                          struct ggml_v2_tensor * dst, void * wdata, size_t wsize) {
    (void) wsize;
    GGML_V2_UNIT_ON(UNIT_FILE);
    ggml_v2_cuda_unit_mul_mat(&g_unit, src0, src1, dst, wdata);
}

void ggml_v2_cuda_transform_tensor(struct ggml_v2_tensor * tensor) {
    GGML_V2_UNIT_ON(UNIT_FILE);
    // one matrix: only slice (0, 0) is uploaded
    GGML_V2_UNIT_ASSERT_AT(UNIT_FILE, __LINE__, tensor->ne[2] == 1 && tensor->ne[3] == 1);
    ggml_v2_cuda_unit_start(&g_unit);

    const size_t size = (size_t) (tensor->ne[0]*tensor->ne[1]*tensor->ne[2]*tensor->ne[3])*
                        ggml_v2_type_size(tensor->type)/(size_t) ggml_v2_blck_size(tensor->type);
    size_t actual = 0;
    void * dst = ggml_v2_cuda_pool_take(&g_unit.pool, g_unit.mem, size, &actual);
    GGML_V2_CUDA_CHECK(UNIT_FILE, 861, ggml_v2_cuda_h2d_tensor_2d(dst, tensor, 0, 0, g_unit.copy[0]));
    GGML_V2_CUDA_CHECK(UNIT_FILE, 862, cudaDeviceSynchronize());

    tensor->data    = dst;
    tensor->backend = GGML_V2_BACKEND_CUDA;
}
