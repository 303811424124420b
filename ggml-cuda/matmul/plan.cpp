// The column chunks of the multi-device matrix product: how wide they are,
// which stream each runs on and how many streams the main device waits for.

#include "ggml-cuda-impl.h"

int64_t ggml_cuda_mul_mat_padded_cols(int64_t ne10) {
    return (ne10 + MATRIX_ROW_PADDING - 1) / MATRIX_ROW_PADDING * MATRIX_ROW_PADDING;
}

int64_t ggml_cuda_mul_mat_col_stride(int64_t ne11, bool split, int used_devices) {
    return split && used_devices > 1 ? MUL_MAT_SRC1_COL_STRIDE : ne11;
}

int ggml_cuda_mul_mat_chunk_stream(int64_t src1_col_0, int64_t stride, bool split) {
    return split ? (int) ((src1_col_0 / stride) % GGML_CUDA_MAX_STREAMS) : 0;
}

int ggml_cuda_mul_mat_streams_waited(int64_t ne11) {
    const int64_t n = (ne11 + MUL_MAT_SRC1_COL_STRIDE - 1) / MUL_MAT_SRC1_COL_STRIDE;
    return (int) (n < GGML_CUDA_MAX_STREAMS ? n : GGML_CUDA_MAX_STREAMS);
}

int64_t ggml_cuda_mul_mat_ldc(bool dst_on_gpu, bool is_main_device, int64_t ne0, int64_t row_diff) {
    return dst_on_gpu && is_main_device ? ne0 : row_diff;
}

int64_t ggml_cuda_mul_mat_dst_offset(bool dst_on_gpu, bool is_main_device, int64_t i0, int64_t ne1, int64_t src1_col_0,
                                     int64_t ne0, int64_t row_low, int64_t row_high) {
    const bool in_node = dst_on_gpu && is_main_device;
    return (i0 * ne1 + src1_col_0) * ggml_cuda_mul_mat_ldc(dst_on_gpu, is_main_device, ne0, row_high - row_low) +
           (in_node ? row_low : 0);
}
