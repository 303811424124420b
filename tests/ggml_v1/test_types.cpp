// Element types of the first-generation library: the size tables and queries,
// half precision and the three lookup tables the first context fills.

#include "v1-test-util.h"

#include <math.h>
#include <string.h>

namespace {

// Checks the library's element sizes, tensor shapes and half-precision conversions against fixed
// tables of expected values. The V1Types tests compare what the size queries and constructors
// return with rows of extents, strides and byte counts. The V1Half tests read lookup tables that
// belong to the whole process and are filled when a context is first made, so they open and drop a
// tiny context before looking up results. The first of them also looks before that moment, and
// therefore needs a process in which no context has been made yet.
TEST(V1Types, EachTypeHasItsBlockAndByteSize) {
    struct row {
        enum ggml_v1_type type;
        int    blck;
        size_t size;
        // Bytes per element, which can be a fraction: a Q4_0 block stores 32 elements in 20 bytes,
        // so 20/32 = 0.625.
        float  sizef;
    };
    const row rows[] = {
        { GGML_V1_TYPE_Q4_0, 32, 20, 0.625f }, { GGML_V1_TYPE_Q4_1, 32, 24, 0.75f }, { GGML_V1_TYPE_I8, 1, 1, 1.0f },
        { GGML_V1_TYPE_I16, 1, 2, 2.0f },      { GGML_V1_TYPE_I32, 1, 4, 4.0f },     { GGML_V1_TYPE_F16, 1, 2, 2.0f },
        { GGML_V1_TYPE_F32, 1, 4, 4.0f },
    };
    // Ties the table to the enum, so that a newly added type fails here until it gets a row.
    ASSERT_EQ(sizeof(rows)/sizeof(rows[0]), (size_t) GGML_V1_TYPE_COUNT);
    for (const row & r : rows) {
        SCOPED_TRACE(r.type);
        EXPECT_EQ(ggml_v1_blck_size(r.type), r.blck);
        EXPECT_EQ(ggml_v1_type_size(r.type), r.size);
        EXPECT_EQ(ggml_v1_type_sizef(r.type), r.sizef);
    }
}

TEST(V1Types, SizesOfATensorFollowItsTypeAndExtents) {
    V1Context ctx(1 << 16);
    struct row {
        enum ggml_v1_type type;
        int     n_dims;
        int32_t ne[4];
        int     nelements;
        int     nrows;
        size_t  nbytes;
        size_t  nb[4];
    };
    // The strides build on one another. For Q4_0 with 64 x 3, nb[0] is one 20-byte block, nb[1] is
    // 20*64/32 = 40, and nb[2] is 40*3 = 120. The last row has a zero extent, which makes the
    // counts and the outer strides zero but is still a valid tensor.
    const row rows[] = {
        { GGML_V1_TYPE_Q4_0, 2, { 64, 3 }, 192, 3, 120, { 20, 40, 120, 120 } },
        { GGML_V1_TYPE_Q4_1, 1, { 32 }, 32, 1, 24, { 24, 24, 24, 24 } },
        { GGML_V1_TYPE_F16, 3, { 5, 2, 3 }, 30, 6, 60, { 2, 10, 20, 60 } },
        { GGML_V1_TYPE_F32, 4, { 2, 3, 4, 5 }, 120, 60, 480, { 4, 8, 24, 96 } },
        { GGML_V1_TYPE_I16, 2, { 7, 0 }, 0, 0, 0, { 2, 14, 0, 0 } },
    };
    for (const row & r : rows) {
        SCOPED_TRACE(r.type);
        struct ggml_v1_tensor * t = ggml_v1_new_tensor(ctx, r.type, r.n_dims, r.ne);
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(t->n_dims, r.n_dims);
        for (int i = 0; i < 4; i++) {
            // Extents left out of a row are zero in the table, while the tensor must hold 1 beyond
            // n_dims.
            EXPECT_EQ(t->ne[i], i < r.n_dims ? r.ne[i] : 1) << i;
            EXPECT_EQ(t->nb[i], r.nb[i]) << i;
        }
        EXPECT_EQ(ggml_v1_nelements(t), r.nelements);
        EXPECT_EQ(ggml_v1_nrows(t), r.nrows);
        EXPECT_EQ(ggml_v1_nbytes(t), r.nbytes);
        // For a quantized type this is the size of a block, not of a single value.
        EXPECT_EQ(ggml_v1_element_size(t), r.nb[0]);
        EXPECT_TRUE(ggml_v1_is_contiguous(t));
    }
}

TEST(V1Types, TheConstructorsMakeTheirExtentsAndAFreshRecord) {
    V1Context ctx(1 << 16);
    struct ggml_v1_tensor * ts[] = {
        ggml_v1_new_tensor_1d(ctx, GGML_V1_TYPE_F32, 6),
        ggml_v1_new_tensor_2d(ctx, GGML_V1_TYPE_F32, 6, 5),
        ggml_v1_new_tensor_3d(ctx, GGML_V1_TYPE_F32, 6, 5, 4),
        ggml_v1_new_tensor_4d(ctx, GGML_V1_TYPE_F32, 6, 5, 4, 3),
    };
    const int32_t want[4] = { 6, 5, 4, 3 };
    for (int d = 0; d < 4; d++) {
        SCOPED_TRACE(d);
        struct ggml_v1_tensor * t = ts[d];
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(t->n_dims, d + 1);
        for (int i = 0; i < 4; i++) {
            EXPECT_EQ(t->ne[i], i <= d ? want[i] : 1);
        }
        // A new record must carry no trace of an op, a gradient or a source, or graph building
        // would follow it.
        EXPECT_EQ(t->op, GGML_V1_OP_NONE);
        EXPECT_FALSE(t->is_param);
        EXPECT_EQ(t->grad, nullptr);
        EXPECT_EQ(t->src0, nullptr);
        EXPECT_EQ(t->perf_runs, 0);
        const char zero[8] = {};
        EXPECT_EQ(memcmp(t->padding, zero, sizeof(zero)), 0);
    }

    // dup_tensor: same shape, own data; view_tensor: same data, dense strides
    struct ggml_v1_tensor * tr = ggml_v1_transpose(ctx, ts[1]);
    struct ggml_v1_tensor * dup = ggml_v1_dup_tensor(ctx, tr);
    struct ggml_v1_tensor * view = ggml_v1_view_tensor(ctx, tr);
    EXPECT_NE(dup->data, tr->data);
    EXPECT_EQ(view->data, tr->data);
    for (struct ggml_v1_tensor * t : { dup, view }) {
        EXPECT_EQ(t->ne[0], 5);
        EXPECT_EQ(t->ne[1], 6);
        // Packed strides for five floats a row: 4 and 5*4 = 20. The transposed source steps by 24
        // and 4 instead, so copied strides would fail here.
        EXPECT_EQ(t->nb[0], 4u);
        EXPECT_EQ(t->nb[1], 20u);
        EXPECT_EQ(t->op, GGML_V1_OP_NONE);
        EXPECT_EQ(t->src0, nullptr);
    }
}

TEST(V1Half, TheTablesAreEmptyUntilTheFirstContextAndExactAfterIt) {
    // The conversion goes through the table, so the bits of 1.0 still read as zero.
    EXPECT_EQ(ggml_v1_fp16_to_fp32(0x3C00), 0.0f); // nothing filled yet
    { V1Context ctx(16); }

    const struct {
        ggml_v1_fp16_t h;
        float          f;
    } exact[] = {
        { 0x0000, 0.0f }, { 0x3C00, 1.0f }, { 0xC000, -2.0f }, { 0x0001, 5.9604644775390625e-8f },
        { 0x7BFF, 65504.0f }, { 0x3555, 0.333251953125f }, { 0x7C00, INFINITY }, { 0xFC00, -INFINITY },
    };
    // Every entry is exactly representable as a half, so it must survive the conversion in both
    // directions.
    for (const auto & e : exact) {
        EXPECT_EQ(ggml_v1_fp16_to_fp32(e.h), e.f) << std::hex << e.h;
        EXPECT_EQ(ggml_v1_fp32_to_fp16(e.f), e.h) << e.f;
    }
    EXPECT_TRUE(isnan(ggml_v1_fp16_to_fp32(0x7E00)));
    EXPECT_EQ(ggml_v1_fp16_to_fp32(0x8000), 0.0f);
    // Minus zero compares equal to zero, so the sign needs a check of its own.
    EXPECT_TRUE(signbit(ggml_v1_fp16_to_fp32(0x8000)));

    // rounding to nearest, ties to even
    EXPECT_EQ(ggml_v1_fp32_to_fp16(1.0f + 1.0f/2048), 0x3C00); // tie, even neighbour below
    EXPECT_EQ(ggml_v1_fp32_to_fp16(1.0f + 3.0f/2048), 0x3C02); // tie, even neighbour above
    // 65520 lies midway between 65504 and 65536; the tie goes up and gives infinity.
    EXPECT_EQ(ggml_v1_fp32_to_fp16(65520.0f), 0x7C00);          // rounds past the largest half
    // Below half of the smallest subnormal, 2^-24, so it rounds to zero.
    EXPECT_EQ(ggml_v1_fp32_to_fp16(1e-8f), 0x0000);
}

TEST(V1Half, TheGeluAndExpTablesHoldTheHalfOfEachResult) {
    { V1Context ctx(16); }
    const struct {
        ggml_v1_fp16_t x;
        ggml_v1_fp16_t gelu;
        ggml_v1_fp16_t exp;
    } rows[] = {
        { 0x0000 /* 0 */, 0x0000, 0x3C00 },
        { 0x3C00 /* 1 */, 0x3ABB /* 0.8413 */, 0x4170 /* 2.7188 */ },
        { 0xBC00 /* -1 */, 0xB115 /* -0.1588 */, 0x35E3 /* 0.3679 */ },
        { 0x4900 /* 10 */, 0x4900, 0x7561 /* 22032 */ },
        { 0x4A00 /* 12 */, 0x4A00, 0x7C00 /* past 65504 */ },
        { 0xC900 /* -10 */, 0x8000 /* -0 */, 0x02FA /* subnormal */ },
        { 0x7C00 /* inf */, 0x7C00, 0x7C00 },
        // evaluated in single precision, GELU would round to 0xA9A9 here
        { 0xC007 /* -2.0137 */, 0xA9AA, 0x3046 },
    };
    // The bit pattern of x is the table index. Results are compared as bits, which tells -0 from 0
    // and shows a difference of one unit in the last place.
    for (const auto & r : rows) {
        SCOPED_TRACE(r.x);
        EXPECT_EQ(ggml_v1_table_f32_f16[r.x], ggml_v1_fp16_to_fp32(r.x));
        EXPECT_EQ(ggml_v1_table_gelu_f16[r.x], r.gelu);
        EXPECT_EQ(ggml_v1_table_exp_f16[r.x], r.exp);
    }
}

} // namespace
