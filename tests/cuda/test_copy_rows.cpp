// The copy and row-gathering kernels' thread bodies, run on the host over
// their launch grids with the launchers' own arguments: every element and
// block kernel of CPY and every type of GET_ROWS against the CPU backend's
// node on the same tensors.

#include "kernels/copy.cuh"
#include "ggml-quants.h"

#include "cpu-graph.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

using namespace ggml_cuda_kernels;

namespace {

// random values in [-2, 2), one in nine an exact half step (ties of the
// quantizers' rounding) and a few blocks of equal values
void fill(struct ggml_tensor * t, std::mt19937 & rng) {
    std::uniform_real_distribution<float> dist(-2.0f, 2.0f);
    const int64_t n = ggml_nelements(t);
    for (int64_t i = 0; i < n; ++i) {
        float v = dist(rng);
        if (i % 9 == 4) {
            v = 0.5f * (float) (int) (8.0f * v);
        }
        if (i / 32 % 7 == 3) {
            v = 0.75f;
        }
        if (t->type == GGML_TYPE_F16) {
            ((ggml_fp16_t *) t->data)[i] = ggml_fp32_to_fp16(v);
        } else {
            ((float *) t->data)[i] = v;
        }
    }
}

// the element and block kernels' grids: ceil(ne / 32) blocks of 32 threads,
// ne / 32 blocks of one
void run_cpy(const struct ggml_tensor * src0, struct ggml_tensor * src1, std::vector<uint8_t> & out) {
    const cpy_args a = cpy_args_of(src0, src1);
    const char * x = (const char *) src0->data;
    char * y = (char *) out.data();
    const enum ggml_type t0 = src0->type, t1 = src1->type;
    if (t1 == GGML_TYPE_Q8_0 || t1 == GGML_TYPE_Q4_0 || t1 == GGML_TYPE_Q4_1) {
        for (int64_t t = 0; t < a.ne / 32; ++t) {
            switch (t1) {
                case GGML_TYPE_Q8_0: cpy_block<cpy_blck_f32_q8_0>(x, y, a, t); break;
                case GGML_TYPE_Q4_0: cpy_block<cpy_blck_f32_q4_0>(x, y, a, t); break;
                default:             cpy_block<cpy_blck_f32_q4_1>(x, y, a, t); break;
            }
        }
        return;
    }
    const int64_t threads = 32 * ((a.ne + 31) / 32);
    for (int64_t i = 0; i < threads; ++i) {
        if (t0 == GGML_TYPE_F16) {
            cpy_element<cpy_1_f16_f16>(x, y, a, i);
        } else if (t1 == GGML_TYPE_F16) {
            cpy_element<cpy_1_f32_f16>(x, y, a, i);
        } else {
            cpy_element<cpy_1_f32_f32>(x, y, a, i);
        }
    }
}

} // namespace

// Element kernels read a permuted view of 105 values (four blocks of 32
// threads, the last one partial) into a destination of another shape; block
// kernels read rows of 96 of every 128 values, three planes. Q4_0 and Q4_1
// are the CPU's quantizers; the CPU's Q8_0 copy takes the fast form (scale
// 127 / amax, halves to even), so its codes may differ by one where x · id
// lies within an ulp of a half step, and the blocks are also held to the
// reference quantizer whose steps the kernel takes, bit for bit.
TEST(CudaCopyKernels, GiveTheCpuCopies) {
    const struct {
        const char * what;
        enum ggml_type from, to;
        bool block;
    } cases[] = {
        { "f32 to f32", GGML_TYPE_F32, GGML_TYPE_F32, false },
        { "f32 to f16", GGML_TYPE_F32, GGML_TYPE_F16, false },
        { "f16 to f16", GGML_TYPE_F16, GGML_TYPE_F16, false },
        { "f32 to q8_0", GGML_TYPE_F32, GGML_TYPE_Q8_0, true },
        { "f32 to q4_0", GGML_TYPE_F32, GGML_TYPE_Q4_0, true },
        { "f32 to q4_1", GGML_TYPE_F32, GGML_TYPE_Q4_1, true },
    };
    std::mt19937 rng(11);
    for (const auto & c : cases) {
        SCOPED_TRACE(c.what);
        struct ggml_context * ctx = cpu_graph_context(16 << 20);
        struct ggml_tensor * src;
        struct ggml_tensor * dst;
        if (c.block) {
            struct ggml_tensor * base = ggml_new_tensor_3d(ctx, c.from, 128, 5, 3);
            fill(base, rng);
            src = ggml_view_3d(ctx, base, 96, 5, 3, base->nb[1], base->nb[2], 16 * ggml_element_size(base));
            dst = ggml_new_tensor_3d(ctx, c.to, 96, 5, 3);
        } else {
            struct ggml_tensor * base = ggml_new_tensor_3d(ctx, c.from, 7, 5, 3);
            fill(base, rng);
            src = ggml_permute(ctx, base, 1, 0, 2, 3);
            dst = ggml_new_tensor_2d(ctx, c.to, 21, 5);
        }
        struct ggml_tensor * node = ggml_cpy(ctx, src, dst);
        cpu_graph_compute(ctx, node);

        const size_t bytes = ggml_nbytes(dst);
        std::vector<uint8_t> got(bytes, 0xAB);
        run_cpy(src, dst, got);

        if (c.to != GGML_TYPE_Q8_0) {
            EXPECT_EQ(memcmp(got.data(), dst->data, bytes), 0);
        } else {
            // the rows as the reference quantizer writes them
            std::vector<float> row(96);
            std::vector<uint8_t> ref(bytes);
            for (int64_t r = 0; r < 15; ++r) {
                const char * s = (const char *) src->data + (r / 5) * src->nb[2] + (r % 5) * src->nb[1];
                memcpy(row.data(), s, sizeof(float) * 96);
                quantize_row_q8_0_reference(row.data(), (block_q8_0 *) (ref.data() + r * dst->nb[1]), 96);
            }
            EXPECT_EQ(memcmp(got.data(), ref.data(), bytes), 0);
            int differ = 0;
            for (size_t b = 0; b < bytes / QV_Q8_0_BYTES; ++b) {
                const uint8_t * g = got.data() + b * QV_Q8_0_BYTES;
                const uint8_t * w = (const uint8_t *) dst->data + b * QV_Q8_0_BYTES;
                ASSERT_EQ(memcmp(g, w, 2), 0) << "scale of block " << b;
                for (int j = 0; j < 32; ++j) {
                    const int dq = (int8_t) g[2 + j] - (int8_t) w[2 + j];
                    ASSERT_LE(std::abs(dq), 1) << "block " << b << " value " << j;
                    differ += dq != 0;
                }
            }
            EXPECT_LT(differ, 40);
        }
        ggml_free(ctx);
    }
}

// The block quantizers' fixed points: an all-zero Q4_0 block has d = -0 (0 / -8) and
// every nibble 8; a Q4_1 block of equal values d = 0, the value as minimum
// and every nibble 0; an all-zero Q8_0 block d = 0 and zero codes.
TEST(CudaCopyKernels, FlatBlocksQuantizeToTheirFixedPoints) {
    std::vector<float> zeros(32, 0.0f), equal(32, -1.25f);
    uint8_t q40[QV_Q4_0_BYTES], q41[QV_Q4_1_BYTES], q80[QV_Q8_0_BYTES];
    cpy_blck_f32_q4_0((const char *) zeros.data(), sizeof(float), q40);
    cpy_blck_f32_q4_1((const char *) equal.data(), sizeof(float), q41);
    cpy_blck_f32_q8_0((const char *) zeros.data(), sizeof(float), q80);
    EXPECT_EQ(hd_load_u16(q40), 0x8000u);
    EXPECT_EQ(hd_load_u16(q41), 0u);
    EXPECT_EQ(hd_half_to_float((uint16_t) hd_load_u16(q41 + 2)), -1.25f);
    EXPECT_EQ(hd_load_u16(q80), 0u);
    for (int j = 0; j < 16; ++j) {
        EXPECT_EQ(q40[2 + j], 0x88) << j;
        EXPECT_EQ(q41[4 + j], 0x00) << j;
    }
    for (int j = 0; j < 32; ++j) {
        EXPECT_EQ(q80[2 + j], 0) << j;
    }
}

// Rows of a four-dimensional matrix gathered by a 3-D index tensor (planes
// i11, i12 of the source picked by the index's planes): float rows of 96
// values (one partial block of 256 threads), quantized rows of 544 (two
// blocks of 256 pairs, the second partial), every gathered value bit for bit
// the CPU's.
TEST(CudaGetRows, EveryTypeGathersTheCpuRows) {
    const struct {
        enum ggml_type type;
        int64_t ne00;
    } cases[] = {
        { GGML_TYPE_F32, 96 },   { GGML_TYPE_F16, 96 },   { GGML_TYPE_Q4_0, 544 }, { GGML_TYPE_Q4_1, 544 },
        { GGML_TYPE_Q5_0, 544 }, { GGML_TYPE_Q5_1, 544 }, { GGML_TYPE_Q8_0, 544 },
    };
    std::mt19937 rng(5);
    for (const auto & c : cases) {
        SCOPED_TRACE(ggml_type_name(c.type));
        struct ggml_context * ctx = cpu_graph_context(16 << 20);
        const int64_t rows = 6, ne02 = 2, ne03 = 3, n = 5;
        struct ggml_tensor * a = ggml_new_tensor_4d(ctx, c.type, c.ne00, rows, ne02, ne03);
        if (c.type == GGML_TYPE_F32 || c.type == GGML_TYPE_F16) {
            fill(a, rng);
        } else {
            struct ggml_tensor * f = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, c.ne00, rows, ne02, ne03);
            fill(f, rng);
            ggml_internal_get_type_traits(c.type).from_float((const float *) f->data, a->data, (int) ggml_nelements(f));
        }
        struct ggml_tensor * idx = ggml_new_tensor_3d(ctx, GGML_TYPE_I32, n, ne02, ne03);
        for (int64_t i = 0; i < ggml_nelements(idx); ++i) {
            ((int32_t *) idx->data)[i] = (int32_t) (rng() % rows);
        }
        struct ggml_tensor * node = ggml_get_rows(ctx, a, idx);
        cpu_graph_compute(ctx, node);

        const get_rows_args args = get_rows_args_of(a, idx, node);
        std::vector<float> got(ggml_nelements(node), NAN);
        const int32_t * ix = (const int32_t *) idx->data;
        const bool fl = c.type == GGML_TYPE_F32 || c.type == GGML_TYPE_F16;
        const int64_t per_block = fl ? 256 : 512; // columns of one grid block
        for (int64_t bx = 0; bx < (c.ne00 + per_block - 1) / per_block; ++bx) {
            for (int64_t tx = 0; tx < 256; ++tx) {
                for (int64_t i10 = 0; i10 < args.ne10; ++i10) {
                    for (int64_t z = 0; z < args.ne11 * args.ne12; ++z) {
                        const int64_t i00 = fl ? bx * 256 + tx : 2 * (bx * 256 + tx);
                        const uint8_t * x = (const uint8_t *) a->data;
                        switch (c.type) {
                            case GGML_TYPE_F32: get_rows_float_element((const float *) x, ix, got.data(), args, i00, i10, z); break;
                            case GGML_TYPE_F16: get_rows_float_element((const uint16_t *) x, ix, got.data(), args, i00, i10, z); break;
                            case GGML_TYPE_Q4_0: get_rows_pair<2, decode_pair_q4_0, QV_Q4_0_BYTES>(x, ix, got.data(), args, i00, i10, z); break;
                            case GGML_TYPE_Q4_1: get_rows_pair<2, decode_pair_q4_1, QV_Q4_1_BYTES>(x, ix, got.data(), args, i00, i10, z); break;
                            case GGML_TYPE_Q5_0: get_rows_pair<2, decode_pair_q5_0, QV_Q5_0_BYTES>(x, ix, got.data(), args, i00, i10, z); break;
                            case GGML_TYPE_Q5_1: get_rows_pair<2, decode_pair_q5_1, QV_Q5_1_BYTES>(x, ix, got.data(), args, i00, i10, z); break;
                            default: get_rows_pair<1, decode_pair_q8_0, QV_Q8_0_BYTES>(x, ix, got.data(), args, i00, i10, z); break;
                        }
                    }
                }
            }
        }
        const float * want = (const float *) node->data;
        for (size_t i = 0; i < got.size(); ++i) {
            ASSERT_EQ(memcmp(&got[i], &want[i], sizeof(float)), 0) << "value " << i << ": " << got[i] << " vs " << want[i];
        }
        ggml_free(ctx);
    }
}
