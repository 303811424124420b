// Row normalisation (NORM, RMS_NORM) and group normalisation (GROUP_NORM).
// The passes of a thread are kernels/norm.cuh, shared with the host tests.

#include "ops/ops.cuh"
#include "kernels/common.cuh"
#include "kernels/norm.cuh"

#include <algorithm>

namespace ggml_cuda_kernels {

// sum over the block; every thread gets the total
template <int block_size>
static __device__ __forceinline__ float block_reduce_sum(float x, float * s_sum) {
    x = warp_reduce_sum(x);
    if (block_size > WARP_SIZE) {
        const int warp_id = threadIdx.x / WARP_SIZE;
        const int lane_id = threadIdx.x % WARP_SIZE;
        __syncthreads(); // the slots may still be read by an earlier reduction
        if (lane_id == 0) {
            s_sum[warp_id] = x;
        }
        __syncthreads();
        x = warp_reduce_sum(s_sum[lane_id]);
    }
    return x;
}

template <int block_size>
static __global__ void norm_f32(const float * x, float * dst, const int ncols, const float eps) {
    __shared__ float s_sum[32];
    __shared__ float s_sq[32];
    const int64_t row = blockIdx.x;
    const int tid = threadIdx.x;
    float sum, sq;
    norm_thread_sums(x + row * ncols, ncols, tid, block_size, sum, sq);
    sum = block_reduce_sum<block_size>(sum, s_sum);
    sq  = block_reduce_sum<block_size>(sq, s_sq);
    float mean, inv;
    norm_row_scale(sum, sq, ncols, eps, mean, inv);
    norm_thread_write(x + row * ncols, dst + row * ncols, ncols, tid, block_size, mean, inv);
}

template <int block_size>
static __global__ void rms_norm_f32(const float * x, float * dst, const int ncols, const float eps) {
    __shared__ float s_sum[32];
    const int64_t row = blockIdx.x;
    const int tid = threadIdx.x;
    const float sq = block_reduce_sum<block_size>(rms_norm_thread_sq(x + row * ncols, ncols, tid, block_size), s_sum);
    rms_norm_thread_write(x + row * ncols, dst + row * ncols, ncols, tid, block_size, rms_norm_row_scale(sq, ncols, eps));
}

// grid (num_groups, slabs): block j of slab s normalises [j g, min((j + 1) g, m)) of the slab
template <int block_size>
static __global__ void group_norm_f32(const float * x, float * dst, const int64_t group_size, const int64_t m, const float eps) {
    __shared__ float s_sum[32];
    __shared__ float s_sq[32];
    const int64_t slab  = (int64_t) blockIdx.y * m;
    const int64_t start = (int64_t) blockIdx.x * group_size;
    const int64_t end   = min(start + group_size, m);
    if (start >= end) {
        return;
    }
    x   += slab;
    dst += slab;
    const int tid = threadIdx.x;
    const float n = (float) (end - start);

    const float sum = block_reduce_sum<block_size>(group_norm_thread_sum(x, start, end, tid, block_size), s_sum);
    const float mean = hd_fast_div(sum, n);
    const float sq = block_reduce_sum<block_size>(group_norm_thread_centre(x, dst, start, end, tid, block_size, mean), s_sq);
    group_norm_thread_scale(dst, start, end, tid, block_size, group_norm_scale(sq, n, eps));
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
    const int num_groups = ggml_cuda_param_i32(dst, 0);
    GGML_ASSERT(num_groups > 0);
    int64_t group_size, m;
    ggml_cuda_group_norm_sizes(src0->ne, num_groups, &group_size, &m);
    const int64_t slabs = src0->ne[3];
    if (group_size == 0 || slabs == 0) {
        return;
    }
    const float eps = 1e-6f;
    const dim3 grid((unsigned) num_groups, ggml_cuda_grid_cap(slabs), 1);
    // each slab of the fourth dimension is normalised on its own
    for (int64_t s0 = 0; s0 < slabs; s0 += GGML_CUDA_MAX_GRID_YZ) {
        const float * x = src0_ddf + s0 * m;
        float * y = dst_ddf + s0 * m;
        const dim3 g(grid.x, (unsigned) std::min<int64_t>(slabs - s0, GGML_CUDA_MAX_GRID_YZ), 1);
        if (ggml_cuda_norm_block_size(group_size) == 32) {
            group_norm_f32<32><<<g, 32, 0, main_stream>>>(x, y, group_size, m, eps);
        } else {
            group_norm_f32<1024><<<g, 1024, 0, main_stream>>>(x, y, group_size, m, eps);
        }
    }
}
