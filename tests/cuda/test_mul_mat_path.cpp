// The way each matrix product goes: the path choice over types, layouts,
// placement, batch width, the lowest working capability and the
// matrix-matrix setting; the lowest capability over the devices with a share
// of the split; the expert of each activation row.

#include "ggml-cuda-impl.h"

#include "death-tests.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>

namespace {

class CudaMulMatPath : public testing::Test {
protected:
    void SetUp() override {
        struct ggml_init_params params = { 1 << 22, nullptr, true };
        ctx = ggml_init(params);
    }
    void TearDown() override { ggml_free(ctx); }

    struct ggml_tensor * t(enum ggml_type type, int64_t ne0, int64_t ne1, int64_t ne2, enum ggml_backend_type b) {
        struct ggml_tensor * r = ggml_new_tensor_3d(ctx, type, ne0, ne1, ne2);
        r->backend = b;
        return r;
    }

    struct ggml_context * ctx = nullptr;
};

const char * path_name(enum ggml_cuda_mul_mat_path p) {
    switch (p) {
        case GGML_CUDA_MUL_MAT_BATCHED_CUBLAS: return "batched cublas";
        case GGML_CUDA_MUL_MAT_VEC_P021:       return "p021";
        case GGML_CUDA_MUL_MAT_VEC_NC:         return "nc";
        case GGML_CUDA_MUL_MAT_CUBLAS:         return "cublas";
        case GGML_CUDA_MUL_MAT_MMVQ:           return "mmvq";
        case GGML_CUDA_MUL_MAT_DMMV:           return "dmmv";
        case GGML_CUDA_MUL_MAT_MMQ:            return "mmq";
        case GGML_CUDA_MUL_MAT_NO_PATH:        return "no path";
    }
    return "?";
}

constexpr enum ggml_backend_type CPU   = GGML_BACKEND_CPU;
constexpr enum ggml_backend_type GPU   = GGML_BACKEND_GPU;
constexpr enum ggml_backend_type SPLIT = GGML_BACKEND_GPU_SPLIT;

} // namespace

// Weights against activation columns with src1 and the node where they live;
// every row of the rules, each at the capabilities on either side of it.
TEST_F(CudaMulMatPath, EveryRuleOfTheChoiceAtEitherSideOfItsCapability) {
    const struct {
        const char * what;
        enum ggml_type type;
        int64_t ne00, ne11, ne12;
        enum ggml_backend_type src0, src1_dst;
        int min_cc;
        bool mul_mat_q;
        enum ggml_cuda_mul_mat_path want;
    } cases[] = {
        // single columns
        { "q4_0 column, byte dot product", GGML_TYPE_Q4_0, 4096, 1, 1, GPU, CPU, 860, false, GGML_CUDA_MUL_MAT_MMVQ },
        { "q4_0 column, without it", GGML_TYPE_Q4_0, 4096, 1, 1, GPU, CPU, 520, false, GGML_CUDA_MUL_MAT_DMMV },
        { "q4_0 column, weight on the host", GGML_TYPE_Q4_0, 4096, 1, 1, CPU, CPU, 610, false, GGML_CUDA_MUL_MAT_MMVQ },
        { "q6_K column, 6.0", GGML_TYPE_Q6_K, 4096, 1, 1, GPU, CPU, 600, false, GGML_CUDA_MUL_MAT_DMMV },
        { "q4_0 columns of several planes", GGML_TYPE_Q4_0, 4096, 1, 4, GPU, CPU, 860, false, GGML_CUDA_MUL_MAT_DMMV },
        { "f16 column", GGML_TYPE_F16, 4096, 1, 1, GPU, CPU, 860, false, GGML_CUDA_MUL_MAT_DMMV },
        { "split f16, ne00 = 100", GGML_TYPE_F16, 100, 1, 1, SPLIT, GPU, 860, false, GGML_CUDA_MUL_MAT_CUBLAS },
        { "split f16, ne00 = 128", GGML_TYPE_F16, 128, 1, 1, SPLIT, GPU, 860, false, GGML_CUDA_MUL_MAT_DMMV },
        { "f32 column", GGML_TYPE_F32, 4096, 1, 1, GPU, GPU, 860, true, GGML_CUDA_MUL_MAT_CUBLAS },
        // batches
        { "q4_0, 512 columns, 8.6", GGML_TYPE_Q4_0, 4096, 512, 1, GPU, CPU, 860, false, GGML_CUDA_MUL_MAT_CUBLAS },
        { "q4_0, 512 columns, 8.6, preferred", GGML_TYPE_Q4_0, 4096, 512, 1, GPU, CPU, 860, true, GGML_CUDA_MUL_MAT_MMQ },
        { "q4_0, 32 columns, 8.6", GGML_TYPE_Q4_0, 4096, 32, 1, GPU, CPU, 860, false, GGML_CUDA_MUL_MAT_MMQ },
        { "q4_0, 33 columns, 8.6", GGML_TYPE_Q4_0, 4096, 33, 1, GPU, CPU, 860, false, GGML_CUDA_MUL_MAT_CUBLAS },
        { "q4_0, 512 columns, 6.1", GGML_TYPE_Q4_0, 4096, 512, 1, GPU, CPU, 610, false, GGML_CUDA_MUL_MAT_MMQ },
        { "q4_0, 512 columns, 6.0", GGML_TYPE_Q4_0, 4096, 512, 1, GPU, CPU, 600, true, GGML_CUDA_MUL_MAT_CUBLAS },
        { "q5_K, 16 columns, 7.5", GGML_TYPE_Q5_K, 4096, 16, 1, GPU, CPU, 750, false, GGML_CUDA_MUL_MAT_MMQ },
        { "f16, 64 columns from the host", GGML_TYPE_F16, 4096, 64, 1, GPU, CPU, 610, true, GGML_CUDA_MUL_MAT_CUBLAS },
        { "f32, 64 columns", GGML_TYPE_F32, 4096, 64, 1, GPU, CPU, 610, true, GGML_CUDA_MUL_MAT_CUBLAS },
        // iq2_xxs: no matrix-matrix or dequantizing kernel
        { "iq2_xxs, 512 columns, 6.1", GGML_TYPE_IQ2_XXS, 4096, 512, 1, GPU, CPU, 610, true, GGML_CUDA_MUL_MAT_CUBLAS },
        { "iq2_xxs, 8 columns, 8.6", GGML_TYPE_IQ2_XXS, 4096, 8, 1, GPU, CPU, 860, true, GGML_CUDA_MUL_MAT_CUBLAS },
        { "iq2_xxs column, 6.1", GGML_TYPE_IQ2_XXS, 4096, 1, 1, GPU, CPU, 610, false, GGML_CUDA_MUL_MAT_MMVQ },
        { "iq2_xxs column, 5.2", GGML_TYPE_IQ2_XXS, 4096, 1, 1, GPU, CPU, 520, false, GGML_CUDA_MUL_MAT_CUBLAS },
        { "iq2_xxs columns of 2 planes", GGML_TYPE_IQ2_XXS, 4096, 1, 2, GPU, CPU, 860, false, GGML_CUDA_MUL_MAT_CUBLAS },
        // everything on the device
        { "f16 attention, 7.0", GGML_TYPE_F16, 128, 1, 1, GPU, GPU, 700, false, GGML_CUDA_MUL_MAT_BATCHED_CUBLAS },
        { "f16 attention, 6.1", GGML_TYPE_F16, 128, 1, 1, GPU, GPU, 610, false, GGML_CUDA_MUL_MAT_DMMV },
        { "f16 attention batch, 6.1", GGML_TYPE_F16, 128, 7, 1, GPU, GPU, 610, false, GGML_CUDA_MUL_MAT_CUBLAS },
        { "split f16 on the device, 8.6", GGML_TYPE_F16, 128, 7, 1, SPLIT, GPU, 860, false, GGML_CUDA_MUL_MAT_CUBLAS },
        { "q8_0 on the device, 8.6", GGML_TYPE_Q8_0, 128, 7, 1, GPU, GPU, 860, false, GGML_CUDA_MUL_MAT_MMQ },
        // types no path computes
        { "i32", GGML_TYPE_I32, 64, 1, 1, GPU, CPU, 860, false, GGML_CUDA_MUL_MAT_NO_PATH },
        { "i8 batch", GGML_TYPE_I8, 64, 64, 1, GPU, CPU, 860, false, GGML_CUDA_MUL_MAT_NO_PATH },
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.what);
        struct ggml_tensor * src0 = t(c.type, c.ne00, 64, 1, c.src0);
        struct ggml_tensor * src1 = t(GGML_TYPE_F32, c.ne00, c.ne11, c.ne12, c.src1_dst);
        struct ggml_tensor * dst  = t(GGML_TYPE_F32, 64, c.ne11, c.ne12, c.src1_dst);
        EXPECT_STREQ(path_name(ggml_cuda_mul_mat_choose(src0, src1, dst, c.min_cc, c.mul_mat_q)), path_name(c.want));
    }
}

// F16 key-cache views of attention on the device: permuted views and
// strided views go to the single-column kernels below tensor cores only.
TEST_F(CudaMulMatPath, AttentionViewsBelowTensorCores) {
    struct ggml_tensor * k  = t(GGML_TYPE_F16, 64, 8, 32, GPU);   // 64 values, 8 heads, 32 tokens
    struct ggml_tensor * kp = ggml_permute(ctx, k, 0, 2, 1, 3);   // 64 × 32 tokens × 8 heads
    struct ggml_tensor * q  = t(GGML_TYPE_F32, 64, 8, 1, GPU);    // one token, 8 heads
    struct ggml_tensor * qp = ggml_permute(ctx, q, 0, 2, 1, 3);   // 64 × 1 × 8 heads
    struct ggml_tensor * kq = t(GGML_TYPE_F32, 32, 1, 8, GPU);
    kp->backend = qp->backend = GPU;

    struct ggml_tensor * big = t(GGML_TYPE_F16, 128, 32, 8, GPU); // rows of 128 halves, 64 of them taken
    struct ggml_tensor * kv  = ggml_view_3d(ctx, big, 64, 32, 8, big->nb[1], big->nb[2], 0);
    struct ggml_tensor * q1  = t(GGML_TYPE_F32, 64, 1, 8, GPU);
    kv->backend = GPU;

    const struct {
        const char * what;
        struct ggml_tensor * src0;
        struct ggml_tensor * src1;
        int min_cc;
        enum ggml_cuda_mul_mat_path want;
    } cases[] = {
        { "permuted, 6.1", kp, qp, 610, GGML_CUDA_MUL_MAT_VEC_P021 },
        { "permuted, 5.2", kp, qp, 520, GGML_CUDA_MUL_MAT_VEC_P021 },
        { "permuted, 7.0", kp, qp, 700, GGML_CUDA_MUL_MAT_BATCHED_CUBLAS },
        { "strided rows, 6.1", kv, q1, 610, GGML_CUDA_MUL_MAT_VEC_NC },
        { "strided rows, 8.6", kv, q1, 860, GGML_CUDA_MUL_MAT_BATCHED_CUBLAS },
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.what);
        c.src1->backend = GPU;
        EXPECT_STREQ(path_name(ggml_cuda_mul_mat_choose(c.src0, c.src1, kq, c.min_cc, false)), path_name(c.want));
    }
    // on the host the node takes the driver's paths
    kq->backend = CPU;
    EXPECT_STREQ(path_name(ggml_cuda_mul_mat_choose(kp, qp, kq, 610, false)), path_name(GGML_CUDA_MUL_MAT_DMMV));
}

// The lowest capability counts only devices with rows of the split.
TEST(CudaMulMatMinCc, DevicesWithoutAShareDoNotCount) {
    ggml_init_cublas();
    const struct {
        int n;
        int cc[3];
        float split[3];
        int want;
    } cases[] = {
        { 2, { 610, 860 }, { 0.0f, 0.0f }, 860 },          // device 0 has no rows
        { 2, { 610, 860 }, { 0.0f, 0.5f }, 610 },
        { 3, { 860, 610, 750 }, { 0.0f, 0.3f, 1.0f }, 610 }, // the last device has none
        { 1, { 750 }, { 0.0f }, 750 },
        { 0, {}, {}, INT_MAX },
    };
    for (const auto & c : cases) {
        g_device_count = c.n;
        for (int i = 0; i < c.n; ++i) {
            g_device_caps[i].cc = c.cc[i];
            g_tensor_split[i]   = c.split[i];
        }
        EXPECT_EQ(ggml_cuda_mul_mat_min_cc(), c.want) << c.n << " " << c.split[1];
    }
}

// The expert of a row is read from the chosen id column, through the ids
// tensor's strides; one id out of range among several rows is fatal.
TEST(CudaMulMatExperts, IdsAreReadThroughTheirStridesAndChecked) {
    qv_no_debugger();
    // 3 rows of 4 ids, rows 24 bytes apart
    int32_t ids[3][6] = { { 9, 1, 9, 9 }, { 9, 0, 9, 9 }, { 9, 3, 9, 9 } };
    const char * p = (const char *) ids;
    EXPECT_EQ(ggml_cuda_mul_mat_id_expert(p, 4, 24, 1, 0), 1);
    EXPECT_EQ(ggml_cuda_mul_mat_id_expert(p, 4, 24, 1, 1), 0);
    EXPECT_EQ(ggml_cuda_mul_mat_id_expert(p, 4, 24, 1, 2), 3);
    ggml_cuda_mul_mat_id_check(p, 4, 24, 1, 3, 4);
    EXPECT_DEATH(ggml_cuda_mul_mat_id_check(p, 4, 24, 1, 3, 3), "row_id >= 0 && row_id < n_as");
    EXPECT_DEATH(ggml_cuda_mul_mat_id_check(p, 4, 24, 0, 1, 8), "row_id >= 0 && row_id < n_as");
    ids[1][1] = -1;
    EXPECT_DEATH(ggml_cuda_mul_mat_id_check(p, 4, 24, 1, 3, 4), "row_id >= 0 && row_id < n_as");
}
