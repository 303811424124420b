// Element-wise unary operations: SQR, SCALE, CLAMP, LEAKY_RELU and the unary
// kinds TANH, RELU, GELU, GELU_QUICK and SILU.

#include "ops/ops.cuh"
#include "kernels/functors.cuh"

namespace ggml_cuda_kernels {

#define UNARY_KERNEL(name, expr)                                                     \
    static __global__ void name##_f32(const float * x, float * dst, const int64_t k) { \
        const int64_t i = (int64_t) blockIdx.x * blockDim.x + threadIdx.x;          \
        if (i >= k) {                                                               \
            return;                                                                 \
        }                                                                           \
        dst[i] = expr;                                                              \
    }

UNARY_KERNEL(sqr,        unary_sqr(x[i]))
UNARY_KERNEL(relu,       unary_relu(x[i]))
UNARY_KERNEL(tanh,       unary_tanh(x[i]))
UNARY_KERNEL(gelu,       unary_gelu(x[i]))
UNARY_KERNEL(gelu_quick, unary_gelu_quick(x[i]))
UNARY_KERNEL(silu,       unary_silu(x[i]))

#undef UNARY_KERNEL

static __global__ void leaky_relu_f32(const float * x, float * dst, const int64_t k, const float slope) {
    const int64_t i = (int64_t) blockIdx.x * blockDim.x + threadIdx.x;
    if (i < k) {
        dst[i] = unary_leaky_relu(x[i], slope);
    }
}

static __global__ void scale_f32(const float * x, float * dst, const float scale, const int64_t k) {
    const int64_t i = (int64_t) blockIdx.x * blockDim.x + threadIdx.x;
    if (i < k) {
        dst[i] = unary_scale(x[i], scale);
    }
}

static __global__ void clamp_f32(const float * x, float * dst, const float min, const float max, const int64_t k) {
    const int64_t i = (int64_t) blockIdx.x * blockDim.x + threadIdx.x;
    if (i < k) {
        dst[i] = unary_clamp(x[i], min, max);
    }
}

} // namespace ggml_cuda_kernels

using namespace ggml_cuda_kernels;

// the number of 256-thread blocks over k elements (k > 0)
static unsigned unary_blocks(int64_t k) {
    return (unsigned) ((k + 255) / 256);
}

#define UNARY_LAUNCHER(name)                                                                                   \
    void ggml_cuda_op_##name(const struct ggml_tensor * src0, const struct ggml_tensor * src1,                \
                             struct ggml_tensor * dst, const float * src0_ddf, const float * src1_ddf,         \
                             float * dst_ddf, cudaStream_t main_stream) {                                      \
        GGML_ASSERT(src0->type == GGML_TYPE_F32);                                                              \
        GGML_ASSERT(dst->type == GGML_TYPE_F32);                                                               \
        const int64_t k = ggml_nelements(src0);                                                                \
        if (k > 0) {                                                                                           \
            name##_f32<<<unary_blocks(k), 256, 0, main_stream>>>(src0_ddf, dst_ddf, k);                        \
        }                                                                                                      \
    }

UNARY_LAUNCHER(sqr)
UNARY_LAUNCHER(relu)
UNARY_LAUNCHER(tanh)
UNARY_LAUNCHER(gelu)
UNARY_LAUNCHER(gelu_quick)
UNARY_LAUNCHER(silu)

#undef UNARY_LAUNCHER

void ggml_cuda_op_leaky_relu(const struct ggml_tensor * src0, const struct ggml_tensor * src1, struct ggml_tensor * dst,
                             const float * src0_ddf, const float * src1_ddf, float * dst_ddf, cudaStream_t main_stream) {
    GGML_ASSERT(src0->type == GGML_TYPE_F32);
    GGML_ASSERT(dst->type == GGML_TYPE_F32);
    const float slope = ggml_cuda_param_f32(dst, 0);
    const int64_t k = ggml_nelements(src0);
    if (k > 0) {
        leaky_relu_f32<<<unary_blocks(k), 256, 0, main_stream>>>(src0_ddf, dst_ddf, k, slope);
    }
}

void ggml_cuda_op_scale(const struct ggml_tensor * src0, const struct ggml_tensor * src1, struct ggml_tensor * dst,
                        const float * src0_ddf, const float * src1_ddf, float * dst_ddf, cudaStream_t main_stream) {
    GGML_ASSERT(src0->type == GGML_TYPE_F32);
    GGML_ASSERT(dst->type == GGML_TYPE_F32);
    const float scale = ggml_cuda_param_f32(dst, 0);
    const int64_t k = ggml_nelements(src0);
    if (k > 0) {
        scale_f32<<<unary_blocks(k), 256, 0, main_stream>>>(src0_ddf, dst_ddf, scale, k);
        CUDA_CHECK(cudaGetLastError());
    }
}

void ggml_cuda_op_clamp(const struct ggml_tensor * src0, const struct ggml_tensor * src1, struct ggml_tensor * dst,
                        const float * src0_ddf, const float * src1_ddf, float * dst_ddf, cudaStream_t main_stream) {
    GGML_ASSERT(src0->type == GGML_TYPE_F32);
    GGML_ASSERT(dst->type == GGML_TYPE_F32);
    const float min = ggml_cuda_param_f32(dst, 0);
    const float max = ggml_cuda_param_f32(dst, 1);
    const int64_t k = ggml_nelements(src0);
    if (k > 0) {
        clamp_f32<<<unary_blocks(k), 256, 0, main_stream>>>(src0_ddf, dst_ddf, min, max, k);
        CUDA_CHECK(cudaGetLastError());
    }
}
