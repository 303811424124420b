// ggml_quantize_chunk: placement of chunks inside a row, the byte counts, the
// code histograms of the 32-value formats and the refused inputs.

#include "quants-test-util.h"
#include "death-tests.h"

#include <algorithm>

using qtest::QuantsTest;

namespace {

// The seed fixes the row, so calls with the same n and seed in one build give equal floats.
// normal_distribution may differ between standard libraries, which is why the tests compare
// outputs with each other and not with stored numbers.
std::vector<float> gaussian_row(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> g(0.0f, 1.0f);
    std::vector<float> x(n);
    for (auto & v : x) v = g(rng);
    return x;
}

// F32 and F16 are listed although they are not quantized, so a loop that needs a row quantizer has
// to skip them, as ChunkResultEqualsTheRowQuantizers does.
const ggml_type k_encodable[] = {
    GGML_TYPE_F32, GGML_TYPE_F16, GGML_TYPE_Q4_0, GGML_TYPE_Q4_1, GGML_TYPE_Q5_0, GGML_TYPE_Q5_1,
    GGML_TYPE_Q8_0, GGML_TYPE_Q2_K, GGML_TYPE_Q3_K, GGML_TYPE_Q4_K, GGML_TYPE_Q5_K, GGML_TYPE_Q6_K,
};

} // namespace

// Quantizing a tensor chunk by chunk, at the chunk sizes the model quantizer
// uses, must give the bytes of one whole call and the same byte total.
TEST_F(QuantsTest, ChunksAssembleTheWholeRow) {
    // 16384 values make four chunks of 4096. The chunk size is a multiple of both 32 and QK_K, so
    // each start falls on a block boundary in every listed format.
    const int n = 4 * 4096;
    const std::vector<float> x = gaussian_row(n, 5);
    for (ggml_type t : k_encodable) {
        const size_t bytes = ggml_row_size(t, n);
        // The two fills differ, so a byte that neither path writes shows up as a mismatch. The 16
        // extra bytes give room for a guard after the row.
        std::vector<uint8_t> whole(bytes + 16, 0xAA), chunked(bytes + 16, 0x55);
        int64_t h_whole[16] = {}, h_chunked[16] = {};
        EXPECT_EQ(ggml_quantize_chunk(t, x.data(), whole.data(), 0, n, h_whole), bytes) << ggml_type_name(t);
        size_t total = 0;
        for (int start = 0; start < n; start += 4096) {
            // Source and destination stay at the base of the row, and start alone selects the
            // position in both. Advancing the pointers as well would apply the offset twice.
            // h_chunked keeps adding up over the four calls.
            total += ggml_quantize_chunk(t, x.data(), chunked.data(), start, 4096, h_chunked);
        }
        EXPECT_EQ(total, bytes) << ggml_type_name(t);
        EXPECT_TRUE(std::equal(whole.begin(), whole.begin() + bytes, chunked.begin())) << ggml_type_name(t);
        EXPECT_EQ(whole[bytes], 0xAA);
        EXPECT_EQ(chunked[bytes], 0x55);
        for (int b = 0; b < 16; b++) EXPECT_EQ(h_whole[b], h_chunked[b]) << ggml_type_name(t) << " bin " << b;
    }
}

TEST_F(QuantsTest, ChunkResultEqualsTheRowQuantizers) {
    const std::vector<float> x = gaussian_row(2 * QK_K, 6);
    for (ggml_type t : k_encodable) {
        const ggml_type_traits_t tr = ggml_internal_get_type_traits(t);
        if (!tr.is_quantized) continue;
        std::vector<uint8_t> a(ggml_row_size(t, x.size())), b(a.size());
        // With a null hist the call must still produce the full encoding, just without counting.
        ggml_quantize_chunk(t, x.data(), a.data(), 0, (int) x.size(), NULL);
        tr.from_float_reference(x.data(), b.data(), (int) x.size());
        EXPECT_EQ(a, b) << ggml_type_name(t);
    }
}

TEST_F(QuantsTest, F32ChunkLandsAtItsElements) {
    const std::vector<float> x = { 0, 1, 2, 3, 4, 5, 6, 7, 8, 9 };
    std::vector<float> dst(10, -1.0f);
    int64_t hist[16] = {};
    // Elements 5..7 go to dst[5..7]. The result is the size of this chunk, 3 * 4 = 12 bytes, not
    // the end offset of 32.
    EXPECT_EQ(ggml_quantize_chunk(GGML_TYPE_F32, x.data(), dst.data(), 5, 3, hist), 12u);
    const std::vector<float> expect = { -1, -1, -1, -1, -1, 5, 6, 7, -1, -1 };
    EXPECT_EQ(dst, expect);
}

TEST_F(QuantsTest, EmptyChunksAndUnencodableTypesWriteNothing) {
    const std::vector<float> x = gaussian_row(QK_K, 7);
    // These types are refused by returning 0 rather than by aborting, so the loop can run through
    // them in one process.
    const ggml_type none[] = { GGML_TYPE_Q8_1, GGML_TYPE_Q8_K, GGML_TYPE_IQ2_XXS, GGML_TYPE_I8, GGML_TYPE_I16, GGML_TYPE_I32 };
    std::vector<uint8_t> dst(2048, 0xAA);
    int64_t hist[16] = {};
    for (ggml_type t : none) {
        EXPECT_EQ(ggml_quantize_chunk(t, x.data(), dst.data(), 0, QK_K, hist), 0u) << ggml_type_name(t);
    }
    for (ggml_type t : k_encodable) {
        // Here the type is encodable and only n is 0. Both loops share dst and hist, so the checks
        // after them catch a stray write from either.
        EXPECT_EQ(ggml_quantize_chunk(t, x.data(), dst.data(), 0, 0, hist), 0u) << ggml_type_name(t);
    }
    EXPECT_TRUE(std::all_of(dst.begin(), dst.end(), [](uint8_t b) { return b == 0xAA; }));
    for (int b = 0; b < 16; b++) EXPECT_EQ(hist[b], 0);
}

// Each bin rule, checked against the codes read back from the blocks.
TEST_F(QuantsTest, HistogramsCountTheStoredCodes) {
    const int n = 8 * QK8_0;
    const std::vector<float> x = gaussian_row(n, 8);

    for (ggml_type t : { GGML_TYPE_Q4_0, GGML_TYPE_Q4_1, GGML_TYPE_Q5_0, GGML_TYPE_Q5_1, GGML_TYPE_Q8_0 }) {
        std::vector<uint8_t> q(ggml_row_size(t, n));
        int64_t hist[16] = {};
        hist[3] = 1000; // counters are added to, never reset
        ggml_quantize_chunk(t, x.data(), q.data(), 0, n, hist);
        int64_t expect[16] = {};
        expect[3] = 1000;
        for (int ib = 0; ib < n / 32; ib++) {
            const uint8_t * blk = q.data() + ib * ggml_type_size(t);
            for (int j = 0; j < 32; j++) {
                int bin = 0;
                switch (t) {
                    case GGML_TYPE_Q4_0:
                    case GGML_TYPE_Q4_1: {
                        // The q4_0 header is one half float, the q4_1 header two. Values j and j +
                        // 16 share a byte, so value 20 is the high nibble of qs[4].
                        const uint8_t * qs = blk + (t == GGML_TYPE_Q4_0 ? 2 : 4);
                        bin = j < 16 ? (qs[j] & 15) : (qs[j - 16] >> 4);
                    } break;
                    case GGML_TYPE_Q5_0:
                    case GGML_TYPE_Q5_1: {
                        // In the 5-bit formats four bytes of high bits, one bit per value, sit
                        // between the header and the nibbles.
                        const uint8_t * qh = blk + (t == GGML_TYPE_Q5_0 ? 2 : 4);
                        const uint8_t * qs = qh + 4;
                        const uint32_t h = quants_load_u32(qh);
                        const int lo = j < 16 ? (qs[j] & 15) : (qs[j - 16] >> 4);
                        // Codes 0..31 are halved to fit 16 bins. A low nibble of 6 with its high
                        // bit set is code 22, which goes to bin 11.
                        bin = (lo | (int) ((h >> j) & 1) << 4) >> 1;
                    } break;
                    default: {
                        const int8_t c = (int8_t) blk[2 + j];
                        // Division truncates toward zero, so codes -15..15 all land in bin 8,
                        // while -127 goes to bin 1 and 127 to bin 15. A right shift would put -1
                        // in bin 7 instead.
                        bin = c / 16 + 8;
                    } break;
                }
                expect[bin]++;
            }
        }
        int64_t total = 0;
        for (int b = 0; b < 16; b++) {
            EXPECT_EQ(hist[b], expect[b]) << ggml_type_name(t) << " bin " << b;
            total += hist[b];
        }
        // Each of the n values is counted exactly once on top of the 1000 that was there before.
        EXPECT_EQ(total, 1000 + n) << ggml_type_name(t);
    }
}

TEST_F(QuantsTest, Q8ZeroBlockFillsTheMiddleBinAndKTypesLeaveHistAlone) {
    const std::vector<float> zeros(QK_K, 0.0f);
    std::vector<uint8_t> q(ggml_row_size(GGML_TYPE_Q8_0, QK_K));
    int64_t hist[16] = {};
    // Only 32 values are encoded, so a single block is counted although q has room for more. Every
    // code is 0, and 0 / 16 + 8 gives bin 8.
    ggml_quantize_chunk(GGML_TYPE_Q8_0, zeros.data(), q.data(), 0, 32, hist);
    for (int b = 0; b < 16; b++) EXPECT_EQ(hist[b], b == 8 ? 32 : 0);

    const std::vector<float> x = gaussian_row(QK_K, 9);
    std::vector<uint8_t> k(sizeof(block_q2_K));
    int64_t hk[16] = {};
    EXPECT_EQ(ggml_quantize_chunk(GGML_TYPE_Q2_K, x.data(), k.data(), 0, QK_K, hk), sizeof(block_q2_K));
    for (int b = 0; b < 16; b++) EXPECT_EQ(hk[b], 0);
}

TEST_F(QuantsTest, MisalignedChunksAreFatal) {
    qv_no_debugger();
    const std::vector<float> x = gaussian_row(4 * QK_K, 10);
    // Four bytes per value is enough for F32, the widest type used here.
    std::vector<uint8_t> q(4 * QK_K * 4);
    int64_t hist[16] = {};
    // EXPECT_DEATH matches the text of the failed assertion, so rewording a condition breaks these
    // checks. Here n is a whole block and start is half of one, which leaves only the start check
    // to fail.
    EXPECT_DEATH(ggml_quantize_chunk(GGML_TYPE_Q4_0, x.data(), q.data(), 16, 32, hist), "start % QK4_0 == 0");
    EXPECT_DEATH(ggml_quantize_chunk(GGML_TYPE_Q8_0, x.data(), q.data(), 8, 32, hist), "start % QK8_0 == 0");
    EXPECT_DEATH(ggml_quantize_chunk(GGML_TYPE_Q4_K, x.data(), q.data(), 128, 256, hist), "start % QK_K == 0");
    // Start is aligned this time, and n = 320 is not a multiple of 256, so the length check must
    // fire.
    EXPECT_DEATH(ggml_quantize_chunk(GGML_TYPE_Q6_K, x.data(), q.data(), 256, 256 + 64, hist), "n % QK_K == 0");
    EXPECT_DEATH(ggml_quantize_chunk(GGML_TYPE_Q4_0, x.data(), q.data(), 0, 70, hist), "n % QK4_0 == 0");
    EXPECT_DEATH(ggml_quantize_chunk(GGML_TYPE_F32, x.data(), q.data(), 0, -4, hist), "n >= 0");
}
