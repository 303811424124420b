// The GPU unit of the old layout: products only (float, half, and
// dequantize-then-multiply for every old-layout type, single columns
// included), with streams, events, cuBLAS handle and a smaller pool of its
// own. Weights stay on the host: uploads belong to the unshuffled unit.

#include "cuda-dequant.cuh"
#include "cuda-unit.cuh"

#define UNIT_FILE "otherarch/ggml_v2-cuda-legacy"

#define MAX_CUDA_BUFFERS 16

// ---------------------------------------------------------------------------
// Kernels: one block per thread, one thread per grid block (a remainder of k
// is not decoded).

namespace ggml_v2_cuda_legacy_kernels {

static __global__ void convert_fp16_to_fp32(const void * vx, float * y) {
    const int i = blockIdx.x;
    y[i] = ggml_v2_cuda_decode::half_to_float(((const uint16_t *) vx)[i]);
}

#define GGML_V2_LEGACY_BLOCK_KERNEL(name, qk)                                          \
    static __global__ void dequantize_block_##name(const void * vx, float * y) {       \
        const int i = blockIdx.x;                                                      \
        decode_##name(vx, i, y + i*(qk));                                              \
    }

GGML_V2_LEGACY_BLOCK_KERNEL(q4_0, QK4_0)
GGML_V2_LEGACY_BLOCK_KERNEL(q4_1, QK4_1)
GGML_V2_LEGACY_BLOCK_KERNEL(q4_2, QK4_2)
GGML_V2_LEGACY_BLOCK_KERNEL(q4_3, QK4_3)
GGML_V2_LEGACY_BLOCK_KERNEL(q5_0, QK5_0)
GGML_V2_LEGACY_BLOCK_KERNEL(q5_1, QK5_1)
GGML_V2_LEGACY_BLOCK_KERNEL(q8_0, QK8_0)

#undef GGML_V2_LEGACY_BLOCK_KERNEL

// an empty grid is no launch at all (a launch of zero blocks fails)
#define GGML_V2_LEGACY_LAUNCH(kernel, nb, stream, ...)                                 \
    do {                                                                               \
        if ((nb) > 0) {                                                                \
            kernel<<<(nb), 1, 0, stream>>>(__VA_ARGS__);                               \
        }                                                                              \
    } while (0)

static void convert_fp16_to_fp32_cuda(const void * x, float * y, int k, cudaStream_t stream) {
    GGML_V2_LEGACY_LAUNCH(convert_fp16_to_fp32, k, stream, x, y);
}
static void dequantize_row_q4_0_cuda(const void * x, float * y, int k, cudaStream_t stream) {
    GGML_V2_LEGACY_LAUNCH(dequantize_block_q4_0, k/QK4_0, stream, x, y);
}
static void dequantize_row_q4_1_cuda(const void * x, float * y, int k, cudaStream_t stream) {
    GGML_V2_LEGACY_LAUNCH(dequantize_block_q4_1, k/QK4_1, stream, x, y);
}
static void dequantize_row_q4_2_cuda(const void * x, float * y, int k, cudaStream_t stream) {
    GGML_V2_LEGACY_LAUNCH(dequantize_block_q4_2, k/QK4_2, stream, x, y);
}
static void dequantize_row_q5_0_cuda(const void * x, float * y, int k, cudaStream_t stream) {
    GGML_V2_LEGACY_LAUNCH(dequantize_block_q5_0, k/QK5_0, stream, x, y);
}
static void dequantize_row_q5_1_cuda(const void * x, float * y, int k, cudaStream_t stream) {
    GGML_V2_LEGACY_LAUNCH(dequantize_block_q5_1, k/QK5_1, stream, x, y);
}
static void dequantize_row_q8_0_cuda(const void * x, float * y, int k, cudaStream_t stream) {
    GGML_V2_LEGACY_LAUNCH(dequantize_block_q8_0, k/QK8_0, stream, x, y);
}

} // namespace ggml_v2_cuda_legacy_kernels

void dequantize_row_q4_3_cuda(const void * x, float * y, int k, cudaStream_t stream) {
    namespace lk = ggml_v2_cuda_legacy_kernels;
    GGML_V2_LEGACY_LAUNCH(lk::dequantize_block_q4_3, k/QK4_3, stream, x, y);
}

namespace {

namespace lk = ggml_v2_cuda_legacy_kernels;

ggml_v2_to_fp32_cuda_t to_fp32_cuda(enum ggml_v2_type type) {
    switch (type) {
        case GGML_V2_TYPE_F16:  return lk::convert_fp16_to_fp32_cuda;
        case GGML_V2_TYPE_Q4_0: return lk::dequantize_row_q4_0_cuda;
        case GGML_V2_TYPE_Q4_1: return lk::dequantize_row_q4_1_cuda;
        case GGML_V2_TYPE_Q4_2: return lk::dequantize_row_q4_2_cuda;
        case GGML_V2_TYPE_Q4_3: return dequantize_row_q4_3_cuda;
        case GGML_V2_TYPE_Q5_0: return lk::dequantize_row_q5_0_cuda;
        case GGML_V2_TYPE_Q5_1: return lk::dequantize_row_q5_1_cuda;
        case GGML_V2_TYPE_Q8_0: return lk::dequantize_row_q8_0_cuda;
        default:                return nullptr;
    }
}

void * device_alloc(size_t size) {
    void * ptr = nullptr;
    GGML_V2_CUDA_CHECK(UNIT_FILE, 426, cudaMalloc(&ptr, size));
    return ptr;
}

void device_release(void * ptr) {
    GGML_V2_CUDA_CHECK(UNIT_FILE, 443, cudaFree(ptr));
}

const struct ggml_v2_cuda_mem g_mem = { device_alloc, device_release };

// The unit takes src0 from host memory only: a weight on the device fails
// the backend check at the line of the upload.
const struct ggml_v2_cuda_lines g_lines = {
    /* start-up */ 457, 458, 462, 466, 467,
    /* f32 */ 538, 539, 542, 543, 552, 556,
    /* f16 */ 604, 630, 633, 634, 645, 649,
    /* dequantize: to_fp32, src0, backend, (no matrix-vector path) */ 683, 698, 698, 0, 0, 0, 0,
    /* launch, event, src1, wait, bind, gemm, dst, sync */ 700, 701, 704, 707, 710, 711, 720, 724,
    /* mul_mat */ 747, 764,
};

struct ggml_v2_cuda_buffer g_slots[MAX_CUDA_BUFFERS];
std::atomic_flag           g_pool_busy = ATOMIC_FLAG_INIT;

struct ggml_v2_cuda_unit g_unit = {
    UNIT_FILE, &g_lines, {}, {}, {}, nullptr,
    { g_slots, MAX_CUDA_BUFFERS, &g_pool_busy }, &g_mem,
    to_fp32_cuda, nullptr, false,
};

} // namespace

void ggml_v2_init_cublas_legacy(void) {
    GGML_V2_UNIT_ON(UNIT_FILE);
    ggml_v2_cuda_unit_start(&g_unit);
}

void ggml_v2_cuda_mul_mat_legacy(const struct ggml_v2_tensor * src0, const struct ggml_v2_tensor * src1,
                                 struct ggml_v2_tensor * dst, void * wdata, size_t wsize) {
    (void) wsize;
    GGML_V2_UNIT_ON(UNIT_FILE);
    ggml_v2_cuda_unit_mul_mat(&g_unit, src0, src1, dst, wdata);
}
