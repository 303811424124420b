// Built-in kernels of the second-generation dispatcher against plain
// references over a table of shapes, at 1, 3 and 8 threads; their edge
// values; and the checks they make.

#include "v2-graph-util.h"
#include "ggml_v2-compute.h"

#include <cmath>
#include <cstring>
#include <functional>
#include <vector>

namespace {

using Vec = std::vector<float>;

// ne always spells out four extents, with 1 for the unused ones, so count() can multiply all four
// whatever n_dims says.
struct Shape {
    int n_dims;
    int64_t ne[4];
};

// The shapes have 1, 1, 3, 12, 20 and 9 rows, so at 8 threads some have fewer rows than threads
// and the rest do not divide evenly. ScaleMultipliesByTheScalarInPlaceOrIntoItsOwnData picks entry
// 2 by index and relies on its 15 elements, so add new shapes at the end.
const Shape kShapes[] = {
    { 1, { 1, 1, 1, 1 } },
    { 1, { 7, 1, 1, 1 } },
    { 2, { 5, 3, 1, 1 } },
    { 3, { 16, 4, 3, 1 } },
    { 4, { 3, 5, 2, 2 } },
    { 2, { 33, 9, 1, 1 } },
};

int64_t count(const Shape & s) {
    return s.ne[0]*s.ne[1]*s.ne[2]*s.ne[3];
}

// Deterministic values in (lo, hi).
Vec values(int64_t n, uint32_t seed, float lo, float hi) {
    Vec v(n);
    // Unsigned arithmetic wraps by definition, so a given seed yields the same sequence on every
    // platform.
    uint32_t x = seed*2654435761u + 1;
    for (auto & f : v) {
        x = x*1664525u + 1013904223u;
        // The shift keeps the upper 24 bits, which a float holds exactly; times 2^-24 they become
        // a fraction below 1 that is then stretched over lo to hi.
        f = lo + (hi - lo)*((x >> 8)*(1.0f/16777216.0f));
    }
    return v;
}

// Round trip through the 16-bit format. Halves just above 1 are about 0.001 apart, so 1.0004 comes
// back as 1.0.
float half_round(float x) {
    return ggml_v2_fp16_to_fp32(ggml_v2_fp32_to_fp16(x));
}

// Stricter than ==, since +0 and -0 differ here, yet looser for NaN: two NaNs match whatever their
// sign or payload.
bool same_bits(float a, float b) {
    return (std::isnan(a) && std::isnan(b)) || memcmp(&a, &b, sizeof(a)) == 0;
}

// ASSERT_* returns from this helper only, so after a mismatch the calling test carries on. The
// size check comes first because the loop indexes want by got's length.
void expect_same(const Vec & got, const Vec & want, const char * what) {
    ASSERT_EQ(got.size(), want.size()) << what;
    for (size_t i = 0; i < got.size(); i++) {
        ASSERT_TRUE(same_bits(got[i], want[i])) << what << " element " << i << ": " << got[i] << " vs " << want[i];
    }
}

// Reads the elements as consecutive floats, so t must be a packed f32 tensor. The values are
// copied and stay usable after the context is gone.
Vec data_of(const struct ggml_v2_tensor * t) {
    const float * p = (const float *) t->data;
    return Vec(p, p + ggml_v2_nelements(t));
}

// Copies all of v without comparing sizes: v must hold exactly count(s) values, as fewer would
// leave the tail unset and more would overrun the tensor.
struct ggml_v2_tensor * filled(struct ggml_v2_context * ctx, const Shape & s, const Vec & v) {
    struct ggml_v2_tensor * t = ggml_v2_new_tensor(ctx, GGML_V2_TYPE_F32, s.n_dims, s.ne);
    memcpy(t->data, v.data(), v.size()*sizeof(float));
    return t;
}

// Computes the graph of the node made by build at 1, 3 and 8 threads and
// returns the node's values, failing unless all three agree bit for bit.
Vec compute_at_thread_counts(const std::function<struct ggml_v2_tensor *(struct ggml_v2_context *)> & build) {
    Vec first;
    for (int n_threads : { 1, 3, 8 }) {
        // Each thread count gets a new context and a new call of build. In-place ops overwrite
        // their input, so a second run over the same tensors would start from results instead of
        // inputs.
        V2Context ctx(1 << 20);
        struct ggml_v2_tensor * node = build(ctx);
        V2Graph g = v2_forward(node);
        EXPECT_TRUE(v2_compute(ctx, g.get(), n_threads));
        const Vec got = data_of(node);
        // Relies on 1 being first in the list: the single-threaded result is the baseline for the
        // other two, and also what the caller compares with its reference.
        if (n_threads == 1) {
            first = got;
        } else {
            expect_same(got, first, "thread count");
        }
    }
    return first;
}

// ---------------------------------------------------------------------------
// Element-wise kernels

float gelu_ref(float x) {
    // Both input and result are rounded to half precision, so all floats that round to the same
    // half give one result. Comparison is bit for bit, so the order of the factors matters as much
    // as the formula.
    const float h = half_round(x);
    return half_round(0.5f*h*(1.0f + tanhf((0.044715f*h*h + 1.0f)*(0.7978845608f*h))));
}

float silu_ref(float x) {
    // Same half-precision rounding at both ends as in gelu_ref.
    const float h = half_round(x);
    return half_round(h/(1.0f + expf(-h)));
}

// make and ref are plain function pointers, so the lambdas in a table of cases cannot capture. lo
// and hi bound the inputs drawn for the case.
struct UnaryCase {
    const char * name;
    struct ggml_v2_tensor * (*make)(struct ggml_v2_context *, struct ggml_v2_tensor *);
    float (*ref)(float);
    float lo, hi;
};

TEST(V2Kernels, UnaryElementFunctionsMatchTheirFormula) {
    // sqrt starts at 0 and log at 0.01 so that neither sees a negative input; the other ranges
    // straddle zero to reach both branches of sgn, step and relu.
    const UnaryCase cases[] = {
        { "sqr",  ggml_v2_sqr,  [](float x) { return x*x; }, -3, 3 },
        { "sqrt", ggml_v2_sqrt, [](float x) { return sqrtf(x); }, 0, 9 },
        { "log",  ggml_v2_log,  [](float x) { return logf(x); }, 0.01f, 9 },
        { "abs",  ggml_v2_abs,  [](float x) { return fabsf(x); }, -3, 3 },
        { "sgn",  ggml_v2_sgn,  [](float x) { return x > 0 ? 1.0f : x < 0 ? -1.0f : 0.0f; }, -3, 3 },
        { "neg",  ggml_v2_neg,  [](float x) { return -x; }, -3, 3 },
        { "step", ggml_v2_step, [](float x) { return x > 0 ? 1.0f : 0.0f; }, -3, 3 },
        { "relu", ggml_v2_relu, [](float x) { return x > 0 ? x : 0.0f; }, -3, 3 },
        { "gelu", ggml_v2_gelu, gelu_ref, -6, 6 },
        { "silu", ggml_v2_silu, silu_ref, -8, 8 },
        { "gelu_inplace", ggml_v2_gelu_inplace, gelu_ref, -6, 6 },
        { "relu_inplace", ggml_v2_relu_inplace, [](float x) { return x > 0 ? x : 0.0f; }, -3, 3 },
    };
    for (const UnaryCase & c : cases) {
        for (const Shape & s : kShapes) {
            SCOPED_TRACE(testing::Message() << c.name << " " << s.ne[0] << "x" << s.ne[1] << "x" << s.ne[2] << "x" << s.ne[3]);
            // Seeding with the row length gives shapes of different width different inputs, while
            // cases with equal bounds see the same ones.
            const Vec x = values(count(s), (uint32_t) s.ne[0], c.lo, c.hi);
            Vec want(x.size());
            for (size_t i = 0; i < x.size(); i++) want[i] = c.ref(x[i]);
            // x stays outside the graph and is copied in on each build, so the in-place variants
            // cannot alter the values that want was computed from.
            const Vec got = compute_at_thread_counts([&](struct ggml_v2_context * ctx) {
                return c.make(ctx, filled(ctx, s, x));
            });
            expect_same(got, want, c.name);
        }
    }
}

// Two-operand counterpart of UnaryCase. It has no input range, as the tests that use it choose
// their own operands.
struct BinaryCase {
    const char * name;
    struct ggml_v2_tensor * (*make)(struct ggml_v2_context *, struct ggml_v2_tensor *, struct ggml_v2_tensor *);
    float (*ref)(float, float);
};

TEST(V2Kernels, BinaryElementWiseOpsMatchTheirFormula) {
    const BinaryCase cases[] = {
        { "sub", ggml_v2_sub, [](float x, float y) { return x - y; } },
        { "mul", ggml_v2_mul, [](float x, float y) { return x*y; } },
        { "div", ggml_v2_div, [](float x, float y) { return x/y; } },
        { "mul_inplace", ggml_v2_mul_inplace, [](float x, float y) { return x*y; } },
    };
    for (const BinaryCase & c : cases) {
        for (const Shape & s : kShapes) {
            SCOPED_TRACE(testing::Message() << c.name << " " << s.ne[0] << "x" << s.ne[1] << "x" << s.ne[2] << "x" << s.ne[3]);
            const Vec x = values(count(s), 1, -4, 4);
            // Staying at 0.5 or above keeps the divisor of div away from zero. The seed differs
            // from that of x, so swapped operands would show up in sub and div.
            const Vec y = values(count(s), 2, 0.5f, 4);
            Vec want(x.size());
            for (size_t i = 0; i < x.size(); i++) want[i] = c.ref(x[i], y[i]);
            const Vec got = compute_at_thread_counts([&](struct ggml_v2_context * ctx) {
                return c.make(ctx, filled(ctx, s, x), filled(ctx, s, y));
            });
            expect_same(got, want, c.name);
        }
    }
}

TEST(V2Kernels, SecondOperandIsReadThroughItsElementStride) {
    // y is the transpose of a packed 4 x 4 matrix: its elements lie 16 bytes apart
    const Shape s = { 2, { 4, 4, 1, 1 } };
    const Vec x = values(16, 3, -2, 2);
    const Vec yt = values(16, 4, 1, 2);
    for (const BinaryCase & c : { BinaryCase{ "sub", ggml_v2_sub, [](float a, float b) { return a - b; } },
                                  BinaryCase{ "mul", ggml_v2_mul, [](float a, float b) { return a*b; } } }) {
        SCOPED_TRACE(c.name);
        Vec want(16);
        for (int i1 = 0; i1 < 4; i1++) {
            // Element (i0, i1) of the transpose is element (i1, i0) of yt. For i1 = 1, i0 = 2 this
            // pairs x[6] with yt[9]; a kernel that took y as packed would read yt[6] instead.
            for (int i0 = 0; i0 < 4; i0++) want[i1*4 + i0] = c.ref(x[i1*4 + i0], yt[i0*4 + i1]);
        }
        const Vec got = compute_at_thread_counts([&](struct ggml_v2_context * ctx) {
            return c.make(ctx, filled(ctx, s, x), ggml_v2_transpose(ctx, filled(ctx, s, yt)));
        });
        expect_same(got, want, c.name);
    }
}

TEST(V2Kernels, ScaleMultipliesByTheScalarInPlaceOrIntoItsOwnData) {
    for (const Shape & s : kShapes) {
        const Vec x = values(count(s), 5, -4, 4);
        Vec want(x.size());
        // The product is formed in single precision, as the bitwise comparison needs; scaling in
        // double and narrowing afterwards could differ in the last bit.
        for (size_t i = 0; i < x.size(); i++) want[i] = x[i]*0.3f;
        for (bool inplace : { false, true }) {
            SCOPED_TRACE(testing::Message() << s.ne[0] << "x" << s.ne[1] << (inplace ? " in place" : ""));
            struct ggml_v2_tensor * src = nullptr;
            const Vec got = compute_at_thread_counts([&](struct ggml_v2_context * ctx) {
                src = filled(ctx, s, x);
                struct ggml_v2_tensor * v = ggml_v2_new_f32(ctx, 0.3f);
                return inplace ? ggml_v2_scale_inplace(ctx, src, v) : ggml_v2_scale(ctx, src, v);
            });
            expect_same(got, want, "scale");
        }
    }
    // in place the shared data are scaled; otherwise the source stays
    V2Context ctx(1 << 16);
    // Both sources hold 15 elements to match the 5 x 3 shape, and start out equal so that only the
    // choice of op can make them differ.
    struct ggml_v2_tensor * a = filled(ctx, kShapes[2], Vec(15, 2.0f));
    struct ggml_v2_tensor * b = filled(ctx, kShapes[2], Vec(15, 2.0f));
    struct ggml_v2_tensor * k = ggml_v2_new_f32(ctx, 3.0f);
    V2Graph g = v2_forward(ggml_v2_scale_inplace(ctx, a, k));
    // Adds the second result to the same graph, so one compute call runs both ops.
    ggml_v2_build_forward_expand(g.get(), ggml_v2_scale(ctx, b, k));
    ASSERT_TRUE(v2_compute(ctx, g.get(), 3));
    // Reads the sources, not the result nodes: 2 * 3 = 6 must have landed in a, while b must still
    // hold 2.
    expect_same(data_of(a), Vec(15, 6.0f), "in place");
    expect_same(data_of(b), Vec(15, 2.0f), "own data");
}

TEST(V2Kernels, EdgeValuesOfTheElementFunctions) {
    V2Context ctx(1 << 16);
    const Shape s4 = { 1, { 4, 1, 1, 1 } };
    // Negative zero and NaN are the values where a comparison and a sign-bit test disagree, so
    // they pin down how each kernel picks its branch.
    const Vec x = { -0.0f, 2.0f, -3.0f, NAN };
    struct ggml_v2_tensor * sgn  = ggml_v2_sgn(ctx, filled(ctx, s4, x));
    struct ggml_v2_tensor * step = ggml_v2_step(ctx, filled(ctx, s4, { 0.0f, 1e-30f, -1.0f, NAN }));
    struct ggml_v2_tensor * relu = ggml_v2_relu(ctx, filled(ctx, s4, x));
    struct ggml_v2_tensor * abs  = ggml_v2_abs(ctx, filled(ctx, s4, x));
    struct ggml_v2_tensor * gelu = ggml_v2_gelu(ctx, filled(ctx, s4, { 1.0f, 0.0f, -1.0f, 1.0004f }));
    V2Graph g = v2_forward(sgn);
    for (auto * t : { step, relu, abs, gelu }) ggml_v2_build_forward_expand(g.get(), t);
    ASSERT_TRUE(v2_compute(ctx, g.get(), 2));

    // NaN fails both x > 0 and x < 0 and so falls through to 0. The -0 input must give +0, which
    // same_bits tells apart from -0.
    expect_same(data_of(sgn), { 0.0f, 1.0f, -1.0f, 0.0f }, "sgn");
    // There is no tolerance around zero: 1e-30 already counts as positive.
    expect_same(data_of(step), { 0.0f, 1.0f, 0.0f, 0.0f }, "step");
    expect_same(data_of(relu), { 0.0f, 2.0f, 0.0f, 0.0f }, "relu"); // +0, not -0
    EXPECT_FALSE(std::signbit(data_of(relu)[0]));
    // The sign has to be tested directly, because expect_same accepts any NaN for any other.
    EXPECT_FALSE(std::signbit(data_of(abs)[3])); // NaN with the sign bit cleared
    const float g1 = data_of(gelu)[0];
    EXPECT_NEAR(g1, 0.8413f, 1e-3f);
    // gelu_ref written out for h = 1, where the factors of h drop out. The looser check before it
    // guards against a formula that is wrong in the same way on both sides.
    EXPECT_EQ(g1, half_round(0.5f*(1.0f + tanhf(0.7978845608f*(1.0f + 0.044715f)))));
    EXPECT_EQ(data_of(gelu)[3], g1); // 1.0004 rounds to the half 1.0
}

// ---------------------------------------------------------------------------
// Reductions and tiling

double row_sum(const Vec & x, int64_t at, int64_t n) {
    // Adds in ascending order in double; the callers narrow the result only once the row is
    // complete.
    double s = 0;
    for (int64_t i = 0; i < n; i++) s += (double) x[at + i];
    return s;
}

TEST(V2Kernels, SumsAndMeansAddInDoublePrecision) {
    for (const Shape & s : kShapes) {
        SCOPED_TRACE(testing::Message() << s.ne[0] << "x" << s.ne[1] << "x" << s.ne[2] << "x" << s.ne[3]);
        // terms of very different size: float addition would lose the small ones
        Vec x = values(count(s), 6, -1, 1);
        // Near 1e7 neighbouring floats are 1 apart, so a float accumulator there would not change
        // at all when 0.3 is added.
        for (size_t i = 0; i < x.size(); i += 3) x[i] *= 1e7f;
        const int64_t nr = count(s)/s.ne[0];

        double total = 0;
        Vec sums(nr), means(nr);
        for (int64_t r = 0; r < nr; r++) {
            const double rs = row_sum(x, r*s.ne[0], s.ne[0]);
            // The total is built from row sums, not from single elements. Double addition rounds
            // too, so another grouping could give a different last bit.
            total += rs;
            sums[r] = (float) rs;
            // The row sum is narrowed to float before the division, so there are two roundings;
            // dividing in double first would round differently.
            means[r] = (float) rs/(float) s.ne[0];
        }
        expect_same(compute_at_thread_counts([&](auto ctx) { return ggml_v2_sum(ctx, filled(ctx, s, x)); }),
                    { (float) total }, "sum");
        expect_same(compute_at_thread_counts([&](auto ctx) { return ggml_v2_sum_rows(ctx, filled(ctx, s, x)); }),
                    sums, "sum_rows");
        expect_same(compute_at_thread_counts([&](auto ctx) { return ggml_v2_mean(ctx, filled(ctx, s, x)); }),
                    means, "mean");
    }
    const Vec m = compute_at_thread_counts([](auto ctx) {
        // The sum is 10, and 10/4 = 2.5 is exact, so this expectation does not depend on the
        // reference code above.
        return ggml_v2_mean(ctx, filled(ctx, { 1, { 4, 1, 1, 1 } }, { 1, 2, 3, 4 }));
    });
    expect_same(m, { 2.5f }, "mean of 1..4");
}

TEST(V2Kernels, RepeatTilesTheSourceOverTheTarget) {
    struct Case {
        Shape src, dst;
    };
    // Every target extent is a whole multiple of the source extent, such as 6 x 4 from 3 x 2. Some
    // sources have fewer dimensions than their target.
    const Case cases[] = {
        { { 2, { 2, 1, 1, 1 } }, { 2, { 4, 2, 1, 1 } } },
        { { 2, { 3, 2, 1, 1 } }, { 4, { 6, 4, 3, 2 } } },
        { { 1, { 1, 1, 1, 1 } }, { 3, { 5, 3, 2, 1 } } },
        { { 3, { 2, 1, 2, 1 } }, { 3, { 2, 3, 4, 1 } } },
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(testing::Message() << c.dst.ne[0] << "x" << c.dst.ne[1] << "x" << c.dst.ne[2] << "x" << c.dst.ne[3]);
        const Vec x = values(count(c.src), 7, -1, 1);
        Vec want(count(c.dst));
        for (int64_t i3 = 0; i3 < c.dst.ne[3]; i3++)
            for (int64_t i2 = 0; i2 < c.dst.ne[2]; i2++)
                for (int64_t i1 = 0; i1 < c.dst.ne[1]; i1++)
                    for (int64_t i0 = 0; i0 < c.dst.ne[0]; i0++) {
                        // Each target index wraps around the source extent. In the 6 x 4 x 3 x 2
                        // case, target (4, 3, 2, 1) maps to source (1, 1, 0, 0), so want[142]
                        // takes x[4].
                        const int64_t k0 = i0 % c.src.ne[0], k1 = i1 % c.src.ne[1], k2 = i2 % c.src.ne[2], k3 = i3 % c.src.ne[3];
                        want[((i3*c.dst.ne[2] + i2)*c.dst.ne[1] + i1)*c.dst.ne[0] + i0] =
                            x[((k3*c.src.ne[2] + k2)*c.src.ne[1] + k1)*c.src.ne[0] + k0];
                    }
        const Vec got = compute_at_thread_counts([&](struct ggml_v2_context * ctx) {
            // The last operand supplies just the target shape; its data are never filled in.
            return ggml_v2_repeat(ctx, filled(ctx, c.src, x), ggml_v2_new_tensor(ctx, GGML_V2_TYPE_F32, c.dst.n_dims, c.dst.ne));
        });
        expect_same(got, want, "repeat");
    }
    const Vec ab = compute_at_thread_counts([](struct ggml_v2_context * ctx) {
        return ggml_v2_repeat(ctx, filled(ctx, { 2, { 2, 1, 1, 1 } }, { 1.5f, -2.0f }),
                              ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_F32, 4, 2));
    });
    expect_same(ab, { 1.5f, -2.0f, 1.5f, -2.0f, 1.5f, -2.0f, 1.5f, -2.0f }, "[a, b] into 4 x 2");
}

// ---------------------------------------------------------------------------
// Normalisation and soft-max

Vec norm_ref(const Vec & x, int64_t nc) {
    // Mean and variance are accumulated in double but narrowed to float before use, and the
    // squares are formed in float. Moving any of these conversions would break the bitwise match.
    Vec y(x.size());
    for (size_t r = 0; r < x.size()/nc; r++) {
        const float * xr = &x[r*nc];
        float * yr = &y[r*nc];
        double sum = 0;
        for (int64_t i = 0; i < nc; i++) sum += (double) xr[i];
        const float mean = (float) (sum/nc);
        double sum2 = 0;
        for (int64_t i = 0; i < nc; i++) {
            // yr holds the deviations for now; the last loop scales them in place.
            yr[i] = xr[i] - mean;
            sum2 += (double) (yr[i]*yr[i]);
        }
        // The small term keeps a constant row finite. With one element per row the deviation and
        // variance are 0, and the result is 0 instead of 0/0.
        const float scale = 1.0f/sqrtf((float) (sum2/nc) + 1e-5f);
        for (int64_t i = 0; i < nc; i++) yr[i] *= scale;
    }
    return y;
}

Vec rms_norm_ref(const Vec & x, int64_t nc) {
    Vec y(x.size());
    for (size_t r = 0; r < x.size()/nc; r++) {
        double sum = 0;
        for (int64_t i = 0; i < nc; i++) sum += (double) (x[r*nc + i]*x[r*nc + i]);
        // As in norm_ref the added term prevents a division by zero, here for an all-zero row. No
        // mean is subtracted, so the sign of each element survives.
        const float scale = 1.0f/sqrtf((float) (sum/nc) + 1e-6f);
        for (int64_t i = 0; i < nc; i++) y[r*nc + i] = x[r*nc + i]*scale;
    }
    return y;
}

Vec soft_max_ref(const Vec & x, int64_t nc) {
    Vec y(x.size());
    for (size_t r = 0; r < x.size()/nc; r++) {
        // Starting from -inf lets any finite element replace it, and leaves m at -inf when the
        // whole row is masked.
        float m = -INFINITY;
        for (int64_t i = 0; i < nc; i++) m = m > x[r*nc + i] ? m : x[r*nc + i];
        double sum = 0;
        for (int64_t i = 0; i < nc; i++) {
            const float v = x[r*nc + i];
            // Subtracting the maximum makes the largest exponent 0, so expf cannot overflow.
            // Masked elements are tested first and get exactly 0; in a fully masked row v - m
            // would be -inf minus -inf, a NaN.
            y[r*nc + i] = v == -INFINITY ? 0.0f : half_round(expf(half_round(v - m)));
            sum += (double) y[r*nc + i];
        }
        // The reciprocal is taken in double, narrowed, then multiplied in. Dividing each element
        // by sum could round differently.
        const float scale = (float) (1.0/sum);
        for (int64_t i = 0; i < nc; i++) y[r*nc + i] *= scale;
    }
    return y;
}

TEST(V2Kernels, RowNormalisationAndSoftMaxMatchTheirFormula) {
    struct Case {
        const char * name;
        struct ggml_v2_tensor * (*make)(struct ggml_v2_context *, struct ggml_v2_tensor *);
        // The second argument is the row length; the references treat the data as consecutive rows
        // of that size.
        Vec (*ref)(const Vec &, int64_t);
    };
    const Case cases[] = {
        { "norm", ggml_v2_norm, norm_ref },
        { "rms_norm", ggml_v2_rms_norm, rms_norm_ref },
        { "rms_norm_inplace", ggml_v2_rms_norm_inplace, rms_norm_ref },
        { "soft_max", ggml_v2_soft_max, soft_max_ref },
        { "soft_max_inplace", ggml_v2_soft_max_inplace, soft_max_ref },
    };
    for (const Case & c : cases) {
        for (const Shape & s : kShapes) {
            SCOPED_TRACE(testing::Message() << c.name << " " << s.ne[0] << "x" << s.ne[1] << "x" << s.ne[2] << "x" << s.ne[3]);
            Vec x = values(count(s), 8, -5, 5);
            // Only the one-element shape goes without it. For soft_max the element becomes 0. In
            // norm it turns its whole row into NaN, and in rms_norm the scale becomes 0, so the
            // masked element is NaN and its neighbours are zeros; same_bits lets those NaNs match.
            if (x.size() > 4) x[3] = -INFINITY; // a masked position
            const Vec got = compute_at_thread_counts([&](struct ggml_v2_context * ctx) {
                return c.make(ctx, filled(ctx, s, x));
            });
            expect_same(got, c.ref(x, s.ne[0]), c.name);
        }
    }
}

TEST(V2Kernels, SoftMaxEdgeRows) {
    // The maximum is 0, so the exponentials are 1, 0 and 1, their sum is 2 and the scale 0.5, all
    // exact.
    const Vec masked = compute_at_thread_counts([](auto ctx) {
        return ggml_v2_soft_max(ctx, filled(ctx, { 1, { 3, 1, 1, 1 } }, { 0.0f, -INFINITY, 0.0f }));
    });
    expect_same(masked, { 0.5f, 0.0f, 0.5f }, "[0, -inf, 0]");

    const Vec two = compute_at_thread_counts([](auto ctx) {
        return ggml_v2_soft_max(ctx, filled(ctx, { 1, { 2, 1, 1, 1 } }, { 0.0f, 1.0f }));
    });
    // The maximum of [0, 1] is 1, so the differences are -1 and 0, and their exponentials e and 1.
    const float e = half_round(expf(-1.0f)); // the exponential carries half precision only
    const float scale = (float) (1.0/((double) e + 1.0));
    expect_same(two, { e*scale, 1.0f*scale }, "[0, 1]");
    // Makes sure the rounding changes this value at all; otherwise the check above could not tell
    // half from full precision.
    EXPECT_NE(e, expf(-1.0f));

    // Every exponential is 0, so the sum is 0, the scale infinite, and 0 times infinity gives NaN.
    // A fully masked row is not turned into zeros.
    const Vec all = compute_at_thread_counts([](auto ctx) {
        return ggml_v2_soft_max(ctx, filled(ctx, { 1, { 2, 1, 1, 1 } }, { -INFINITY, -INFINITY }));
    });
    EXPECT_TRUE(std::isnan(all[0]) && std::isnan(all[1]));
}

// ---------------------------------------------------------------------------
// Gathering and caller functions

TEST(V2Kernels, GetRowsCopiesOrWidensThePickedRows) {
    const Vec table = values(3*5, 9, -2, 2);
    // Out of order and with a repeat, so neither a straight copy of the table nor one that skips
    // duplicates would pass.
    const std::vector<int32_t> ids = { 2, 0, 2 };
    for (enum ggml_v2_type type : { GGML_V2_TYPE_F32, GGML_V2_TYPE_F16 }) {
        SCOPED_TRACE(ggml_v2_type_name(type));
        Vec want;
        for (int32_t r : ids) {
            for (int i = 0; i < 5; i++) {
                const float v = table[r*5 + i];
                // Precision is lost when the table is stored as f16; widening a half back to float
                // is exact, so a single rounding describes the result.
                want.push_back(type == GGML_V2_TYPE_F16 ? half_round(v) : v);
            }
        }
        const Vec got = compute_at_thread_counts([&](struct ggml_v2_context * ctx) {
            struct ggml_v2_tensor * t = ggml_v2_new_tensor_2d(ctx, type, 5, 3);
            // Goes through the setter, not memcpy, because the values must be converted when the
            // table is f16.
            for (int i = 0; i < 15; i++) ggml_v2_set_f32_1d(t, i, table[i]);
            struct ggml_v2_tensor * b = ggml_v2_new_tensor_1d(ctx, GGML_V2_TYPE_I32, 3);
            memcpy(b->data, ids.data(), sizeof(int32_t)*3);
            return ggml_v2_get_rows(ctx, t, b);
        });
        expect_same(got, want, "get_rows");
    }
}

// Counts over all three runs of compute_at_thread_counts, so the test clears it before it starts.
int g_unary_calls;
void unary_twice(int n, float * dst, float * src) {
    g_unary_calls++;
    // Ties this callback to the test's rows of 3: n is the length of one row, not the element
    // count of the tensor.
    EXPECT_EQ(n, 3);
    for (int i = 0; i < n; i++) dst[i] = 2*src[i];
}
// The operands are weighted differently so that swapping them shows: 1*0.5 + 6 = 6.5, whereas
// 6*0.5 + 1 = 4.
void binary_axpy(int n, float * dst, float * a, float * b) {
    for (int i = 0; i < n; i++) dst[i] = a[i]*0.5f + b[i];
}

TEST(V2Kernels, MapOpsCallTheFunctionOncePerRow) {
    const Shape s = { 2, { 3, 2, 1, 1 } };
    const Vec x = { 1, 2, 3, 4, 5, 6 };
    const Vec y = { 6, 5, 4, 3, 2, 1 };
    g_unary_calls = 0;
    const Vec u = compute_at_thread_counts([&](auto ctx) { return ggml_v2_map_unary_f32(ctx, filled(ctx, s, x), unary_twice); });
    EXPECT_EQ(g_unary_calls, 2*3); // two rows, three computations
    expect_same(u, { 2, 4, 6, 8, 10, 12 }, "map_unary");
    const Vec b = compute_at_thread_counts([&](auto ctx) {
        return ggml_v2_map_binary_inplace_f32(ctx, filled(ctx, s, x), filled(ctx, s, y), binary_axpy);
    });
    expect_same(b, { 6.5f, 6, 5.5f, 5, 4.5f, 4 }, "map_binary");
}

// ---------------------------------------------------------------------------
// Checks

// One phase of one task of node, as the executor would run it.
void run_phase(struct ggml_v2_tensor * node, enum ggml_v2_task_type type, int ith, int nth) {
    // Runs in the calling thread, with no graph and no work buffer, so it suits only phases that
    // do not need scratch memory.
    const struct ggml_v2_compute_params params = { type, ith, nth, 0, NULL };
    ggml_v2_compute_forward(&params, node);
}

// EXPECT_DEATH runs its statement in a child process, so an abort leaves the tensors here as they
// were. Several nodes are built validly and edited afterwards, so that the kernel's own check is
// the one that meets the bad value.
TEST(V2KernelsDeathTest, KernelsCheckTypesShapesAndRowNumbers) {
    V2Context ctx(1 << 16);
    struct ggml_v2_tensor * h = ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_F16, 4, 2);
    struct ggml_v2_tensor * f = ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_F32, 4, 2);

    // f32 only, tested before anything else and in every phase
    EXPECT_DEATH(run_phase(ggml_v2_neg(ctx, h), GGML_V2_TASK_INIT, 0, 1), v2_assert_regex("false"));
    EXPECT_DEATH(run_phase(ggml_v2_soft_max(ctx, h), GGML_V2_TASK_COMPUTE, 0, 1), v2_assert_regex("false"));
    // starred checks fail in any phase
    EXPECT_DEATH(run_phase(ggml_v2_log(ctx, f), GGML_V2_TASK_INIT, 1, 2), v2_assert_regex("params->ith == 0"));
    struct ggml_v2_tensor * g = ggml_v2_gelu(ctx, f);
    // A packed row of 4 floats takes 16 bytes.
    g->nb[1] = 32; // rows no longer packed
    EXPECT_DEATH(run_phase(g, GGML_V2_TASK_FINALIZE, 0, 1), v2_assert_regex("ggml_v2_is_contiguous(dst)"));
    struct ggml_v2_tensor * r = ggml_v2_repeat(ctx, f, ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_F32, 8, 4));
    // 6 is not a multiple of the source's 4 columns, whereas the 8 it was built with is.
    r->ne[0] = 6;
    EXPECT_DEATH(run_phase(r, GGML_V2_TASK_INIT, 0, 1), v2_assert_regex("ggml_v2_can_repeat(src0, dst)"));
    // the others only where the work is done
    struct ggml_v2_tensor * sub = ggml_v2_sub(ctx, f, f);
    sub->nb[0] = 8;
    // Outside EXPECT_DEATH on purpose: it has to return normally, showing that the bad stride goes
    // unchecked in this phase.
    run_phase(sub, GGML_V2_TASK_INIT, 0, 1);
    EXPECT_DEATH(run_phase(sub, GGML_V2_TASK_COMPUTE, 0, 1), v2_assert_regex("nb0 == sizeof(float)"));

    // a row number outside the table (a token id past the vocabulary)
    struct ggml_v2_tensor * ids = ggml_v2_new_tensor_1d(ctx, GGML_V2_TYPE_I32, 2);
    ggml_v2_set_i32_1d(ids, 0, 1);
    // The table has rows 0 and 1, so the first id is valid and 2 is the first one past the end.
    ggml_v2_set_i32_1d(ids, 1, 2);
    struct ggml_v2_tensor * rows = ggml_v2_get_rows(ctx, f, ids);
    EXPECT_DEATH(run_phase(rows, GGML_V2_TASK_COMPUTE, 0, 1), v2_assert_regex("r >= 0 && r < src0->ne[1]"));
    // Covers the lower bound, which a check against the row count alone would let through.
    ggml_v2_set_i32_1d(ids, 1, -1);
    EXPECT_DEATH(run_phase(rows, GGML_V2_TASK_COMPUTE, 0, 1), v2_assert_regex("r >= 0 && r < src0->ne[1]"));
    struct ggml_v2_tensor * itable = ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_I32, 4, 2);
    // ids still holds -1 here, but the expected message is that of the type check and not of the
    // range check.
    EXPECT_DEATH(run_phase(ggml_v2_get_rows(ctx, itable, ids), GGML_V2_TASK_INIT, 0, 1), v2_assert_regex("false"));

    // block rows decode with the layout in force: one that lacks the type stops
    struct ggml_v2_tensor * q42 = ggml_v2_get_rows(ctx, ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_Q4_2, 32, 2), ids);
    // This switch is process-wide state. EXPECT_DEATH does not leave the test on failure, so the
    // reset after it is reached and later tests see the usual layout.
    SetQuantsUnshuffled(1);
    EXPECT_DEATH(run_phase(q42, GGML_V2_TASK_INIT, 0, 1), v2_assert_regex("q4_2: no dequantize_row_q in the active block layout"));
    SetQuantsUnshuffled(0);

    // routes by operand type
    EXPECT_DEATH(run_phase(ggml_v2_mul_mat(ctx, ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_I16, 4, 2), f),
                           GGML_V2_TASK_INIT, 0, 1), v2_assert_regex("false"));
    struct ggml_v2_tensor * mask = ggml_v2_diag_mask_inf(ctx, f, 0);
    // The node is built on an f32 operand and then pointed at the f16 one, so the kernel is chosen
    // by the operand's type at run time.
    mask->src0 = h;
    EXPECT_DEATH(run_phase(mask, GGML_V2_TASK_INIT, 0, 1), v2_assert_regex("false"));
    struct ggml_v2_tensor * bad = ggml_v2_neg(ctx, f);
    // The enum's end marker names no operation, so the dispatcher has no kernel to pick and must
    // stop instead of returning quietly.
    bad->op = GGML_V2_OP_COUNT;
    EXPECT_DEATH(run_phase(bad, GGML_V2_TASK_INIT, 0, 1), v2_assert_regex("false"));
}

} // namespace
