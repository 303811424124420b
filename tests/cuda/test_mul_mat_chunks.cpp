// The column chunks of the multi-device matrix product: widths, streams and
// the streams the main device waits for, and the q8_1 column padding.

#include "ggml-cuda-impl.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

struct chunk { int64_t col_0, ncols; int stream; };

std::vector<chunk> chunks_of(int64_t ne11, bool split, int used_devices) {
    std::vector<chunk> out;
    const int64_t stride = ggml_cuda_mul_mat_col_stride(ne11, split, used_devices);
    for (int64_t c = 0; c < ne11; c += stride) {
        out.push_back({ c, c + stride > ne11 ? ne11 - c : stride, ggml_cuda_mul_mat_chunk_stream(c, stride, split) });
    }
    return out;
}

TEST(CudaMulMatChunks, SplitOverTwoDevicesRunsChunksOf128OnSuccessiveStreams) {
    const std::vector<chunk> c = chunks_of(300, true, 2);
    ASSERT_EQ(c.size(), 3u);
    const chunk want[] = { { 0, 128, 0 }, { 128, 128, 1 }, { 256, 44, 2 } };
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(c[i].col_0, want[i].col_0);
        EXPECT_EQ(c[i].ncols, want[i].ncols);
        EXPECT_EQ(c[i].stream, want[i].stream);
    }
    EXPECT_EQ(ggml_cuda_mul_mat_streams_waited(300), 3);
}

TEST(CudaMulMatChunks, StreamsWrapAfterEightAndWaitsStopAtEight) {
    const std::vector<chunk> c = chunks_of(128 * 10 + 1, true, 3);
    ASSERT_EQ(c.size(), 11u);
    EXPECT_EQ(c[7].stream, 7);
    EXPECT_EQ(c[8].stream, 0);
    EXPECT_EQ(c[10].stream, 2);
    EXPECT_EQ(c[10].ncols, 1);
    EXPECT_EQ(ggml_cuda_mul_mat_streams_waited(128 * 10 + 1), 8);
    EXPECT_EQ(ggml_cuda_mul_mat_streams_waited(128), 1);
}

TEST(CudaMulMatChunks, OneDeviceOrNoSplitIsOneChunkOnStreamZero) {
    const struct { bool split; int used; } cases[] = { { false, 1 }, { true, 1 }, { false, 2 } };
    for (const auto & k : cases) {
        const std::vector<chunk> c = chunks_of(512, k.split, k.used);
        ASSERT_EQ(c.size(), 1u);
        EXPECT_EQ(c[0].ncols, 512);
        EXPECT_EQ(c[0].stream, 0);
    }
}

TEST(CudaMulMatChunks, Q8_1ColumnsArePaddedTo512Values) {
    EXPECT_EQ(ggml_cuda_mul_mat_padded_cols(4000), 4096);
    EXPECT_EQ(ggml_cuda_mul_mat_padded_cols(4096), 4096);
    EXPECT_EQ(ggml_cuda_mul_mat_padded_cols(1), 512);
    EXPECT_EQ(ggml_cuda_mul_mat_padded_cols(4000) * 36 / 32, 4608);
}

// A weight of 4096 rows split at 0.5 over two devices, a GPU result: the
// main device writes rows 0..2047 into the node (ldc 4096), the other device
// its 2048 rows into a buffer of its own (ldc 2048); a host result goes to
// buffers on both.
TEST(CudaMulMatResult, LeadingDimensionAndOffsetsOfTheResult) {
    const struct {
        bool dst_gpu, main;
        int64_t row_low, row_high, i0, col_0, ldc, offset;
    } cases[] = {
        { true, true, 0, 2048, 0, 128, 4096, 128 * 4096 },
        { true, false, 2048, 4096, 0, 128, 2048, 128 * 2048 },
        { true, true, 2048, 4096, 0, 256, 4096, 256 * 4096 + 2048 },
        { false, true, 0, 2048, 0, 128, 2048, 128 * 2048 },
        { true, true, 0, 4096, 3, 0, 4096, 3 * 300 * 4096 }, // plane 3 of a product of 300 columns
    };
    for (const auto & c : cases) {
        EXPECT_EQ(ggml_cuda_mul_mat_ldc(c.dst_gpu, c.main, 4096, c.row_high - c.row_low), c.ldc);
        EXPECT_EQ(ggml_cuda_mul_mat_dst_offset(c.dst_gpu, c.main, c.i0, 300, c.col_0, 4096, c.row_low, c.row_high),
                  c.offset);
    }
}

} // namespace
