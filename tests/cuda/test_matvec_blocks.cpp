// The matrix-vector kernels' lane bodies run on the host: the q8_1 activation
// blocks, every block dot product against the dequantized weights times the
// q8_1 values (offsets applied through the block's sum), and the dequantizing
// rows against the CPU's dequantizer and a float dot product.

#include "kernels/matvec.cuh"
#include "ggml-quants.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

extern const uint64_t iq2_xxs_grid[256];
extern const uint8_t  iq2_xxs_signs[128];

using namespace ggml_cuda_kernels;

namespace {

float vec_dot_iq2_xxs_host(const uint8_t * bq, const block_q8_1 * bq8, int iqs) {
    return vec_dot_iq2_xxs_q8_1(bq, bq8, iqs, iq2_xxs_grid, iq2_xxs_signs);
}

class CudaMatVec : public testing::Test {
protected:
    void SetUp() override {
        struct ggml_init_params params = { 1 << 16, nullptr, true };
        ctx = ggml_init(params);
    }
    void TearDown() override { ggml_free(ctx); }

    std::vector<float> random_values(int n, float lo, float hi) {
        std::uniform_real_distribution<float> dist(lo, hi);
        std::vector<float> v(n);
        for (auto & x : v) {
            x = dist(rng);
        }
        return v;
    }

    // weights of a type (quantized by the CPU) and their dequantized values
    std::vector<uint8_t> weights(enum ggml_type type, int n, std::vector<float> & deq) {
        const std::vector<float> w = random_values(n, -1.5f, 1.0f);
        std::vector<uint8_t> q(ggml_row_size(type, n));
        if (type == GGML_TYPE_IQ2_XXS) {
            // no quantizer without an importance matrix: random bytes with small scales
            for (auto & b : q) {
                b = (uint8_t) rng();
            }
            for (int ib = 0; ib < n / 256; ++ib) {
                const uint16_t d = 0x2C00; // 1/16
                memcpy(&q[ib * 66], &d, 2);
            }
        } else if (type == GGML_TYPE_F16) {
            ggml_fp32_to_fp16_row(w.data(), (ggml_fp16_t *) q.data(), n);
        } else {
            ggml_internal_get_type_traits(type).from_float(w.data(), q.data(), n);
        }
        deq.resize(n);
        if (type == GGML_TYPE_F16) {
            ggml_fp16_to_fp32_row((const ggml_fp16_t *) q.data(), deq.data(), n);
        } else {
            ggml_internal_get_type_traits(type).to_float(q.data(), deq.data(), n);
        }
        return q;
    }

    std::mt19937 rng{42};
    struct ggml_context * ctx = nullptr;
};

std::vector<block_q8_1> quantize_columns(const std::vector<float> & x, int padded) {
    std::vector<float> xp(padded, 0.0f);
    std::copy(x.begin(), x.end(), xp.begin());
    std::vector<block_q8_1> b(padded / QK8_1);
    for (size_t i = 0; i < b.size(); ++i) {
        q8_1_quantize_block_host(&xp[i * QK8_1], &b[i]);
    }
    return b;
}

// d = max |x| / 127, s = the sum of the inputs; 127 / 2 = 63.5 rounds away
// from zero to 64
TEST(CudaQ8_1, BlockHoldsScaleSumAndRoundedValues) {
    std::vector<float> x(32, 0.0f);
    x[0] = 127.0f;
    x[1] = -254.0f;
    block_q8_1 b;
    q8_1_quantize_block_host(x.data(), &b);
    EXPECT_EQ(q8_1_d(&b), 2.0f);
    EXPECT_EQ(q8_1_s(&b), -127.0f);
    EXPECT_EQ(b.qs[0], 64);
    EXPECT_EQ(b.qs[1], -127);
    for (int i = 2; i < 32; ++i) {
        EXPECT_EQ(b.qs[i], 0) << i;
    }

    std::vector<float> zeros(32, 0.0f);
    q8_1_quantize_block_host(zeros.data(), &b);
    EXPECT_EQ(b.d, 0);
    EXPECT_EQ(b.s, 0);
    for (int i = 0; i < 32; ++i) {
        EXPECT_EQ(b.qs[i], 0);
    }
}

TEST(CudaQ8_1, ColumnPaddedTo512QuantizesZerosPastTheValues) {
    std::vector<float> x(4000, 1.0f);
    const std::vector<block_q8_1> b = quantize_columns(x, 4096);
    ASSERT_EQ(b.size() * sizeof(block_q8_1), 4608u);
    for (int i = 125; i < 128; ++i) {
        EXPECT_EQ(b[i].d, 0) << i;
    }
    EXPECT_EQ(b[124].qs[31], 127);
}

TEST(CudaQ8_1, ByteDotProductEmulationMatchesSignedBytes) {
    const struct { int a, b, c, r; } cases[] = {
        { 0x01020304, 0x01010101, 0, 10 },
        { (int) 0xFF80017F, 0x7F7F7F7F, 5, 5 + 127 * (-1 - 128 + 1 + 127) },
        { (int) 0x80808080, (int) 0x80808080, -3, -3 + 4 * 16384 },
    };
    for (const auto & c : cases) {
        EXPECT_EQ(hd_dp4a(c.a, c.b, c.c), c.r);
    }
    EXPECT_EQ(hd_vsub4(0x03020100, 0x04000400), (int) 0xFF02FD00);
}

// Every type's block dot product, lanes of one block summed, and the whole
// row through the kernel's lane mapping.
struct mmvq_case {
    enum ggml_type type;
    int qk, qi, vdr, bytes;
    mmvq_vec_dot_t vec_dot;
    float (*row)(const uint8_t *, const block_q8_1 *, int, int);
    int offset; // 0 none, 8 or 16: the -8 or -16 offset times d, 1: the minimum m
};

const mmvq_case mmvq_cases[] = {
    { GGML_TYPE_Q4_0, 32, 4, 2, 18, vec_dot_q4_0_q8_1, mmvq_lane<32, 4, 2, 18, vec_dot_q4_0_q8_1>, 8 },
    { GGML_TYPE_Q4_1, 32, 4, 2, 20, vec_dot_q4_1_q8_1, mmvq_lane<32, 4, 2, 20, vec_dot_q4_1_q8_1>, 1 },
    { GGML_TYPE_Q5_0, 32, 4, 2, 22, vec_dot_q5_0_q8_1, mmvq_lane<32, 4, 2, 22, vec_dot_q5_0_q8_1>, 16 },
    { GGML_TYPE_Q5_1, 32, 4, 2, 24, vec_dot_q5_1_q8_1, mmvq_lane<32, 4, 2, 24, vec_dot_q5_1_q8_1>, 1 },
    { GGML_TYPE_Q8_0, 32, 8, 2, 34, vec_dot_q8_0_q8_1, mmvq_lane<32, 8, 2, 34, vec_dot_q8_0_q8_1>, 0 },
    { GGML_TYPE_Q2_K, 256, 16, 1, 84, vec_dot_q2_K_q8_1, mmvq_lane<256, 16, 1, 84, vec_dot_q2_K_q8_1>, 0 },
    { GGML_TYPE_Q3_K, 256, 16, 1, 110, vec_dot_q3_K_q8_1, mmvq_lane<256, 16, 1, 110, vec_dot_q3_K_q8_1>, 0 },
    { GGML_TYPE_Q4_K, 256, 32, 2, 144, vec_dot_q4_K_q8_1, mmvq_lane<256, 32, 2, 144, vec_dot_q4_K_q8_1>, 0 },
    { GGML_TYPE_Q5_K, 256, 32, 2, 176, vec_dot_q5_K_q8_1, mmvq_lane<256, 32, 2, 176, vec_dot_q5_K_q8_1>, 0 },
    { GGML_TYPE_Q6_K, 256, 32, 1, 210, vec_dot_q6_K_q8_1, mmvq_lane<256, 32, 1, 210, vec_dot_q6_K_q8_1>, 0 },
    { GGML_TYPE_IQ2_XXS, 256, 8, 1, 66, vec_dot_iq2_xxs_host, mmvq_lane<256, 8, 1, 66, vec_dot_iq2_xxs_host>, 0 },
};

// sum over the columns of W(c) · d·q(c), plus what the offset through s adds:
// an offset o·d per value becomes o·d·(d8·Σq − s), a minimum m becomes
// m·(s − d8·Σq)
double reference_block(const mmvq_case & c, const uint8_t * bq, const float * w, const block_q8_1 * b8) {
    double r = 0.0;
    for (int j = 0; j < c.qk; ++j) {
        const block_q8_1 & b = b8[j / QK8_1];
        r += (double) w[j] * q8_1_d(&b) * b.qs[j % QK8_1];
    }
    if (c.offset != 0) {
        int sumq = 0;
        for (int j = 0; j < QK8_1; ++j) {
            sumq += b8->qs[j];
        }
        const double d8 = q8_1_d(b8), s = q8_1_s(b8);
        const double d  = hd_half_to_float((uint16_t) hd_load_u16(bq));
        if (c.offset == 1) {
            const double m = hd_half_to_float((uint16_t) hd_load_u16(bq + 2));
            r += m * (s - d8 * sumq);
        } else {
            r += c.offset * d * (d8 * sumq - s);
        }
    }
    return r;
}

TEST_F(CudaMatVec, BlockDotProductsOfEveryTypeMatchDequantizedTimesQ8_1) {
    for (const mmvq_case & c : mmvq_cases) {
        SCOPED_TRACE(ggml_type_name(c.type));
        const int ncols = 4 * 256;
        std::vector<float> w;
        const std::vector<uint8_t> q = weights(c.type, ncols, w);
        const std::vector<float> x = random_values(ncols, -2.0f, 3.0f);
        const std::vector<block_q8_1> b8 = quantize_columns(x, ncols);

        double row_ref = 0.0, row_abs = 0.0;
        for (int ib = 0; ib < ncols / c.qk; ++ib) {
            const uint8_t * bq = q.data() + ib * c.bytes;
            const block_q8_1 * by = b8.data() + ib * c.qk / QK8_1;
            float got = 0.0f;
            for (int t = 0; t < c.qi / c.vdr; ++t) {
                got += c.vec_dot(bq, by, c.vdr * t);
            }
            const double ref = reference_block(c, bq, &w[ib * c.qk], by);
            double mag = 0.0;
            for (int j = 0; j < c.qk; ++j) {
                mag += std::fabs(w[ib * c.qk + j] * q8_1_d(&by[j / QK8_1]) * by[j / QK8_1].qs[j % QK8_1]);
            }
            EXPECT_NEAR(got, ref, 1e-5 * mag + 1e-6) << "block " << ib;
            row_ref += ref;
            row_abs += mag;
        }
        float row = 0.0f;
        for (int lane = 0; lane < 32; ++lane) {
            row += c.row(q.data(), b8.data(), ncols, lane);
        }
        EXPECT_NEAR(row, row_ref, 1e-5 * row_abs + 1e-6);
    }
}

// Q8_0 over 4096 columns: 128 blocks, 8 per warp step, four lanes per
// block, each taking 8 of its bytes.
TEST(CudaMatVecLanes, QuantizedKernelLaneMapping) {
    const int ncols = 4096;
    // a lane's contribution is nonzero only on its own blocks: mark blocks
    // with a weight of one nonzero block
    std::vector<uint8_t> q(ggml_row_size(GGML_TYPE_Q8_0, ncols), 0);
    std::vector<block_q8_1> y(ncols / QK8_1);
    for (auto & b : y) {
        b.d = hd_float_to_half(1.0f);
        b.s = 0;
        for (int j = 0; j < 32; ++j) b.qs[j] = 1;
    }
    const int target = 37; // block 37: step 4 (blocks 32..39), lanes 20..23
    const uint16_t one = hd_float_to_half(1.0f);
    memcpy(&q[target * 34], &one, 2);
    for (int j = 0; j < 32; ++j) q[target * 34 + 2 + j] = (uint8_t) (j + 1);
    for (int lane = 0; lane < 32; ++lane) {
        const float got = mmvq_lane<32, 8, 2, 34, vec_dot_q8_0_q8_1>(q.data(), y.data(), ncols, lane);
        const int w0 = 8 * (lane % 4); // bytes 8·k .. 8·k + 7 of the block
        const float want = (lane / 4 == target % 8) ? (float) (8 * w0 + 36) : 0.0f;
        EXPECT_EQ(got, want) << lane;
    }
}

struct dmmv_case {
    enum ggml_type type;
    float (*lane)(const uint8_t *, const float *, int, int);
    int ncols;
};

const dmmv_case dmmv_cases[] = {
    { GGML_TYPE_F16, dmmv_lane<1, 1, 2, decode_pair_f16>, 96 },
    { GGML_TYPE_Q4_0, dmmv_lane<32, 2, 18, decode_pair_q4_0>, 96 },
    { GGML_TYPE_Q4_1, dmmv_lane<32, 2, 20, decode_pair_q4_1>, 160 },
    { GGML_TYPE_Q5_0, dmmv_lane<32, 2, 22, decode_pair_q5_0>, 128 },
    { GGML_TYPE_Q5_1, dmmv_lane<32, 2, 24, decode_pair_q5_1>, 96 },
    { GGML_TYPE_Q8_0, dmmv_lane<32, 1, 34, decode_pair_q8_0>, 224 },
    { GGML_TYPE_Q2_K, dmmv_lane_k<84, decode_q2_K>, 768 },
    { GGML_TYPE_Q3_K, dmmv_lane_k<110, decode_q3_K>, 512 },
    { GGML_TYPE_Q4_K, dmmv_lane_k<144, decode_q4_K>, 768 },
    { GGML_TYPE_Q5_K, dmmv_lane_k<176, decode_q5_K>, 256 },
    { GGML_TYPE_Q6_K, dmmv_lane_k<210, decode_q6_K>, 1024 },
};

// 96 and 160 columns end in a half step of 64; 3 and 1 super-blocks leave
// odd lanes with fewer super-blocks than even ones.
TEST_F(CudaMatVec, DequantizingRowsMatchCpuDequantizerAndFloatDot) {
    for (const dmmv_case & c : dmmv_cases) {
        SCOPED_TRACE(ggml_type_name(c.type));
        std::vector<float> w;
        const std::vector<uint8_t> q = weights(c.type, c.ncols, w);
        const std::vector<float> y = random_values(c.ncols, -1.0f, 1.0f);
        double ref = 0.0, mag = 0.0;
        for (int i = 0; i < c.ncols; ++i) {
            ref += (double) w[i] * y[i];
            mag += std::fabs((double) w[i] * y[i]);
        }
        float got = 0.0f;
        for (int lane = 0; lane < 32; ++lane) {
            got += c.lane(q.data(), y.data(), c.ncols, lane);
        }
        EXPECT_NEAR(got, ref, 1e-5 * mag + 1e-6);
    }
}

} // namespace

namespace {

// The CPU's product of a node, for the single-column kernels' layouts.
std::vector<float> cpu_product(struct ggml_context * ctx, struct ggml_tensor * node) {
    struct ggml_cgraph * gf = ggml_new_graph(ctx);
    ggml_build_forward_expand(gf, node);
    ggml_graph_compute_with_ctx(ctx, gf, 1);
    const float * p = (const float *) node->data;
    return std::vector<float>(p, p + ggml_nelements(node));
}

void fill_random(struct ggml_tensor * t, std::mt19937 & rng) {
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    std::vector<float> v(ggml_nelements(t));
    for (auto & x : v) {
        x = dist(rng);
    }
    if (t->type == GGML_TYPE_F16) {
        ggml_fp32_to_fp16_row(v.data(), (ggml_fp16_t *) t->data, (int) v.size());
    } else {
        memcpy(t->data, v.data(), v.size() * sizeof(float));
    }
}

} // namespace

// 40 rows of a 4-head F16 cache against 8 query heads (two per cache head):
// a permuted key view (p021) and a view of 64 of every 128 values (nc), the
// 32 lanes of every output against the CPU's product of the same views.
TEST(CudaMatVecLanes, SingleColumnF16KernelsReadTheirViews) {
    struct ggml_init_params params = { 8 << 20, nullptr, false };
    struct ggml_context * ctx = ggml_init(params);
    std::mt19937 rng(3);

    struct ggml_tensor * k = ggml_new_tensor_3d(ctx, GGML_TYPE_F16, 64, 4, 40); // values, heads, rows
    struct ggml_tensor * q = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, 64, 8, 1);
    struct ggml_tensor * big = ggml_new_tensor_3d(ctx, GGML_TYPE_F16, 128, 40, 4);
    struct ggml_tensor * q1 = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, 64, 1, 8);
    for (struct ggml_tensor * t : { k, q, big, q1 }) {
        fill_random(t, rng);
    }
    struct ggml_tensor * kp = ggml_permute(ctx, k, 0, 2, 1, 3);
    struct ggml_tensor * qp = ggml_permute(ctx, q, 0, 2, 1, 3);
    struct ggml_tensor * kv = ggml_view_3d(ctx, big, 64, 40, 4, big->nb[1], big->nb[2], 0);
    const std::vector<float> want_p021 = cpu_product(ctx, ggml_mul_mat(ctx, kp, qp));
    const std::vector<float> want_nc   = cpu_product(ctx, ggml_mul_mat(ctx, kv, q1));
    ASSERT_EQ(want_p021.size(), 40u * 8);
    ASSERT_EQ(want_nc.size(), 40u * 8);

    for (int channel = 0; channel < 8; ++channel) {
        for (int row = 0; row < 40; ++row) {
            float p021 = 0.0f, nc = 0.0f;
            for (int lane = 0; lane < 32; ++lane) {
                p021 += mul_mat_p021_lane((const uint8_t *) k->data, (const float *) q->data, 64, 4, 8, row, channel,
                                          lane);
                nc += mul_mat_vec_nc_lane((const uint8_t *) big->data, (const float *) q1->data, 64,
                                          (int) (kv->nb[1] / 2), (int) (kv->nb[2] / 2), 2, row, channel, lane);
            }
            EXPECT_NEAR(p021, want_p021[channel * 40 + row], 2e-2f) << row << " " << channel;
            EXPECT_NEAR(nc, want_nc[channel * 40 + row], 2e-2f) << row << " " << channel;
        }
    }
    ggml_free(ctx);
}
