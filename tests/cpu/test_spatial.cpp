// Pooling, padding, upscaling, windows and relative-position kernels on small
// maps whose results can be written down.

#include "cpu-test-util.h"

using namespace qv_cpu;

namespace {

// Checks ggml's CPU spatial operators against results worked out by hand or by a plain index
// formula. A test builds its tensors in the fixture's ctx, puts the operator on top of them, runs
// the node through compute with a thread count, and reads the result back with values or at.
// Shapes list the fastest-moving dimension first, so { 4, 2 } means two rows of four. Refusals are
// death tests: the statement runs in a child process, and the pattern has to match the assertion
// text printed there.
class Spatial : public Fixture {};

// The default start of 1 leaves no zero in the sequence, so in the window test a zero can come
// from padding alone and cannot be mistaken for a map element.
std::vector<float> iota(size_t n, float start = 1.0f) {
    std::vector<float> v(n);
    for (size_t i = 0; i < n; i++) v[i] = start + (float) i;
    return v;
}

} // namespace

TEST_F(Spatial, Pool1dTakesNonOverlappingWindowsPerRow) {
    struct ggml_tensor * x = f32_tensor(ctx, { 4, 2 }, { 1, 5, 3, 3, -1, -2, -4, -8 });
    struct ggml_tensor * mx = ggml_pool_1d(ctx, x, GGML_OP_POOL_MAX, 2, 2, 0);
    struct ggml_tensor * av = ggml_pool_1d(ctx, x, GGML_OP_POOL_AVG, 2, 2, 0);
    ASSERT_EQ(compute(ctx, mx, 1), GGML_EXIT_SUCCESS);
    ASSERT_EQ(compute(ctx, av, 1), GGML_EXIT_SUCCESS);
    EXPECT_EQ(values(mx), (std::vector<float>{ 5, 3, -1, -4 }));
    EXPECT_EQ(values(av), (std::vector<float>{ 3, 3, -1.5f, -6 }));
}

TEST_F(Spatial, PoolRefusesOverlapAndUnknownKinds) {
    struct ggml_tensor * x = f32_tensor(ctx, { 4, 1 }, { 1, 5, 3, 3 });
    EXPECT_DEATH(compute(ctx, ggml_pool_1d(ctx, x, GGML_OP_POOL_MAX, 3, 2, 0), 1), "k0 == s0");
    // GGML_OP_POOL_COUNT closes the enumeration and is not a pooling kind. The window equals the
    // stride here, so the overlap check passes and the kind is what fails.
    EXPECT_DEATH(compute(ctx, ggml_pool_1d(ctx, x, GGML_OP_POOL_COUNT, 2, 2, 0), 1), "false");
    struct ggml_tensor * m = f32_tensor(ctx, { 2, 2 }, { 1, 2, 3, 4 });
    EXPECT_DEATH(compute(ctx, ggml_pool_2d(ctx, m, GGML_OP_POOL_COUNT, 2, 2, 1, 1, 0, 0), 1), "false");
}

// A 2 x 2 map pooled 2 x 2 with stride 1 and one pixel of padding: 3 x 3
// outputs; the padding counts as zeros in the average.
TEST_F(Spatial, Pool2dAverageDividesByTheFullWindow) {
    struct ggml_tensor * x = f32_tensor(ctx, { 2, 2, 2 }, { 1, 2, 3, 4, -1, -2, -3, -4 });
    // Output sides are (2 + 2 * 1 - 2) / 1 + 1 = 3. The first corner window covers the pixel 1 and
    // three padding cells, giving 1 / 4 = 0.25; the centre window covers all four pixels, giving
    // 10 / 4 = 2.5.
    struct ggml_tensor * av = ggml_pool_2d(ctx, x, GGML_OP_POOL_AVG, 2, 2, 1, 1, 1, 1);
    struct ggml_tensor * mx = ggml_pool_2d(ctx, x, GGML_OP_POOL_MAX, 2, 2, 1, 1, 1, 1);
    ASSERT_EQ(compute(ctx, av, 1), GGML_EXIT_SUCCESS);
    ASSERT_EQ(compute(ctx, mx, 1), GGML_EXIT_SUCCESS);
    ASSERT_EQ(av->ne[0], 3);
    ASSERT_EQ(av->ne[1], 3);
    const std::vector<float> avg0 = { 0.25f, 0.75f, 0.5f, 1.0f, 2.5f, 1.5f, 0.75f, 1.75f, 1.0f };
    const std::vector<float> max0 = { 1, 2, 2, 3, 4, 4, 3, 4, 4 };
    // plane 1: the negatives; maximum over padding never sees a zero
    const std::vector<float> max1 = { -1, -1, -2, -1, -1, -2, -3, -3, -4 };
    std::vector<float> a = values(av), m = values(mx);
    // Nine values make one 3 x 3 output plane, so begin() + 9 is where plane 1 starts.
    EXPECT_EQ(std::vector<float>(a.begin(), a.begin() + 9), avg0);
    EXPECT_EQ(std::vector<float>(m.begin(), m.begin() + 9), max0);
    EXPECT_EQ(std::vector<float>(m.begin() + 9, m.end()), max1);
}

TEST_F(Spatial, UpscaleRepeatsEachValueInABlock) {
    struct ggml_tensor * x = f32_tensor(ctx, { 2, 2, 2 }, { 1, 2, 3, 4, 5, 6, 7, 8 });
    // The factor applies to the first two dimensions and leaves the planes apart. Output (i0, i1)
    // takes input (i0 / 2, i1 / 2), so (3, 1) takes (1, 0), which is 2 in plane 0.
    struct ggml_tensor * y = ggml_upscale(ctx, x, 2);
    ASSERT_EQ(compute(ctx, y, 2), GGML_EXIT_SUCCESS);
    ASSERT_EQ(y->ne[0], 4);
    ASSERT_EQ(y->ne[1], 4);
    ASSERT_EQ(y->ne[2], 2);
    const std::vector<float> expect = {
        1, 1, 2, 2,  1, 1, 2, 2,  3, 3, 4, 4,  3, 3, 4, 4,
        5, 5, 6, 6,  5, 5, 6, 6,  7, 7, 8, 8,  7, 7, 8, 8,
    };
    EXPECT_EQ(values(y), expect);
}

TEST_F(Spatial, PadAppendsZerosAtTheHighEnd) {
    struct ggml_tensor * x = f32_tensor(ctx, { 3, 2 }, { 1, 2, 3, 4, 5, 6 });
    // The four numbers are the cells added per dimension: { 3, 2, 1, 1 } grows to { 5, 3, 1, 2 },
    // 30 values.
    struct ggml_tensor * y = ggml_pad(ctx, x, 2, 1, 0, 1);
    ASSERT_EQ(compute(ctx, y, 3), GGML_EXIT_SUCCESS);
    std::vector<float> expect(5 * 3 * 1 * 2, 0.0f);
    const float src[2][3] = { { 1, 2, 3 }, { 4, 5, 6 } };
    // Rows now lie 5 apart, so the source value 4 moves from index 3 to index 5. Indices 10 to 29,
    // the added row and the added second block, stay zero.
    for (int i1 = 0; i1 < 2; i1++)
        for (int i0 = 0; i0 < 3; i0++) expect[i1 * 5 + i0] = src[i1][i0];
    EXPECT_EQ(values(y), expect);
}

// A 3-channel 5 x 7 map in windows of 3: 2 x 3 windows, padded with zeros,
// and back.
TEST_F(Spatial, WindowsPartitionAndJoinBack) {
    const int64_t C = 3, W = 5, H = 7, w = 3;
    struct ggml_tensor * x = f32_tensor(ctx, { C, W, H }, iota(C * W * H));
    struct ggml_tensor * parts = ggml_win_part(ctx, x, (int) w);
    struct ggml_tensor * back = ggml_win_unpart(ctx, parts, (int) W, (int) H, (int) w);
    // back has parts as its source, so this one run fills both, and the checks on parts below
    // depend on it.
    ASSERT_EQ(compute(ctx, back, 2), GGML_EXIT_SUCCESS);
    ASSERT_EQ(parts->ne[3], 2 * 3);
    for (int64_t py = 0; py < 3; py++)
    for (int64_t px = 0; px < 2; px++)
    for (int64_t iy = 0; iy < w; iy++)
    for (int64_t ix = 0; ix < w; ix++)
    for (int64_t c = 0; c < C; c++) {
        // Turns a window and a position in it into map coordinates. Window px = 1 with ix = 2
        // gives X = 5, just past W, so zero is expected there.
        const int64_t X = px * w + ix, Y = py * w + iy;
        const float expect = (X < W && Y < H) ? at(x, c, X, Y) : 0.0f;
        ASSERT_EQ(at(parts, c, ix, iy, py * 2 + px), expect) << px << " " << py << " " << ix << " " << iy;
    }
    EXPECT_EQ(values(back), values(x));
}

TEST_F(Spatial, WindowJoinRefusesAMapLargerThanItsWindows) {
    struct ggml_tensor * x = f32_tensor(ctx, { 1, 4, 4 }, iota(16));
    struct ggml_tensor * parts = ggml_win_part(ctx, x, 2);       // 4 windows
    struct ggml_tensor * back = ggml_win_unpart(ctx, parts, 4, 6, 2); // needs 6
    // The pattern is a regular expression, so the brackets are escaped to match literally.
    EXPECT_DEATH(compute(ctx, back, 1), "src0->ne\\[3\\]");
}

TEST_F(Spatial, RelPosExpandsTheTableByOffset) {
    const int64_t C = 2, w = 3;
    struct ggml_tensor * t = ggml_new_tensor_2d(ctx, GGML_TYPE_F16, C, 2 * w - 1);
    for (int64_t i = 0; i < ggml_nelements(t); i++) ((ggml_fp16_t *) t->data)[i] = ggml_fp32_to_fp16((float) i);
    struct ggml_tensor * y = ggml_get_rel_pos(ctx, t, (int) w, (int) w);
    ASSERT_EQ(compute(ctx, y, 1), GGML_EXIT_SUCCESS);
    for (int64_t q = 0; q < w; q++)
        for (int64_t k = 0; k < w; k++)
            for (int64_t c = 0; c < C; c++) {
                // The table has 2w - 1 = 5 rows, one per offset. Equal q and k read the middle row
                // 2, q = 0 with k = 2 reads row 0, and q = 2 with k = 0 reads row 4.
                EXPECT_EQ(at(y, c, k, q), at(t, c, w - 1 - k + q)) << q << " " << k;
            }
}

// scores(kh*K + kw, q, b) += ph(kh, q, b) + pw(kw, q, b), q = qh*QW + qw.
TEST_F(Spatial, AddRelPosAddsHeightAndWidthTerms) {
    const int64_t K = 3, QW = 2, QH = 2, B = 2;
    for (bool inplace : { false, true }) {
        struct ggml_tensor * a  = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, K * K, QW * QH, B);
        struct ggml_tensor * pw = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, K, QW, QH, B);
        struct ggml_tensor * ph = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, K, QW, QH, B);
        fill_uniform(a, 1);
        fill_uniform(pw, 2);
        fill_uniform(ph, 3);
        // The in-place variant writes its sums over a, so the inputs have to be copied before
        // compute.
        const std::vector<float> a0 = values(a);
        struct ggml_tensor * y = inplace ? ggml_add_rel_pos_inplace(ctx, a, pw, ph) : ggml_add_rel_pos(ctx, a, pw, ph);
        ASSERT_EQ(compute(ctx, y, 2), GGML_EXIT_SUCCESS);
        for (int64_t b = 0; b < B; b++)
        for (int64_t qh = 0; qh < QH; qh++)
        for (int64_t qw = 0; qw < QW; qw++)
        for (int64_t kh = 0; kh < K; kh++)
        for (int64_t kw = 0; kw < K; kw++) {
            const int64_t i0 = kh * K + kw, i1 = qh * QW + qw;
            // a0 is flat: b = 1, qh = 1, qw = 0, kh = 2, kw = 1 give i1 = 2 and i0 = 7, hence
            // index (4 + 2) * 9 + 7 = 61.
            const float expect = (a0[(b * QW * QH + i1) * K * K + i0] + at(ph, kh, qw, qh, b)) + at(pw, kw, qw, qh, b);
            EXPECT_FLOAT_EQ(at(y, i0, i1, b), expect) << inplace;
        }
        if (!inplace) {
            EXPECT_EQ(values(a), a0);
        }
    }
}
