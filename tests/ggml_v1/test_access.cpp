// Element access of the first-generation library: every conversion of the
// single-element functions and the whole-tensor fills, and their checks.

#include "v1-test-util.h"

#include <string.h>

namespace {

// Fixture whose 64 KiB context is built afresh for each test that uses it, including the death
// tests below, which share it under an alias. The tensors live in that context's pool, so a test
// has none of its own to release.
class V1Access : public testing::Test {
protected:
    V1Context ctx{ 1 << 16 };
};

TEST_F(V1Access, SingleElementsConvertAsTheirTypeStoresThem) {
    struct ggml_v1_tensor * i8  = ggml_v1_new_tensor_1d(ctx, GGML_V1_TYPE_I8, 4);
    struct ggml_v1_tensor * i16 = ggml_v1_new_tensor_1d(ctx, GGML_V1_TYPE_I16, 4);
    struct ggml_v1_tensor * i32 = ggml_v1_new_tensor_1d(ctx, GGML_V1_TYPE_I32, 4);
    struct ggml_v1_tensor * f16 = ggml_v1_new_tensor_1d(ctx, GGML_V1_TYPE_F16, 4);
    struct ggml_v1_tensor * f32 = ggml_v1_new_tensor_1d(ctx, GGML_V1_TYPE_F32, 4);

    ((uint8_t *) i8->data)[1] = 0xFF;
    EXPECT_EQ(ggml_v1_get_i32_1d(i8, 1), -1);
    EXPECT_EQ(ggml_v1_get_f32_1d(i8, 1), -1.0f);
    ggml_v1_set_i32_1d(i8, 2, 0x1234); // low 8 bits
    EXPECT_EQ(((int8_t *) i8->data)[2], 0x34);
    // The integer -129 is 0xFFFFFF7F; its low byte 0x7F reads back as 127, so the value wraps
    // rather than saturating at -128.
    ggml_v1_set_f32_1d(i8, 3, -129.9f); // truncated to -129, low 8 bits
    EXPECT_EQ(ggml_v1_get_i32_1d(i8, 3), 127);

    // The low 16 bits of 0x18000 are 0x8000, which is -32768 as a signed 16-bit value.
    ggml_v1_set_i32_1d(i16, 0, 0x18000);
    EXPECT_EQ(ggml_v1_get_i32_1d(i16, 0), -32768);
    ggml_v1_set_f32_1d(i16, 1, 300.7f);
    EXPECT_EQ(ggml_v1_get_f32_1d(i16, 1), 300.0f);

    ggml_v1_set_f32_1d(i32, 0, -2.7f);
    EXPECT_EQ(ggml_v1_get_i32_1d(i32, 0), -2);
    // 16777217 is 2^24 + 1, the first whole number a float cannot hold; it lies halfway between
    // two floats and rounds to the even one, 2^24.
    ggml_v1_set_i32_1d(i32, 1, 16777217);
    EXPECT_EQ(ggml_v1_get_f32_1d(i32, 1), 16777216.0f); // as float

    ggml_v1_set_f32_1d(f16, 0, 1.0f + 1.0f/2048); // tie to even
    EXPECT_EQ(((ggml_v1_fp16_t *) f16->data)[0], 0x3C00);
    // Above 2048 half-precision values are 2 apart, so 2049 is a tie between 2048 and 2050.
    ggml_v1_set_i32_1d(f16, 1, 2049); // the float 2049 to half: 2048
    EXPECT_EQ(ggml_v1_get_f32_1d(f16, 1), 2048.0f);
    ggml_v1_set_f32_1d(f16, 2, -3.75f);
    EXPECT_EQ(ggml_v1_get_i32_1d(f16, 2), -3);

    ggml_v1_set_f32_1d(f32, 0, -2.7f);
    EXPECT_EQ(ggml_v1_get_i32_1d(f32, 0), -2);
    EXPECT_EQ(ggml_v1_get_f32_1d(f32, 0), -2.7f);
    ggml_v1_set_i32_1d(f32, 1, 16777217);
    EXPECT_EQ(ggml_v1_get_f32_1d(f32, 1), 16777216.0f);

    EXPECT_EQ(ggml_v1_get_data(f32), f32->data);
    EXPECT_EQ((void *) ggml_v1_get_data_f32(i8), i8->data); // whatever the type
}

TEST_F(V1Access, WholeFillsSetEveryElementOfEveryRowAndNothingBetweenRows) {
    struct ggml_v1_tensor * f16 = ggml_v1_new_tensor_2d(ctx, GGML_V1_TYPE_F16, 3, 2);
    ggml_v1_set_f32(f16, 1.0f);
    for (int i = 0; i < 6; i++) {
        EXPECT_EQ(((ggml_v1_fp16_t *) f16->data)[i], 0x3C00) << i;
    }
    ggml_v1_set_i32(f16, -2);
    EXPECT_EQ(((ggml_v1_fp16_t *) f16->data)[5], 0xC000);

    // rows of 3 values 5 values apart: the fill leaves the gaps alone
    struct ggml_v1_tensor * base = ggml_v1_new_tensor_1d(ctx, GGML_V1_TYPE_F32, 15);
    // The gaps need a known content before the fill, or the comparison of all 15 floats would
    // depend on what the pool held.
    memset(base->data, 0, 60);
    // A stride of 20 bytes and a start of 4 put the rows at floats 1 to 3, 6 to 8 and 11 to 13.
    struct ggml_v1_tensor * rows = ggml_v1_view_2d(ctx, base, 3, 3, 5*sizeof(float), sizeof(float));
    ggml_v1_set_f32(rows, 7.5f);
    const float want[15] = { 0, 7.5f, 7.5f, 7.5f, 0, 0, 7.5f, 7.5f, 7.5f, 0, 0, 7.5f, 7.5f, 7.5f, 0 };
    EXPECT_EQ(memcmp(base->data, want, sizeof(want)), 0);

    struct ggml_v1_tensor * i8 = ggml_v1_new_tensor_2d(ctx, GGML_V1_TYPE_I8, 5, 2);
    ggml_v1_set_f32(i8, -1.9f);
    ggml_v1_set_i32_1d(i8, 0, 0);
    EXPECT_EQ(ggml_v1_get_i32_1d(i8, 9), -1);
    EXPECT_EQ(ggml_v1_get_i32_1d(i8, 0), 0);
    // The low byte of 0x1FF is 0xFF, so the fill stores -1, also over the 0 just written to
    // element 0.
    ggml_v1_set_i32(i8, 0x1FF);
    EXPECT_EQ(ggml_v1_get_i32_1d(i8, 4), -1);

    struct ggml_v1_tensor * i32 = ggml_v1_new_tensor_1d(ctx, GGML_V1_TYPE_I32, 3);
    ggml_v1_set_f32(i32, 1e10f); // out of range: the processor's integer indefinite
    EXPECT_EQ(ggml_v1_get_i32_1d(i32, 2), INT32_MIN);

    EXPECT_EQ(ggml_v1_set_zero(i32), i32);
    EXPECT_EQ(ggml_v1_get_i32_1d(i32, 0), 0);
}

using V1AccessDeathTest = V1Access;

TEST_F(V1AccessDeathTest, TheFourBitTypesHaveNoSingleElements) {
    struct ggml_v1_tensor * q = ggml_v1_new_tensor_1d(ctx, GGML_V1_TYPE_Q4_0, 32);
    EXPECT_DEATH(ggml_v1_get_f32_1d(q, 0), v1_assert_regex("false"));
    EXPECT_DEATH(ggml_v1_set_i32(q, 0), v1_assert_regex("false"));
}

TEST_F(V1AccessDeathTest, AFlatIndexNeedsPackedElementsInsideTheTensor) {
    struct ggml_v1_tensor * a = ggml_v1_new_tensor_2d(ctx, GGML_V1_TYPE_F32, 4, 3);
    struct ggml_v1_tensor * t = ggml_v1_transpose(ctx, a);
    // Transposing swaps the strides, so t's elements are 16 bytes apart and even index 0 is
    // refused.
    EXPECT_DEATH(ggml_v1_get_f32_1d(t, 0), v1_assert_regex("tensor->nb[0] == sizeof(float)"));
    // A 4 by 3 tensor has flat indices 0 to 11; 12 is the first one past the end.
    EXPECT_DEATH(ggml_v1_set_i32_1d(a, 12, 0), v1_assert_regex("i >= 0 && i < ggml_v1_nelements(tensor)"));
}

} // namespace
