// Broadcast binary operations: ADD, MUL, DIV and REPEAT.

#include "ops/ops.cuh"
#include "kernels/bcast.cuh"

#include <cstdio>

namespace ggml_cuda_kernels {

template <class op, typename src0_t, typename dst_t>
static __global__ void k_bin_bcast(const src0_t * src0, const float * src1, dst_t * dst, const bcast_args a) {
    // rows beyond the capped grid are looped
    bcast_thread<op>(src0, src1, dst, a, (int64_t) blockIdx.x * blockDim.x + threadIdx.x, (int64_t) blockDim.x * gridDim.x,
                     (int64_t) blockIdx.y * blockDim.y + threadIdx.y, (int64_t) blockDim.y * gridDim.y,
                     (int64_t) blockIdx.z * blockDim.z + threadIdx.z);
}

template <class op, typename src0_t, typename dst_t>
static __global__ void k_bin_bcast_unravel(const src0_t * src0, const float * src1, dst_t * dst, const bcast_args a) {
    bcast_unravel_thread<op>(src0, src1, dst, a, (int64_t) blockIdx.x * blockDim.x + threadIdx.x,
                             (int64_t) blockDim.x * gridDim.x);
}

} // namespace ggml_cuda_kernels

using namespace ggml_cuda_kernels;

template <class op, typename src0_t, typename dst_t>
static void bin_bcast_launch(const struct ggml_tensor * src0, const struct ggml_tensor * src1, const struct ggml_tensor * dst,
                             const src0_t * src0_dd, const float * src1_dd, dst_t * dst_dd, cudaStream_t stream) {
    size_t nb[4], nb0[4], nb1[4];
    ggml_cuda_operand_nb(dst, nb);
    ggml_cuda_operand_nb(src1, nb1);
    if (src0_dd != nullptr) {
        ggml_cuda_operand_nb(src0, nb0);
        for (int i = 0; i < 4; ++i) {
            GGML_ASSERT(src0->ne[i] == dst->ne[i]);
        }
    }
    struct ggml_cuda_bcast_plan plan;
    ggml_cuda_bcast_plan_make(dst->ne, nb, sizeof(dst_t), src0_dd != nullptr ? nb0 : nullptr, sizeof(src0_t),
                              src1->ne, nb1, &plan);
    if (plan.empty) {
        return;
    }
    const bcast_args a = bcast_args_of(plan);

    const dim3 block(plan.block.x, plan.block.y, plan.block.z);
    const dim3 grid(plan.grid.x, plan.grid.y, plan.grid.z);
    if (plan.unravel) {
        k_bin_bcast_unravel<op><<<grid, block, 0, stream>>>(src0_dd, src1_dd, dst_dd, a);
    } else {
        k_bin_bcast<op><<<grid, block, 0, stream>>>(src0_dd, src1_dd, dst_dd, a);
    }
}

// src0 is the first operand (the destination itself, with no data, for REPEAT)
template <class op>
static void ggml_cuda_op_bin_bcast(const struct ggml_tensor * src0, const struct ggml_tensor * src1, const struct ggml_tensor * dst,
                                   const void * src0_dd, const float * src1_dd, void * dst_dd, cudaStream_t stream) {
    GGML_ASSERT(src1->type == GGML_TYPE_F32);
    if (src0->type == GGML_TYPE_F32 && dst->type == GGML_TYPE_F32) {
        bin_bcast_launch<op>(src0, src1, dst, (const float *) src0_dd, src1_dd, (float *) dst_dd, stream);
    } else if (src0->type == GGML_TYPE_F16 && dst->type == GGML_TYPE_F16) {
        bin_bcast_launch<op>(src0, src1, dst, (const half *) src0_dd, src1_dd, (half *) dst_dd, stream);
    } else if (src0->type == GGML_TYPE_F16 && dst->type == GGML_TYPE_F32) {
        bin_bcast_launch<op>(src0, src1, dst, (const half *) src0_dd, src1_dd, (float *) dst_dd, stream);
    } else {
        fprintf(stderr, "%s: unsupported types: dst: %s, src0: %s, src1: %s\n", "ggml_cuda_op_bin_bcast",
                ggml_type_name(dst->type), ggml_type_name(src0->type), ggml_type_name(src1->type));
        GGML_ASSERT(false);
    }
}

void ggml_cuda_op_add(const struct ggml_tensor * src0, const struct ggml_tensor * src1, struct ggml_tensor * dst,
                      const float * src0_ddf, const float * src1_ddf, float * dst_ddf, cudaStream_t main_stream) {
    ggml_cuda_op_bin_bcast<op_add>(src0, src1, dst, src0_ddf, src1_ddf, dst_ddf, main_stream);
}

void ggml_cuda_op_mul(const struct ggml_tensor * src0, const struct ggml_tensor * src1, struct ggml_tensor * dst,
                      const float * src0_ddf, const float * src1_ddf, float * dst_ddf, cudaStream_t main_stream) {
    ggml_cuda_op_bin_bcast<op_mul>(src0, src1, dst, src0_ddf, src1_ddf, dst_ddf, main_stream);
}

void ggml_cuda_op_div(const struct ggml_tensor * src0, const struct ggml_tensor * src1, struct ggml_tensor * dst,
                      const float * src0_ddf, const float * src1_ddf, float * dst_ddf, cudaStream_t main_stream) {
    ggml_cuda_op_bin_bcast<op_div>(src0, src1, dst, src0_ddf, src1_ddf, dst_ddf, main_stream);
}

void ggml_cuda_op_repeat(const struct ggml_tensor * src0, const struct ggml_tensor * src1, struct ggml_tensor * dst,
                         const float * src0_ddf, const float * src1_ddf, float * dst_ddf, cudaStream_t main_stream) {
    (void) src1;
    (void) src1_ddf;
    ggml_cuda_op_bin_bcast<op_repeat>(dst, src0, dst, nullptr, src0_ddf, dst_ddf, main_stream);
}
