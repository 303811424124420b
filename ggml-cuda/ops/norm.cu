// Row normalisation (NORM, RMS_NORM) and group normalisation (GROUP_NORM).
// The passes of a thread are kernels/norm.cuh, shared with the host tests.

#include "ops/ops.cuh"
#include "kernels/common.cuh"
#include "kernels/norm.cuh"

#include <algorithm>

namespace ggml_cuda_kernels {

template <int block_size>
static __global__ void norm_f32(const float * x, float * dst, const int ncols, const float eps) {
    __shared__ float s_sum[32];
    __shared__ float s_sq[32];
    norm_block(device_threads{ block_size }, x, dst, ncols, eps, blockIdx.x, s_sum, s_sq);
}

template <int block_size>
static __global__ void rms_norm_f32(const float * x, float * dst, const int ncols, const float eps) {
    __shared__ float s_sum[32];
    rms_norm_block(device_threads{ block_size }, x, dst, ncols, eps, blockIdx.x, s_sum);
}

// grid (num_groups, slabs): block j of slab s normalises [j g, min((j + 1) g, m)) of the slab
template <int block_size>
static __global__ void group_norm_f32(const float * x, float * dst, const int64_t group_size, const int64_t m, const float eps) {
    __shared__ float s_sum[32];
    __shared__ float s_sq[32];
    const int64_t slab = (int64_t) blockIdx.y * m;
    group_norm_block(device_threads{ block_size }, x + slab, dst + slab, group_size, m, eps, blockIdx.x, s_sum, s_sq);
}

} // namespace ggml_cuda_kernels

using namespace ggml_cuda_kernels;

void ggml_cuda_op_norm(const struct ggml_tensor * src0, const struct ggml_tensor * src1, struct ggml_tensor * dst,
                       const float * src0_ddf, const float * src1_ddf, float * dst_ddf, cudaStream_t main_stream) {
    GGML_ASSERT(src0->type == GGML_TYPE_F32);
    GGML_ASSERT(dst->type == GGML_TYPE_F32);
    const int64_t ncols = src0->ne[0];
    const int64_t nrows = ggml_nrows(src0);
    const float eps = ggml_cuda_param_f32(dst, 0);
    GGML_ASSERT(ncols % WARP_SIZE == 0);
    if (ncols == 0 || nrows == 0) {
        return;
    }
    if (ggml_cuda_norm_block_size(ncols) == 32) {
        norm_f32<32><<<(unsigned) nrows, 32, 0, main_stream>>>(src0_ddf, dst_ddf, (int) ncols, eps);
    } else {
        norm_f32<1024><<<(unsigned) nrows, 1024, 0, main_stream>>>(src0_ddf, dst_ddf, (int) ncols, eps);
    }
}

void ggml_cuda_op_rms_norm(const struct ggml_tensor * src0, const struct ggml_tensor * src1, struct ggml_tensor * dst,
                           const float * src0_ddf, const float * src1_ddf, float * dst_ddf, cudaStream_t main_stream) {
    GGML_ASSERT(src0->type == GGML_TYPE_F32);
    GGML_ASSERT(dst->type == GGML_TYPE_F32);
    const int64_t ncols = src0->ne[0];
    const int64_t nrows = ggml_nrows(src0);
    const float eps = ggml_cuda_param_f32(dst, 0);
    GGML_ASSERT(ncols % WARP_SIZE == 0);
    if (ncols == 0 || nrows == 0) {
        return;
    }
    if (ggml_cuda_norm_block_size(ncols) == 32) {
        rms_norm_f32<32><<<(unsigned) nrows, 32, 0, main_stream>>>(src0_ddf, dst_ddf, (int) ncols, eps);
    } else {
        rms_norm_f32<1024><<<(unsigned) nrows, 1024, 0, main_stream>>>(src0_ddf, dst_ddf, (int) ncols, eps);
    }
}

void ggml_cuda_op_group_norm(const struct ggml_tensor * src0, const struct ggml_tensor * src1, struct ggml_tensor * dst,
                             const float * src0_ddf, const float * src1_ddf, float * dst_ddf, cudaStream_t main_stream) {
    GGML_ASSERT(src0->type == GGML_TYPE_F32);
    GGML_ASSERT(dst->type == GGML_TYPE_F32);
    struct ggml_cuda_group_norm_plan p;
    ggml_cuda_group_norm_plan_make(src0, dst, &p);
    if (p.group_size == 0 || p.slabs == 0) {
        return;
    }
    const dim3 grid((unsigned) p.groups, ggml_cuda_grid_cap(p.slabs), 1);
    // each slab of the fourth dimension is normalised on its own
    for (int64_t s0 = 0; s0 < p.slabs; s0 += GGML_CUDA_MAX_GRID_YZ) {
        const float * x = src0_ddf + s0 * p.slab;
        float * y = dst_ddf + s0 * p.slab;
        const dim3 g(grid.x, (unsigned) std::min<int64_t>(p.slabs - s0, GGML_CUDA_MAX_GRID_YZ), 1);
        if (p.block_size == 32) {
            group_norm_f32<32><<<g, 32, 0, main_stream>>>(x, y, p.group_size, p.slab, p.eps);
        } else {
            group_norm_f32<1024><<<g, 1024, 0, main_stream>>>(x, y, p.group_size, p.slab, p.eps);
        }
    }
}
