// Tensors of the second-generation library: shapes and strides, sizes, and the
// whole-tensor setters.

#include "v2-test-util.h"

#include <cmath>
#include <cstring>

namespace {

// A view of a 2-D tensor with its two axes swapped.
struct ggml_v2_tensor * transposed(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a) {
    // The view has its own extents and strides but shares a's data, so the swaps below leave a's
    // own shape alone.
    struct ggml_v2_tensor * t = ggml_v2_view_tensor(ctx, a);
    std::swap(t->ne[0], t->ne[1]);
    std::swap(t->nb[0], t->nb[1]);
    return t;
}

// Strides count bytes, and nb[0] is the size of a whole block rather than of one value. A Q4_0 row
// of 64 values is 2 blocks of 20 bytes, so nb[1] is 40 and 3 rows take 120. A Q8_1B row of 32 is a
// single block, so nb[0] and nb[1] are both 44.
TEST(V2Tensor, ShapesGetPackedStridesAndBlockSizes) {
    V2Context ctx(1 << 16);
    struct Case {
        enum ggml_v2_type type;
        int n_dims;
        // Extents past n_dims are written as 1, because all four are compared and multiplied
        // below.
        int64_t ne[4];
        size_t nb[4];
        size_t nbytes;
        // Product of all extents but the first: 2*3*1 = 6 for the F16 case.
        int nrows;
    };
    const Case cases[] = {
        { GGML_V2_TYPE_F32,   1, { 7, 1, 1, 1 },  { 4, 28, 28, 28 },      28,  1 },
        { GGML_V2_TYPE_F16,   3, { 6, 2, 3, 1 },  { 2, 12, 24, 72 },      72,  6 },
        { GGML_V2_TYPE_Q4_0,  2, { 64, 3, 1, 1 }, { 20, 40, 120, 120 },   120, 3 },
        { GGML_V2_TYPE_Q4_2,  2, { 32, 2, 1, 1 }, { 10, 20, 40, 40 },     40,  2 },
        { GGML_V2_TYPE_Q8_1B, 4, { 32, 2, 2, 2 }, { 44, 44, 88, 176 },    352, 8 },
        { GGML_V2_TYPE_I16,   2, { 3, 5, 1, 1 },  { 2, 6, 30, 30 },       30,  5 },
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(ggml_v2_type_name(c.type));
        struct ggml_v2_tensor * t = ggml_v2_new_tensor(ctx, c.type, c.n_dims, c.ne);
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(t->n_dims, c.n_dims);
        for (int i = 0; i < 4; i++) {
            EXPECT_EQ(t->ne[i], c.ne[i]) << i;
            EXPECT_EQ(t->nb[i], c.nb[i]) << i;
        }
        EXPECT_EQ(ggml_v2_nbytes(t), c.nbytes);
        EXPECT_EQ(ggml_v2_nrows(t), c.nrows);
        EXPECT_EQ(ggml_v2_nelements(t), c.ne[0]*c.ne[1]*c.ne[2]*c.ne[3]);
        EXPECT_EQ(ggml_v2_element_size(t), ggml_v2_type_size(c.type));
        EXPECT_TRUE(ggml_v2_is_contiguous(t));
        EXPECT_EQ(t->op, GGML_V2_OP_NONE);
        EXPECT_EQ(t->backend, GGML_V2_BACKEND_CPU);
        EXPECT_EQ(t->grad, nullptr);
        EXPECT_STREQ(t->name, "");
    }
}

TEST(V2Tensor, RowCountIsComputedIn32Bits) {
    // With no_alloc set, 4096 bytes are enough to describe a tensor whose data would take 16 GiB.
    V2Context ctx(4096, NULL, true);
    struct ggml_v2_tensor * t = ggml_v2_new_tensor_3d(ctx, GGML_V2_TYPE_F32, 1, INT64_C(1) << 16, INT64_C(1) << 16);
    ASSERT_NE(t, nullptr);
    // 2^16 * 2^16 = 2^32 rows, whose low 32 bits are 0, while the element count below keeps its 64
    // bits.
    EXPECT_EQ(ggml_v2_nrows(t), 0);
    EXPECT_EQ(ggml_v2_nelements(t), INT64_C(1) << 32);
}

TEST(V2Tensor, TransposedAndPaddedStridesAreNotContiguous) {
    V2Context ctx(1 << 16);
    // The strides are 20 and 40 here. Swapped, they become 40 and 20, so the first axis steps
    // further than the second and the packed rule fails.
    struct ggml_v2_tensor * q = ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_Q4_0, 64, 3);
    EXPECT_FALSE(ggml_v2_is_contiguous(transposed(ctx, q)));

    struct ggml_v2_tensor * a = ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_F32, 4, 3);
    struct ggml_v2_tensor * v = ggml_v2_view_tensor(ctx, a);
    // Only the extent changes: two floats need 8 bytes, yet nb[1] stays at 16, which leaves a gap
    // after each row.
    v->ne[0] = 2; // rows padded to 4 values
    EXPECT_FALSE(ggml_v2_is_contiguous(v));
}

TEST(V2Tensor, DupGivesTheShapeWithDataOfItsOwn) {
    V2Context ctx(1 << 16);
    struct ggml_v2_tensor * a = ggml_v2_new_tensor_3d(ctx, GGML_V2_TYPE_F16, 4, 3, 2);
    ggml_v2_set_f32(a, 1.0f);
    // The name is set so that the empty name of d shows that names are not carried over.
    ggml_v2_set_name(a, "a");
    struct ggml_v2_tensor * d = ggml_v2_dup_tensor(ctx, a);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->type, a->type);
    EXPECT_EQ(d->n_dims, 3);
    // Compares all four extents at once, the unit one past n_dims included.
    EXPECT_EQ(std::memcmp(d->ne, a->ne, sizeof(a->ne)), 0);
    EXPECT_NE(d->data, a->data);
    EXPECT_STREQ(d->name, "");
}

TEST(V2Tensor, SettersStoreEachTypesConversionOfTheValue) {
    v2_start_library();
    V2Context ctx(1 << 16);
    struct Case {
        enum ggml_v2_type type;
        // Selects the setter: true passes f to ggml_v2_set_f32, false passes i to ggml_v2_set_i32.
        // The other value is ignored.
        bool as_float;
        float f;
        int32_t i;
        double want; // read back through ggml_v2_get_f32_1d
    };
    // Narrow integers drop the fraction and keep the low bits: 300 - 256 = 44, 200 - 256 = -56,
    // -70000 + 65536 = -4464. F16 values are 2 apart from 2048 on, so 2049 is a tie and goes to
    // the even 2048; 70000 is beyond the largest half and becomes infinity. F32 cannot hold 2^24 +
    // 1 and gives 2^24.
    const Case cases[] = {
        { GGML_V2_TYPE_I32, true,  1.5f,    0,      1.0 },
        { GGML_V2_TYPE_I32, true,  -1.5f,   0,      -1.0 },
        { GGML_V2_TYPE_I8,  true,  300.0f,  0,      44.0 },
        { GGML_V2_TYPE_I8,  false, 0.0f,    200,    -56.0 },
        { GGML_V2_TYPE_I16, true,  -70000.9f, 0,    (double) (int16_t) -70000 },
        { GGML_V2_TYPE_I16, false, 0.0f,    65537,  1.0 },
        { GGML_V2_TYPE_F16, true,  1.5f,    0,      1.5 },
        { GGML_V2_TYPE_F16, true,  1.00048828125f, 0, 1.0 },
        { GGML_V2_TYPE_F16, false, 0.0f,    2049,   2048.0 },
        { GGML_V2_TYPE_F16, false, 0.0f,    70000,  INFINITY },
        { GGML_V2_TYPE_F32, false, 0.0f,    16777217, 16777216.0 },
        { GGML_V2_TYPE_F32, true,  -0.25f,  0,      -0.25 },
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(std::string(ggml_v2_type_name(c.type)) + (c.as_float ? " f32 " : " i32 ") +
                     std::to_string(c.as_float ? c.f : c.i));
        struct ggml_v2_tensor * t = ggml_v2_new_tensor_2d(ctx, c.type, 5, 3);
        ASSERT_NE(t, nullptr);
        // No case wants zero, so an element that the setter missed would fail the comparison
        // below.
        ggml_v2_set_zero(t);
        EXPECT_EQ(c.as_float ? ggml_v2_set_f32(t, c.f) : ggml_v2_set_i32(t, c.i), t);
        // The flat index runs over all 5*3 values, across the row boundaries.
        for (int i = 0; i < 15; i++) {
            EXPECT_EQ((double) ggml_v2_get_f32_1d(t, i), c.want) << i;
        }
    }
}

TEST(V2Tensor, SettersFillEachRowFromItsRowStrideOnly) {
    V2Context ctx(1 << 16);
    struct ggml_v2_tensor * a = ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_F32, 4, 3);
    ggml_v2_set_f32(a, 9.0f);
    struct ggml_v2_tensor * v = ggml_v2_view_tensor(ctx, a);
    // v now covers the first two columns of a, with rows still 16 bytes apart.
    v->ne[0] = 2;
    ggml_v2_set_f32(v, 1.0f);
    const float * d = (const float *) a->data;
    // The nines are the gaps between v's rows; a setter that took the data as packed would
    // overwrite some of them.
    const float want[12] = { 1, 1, 9, 9, 1, 1, 9, 9, 1, 1, 9, 9 };
    for (int i = 0; i < 12; i++) {
        EXPECT_EQ(d[i], want[i]) << i;
    }
    // Called on a, not on v, so the former gaps are cleared as well.
    ggml_v2_set_zero(a);
    for (int i = 0; i < 12; i++) {
        EXPECT_EQ(d[i], 0.0f) << i;
    }
}

TEST(V2TensorDeathTest, SettersRefuseQuantizedTypes) {
    V2Context ctx(1 << 16);
    // 32 values make exactly one Q8_0 block, so the shape is valid and only the type is refused.
    struct ggml_v2_tensor * q = ggml_v2_new_tensor_1d(ctx, GGML_V2_TYPE_Q8_0, 32);
    EXPECT_DEATH(ggml_v2_set_f32(q, 1.0f), v2_assert_regex("false"));
    EXPECT_DEATH(ggml_v2_set_i32(q, 1), v2_assert_regex("false"));
}

TEST(V2TensorDeathTest, ImpossibleShapesAreFatal) {
    V2Context ctx(1 << 16);
    // Five entries, so that the array really holds as many extents as the first call below claims.
    const int64_t ne[5] = { 1, 1, 1, 1, 1 };
    EXPECT_DEATH(ggml_v2_new_tensor(ctx, GGML_V2_TYPE_F32, 5, ne),
                 v2_assert_regex("n_dims >= 1 && n_dims <= GGML_V2_MAX_DIMS"));
    // GGML_V2_TYPE_COUNT is the first value past the valid types, and so tests the upper bound
    // exactly.
    EXPECT_DEATH(ggml_v2_new_tensor(ctx, GGML_V2_TYPE_COUNT, 1, ne),
                 v2_assert_regex("type >= 0 && type < GGML_V2_TYPE_COUNT"));
}

} // namespace
