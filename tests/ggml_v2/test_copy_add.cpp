// Copies, conversions and additions of the second-generation library against
// plain references: packed, strided and non-contiguous sides, f16 rounding,
// block destinations and block sums in both layouts, the same bytes at every
// thread count, and the refusals.

#include "v2-graph-util.h"
#include "ggml_v2-compute.h"

#include <cstring>
#include <functional>
#include <vector>

namespace {

using Vec = std::vector<float>;
using Bytes = std::vector<uint8_t>;

// The same seed gives the same sequence at every scale, and results lie in [-scale, scale). The
// integer part spans -2^23 to 2^23 - 1, which a float holds exactly.
Vec values(int64_t n, uint32_t seed, float scale = 1.0f) {
    Vec v(n);
    uint32_t x = seed*2654435761u + 3;
    for (auto & f : v) {
        x = x*1664525u + 1013904223u;
        f = scale*(float) ((int32_t) (x >> 8) - (1 << 23))*(1.0f/(1 << 23));
    }
    return v;
}

// Copies the first n bytes in memory order, ignoring strides, so the tensor must be packed over
// that stretch. The copy is needed because compute_bytes drops the context, and the tensor data
// with it, after each round.
Bytes bytes_of(const struct ggml_v2_tensor * t, size_t n) {
    const uint8_t * p = (const uint8_t *) t->data;
    return Bytes(p, p + n);
}

// build(ctx) makes the node and names the tensor whose first n bytes are the
// result; computed at 1, 3 and 8 threads, which must agree.
using Build = std::function<struct ggml_v2_tensor *(struct ggml_v2_context *, struct ggml_v2_tensor ** out)>;

// Every thread count gets a new context and a new call of build, so a node that overwrites its
// operand starts from the original values each time. The single-thread run comes first and is the
// result returned; the others are compared with it.
Bytes compute_bytes(const Build & build, size_t n) {
    Bytes first;
    for (int n_threads : { 1, 3, 8 }) {
        V2Context ctx(4 << 20);
        struct ggml_v2_tensor * out = NULL;
        struct ggml_v2_tensor * node = build(ctx, &out);
        V2Graph g = v2_forward(node);
        EXPECT_TRUE(v2_compute(ctx, g.get(), n_threads));
        const Bytes got = bytes_of(out ? out : node, n);
        if (n_threads == 1) {
            first = got;
        } else {
            EXPECT_EQ(got, first) << n_threads << " threads";
        }
    }
    return first;
}

struct ggml_v2_tensor * f32_2d(struct ggml_v2_context * ctx, int64_t ne0, int64_t ne1, const Vec & v) {
    struct ggml_v2_tensor * t = ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_F32, ne0, ne1);
    memcpy(t->data, v.data(), v.size()*sizeof(float));
    return t;
}

Vec as_floats(const Bytes & b) {
    Vec v(b.size()/4);
    memcpy(v.data(), b.data(), b.size());
    return v;
}

std::vector<ggml_v2_fp16_t> as_halves(const Bytes & b) {
    std::vector<ggml_v2_fp16_t> v(b.size()/2);
    memcpy(v.data(), b.data(), b.size());
    return v;
}

// Switches the block layout for one scope and sets it to 0 on exit, even when a failed assertion
// returns early. It does not remember the earlier setting, so a nested Layout would end the outer
// one's effect.
struct Layout {
    explicit Layout(bool unshuffled) { SetQuantsUnshuffled(unshuffled ? 1 : 0); }
    ~Layout() { SetQuantsUnshuffled(0); }
};

// ---------------------------------------------------------------------------
// Copies

TEST(V2Copy, ContOfATransposedMatrixIsItsTransposeInRowOrder) {
    v2_start_library();
    const int64_t r = 5, c = 7;
    const Vec x = values(r*c, 1);
    // The source has 7 elements per row and 5 rows; transposed and made contiguous it has 5 per
    // row. Element (i = 1, j = 0) is thus read at got[5] and came from x[1].
    const Vec got = as_floats(compute_bytes([&](struct ggml_v2_context * ctx, struct ggml_v2_tensor **) {
        return ggml_v2_cont(ctx, ggml_v2_transpose(ctx, f32_2d(ctx, c, r, x)));
    }, r*c*4));
    for (int64_t i = 0; i < c; i++) {
        for (int64_t j = 0; j < r; j++) {
            ASSERT_EQ(got[i*r + j], x[j*c + i]);
        }
    }
}

TEST(V2Copy, FloatsIntoAHalfCacheViewOfAnotherShapeRoundToNearestEven) {
    v2_start_library();
    // two rows of 40 activations into a 1-D view of 80 halves inside a larger cache
    Vec x = values(80, 2, 3.0f);
    // Halves between 2048 and 4096 are 2 apart. The two ties go opposite ways, 2049 down to 2048
    // and 2051 up to 2052, so neither truncation nor rounding ties upwards would pass both checks.
    x[0] = 2049.0f; // halfway between 2048 and 2050
    x[1] = 2051.0f; // halfway between 2050 and 2052
    const Bytes got = compute_bytes([&](struct ggml_v2_context * ctx, struct ggml_v2_tensor **) {
        struct ggml_v2_tensor * cache = ggml_v2_new_tensor_1d(ctx, GGML_V2_TYPE_F16, 256);
        // The view starts 64 halves into the cache and ends at element 144. The node's data begin
        // at the view, so h[0] is cache element 64.
        return ggml_v2_cpy(ctx, f32_2d(ctx, 40, 2, x), ggml_v2_view_1d(ctx, cache, 80, 64*sizeof(ggml_v2_fp16_t)));
    }, 80*2);
    const auto h = as_halves(got);
    EXPECT_EQ(ggml_v2_fp16_to_fp32(h[0]), 2048.0f);
    EXPECT_EQ(ggml_v2_fp16_to_fp32(h[1]), 2052.0f);
    for (int i = 0; i < 80; i++) {
        ASSERT_EQ(h[i], ggml_v2_fp32_to_fp16(x[i])) << i;
    }
}

TEST(V2Copy, IntoANonContiguousViewElementKGoesToElementK) {
    v2_start_library();
    // an f16 6 x 4 source into the transposed view of an f16 8 x 3 matrix
    const Vec x = values(24, 3);
    for (bool half_dst : { true, false }) {
        SCOPED_TRACE(half_dst ? "f16" : "f32");
        const enum ggml_v2_type td = half_dst ? GGML_V2_TYPE_F16 : GGML_V2_TYPE_F32;
        const size_t es = half_dst ? 2 : 4;
        // The node is a strided view, so its bytes cannot be compared in order; out names the
        // packed matrix m behind it instead.
        const Bytes got = compute_bytes([&](struct ggml_v2_context * ctx, struct ggml_v2_tensor ** out) {
            struct ggml_v2_tensor * src = ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_F16, 6, 4);
            for (int i = 0; i < 24; i++) ((ggml_v2_fp16_t *) src->data)[i] = ggml_v2_fp32_to_fp16(x[i]);
            struct ggml_v2_tensor * m = ggml_v2_new_tensor_2d(ctx, td, 8, 3);
            *out = m;
            return ggml_v2_cpy(ctx, src, ggml_v2_transpose(ctx, m));
        }, 24*es);
        // view element k = (a, b) of the 3 x 8 view is m(b, a)
        for (int k = 0; k < 24; k++) {
            // Element k = 4 gives a = 1 and b = 1, so it must lie at 1*8 + 1 = 9 in m's memory.
            const int a = k % 3, b = k / 3;
            // The source holds halves, so even an f32 destination receives the rounded value.
            const float want = ggml_v2_fp16_to_fp32(ggml_v2_fp32_to_fp16(x[k]));
            float v;
            if (half_dst) {
                v = ggml_v2_fp16_to_fp32(as_halves(got)[a*8 + b]);
            } else {
                v = as_floats(got)[a*8 + b];
            }
            ASSERT_EQ(v, want) << k;
        }
    }
}

TEST(V2Copy, BlockCopiesAndBlockDestinationsInBothLayouts) {
    v2_start_library();
    const int64_t k = 64, rows = 5;
    const Vec x = values(k*rows, 4);
    for (bool unshuffled : { true, false }) {
        Layout layout(unshuffled);
        for (enum ggml_v2_type type : { GGML_V2_TYPE_Q4_0, GGML_V2_TYPE_Q4_1, GGML_V2_TYPE_Q5_0, GGML_V2_TYPE_Q5_1,
                                        GGML_V2_TYPE_Q8_0, GGML_V2_TYPE_Q4_2, GGML_V2_TYPE_Q4_3 }) {
            // Chosen after the layout is set, because the available functions depend on it. A type
            // without an encoder in the active layout is skipped here; the death test below covers
            // what copying into one does.
            const ggml_v2_quantize_fns_t fns = ggml_v2_select_quantize_fns(type);
            if (fns.quantize_row_q == NULL) continue;
            SCOPED_TRACE(testing::Message() << ggml_v2_type_name(type) << (unshuffled ? " unshuffled" : " old"));
            // Bytes in one encoded row. The division comes first and is exact because 64 is a
            // whole number of blocks; for q4_0 it gives 40 bytes.
            const size_t rs = k/ggml_v2_blck_size(type)*ggml_v2_type_size(type);
            Bytes want(rs*rows);
            Bytes want16(rs*rows);
            Vec rounded(k);
            for (int64_t r = 0; r < rows; r++) {
                // Two references are built: want encodes the floats directly, want16 encodes them
                // after rounding to half, because an f16 source has already lost that precision
                // before the blocks are formed.
                fns.quantize_row_q(&x[r*k], want.data() + r*rs, (int) k);
                for (int64_t i = 0; i < k; i++) rounded[i] = ggml_v2_fp16_to_fp32(ggml_v2_fp32_to_fp16(x[r*k + i]));
                fns.quantize_row_q(rounded.data(), want16.data() + r*rs, (int) k);
            }
            for (bool from_half : { false, true }) {
                const Bytes got = compute_bytes([&](struct ggml_v2_context * ctx, struct ggml_v2_tensor **) {
                    struct ggml_v2_tensor * src;
                    if (from_half) {
                        src = ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_F16, k, rows);
                        for (int64_t i = 0; i < k*rows; i++) ((ggml_v2_fp16_t *) src->data)[i] = ggml_v2_fp32_to_fp16(x[i]);
                    } else {
                        src = f32_2d(ctx, k, rows, x);
                    }
                    return ggml_v2_cpy(ctx, src, ggml_v2_new_tensor_2d(ctx, type, k, rows));
                }, rs*rows);
                EXPECT_EQ(got, from_half ? want16 : want) << (from_half ? "from f16" : "from f32");
            }
            // block to block of one type: the bytes as they are
            const Bytes same = compute_bytes([&](struct ggml_v2_context * ctx, struct ggml_v2_tensor **) {
                struct ggml_v2_tensor * q = ggml_v2_new_tensor_2d(ctx, type, k, rows);
                // The source blocks are loaded ready-made, so a copy that decoded and encoded
                // again could be noticed by changed bytes.
                memcpy(q->data, want.data(), want.size());
                return ggml_v2_cpy(ctx, q, ggml_v2_new_tensor_2d(ctx, type, k, rows));
            }, rs*rows);
            EXPECT_EQ(same, want);
        }
    }
}

TEST(V2CopyDeathTest, UnsupportedPairsStop) {
    v2_start_library();
    V2Context ctx(1 << 20);
    struct ggml_v2_tensor * f = ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_F32, 32, 4);
    struct ggml_v2_tensor * q = ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_Q4_0, 32, 4);
    struct ggml_v2_tensor * qt = ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_Q4_0, 32, 8);
    struct Case {
        struct ggml_v2_tensor * node;
        const char * text;
    };
    // The expected text is the condition printed by the failed assertion; "false" stands for a
    // combination that no branch accepts. The nodes can be built in advance because the pairs are
    // refused during computation, in the child process, which leaves ctx usable for the next case.
    const Case cases[] = {
        { ggml_v2_cpy(ctx, f, ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_I32, 32, 4)), "false" },
        { ggml_v2_cpy(ctx, q, f), "false" },
        { ggml_v2_cpy(ctx, f, ggml_v2_view_2d(ctx, qt, 32, 4, 2*qt->nb[1], 0)), "false" }, // every other block row
    };
    for (const Case & c : cases) {
        V2Graph g = v2_forward(c.node);
        EXPECT_DEATH(v2_compute(ctx, g.get(), 2), v2_assert_regex(c.text));
    }
    // half rows longer than the destination's: the stretch would not fit in
    // the work buffer planned from the destination's rows
    struct ggml_v2_tensor * h = ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_F16, 128, 1);
    V2Graph reshaping = v2_forward(ggml_v2_cpy(ctx, h, ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_Q4_0, 64, 2)));
    EXPECT_DEATH(v2_compute(ctx, reshaping.get(), 1),
                 v2_assert_regex("stretch != NULL && ((ne00 + 16)*params->ith + ne00)*sizeof(float) <= params->wsize"));
    // a block type the active layout lacks
    Layout layout(true);
    V2Graph g = v2_forward(ggml_v2_cpy(ctx, f, ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_Q4_2, 32, 4)));
    EXPECT_DEATH(v2_compute(ctx, g.get(), 2), v2_assert_regex("q4_2: no quantize_row_q in the active block layout"));
}

// ---------------------------------------------------------------------------
// Additions

TEST(V2Add, FloatAndHalfSumsHonourStridesAndRounding) {
    v2_start_library();
    const int64_t n = 9;
    const Vec x = values(n*n, 5), y = values(n*n, 6);
    // src1 a transposed view of the same shape
    const Vec got = as_floats(compute_bytes([&](struct ggml_v2_context * ctx, struct ggml_v2_tensor **) {
        // A square shape lets the transposed view match src0, while its elements lie n floats
        // apart.
        return ggml_v2_add(ctx, f32_2d(ctx, n, n, x), ggml_v2_transpose(ctx, f32_2d(ctx, n, n, y)));
    }, n*n*4));
    for (int64_t i = 0; i < n; i++) {
        for (int64_t j = 0; j < n; j++) {
            // Exact equality is right here: each result is one single-precision addition of the
            // same two floats.
            ASSERT_EQ(got[j*n + i], x[j*n + i] + y[i*n + j]);
        }
    }
    // f16 + f16 and f16 + f32, in single precision rounded to half
    for (bool half_b : { true, false }) {
        SCOPED_TRACE(half_b ? "f16 + f16" : "f16 + f32");
        const auto h = as_halves(compute_bytes([&](struct ggml_v2_context * ctx, struct ggml_v2_tensor **) {
            struct ggml_v2_tensor * a = ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_F16, n, n);
            struct ggml_v2_tensor * b = ggml_v2_new_tensor_2d(ctx, half_b ? GGML_V2_TYPE_F16 : GGML_V2_TYPE_F32, n, n);
            for (int64_t i = 0; i < n*n; i++) {
                ((ggml_v2_fp16_t *) a->data)[i] = ggml_v2_fp32_to_fp16(x[i]);
                if (half_b) ((ggml_v2_fp16_t *) b->data)[i] = ggml_v2_fp32_to_fp16(y[i]);
                else ((float *) b->data)[i] = y[i];
            }
            return ggml_v2_add(ctx, a, b);
        }, n*n*2));
        for (int64_t i = 0; i < n*n; i++) {
            const float b = half_b ? ggml_v2_fp16_to_fp32(ggml_v2_fp32_to_fp16(y[i])) : y[i];
            // Rounding happens in this order: x to half on storing, y to half when b is f16, then
            // a sum in single precision rounded once more.
            ASSERT_EQ(h[i], ggml_v2_fp32_to_fp16(ggml_v2_fp16_to_fp32(ggml_v2_fp32_to_fp16(x[i])) + b)) << i;
        }
    }
    // ADD1: 2048 + 1 stays 2048 in half precision, is 2049 in single
    V2Context ctx(1 << 16);
    struct ggml_v2_tensor * a16 = ggml_v2_new_tensor_1d(ctx, GGML_V2_TYPE_F16, 3);
    struct ggml_v2_tensor * a32 = ggml_v2_new_tensor_1d(ctx, GGML_V2_TYPE_F32, 3);
    ggml_v2_set_f32(a16, 2048.0f);
    ggml_v2_set_f32(a32, 2048.0f);
    struct ggml_v2_tensor * s16 = ggml_v2_add1(ctx, a16, ggml_v2_new_f32(ctx, 1.0f));
    struct ggml_v2_tensor * s32 = ggml_v2_add1(ctx, a32, ggml_v2_new_f32(ctx, 1.0f));
    V2Graph g = v2_forward(s16);
    ggml_v2_build_forward_expand(g.get(), s32);
    ASSERT_TRUE(v2_compute(ctx, g.get(), 2));
    EXPECT_EQ(ggml_v2_get_f32_1d(s16, 2), 2048.0f);
    EXPECT_EQ(ggml_v2_get_f32_1d(s32, 2), 2049.0f);
}

TEST(V2Add, BlockRowsAreDecodedAddedAndEncodedInBothLayouts) {
    v2_start_library();
    const int64_t k = 64;
    const int64_t ne[4] = { k, 3, 2, 2 };
    // Twelve rows spread over three outer dimensions, so the steps along each of them are
    // exercised.
    const int64_t rows = ne[1]*ne[2]*ne[3];
    const Vec w = values(k*rows, 7), y = values(k*rows, 8, 0.25f);
    for (bool unshuffled : { true, false }) {
        Layout layout(unshuffled);
        for (enum ggml_v2_type type : { GGML_V2_TYPE_Q4_0, GGML_V2_TYPE_Q4_1, GGML_V2_TYPE_Q5_0, GGML_V2_TYPE_Q5_1,
                                        GGML_V2_TYPE_Q8_0, GGML_V2_TYPE_Q4_2, GGML_V2_TYPE_Q4_3 }) {
            const ggml_v2_quantize_fns_t fns = ggml_v2_select_quantize_fns(type);
            if (fns.quantize_row_q == NULL) continue;
            SCOPED_TRACE(testing::Message() << ggml_v2_type_name(type) << (unshuffled ? " unshuffled" : " old"));
            const size_t rs = k/ggml_v2_blck_size(type)*ggml_v2_type_size(type);
            Bytes q(rs*rows), want_add(rs*rows), want_add1(rs*rows), want_zero(rs*rows);
            Vec row(k);
            for (int64_t r = 0; r < rows; r++) {
                fns.quantize_row_q(&w[r*k], q.data() + r*rs, (int) k);
                // row is decoded from q, not taken from w, because the sum starts from what the
                // blocks hold after the first loss of precision.
                fns.dequantize_row_q(q.data() + r*rs, row.data(), (int) k);
                // Adding zeros still decodes and encodes, so the expected bytes come from that
                // round trip and not from q, which they need not equal.
                fns.quantize_row_q(row.data(), want_zero.data() + r*rs, (int) k);
                Vec s(k);
                for (int64_t i = 0; i < k; i++) s[i] = row[i] + y[r*k + i];
                fns.quantize_row_q(s.data(), want_add.data() + r*rs, (int) k);
                for (int64_t i = 0; i < k; i++) s[i] = row[i] + 0.5f;
                fns.quantize_row_q(s.data(), want_add1.data() + r*rs, (int) k);
            }
            // ADD1 takes neither q4_2 nor q4_3
            const bool add1 = type != GGML_V2_TYPE_Q4_2 && type != GGML_V2_TYPE_Q4_3;
            // Case 0 adds y, case 1 adds zeros and case 2 adds the constant 0.5 in place; the
            // shorter bound leaves case 2 out for the types ADD1 refuses.
            for (int which = 0; which < (add1 ? 3 : 2); which++) {
                const Bytes got = compute_bytes([&](struct ggml_v2_context * ctx, struct ggml_v2_tensor **) {
                    struct ggml_v2_tensor * a = ggml_v2_new_tensor(ctx, type, 4, ne);
                    // Loading q again in each build matters for case 2, which overwrites a:
                    // otherwise later thread counts would add 0.5 to an already changed tensor.
                    memcpy(a->data, q.data(), q.size());
                    if (which == 2) {
                        return ggml_v2_add1_inplace(ctx, a, ggml_v2_new_f32(ctx, 0.5f)); // dst is src0 itself
                    }
                    struct ggml_v2_tensor * b = ggml_v2_new_tensor(ctx, GGML_V2_TYPE_F32, 4, ne);
                    if (which == 0) memcpy(b->data, y.data(), y.size()*sizeof(float));
                    else ggml_v2_set_zero(b);
                    return ggml_v2_add(ctx, a, b);
                }, rs*rows);
                EXPECT_EQ(got, which == 0 ? want_add : which == 1 ? want_zero : want_add1) << "case " << which;
            }
        }
    }
}

TEST(V2AddDeathTest, RefusedOperands) {
    v2_start_library();
    V2Context ctx(1 << 20);
    struct ggml_v2_tensor * h = ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_F16, 4, 4);
    // unshuffled travels with each case because the layout matters when the graph is computed,
    // after all the nodes have been built.
    struct Case {
        struct ggml_v2_tensor * node;
        bool unshuffled;
        const char * text;
    };
    // A transposed f32 operand is accepted by the test above, but a transposed f16 one is refused.
    // q8_1 stops at different points: ADD1 gets as far as looking for a decoder, while ADD rejects
    // the type outright.
    const Case cases[] = {
        { ggml_v2_add(ctx, h, ggml_v2_transpose(ctx, ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_F16, 4, 4))), false, "false" },
        { ggml_v2_add(ctx, h, ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_I32, 4, 4)), false, "false" },
        { ggml_v2_add(ctx, ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_Q4_2, 32, 2), ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_F32, 32, 2)),
          true, "q4_2: no dequantize_row_q in the active block layout" },
        { ggml_v2_add1(ctx, ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_Q8_1, 32, 2), ggml_v2_new_f32(ctx, 1.0f)),
          true, "q8_1: no dequantize_row_q in the active block layout" },
        { ggml_v2_add(ctx, ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_Q8_1, 32, 2), ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_F32, 32, 2)),
          true, "false" },
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.text);
        Layout layout(c.unshuffled);
        V2Graph g = v2_forward(c.node);
        EXPECT_DEATH(v2_compute(ctx, g.get(), 2), v2_assert_regex(c.text));
    }
}

} // namespace
