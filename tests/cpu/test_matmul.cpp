// Matrix products through graphs: MUL_MAT for every weight type (each result
// the type's dot product of its pair, whatever the thread count), broadcast,
// strided activations and the type check; MUL_MAT_ID routing and its id check;
// OUT_PROD against a plain emulation of its accumulation order.

#include "cpu-test-util.h"
#include "../quants/quants-test-util.h"

#include <map>
#include <math.h>

namespace {

using qv_cpu::compute;
using qtest::float_bits;

struct WeightType {
    const char * name;
    ggml_type type;
    std::initializer_list<size_t> fp16_offsets;
};

const WeightType kWeights[] = {
    { "f32", GGML_TYPE_F32, {} },         { "f16", GGML_TYPE_F16, {} },
    { "q4_0", GGML_TYPE_Q4_0, { 0 } },    { "q4_1", GGML_TYPE_Q4_1, { 0, 2 } },
    { "q5_0", GGML_TYPE_Q5_0, { 0 } },    { "q5_1", GGML_TYPE_Q5_1, { 0, 2 } },
    { "q8_0", GGML_TYPE_Q8_0, { 0 } },    { "q2_K", GGML_TYPE_Q2_K, { 80, 82 } },
    { "q3_K", GGML_TYPE_Q3_K, { 108 } },  { "q4_K", GGML_TYPE_Q4_K, { 0, 2 } },
    { "q5_K", GGML_TYPE_Q5_K, { 0, 2 } }, { "q6_K", GGML_TYPE_Q6_K, { 208 } },
    { "iq2_xxs", GGML_TYPE_IQ2_XXS, { 0 } },
};

class MatMul : public qv_cpu::Fixture {
protected:
    void SetUp() override {
        qv_cpu::Fixture::SetUp();
        for (const WeightType & w : kWeights) offsets[w.type] = w.fp16_offsets;
    }

    // Random weights of any type: floats, or random block bytes with finite scales.
    struct ggml_tensor * weights(ggml_type type, int64_t ne0, int64_t ne1, int64_t ne2 = 1, uint32_t seed = 1) {
        struct ggml_tensor * t = ggml_new_tensor_3d(ctx, type, ne0, ne1, ne2);
        if (type == GGML_TYPE_F32 || type == GGML_TYPE_F16) {
            qv_cpu::fill_uniform(t, seed);
        } else {
            const size_t nblocks = ggml_nbytes(t) / ggml_type_size(type);
            const std::vector<uint8_t> b = qtest::random_blocks(nblocks, ggml_type_size(type), offsets[type], seed);
            memcpy(t->data, b.data(), b.size());
        }
        return t;
    }

    struct ggml_tensor * acts(int64_t ne0, int64_t ne1, int64_t ne2 = 1, uint32_t seed = 2) {
        struct ggml_tensor * t = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, ne0, ne1, ne2);
        qv_cpu::fill_uniform(t, seed);
        return t;
    }

    std::map<ggml_type, std::initializer_list<size_t>> offsets;
};

// The expected result of one pair: src1's row converted to the partner type
// (as INIT does), then the traits' dot product.
float pair_dot(const struct ggml_tensor * w, const char * wrow, const float * act) {
    const ggml_type_traits_t tw = ggml_internal_get_type_traits(w->type);
    const int n = (int) w->ne[0];
    std::vector<uint8_t> conv(ggml_row_size(tw.vec_dot_type, n));
    const void * y = act;
    if (tw.vec_dot_type != GGML_TYPE_F32) {
        ggml_internal_get_type_traits(tw.vec_dot_type).from_float(act, conv.data(), n);
        y = conv.data();
    }
    float s = 0.0f;
    tw.vec_dot(n, &s, wrow, y);
    return s;
}

// dst(i0, i1, i2) = pair_dot(src0 row (i0, i2 / r2), src1 row (i1, i2))
std::vector<float> expected_mul_mat(const struct ggml_tensor * a, const struct ggml_tensor * b) {
    std::vector<float> out;
    const int64_t r2 = b->ne[2] / a->ne[2];
    for (int64_t i2 = 0; i2 < b->ne[2]; i2++) {
        for (int64_t i1 = 0; i1 < b->ne[1]; i1++) {
            const float * act = (const float *) ((const char *) b->data + i1 * b->nb[1] + i2 * b->nb[2]);
            std::vector<float> row(act, act + b->ne[0]);
            for (int64_t i0 = 0; i0 < a->ne[1]; i0++) {
                out.push_back(pair_dot(a, (const char *) a->data + i0 * a->nb[1] + (i2 / r2) * a->nb[2], row.data()));
            }
        }
    }
    return out;
}

::testing::AssertionResult same_bits(const std::vector<float> & a, const std::vector<float> & b) {
    if (a.size() != b.size()) return ::testing::AssertionFailure() << "sizes " << a.size() << " vs " << b.size();
    return qtest::same_bits(a.data(), b.data(), a.size());
}

TEST_F(MatMul, EveryWeightTypeIsItsDotProductAtAnyThreadCount) {
    for (const WeightType & w : kWeights) {
        // float rows: several stretches of the tiled loop and a tail after the last 32
        const int64_t ne00 = ggml_is_quantized(w.type) ? 512 : 1000;
        // rows of both kinds, few and many: threads claim runs of 16-row blocks
        // along the longer side
        const std::pair<int64_t, int64_t> shapes[] = { { 37, 1 }, { 37, 21 }, { 300, 1 }, { 20, 300 } };
        for (const auto & [ne01, ne11] : shapes) {
            struct ggml_tensor * a = weights(w.type, ne00, ne01);
            struct ggml_tensor * b = acts(ne00, ne11);
            struct ggml_tensor * c = ggml_mul_mat(ctx, a, b);
            const std::vector<float> expect = expected_mul_mat(a, b);
            for (int nt = 1; nt <= 8; nt++) {
                // a result left out would otherwise keep the previous run's value
                memset(c->data, 0xFF, ggml_nbytes(c));
                ASSERT_EQ(compute(ctx, c, nt), GGML_EXIT_SUCCESS);
                ASSERT_TRUE(same_bits(qv_cpu::values(c), expect)) << w.name << " " << ne01 << " x " << ne11 << " threads " << nt;
            }
        }
    }
}

TEST_F(MatMul, WeightsOverSeveralStretchesOfK) {
    // The signed-code formats over 301 blocks: K is walked in stretches of 16
    // blocks (256 for one activation row), the last one partial; 6 and 21
    // activation rows end in groups of fewer than 8 and 4. The K formats over
    // 37 blocks: a row kernel's stretches of 32 blocks, the last one partial.
    const std::pair<ggml_type, int64_t> cases[] = {
        { GGML_TYPE_Q4_0, 301 * 32 }, { GGML_TYPE_Q5_0, 301 * 32 }, { GGML_TYPE_Q8_0, 301 * 32 },
        { GGML_TYPE_Q4_K, 37 * 256 }, { GGML_TYPE_Q6_K, 37 * 256 },
    };
    for (const auto & [type, ne00] : cases) {
        for (int64_t ne11 : { 1, 6, 21 }) {
            struct ggml_tensor * a = weights(type, ne00, 19);
            struct ggml_tensor * b = acts(ne00, ne11);
            struct ggml_tensor * c = ggml_mul_mat(ctx, a, b);
            const std::vector<float> expect = expected_mul_mat(a, b);
            for (int nt : { 1, 3 }) {
                ASSERT_EQ(compute(ctx, c, nt), GGML_EXIT_SUCCESS);
                ASSERT_TRUE(same_bits(qv_cpu::values(c), expect)) << ggml_type_name(type) << " x " << ne11 << " threads " << nt;
            }
        }
    }
}

TEST_F(MatMul, CloseToDequantizedWeightsTimesFloats) {
    for (const WeightType & w : kWeights) {
        struct ggml_tensor * a = weights(w.type, 512, 9);
        struct ggml_tensor * b = acts(512, 5);
        struct ggml_tensor * c = ggml_mul_mat(ctx, a, b);
        ASSERT_EQ(compute(ctx, c, 4), GGML_EXIT_SUCCESS);
        std::vector<float> wf(512);
        for (int64_t i0 = 0; i0 < 9; i0++) {
            const char * row = (const char *) a->data + i0 * a->nb[1];
            if (w.type == GGML_TYPE_F32) memcpy(wf.data(), row, 512 * sizeof(float));
            else ggml_internal_get_type_traits(w.type).to_float(row, wf.data(), 512);
            for (int64_t i1 = 0; i1 < 5; i1++) {
                double ref = 0.0, mag = 0.0;
                for (int k = 0; k < 512; k++) {
                    const double p = (double) wf[k] * qv_cpu::at(b, k, i1);
                    ref += p;
                    mag += fabs(p);
                }
                EXPECT_NEAR(qv_cpu::at(c, i0, i1), ref, 0.01 * mag + 1e-5) << w.name;
            }
        }
    }
}

TEST_F(MatMul, BroadcastsWeightMatricesOverActivationMatrices) {
    for (ggml_type type : { GGML_TYPE_F32, GGML_TYPE_Q4_0, GGML_TYPE_Q4_K }) {
        struct ggml_tensor * a = weights(type, 256, 6, 2);
        struct ggml_tensor * b = acts(256, 5, 4);
        struct ggml_tensor * c = ggml_mul_mat(ctx, a, b);
        ASSERT_EQ(compute(ctx, c, 3), GGML_EXIT_SUCCESS);
        // src1 matrices 0 and 1 use weight matrix 0, matrices 2 and 3 matrix 1
        EXPECT_TRUE(same_bits(qv_cpu::values(c), expected_mul_mat(a, b))) << ggml_type_name(type);
    }
}

TEST_F(MatMul, BroadcastOverDimension3RestartsTheMatricesInsideABlock) {
    // one row per src1 matrix, ne12 = 3 over ne02 = 3 and ne13 = 2 over ne03 = 1:
    // the six rows of a block read weight matrices 0 1 2 0 1 2, so four
    // consecutive rows can start and end on the same matrix and still differ
    for (ggml_type type : { GGML_TYPE_F32, GGML_TYPE_Q4_0, GGML_TYPE_Q8_0, GGML_TYPE_Q4_K }) {
        struct ggml_tensor * a = weights(type, 256, 5, 3);
        struct ggml_tensor * b = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, 256, 1, 3, 2);
        qv_cpu::fill_uniform(b, 7);
        struct ggml_tensor * c = ggml_mul_mat(ctx, a, b);
        ASSERT_EQ(compute(ctx, c, 2), GGML_EXIT_SUCCESS);
        std::vector<float> expect;
        for (int64_t i3 = 0; i3 < 2; i3++) {
            for (int64_t i2 = 0; i2 < 3; i2++) {
                const float * act = (const float *) ((const char *) b->data + i2 * b->nb[2] + i3 * b->nb[3]);
                for (int64_t i0 = 0; i0 < 5; i0++) {
                    expect.push_back(pair_dot(a, (const char *) a->data + i0 * a->nb[1] + i2 * a->nb[2], act));
                }
            }
        }
        EXPECT_TRUE(same_bits(qv_cpu::values(c), expect)) << ggml_type_name(type);
    }
}

TEST_F(MatMul, FloatWeightsReadStridedActivationsWithoutConversion) {
    struct ggml_tensor * wide32 = acts(96, 7);
    struct ggml_tensor * wide16 = ggml_new_tensor_2d(ctx, GGML_TYPE_F16, 96, 7);
    qv_cpu::fill_uniform(wide16, 3);
    for (struct ggml_tensor * wide : { wide32, wide16 }) {
        // every row 96 values apart, 64 of them used: not contiguous
        struct ggml_tensor * b = ggml_view_2d(ctx, wide, 64, 7, wide->nb[1], 0);
        struct ggml_tensor * a = weights(wide->type, 64, 19);
        struct ggml_tensor * c = ggml_mul_mat(ctx, a, b);
        ASSERT_EQ(compute(ctx, c, 4), GGML_EXIT_SUCCESS);
        const ggml_type_traits_t t = ggml_internal_get_type_traits(a->type);
        for (int64_t i1 = 0; i1 < 7; i1++) {
            for (int64_t i0 = 0; i0 < 19; i0++) {
                float e = 0.0f;
                t.vec_dot(64, &e, (const char *) a->data + i0 * a->nb[1], (const char *) b->data + i1 * b->nb[1]);
                ASSERT_EQ(float_bits(qv_cpu::at(c, i0, i1)), float_bits(e)) << ggml_type_name(a->type);
            }
        }
    }
}

TEST_F(MatMul, PrecisionRequestChangesNothingOnTheCpu) {
    struct ggml_tensor * a = weights(GGML_TYPE_Q8_0, 128, 10);
    struct ggml_tensor * b = acts(128, 3);
    struct ggml_tensor * c = ggml_mul_mat(ctx, a, b);
    ggml_mul_mat_set_prec(c, GGML_PREC_F32);
    ASSERT_EQ(compute(ctx, c, 2), GGML_EXIT_SUCCESS);
    EXPECT_TRUE(same_bits(qv_cpu::values(c), expected_mul_mat(a, b)));
}

TEST_F(MatMul, QuantizedWeightsNeedFloatActivations) {
    struct ggml_tensor * a = weights(GGML_TYPE_Q4_0, 64, 4);
    struct ggml_tensor * b = ggml_new_tensor_2d(ctx, GGML_TYPE_F16, 64, 2);
    struct ggml_tensor * c = ggml_mul_mat(ctx, a, b);
    EXPECT_DEATH(compute(ctx, c, 1), "src1->type == GGML_TYPE_F32");
}

// ---------------------------------------------------------------------------
// MUL_MAT_ID

class MatMulId : public MatMul {
protected:
    struct ggml_tensor * ids(int64_t ne0, std::vector<int32_t> v) {
        struct ggml_tensor * t = ggml_new_tensor_2d(ctx, GGML_TYPE_I32, ne0, (int64_t) v.size() / ne0);
        memcpy(t->data, v.data(), v.size() * sizeof(int32_t));
        return t;
    }
};

TEST_F(MatMulId, EachRowGoesThroughTheMatrixItsIdNames) {
    struct {
        ggml_type type;
        std::vector<int32_t> route; // column 1 of ids selects
    } cases[] = {
        { GGML_TYPE_Q4_0, { 9, 2, 9, 0, 9, 1, 9, 2, 9, 2, 9, 0 } },
        { GGML_TYPE_F32,  { 9, 1, 9, 1, 9, 1, 9, 1, 9, 1, 9, 1 } }, // one matrix only
        { GGML_TYPE_Q6_K, { 9, 0, 9, 2, 9, 1, 9, 0, 9, 2, 9, 1 } },
        { GGML_TYPE_Q8_0, { 9, 2, 9, 2, 9, 2, 9, 2, 9, 2, 9, 2 } }, // six routed rows tiled together
    };
    for (auto & cs : cases) {
        const int64_t n = 256;
        struct ggml_tensor * as[3] = { weights(cs.type, n, 20, 1, 11), weights(cs.type, n, 20, 1, 12), weights(cs.type, n, 20, 1, 13) };
        struct ggml_tensor * b = acts(n, 6);
        struct ggml_tensor * id = ids(2, cs.route);
        struct ggml_tensor * c = ggml_mul_mat_id(ctx, as, 3, id, 1, b);
        for (int nt : { 1, 4, 7 }) {
            ASSERT_EQ(compute(ctx, c, nt), GGML_EXIT_SUCCESS);
            for (int64_t i1 = 0; i1 < 6; i1++) {
                const struct ggml_tensor * a = as[cs.route[2 * i1 + 1]];
                const float * act = (const float *) ((const char *) b->data + i1 * b->nb[1]);
                for (int64_t i0 = 0; i0 < 20; i0++) {
                    const float e = pair_dot(a, (const char *) a->data + i0 * a->nb[1], act);
                    ASSERT_EQ(float_bits(qv_cpu::at(c, i0, i1)), float_bits(e))
                        << ggml_type_name(cs.type) << " row " << i1 << " threads " << nt;
                }
            }
        }
    }
}

TEST_F(MatMulId, UnpaddedActivationRegionKeepsTablesAligned) {
    // three q8_0 rows of 34 bytes: 102, the tables start at 104
    struct ggml_tensor * as[2] = { weights(GGML_TYPE_Q4_0, 32, 5, 1, 1), weights(GGML_TYPE_Q4_0, 32, 5, 1, 2) };
    struct ggml_tensor * b = acts(32, 3);
    struct ggml_tensor * c = ggml_mul_mat_id(ctx, as, 2, ids(1, { 1, 0, 1 }), 0, b);
    ASSERT_EQ(compute(ctx, c, 2), GGML_EXIT_SUCCESS);
    for (int64_t i1 = 0; i1 < 3; i1++) {
        const struct ggml_tensor * a = as[i1 == 1 ? 0 : 1];
        const float * act = (const float *) ((const char *) b->data + i1 * b->nb[1]);
        for (int64_t i0 = 0; i0 < 5; i0++) {
            EXPECT_EQ(float_bits(qv_cpu::at(c, i0, i1)), float_bits(pair_dot(a, (const char *) a->data + i0 * a->nb[1], act)));
        }
    }
}

TEST_F(MatMulId, IdsOutsideTheMatricesStop) {
    for (int32_t bad : { 2, -1 }) {
        struct ggml_tensor * as[2] = { weights(GGML_TYPE_Q8_0, 32, 4), weights(GGML_TYPE_Q8_0, 32, 4) };
        struct ggml_tensor * c = ggml_mul_mat_id(ctx, as, 2, ids(1, { 0, bad }), 0, acts(32, 2));
        EXPECT_DEATH(compute(ctx, c, 2), "row_id >= 0 && row_id < n_as") << bad;
    }
}

// ---------------------------------------------------------------------------
// OUT_PROD

// dst(i0, i1, i2) accumulates src0(i0, i01) * src1(i1, i01) in order of i01:
// fused for the elements of whole groups of 32, multiply then add after them.
std::vector<float> expected_out_prod(const std::vector<float> & a, int64_t ne00, int64_t ne01,
                                     const struct ggml_tensor * b, int64_t ne2) {
    const int64_t ne10 = b->ne[0];
    const int64_t np = ne00 & ~31;
    std::vector<float> out;
    for (int64_t i2 = 0; i2 < ne2; i2++) {
        for (int64_t i1 = 0; i1 < ne10; i1++) {
            for (int64_t i0 = 0; i0 < ne00; i0++) {
                float acc = 0.0f;
                for (int64_t i01 = 0; i01 < ne01; i01++) {
                    const float x = a[(i2 * ne01 + i01) * ne00 + i0];
                    const float v = qv_cpu::at(b, i1, i01, i2);
                    acc = i0 < np ? fmaf(x, v, acc) : acc + x * v;
                }
                out.push_back(acc);
            }
        }
    }
    return out;
}

TEST_F(MatMul, OutProductOfFloatAndQuantizedWeights) {
    // ne01 = 70: two groups of 32 through the unrolled form, 6 rows one by one;
    // ne00 = 40 leaves 8 elements after the fused groups (f32 only)
    for (ggml_type type : { GGML_TYPE_F32, GGML_TYPE_Q4_0, GGML_TYPE_Q4_K }) {
        const int64_t ne00 = type == GGML_TYPE_F32 ? 40 : 256;
        struct ggml_tensor * a = weights(type, ne00, 70, 2);
        struct ggml_tensor * b = acts(5, 70, 2);
        struct ggml_tensor * c = ggml_out_prod(ctx, a, b);
        std::vector<float> af(ne00 * 70 * 2);
        if (type == GGML_TYPE_F32) memcpy(af.data(), a->data, af.size() * sizeof(float));
        else ggml_internal_get_type_traits(type).to_float(a->data, af.data(), (int) af.size());
        const std::vector<float> expect = expected_out_prod(af, ne00, 70, b, 2);
        for (int nt : { 1, 3, 8 }) {
            memset(c->data, 0x7f, ggml_nbytes(c)); // INIT must clear it
            ASSERT_EQ(compute(ctx, c, nt), GGML_EXIT_SUCCESS);
            ASSERT_TRUE(same_bits(qv_cpu::values(c), expect)) << ggml_type_name(type) << " threads " << nt;
        }
    }
}

TEST_F(MatMul, OutProductOfHalfWeightsStops) {
    struct ggml_tensor * a = ggml_new_tensor_2d(ctx, GGML_TYPE_F16, 8, 4);
    struct ggml_tensor * c = ggml_out_prod(ctx, a, acts(3, 4));
    EXPECT_DEATH(compute(ctx, c, 1), "GGML_ASSERT: .*: false");
}

} // namespace
