// DUP, CPY and CONT: the k-th element in row-major order is kept, whatever the
// layouts and element types.

#include "cpu-test-util.h"

#include <algorithm>
#include <array>

namespace {

using qv_cpu::at;
using qv_cpu::compute;

class Copy : public qv_cpu::Fixture {};

// Element k of t in row-major order (dimension 0 fastest).
float kth(const struct ggml_tensor * t, int64_t k) {
    // Splits k into one index per dimension, fastest first. With extents 4, 3, 2, 1 and k = 17, i0
    // is 1 and 4 remains, i1 is 1 and 1 remains, so i2 is 1 and i3 is 0. k must be below the
    // element count, as i3 is not reduced.
    const int64_t i0 = k % t->ne[0];
    k /= t->ne[0];
    const int64_t i1 = k % t->ne[1];
    k /= t->ne[1];
    const int64_t i2 = k % t->ne[2];
    const int64_t i3 = k / t->ne[2];
    return at(t, i0, i1, i2, i3);
}

// Four extents whose product is n, chosen at random.
std::array<int64_t, 4> random_split(int64_t n, std::mt19937 & rng) {
    std::array<int64_t, 4> ne = { 1, 1, 1, 1 };
    int64_t rest = n;
    // Each extent is a divisor of what is left and the remainder goes to the last one, so the
    // product stays n. For 12, picking 3, 2 and 1 leaves 2. n must be at least 1, or the divisor
    // list would be empty.
    for (int d = 0; d < 3; ++d) {
        std::vector<int64_t> divisors;
        for (int64_t v = 1; v <= rest; ++v) if (rest % v == 0) divisors.push_back(v);
        ne[d] = divisors[std::uniform_int_distribution<size_t>(0, divisors.size() - 1)(rng)];
        rest /= ne[d];
    }
    ne[3] = rest;
    return ne;
}

// A tensor of the given logical extents whose memory is laid out in another
// dimension order (a permuted view of a contiguous tensor), or plain.
struct ggml_tensor * laid_out(struct ggml_context * ctx, enum ggml_type type, std::array<int64_t, 4> ne,
                              std::mt19937 & rng, bool permute) {
    if (!permute) {
        return ggml_new_tensor_4d(ctx, type, ne[0], ne[1], ne[2], ne[3]);
    }
    std::array<int, 4> axes = { 0, 1, 2, 3 };
    std::shuffle(axes.begin(), axes.end(), rng);
    // memory dimension axes[d] holds logical dimension d
    std::array<int64_t, 4> mem_ne;
    // With axes = 2, 0, 1, 3 logical dimension 0 lies in memory dimension 2, and memory dimension
    // 0 holds logical dimension 1. inv, the inverse mapping, is then 1, 2, 0, 3, which is the form
    // ggml_permute takes.
    for (int d = 0; d < 4; ++d) mem_ne[axes[d]] = ne[d];
    struct ggml_tensor * base = ggml_new_tensor_4d(ctx, type, mem_ne[0], mem_ne[1], mem_ne[2], mem_ne[3]);
    // ggml_permute(a, p0..p3) sends dimension d of a to position p_d
    std::array<int, 4> inv;
    for (int d = 0; d < 4; ++d) inv[axes[d]] = d;
    struct ggml_tensor * view = ggml_permute(ctx, base, inv[0], inv[1], inv[2], inv[3]);
    for (int d = 0; d < 4; ++d) GGML_ASSERT(view->ne[d] == ne[d]);
    return view;
}

void fill_through_strides(struct ggml_tensor * t, std::mt19937 & rng) {
    std::uniform_real_distribution<float> dist(-4.0f, 4.0f);
    for (int64_t i3 = 0; i3 < t->ne[3]; ++i3)
    for (int64_t i2 = 0; i2 < t->ne[2]; ++i2)
    for (int64_t i1 = 0; i1 < t->ne[1]; ++i1)
    for (int64_t i0 = 0; i0 < t->ne[0]; ++i0) {
        // Goes through the strides because a permuted view is not in row-major order in memory.
        // Types other than F32 are written as F16, so no further type may be passed.
        char * p = (char *) t->data + i0*t->nb[0] + i1*t->nb[1] + i2*t->nb[2] + i3*t->nb[3];
        if (t->type == GGML_TYPE_F32) *(float *) p = dist(rng);
        else *(ggml_fp16_t *) p = ggml_fp32_to_fp16(dist(rng));
    }
}

TEST_F(Copy, KthElementInRowMajorOrderIsKeptForAnyLayouts) {
    std::mt19937 rng(77);
    const enum ggml_type types[2] = { GGML_TYPE_F32, GGML_TYPE_F16 };
    for (int trial = 0; trial < 240; ++trial) {
        // A context per trial, freed at its end, so 240 trials do not use up the fixture's memory.
        struct ggml_init_params ip = { 4u << 20, NULL, false };
        struct ggml_context * c = ggml_init(ip);
        // Four consecutive trials cover the four type pairs. The layout choices below repeat every
        // 3 and 5 trials and the thread count every 7, so the combinations keep shifting against
        // each other.
        const enum ggml_type ts = types[trial % 2], td = types[(trial / 2) % 2];
        const int64_t n = std::uniform_int_distribution<int64_t>(1, 360)(rng);

        struct ggml_tensor * src = laid_out(c, ts, random_split(n, rng), rng, trial % 3 != 0);
        fill_through_strides(src, rng);
        // Split separately from the same n, so the shapes usually differ while the element counts
        // agree, as a copy requires.
        struct ggml_tensor * dst = laid_out(c, td, random_split(n, rng), rng, trial % 5 < 2);
        const int n_threads = 1 + trial % 7;

        // ggml_cont takes no destination and keeps the source type. Trials divisible by 4 have F32
        // on both sides, so 60 trials go this way and leave dst unused.
        struct ggml_tensor * out = (trial % 4 == 0 && ts == td) ? ggml_cont(c, src) : ggml_cpy(c, src, dst);
        ASSERT_EQ(compute(c, out, n_threads), GGML_EXIT_SUCCESS);

        for (int64_t k = 0; k < n; ++k) {
            float want = kth(src, k);
            // Rounding changes want only when an F32 source is narrowed. A value that came from
            // F16 survives the round trip.
            if (out->type == GGML_TYPE_F16) want = ggml_fp16_to_fp32(ggml_fp32_to_fp16(want));
            ASSERT_EQ(kth(out, k), want) << "trial " << trial << ", element " << k << ", "
                                         << ggml_type_name(ts) << " -> " << ggml_type_name(out->type);
        }
        ggml_free(c);
    }
}

TEST_F(Copy, ContiguousF32IntoF16OfAnotherShape) {
    struct ggml_tensor * src = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 12, 4);
    qv_cpu::fill_uniform(src, 8);
    // Both shapes hold 48 elements, 12 * 4 and 6 * 4 * 2, so the result should equal one straight
    // conversion of the source array, 96 bytes long.
    struct ggml_tensor * dst = ggml_cpy(ctx, src, ggml_new_tensor_3d(ctx, GGML_TYPE_F16, 6, 4, 2));
    ASSERT_EQ(compute(ctx, dst, 3), GGML_EXIT_SUCCESS);
    std::vector<ggml_fp16_t> expected(48);
    ggml_fp32_to_fp16_row((const float *) src->data, expected.data(), 48);
    EXPECT_EQ(memcmp(dst->data, expected.data(), 96), 0);
}

TEST_F(Copy, PermutedF32EncodesRowByRowIntoQ8_0) {
    const ggml_type_traits_t q8 = ggml_internal_get_type_traits(GGML_TYPE_Q8_0);
    ASSERT_NE(q8.from_float, nullptr) << "Q8_0 has no encoder";
    struct ggml_tensor * base = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, 64, 3, 2);
    qv_cpu::fill_uniform(base, 9);
    // The view is 64 x 2 x 3. Dimension 0 keeps its stride, so each row can be handed to the
    // encoder whole, but consecutive rows are no longer neighbours in memory.
    struct ggml_tensor * swapped = ggml_permute(ctx, base, 0, 2, 1, 3); // rows stay packed
    struct ggml_tensor * dst = ggml_cpy(ctx, swapped, ggml_new_tensor_3d(ctx, GGML_TYPE_Q8_0, 64, 2, 3));
    ASSERT_EQ(compute(ctx, dst, 4), GGML_EXIT_SUCCESS);

    std::vector<uint8_t> expected(ggml_nbytes(dst));
    size_t off = 0;
    for (int64_t i2 = 0; i2 < swapped->ne[2]; ++i2) {
        for (int64_t i1 = 0; i1 < swapped->ne[1]; ++i1) {
            const float * row = (const float *) ((const char *) swapped->data + i1*swapped->nb[1] + i2*swapped->nb[2]);
            // Rows are encoded in the order of the view and packed one after another, which is how
            // the contiguous destination stores them.
            q8.from_float(row, expected.data() + off, 64);
            off += ggml_row_size(GGML_TYPE_Q8_0, 64);
        }
    }
    EXPECT_EQ(memcmp(dst->data, expected.data(), expected.size()), 0);

    // half-precision rows go through the thread's scratch row
    struct ggml_tensor * h = ggml_cpy(ctx, base, ggml_new_tensor_3d(ctx, GGML_TYPE_F16, 64, 3, 2));
    // h is the source of this copy, so computing hq runs the narrowing to F16 first and then the
    // encoding.
    struct ggml_tensor * hq = ggml_cpy(ctx, h, ggml_new_tensor_3d(ctx, GGML_TYPE_Q8_0, 64, 3, 2));
    ASSERT_EQ(compute(ctx, hq, 5), GGML_EXIT_SUCCESS);
    std::vector<float> widened(64*6);
    ggml_fp16_to_fp32_row((const ggml_fp16_t *) h->data, widened.data(), 64*6);
    std::vector<uint8_t> expected_h(ggml_nbytes(hq));
    // One call over all six rows gives the same bytes as six calls, because blocks are encoded
    // independently and 64 is a whole number of blocks.
    q8.from_float(widened.data(), expected_h.data(), 64*6);
    EXPECT_EQ(memcmp(hq->data, expected_h.data(), expected_h.size()), 0);
}

TEST_F(Copy, SameTypeBlocksCopyAsBytes) {
    struct ggml_tensor * q = ggml_new_tensor_2d(ctx, GGML_TYPE_Q4_0, 64, 4);
    // A row of 64 values is two blocks of 18 bytes, so four rows take 144 bytes.
    ASSERT_EQ(ggml_nbytes(q), 144u);
    // 37 is odd, so the 144 bytes are all different and a misplaced one would show. The copy does
    // not interpret them, so they need not be meaningful blocks.
    for (size_t i = 0; i < 144; ++i) ((uint8_t *) q->data)[i] = (uint8_t) (i*37 + 5);
    // 16 threads are more than the tensor has rows or blocks, so the split must cope with threads
    // that may have little or nothing to do.
    for (int n : { 1, 3, 16 }) {
        struct ggml_tensor * d = ggml_dup(ctx, q);
        ASSERT_EQ(compute(ctx, d, n), GGML_EXIT_SUCCESS);
        EXPECT_EQ(memcmp(d->data, q->data, 144), 0) << n << " threads";
    }
}

TEST_F(Copy, UnsupportedConversionsAreFatal) {
    struct ggml_tensor * q = ggml_new_tensor_1d(ctx, GGML_TYPE_Q4_0, 64);
    memset(q->data, 0, ggml_nbytes(q));
    // The pattern asks for an assertion on the literal false, so an abort at some other check
    // would not pass.
    EXPECT_DEATH(compute(ctx, ggml_cpy(ctx, q, ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 64)), 1), "GGML_ASSERT: .*: false");

    struct ggml_tensor * h = ggml_new_tensor_2d(ctx, GGML_TYPE_F16, 32, 2);
    memset(h->data, 0, ggml_nbytes(h));
    struct ggml_tensor * wide = ggml_new_tensor_2d(ctx, GGML_TYPE_Q8_0, 64, 2);
    // Each view row covers the first 32 of 64 elements and keeps the full row stride, so unused
    // bytes lie between the rows.
    struct ggml_tensor * gaps = ggml_view_2d(ctx, wide, 32, 2, wide->nb[1], 0); // not contiguous
    EXPECT_DEATH(compute(ctx, ggml_cpy(ctx, h, gaps), 1), "GGML_ASSERT: .*: false");
}

} // namespace
