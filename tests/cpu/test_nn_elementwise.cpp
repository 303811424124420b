// Small element-wise ops, reductions, ARGSORT, CONCAT and the builder's functions.

#include "cpu-test-util.h"

#include <atomic>
#include <math.h>

namespace {

using qv_cpu::at;
using qv_cpu::compute;
using qv_cpu::f32_tensor;
using qv_cpu::values;

// Runs small graphs through compute and checks the results against values written out by hand or
// worked out in plain C++. Comparisons are exact, so inputs are chosen whose results have one
// correct float or integer answer. The fixture supplies the context in which a test allocates its
// tensors, and ints reads back index results. The free functions in the second half are callbacks
// for the map operators. One of them, custom_count, reports through a seen_threads object how the
// operator split its work over threads.
class NnElementwise : public qv_cpu::Fixture {
protected:
    // The type check is an EXPECT, so a wrong type is recorded as a failure but the loop still
    // runs. Elements come out in flat order, row after row.
    std::vector<int32_t> ints(const struct ggml_tensor * t) {
        EXPECT_EQ(t->type, GGML_TYPE_I32);
        std::vector<int32_t> out;
        for (int64_t i = 0; i < ggml_nelements(t); ++i) out.push_back(ggml_get_i32_1d(t, (int) i));
        return out;
    }
};

TEST_F(NnElementwise, ElementFunctionsTable) {
    // The negatives make sqrt and log return NaN, and 0 makes log return minus infinity. For
    // leaky_relu, -2 takes the sloped branch and gives -0.2, while 4 passes unchanged.
    const std::vector<float> x = { -2.0f, -0.5f, 0.0f, 0.5f, 4.0f, 7.0f };
    struct ggml_tensor * a = f32_tensor(ctx, { 3, 2 }, x);
    struct {
        const char * name;
        struct ggml_tensor * node;
        float (*expect)(float);
    } cases[] = {
        { "sqr",        ggml_sqr(ctx, a),               [](float v) { return v*v; } },
        { "sqrt",       ggml_sqrt(ctx, a),              [](float v) { return sqrtf(v); } },
        { "log",        ggml_log(ctx, a),               [](float v) { return logf(v); } },
        { "leaky_relu", ggml_leaky_relu(ctx, a, 0.1f, false), [](float v) { return v > 0 ? v : 0.1f*v; } },
    };
    for (auto & c : cases) {
        ASSERT_EQ(compute(ctx, c.node, 2), GGML_EXIT_SUCCESS) << c.name;
        const auto got = values(c.node);
        for (size_t i = 0; i < x.size(); ++i) {
            const float want = c.expect(x[i]);
            // NaN never compares equal to itself, so it needs a branch of its own. Infinities do
            // compare equal, so log of 0 is checked by the exact comparison below.
            if (isnan(want)) {
                EXPECT_TRUE(isnan(got[i])) << c.name << " " << x[i];
            } else {
                EXPECT_EQ(got[i], want) << c.name << " " << x[i];
            }
        }
    }
}

TEST_F(NnElementwise, ClampIsInPlaceAndBounded) {
    struct ggml_tensor * a = f32_tensor(ctx, { 4 }, { -2.0f, 0.5f, 7.0f, NAN });
    // The values are read back from a, not from c, which is what proves that the operator writes
    // into its source. With bounds 0 and 1, -2 becomes 0, 0.5 stays and 7 becomes 1.
    struct ggml_tensor * c = ggml_clamp(ctx, a, 0.0f, 1.0f);
    ASSERT_EQ(compute(ctx, c, 1), GGML_EXIT_SUCCESS);
    // a NaN comes out as the upper bound
    EXPECT_EQ(values(a), (std::vector<float>{ 0.0f, 0.5f, 1.0f, 1.0f }));
}

TEST_F(NnElementwise, ElementOpsReadPermutedViewsWhereTheyLie) {
    // rows of a permuted view are not i*nb1 apart; every element must still be its own square
    struct ggml_tensor * a = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, 4, 3, 5);
    qv_cpu::fill_uniform(a, 7);
    // Axes 1 and 2 change places and no data moves. In a, rows are 16 bytes apart and planes 48;
    // in p it is 48 and 16. A loop that walked p as if it were packed would square the wrong
    // elements.
    struct ggml_tensor * p = ggml_permute(ctx, a, 0, 2, 1, 3); // ne = {4, 5, 3}
    struct ggml_tensor * s = ggml_sqr(ctx, p);
    ASSERT_EQ(compute(ctx, s, 1), GGML_EXIT_SUCCESS);
    for (int i2 = 0; i2 < 3; ++i2)
        for (int i1 = 0; i1 < 5; ++i1)
            for (int i0 = 0; i0 < 4; ++i0) {
                const float v = at(p, i0, i1, i2);
                // Both sides use the same three indices, so an element that was squared correctly
                // but stored in the wrong place fails as well.
                ASSERT_EQ(at(s, i0, i1, i2), v*v);
            }
}

TEST_F(NnElementwise, ScaleCopiesOrWorksInPlace) {
    struct ggml_tensor * a = f32_tensor(ctx, { 3, 2 }, { 1, 2, 3, 4, 5, 6 });
    struct ggml_tensor * s = ggml_scale(ctx, a, 0.5f);
    // Four threads share two rows, so the split must also cope with threads that have nothing to
    // do.
    ASSERT_EQ(compute(ctx, s, 4), GGML_EXIT_SUCCESS);
    EXPECT_EQ(values(s), (std::vector<float>{ 0.5f, 1, 1.5f, 2, 2.5f, 3 }));
    // The source must be unchanged here, because the in-place run below starts from the same 1 to
    // 6.
    EXPECT_EQ(values(a), (std::vector<float>{ 1, 2, 3, 4, 5, 6 }));

    // The result lands in a itself, so the check reads a. Computing this node before the check
    // above would spoil the copy test.
    struct ggml_tensor * in = ggml_scale_inplace(ctx, a, -2.0f);
    ASSERT_EQ(compute(ctx, in, 4), GGML_EXIT_SUCCESS);
    EXPECT_EQ(values(a), (std::vector<float>{ -2, -4, -6, -8, -10, -12 }));
}

TEST_F(NnElementwise, SumsAndMeans) {
    // 1e8 + 1 - 1e8 is lost in float but kept by the double total
    struct ggml_tensor * a = f32_tensor(ctx, { 3, 2 }, { 1e8f, 1.0f, -1e8f, 0.25f, 0.25f, 0.5f });
    struct ggml_tensor * sum = ggml_sum(ctx, a);
    ASSERT_EQ(compute(ctx, sum, 1), GGML_EXIT_SUCCESS);
    // Neighbouring floats near 1e8 are 8 apart, so 1e8 + 1 rounds back to 1e8 in float and the
    // first row would sum to 0. Kept in double, that row gives 1, the second gives 0.25 + 0.25 +
    // 0.5 = 1, and the total is 2.
    EXPECT_EQ(values(sum)[0], 2.0f);

    // The mean is taken along ne0 and leaves one value per row. Both rows sum to 1 over 3
    // elements, hence 1/3 twice, and the first again depends on the 1 surviving next to 1e8.
    struct ggml_tensor * mean = ggml_mean(ctx, a);
    ASSERT_EQ(compute(ctx, mean, 1), GGML_EXIT_SUCCESS);
    ASSERT_EQ(mean->ne[0], 1);
    ASSERT_EQ(mean->ne[1], 2);
    EXPECT_EQ(at(mean, 0, 0), 1.0f/3.0f);
    EXPECT_EQ(at(mean, 0, 1), 1.0f/3.0f);

    // F16 sums in float and stores a half
    struct ggml_tensor * h = ggml_new_tensor_2d(ctx, GGML_TYPE_F16, 4, 2);
    const float hv[] = { 0.5f, 1.5f, -3.0f, 2.0f, 10.0f, 0.125f, 0.125f, 0.25f };
    // Each of these values has an exact half representation, so the conversion loses nothing and
    // the sum can be compared exactly.
    for (int i = 0; i < 8; ++i) ((ggml_fp16_t *) h->data)[i] = ggml_fp32_to_fp16(hv[i]);
    struct ggml_tensor * hs = ggml_sum(ctx, h);
    ASSERT_EQ(compute(ctx, hs, 1), GGML_EXIT_SUCCESS);
    ASSERT_EQ(hs->type, GGML_TYPE_F16);
    // The first row gives 0.5 + 1.5 - 3 + 2 = 1 and the second 10.5. Their sum, 11.5, is exact in
    // half precision too.
    EXPECT_EQ(ggml_fp16_to_fp32(((ggml_fp16_t *) hs->data)[0]), 11.5f);
}

TEST_F(NnElementwise, ArgmaxTakesTheLastOfEqualMaxima) {
    // In the first row the 5 at index 2 replaces the equal 5 at index 1. In the second, elements
    // equal to minus infinity still move the index along, up to 3. The last two rows place a NaN
    // at the start and at the end.
    struct ggml_tensor * a = f32_tensor(ctx, { 4, 4 }, { 1, 5, 5, 2,
                                                         -INFINITY, -INFINITY, -INFINITY, -INFINITY,
                                                         NAN, 3, 1, 2,
                                                         0, 1, 2, NAN });
    struct ggml_tensor * m = ggml_argmax(ctx, a);
    ASSERT_EQ(compute(ctx, m, 1), GGML_EXIT_SUCCESS);
    // a NaN never takes the index; the element after it replaces it
    EXPECT_EQ(ints(m), (std::vector<int32_t>{ 2, 3, 1, 2 }));
}

TEST_F(NnElementwise, ArgsortBothOrders) {
    // Equal keys keep their input order in both directions. The first row has its two 1s at
    // indices 1 and 3, and they appear as 1, 3 in the ascending and in the descending result. The
    // row of equal 2s therefore stays 0, 1, 2, 3 either way.
    struct ggml_tensor * a = f32_tensor(ctx, { 4, 3 }, { 3, 1, 2, 1,
                                                         0, -1, 5, 5,
                                                         2, 2, 2, 2 });
    struct ggml_tensor * asc  = ggml_argsort(ctx, a, GGML_SORT_ASC);
    struct ggml_tensor * desc = ggml_argsort(ctx, a, GGML_SORT_DESC);
    ASSERT_EQ(compute(ctx, asc, 3), GGML_EXIT_SUCCESS);
    ASSERT_EQ(compute(ctx, desc, 2), GGML_EXIT_SUCCESS);
    EXPECT_EQ(ints(asc),  (std::vector<int32_t>{ 1, 3, 2, 0,  1, 0, 2, 3,  0, 1, 2, 3 }));
    EXPECT_EQ(ints(desc), (std::vector<int32_t>{ 0, 2, 1, 3,  2, 3, 0, 1,  0, 1, 2, 3 }));

    // top-k is a view of the descending sort
    struct ggml_tensor * top = ggml_top_k(ctx, a, 2);
    ASSERT_EQ(compute(ctx, top, 4), GGML_EXIT_SUCCESS);
    // Row 1 is { 0, -1, 5, 5 }, whose two largest values sit at indices 2 and 3. Entries are
    // addressed by coordinates because the view is two wide while its rows remain four entries
    // apart, as in the full sort.
    EXPECT_EQ(ggml_get_i32_nd(top, 0, 1, 0, 0), 2);
    EXPECT_EQ(ggml_get_i32_nd(top, 1, 1, 0, 0), 3);
}

TEST_F(NnElementwise, ConcatJoinsAlongDimensionTwo) {
    struct ggml_tensor * a = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, 3, 2, 2);
    struct ggml_tensor * b = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, 3, 2, 3);
    // Different seeds give a and b different contents, so taking a plane from the wrong source
    // shows up.
    qv_cpu::fill_uniform(a, 1);
    qv_cpu::fill_uniform(b, 2);
    struct ggml_tensor * c = ggml_concat(ctx, a, b);
    ASSERT_EQ(c->ne[2], 5);
    ASSERT_EQ(compute(ctx, c, 3), GGML_EXIT_SUCCESS);
    for (int i2 = 0; i2 < 5; ++i2)
        for (int i1 = 0; i1 < 2; ++i1)
            for (int i0 = 0; i0 < 3; ++i0)
                ASSERT_EQ(at(c, i0, i1, i2), i2 < 2 ? at(a, i0, i1, i2) : at(b, i0, i1, i2 - 2));
}

// Gets n floats of one row at a time and knows nothing of the tensor's shape, so walking the rows
// is the operator's job.
void row_double(const int n, float * dst, const float * src) {
    for (int i = 0; i < n; ++i) dst[i] = 2.0f*src[i];
}
void row_sub(const int n, float * dst, const float * x, const float * y) {
    for (int i = 0; i < n; ++i) dst[i] = x[i] - y[i];
}
// Gets whole tensors and no thread index, so a single call has to produce the entire result. The
// flat indexing requires both tensors to be packed.
void whole_neg(struct ggml_tensor * dst, const struct ggml_tensor * a) {
    for (int64_t i = 0; i < ggml_nelements(a); ++i) ((float *) dst->data)[i] = -((const float *) a->data)[i];
}

// Tells the test how custom_count was called. The fields are atomic because several threads update
// one object at the same time.
struct seen_threads {
    std::atomic<int> calls{0};
    std::atomic<int> mask{0};
    std::atomic<int> nth{0};
};
void custom_count(struct ggml_tensor * dst, const struct ggml_tensor * a, int ith, int nth, void * userdata) {
    seen_threads * s = (seen_threads *) userdata;
    s->calls++;
    // Sets one bit per thread index: indices 0, 1 and 2 leave 0b111, which is 7. An index that
    // never ran leaves a gap.
    s->mask |= 1 << ith;
    s->nth = nth;
    // each thread writes its own share
    for (int64_t i = ith; i < ggml_nelements(a); i += nth) ((float *) dst->data)[i] = ((const float *) a->data)[i] + 1.0f;
}

TEST_F(NnElementwise, MapsCallTheBuildersFunctions) {
    struct ggml_tensor * a = f32_tensor(ctx, { 2, 2 }, { 1, 2, 3, 4 });
    struct ggml_tensor * b = f32_tensor(ctx, { 2, 2 }, { 1, 1, 1, 1 });

    struct ggml_tensor * u = ggml_map_unary_f32(ctx, a, row_double);
    struct ggml_tensor * bi = ggml_map_binary_f32(ctx, a, b, row_sub);
    struct ggml_tensor * c1 = ggml_map_custom1_f32(ctx, a, whole_neg);
    for (struct ggml_tensor * t : { u, bi, c1 }) ASSERT_EQ(compute(ctx, t, 4), GGML_EXIT_SUCCESS);
    EXPECT_EQ(values(u),  (std::vector<float>{ 2, 4, 6, 8 }));
    EXPECT_EQ(values(bi), (std::vector<float>{ 0, 1, 2, 3 }));
    EXPECT_EQ(values(c1), (std::vector<float>{ -1, -2, -3, -4 }));

    // the newer form runs once on each of its n_tasks threads, capped by the plan
    struct { int n_tasks, n_threads, want; } runs[] = { { 3, 8, 3 }, { GGML_N_TASKS_MAX, 4, 4 }, { 6, 2, 2 } };
    for (auto r : runs) {
        // Made anew for each run so that the counts start at zero. The node holds only its
        // address, so the object has to live until compute has returned.
        seen_threads s;
        struct ggml_tensor * big = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 64);
        qv_cpu::fill_uniform(big, 3);
        struct ggml_tensor * c = ggml_map_custom1(ctx, big, custom_count, r.n_tasks, &s);
        ASSERT_EQ(compute(ctx, c, r.n_threads), GGML_EXIT_SUCCESS);
        EXPECT_EQ(s.calls.load(), r.want);
        // For three threads this is 7. Together with the call count it shows that indices 0 to 2
        // each ran exactly once.
        EXPECT_EQ(s.mask.load(), (1 << r.want) - 1);
        EXPECT_EQ(s.nth.load(), r.want);
        // The 64 elements are complete only if the calls received matching ith and nth; otherwise
        // some would never be written.
        for (int i = 0; i < 64; ++i) ASSERT_EQ(at(c, i), at(big, i) + 1.0f);
    }
}

} // namespace
