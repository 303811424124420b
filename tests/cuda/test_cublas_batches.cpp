// The host side of the cuBLAS products: the launcher's precision path, the
// operands' conversion to halves (floats and quantized weights), and the batched product's GEMM form with
// its pointer arrays, run here with a plain GEMM in place of cuBLAS (the
// pointer kernel's body over its grid, the converters' bodies over theirs)
// against the CPU backend's product of the same tensors.

#include "kernels/batched.cuh"
#include "kernels/copy.cuh"
#include "matmul/cublas-plan.h"
#include "ggml-quants.h"
#include "cpu-graph.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

using namespace ggml_cuda_kernels;

namespace {

// C (m × n, leading dimension ldc) = Aᵀ · B for column-major half matrices
// A (k × m, lda) and B (k × n, ldb), as the GEMM calls ask (CUBLAS_OP_T,
// CUBLAS_OP_N); sums in double, stored as halves or floats. mag receives
// the sum of the products' magnitudes at the same places.
void gemm_tn(const uint16_t * a, const uint16_t * b, void * c, bool c_half, float * mag, const ggml_cuda_batched_plan & p) {
    for (int64_t j = 0; j < p.n; ++j) {
        for (int64_t i = 0; i < p.m; ++i) {
            double s = 0.0, m = 0.0;
            for (int64_t l = 0; l < p.k; ++l) {
                const double v = (double) hd_half_to_float(a[l + i * p.lda]) * hd_half_to_float(b[l + j * p.ldb]);
                s += v;
                m += std::fabs(v);
            }
            const int64_t at = i + j * p.ldc;
            if (c_half) {
                ((uint16_t *) c)[at] = hd_float_to_half((float) s);
            } else {
                ((float *) c)[at] = (float) s;
            }
            mag[at] = (float) m;
        }
    }
}

} // namespace

// Every half and a spread of floats (ties between halves, subnormal halves,
// values beyond the largest half) convert as the CPU's row converters do.
TEST(CudaCublasOperands, HalfConversionsMatchTheCpuRows) {
    ggml_free(cpu_graph_context(1 << 16)); // fills the CPU's half-precision table
    std::vector<uint16_t> h(65536);
    for (uint32_t i = 0; i < 65536; ++i) {
        h[i] = (uint16_t) i;
    }
    std::vector<float> want(65536), got(65536);
    ggml_fp16_to_fp32_row((const ggml_fp16_t *) h.data(), want.data(), 65536);
    for (int64_t i = 0; i < 65536; ++i) {
        convert_element(h.data(), got.data(), 65536, i);
    }
    for (int i = 0; i < 65536; ++i) {
        if (std::isnan(want[i])) {
            ASSERT_TRUE(std::isnan(got[i])) << i;
        } else {
            ASSERT_EQ(memcmp(&got[i], &want[i], sizeof(float)), 0) << i;
        }
    }

    std::mt19937 rng(2);
    std::vector<float> f;
    for (int e = -30; e <= 17; ++e) {
        const float base = std::ldexp(1.0f, e);
        f.push_back(base);
        f.push_back(-base * (1.0f + 1.0f / 2048.0f)); // a tie between two halves
        f.push_back(base * (1.0f + 3.0f / 2048.0f));  // a tie, rounding up
        f.push_back(base * (1.0f + (float) (rng() % 1000) / 1000.0f));
    }
    f.push_back(65520.0f); // rounds to infinity
    f.push_back(-0.0f);
    std::vector<uint16_t> hw(f.size()), hg(f.size() + 1, 0xFFFF);
    ggml_fp32_to_fp16_row(f.data(), (ggml_fp16_t *) hw.data(), (int64_t) f.size());
    for (int64_t i = 0; i < 256; ++i) { // one block of 256 threads, the last ones idle
        convert_element(f.data(), hg.data(), (int64_t) f.size(), i);
    }
    for (size_t i = 0; i < f.size(); ++i) {
        EXPECT_EQ(hg[i], hw[i]) << f[i];
    }
    EXPECT_EQ(hg[f.size()], 0xFFFF);
}

// Quantized weights expanded to halves for the half-precision GEMM: the
// converters' threads over their grids (pairs: 256 threads per 512 values,
// the last block partial; super-blocks: one block of 64, or 32 for q4_K,
// threads each) give the CPU's dequantized values rounded to half.
TEST(CudaCublasOperands, QuantizedWeightsExpandToTheCpuValuesInHalves) {
    const struct {
        enum ggml_type type;
        void (*pair)(const uint8_t *, uint16_t *, int64_t, int64_t);
        void (*super_block)(const uint8_t *, uint16_t *, int64_t, int, int);
        int threads;
    } cases[] = {
        { GGML_TYPE_Q4_0, dequantize_pair_thread<2, decode_pair_q4_0, QV_Q4_0_BYTES, uint16_t>, nullptr, 0 },
        { GGML_TYPE_Q4_1, dequantize_pair_thread<2, decode_pair_q4_1, QV_Q4_1_BYTES, uint16_t>, nullptr, 0 },
        { GGML_TYPE_Q5_0, dequantize_pair_thread<2, decode_pair_q5_0, QV_Q5_0_BYTES, uint16_t>, nullptr, 0 },
        { GGML_TYPE_Q5_1, dequantize_pair_thread<2, decode_pair_q5_1, QV_Q5_1_BYTES, uint16_t>, nullptr, 0 },
        { GGML_TYPE_Q8_0, dequantize_pair_thread<1, decode_pair_q8_0, QV_Q8_0_BYTES, uint16_t>, nullptr, 0 },
        { GGML_TYPE_Q2_K, nullptr, dequantize_super_block_thread<decode_q2_K, QV_Q2_K_BYTES, uint16_t>, 64 },
        { GGML_TYPE_Q3_K, nullptr, dequantize_super_block_thread<decode_q3_K, QV_Q3_K_BYTES, uint16_t>, 64 },
        { GGML_TYPE_Q4_K, nullptr, dequantize_super_block_thread<decode_q4_K, QV_Q4_K_BYTES, uint16_t>, 32 },
        { GGML_TYPE_Q5_K, nullptr, dequantize_super_block_thread<decode_q5_K, QV_Q5_K_BYTES, uint16_t>, 64 },
        { GGML_TYPE_Q6_K, nullptr, dequantize_super_block_thread<decode_q6_K, QV_Q6_K_BYTES, uint16_t>, 64 },
    };
    ggml_free(cpu_graph_context(1 << 16)); // fills the CPU's half-precision table
    const int64_t k = 5 * 256; // three blocks of 256 threads (512 values each), the last partial
    std::mt19937 rng(6);
    std::uniform_real_distribution<float> dist(-3.0f, 3.0f);
    std::vector<float> x(k), deq(k);
    for (auto & v : x) {
        v = dist(rng);
    }
    for (const auto & c : cases) {
        SCOPED_TRACE(ggml_type_name(c.type));
        std::vector<uint8_t> q(ggml_row_size(c.type, k));
        ggml_internal_get_type_traits(c.type).from_float(x.data(), q.data(), (int) k);
        ggml_internal_get_type_traits(c.type).to_float(q.data(), deq.data(), (int) k);
        std::vector<uint16_t> want(k), got(k, 0x7E00);
        ggml_fp32_to_fp16_row(deq.data(), (ggml_fp16_t *) want.data(), k);
        if (c.pair) {
            for (int64_t t = 0; t < 256 * ((k + 511) / 512); ++t) {
                c.pair(q.data(), got.data(), k, t);
            }
        } else {
            for (int64_t ib = 0; ib < k / 256; ++ib) {
                for (int tx = 0; tx < c.threads; ++tx) {
                    c.super_block(q.data(), got.data(), ib, tx, c.threads);
                }
            }
        }
        for (int64_t i = 0; i < k; ++i) {
            ASSERT_EQ(got[i], want[i]) << "value " << i;
        }
    }
}

TEST(CudaCublasOperands, HalfPathNeedsTensorCoresAllRowsAndDefaultPrecision) {
    struct ggml_init_params params = { 1 << 20, nullptr, true };
    struct ggml_context * ctx = ggml_init(params);
    struct ggml_tensor * f16 = ggml_new_tensor_2d(ctx, GGML_TYPE_F16, 64, 32);
    struct ggml_tensor * q4 = ggml_new_tensor_2d(ctx, GGML_TYPE_Q4_0, 64, 32);
    struct ggml_tensor * f32 = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 64, 32);
    struct ggml_tensor * view = ggml_transpose(ctx, ggml_new_tensor_2d(ctx, GGML_TYPE_F16, 32, 64));
    const struct {
        const char * what;
        int cc;
        struct ggml_tensor * src0;
        int64_t row_diff;
        int32_t prec;
        bool half;
    } cases[] = {
        { "f16 on 7.0", 700, f16, 32, 0, true },
        { "q4_0 on 8.6", 860, q4, 32, 0, true },
        { "f16 on 6.1", 610, f16, 32, 0, false },
        { "f32 weights", 860, f32, 32, 0, false },
        { "transposed view", 860, view, 32, 0, false },
        { "half of the rows", 860, q4, 16, 0, false },
        { "single precision asked", 750, f16, 32, 1, false },
    };
    for (const auto & c : cases) {
        EXPECT_EQ(ggml_cuda_cublas_half_path(c.cc, c.src0, c.row_diff, c.prec), c.half) << c.what;
    }
    ggml_free(ctx);
}

// K · Q products of F16 keys with F32 or F16 queries: one strided GEMM for
// as many key heads as query heads, packed (in one plane or two); pointer
// arrays for 2 key heads against 8 query heads (head i12 pairs with key head
// i12 / 4) in two planes against one or two of the keys (plane i13 with
// plane i13 / r3), for 2 key planes against 4 query planes, for one key
// plane against two query planes of as many heads, and for queries permuted
// out of their packed order. Results in halves (converted to floats after)
// or straight in floats. The CPU rounds the queries to halves as well; the
// remaining difference is the result's rounding to half and the sums' order,
// within 2^-10 of the sum of magnitudes.
TEST(CudaCublasBatched, GemmFormsAndPointerArraysGiveTheCpuProducts) {
    const struct {
        const char * what;
        int64_t ne02, ne03, ne12, ne13;
        enum ggml_type src1_type;
        bool permuted, f32_result, strided;
    } cases[] = {
        { "4 against 4 heads", 4, 1, 4, 1, GGML_TYPE_F32, false, false, true },
        { "4 against 4 heads, f32 result", 4, 1, 4, 1, GGML_TYPE_F32, false, true, true },
        { "4 against 4 f16 heads", 4, 1, 4, 1, GGML_TYPE_F16, false, false, true },
        { "2 against 8 heads, 2 planes against 1", 2, 1, 8, 2, GGML_TYPE_F32, false, false, false },
        { "2 against 8 heads, f32 result", 2, 1, 8, 2, GGML_TYPE_F32, false, true, false },
        { "3 heads in 2 planes against the same", 3, 2, 3, 2, GGML_TYPE_F32, false, false, true },
        { "2 against 8 heads, 2 planes against 2", 2, 2, 8, 2, GGML_TYPE_F32, false, false, false },
        { "2 planes against 4, f32 result", 2, 2, 4, 4, GGML_TYPE_F32, false, true, false },
        { "3 heads, 1 plane against 2", 3, 1, 3, 2, GGML_TYPE_F32, false, false, false },
        { "permuted queries in 2 planes", 3, 2, 3, 2, GGML_TYPE_F32, true, false, false },
        { "permuted queries", 3, 1, 3, 1, GGML_TYPE_F32, true, false, false },
    };
    const int64_t k = 64, m = 12, n = 5;
    std::mt19937 rng(8);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    for (const auto & c : cases) {
        SCOPED_TRACE(c.what);
        struct ggml_context * ctx = cpu_graph_context(8 << 20);
        struct ggml_tensor * src0 = ggml_new_tensor_4d(ctx, GGML_TYPE_F16, k, m, c.ne02, c.ne03);
        for (int64_t i = 0; i < ggml_nelements(src0); ++i) {
            ((ggml_fp16_t *) src0->data)[i] = ggml_fp32_to_fp16(dist(rng));
        }
        struct ggml_tensor * base = c.permuted ? ggml_new_tensor_4d(ctx, c.src1_type, k, c.ne12, n, c.ne13)
                                               : ggml_new_tensor_4d(ctx, c.src1_type, k, n, c.ne12, c.ne13);
        for (int64_t i = 0; i < ggml_nelements(base); ++i) {
            const float v = dist(rng);
            if (c.src1_type == GGML_TYPE_F16) {
                ((ggml_fp16_t *) base->data)[i] = ggml_fp32_to_fp16(v);
            } else {
                ((float *) base->data)[i] = v;
            }
        }
        struct ggml_tensor * src1 = c.permuted ? ggml_permute(ctx, base, 0, 2, 1, 3) : base;
        struct ggml_tensor * dst = ggml_mul_mat(ctx, src0, src1);
        if (c.f32_result) {
            ggml_mul_mat_set_prec(dst, GGML_PREC_F32);
        }
        cpu_graph_compute(ctx, dst);

        ggml_cuda_batched_plan p;
        ggml_cuda_batched_plan_make(src0, src1, dst, &p);
        ASSERT_EQ(p.strided, c.strided);
        ASSERT_EQ(p.dst_f16, !c.f32_result);
        EXPECT_EQ(p.r2, c.ne12 / c.ne02);
        EXPECT_EQ(p.r3, c.ne13 / c.ne03);

        // src1 as halves: the converter over its elements from the start
        const int64_t ne1 = ggml_nelements(src1);
        std::vector<uint16_t> h1(ne1);
        if (p.src1_to_f16) {
            for (int64_t i = 0; i < 256 * ((ne1 + 255) / 256); ++i) {
                convert_element((const float *) src1->data, h1.data(), ne1, i);
            }
        } else {
            memcpy(h1.data(), src1->data, ne1 * sizeof(uint16_t));
        }
        const int64_t ne = ggml_nelements(dst);
        std::vector<uint16_t> res16(ne, 0x7E00); // NaN where nothing is written
        std::vector<float> res32(ne, NAN), mag(ne, NAN);
        char * res = p.dst_f16 ? (char *) res16.data() : (char *) res32.data();
        const size_t res_size = p.dst_f16 ? 2 : 4;
        const uint16_t * a0 = (const uint16_t *) src0->data;

        if (p.strided) {
            for (int64_t b = 0; b < p.ne12 * p.ne13; ++b) {
                gemm_tn(a0 + b * p.stride_a, h1.data() + b * p.stride_b, res + b * p.stride_c * res_size, p.dst_f16,
                        mag.data() + b * p.stride_c, p);
            }
        } else {
            const int64_t ne23 = p.ne12 * p.ne13;
            std::vector<const void *> ptrs_src(2 * ne23, nullptr);
            std::vector<void *> ptrs_dst(ne23, nullptr);
            for (int64_t bx = 0; bx < (p.ne13 + 31) / 32; ++bx) {
                for (int64_t by = 0; by < (p.ne12 + 31) / 32; ++by) {
                    for (int64_t tx = 0; tx < 32; ++tx) {
                        for (int64_t ty = 0; ty < 32; ++ty) {
                            batched_ptrs_thread(a0, h1.data(), res, ptrs_src.data(), ptrs_dst.data(), p.ne12, p.ne13,
                                                ne23, p.nb02, p.nb03, p.nb12, p.nb13, p.nbd2, p.nbd3, p.r2, p.r3,
                                                32 * bx + tx, 32 * by + ty);
                        }
                    }
                }
            }
            for (int64_t j = 0; j < ne23; ++j) {
                const size_t at = (size_t) ((const char *) ptrs_dst[j] - res) / res_size;
                gemm_tn((const uint16_t *) ptrs_src[j], (const uint16_t *) ptrs_src[ne23 + j], ptrs_dst[j], p.dst_f16,
                        mag.data() + at, p);
            }
        }
        if (p.dst_f16) {
            for (int64_t i = 0; i < 256 * ((ne + 255) / 256); ++i) {
                convert_element(res16.data(), res32.data(), ne, i);
            }
        }
        const float * want = (const float *) dst->data;
        for (int64_t i = 0; i < ne; ++i) {
            ASSERT_NEAR(res32[i], want[i], mag[i] / 1024.0f + 1e-6f) << "element " << i;
        }
        ggml_free(ctx);
    }
}
