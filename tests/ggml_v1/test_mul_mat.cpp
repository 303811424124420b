// The matrix product, the 4-bit row formats and the copy kernels of the
// first-generation library, and the vector loops beside their scalar forms.

#include "v1-compute-util.h"

#include "vec.h"

#include <float.h>

namespace {

// ---------------------------------------------------------------------------
// 4-bit rows

float block_float(const void * row, int k) {
    // k counts floats from the start of the row, not blocks. The bytes are copied out because a
    // byte buffer need not be aligned for a float.
    float v;
    memcpy(&v, (const char *) row + 4*k, 4);
    return v;
}

TEST(V1Q4, Q4_0BlocksStoreTheirScaleAheadOfTheNibbles) {
    // Room for two blocks of 32 values, each with a 4-byte scale and 16 bytes of nibbles. All
    // scales come first, so the nibbles start at byte 4 for one block and at byte 8 for two.
    uint8_t row[40];

    std::vector<float> zeros(32, 0.0f);
    ggml_v1_quantize_row_q4_0(zeros.data(), row, 32);
    EXPECT_EQ(block_float(row, 0), 0.0f);
    // Zero has the code 8, and both nibbles of a byte hold one. A block of zeros has scale 0, and
    // encoding it must not divide by that.
    for (int j = 0; j < 16; ++j) EXPECT_EQ(row[4 + j], 0x88);
    std::vector<float> back(32, 1.0f);
    ggml_v1_dequantize_row_q4_0(row, back.data(), 32);
    EXPECT_EQ(back, zeros);

    std::vector<float> x(64, 0.0f);
    x[0] = 7.0f;
    x[1] = -7.0f;
    x[32 + 5] = -3.5f; // second block: d = 0.5, code 1 in the high nibble of byte 2
    // The scale is the block's largest magnitude divided by 7, and a value v gets the code v/d +
    // 8. With d = 1 the values 7 and -7 become 15 and 1; the even-numbered value takes the low
    // nibble, which gives 0x1F.
    ggml_v1_quantize_row_q4_0(x.data(), row, 64);
    EXPECT_EQ(block_float(row, 0), 1.0f);
    EXPECT_EQ(block_float(row, 1), 0.5f);
    EXPECT_EQ(row[8], 0x1F);           // codes 15 and 1
    EXPECT_EQ(row[9], 0x88);
    EXPECT_EQ(row[8 + 16 + 2], 0x18);  // block 1, values 4 and 5
    back.assign(64, 1.0f);
    ggml_v1_dequantize_row_q4_0(row, back.data(), 64);
    // Equality is exact because every value here is a whole multiple of its block's scale.
    EXPECT_EQ(back, x);
}

TEST(V1Q4, Q4_1BlocksStoreMinimaThenStepsThenNibbles) {
    // One block: a 4-byte minimum, a 4-byte step and 16 bytes of nibbles, so the codes start at
    // byte 8.
    uint8_t row[24];
    std::vector<float> threes(32, 3.0f);
    ggml_v1_quantize_row_q4_1(threes.data(), row, 32);
    EXPECT_EQ(block_float(row, 0), 3.0f);
    // When all values are equal the step is 0. Every code is then 0 and decoding returns the
    // minimum, so a constant block survives exactly.
    EXPECT_EQ(block_float(row, 1), 0.0f);
    for (int j = 0; j < 16; ++j) EXPECT_EQ(row[8 + j], 0x00);
    std::vector<float> back(32, 0.0f);
    ggml_v1_dequantize_row_q4_1(row, back.data(), 32);
    EXPECT_EQ(back, threes);

    std::vector<float> ramp(32);
    for (int i = 0; i < 32; ++i) ramp[i] = -1.0f + (i % 16)*0.25f; // min -1, max 2.75, step 0.25
    ggml_v1_quantize_row_q4_1(ramp.data(), row, 32);
    EXPECT_EQ(block_float(row, 0), -1.0f);
    EXPECT_EQ(block_float(row, 1), 0.25f);
    // Codes count steps up from the minimum, so the ramp gives 0 to 15. Byte 0 holds codes 0 and
    // 1, the first in the low nibble, and byte 7 holds 14 and 15.
    EXPECT_EQ(row[8], 0x10);
    EXPECT_EQ(row[8 + 7], 0xFE);
    ggml_v1_dequantize_row_q4_1(row, back.data(), 32);
    EXPECT_EQ(back, ramp);
}

TEST(V1Q4, RoundTripsStayWithinHalfAStepAndPartialBlocksAreNotWritten) {
    // Three whole blocks and 7 values left over, which neither format encodes.
    const std::vector<float> x = v1_random(96 + 7, 11, -4.0f, 4.0f);
    std::vector<uint8_t> q0(104 * 20 / 32 + 8, 0xAB), q1(104 * 24 / 32 + 8, 0xAB);
    ggml_v1_quantize_row_q4_0(x.data(), q0.data(), (int) x.size());
    ggml_v1_quantize_row_q4_1(x.data(), q1.data(), (int) x.size());
    // The whole blocks end at byte 60 in the first format and at byte 72 in the second. The first
    // byte after them must still hold the filler.
    EXPECT_EQ(q0[96 * 20 / 32], 0xAB);
    EXPECT_EQ(q1[96 * 24 / 32], 0xAB);

    std::vector<float> y0(x.size(), -99.0f), y1(x.size(), -99.0f);
    ggml_v1_dequantize_row_q4_0(q0.data(), y0.data(), (int) x.size());
    ggml_v1_dequantize_row_q4_1(q1.data(), y1.data(), (int) x.size());
    for (int b = 0; b < 3; ++b) {
        // With three whole blocks the second format stores its minima as floats 0 to 2 and its
        // steps as floats 3 to 5. The leftover values do not count towards these offsets.
        const float d0 = block_float(q0.data(), b), d1 = block_float(q1.data(), 3 + b);
        for (int i = 32*b; i < 32*b + 32; ++i) {
            // Rounding to the nearest code misses by at most half a step; the factor 1.0001 leaves
            // room for float rounding in encoding and decoding.
            ASSERT_LE(fabsf(y0[i] - x[i]), d0*0.5f*1.0001f) << i;
            ASSERT_LE(fabsf(y1[i] - x[i]), d1*0.5f*1.0001f) << i;
        }
    }
    // Decoding skips the leftover values too, so the output keeps what it held before. Callers
    // that need a defined tail have to fill it themselves.
    for (size_t i = 96; i < x.size(); ++i) {
        EXPECT_EQ(y0[i], -99.0f);
        EXPECT_EQ(y1[i], -99.0f);
    }
}

// The 4-bit dot products pair values 2j and 2j + 1 of each byte and add the
// pair's sum to one float total: the same arithmetic on the decoded rows.
float pairwise_dot(const std::vector<float> & x, const std::vector<float> & y, int n) {
    float sum = 0.0f;
    // Clearing the low five bits keeps whole blocks only: 200 becomes 192 and 31 becomes 0.
    for (int i = 0; i + 1 < (n & ~31); i += 2) {
        // The inner parentheses matter: each pair is summed before it joins the total. Adding the
        // products one at a time would round differently and break the exact comparisons that use
        // this function.
        sum = sum + (x[i]*y[i] + x[i + 1]*y[i + 1]);
    }
    return sum;
}

TEST(V1Q4, DotProductsAreTheDecodedRowsPairedByteByByte) {
    // 0 and 31 hold no whole block, so their product must be 0. 200 leaves 8 values over, which
    // must not contribute.
    for (int n : { 0, 31, 32, 96, 200 }) {
        SCOPED_TRACE(n);
        const std::vector<float> a = v1_random(n, 1), b = v1_random(n, 2);
        // A block takes 20 or 24 bytes for 32 values, so n + 32 bytes are enough for both formats
        // and the same buffers can be filled twice.
        std::vector<uint8_t> qa(n + 32), qb(n + 32);
        std::vector<float> da(n, 0.0f), db(n, 0.0f);

        ggml_v1_quantize_row_q4_0(a.data(), qa.data(), n);
        ggml_v1_quantize_row_q4_0(b.data(), qb.data(), n);
        ggml_v1_dequantize_row_q4_0(qa.data(), da.data(), n);
        ggml_v1_dequantize_row_q4_0(qb.data(), db.data(), n);
        EXPECT_EQ(ggml_v1_vec_dot_q4_0(n, qa.data(), qb.data()), pairwise_dot(da, db, n));

        ggml_v1_quantize_row_q4_1(a.data(), qa.data(), n);
        ggml_v1_quantize_row_q4_1(b.data(), qb.data(), n);
        ggml_v1_dequantize_row_q4_1(qa.data(), da.data(), n);
        ggml_v1_dequantize_row_q4_1(qb.data(), db.data(), n);
        EXPECT_EQ(ggml_v1_vec_dot_q4_1(n, qa.data(), qb.data()), pairwise_dot(da, db, n));
    }
}

// ---------------------------------------------------------------------------
// Vector loops beside their scalar forms

TEST(V1Vec, DotProductsAndMultiplyAddsEqualTheirScalarFormsBitForBit) {
    ggml_v1_init_params p = { 1 << 16, NULL };
    struct ggml_v1_context * ctx = ggml_v1_init(p); // fills the half table
    // The lengths cover nothing at all, fewer values than one step of 32, whole steps, and steps
    // with a remainder, such as 95 = 64 + 31 and 131 = 128 + 3.
    for (int n : { 0, 5, 32, 64, 95, 131, 256 }) {
        SCOPED_TRACE(n);
        const std::vector<float> x = v1_random(n, 3, -3.0f, 3.0f), y = v1_random(n, 4, -3.0f, 3.0f);
        std::vector<ggml_v1_fp16_t> hx(n), hy(n);
        for (int i = 0; i < n; ++i) {
            hx[i] = ggml_v1_fp32_to_fp16(x[i]);
            hy[i] = ggml_v1_fp32_to_fp16(y[i]);
        }
        const float f32  = ggml_v1_vec_dot_f32(n, x.data(), y.data());
        const float f16  = ggml_v1_vec_dot_f16(n, hx.data(), hy.data());
        // Float addition depends on its order, so equal bits mean that the vector loop and the
        // scalar form add up in the same order.
        EXPECT_EQ(v1_bits({ f32 }), v1_bits({ ggml_v1_vec_dot_f32_scalar(n, x.data(), y.data()) }));
        EXPECT_EQ(v1_bits({ f16 }), v1_bits({ ggml_v1_vec_dot_f16_scalar(n, hx.data(), hy.data()) }));

        double exact = 0.0;
        for (int i = 0; i < n; ++i) exact += (double) x[i]*y[i];
        // Agreement between the two forms would not reveal an error they share, so the result is
        // also held against a sum in double. The allowance grows with the length, to about 0.026
        // at 256 values.
        EXPECT_NEAR(f32, exact, 1e-4*(1 + n));

        std::vector<float> a(n, 0.5f), b(n, 0.5f);
        ggml_v1_vec_mad_f32(n, a.data(), x.data(), 1.7f);
        ggml_v1_vec_mad_f32_scalar(n, b.data(), x.data(), 1.7f);
        EXPECT_EQ(v1_bits(a), v1_bits(b));

        // The half-precision multiply-add is compared for whole steps of 32 only. The transposed
        // half path has the same limit, as its death test further down shows.
        if (n % 32 == 0) {
            std::vector<ggml_v1_fp16_t> ha(hy), hb(hy);
            ggml_v1_vec_mad_f16(n, ha.data(), hx.data(), -0.3f);
            ggml_v1_vec_mad_f16_scalar(n, hb.data(), hx.data(), -0.3f);
            EXPECT_EQ(ha, hb);
        }
    }
    ggml_v1_free(ctx);
}

// ---------------------------------------------------------------------------
// Matrix product

class V1MulMat : public testing::Test {
protected:
    // Every tensor of a test stays in this context until the fixture is destroyed. The row path
    // test alone builds 32 products in it, from four types, four shapes and two thread counts.
    V1Context ctx{ 16 << 20 };
};

// Each result element against the definition: the src0 row (decoded) dotted
// with the src1 row in the format the path brings it to.
float reference_element(enum ggml_v1_type type, const std::vector<float> & a, const std::vector<float> & b) {
    const int n = (int) a.size();
    switch (type) {
        case GGML_V1_TYPE_F32: return ggml_v1_vec_dot_f32_scalar(n, a.data(), b.data());
        // The decoded src0 row came from halves, so converting it back gives the very same halves.
        // Only the src1 row loses precision here.
        case GGML_V1_TYPE_F16: {
            std::vector<ggml_v1_fp16_t> ha(n), hb(n);
            for (int i = 0; i < n; ++i) {
                ha[i] = ggml_v1_fp32_to_fp16(a[i]);
                hb[i] = ggml_v1_fp32_to_fp16(b[i]);
            }
            return ggml_v1_vec_dot_f16_scalar(n, ha.data(), hb.data());
        }
        // Covers the two 4-bit types. The src0 row arrives already decoded, while the src1 row
        // goes through the same format and back, so that it carries the same loss as in the
        // product.
        default: {
            std::vector<uint8_t> q(n + 32);
            std::vector<float> db(n, 0.0f);
            if (type == GGML_V1_TYPE_Q4_0) {
                ggml_v1_quantize_row_q4_0(b.data(), q.data(), n);
                ggml_v1_dequantize_row_q4_0(q.data(), db.data(), n);
            } else {
                ggml_v1_quantize_row_q4_1(b.data(), q.data(), n);
                ggml_v1_dequantize_row_q4_1(q.data(), db.data(), n);
            }
            return pairwise_dot(a, db, n);
        }
    }
}

TEST_F(V1MulMat, RowPathsMatchTheDefinitionForEveryTypeShapeAndThreadCount) {
    struct shape { int k, m, n, batch; };
    // k is the row length shared by both sources. With k = 40 the 4-bit types use only the first
    // 32 values of each row. The second shape has 17 rows, which 3 threads cannot share evenly.
    const shape shapes[] = { { 64, 3, 1, 1 }, { 96, 17, 5, 2 }, { 40, 8, 3, 1 }, { 128, 1, 9, 3 } };
    for (enum ggml_v1_type type : { GGML_V1_TYPE_F32, GGML_V1_TYPE_F16, GGML_V1_TYPE_Q4_0, GGML_V1_TYPE_Q4_1 }) {
        for (const shape & s : shapes) {
            for (int n_threads : { 1, 3 }) {
                SCOPED_TRACE(testing::Message() << "type " << type << " k " << s.k << " m " << s.m << " n " << s.n
                                                << " batch " << s.batch << " threads " << n_threads);
                const std::vector<float> av = v1_random((size_t) s.k*s.m*s.batch, 7, -2.0f, 2.0f);
                const std::vector<float> bv = v1_random((size_t) s.k*s.n*s.batch, 8, -2.0f, 2.0f);
                struct ggml_v1_tensor * a = v1_tensor(ctx, type, { s.k, s.m, s.batch }, av);
                struct ggml_v1_tensor * b = v1_tensor(ctx, GGML_V1_TYPE_F32, { s.k, s.n, s.batch }, bv);
                struct ggml_v1_tensor * c = ggml_v1_mul_mat(ctx, a, b);
                v1_compute(ctx, c, n_threads);

                for (int z = 0; z < s.batch; ++z) {
                    for (int i = 0; i < s.m; ++i) {
                        // v1_row numbers rows across batches, so row i of batch z is z*m + i.
                        const std::vector<float> arow = v1_row(a, z*s.m + i);
                        const std::vector<float> brow(bv.begin() + (size_t) (z*s.n)*s.k, bv.end());
                        for (int j = 0; j < s.n; ++j) {
                            const std::vector<float> bj(brow.begin() + (size_t) j*s.k, brow.begin() + (size_t) (j + 1)*s.k);
                            // The result has the extents { m, n, batch }: i runs along a result
                            // row, j picks the row, and each batch takes n rows.
                            const float got = ((float *) c->data)[(z*s.n + j)*s.m + i];
                            ASSERT_EQ(v1_bits({ got }), v1_bits({ reference_element(type, arow, bj) }))
                                << "element " << i << ", " << j << ", " << z;
                        }
                    }
                }
            }
        }
    }
}

TEST_F(V1MulMat, FourBitRowsShorterThanABlockGiveZero) {
    for (enum ggml_v1_type type : { GGML_V1_TYPE_Q4_0, GGML_V1_TYPE_Q4_1 }) {
        struct ggml_v1_tensor * a = ggml_v1_new_tensor_2d(ctx, type, 16, 3);
        // The rows are filled with non-zero bytes, so a zero result can only come from not using
        // them: a row of 16 values has no whole block of 32.
        memset(a->data, 0x5A, ggml_v1_nbytes(a) + 16);
        struct ggml_v1_tensor * b = v1_tensor(ctx, GGML_V1_TYPE_F32, { 16, 2 }, v1_random(32, 1));
        struct ggml_v1_tensor * c = ggml_v1_mul_mat(ctx, a, b);
        v1_compute(ctx, c, 2);
        EXPECT_EQ(v1_floats(c), std::vector<float>(6, 0.0f));
    }
}

TEST_F(V1MulMat, TransposedPathsMatchTheUntransposedProduct) {
    // w stored {k, m}: its transpose is the {m, k} matrix of the product
    const int k = 64, m = 24, n = 5;
    for (enum ggml_v1_type type : { GGML_V1_TYPE_F32, GGML_V1_TYPE_F16, GGML_V1_TYPE_Q4_0, GGML_V1_TYPE_Q4_1 }) {
        SCOPED_TRACE(type);
        const std::vector<float> wv = v1_random((size_t) k*m, 3, -1.0f, 1.0f);
        const std::vector<float> bv = v1_random((size_t) m*n, 4, -1.0f, 1.0f);
        // The length k = 64 is a multiple of 32, which the half-precision transposed path insists
        // on.
        struct ggml_v1_tensor * w = v1_tensor(ctx, type, { k, m }, wv);
        struct ggml_v1_tensor * b = v1_tensor(ctx, GGML_V1_TYPE_F32, { m, n }, bv);
        struct ggml_v1_tensor * c = ggml_v1_mul_mat(ctx, ggml_v1_transpose(ctx, w), b);
        // A smaller stride between rows than between elements is what marks a transposed source.
        // For the float matrix the strides go from 4 and 256 to 256 and 4. The check makes sure
        // that the test measures the path it is named after.
        ASSERT_LT(c->src0->nb[1], c->src0->nb[0]);
        v1_compute(ctx, c, 3);
        ASSERT_EQ(c->ne[0], k);
        ASSERT_EQ(c->ne[1], n);

        for (int j = 0; j < n; ++j) {
            for (int i = 0; i < k; ++i) {
                double exact = 0.0, scale = 0.0;
                for (int r = 0; r < m; ++r) {
                    // Element i of result row j sums w[r][i]*b[j][r] over r. w is read back
                    // decoded, so the loss of its own encoding does not count as an error of the
                    // product.
                    const double t = (double) v1_row(w, r)[i]*bv[j*m + r];
                    exact += t;
                    scale += fabs(t);
                }
                // The allowance follows the sum of the magnitudes, not the result, which may be
                // small through cancellation. Half precision carries only 11 significant bits and
                // gets a wider one.
                const double tol = type == GGML_V1_TYPE_F16 ? 4e-3*(1 + scale) : 1e-5*(1 + scale);
                ASSERT_NEAR(((float *) c->data)[j*k + i], exact, tol) << i << ", " << j;
            }
        }
    }
}

using V1MulMatDeath = V1MulMat;

TEST_F(V1MulMatDeath, TheTransposedHalfPathNeedsWholeStepsOf32) {
    // The transposed product has result rows of 40 values, that is 32 + 8, and the remainder makes
    // this path stop.
    struct ggml_v1_tensor * w = v1_tensor(ctx, GGML_V1_TYPE_F16, { 40, 8 }, v1_random(320, 1));
    struct ggml_v1_tensor * b = v1_tensor(ctx, GGML_V1_TYPE_F32, { 8, 2 }, v1_random(16, 2));
    struct ggml_v1_tensor * c = ggml_v1_mul_mat(ctx, ggml_v1_transpose(ctx, w), b);
    EXPECT_DEATH(v1_compute(ctx, c, 1), v1_assert_regex("false"));
}

TEST_F(V1MulMatDeath, AnIntegerFirstSourceStops) {
    // Integer tensors serve as row indices elsewhere in these tests; as the first source of a
    // product they have no path.
    struct ggml_v1_tensor * a = ggml_v1_new_tensor_2d(ctx, GGML_V1_TYPE_I32, 8, 2);
    struct ggml_v1_tensor * b = v1_tensor(ctx, GGML_V1_TYPE_F32, { 8, 2 }, v1_random(16, 2));
    EXPECT_DEATH(v1_compute(ctx, ggml_v1_mul_mat(ctx, a, b), 1), v1_assert_regex("false"));
}

// ---------------------------------------------------------------------------
// Copies

TEST_F(V1MulMat, CopiesConvertWithTiesToEvenAndWalkStridedSources) {
    // F32 -> F16: 1 + 2^-11 lies halfway between 1 and the next half: even wins
    struct ggml_v1_tensor * src = v1_tensor(ctx, GGML_V1_TYPE_F32, { 4 }, { 1.0f + 0x1p-11f, 1.0f + 3*0x1p-11f, -2.0f, 65504.0f });
    struct ggml_v1_tensor * dst = ggml_v1_new_tensor_1d(ctx, GGML_V1_TYPE_F16, 4);
    v1_compute(ctx, ggml_v1_cpy(ctx, src, dst), 1);
    // The copy writes into the destination it was given, so the result is read from dst.
    const ggml_v1_fp16_t * h = (const ggml_v1_fp16_t *) dst->data;
    EXPECT_EQ(h[0], 0x3C00); // 1.0
    EXPECT_EQ(h[1], 0x3C02); // 1 + 2^-9: the even neighbour upward
    EXPECT_EQ(h[2], 0xC000);
    // 65504 is the largest finite half, so it must be kept and not turned into infinity.
    EXPECT_EQ(h[3], 0x7BFF);

    // every source layout and type pair against the element order of src0
    const std::vector<float> v = v1_random(6*5, 9, -3.0f, 3.0f);
    for (enum ggml_v1_type from : { GGML_V1_TYPE_F32, GGML_V1_TYPE_F16 }) {
        for (enum ggml_v1_type to : { GGML_V1_TYPE_F32, GGML_V1_TYPE_F16 }) {
            for (int layout = 0; layout < 3; ++layout) {
                SCOPED_TRACE(testing::Message() << from << " -> " << to << " layout " << layout);
                struct ggml_v1_tensor * a = v1_tensor(ctx, from, { 6, 5 }, v);
                // 0 contiguous, 1 rows padded (a 2-D view of 4 of the 6 values), 2 transposed
                struct ggml_v1_tensor * s = layout == 0 ? a
                                          : layout == 1 ? ggml_v1_view_2d(ctx, a, 4, 5, a->nb[1], 0)
                                                        : ggml_v1_transpose(ctx, a);
                // The target takes the extents of the source view but is always contiguous itself:
                // 6 by 5, 4 by 5 or 5 by 6 values, depending on the layout.
                struct ggml_v1_tensor * d = ggml_v1_new_tensor_2d(ctx, to, s->ne[0], s->ne[1]);
                v1_compute(ctx, ggml_v1_cpy(ctx, s, d), 1);
                for (int i1 = 0; i1 < s->ne[1]; ++i1) {
                    for (int i0 = 0; i0 < s->ne[0]; ++i0) {
                        // Going through the strides finds the element in all three layouts with
                        // one expression. In the padded view nb[1] still spans 6 values although
                        // only 4 of them belong to a row.
                        const char * e = (const char *) s->data + i0*s->nb[0] + i1*s->nb[1];
                        const float x = from == GGML_V1_TYPE_F32 ? *(const float *) e
                                                                 : ggml_v1_fp16_to_fp32(*(const ggml_v1_fp16_t *) e);
                        const int id = i1*s->ne[0] + i0;
                        const float y = to == GGML_V1_TYPE_F32 ? ((const float *) d->data)[id]
                                                               : ggml_v1_fp16_to_fp32(((const ggml_v1_fp16_t *) d->data)[id]);
                        // Only a float stored as a half is rounded. Halves widen to floats without
                        // loss, and a half converted to float and back is unchanged, so equality
                        // is exact for every pair of types.
                        ASSERT_EQ(y, to == GGML_V1_TYPE_F16 ? ggml_v1_fp16_to_fp32(ggml_v1_fp32_to_fp16(x)) : x) << id;
                    }
                }
            }
        }
    }
}

TEST_F(V1MulMatDeath, NoCopyConvertsIntoAFourBitType) {
    // 32 values make one whole 4-bit block, so it is the target type and not the length that stops
    // the copy.
    struct ggml_v1_tensor * src = v1_tensor(ctx, GGML_V1_TYPE_F32, { 32 }, v1_random(32, 1));
    struct ggml_v1_tensor * dst = ggml_v1_new_tensor_1d(ctx, GGML_V1_TYPE_Q4_0, 32);
    EXPECT_DEATH(v1_compute(ctx, ggml_v1_cpy(ctx, src, dst), 1), v1_assert_regex("false"));
}

} // namespace
