// Quantize API: block bytes through the reference row quantizers of the
// function's own layout, histograms of the codes, and the chunk functions.

#include "v2-quants-test-util.h"

#include <array>

namespace {

// Drives the quantize functions that take whole rows of floats, write blocks and add each code to
// a 16-bin histogram. Expected bytes come from calling the reference row quantizers directly, and
// expected bins are worked out by hand from inputs chosen to give known codes. Output buffers are
// filled with 0xEE where a test must show which bytes stay untouched. The chunk functions get the
// full source and destination and find their own position from a start index, which has to lie on
// a block boundary.
typedef std::array<int64_t, 16> Hist;

class V2QuantizeApi : public ::testing::Test {
protected:
    void SetUp() override { v2_start_library(); }
};

TEST_F(V2QuantizeApi, ZerosFillTheMiddleBin) {
    const float x[64] = {};
    // Two blocks of 20 bytes plus 8 guard bytes behind them.
    std::vector<uint8_t> y(40 + 8, 0xEE);
    Hist h = {};
    h[8] = 5; // counters are added to, never cleared
    EXPECT_EQ(ggml_v2_quantize_q4_0(x, y.data(), 64, 32, h.data()), 40u);
    // The 5 from before plus 64 zeros, each stored as code 8.
    EXPECT_EQ(h[8], 69);
    for (int b = 0; b < 16; b++) if (b != 8) EXPECT_EQ(h[b], 0) << b;
    EXPECT_EQ(y[40], 0xEE);
}

// Each function uses the reference row quantizer of its layout whatever the
// switch says, row by row.
TEST_F(V2QuantizeApi, BytesAreTheReferenceRowsOfTheFunctionsLayout) {
    struct Case {
        const char * name;
        size_t (*api)(const float *, void *, int, int, int64_t *);
        ggml_v2_quantize_row_q_t row;
        int qk;
        size_t bytes;
    };
    const Case cases[] = {
        { "q4_0", ggml_v2_quantize_q4_0, ggml_v2_quantize_row_q4_0_reference, 32, 20 },
        { "q4_1", ggml_v2_quantize_q4_1, ggml_v2_quantize_row_q4_1_reference, 32, 24 },
        { "q5_0", ggml_v2_quantize_q5_0, ggml_v2_quantize_row_q5_0_reference, 32, 22 },
        { "q5_1", ggml_v2_quantize_q5_1, ggml_v2_quantize_row_q5_1_reference, 32, 24 },
        { "q8_0", ggml_v2_quantize_q8_0, ggml_v2_quantize_row_q8_0_reference, 32, 36 },
        { "q4_0_v2", ggml_v2_quantize_q4_0_v2, ggml_v2_quantize_row_q4_0_v2_reference, 32, 20 },
        { "q4_1_v2", ggml_v2_quantize_q4_1_v2, ggml_v2_quantize_row_q4_1_v2_reference, 32, 24 },
        { "q4_2_v2", ggml_v2_quantize_q4_2_v2, ggml_v2_quantize_row_q4_2_v2_reference, 16, 10 },
        { "q4_3_v2", ggml_v2_quantize_q4_3_v2, ggml_v2_quantize_row_q4_3_v2_reference, 16, 12 },
        { "q5_0_v2", ggml_v2_quantize_q5_0_v2, ggml_v2_quantize_row_q5_0_v2_reference, 32, 22 },
        { "q5_1_v2", ggml_v2_quantize_q5_1_v2, ggml_v2_quantize_row_q5_1_v2_reference, 32, 24 },
        { "q8_0_v2", ggml_v2_quantize_q8_0_v2, ggml_v2_quantize_row_q8_0_reference, 32, 36 },
    };
    // Three rows of 96 values, a length that both 32 and 16 divide, so every row ends on a block
    // boundary in each format.
    const int k = 96, n = 3 * k;
    const std::vector<float> x = v2_random_row(n, 21);
    // Both switch positions must give the same bytes, since the layout belongs to the function
    // called and not to the switch.
    for (int sw = 0; sw < 2; sw++) {
        SetQuantsUnshuffled(sw);
        for (const Case & c : cases) {
            SCOPED_TRACE(c.name);
            std::vector<uint8_t> got(n / c.qk * c.bytes), want(got.size());
            Hist h = {};
            EXPECT_EQ(c.api(x.data(), got.data(), n, k, h.data()), got.size());
            // Dividing before multiplying turns a value index into a byte offset: for q4_2, row
            // start 96 is block 6 and byte 60.
            for (int r = 0; r < n; r += k) c.row(x.data() + r, want.data() + r / c.qk * c.bytes, k);
            EXPECT_EQ(got, want);
            int64_t total = 0;
            for (int64_t v : h) total += v;
            // Each value is counted exactly once over all rows, whatever bin it lands in.
            EXPECT_EQ(total, n);
        }
    }
    // The switch outlasts this test, so it is set to 0 for those that run later in the same
    // process.
    SetQuantsUnshuffled(0);
}

// A 5-bit code falls into bin code / 2, its fifth bit read where the layout
// keeps the value's own bit.
TEST_F(V2QuantizeApi, FiveBitCodesAreHalved) {
    float x[32];
    for (float & v : x) v = -5.0f; // code 11: bin 5
    x[0]  = -16.0f;                // code 0:  bin 0
    x[3]  = 1.0f;                  // code 17: bin 8 (nibble 1, fifth bit set)
    x[19] = 2.0f;                  // code 18: bin 9
    for (auto f : { ggml_v2_quantize_q5_0, ggml_v2_quantize_q5_0_v2 }) {
        ggml_v2_block_q5_0 b;
        Hist h = {};
        EXPECT_EQ(f(x, &b, 32, 32, h.data()), 22u);
        Hist want = {};
        // 29 is what remains of the 32 values after the three set by hand. Without the fifth bit,
        // codes 17 and 18 would drop to bins 0 and 1.
        want[0] = 1; want[5] = 29; want[8] = 1; want[9] = 1;
        EXPECT_EQ(h, want);
    }
    // q5_1: min -16, max 2, d = 18/31; codes 0, 31 and the rest
    for (auto f : { ggml_v2_quantize_q5_1, ggml_v2_quantize_q5_1_v2 }) {
        ggml_v2_block_q5_1 b;
        Hist h = {};
        EXPECT_EQ(f(x, &b, 32, 32, h.data()), 24u);
        // Only -16 gives code 0. The value 1 becomes 17 · 31 / 18 + 0.5, cut to 29, which is bin
        // 14, so bin 15 holds just the maximum.
        EXPECT_EQ(h[0], 1);
        EXPECT_EQ(h[15], 1); // code 31
    }
}

// The bin is code / 16 + 8 with the quotient cut toward zero: 127 goes to 15, -16 to 7 and -127 to
// 1. Bin 8 is therefore nearly twice as wide as its neighbours, taking -15 to 15.
TEST_F(V2QuantizeApi, Q8CodesBinBySixteenthsTowardZero) {
    float x[32] = {};
    x[0] = 127.0f; // d = 1: codes equal the values
    x[1] = -16.0f;
    x[2] = -15.0f;
    x[3] = 15.0f;
    x[4] = 16.0f;
    x[5] = -127.0f;
    Hist h = {};
    ggml_v2_block_q8_0 b;
    EXPECT_EQ(ggml_v2_quantize_q8_0(x, &b, 32, 32, h.data()), 36u);
    Hist want = {};
    // Bin 8 gets the 26 zeros together with -15 and 15. Rounding the quotient down instead would
    // move -15 to bin 7.
    want[15] = 1; want[7] = 1; want[9] = 1; want[1] = 1; want[8] = 28;
    EXPECT_EQ(h, want);
}

TEST_F(V2QuantizeApi, ChunksStartAtTheirBlock) {
    const std::vector<float> x = v2_random_row(96, 8);
    std::vector<uint8_t> y(60, 0xEE), want(60, 0xEE);
    Hist h = {};
    // Value 48 is block 3 of a 16-value type, so output begins at byte 30. The return value counts
    // the bytes of this chunk alone, not the end position.
    EXPECT_EQ(ggml_v2_quantize_chunk_v2(GGML_V2_TYPE_Q4_2, x.data(), y.data(), 48, 48, h.data()), 30u);
    ggml_v2_quantize_row_q4_2_v2_reference(x.data() + 48, want.data() + 30, 48);
    // Comparing the whole buffer also proves that the 30 bytes before the chunk kept their 0xEE.
    EXPECT_EQ(y, want);
    EXPECT_EQ(h[0] + h[1] + h[2] + h[3] + h[4] + h[5] + h[6] + h[7] + h[8] + h[9] + h[10] + h[11] + h[12] + h[13] +
                  h[14] + h[15], 48);

    std::vector<uint8_t> z(36 * 3, 0xEE), zwant(36 * 3, 0xEE);
    // Start 64 is block 2 of a 32-value type, byte 72 of the output.
    EXPECT_EQ(ggml_v2_quantize_chunk(GGML_V2_TYPE_Q8_0, x.data(), z.data(), 64, 32, h.data()), 36u);
    ggml_v2_quantize_row_q8_0_reference(x.data() + 64, zwant.data() + 72, 32);
    EXPECT_EQ(z, zwant);
}

TEST_F(V2QuantizeApi, TypesOutsideTheLayoutWriteNothing) {
    const std::vector<float> x = v2_random_row(64, 9);
    // Pairs a chunk function with a type it does not handle: q4_2 and q4_3 are refused by the
    // unshuffled one, the dot partners q8_1 and q8_1b and the plain float types by the function
    // they are listed with.
    const std::pair<size_t (*)(int, const float *, void *, int, int, int64_t *), enum ggml_v2_type> cases[] = {
        { ggml_v2_quantize_chunk, GGML_V2_TYPE_Q4_2 },    { ggml_v2_quantize_chunk, GGML_V2_TYPE_Q4_3 },
        { ggml_v2_quantize_chunk, GGML_V2_TYPE_Q8_1 },    { ggml_v2_quantize_chunk, GGML_V2_TYPE_F16 },
        { ggml_v2_quantize_chunk_v2, GGML_V2_TYPE_Q8_1B }, { ggml_v2_quantize_chunk_v2, GGML_V2_TYPE_Q8_1 },
        { ggml_v2_quantize_chunk_v2, GGML_V2_TYPE_F32 },
    };
    for (const auto & c : cases) {
        std::vector<uint8_t> y(64, 0xEE);
        Hist h = {};
        // A return of 0 is the only sign of refusal; the process goes on, unlike with a misaligned
        // start.
        EXPECT_EQ(c.first(c.second, x.data(), y.data(), 0, 64, h.data()), 0u) << c.second;
        EXPECT_EQ(y, std::vector<uint8_t>(64, 0xEE));
        EXPECT_EQ(h, Hist{});
    }
}

TEST_F(V2QuantizeApi, MisalignedChunkStartIsFatal) {
    const std::vector<float> x = v2_random_row(128, 10);
    std::vector<uint8_t> y(256);
    Hist h = {};
    // 48 is a multiple of 16 but not of 32, so the same start that suits q4_2 stops q4_0.
    // EXPECT_DEATH runs the call in a child process, so the test itself carries on to the next
    // case.
    EXPECT_DEATH(ggml_v2_quantize_chunk(GGML_V2_TYPE_Q4_0, x.data(), y.data(), 48, 32, h.data()),
                 v2_assert_regex("start % QK4_0 == 0"));
    EXPECT_DEATH(ggml_v2_quantize_chunk(GGML_V2_TYPE_Q5_1, x.data(), y.data(), 8, 32, h.data()),
                 v2_assert_regex("start % QK5_1 == 0"));
    EXPECT_DEATH(ggml_v2_quantize_chunk_v2(GGML_V2_TYPE_Q4_3, x.data(), y.data(), 8, 16, h.data()),
                 v2_assert_regex("start % QK4_3 == 0"));
}

} // namespace
