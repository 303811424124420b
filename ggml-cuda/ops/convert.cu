// Conversions: the per-type converters to F16 and F32, row gathering
// (GET_ROWS) and the copy of CPY, DUP and CONT with its F32 to F16, Q8_0,
// Q4_0 and Q4_1 conversions.
//
// What each thread computes is kernels/copy.cuh, shared with the host tests
// that hold it to the CPU's nodes; the kernels here launch it.

#include "ops/ops.cuh"
#include "kernels/common.cuh"
#include "kernels/copy.cuh"
#include "ggml-quants.h"

#include <cfloat>
#include <climits>
#include <cstdio>

// the CPU's iq2_xxs lattice and sign tables (quants/iq2-tables.cpp)
extern const uint64_t iq2_xxs_grid[256];
extern const uint8_t  iq2_xxs_signs[128];

namespace ggml_cuda_kernels {

// device copies of the iq2_xxs tables, filled per device before first use
static __constant__ uint64_t kgrid_iq2xxs[256];
static __constant__ uint8_t  ksigns_iq2xs[128];

template <typename T> static __device__ __forceinline__ T from_float(float v);
template <> __device__ __forceinline__ float from_float<float>(float v) { return v; }
template <> __device__ __forceinline__ half  from_float<half>(float v)  { return __float2half_rn(v); }

// the element type a kernel of the shared code reads or writes for a
// launcher's type: a half as its bits
template <typename T> struct hd_elem { typedef T type; };
template <> struct hd_elem<half> { typedef uint16_t type; };

// src_t, dst_t: float or uint16_t
template <typename src_t, typename dst_t>
static __global__ void convert_unary(const src_t * x, dst_t * y, int64_t k) {
    convert_element(x, y, k, (int64_t) blockIdx.x * blockDim.x + threadIdx.x);
}

// two values per thread: the quant position's pair of a 32-value block
template <int qr, decode_pair_t decode, int bytes, typename dst_t>
static __global__ void dequantize_block(const uint8_t * x, dst_t * y, int64_t k) {
    dequantize_pair_thread<qr, decode, bytes>(x, (typename hd_elem<dst_t>::type *) y, k,
                                              (int64_t) blockIdx.x * blockDim.x + threadIdx.x);
}

// one super-block of 256 values per thread block
template <decode_value_t decode, int bytes, typename dst_t>
static __global__ void dequantize_block_k(const uint8_t * x, dst_t * y) {
    dequantize_super_block_thread<decode, bytes>(x, (typename hd_elem<dst_t>::type *) y, blockIdx.x, threadIdx.x,
                                                 blockDim.x);
}

template <typename dst_t>
static __global__ void dequantize_block_iq2_xxs(const uint8_t * x, dst_t * y) {
    const int64_t ib = blockIdx.x;
    const uint8_t * b = x + ib * QV_IQ2_XXS_BYTES;
    for (int v = threadIdx.x; v < 256; v += blockDim.x) {
        y[256 * ib + v] = from_float<dst_t>(decode_iq2_xxs(b, v, kgrid_iq2xxs, ksigns_iq2xs));
    }
}

} // namespace ggml_cuda_kernels

using namespace ggml_cuda_kernels;

// ---------------------------------------------------------------------------
// Converters

template <typename src_t, typename dst_t>
static void convert_unary_cuda(const void * x, dst_t * y, int k, cudaStream_t stream) {
    if (k <= 0) {
        return;
    }
    convert_unary<<<(k + 255) / 256, 256, 0, stream>>>((const typename hd_elem<src_t>::type *) x,
                                                       (typename hd_elem<dst_t>::type *) y, (int64_t) k);
}

template <int qr, decode_pair_t decode, int bytes, typename dst_t>
static void dequantize_block_cuda(const void * x, dst_t * y, int k, cudaStream_t stream) {
    if (k <= 0) {
        return;
    }
    dequantize_block<qr, decode, bytes, dst_t><<<(k + 511) / 512, 256, 0, stream>>>((const uint8_t *) x, y, (int64_t) k);
}

template <decode_value_t decode, int bytes, int threads, typename dst_t>
static void dequantize_block_k_cuda(const void * x, dst_t * y, int k, cudaStream_t stream) {
    if (k / 256 <= 0) {
        return;
    }
    dequantize_block_k<decode, bytes, dst_t><<<k / 256, threads, 0, stream>>>((const uint8_t *) x, y);
}

// the tables are copied to each device once, on the first iq2_xxs conversion there
static void iq2_xxs_tables_upload(cudaStream_t stream) {
    static bool uploaded[GGML_CUDA_MAX_DEVICES] = {};
    int ordinal;
    CUDA_CHECK(cudaGetDevice(&ordinal));
    const int id = ggml_cuda_device_of_ordinal(ordinal);
    GGML_ASSERT(id >= 0);
    if (uploaded[id]) {
        return;
    }
    CUDA_CHECK(cudaMemcpyToSymbolAsync(kgrid_iq2xxs, iq2_xxs_grid, sizeof(kgrid_iq2xxs), 0, cudaMemcpyHostToDevice, stream));
    CUDA_CHECK(cudaMemcpyToSymbolAsync(ksigns_iq2xs, iq2_xxs_signs, sizeof(ksigns_iq2xs), 0, cudaMemcpyHostToDevice, stream));
    CUDA_CHECK(cudaStreamSynchronize(stream));
    uploaded[id] = true;
}

template <typename dst_t>
static void dequantize_iq2_xxs_cuda(const void * x, dst_t * y, int k, cudaStream_t stream) {
    if (k / 256 <= 0) {
        return;
    }
    iq2_xxs_tables_upload(stream);
    dequantize_block_iq2_xxs<dst_t><<<k / 256, 32, 0, stream>>>((const uint8_t *) x, y);
}

template <typename dst_t>
static void (*converter_for_type(enum ggml_type type))(const void *, dst_t *, int, cudaStream_t) {
    switch (type) {
        case GGML_TYPE_Q4_0:    return dequantize_block_cuda<2, decode_pair_q4_0, QV_Q4_0_BYTES, dst_t>;
        case GGML_TYPE_Q4_1:    return dequantize_block_cuda<2, decode_pair_q4_1, QV_Q4_1_BYTES, dst_t>;
        case GGML_TYPE_Q5_0:    return dequantize_block_cuda<2, decode_pair_q5_0, QV_Q5_0_BYTES, dst_t>;
        case GGML_TYPE_Q5_1:    return dequantize_block_cuda<2, decode_pair_q5_1, QV_Q5_1_BYTES, dst_t>;
        case GGML_TYPE_Q8_0:    return dequantize_block_cuda<1, decode_pair_q8_0, QV_Q8_0_BYTES, dst_t>;
        case GGML_TYPE_Q2_K:    return dequantize_block_k_cuda<decode_q2_K, QV_Q2_K_BYTES, 64, dst_t>;
        case GGML_TYPE_Q3_K:    return dequantize_block_k_cuda<decode_q3_K, QV_Q3_K_BYTES, 64, dst_t>;
        case GGML_TYPE_Q4_K:    return dequantize_block_k_cuda<decode_q4_K, QV_Q4_K_BYTES, 32, dst_t>;
        case GGML_TYPE_Q5_K:    return dequantize_block_k_cuda<decode_q5_K, QV_Q5_K_BYTES, 64, dst_t>;
        case GGML_TYPE_Q6_K:    return dequantize_block_k_cuda<decode_q6_K, QV_Q6_K_BYTES, 64, dst_t>;
        case GGML_TYPE_IQ2_XXS: return dequantize_iq2_xxs_cuda<dst_t>;
        default:                return nullptr;
    }
}

to_fp16_cuda_t ggml_cuda_to_fp16_for_type(enum ggml_type type) {
    if (type == GGML_TYPE_F32) {
        return convert_unary_cuda<float, half>;
    }
    return converter_for_type<half>(type);
}

to_fp32_cuda_t ggml_cuda_to_fp32_for_type(enum ggml_type type) {
    if (type == GGML_TYPE_F16) {
        return convert_unary_cuda<half, float>;
    }
    return converter_for_type<float>(type);
}

// ---------------------------------------------------------------------------
// GET_ROWS

template <typename src_t>
static __global__ void k_get_rows_float(const src_t * src0, const int32_t * src1, float * dst, const get_rows_args a) {
    const int64_t i00 = (int64_t) blockIdx.x * blockDim.x + threadIdx.x;
    if (i00 >= a.ne00) {
        return;
    }
    for (int64_t i10 = blockIdx.y; i10 < a.ne10; i10 += gridDim.y) {
        for (int64_t z = blockIdx.z; z < a.ne11 * a.ne12; z += gridDim.z) {
            get_rows_float_element(src0, src1, dst, a, i00, i10, z);
        }
    }
}

template <int qr, decode_pair_t decode, int bytes>
static __global__ void k_get_rows(const uint8_t * src0, const int32_t * src1, float * dst, const get_rows_args a) {
    const int64_t i00 = 2 * ((int64_t) blockIdx.x * blockDim.x + threadIdx.x);
    if (i00 >= a.ne00) {
        return;
    }
    for (int64_t i10 = blockIdx.y; i10 < a.ne10; i10 += gridDim.y) {
        for (int64_t z = blockIdx.z; z < a.ne11 * a.ne12; z += gridDim.z) {
            get_rows_pair<qr, decode, bytes>(src0, src1, dst, a, i00, i10, z);
        }
    }
}

template <int qr, decode_pair_t decode, int bytes>
static void get_rows_q(const void * src0, const int32_t * src1, float * dst, const get_rows_args & a, cudaStream_t stream) {
    const dim3 grid((unsigned) ((a.ne00 + 511) / 512), ggml_cuda_grid_cap(a.ne10), ggml_cuda_grid_cap(a.ne11 * a.ne12));
    k_get_rows<qr, decode, bytes><<<grid, 256, 0, stream>>>((const uint8_t *) src0, src1, dst, a);
}

template <typename src_t>
static void get_rows_float(const void * src0, const int32_t * src1, float * dst, const get_rows_args & a, cudaStream_t stream) {
    const dim3 grid((unsigned) ((a.ne00 + 255) / 256), ggml_cuda_grid_cap(a.ne10), ggml_cuda_grid_cap(a.ne11 * a.ne12));
    k_get_rows_float<src_t><<<grid, 256, 0, stream>>>((const src_t *) src0, src1, dst, a);
}

void ggml_cuda_op_get_rows(const struct ggml_tensor * src0, const struct ggml_tensor * src1, struct ggml_tensor * dst,
                           const float * src0_ddf, const float * src1_ddf, float * dst_ddf, cudaStream_t main_stream) {
    GGML_ASSERT(src1->type == GGML_TYPE_I32);
    GGML_ASSERT(dst->type == GGML_TYPE_F32);
    GGML_ASSERT(src0->nb[0] == ggml_type_size(src0->type));
    GGML_ASSERT(src1->nb[0] == ggml_type_size(src1->type));
    GGML_ASSERT(dst->nb[0] == ggml_type_size(dst->type));

    const get_rows_args a = get_rows_args_of(src0, src1, dst);

    const int32_t * idx = (const int32_t *) src1_ddf;
    const bool empty = a.ne00 <= 0 || a.ne10 <= 0 || a.ne11 <= 0 || a.ne12 <= 0;

    switch (src0->type) {
        case GGML_TYPE_F32:
            if (!empty) get_rows_float<float>(src0_ddf, idx, dst_ddf, a, main_stream);
            break;
        case GGML_TYPE_F16:
            if (!empty) get_rows_float<uint16_t>(src0_ddf, idx, dst_ddf, a, main_stream);
            break;
        case GGML_TYPE_Q4_0:
        case GGML_TYPE_Q4_1:
        case GGML_TYPE_Q5_0:
        case GGML_TYPE_Q5_1:
        case GGML_TYPE_Q8_0: {
            const int64_t ne00 = a.ne00;
            GGML_ASSERT(ne00 % 2 == 0);
            if (empty) {
                break;
            }
            switch (src0->type) {
                case GGML_TYPE_Q4_0: get_rows_q<2, decode_pair_q4_0, QV_Q4_0_BYTES>(src0_ddf, idx, dst_ddf, a, main_stream); break;
                case GGML_TYPE_Q4_1: get_rows_q<2, decode_pair_q4_1, QV_Q4_1_BYTES>(src0_ddf, idx, dst_ddf, a, main_stream); break;
                case GGML_TYPE_Q5_0: get_rows_q<2, decode_pair_q5_0, QV_Q5_0_BYTES>(src0_ddf, idx, dst_ddf, a, main_stream); break;
                case GGML_TYPE_Q5_1: get_rows_q<2, decode_pair_q5_1, QV_Q5_1_BYTES>(src0_ddf, idx, dst_ddf, a, main_stream); break;
                default:             get_rows_q<1, decode_pair_q8_0, QV_Q8_0_BYTES>(src0_ddf, idx, dst_ddf, a, main_stream); break;
            }
            break;
        }
        default:
            fprintf(stderr, "%s: unsupported type: %s\n", "ggml_cuda_op_get_rows", ggml_type_name(src0->type));
            GGML_ASSERT(false);
    }
}

// ---------------------------------------------------------------------------
// CPY

template <cpy_1_t cpy_1>
static __global__ void cpy_f32_f16(const char * x, char * y, const cpy_args a) {
    cpy_element<cpy_1>(x, y, a, (int64_t) blockIdx.x * blockDim.x + threadIdx.x);
}

template <cpy_blck_t cpy_blck>
static __global__ void cpy_f32_q(const char * x, char * y, const cpy_args a) {
    cpy_block<cpy_blck>(x, y, a, (int64_t) blockIdx.x * blockDim.x + threadIdx.x);
}

void ggml_cuda_cpy(const struct ggml_tensor * src0, const struct ggml_tensor * src1, struct ggml_tensor * dst) {
    (void) dst;
    const int64_t ne = ggml_nelements(src0);
    GGML_ASSERT(ne == ggml_nelements(src1));
    GGML_ASSERT(src0->backend == GGML_BACKEND_GPU);
    GGML_ASSERT(src1->backend == GGML_BACKEND_GPU);

    const cpy_args a = cpy_args_of(src0, src1);

    ggml_cuda_set_device(g_main_device);
    cudaStream_t main_stream = g_cudaStreams[g_main_device][0];

    const struct ggml_cuda_tensor_extra * src0_extra = (const struct ggml_cuda_tensor_extra *) src0->extra;
    const struct ggml_cuda_tensor_extra * src1_extra = (const struct ggml_cuda_tensor_extra *) src1->extra;
    const char * x = (const char *) src0_extra->data_device[g_main_device];
    char * y = (char *) src1_extra->data_device[g_main_device];

    const enum ggml_type t0 = src0->type;
    const enum ggml_type t1 = src1->type;
    const unsigned blocks_1 = (unsigned) ((ne + 31) / 32);
    if (t0 == t1 && ggml_is_contiguous(src0) && ggml_is_contiguous(src1) && t0 != GGML_TYPE_F32 && t0 != GGML_TYPE_F16) {
        // a packed copy of a type no element kernel converts: the bytes as they are
        if (ne > 0) CUDA_CHECK(cudaMemcpyAsync(y, x, ggml_nbytes(src0), cudaMemcpyDeviceToDevice, main_stream));
    } else if (t0 == GGML_TYPE_F32 && t1 == GGML_TYPE_F32) {
        if (ne > 0) cpy_f32_f16<cpy_1_f32_f32><<<blocks_1, 32, 0, main_stream>>>(x, y, a);
    } else if (t0 == GGML_TYPE_F32 && t1 == GGML_TYPE_F16) {
        if (ne > 0) cpy_f32_f16<cpy_1_f32_f16><<<blocks_1, 32, 0, main_stream>>>(x, y, a);
    } else if (t0 == GGML_TYPE_F16 && t1 == GGML_TYPE_F16) {
        if (ne > 0) cpy_f32_f16<cpy_1_f16_f16><<<blocks_1, 32, 0, main_stream>>>(x, y, a);
    } else if (t0 == GGML_TYPE_F32 && t1 == GGML_TYPE_Q8_0) {
        GGML_ASSERT(ne % QK8_0 == 0);
        if (ne > 0) cpy_f32_q<cpy_blck_f32_q8_0><<<(unsigned) (ne / 32), 1, 0, main_stream>>>(x, y, a);
    } else if (t0 == GGML_TYPE_F32 && t1 == GGML_TYPE_Q4_0) {
        GGML_ASSERT(ne % QK4_0 == 0);
        if (ne > 0) cpy_f32_q<cpy_blck_f32_q4_0><<<(unsigned) (ne / 32), 1, 0, main_stream>>>(x, y, a);
    } else if (t0 == GGML_TYPE_F32 && t1 == GGML_TYPE_Q4_1) {
        GGML_ASSERT(ne % QK4_1 == 0);
        if (ne > 0) cpy_f32_q<cpy_blck_f32_q4_1><<<(unsigned) (ne / 32), 1, 0, main_stream>>>(x, y, a);
    } else {
        fprintf(stderr, "%s: unsupported type combination (%s to %s)\n", "ggml_cuda_cpy",
                ggml_type_name(t0), ggml_type_name(t1));
        GGML_ASSERT(false);
    }
}

void ggml_cuda_dup(const struct ggml_tensor * src0, const struct ggml_tensor * src1, struct ggml_tensor * dst) {
    (void) src1;
    ggml_cuda_cpy(src0, dst, nullptr);
}
