// Broadcast binary operations: ADD, MUL, DIV and REPEAT.

#include "ops/ops.cuh"
#include "kernels/functors.cuh"

#include <cstdio>

namespace ggml_cuda_kernels {

struct bcast_args {
    int64_t ne0, ne1, ne2, ne3;
    int64_t ne10, ne11, ne12, ne13;
    int64_t s1, s2, s3;    // destination
    int64_t s01, s02, s03; // first operand
    int64_t s11, s12, s13; // second operand
};

template <typename T> static __device__ __forceinline__ T bcast_from_float(float v);
template <> __device__ __forceinline__ float bcast_from_float<float>(float v) { return v; }
template <> __device__ __forceinline__ half  bcast_from_float<half>(float v)  { return __float2half_rn(v); }

static __device__ __forceinline__ float bcast_to_float(float v) { return v; }
static __device__ __forceinline__ float bcast_to_float(half v)  { return __half2float(v); }

template <class op, typename src0_t, typename dst_t>
static __device__ __forceinline__ void bcast_row(const src0_t * src0, const float * src1, dst_t * dst, const bcast_args & a,
                                                 int64_t i0, int64_t i0_step, int64_t i1, int64_t i2, int64_t i3) {
    const int64_t i11 = i1 % a.ne11;
    const int64_t i12 = i2 % a.ne12;
    const int64_t i13 = i3 % a.ne13;
    const int64_t o  = i1 * a.s1 + i2 * a.s2 + i3 * a.s3;
    const int64_t o0 = i1 * a.s01 + i2 * a.s02 + i3 * a.s03;
    const int64_t o1 = i11 * a.s11 + i12 * a.s12 + i13 * a.s13;
    for (; i0 < a.ne0; i0 += i0_step) {
        const float x = src0 ? bcast_to_float(src0[o0 + i0]) : 0.0f;
        const float y = src1[o1 + i0 % a.ne10];
        dst[o + i0] = bcast_from_float<dst_t>(op()(x, y));
    }
}

template <class op, typename src0_t, typename dst_t>
static __global__ void k_bin_bcast(const src0_t * src0, const float * src1, dst_t * dst, const bcast_args a) {
    const int64_t i0 = (int64_t) blockIdx.x * blockDim.x + threadIdx.x;
    const int64_t z  = (int64_t) blockIdx.z * blockDim.z + threadIdx.z;
    const int64_t i2 = z / a.ne3;
    const int64_t i3 = z % a.ne3;
    if (i0 >= a.ne0 || i2 >= a.ne2 || i3 >= a.ne3) {
        return;
    }
    // rows beyond the capped grid are looped
    for (int64_t i1 = (int64_t) blockIdx.y * blockDim.y + threadIdx.y; i1 < a.ne1; i1 += (int64_t) blockDim.y * gridDim.y) {
        bcast_row<op>(src0, src1, dst, a, i0, (int64_t) blockDim.x * gridDim.x, i1, i2, i3);
    }
}

template <class op, typename src0_t, typename dst_t>
static __global__ void k_bin_bcast_unravel(const src0_t * src0, const float * src1, dst_t * dst, const bcast_args a) {
    const int64_t n = a.ne0 * a.ne1 * a.ne2 * a.ne3;
    for (int64_t i = (int64_t) blockIdx.x * blockDim.x + threadIdx.x; i < n; i += (int64_t) blockDim.x * gridDim.x) {
        const int64_t i3 = i / (a.ne2 * a.ne1 * a.ne0);
        const int64_t i2 = (i / (a.ne1 * a.ne0)) % a.ne2;
        const int64_t i1 = (i / a.ne0) % a.ne1;
        const int64_t i0 = i % a.ne0;
        bcast_row<op>(src0, src1, dst, a, i0, a.ne0, i1, i2, i3);
    }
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
    bcast_args a;
    a.ne0 = plan.ne[0];   a.ne1 = plan.ne[1];   a.ne2 = plan.ne[2];   a.ne3 = plan.ne[3];
    a.ne10 = plan.ne1[0]; a.ne11 = plan.ne1[1]; a.ne12 = plan.ne1[2]; a.ne13 = plan.ne1[3];
    a.s1 = plan.s[1];     a.s2 = plan.s[2];     a.s3 = plan.s[3];
    a.s01 = plan.s0[1];   a.s02 = plan.s0[2];   a.s03 = plan.s0[3];
    a.s11 = plan.s1[1];   a.s12 = plan.s1[2];   a.s13 = plan.s1[3];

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
