// The element-wise, reduction, normalisation, soft-max, masking, row and
// rotary kernels of the first-generation library, computed through the
// executor and checked against plain per-element definitions.

#include "v1-compute-util.h"

#include <functional>
#include <limits>

namespace {

const float kInf = std::numeric_limits<float>::infinity();
// NaN compares unequal even to itself, so results that may hold it are compared through v1_bits
// and not as floats.
const float kNaN = std::numeric_limits<float>::quiet_NaN();

class V1Kernels : public testing::Test {
protected:
    // Tensors made in a test's loops all stay in this context until the fixture is destroyed, so
    // more cases or larger shapes in one test use up more of these 8 MiB. Each test starts with a
    // new one.
    V1Context ctx{ 8 << 20 };

    // The extents start with the row length: { 37, 5 } takes 5 rows of 37 values, one after the
    // other in v.
    struct ggml_v1_tensor * f32(std::vector<int32_t> ne, const std::vector<float> & v) {
        return v1_tensor(ctx, GGML_V1_TYPE_F32, ne, v);
    }
};

// Random values with the special ones every element-wise kernel must pass on.
std::vector<float> element_inputs(size_t n, unsigned seed) {
    std::vector<float> v = v1_random(n, seed, -4.0f, 4.0f);
    const float special[] = { 0.0f, -0.0f, kNaN, kInf, -kInf, 1e-30f, -1e-30f, 0.5f };
    // The special values go to places 0, 3, 6 and so on up to 21, wrapping round when n is small.
    // Two vectors of equal length get them at the same places whatever the seed, so the binary
    // kernels meet pairs such as 0/0 and infinity minus infinity. With n = 0 the loop ends before
    // the remainder is taken.
    for (size_t i = 0; i < sizeof(special)/sizeof(special[0]) && i < n; ++i) v[i*3 % n] = special[i];
    return v;
}

TEST_F(V1Kernels, ElementWiseKernelsMatchTheirDefinitionsForAnyThreadCount) {
    using un = std::function<float (float)>;
    using bin = std::function<float (float, float)>;
    // Exactly one of unary and binary is set in each row, and the loop chooses by testing whether
    // unary is empty. The make function is given both tensors in either case, and one-operand
    // kernels ignore the second.
    struct case_row {
        const char * name;
        std::function<struct ggml_v1_tensor * (struct ggml_v1_context *, struct ggml_v1_tensor *, struct ggml_v1_tensor *)> make;
        un  unary;  // or
        bin binary;
    };
    // Results are compared bit by bit, so the form of each definition counts. For NaN every
    // comparison is false, which makes sgn, step and relu give 0; relu of -0.0 gives +0.0 because
    // -0.0 > 0 is false as well.
    const case_row cases[] = {
        { "sqr",  [](auto c, auto a, auto) { return ggml_v1_sqr(c, a); },  [](float x) { return x*x; }, nullptr },
        { "sqrt", [](auto c, auto a, auto) { return ggml_v1_sqrt(c, a); }, [](float x) { return sqrtf(x); }, nullptr },
        { "abs",  [](auto c, auto a, auto) { return ggml_v1_abs(c, a); },  [](float x) { return fabsf(x); }, nullptr },
        { "sgn",  [](auto c, auto a, auto) { return ggml_v1_sgn(c, a); },
          [](float x) { return x > 0 ? 1.0f : x < 0 ? -1.0f : 0.0f; }, nullptr },
        { "neg",  [](auto c, auto a, auto) { return ggml_v1_neg(c, a); },  [](float x) { return -x; }, nullptr },
        { "step", [](auto c, auto a, auto) { return ggml_v1_step(c, a); }, [](float x) { return x > 0 ? 1.0f : 0.0f; }, nullptr },
        { "relu", [](auto c, auto a, auto) { return ggml_v1_relu(c, a); }, [](float x) { return x > 0 ? x : 0.0f; }, nullptr },
        { "gelu", [](auto c, auto a, auto) { return ggml_v1_gelu(c, a); },
          [](float x) { return ggml_v1_fp16_to_fp32(ggml_v1_table_gelu_f16[ggml_v1_fp32_to_fp16(x)]); }, nullptr },
        { "scale by 0.375", [](auto c, auto a, auto) { return ggml_v1_scale(c, a, ggml_v1_new_f32(c, 0.375f)); },
          [](float x) { return x*0.375f; }, nullptr },
        { "add", [](auto c, auto a, auto b) { return ggml_v1_add(c, a, b); }, nullptr, [](float x, float y) { return x + y; } },
        { "sub", [](auto c, auto a, auto b) { return ggml_v1_sub(c, a, b); }, nullptr, [](float x, float y) { return x - y; } },
        { "mul", [](auto c, auto a, auto b) { return ggml_v1_mul(c, a, b); }, nullptr, [](float x, float y) { return x*y; } },
        { "div", [](auto c, auto a, auto b) { return ggml_v1_div(c, a, b); }, nullptr, [](float x, float y) { return x/y; } },
    };
    // A row of 37 is 32 + 5 values, so a loop working in vectors has a remainder to finish, and 5
    // rows cannot be shared evenly by 3 threads.
    const std::vector<float> av = element_inputs(37*5, 1);
    const std::vector<float> bv = element_inputs(37*5, 2);
    for (const case_row & c : cases) {
        for (int n_threads : { 1, 3 }) {
            SCOPED_TRACE(testing::Message() << c.name << ", " << n_threads << " threads");
            struct ggml_v1_tensor * a = f32({ 37, 5 }, av);
            struct ggml_v1_tensor * b = f32({ 37, 5 }, bv);
            struct ggml_v1_tensor * r = c.make(ctx, a, b);
            v1_compute(ctx, r, n_threads);
            std::vector<float> want(av.size());
            for (size_t i = 0; i < av.size(); ++i) want[i] = c.unary ? c.unary(av[i]) : c.binary(av[i], bv[i]);
            // Comparing bits lets NaN match NaN and tells -0.0 from 0.0, neither of which a float
            // comparison would do.
            EXPECT_EQ(v1_bits(v1_floats(r)), v1_bits(want));
        }
    }
}

TEST_F(V1Kernels, GeluAndSoftMaxFollowTheirFunctionsThroughTheHalfTables) {
    // Half-precision values just above 1 are 2^-10, about 0.00098, apart. 1.0001 lies much nearer
    // to 1 than to the next one, so both inputs look up the same table entry.
    struct ggml_v1_tensor * g = ggml_v1_gelu(ctx, f32({ 3 }, { 0.0f, 1.0f, 1.0001f }));
    v1_compute(ctx, g, 2);
    const std::vector<float> gv = v1_floats(g);
    EXPECT_EQ(gv[0], 0.0f);
    EXPECT_EQ(gv[1], gv[2]); // one half-precision input
    EXPECT_NEAR(gv[1], 0.8412, 1e-3);

    const std::vector<float> x = v1_random(50*4, 5, -6.0f, 6.0f);
    struct ggml_v1_tensor * s = ggml_v1_soft_max(ctx, f32({ 50, 4 }, x));
    v1_compute(ctx, s, 3);
    for (int r = 0; r < 4; ++r) {
        // Subtracting the row's maximum leaves the quotients unchanged and keeps every exponent at
        // or below 0, so no exponential can overflow.
        double max = -kInf, sum = 0.0;
        for (int i = 0; i < 50; ++i) max = std::max(max, (double) x[r*50 + i]);
        for (int i = 0; i < 50; ++i) sum += exp(x[r*50 + i] - max);
        for (int i = 0; i < 50; ++i) {
            const double want = exp(x[r*50 + i] - max)/sum;
            // The allowance is mostly relative, because the exponent is rounded to half precision.
            // Between 8 and 12 such values are 2^-7 apart, so the rounding moves the exponent by
            // up to 0.0039 and the result by about 0.4 percent. The small absolute part covers
            // results near zero.
            ASSERT_NEAR(((float *) s->data)[r*50 + i], want, 1e-2*want + 1e-6) << r << ", " << i;
        }
    }
}

TEST_F(V1Kernels, SoftMaxOfMaskedRowsAndTheMaskItself) {
    // A masked element must come out as exactly 0 and leave the whole weight to the others, so the
    // second row gives 1 and 0.
    struct ggml_v1_tensor * s = ggml_v1_soft_max(ctx, f32({ 2, 2 }, { 0.0f, 0.0f, 0.0f, -kInf }));
    v1_compute(ctx, s, 2);
    EXPECT_EQ(v1_floats(s), (std::vector<float>{ 0.5f, 0.5f, 1.0f, 0.0f }));

    const std::vector<float> m(8, 1.0f);
    // Element i of row j is masked when i > n_past + j. With n_past = 2 that is only element 3 of
    // row 0; with 4 no element of a four-wide row is reached; with 0 the pattern starts again in
    // each of the two slices.
    struct ggml_v1_tensor * d2 = ggml_v1_diag_mask_inf(ctx, f32({ 4, 2 }, m), 2);
    struct ggml_v1_tensor * d4 = ggml_v1_diag_mask_inf(ctx, f32({ 4, 2 }, m), 4);
    struct ggml_v1_tensor * d0 = ggml_v1_diag_mask_inf(ctx, f32({ 3, 2, 2 }, std::vector<float>(12, 1.0f)), 0);
    for (auto * t : { d2, d4, d0 }) v1_compute(ctx, t, 1);
    EXPECT_EQ(v1_floats(d2), (std::vector<float>{ 1, 1, 1, -kInf, 1, 1, 1, 1 }));
    EXPECT_EQ(v1_floats(d4), m);
    EXPECT_EQ(v1_floats(d0), (std::vector<float>{ 1, -kInf, -kInf, 1, 1, -kInf, 1, -kInf, -kInf, 1, 1, -kInf }));
}

TEST_F(V1Kernels, NormSubtractsTheMeanAndScalesByTheInverseDeviation) {
    const std::vector<float> x = v1_random(70*6, 3, -5.0f, 9.0f);
    for (int n_threads : { 1, 4 }) {
        struct ggml_v1_tensor * n = ggml_v1_norm(ctx, f32({ 70, 3, 2 }, x));
        v1_compute(ctx, n, n_threads);
        for (int r = 0; r < 6; ++r) {
            double mean = 0.0, ss = 0.0;
            for (int i = 0; i < 70; ++i) mean += x[r*70 + i];
            mean /= 70;
            for (int i = 0; i < 70; ++i) ss += (x[r*70 + i] - mean)*(x[r*70 + i] - mean);
            // The deviation divides by 70, not 69. The constant is written as a float and then
            // widened, because 1e-5f and 1e-5 are different doubles and the results are compared
            // exactly.
            const float scale = (float) (1.0/sqrt(ss/70 + (double) 1e-5f));
            for (int i = 0; i < 70; ++i) {
                // The cast covers only the difference, so the product is one of two floats.
                // Multiplying in double and rounding once at the end could differ in the last bit.
                const float want = (float) (x[r*70 + i] - mean)*scale;
                ASSERT_EQ(((float *) n->data)[r*70 + i], want) << r << ", " << i;
            }
        }
    }
}

TEST_F(V1Kernels, SumsMeansAndRepetition) {
    struct ggml_v1_tensor * ones = f32({ 2, 3 }, std::vector<float>(6, 1.0f));
    struct ggml_v1_tensor * s = ggml_v1_sum(ctx, ones);
    struct ggml_v1_tensor * m = ggml_v1_mean(ctx, ones);
    v1_compute(ctx, s, 1);
    v1_compute(ctx, m, 1);
    EXPECT_EQ(v1_floats(s), std::vector<float>{ 6.0f });
    // The mean is taken per row, which gives three values, while the sum above runs over the whole
    // tensor and gives one.
    EXPECT_EQ(v1_floats(m), (std::vector<float>{ 1.0f, 1.0f, 1.0f }));

    // each row summed in double, then the rows added in float
    struct ggml_v1_tensor * big = f32({ 3, 2 }, { 1e8f, 1.0f, -1e8f, 0.25f, 0.25f, 0.0f });
    struct ggml_v1_tensor * bs = ggml_v1_sum(ctx, big);
    v1_compute(ctx, bs, 1);
    // The first row is 1e8 + 1 - 1e8, which is 1 in double but 0 in float, where values near 1e8
    // are 8 apart. With 0.5 from the second row the total is 1.5; summing in float throughout
    // would give 0.5.
    EXPECT_EQ(v1_floats(bs), std::vector<float>{ 1.5f });

    // The second tensor only supplies the target shape, so its content does not matter. The pair
    // 7, 9 is laid out twice across and three times down.
    struct ggml_v1_tensor * r = ggml_v1_repeat(ctx, f32({ 2, 1 }, { 7.0f, 9.0f }), ggml_v1_new_tensor_2d(ctx, GGML_V1_TYPE_F32, 4, 3));
    v1_compute(ctx, r, 1);
    EXPECT_EQ(v1_floats(r), (std::vector<float>{ 7, 9, 7, 9, 7, 9, 7, 9, 7, 9, 7, 9 }));
}

TEST_F(V1Kernels, AddOfATransposedViewEqualsAddOfItsContiguousCopy) {
    const std::vector<float> av = v1_random(6*9, 1), bv = v1_random(9*6, 2);
    struct ggml_v1_tensor * a = f32({ 6, 9 }, av);
    // The transpose is a view that swaps extents and strides over the same values: the rows of bt
    // are the columns of the stored matrix and are not contiguous in memory.
    struct ggml_v1_tensor * bt = ggml_v1_transpose(ctx, f32({ 9, 6 }, bv));
    struct ggml_v1_tensor * viewed = ggml_v1_add(ctx, a, bt);
    v1_compute(ctx, viewed, 3);
    struct ggml_v1_tensor * copy = ggml_v1_cpy(ctx, bt, ggml_v1_new_tensor_2d(ctx, GGML_V1_TYPE_F32, 6, 9));
    struct ggml_v1_tensor * plain = ggml_v1_add(ctx, a, copy);
    v1_compute(ctx, plain, 3);
    EXPECT_EQ(v1_bits(v1_floats(viewed)), v1_bits(v1_floats(plain)));
    // Checks one element against the inputs directly, in case both sums went wrong in the same
    // way. Row 1, column 2 of the view is row 2, column 1 of the stored matrix, hence bv[2*9 + 1].
    EXPECT_EQ(((float *) viewed->data)[1*6 + 2], av[1*6 + 2] + bv[2*9 + 1]);
}

TEST_F(V1Kernels, GetRowsDecodesTheNamedRowsOfEveryTableType) {
    const std::vector<float> table = v1_random(64*3, 4, -2.0f, 2.0f);
    for (enum ggml_v1_type type : { GGML_V1_TYPE_F32, GGML_V1_TYPE_F16, GGML_V1_TYPE_Q4_0, GGML_V1_TYPE_Q4_1 }) {
        SCOPED_TRACE(type);
        struct ggml_v1_tensor * t = v1_tensor(ctx, type, { 64, 3 }, table);
        struct ggml_v1_tensor * idx = ggml_v1_new_tensor_1d(ctx, GGML_V1_TYPE_I32, 2);
        ((int32_t *) idx->data)[0] = 2;
        ((int32_t *) idx->data)[1] = 0;
        struct ggml_v1_tensor * r = ggml_v1_get_rows(ctx, t, idx);
        v1_compute(ctx, r, 2);
        // The expected rows are decoded from the same table tensor, so the loss of the 4-bit
        // encoding is on both sides and exact equality holds. The indices 2 and 0 show that rows
        // come out in the order asked for.
        std::vector<float> want = v1_row(t, 2);
        const std::vector<float> row0 = v1_row(t, 0);
        want.insert(want.end(), row0.begin(), row0.end());
        EXPECT_EQ(v1_floats(r), want);
    }
}

// x0 cos - x1 sin, x0 sin + x1 cos in double, theta = 10000^(-i0/n_dims).
void rotate(float * x, int pos, int i0, int n_dims) {
    // The angle per position shrinks along the row: with n_dims = 8 it is 1 for the first pair and
    // 10000^-0.5 = 0.01 for the pair at i0 = 4. At position 0 a pair is unchanged.
    const double theta = pow(10000.0, -(double) i0/n_dims);
    const double c = cos(pos*theta), s = sin(pos*theta);
    // Both old values are read before either is written, since the second result still needs the
    // original x0.
    const double x0 = x[0], x1 = x[1];
    x[0] = (float) (x0*c - x1*s);
    x[1] = (float) (x0*s + x1*c);
}

TEST_F(V1Kernels, RopeRotatesTheFirstDimensionsAtTheirPositions) {
    struct case_row { int mode, n_past, n_dims; };
    const case_row cases[] = { { 0, 5, 8 }, { 1, 5, 8 }, { 0, 0, 2 }, { 1, 0, 4 } };
    const int ne0 = 8, ne1 = 2, ne2 = 7;
    const std::vector<float> x = v1_random(ne0*ne1*ne2, 6, -2.0f, 2.0f);
    for (const case_row & c : cases) {
        SCOPED_TRACE(testing::Message() << "mode " << c.mode << " n_past " << c.n_past << " n_dims " << c.n_dims);
        std::vector<float> want = x;
        // In mode 0 every slice is rotated, slice i2 at position n_past + i2, here 5 to 11. In the
        // other mode the first n_past slices are left as they are and the rest use their own
        // index, here 5 and 6. Elements from n_dims onward never change.
        for (int i2 = c.mode == 0 ? 0 : c.n_past; i2 < ne2; ++i2) {
            const int pos = c.mode == 0 ? c.n_past + i2 : i2;
            for (int i1 = 0; i1 < ne1; ++i1) {
                for (int i0 = 0; i0 < c.n_dims; i0 += 2) rotate(&want[(i2*ne1 + i1)*ne0 + i0], pos, i0, c.n_dims);
            }
        }

        struct ggml_v1_tensor * t = f32({ ne0, ne1, ne2 }, x);
        v1_compute(ctx, ggml_v1_rope(ctx, t, c.n_past, c.n_dims, c.mode), 2);
        // The rotation works in place, so the outcome is read from t itself and not from the
        // tensor that rope returned.
        EXPECT_EQ(v1_floats(t), want);

        struct ggml_v1_tensor * h = v1_tensor(ctx, GGML_V1_TYPE_F16, { ne0, ne1, ne2 }, x);
        // The half values are decoded before the rotation overwrites them. Viewing the tensor as
        // one row of 8*2*7 = 112 values lets v1_row fetch it in a single call.
        std::vector<float> hx = v1_row(ggml_v1_reshape_2d(ctx, h, ne0*ne1*ne2, 1), 0);
        std::vector<float> hwant = hx;
        for (int i2 = c.mode == 0 ? 0 : c.n_past; i2 < ne2; ++i2) {
            const int pos = c.mode == 0 ? c.n_past + i2 : i2;
            for (int i1 = 0; i1 < ne1; ++i1) {
                for (int i0 = 0; i0 < c.n_dims; i0 += 2) {
                    float * e = &hwant[(i2*ne1 + i1)*ne0 + i0];
                    rotate(e, pos, i0, c.n_dims);
                    // The kernel stores halves, so the expected values are rounded the same way.
                    // Each element belongs to one pair only, so a rounded value is not rotated
                    // again.
                    e[0] = ggml_v1_fp16_to_fp32(ggml_v1_fp32_to_fp16(e[0]));
                    e[1] = ggml_v1_fp16_to_fp32(ggml_v1_fp32_to_fp16(e[1]));
                }
            }
        }
        v1_compute(ctx, ggml_v1_rope(ctx, h, c.n_past, c.n_dims, c.mode), 1);
        EXPECT_EQ(v1_row(ggml_v1_reshape_2d(ctx, h, ne0*ne1*ne2, 1), 0), hwant);
    }
}

using V1KernelsDeath = V1Kernels;

TEST_F(V1KernelsDeath, FatalChecksOfTheKernels) {
    struct ggml_v1_tensor * h = ggml_v1_new_tensor_1d(ctx, GGML_V1_TYPE_F16, 4);
    // EXPECT_DEATH runs its statement in a child process, so the test carries on afterwards with
    // its context and tensors as they were.
    EXPECT_DEATH(v1_compute(ctx, ggml_v1_add(ctx, h, h), 1), v1_assert_regex("false"));

    struct ggml_v1_tensor * table = f32({ 4, 3 }, std::vector<float>(12, 1.0f));
    struct ggml_v1_tensor * idx = ggml_v1_new_tensor_1d(ctx, GGML_V1_TYPE_I32, 2);
    ((int32_t *) idx->data)[0] = 1;
    ((int32_t *) idx->data)[1] = 3;
    // The table has rows 0 to 2. Index 3 is the first one past the end, and -1 below covers the
    // other side of the check; the first index is valid in both runs.
    EXPECT_DEATH(v1_compute(ctx, ggml_v1_get_rows(ctx, table, idx), 1), v1_assert_regex("r >= 0 && r < src0->ne[1]"));
    ((int32_t *) idx->data)[1] = -1;
    EXPECT_DEATH(v1_compute(ctx, ggml_v1_get_rows(ctx, table, idx), 1), v1_assert_regex("r >= 0 && r < src0->ne[1]"));

    // After a transpose the elements of a row are no longer neighbours in memory, which soft-max
    // requires of its source.
    struct ggml_v1_tensor * t = ggml_v1_transpose(ctx, f32({ 4, 3 }, std::vector<float>(12, 1.0f)));
    EXPECT_DEATH(v1_compute(ctx, ggml_v1_soft_max(ctx, t), 1), v1_assert_regex("ggml_v1_is_contiguous(src0)"));
}

} // namespace
