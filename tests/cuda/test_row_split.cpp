// The row split of GPU-split weights: start fractions from the devices'
// memory or from the caller's weights, the rounding of split boundaries per
// element type, each device's row range, and the padded size of an upload.

#include "ggml-cuda-impl.h"

#include "death-tests.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

// A device table of n devices of the given capability and start fractions.
void set_devices(int n, int cc, std::initializer_list<float> split) {
    ggml_init_cublas(); // start-up has run and finds no device: the table is the test's
    g_device_count = n;
    int i = 0;
    for (float s : split) {
        g_tensor_split[i] = s;
        g_device_caps[i].cc = cc;
        i++;
    }
}

constexpr size_t GiB = 1ull << 30;

} // namespace

TEST(CudaRowSplit, DefaultSharesFollowDeviceMemory) {
    const size_t mem[2] = { 8 * GiB, 24 * GiB };
    float split[2] = { -1, -1 };
    ggml_cuda_split_by_memory(mem, 2, split);
    EXPECT_EQ(split[0], 0.0f);
    EXPECT_EQ(split[1], 0.25f);
}

TEST(CudaRowSplit, SettingTakesRelativeWeightsOfTheDevicesOnly) {
    set_devices(3, 860, { 0.0f, 0.1f, 0.2f });
    // entries beyond the device count are never read
    const float weights[3] = { 1, 1, 2 };
    ggml_cuda_set_tensor_split(weights);
    EXPECT_EQ(g_tensor_split[0], 0.0f);
    EXPECT_EQ(g_tensor_split[1], 0.25f);
    EXPECT_EQ(g_tensor_split[2], 0.5f);

    set_devices(2, 860, { 0.0f, 0.4f });
    const float weights2[GGML_CUDA_MAX_DEVICES] = { 3, 1, NAN, NAN };
    ggml_cuda_set_tensor_split(weights2);
    EXPECT_EQ(g_tensor_split[1], 0.75f);

    // null and all zero keep the current split
    const float zeros[GGML_CUDA_MAX_DEVICES] = { 0, 0, 5 };
    ggml_cuda_set_tensor_split(zeros);
    ggml_cuda_set_tensor_split(nullptr);
    EXPECT_EQ(g_tensor_split[0], 0.0f);
    EXPECT_EQ(g_tensor_split[1], 0.75f);
}

TEST(CudaRowSplit, BoundaryRoundingPerType) {
    const struct {
        ggml_type type;
        int64_t   at_cc_860;
        int64_t   at_cc_610;
    } cases[] = {
        { GGML_TYPE_F32, 1, 1 },        { GGML_TYPE_F16, 1, 1 },       { GGML_TYPE_Q4_0, 128, 64 },
        { GGML_TYPE_Q4_1, 128, 64 },    { GGML_TYPE_Q2_K, 128, 64 },   { GGML_TYPE_Q3_K, 128, 64 },
        { GGML_TYPE_Q4_K, 128, 64 },    { GGML_TYPE_Q5_K, 128, 64 },   { GGML_TYPE_IQ2_XXS, 128, 64 },
        { GGML_TYPE_Q5_0, 64, 64 },     { GGML_TYPE_Q5_1, 64, 64 },    { GGML_TYPE_Q8_0, 64, 64 },
        { GGML_TYPE_Q6_K, 64, 64 },
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(ggml_type_name(c.type));
        EXPECT_EQ(ggml_cuda_row_rounding_for(c.type, 860), c.at_cc_860);
        EXPECT_EQ(ggml_cuda_row_rounding_for(c.type, 610), c.at_cc_610);
    }
    // the highest capability among the devices that hold a share counts
    set_devices(2, 610, { 0.0f, 1.0f });
    g_device_caps[1].cc = 860; // no share: start 1.0 equals its end
    EXPECT_EQ(ggml_cuda_row_rounding(GGML_TYPE_Q4_0), 64);
    g_tensor_split[1] = 0.5f;
    EXPECT_EQ(ggml_cuda_row_rounding(GGML_TYPE_Q4_0), 128);
}

TEST(CudaRowSplitDeathTest, TypesWithoutRoundingCannotBeSplit) {
    qv_no_debugger();
    EXPECT_DEATH(ggml_cuda_row_rounding_for(GGML_TYPE_Q8_K, 860), "GGML_ASSERT.*false");
    EXPECT_DEATH(ggml_cuda_row_rounding_for(GGML_TYPE_I32, 860), "GGML_ASSERT.*false");
}

TEST(CudaRowSplit, RowRangesOfTheDevices) {
    const struct {
        float   start1;
        int64_t nrows;
        int64_t rounding;
        int64_t dev0_high, dev1_low, dev1_high;
    } cases[] = {
        { 0.5f, 4096, 128, 2048, 2048, 4096 },
        { 0.3f, 4096, 128, 1152, 1152, 4096 }, // 1228 rounded down
        { 1.0f, 4097, 1, 4097, 4097, 4097 },   // device 1 holds nothing
        { 1.0f, 4097, 64, 4097, 4097, 4097 },
        { 1.0f, 4097, 128, 4097, 4097, 4097 },
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(testing::Message() << c.start1 << " " << c.nrows << " " << c.rounding);
        set_devices(2, 860, { 0.0f, c.start1 });
        int64_t low, high;
        ggml_cuda_row_range(c.nrows, c.rounding, 0, &low, &high);
        EXPECT_EQ(low, 0);
        EXPECT_EQ(high, c.dev0_high);
        ggml_cuda_row_range(c.nrows, c.rounding, 1, &low, &high);
        EXPECT_EQ(low, c.dev1_low);
        EXPECT_EQ(high, c.dev1_high);
    }
}

// An uploaded weight is padded to the next multiple of 512 values whatever its
// type; a device buffer pads quantized tensors only.
TEST(CudaRowSplit, UploadsPadEveryTypeBuffersOnlyQuantizedOnes) {
    EXPECT_EQ(ggml_cuda_weight_size(GGML_TYPE_Q4_K, 4000, 3), ggml_row_size(GGML_TYPE_Q4_K, 4000) * 3 + ggml_row_size(GGML_TYPE_Q4_K, 96));
    EXPECT_EQ(ggml_cuda_weight_size(GGML_TYPE_F32, 4000, 3), 4000 * 4 * 3 + 96 * 4);
    EXPECT_EQ(ggml_cuda_weight_size(GGML_TYPE_F32, 4096, 3), 4096 * 4 * 3);

    struct ggml_init_params params = { 1 << 20, nullptr, true };
    struct ggml_context * ctx = ggml_init(params);
    struct ggml_tensor * q = ggml_new_tensor_2d(ctx, GGML_TYPE_Q4_0, 4000, 3);
    struct ggml_tensor * f = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 4000, 3);
    struct ggml_tensor * q512 = ggml_new_tensor_2d(ctx, GGML_TYPE_Q4_0, 4096, 3);
    EXPECT_EQ(ggml_cuda_buffer_alloc_size(q), ggml_row_size(GGML_TYPE_Q4_0, 4000) * 3 + ggml_row_size(GGML_TYPE_Q4_0, 96));
    EXPECT_EQ(ggml_cuda_buffer_alloc_size(f), ggml_nbytes(f));
    EXPECT_EQ(ggml_cuda_buffer_alloc_size(q512), ggml_nbytes(q512));
    ggml_free(ctx);
}
