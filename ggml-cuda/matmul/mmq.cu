// The quantized matrix-matrix launcher of the driver: this device's rows of a
// quantized weight times a chunk of q8_1 activation columns, by tiles held in
// shared memory (the per-type tile code is kernels/mmq.cuh). One host
// launcher per weight type picks the tile shape from the current device's
// compute capability and the variant with the row check when the rows do
// not fill the last tile.
//
// Device code exists for the architectures the build names; the oldest this
// toolkit builds is 7.5, so the shapes of 6.1 to 6.x are compiled only for
// device code of such an architecture, which this build has none of.

#include "matmul/matmul.cuh"
#include "kernels/common.cuh"
#include "kernels/mmq.cuh"

using namespace ggml_cuda_kernels;

namespace {

// The shared tiles of one thread block, exactly the arrays the type's layout
// names.
template <typename T, int M, int N>
__device__ __forceinline__ mmq_tiles allocate_tiles(void) {
    __shared__ int tile_x_q[mmq_x_q_words<T>(M)];
    __shared__ int tile_x_dm[mmq_x_dm_words<T>(M)];
    __shared__ int tile_y_qs[mmq_y_qs_words(N)];
    __shared__ int tile_y_ds[mmq_y_ds_words(N)];
    mmq_tiles t = { tile_x_q, tile_x_dm, nullptr, nullptr, tile_y_qs, tile_y_ds };
    if constexpr (T::qh_row > 0) {
        __shared__ int tile_x_qh[mmq_x_qh_words<T>(M)];
        t.x_qh = tile_x_qh;
    }
    if constexpr (T::sc_row > 0) {
        __shared__ int tile_x_sc[mmq_x_sc_words<T>(M)];
        t.x_sc = tile_x_sc;
    }
    return t;
}

// the calling thread, its partial sums in registers
template <int K>
struct mmq_device_exec {
    float sum[K];

    template <typename F>
    __device__ __forceinline__ void each(F f) {
        f((int) threadIdx.x, (int) threadIdx.y, sum);
    }
    __device__ __forceinline__ void sync(void) { __syncthreads(); }
};

template <typename T, bool check>
__device__ __forceinline__ void mul_mat_q(const void * __restrict__ vx, const void * __restrict__ vy,
                                          float * __restrict__ dst, const int ncols_x, const int nrows_x,
                                          const int ncols_y, const int nrows_y, const int nrows_dst) {
#if defined(__CUDA_ARCH__) && __CUDA_ARCH__ >= 610
#if __CUDA_ARCH__ >= 700
    constexpr int M = T::m_volta, N = T::n_volta, W = T::w_volta;
#else
    constexpr int M = T::m_pascal, N = T::n_pascal, W = T::w_pascal;
#endif
    static_assert(mmq_tile_bytes<T>(M, N) <= 49152, "tiles beyond the static shared memory of a thread block");
    const mmq_args a = { (const uint8_t *) vx, (const block_q8_1 *) vy, dst, ncols_x, nrows_x, ncols_y, nrows_y, nrows_dst };
    const mmq_tiles t = allocate_tiles<T, M, N>();
    mmq_device_exec<(M / 32) * (N / W)> exec;
#pragma unroll
    for (int i = 0; i < (M / 32) * (N / W); ++i) {
        exec.sum[i] = 0.0f;
    }
    mul_mat_q_tile<T, M, N, W, check>(a, (int) blockIdx.x, (int) blockIdx.y, t, exec);
#else
    // without the 4-way byte dot product there is no body
    (void) vx; (void) vy; (void) dst; (void) ncols_x; (void) nrows_x; (void) ncols_y; (void) nrows_y; (void) nrows_dst;
#endif
}

#define QV_MMQ_KERNEL(name)                                                                                    \
    template <bool check>                                                                                      \
    __global__ void mul_mat_##name(const void * __restrict__ vx, const void * __restrict__ vy,                \
                                   float * __restrict__ dst, const int ncols_x, const int nrows_x,            \
                                   const int ncols_y, const int nrows_y, const int nrows_dst) {               \
        mul_mat_q<mmq_##name, check>(vx, vy, dst, ncols_x, nrows_x, ncols_y, nrows_y, nrows_dst);             \
    }

QV_MMQ_KERNEL(q4_0)
QV_MMQ_KERNEL(q4_1)
QV_MMQ_KERNEL(q5_0)
QV_MMQ_KERNEL(q5_1)
QV_MMQ_KERNEL(q8_0)
QV_MMQ_KERNEL(q2_K)
QV_MMQ_KERNEL(q3_K)
QV_MMQ_KERNEL(q4_K)
QV_MMQ_KERNEL(q5_K)
QV_MMQ_KERNEL(q6_K)

#undef QV_MMQ_KERNEL

// The host launchers: the current device's tile shape (fatal below 6.1,
// where the path choice never sends a product), the grid and the variant.
#define QV_MMQ_LAUNCHER(name, type)                                                                            \
    void ggml_mul_mat_##name##_q8_1_cuda(const void * vx, const void * vy, float * dst, const int ncols_x,     \
                                         const int nrows_x, const int ncols_y, const int nrows_y,             \
                                         const int nrows_dst, cudaStream_t stream) {                          \
        int id;                                                                                                \
        CUDA_CHECK(cudaGetDevice(&id));                                                                        \
        id = ggml_cuda_device_of_ordinal(id);                                                                  \
        GGML_ASSERT(id >= 0);                                                                                  \
        const struct ggml_cuda_mmq_shape shape = ggml_cuda_mmq_shape_for(type, g_device_caps[id].cc);         \
        if (shape.m == 0) {                                                                                    \
            GGML_ASSERT(false);                                                                                \
        }                                                                                                      \
        const struct ggml_cuda_mmq_grid g = ggml_cuda_mmq_grid_for(shape, nrows_x, ncols_y);                  \
        const dim3 block_nums(g.blocks_x, g.blocks_y, 1);                                                      \
        const dim3 block_dims(WARP_SIZE, g.threads_y, 1);                                                      \
        if (g.row_check) {                                                                                     \
            mul_mat_##name<true><<<block_nums, block_dims, 0, stream>>>(vx, vy, dst, ncols_x, nrows_x,        \
                                                                       ncols_y, nrows_y, nrows_dst);          \
        } else {                                                                                               \
            mul_mat_##name<false><<<block_nums, block_dims, 0, stream>>>(vx, vy, dst, ncols_x, nrows_x,       \
                                                                        ncols_y, nrows_y, nrows_dst);         \
        }                                                                                                      \
    }

QV_MMQ_LAUNCHER(q4_0, GGML_TYPE_Q4_0)
QV_MMQ_LAUNCHER(q4_1, GGML_TYPE_Q4_1)
QV_MMQ_LAUNCHER(q5_0, GGML_TYPE_Q5_0)
QV_MMQ_LAUNCHER(q5_1, GGML_TYPE_Q5_1)
QV_MMQ_LAUNCHER(q8_0, GGML_TYPE_Q8_0)
QV_MMQ_LAUNCHER(q2_K, GGML_TYPE_Q2_K)
QV_MMQ_LAUNCHER(q3_K, GGML_TYPE_Q3_K)
QV_MMQ_LAUNCHER(q4_K, GGML_TYPE_Q4_K)
QV_MMQ_LAUNCHER(q5_K, GGML_TYPE_Q5_K)
QV_MMQ_LAUNCHER(q6_K, GGML_TYPE_Q6_K)

#undef QV_MMQ_LAUNCHER

} // namespace

void ggml_cuda_op_mul_mat_q(const struct ggml_tensor * src0, const struct ggml_tensor * src1, struct ggml_tensor * dst,
                            const char * src0_dd_i, const float * src1_ddf_i, const char * src1_ddq_i,
                            float * dst_dd_i, const int64_t row_low, const int64_t row_high,
                            const int64_t src1_ncols, const int64_t src1_padded_col_size, cudaStream_t stream) {
    const int64_t ne00 = src0->ne[0];
    const int64_t ne10 = src1->ne[0];
    GGML_ASSERT(ne10 % QK8_1 == 0);
    const int64_t ne0 = dst->ne[0];
    const int64_t row_diff = row_high - row_low;

    int id;
    CUDA_CHECK(cudaGetDevice(&id));
    id = ggml_cuda_device_of_ordinal(id);
    GGML_ASSERT(id >= 0);

    // the main device holds the whole result of a GPU node
    const int64_t nrows_dst = ggml_cuda_mul_mat_ldc(dst->backend == GGML_BACKEND_GPU, id == g_main_device, ne0, row_diff);

    const void * x = src0_dd_i;
    const void * y = src1_ddq_i;
    const int nx = (int) ne00, rx = (int) row_diff, cy = (int) src1_ncols, ry = (int) src1_padded_col_size;
    const int ld = (int) nrows_dst;
    switch (src0->type) {
        case GGML_TYPE_Q4_0: ggml_mul_mat_q4_0_q8_1_cuda(x, y, dst_dd_i, nx, rx, cy, ry, ld, stream); break;
        case GGML_TYPE_Q4_1: ggml_mul_mat_q4_1_q8_1_cuda(x, y, dst_dd_i, nx, rx, cy, ry, ld, stream); break;
        case GGML_TYPE_Q5_0: ggml_mul_mat_q5_0_q8_1_cuda(x, y, dst_dd_i, nx, rx, cy, ry, ld, stream); break;
        case GGML_TYPE_Q5_1: ggml_mul_mat_q5_1_q8_1_cuda(x, y, dst_dd_i, nx, rx, cy, ry, ld, stream); break;
        case GGML_TYPE_Q8_0: ggml_mul_mat_q8_0_q8_1_cuda(x, y, dst_dd_i, nx, rx, cy, ry, ld, stream); break;
        case GGML_TYPE_Q2_K: ggml_mul_mat_q2_K_q8_1_cuda(x, y, dst_dd_i, nx, rx, cy, ry, ld, stream); break;
        case GGML_TYPE_Q3_K: ggml_mul_mat_q3_K_q8_1_cuda(x, y, dst_dd_i, nx, rx, cy, ry, ld, stream); break;
        case GGML_TYPE_Q4_K: ggml_mul_mat_q4_K_q8_1_cuda(x, y, dst_dd_i, nx, rx, cy, ry, ld, stream); break;
        case GGML_TYPE_Q5_K: ggml_mul_mat_q5_K_q8_1_cuda(x, y, dst_dd_i, nx, rx, cy, ry, ld, stream); break;
        case GGML_TYPE_Q6_K: ggml_mul_mat_q6_K_q8_1_cuda(x, y, dst_dd_i, nx, rx, cy, ry, ld, stream); break;
        default: GGML_ASSERT(false); break;
    }
    (void) src1_ddf_i;
}
