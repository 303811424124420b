// Element access: conversions per element type, logical order on views,
// whole-tensor fills that stay inside a view, one-element constants.

#include "ggml-impl.h"
#include "death-tests.h"

#include <gtest/gtest.h>

#include <math.h>
#include <string.h>

namespace {

// Fatal checks print their line and abort at once: no debugger per death test.
const bool k_quiet_asserts = (qv_no_debugger(), true);

// Gives each test its own 1 MiB ggml pool. Tensors made in ctx live in that pool and are released
// together with it, so tests never free tensors one by one.
class Access : public testing::Test {
protected:
    void SetUp() override {
        struct ggml_init_params p = { 1 << 20, NULL, false };
        ctx = ggml_init(p);
        // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs with a
        // null context.
        ASSERT_NE(ctx, nullptr);
    }
    void TearDown() override { ggml_free(ctx); }
    struct ggml_context * ctx = nullptr;
};

// A 3x2 transposed view of a 2x3 matrix of the given type: non-contiguous,
// so every access goes through the coordinates.
static struct ggml_tensor * transposed_view(struct ggml_context * ctx, enum ggml_type type) {
    struct ggml_tensor * m = ggml_new_tensor_2d(ctx, type, 2, 3);
    struct ggml_tensor * t = ggml_view_tensor(ctx, m);
    // Swapping the first two sizes and strides makes element (i, j) of the view the matrix's (j,
    // i) without moving data. For F32 the strides go from 4 and 8 bytes to 8 and 4.
    t->ne[0] = 3; t->ne[1] = 2;
    t->nb[0] = m->nb[1]; t->nb[1] = m->nb[0];
    return t;
}

TEST_F(Access, ConversionsPerTypeOnATransposedView) {
    const float half_of_0_1 = 0.0999755859375f;
    // Floats are cut towards zero for integer types, and integers keep only their low bits: 300 -
    // 256 = 44 and -129 + 256 = 127 for I8, 70000 - 65536 = 4464 for I16. Float types round to the
    // nearest value they can hold, so 2049 becomes 2048 in F16 and 16777217 becomes 16777216 in
    // F32.
    const struct {
        enum ggml_type type;
        float   f_in;  float   f_back;  int32_t i_of_f;  // written as float
        int32_t i_in;  int32_t i_back;  float   f_of_i;  // written as int
    } cases[] = {
        { GGML_TYPE_I8,  2.7f,  2.0f,  2,   300,    44,    44.0f },
        { GGML_TYPE_I8,  -2.7f, -2.0f, -2,  -129,   127,   127.0f },
        { GGML_TYPE_I16, 70000.5f, 4464.0f, 4464, 65537, 1, 1.0f },
        { GGML_TYPE_I32, -2.7f, -2.0f, -2,  -7,     -7,    -7.0f },
        { GGML_TYPE_F16, 0.1f,  half_of_0_1, 0, 2049, 2048, 2048.0f },
        { GGML_TYPE_F32, -3.9f, -3.9f, -3,  16777217, 16777216, 16777216.0f },
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(ggml_type_name(c.type));
        struct ggml_tensor * t = transposed_view(ctx, c.type);
        ASSERT_FALSE(ggml_is_contiguous(t));

        ggml_set_f32_1d(t, 1, c.f_in);
        EXPECT_EQ(ggml_get_f32_1d(t, 1), c.f_back);
        EXPECT_EQ(ggml_get_i32_1d(t, 1), c.i_of_f);
        // flat index 1 of the view is (1, 0), which is the matrix's (0, 1)
        EXPECT_EQ(ggml_get_f32_nd(t, 1, 0, 0, 0), c.f_back);
        // Reading through the source matrix confirms that the write reached the shared memory at
        // the right place, not merely that set and get agree with each other.
        EXPECT_EQ(ggml_get_f32_nd(t->view_src, 0, 1, 0, 0), c.f_back);

        ggml_set_i32_nd(t, 2, 1, 0, 0, c.i_in);
        EXPECT_EQ(ggml_get_i32_nd(t, 2, 1, 0, 0), c.i_back);
        // Coordinates (2, 1) in a view three wide are flat index 1*3 + 2 = 5, so both ways of
        // addressing must find the same element.
        EXPECT_EQ(ggml_get_f32_1d(t, 5), c.f_of_i);
    }
}

TEST_F(Access, FloatToIntegerIsDefinedOutsideTheRange) {
    // A plain C cast of NaN or an out-of-range float is undefined. Here NaN must give 0 and other
    // values must stop at the int32 limits; narrower types then keep the low bits of that result.
    const struct { enum ggml_type type; float v; int32_t expect; } cases[] = {
        { GGML_TYPE_I32, NAN,       0 },
        { GGML_TYPE_I32, 3e9f,      INT32_MAX },
        { GGML_TYPE_I32, -3e9f,     INT32_MIN },
        { GGML_TYPE_I32, INFINITY,  INT32_MAX },
        { GGML_TYPE_I16, 3e9f,      -1 },   // saturated to 0x7fffffff, low 16 bits
        { GGML_TYPE_I8,  -INFINITY, 0 },    // 0x80000000, low 8 bits
        { GGML_TYPE_I8,  NAN,       0 },
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(testing::Message() << ggml_type_name(c.type) << " " << c.v);
        struct ggml_tensor * t = ggml_new_tensor_1d(ctx, c.type, 4);
        ggml_set_f32(t, c.v);
        // Index 3 is the last of the four elements, so this also shows that the fill ran to the
        // end.
        EXPECT_EQ(ggml_get_i32_1d(t, 3), c.expect);
    }
    // reading back F32 and F16 as integers goes through the same truncation
    struct ggml_tensor * f = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 1);
    ggml_set_f32_1d(f, 0, NAN);
    EXPECT_EQ(ggml_get_i32_1d(f, 0), 0);
    struct ggml_tensor * h = ggml_new_tensor_1d(ctx, GGML_TYPE_F16, 1);
    ggml_set_f32_1d(h, 0, INFINITY);
    EXPECT_EQ(ggml_get_i32_1d(h, 0), INT32_MAX);
}

TEST_F(Access, WholeTensorFillsStayInsideAStridedView) {
    // a 3x2 view with a row stride of 4 elements inside a 4x3 matrix, then
    // permuted so that its rows are not where r*nb[1] would put them
    struct ggml_tensor * m = ggml_new_tensor_2d(ctx, GGML_TYPE_I32, 4, 3);
    ggml_set_i32(m, -1);
    struct ggml_tensor * v = ggml_view_tensor(ctx, m);
    v->ne[0] = 2; v->ne[1] = 1; v->ne[2] = 3;
    // Dimension 1 has size 1, so its stride of 64 should never count; the rows are 16 bytes apart
    // through nb[2]. A fill that placed row r at r * nb[1] would write at byte 64, past the
    // 48-byte matrix.
    v->nb[1] = 64; v->nb[2] = m->nb[1]; v->nb[3] = 3*m->nb[1];

    ggml_set_i32(v, 7);
    const int32_t expect[12] = { 7, 7, -1, -1, 7, 7, -1, -1, 7, 7, -1, -1 };
    // Comparing the entire matrix shows that the two columns outside the view still hold -1.
    EXPECT_EQ(memcmp(m->data, expect, sizeof(expect)), 0);

    struct ggml_tensor * t = transposed_view(ctx, GGML_TYPE_F32);
    ggml_set_f32(t->view_src, 0.0f);
    ggml_set_f32(t, 1.5f);
    // The transposed view covers all six elements, so none of the zeros written first may remain.
    for (int i = 0; i < 6; i++) {
        EXPECT_EQ(((float *) t->view_src->data)[i], 1.5f);
    }
}

TEST_F(Access, ConstantsAlwaysOwnData) {
    char scratch_buf[256];
    struct ggml_scratch scratch = { 16, sizeof(scratch_buf), scratch_buf };
    // The scratch buffer and the no-alloc flag would each normally keep a tensor's data out of the
    // pool. One-element constants must ignore both, since their value is written straight away.
    ggml_set_scratch(ctx, scratch);
    ggml_set_no_alloc(ctx, true);

    struct ggml_tensor * f = ggml_new_f32(ctx, 2.5f);
    struct ggml_tensor * i = ggml_new_i32(ctx, -4);
    ASSERT_NE(f, nullptr);
    ASSERT_NE(i, nullptr);
    EXPECT_EQ(f->data, (void *) (f + 1));    // in the pool, not the scratch buffer
    EXPECT_EQ(ggml_get_f32_1d(f, 0), 2.5f);
    EXPECT_EQ(ggml_get_i32_1d(i, 0), -4);
    EXPECT_EQ(i->type, GGML_TYPE_I32);
    EXPECT_EQ(ggml_nelements(i), 1);

    // Both settings must be back as they were, with the scratch offset still at 16, so later
    // tensors aren't affected by the constants.
    EXPECT_TRUE(ggml_get_no_alloc(ctx));
    EXPECT_EQ(ctx->scratch.data, (void *) scratch_buf);
    EXPECT_EQ(ctx->scratch.offs, 16u);

    // 64 bytes can't hold a tensor and its header, so creation is expected to return null.
    struct ggml_init_params tiny = { 64, NULL, false };
    struct ggml_context * full = ggml_init(tiny);
    EXPECT_EQ(ggml_new_f32(full, 1.0f), nullptr);
    ggml_free(full);
}

TEST_F(Access, UnravelAndSetZero) {
    struct ggml_tensor * t = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, 2, 3, 4, 5);
    int64_t i0, i1, i2, i3;
    // For sizes 2, 3, 4 and 5, one step in each dimension is worth 1, 2, 6 and 24 flat elements.
    // The index is 24 + 12 + 2 + 1 = 39, giving (1, 1, 2, 1).
    ggml_unravel_index(t, 1*24 + 2*6 + 1*2 + 1, &i0, &i1, &i2, &i3);
    EXPECT_EQ(i0, 1); EXPECT_EQ(i1, 1); EXPECT_EQ(i2, 2); EXPECT_EQ(i3, 1);
    i0 = -9;
    // Outputs passed as NULL are skipped. Index 5 is 2*2 + 1, so i1 is 2.
    ggml_unravel_index(t, 5, NULL, &i1, NULL, NULL);
    EXPECT_EQ(i1, 2);
    EXPECT_EQ(i0, -9);

    ggml_set_f32(t, 3.0f);
    EXPECT_EQ(ggml_set_zero(t), t);
    EXPECT_EQ(ggml_get_f32_1d(t, 119), 0.0f);

    // From here on new tensors get no data. Fills must then do nothing and still return the
    // tensor.
    ggml_set_no_alloc(ctx, true);
    struct ggml_tensor * empty = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 8);
    EXPECT_EQ(ggml_set_zero(empty), empty);
    EXPECT_EQ(ggml_set_f32(empty, 1.0f), empty);
}

TEST_F(Access, RefusedTypesAndIndices) {
    // Q4_0 packs 32 elements into one block, so a single element has no address of its own and
    // element access is refused. The death checks run in child processes, leaving q usable here.
    struct ggml_tensor * q = ggml_new_tensor_1d(ctx, GGML_TYPE_Q4_0, 32);
    EXPECT_DEATH(ggml_set_f32(q, 1.0f), "GGML_ASSERT: .*: false");
    EXPECT_DEATH(ggml_get_i32_1d(q, 0), "GGML_ASSERT: .*: false");
    EXPECT_DEATH(ggml_set_i32_nd(q, 0, 0, 0, 0, 1), "GGML_ASSERT: .*: false");
    ggml_set_zero(q); // plain bytes: allowed

    struct ggml_tensor * t = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 3, 2);
    // The tensor has 3*2 = 6 elements, so 6 is the first index past the end. The expected text
    // names the failed check, which shows that the bounds test stopped the call.
    EXPECT_DEATH(ggml_get_f32_1d(t, 6), "ggml_nelements");
    EXPECT_DEATH(ggml_set_f32_1d(t, -1, 0.0f), "ggml_nelements");
    EXPECT_DEATH(ggml_get_f32_nd(t, 3, 0, 0, 0), "tensor->ne\\[0\\]");
    // Unused dimensions have size 1, so 0 is the only valid coordinate there.
    EXPECT_DEATH(ggml_get_f32_nd(t, 0, 0, 1, 0), "tensor->ne\\[2\\]");

    ggml_set_no_alloc(ctx, true);
    struct ggml_tensor * empty = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 8);
    // Unlike the fills, which skip a tensor without data, reading one element has nothing to
    // return and must abort.
    EXPECT_DEATH(ggml_get_f32_1d(empty, 0), "tensor->data != NULL");
}

} // namespace
