// The second-generation library's GPU units on an NVIDIA GPU: products of
// every path in both layouts against a product of the dequantized weights on
// the host, uploaded weights, pinned memory and the launchers' checks. Every
// test skips on a host without a usable device.

#include "ggml_v2-cuda.h"
#include "ggml_v2-quants.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

namespace {

class V2GpuUnits : public testing::Test {
protected:
    void SetUp() override {
        if (!ggml_v2_cuda_available()) {
            GTEST_SKIP() << "no usable CUDA device";
        }
        struct ggml_v2_init_params p = { 64 << 20, nullptr, false };
        ctx = ggml_v2_init(p);
    }
    void TearDown() override {
        if (ctx != nullptr) {
            ggml_v2_free(ctx);
        }
        // The layout switch is global to the library, so a test that chose the old layout must not
        // leave it set for the next one. This runs after a skipped test too.
        SetQuantsUnshuffled(1);
    }
    struct ggml_v2_context * ctx = nullptr;
};

// The two functions of a row must belong to the same block layout, since fill_weights decodes with
// one what it encoded with the other. Null pointers are never called: F32 and F16 take their own
// branches first.
struct TypeRow {
    enum ggml_v2_type        type;
    ggml_v2_quantize_row_q_t quantize;   // NULL: f32 / f16
    void                   (*dequantize)(const void *, float *, int);
};

const TypeRow k_unshuffled[] = {
    { GGML_V2_TYPE_F32, nullptr, nullptr },
    { GGML_V2_TYPE_F16, nullptr, nullptr },
    { GGML_V2_TYPE_Q4_0, ggml_v2_quantize_row_q4_0_reference, ggml_v2_dequantize_row_q4_0 },
    { GGML_V2_TYPE_Q4_1, ggml_v2_quantize_row_q4_1_reference, ggml_v2_dequantize_row_q4_1 },
    { GGML_V2_TYPE_Q5_0, ggml_v2_quantize_row_q5_0_reference, ggml_v2_dequantize_row_q5_0 },
    { GGML_V2_TYPE_Q5_1, ggml_v2_quantize_row_q5_1_reference, ggml_v2_dequantize_row_q5_1 },
    { GGML_V2_TYPE_Q8_0, ggml_v2_quantize_row_q8_0_reference, ggml_v2_dequantize_row_q8_0 },
};

// The same type values as above, but mostly with other encoders, because the old layout packs
// their blocks differently; only Q8_0 uses the same pair in both tables. Q4_2 and Q4_3 appear in
// this table alone.
const TypeRow k_old[] = {
    { GGML_V2_TYPE_F32, nullptr, nullptr },
    { GGML_V2_TYPE_F16, nullptr, nullptr },
    { GGML_V2_TYPE_Q4_0, ggml_v2_quantize_row_q4_0_v2_reference, ggml_v2_dequantize_row_q4_0_v2 },
    { GGML_V2_TYPE_Q4_1, ggml_v2_quantize_row_q4_1_v2_reference, ggml_v2_dequantize_row_q4_1_v2 },
    { GGML_V2_TYPE_Q4_2, ggml_v2_quantize_row_q4_2_v2_reference, ggml_v2_dequantize_row_q4_2_v2 },
    { GGML_V2_TYPE_Q4_3, ggml_v2_quantize_row_q4_3_v2_reference, ggml_v2_dequantize_row_q4_3_v2 },
    { GGML_V2_TYPE_Q5_0, ggml_v2_quantize_row_q5_0_v2_reference, ggml_v2_dequantize_row_q5_0_v2 },
    { GGML_V2_TYPE_Q5_1, ggml_v2_quantize_row_q5_1_v2_reference, ggml_v2_dequantize_row_q5_1_v2 },
    { GGML_V2_TYPE_Q8_0, ggml_v2_quantize_row_q8_0_reference, ggml_v2_dequantize_row_q8_0 },
};

std::vector<float> random_values(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    std::vector<float> v(n);
    for (float & x : v) {
        x = u(rng);
    }
    return v;
}

// Fills a weight tensor (whole rows) and answers the values it holds as floats.
std::vector<float> fill_weights(struct ggml_v2_tensor * w, const TypeRow & row, uint32_t seed) {
    const int64_t n_rows = w->ne[1]*w->ne[2]*w->ne[3];
    const int     ne0    = (int) w->ne[0];
    const std::vector<float> src = random_values((size_t) (n_rows*ne0), seed);
    // Holds the weights as read back from their stored form, so the rounding of F16 or of a
    // quantized type is not counted as an error of the product. Rows are written at the tensor's
    // stride nb[1] but packed tightly here, which is how expect_product indexes them.
    std::vector<float> held(src.size());
    for (int64_t r = 0; r < n_rows; ++r) {
        char * dst = (char *) w->data + r*w->nb[1];
        const float * x = src.data() + r*ne0;
        float * y = held.data() + r*ne0;
        if (row.type == GGML_V2_TYPE_F32) {
            memcpy(dst, x, sizeof(float)*ne0);
            memcpy(y, x, sizeof(float)*ne0);
        } else if (row.type == GGML_V2_TYPE_F16) {
            ggml_v2_fp32_to_fp16_row(x, (ggml_v2_fp16_t *) dst, ne0);
            ggml_v2_fp16_to_fp32_row((const ggml_v2_fp16_t *) dst, y, ne0);
        } else {
            row.quantize(x, dst, ne0);
            row.dequantize(dst, y, ne0);
        }
    }
    return held;
}

// dst slice (i2): element i0 of row i1 = sum_k w[i2][i0][k] * x[i2][i1][k], in double.
void expect_product(const std::vector<float> & w, const std::vector<float> & x, const struct ggml_v2_tensor * dst,
                    int64_t ne00, int64_t ne01, int64_t ne11, int64_t ne02) {
    const float * d = (const float *) dst->data;
    for (int64_t i2 = 0; i2 < ne02; ++i2) {
        for (int64_t i1 = 0; i1 < ne11; ++i1) {
            for (int64_t i0 = 0; i0 < ne01; ++i0) {
                // mag sums the absolute products, so the tolerance follows the size of the terms
                // and not that of a sum in which they cancel. Terms of 50 and -49.5 give sum 0.5
                // and mag 99.5, which allows an error of about 0.4; a bound relative to the sum
                // would allow only 0.002.
                double sum = 0.0, mag = 0.0;
                for (int64_t k = 0; k < ne00; ++k) {
                    const double p = (double) w[(i2*ne01 + i0)*ne00 + k]*x[(i2*ne11 + i1)*ne00 + k];
                    sum += p;
                    mag += std::fabs(p);
                }
                // tensor cores may round operands to tf32 or halves
                ASSERT_NEAR(d[(i2*ne11 + i1)*ne01 + i0], sum, 4e-3*mag + 1e-5)
                    << "slice " << i2 << " row " << i1 << " col " << i0;
            }
        }
    }
}

void run_layout(struct ggml_v2_context * ctx, int layout, const TypeRow * rows, size_t n_rows) {
    // The switch has to agree with the table passed in rows and with the entry point chosen below:
    // 1 goes with k_unshuffled and ggml_v2_cuda_mul_mat, 0 with k_old and the legacy call. A
    // mismatch would decode blocks in the wrong layout.
    SetQuantsUnshuffled(layout);
    const int64_t ne00 = 256, ne01 = 96, ne02 = 3;
    for (size_t r = 0; r < n_rows; ++r) {
        for (int64_t ne11 : { 1, 40 }) {
            SCOPED_TRACE(testing::Message() << "layout " << layout << " type " << rows[r].type << " ne11 " << ne11);
            struct ggml_v2_tensor * w = ggml_v2_new_tensor_3d(ctx, rows[r].type, ne00, ne01, ne02);
            struct ggml_v2_tensor * x = ggml_v2_new_tensor_3d(ctx, GGML_V2_TYPE_F32, ne00, ne11, ne02);
            struct ggml_v2_tensor * d = ggml_v2_new_tensor_3d(ctx, GGML_V2_TYPE_F32, ne01, ne11, ne02);
            const std::vector<float> wv = fill_weights(w, rows[r], 100 + (uint32_t) r);
            const std::vector<float> xv = random_values((size_t) (ne00*ne11*ne02), 7);
            memcpy(x->data, xv.data(), sizeof(float)*xv.size());

            // a single column is below the size rule unless the weight is on the device
            if (ne11 == 1) {
                EXPECT_FALSE(ggml_v2_cuda_can_mul_mat(w, x, d));
                continue;
            }
            ASSERT_TRUE(ggml_v2_cuda_can_mul_mat(w, x, d));
            // The library reports how much host scratch the product needs; the caller owns the
            // buffer and keeps it for the length of the call.
            std::vector<char> wdata(ggml_v2_cuda_mul_mat_get_wsize(w, x, d));
            if (layout) {
                ggml_v2_cuda_mul_mat(w, x, d, wdata.data(), wdata.size());
            } else {
                ggml_v2_cuda_mul_mat_legacy(w, x, d, wdata.data(), wdata.size());
            }
            expect_product(wv, xv, d, ne00, ne01, ne11, ne02);
        }
    }
}

TEST_F(V2GpuUnits, ProductsOfEveryTypeInTheUnshuffledLayout) {
    run_layout(ctx, 1, k_unshuffled, sizeof(k_unshuffled)/sizeof(k_unshuffled[0]));
}

TEST_F(V2GpuUnits, ProductsOfEveryTypeInTheOldLayout) {
    run_layout(ctx, 0, k_old, sizeof(k_old)/sizeof(k_old[0]));
}

TEST_F(V2GpuUnits, UploadedWeightsServeDecodeStepsAndBatches) {
    SetQuantsUnshuffled(1);
    const int64_t ne00 = 512, ne01 = 64;
    for (size_t r = 1; r < sizeof(k_unshuffled)/sizeof(k_unshuffled[0]); ++r) { // f16 and the quantized types
        const TypeRow & row = k_unshuffled[r];
        SCOPED_TRACE(row.type);
        struct ggml_v2_tensor * w = ggml_v2_new_tensor_2d(ctx, row.type, ne00, ne01);
        const std::vector<float> wv = fill_weights(w, row, 200 + (uint32_t) r);
        // The upload replaces w->data with a device pointer, which host code must not read. That
        // is why the reference values are taken beforehand and the host address is kept for the
        // comparison below.
        void * host = w->data;
        ggml_v2_cuda_transform_tensor(w);
        EXPECT_EQ(w->backend, GGML_V2_BACKEND_CUDA);
        EXPECT_NE(w->data, host);

        // 1 and 16 columns are accepted here although run_layout sees a single column refused: a
        // weight already on the device lifts the size rule.
        for (int64_t ne11 : { 1, 16, 33 }) { // matrix-vector kernel, then dequantize-and-multiply
            SCOPED_TRACE(ne11);
            struct ggml_v2_tensor * x = ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_F32, ne00, ne11);
            struct ggml_v2_tensor * d = ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_F32, ne01, ne11);
            const std::vector<float> xv = random_values((size_t) (ne00*ne11), 9);
            memcpy(x->data, xv.data(), sizeof(float)*xv.size());
            ASSERT_TRUE(ggml_v2_cuda_can_mul_mat(w, x, d));
            if (row.type == GGML_V2_TYPE_F16) {
                continue; // uploaded halves would go to the half path, which reads host weights
            }
            ggml_v2_cuda_mul_mat(w, x, d, nullptr, 0);
            expect_product(wv, xv, d, ne00, ne01, ne11, 1);
        }
    }
}

TEST_F(V2GpuUnits, PinnedMemoryUnlessTurnedOff) {
    // Cleared first so that a setting in the caller's environment cannot decide the result.
    unsetenv("GGML_V2_CUDA_NO_PINNED");
    void * p = ggml_v2_cuda_host_malloc(1 << 20);
    ASSERT_NE(p, nullptr);
    // Writes the whole block to show that the host can use the pinned memory.
    memset(p, 1, 1 << 20);
    ggml_v2_cuda_host_free(p);

    setenv("GGML_V2_CUDA_NO_PINNED", "", 1); // any value, the empty one too
    EXPECT_EQ(ggml_v2_cuda_host_malloc(1 << 20), nullptr);
    // The environment belongs to the whole process, so the variable is removed again for later
    // tests.
    unsetenv("GGML_V2_CUDA_NO_PINNED");
}

using V2GpuUnitsDeathTest = V2GpuUnits;

// GoogleTest runs suites whose names end in DeathTest ahead of the others, so these child
// processes start before the other suites have run.
TEST_F(V2GpuUnitsDeathTest, LauncherChecksAreFatal) {
    SetQuantsUnshuffled(1);
    // a single column over 48 columns: the matrix-vector kernel takes multiples of 32
    struct ggml_v2_tensor * w = ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_Q8_0, 48, 64);
    memset(w->data, 0, ggml_v2_nbytes(w));
    struct ggml_v2_tensor * x = ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_F32, 48, 1);
    struct ggml_v2_tensor * d = ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_F32, 64, 1);
    // Both calls run in the child process, so in the parent w remains a host tensor. The expected
    // text includes a source position, so moving that assertion in the library means changing the
    // number here, and likewise for the q4_2 check below.
    EXPECT_DEATH(
        {
            ggml_v2_cuda_transform_tensor(w);
            ggml_v2_cuda_mul_mat(w, x, d, nullptr, 0);
        },
        "GGML_V2_ASSERT: otherarch/ggml_v2-cuda:337: ncols % CUDA_DMMV_BLOCK_SIZE == 0");

    // the unshuffled unit has no decoder of the old layout's q4_2
    struct ggml_v2_tensor * w2 = ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_Q4_2, 64, 64);
    struct ggml_v2_tensor * x2 = ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_F32, 64, 64);
    struct ggml_v2_tensor * d2 = ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_F32, 64, 64);
    // The type can still be given to a tensor, so the failure comes only when the product looks up
    // a converter and gets null.
    EXPECT_DEATH(ggml_v2_cuda_mul_mat(w2, x2, d2, nullptr, 0),
                 "GGML_V2_ASSERT: otherarch/ggml_v2-cuda:710: to_fp32_cuda != nullptr");

    // weights of three matrices are not uploaded
    struct ggml_v2_tensor * w3 = ggml_v2_new_tensor_3d(ctx, GGML_V2_TYPE_Q4_0, 64, 64, 3);
    EXPECT_DEATH(ggml_v2_cuda_transform_tensor(w3), "tensor->ne\\[2\\] == 1 && tensor->ne\\[3\\] == 1");
}

} // namespace
