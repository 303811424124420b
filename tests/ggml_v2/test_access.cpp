// Single elements, names and plain views of second-generation tensors.

#include "v2-test-util.h"

#include <cmath>
#include <cstring>

namespace {

// Exercises access to single elements, tensor names and views, comparing results with fixed values
// or with the text of the assertion that must stop the call. The helper here takes a view and
// swaps its first two extents and strides by hand, which gives a tensor that shares its data but
// whose first stride is a whole row. The death test uses it to trip the stride checks, and the
// view test uses it to show that strides are carried over. Elements are written through one
// accessor and read back through another, or straight from memory.
struct ggml_v2_tensor * transposed(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a) {
    struct ggml_v2_tensor * t = ggml_v2_view_tensor(ctx, a);
    std::swap(t->ne[0], t->ne[1]);
    std::swap(t->nb[0], t->nb[1]);
    return t;
}

TEST(V2Access, ElementsConvertAsTheirTypeStoresThem) {
    v2_start_library();
    V2Context ctx(1 << 16);
    // as_float picks the setter and with it which of f and i is used; the other stays 0. Both
    // getters are then checked, whichever setter wrote the value.
    struct Case {
        enum ggml_v2_type type;
        bool as_float;
        float f;
        int32_t i;
        float want_f;
        int32_t want_i;
    };
    // Floats lose their fraction toward zero when stored as integers, and narrow integers keep the
    // low bits: 300 becomes 300 - 256 = 44, and -32769 becomes -32769 + 65536 = 32767. 70000
    // exceeds the largest half and turns into infinity, while 1 + 1/2048 is a tie that rounds down
    // to 1.
    const Case cases[] = {
        { GGML_V2_TYPE_I32, true,  -1.7f,   0,     -1.0f,     -1 },
        { GGML_V2_TYPE_I8,  true,  300.0f,  0,     44.0f,     44 },
        { GGML_V2_TYPE_I8,  false, 0.0f,    255,   -1.0f,     -1 },
        { GGML_V2_TYPE_I16, false, 0.0f,    -32769, 32767.0f, 32767 },
        { GGML_V2_TYPE_F16, false, 0.0f,    70000, INFINITY,  INT32_MIN },
        { GGML_V2_TYPE_F16, true,  -2.75f,  0,     -2.75f,    -2 },
        { GGML_V2_TYPE_F16, true,  1.00048828125f, 0, 1.0f,   1 },
        { GGML_V2_TYPE_F32, true,  -3.99f,  0,     -3.99f,    -3 },
        { GGML_V2_TYPE_F32, false, 0.0f,    123,   123.0f,    123 },
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(std::string(ggml_v2_type_name(c.type)) + (c.as_float ? " f32 " : " i32 ") +
                     std::to_string(c.as_float ? c.f : c.i));
        struct ggml_v2_tensor * t = ggml_v2_new_tensor_1d(ctx, c.type, 4);
        ASSERT_NE(t, nullptr);
        ggml_v2_set_zero(t);
        if (c.as_float) {
            ggml_v2_set_f32_1d(t, 2, c.f);
        } else {
            ggml_v2_set_i32_1d(t, 2, c.i);
        }
        EXPECT_EQ(ggml_v2_get_f32_1d(t, 2), c.want_f);
        EXPECT_EQ(ggml_v2_get_i32_1d(t, 2), c.want_i);
        // A write wider than the element, or one at a wrong offset, would show up in the zeroed
        // elements beside it.
        EXPECT_EQ(ggml_v2_get_f32_1d(t, 1), 0.0f); // neighbours untouched
        EXPECT_EQ(ggml_v2_get_f32_1d(t, 3), 0.0f);
    }

    // the raw byte of an i8 element holding 0xFF
    struct ggml_v2_tensor * b = ggml_v2_new_tensor_1d(ctx, GGML_V2_TYPE_I8, 1);
    *(uint8_t *) b->data = 0xFF;
    // Stored without the setter, so this tests the sign extension in the getter alone.
    EXPECT_EQ(ggml_v2_get_f32_1d(b, 0), -1.0f);
}

TEST(V2Access, TheFlatIndexRunsAlongTheFirstStride) {
    V2Context ctx(1 << 16);
    struct ggml_v2_tensor * a = ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_I32, 3, 2);
    for (int i = 0; i < 6; i++) {
        ggml_v2_set_i32_1d(a, i, 10 + i);
    }
    // Reading the raw memory shows that the flat index crosses from one row to the next: index 3
    // is the first element of the second row and holds 13.
    const int32_t * d = (const int32_t *) ggml_v2_get_data(a);
    for (int i = 0; i < 6; i++) {
        EXPECT_EQ(d[i], 10 + i);
    }
    EXPECT_EQ((void *) ggml_v2_get_data_f32(a), a->data);
}

TEST(V2AccessDeathTest, ElementAccessChecksTypeStrideAndIndex) {
    V2Context ctx(1 << 16);
    struct ggml_v2_tensor * q = ggml_v2_new_tensor_1d(ctx, GGML_V2_TYPE_Q4_0, 32);
    // EXPECT_DEATH runs its statement in a child process, so q can be used again afterwards. Index
    // 0 is valid, which leaves the quantized type as the cause.
    EXPECT_DEATH(ggml_v2_get_f32_1d(q, 0), v2_assert_regex("false"));
    EXPECT_DEATH(ggml_v2_set_f32_1d(q, 0, 1.0f), v2_assert_regex("false"));
    EXPECT_DEATH(ggml_v2_set_i32_1d(q, 0, 1), v2_assert_regex("false"));
    EXPECT_DEATH(ggml_v2_get_i32_1d(q, 0), v2_assert_regex("false"));

    const std::pair<enum ggml_v2_type, const char *> strides[] = {
        { GGML_V2_TYPE_I8,  "tensor->nb[0] == sizeof(int8_t)" },
        { GGML_V2_TYPE_I16, "tensor->nb[0] == sizeof(int16_t)" },
        { GGML_V2_TYPE_I32, "tensor->nb[0] == sizeof(int32_t)" },
        { GGML_V2_TYPE_F16, "tensor->nb[0] == sizeof(ggml_v2_fp16_t)" },
        { GGML_V2_TYPE_F32, "tensor->nb[0] == sizeof(float)" },
    };
    for (const auto & s : strides) {
        SCOPED_TRACE(s.second);
        // Transposing a 4 x 3 tensor makes nb[0] the old row stride, for example 16 bytes instead
        // of 4 for F32. Index 0 is in range, so the stride check has to be what fires.
        struct ggml_v2_tensor * t = transposed(ctx, ggml_v2_new_tensor_2d(ctx, s.first, 4, 3));
        EXPECT_DEATH(ggml_v2_get_f32_1d(t, 0), v2_assert_regex(s.second));
        EXPECT_DEATH(ggml_v2_set_f32_1d(t, 0, 1.0f), v2_assert_regex(s.second));
        EXPECT_DEATH(ggml_v2_set_i32_1d(t, 0, 1), v2_assert_regex(s.second));
        EXPECT_DEATH(ggml_v2_get_i32_1d(t, 0), v2_assert_regex(s.second));
    }

    struct ggml_v2_tensor * f = ggml_v2_new_tensor_1d(ctx, GGML_V2_TYPE_F32, 4);
    // The first index past the end, then the one before the start.
    EXPECT_DEATH(ggml_v2_get_f32_1d(f, 4), v2_assert_regex("i >= 0 && i < ggml_v2_nelements(tensor)"));
    EXPECT_DEATH(ggml_v2_set_i32_1d(f, -1, 0), v2_assert_regex("i >= 0 && i < ggml_v2_nelements(tensor)"));
}

TEST(V2Access, NamesKeepAtMost31Characters) {
    V2Context ctx(1 << 16);
    struct ggml_v2_tensor * t = ggml_v2_new_tensor_1d(ctx, GGML_V2_TYPE_F32, 1);
    const std::string long_name = "abcdefghijklmnopqrstuvwxyz0123456789ABCD"; // 40
    // Filling the field first means that the terminator after the 31 characters has to come from
    // the setter.
    std::memset(t->name, 'x', sizeof(t->name));
    ggml_v2_set_name(t, long_name.c_str());
    EXPECT_EQ(std::string(ggml_v2_get_name(t)), long_name.substr(0, 31));
    EXPECT_EQ(ggml_v2_get_name(t), t->name);

    ggml_v2_set_name(t, "tok");
    EXPECT_STREQ(ggml_v2_get_name(t), "tok");
    // The longer name set before would still be visible from index 3 on if the setter stopped at
    // the terminator.
    for (size_t i = 3; i < sizeof(t->name); i++) {
        EXPECT_EQ(t->name[i], '\0') << i; // the rest is cleared
    }
}

TEST(V2Access, AViewSharesDataAndKeepsTheSourceStrides) {
    v2_start_library();
    V2Context ctx(1 << 16);
    struct ggml_v2_tensor * a = ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_F32, 4, 3);
    ggml_v2_set_name(a, "a");
    // Gives a an op and a source, so that a view which copied them along with the shape would be
    // noticed.
    a->op = GGML_V2_OP_ADD;
    a->src0 = a;
    struct ggml_v2_tensor * t = transposed(ctx, a);
    struct ggml_v2_tensor * v = ggml_v2_view_tensor(ctx, t);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->data, a->data);
    EXPECT_EQ(v->ne[0], 3);
    EXPECT_EQ(v->ne[1], 4);
    // A packed 3 x 4 tensor would have strides 4 and 12.
    EXPECT_EQ(v->nb[0], 16u); // the transposed strides, not the packed ones of its shape
    EXPECT_EQ(v->nb[1], 4u);
    EXPECT_EQ(v->op, GGML_V2_OP_NONE);
    EXPECT_EQ(v->src0, nullptr);
    EXPECT_STREQ(v->name, "");

    // writing through a plain view changes the source
    struct ggml_v2_tensor * w = ggml_v2_view_tensor(ctx, a);
    ggml_v2_set_f32_1d(w, 5, 7.5f);
    EXPECT_EQ(ggml_v2_get_f32_1d(a, 5), 7.5f);

    // A pool with room for one record. The first tensor has no elements, so it needs no data, and
    // the view then finds no space and comes back null. The capture keeps what is printed
    // meanwhile out of the test output.
    V2Context full(256);
    ASSERT_NE(ggml_v2_new_tensor_1d(full, GGML_V2_TYPE_F32, 0), nullptr);
    testing::internal::CaptureStdout();
    EXPECT_EQ(ggml_v2_view_tensor(full, a), nullptr);
    testing::internal::GetCapturedStdout();
}

} // namespace
