// One-dimensional convolutions of the second-generation library against a
// plain reference: odd filter widths, stride 1 and 2, f32 and f16 filters.

#include "v2-graph-util.h"

#include <cstring>
#include <vector>

namespace {

using Vec = std::vector<float>;

// Repeatable pseudo-random floats in [-1, 1): the generator wraps modulo 2^32, x >> 8 keeps 24
// bits, and subtracting 2^23 centres them, so each integer fits a float exactly.
Vec values(int64_t n, uint32_t seed) {
    Vec v(n);
    uint32_t x = seed*2654435761u + 3;
    for (auto & f : v) {
        x = x*1664525u + 1013904223u;
        f = (float) ((int32_t) (x >> 8) - (1 << 23))*(1.0f/(1 << 23));
    }
    return v;
}

// Passes a value through half precision when asked, so the reference sees the rounding that the
// library's operands undergo.
float as_stored(float f, bool half) {
    return half ? ggml_v2_fp16_to_fp32(ggml_v2_fp32_to_fp16(f)) : f;
}

// out(c, j) = sum over taps k and channels of w(k + nh, ch, c)*x(j*stride + k, ch),
// zero outside the signal; the signal is rounded to halves with f16 filters.
Vec reference(const Vec & w, const Vec & x, int64_t nk, int64_t cin, int64_t cout, int64_t L, int stride, bool half) {
    // Positions in one signal row or filter run fastest, then channels, then outputs. Integer
    // division drops a partial step: L = 7 with stride 2 gives 3 outputs, centred at 0, 2 and 4.
    const int64_t nh = nk/2, nout = L/stride;
    Vec out(nout*cout);
    for (int64_t c = 0; c < cout; c++) {
        for (int64_t j = 0; j < nout; j++) {
            // Summing in double keeps the reference's own rounding well below the tolerance used
            // in the comparison.
            double acc = 0.0;
            for (int64_t k = -nh; k <= nh; k++) {
                const int64_t p = j*stride + k;
                // For nk = 3 and j = 0, k = -1 gives p = -1, and skipping it counts the missing
                // sample as zero.
                if (p < 0 || p >= L) {
                    continue;
                }
                for (int64_t ch = 0; ch < cin; ch++) {
                    acc += (double) as_stored(w[(c*cin + ch)*nk + k + nh], half)*as_stored(x[ch*L + p], half);
                }
            }
            out[c*nout + j] = (float) acc;
        }
    }
    return out;
}

struct ConvCase {
    int64_t nk, cin, cout, L;
    int stride;
};

TEST(V2Conv, MatchesPlainReference) {
    const ConvCase cases[] = {
        { 1, 3, 2, 6, 1 },    // one tap: a dot product over the channels
        { 3, 4, 3, 9, 1 },    // the outer taps read the empty ends
        { 5, 40, 5, 12, 1 },  // two runs of 32 channels
        { 3, 2, 2, 8, 2 },    // four outputs at positions 0, 2, 4, 6
        { 5, 3, 3, 7, 2 },    // odd length: the last position is dropped
    };
    for (const auto & c : cases) {
        for (enum ggml_v2_type type : { GGML_V2_TYPE_F32, GGML_V2_TYPE_F16 }) {
            SCOPED_TRACE(testing::Message() << "nk " << c.nk << " cin " << c.cin << " L " << c.L << " stride "
                                            << c.stride << " type " << type);
            const bool half = type == GGML_V2_TYPE_F16;
            const Vec w = values(c.nk*c.cin*c.cout, 1), x = values(c.L*c.cin, 2);
            const Vec want = reference(w, x, c.nk, c.cin, c.cout, c.L, c.stride, half);
            Vec first;
            // One thread must come first, because its result becomes the baseline for three.
            for (int n_threads : { 1, 3 }) {
                V2Context ctx(1 << 22);
                struct ggml_v2_tensor * wt = ggml_v2_new_tensor_3d(ctx, type, c.nk, c.cin, c.cout);
                for (size_t i = 0; i < w.size(); i++) {
                    if (half) {
                        ((ggml_v2_fp16_t *) wt->data)[i] = ggml_v2_fp32_to_fp16(w[i]);
                    } else {
                        ((float *) wt->data)[i] = w[i];
                    }
                }
                struct ggml_v2_tensor * xt = ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_F32, c.L, c.cin);
                memcpy(xt->data, x.data(), x.size()*sizeof(float));
                struct ggml_v2_tensor * node =
                    c.stride == 1 ? ggml_v2_conv_1d_1s(ctx, wt, xt) : ggml_v2_conv_1d_2s(ctx, wt, xt);
                V2Graph g = v2_forward(node);
                ASSERT_TRUE(v2_compute(ctx, g.get(), n_threads));
                const Vec got((float *) node->data, (float *) node->data + ggml_v2_nelements(node));
                ASSERT_EQ(got.size(), want.size());
                for (size_t i = 0; i < got.size(); i++) {
                    // Closeness is enough against the reference, which adds in another order and
                    // precision; between thread counts the bytes must be equal, so splitting the
                    // work may not change any sum.
                    EXPECT_NEAR(got[i], want[i], 1e-5f) << "element " << i;
                }
                if (n_threads == 1) {
                    first = got;
                } else {
                    EXPECT_EQ(0, memcmp(got.data(), first.data(), got.size()*sizeof(float)));
                }
            }
        }
    }
}

TEST(V2Conv, EvenFilterWidthStops) {
    v2_start_library();
    V2Context ctx(1 << 20);
    struct ggml_v2_tensor * w = ggml_v2_new_tensor_3d(ctx, GGML_V2_TYPE_F32, 2, 2, 1);
    struct ggml_v2_tensor * x = ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_F32, 5, 2);
    // Building the graph with width 2 succeeds and the check fires during computation, so just
    // that call goes into the death test. The operands stay unfilled because the run is expected
    // to stop before producing a result.
    V2Graph g = v2_forward(ggml_v2_conv_1d_1s(ctx, w, x));
    EXPECT_DEATH(v2_compute(ctx, g.get(), 1), v2_assert_regex("ne00 % 2 == 1"));
}

} // namespace
