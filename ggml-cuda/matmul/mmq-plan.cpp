// The quantized matrix-matrix kernels' tile shapes by weight type and device
// class, the shared memory their tiles take and the launch of a product. The
// shapes come from the kernels' own type records, which the device code
// compiles in.

#include "ggml-cuda-impl.h"
#include "kernels/mmq.cuh"

using namespace ggml_cuda_kernels;

namespace {

// Devices of code 700 or more read T's volta constants and 610 to 699 the pascal ones, so cc = 650
// yields the pascal tile.
template <typename T>
struct ggml_cuda_mmq_shape mmq_shape_of(int cc) {
    if (cc >= 700) {
        return { T::m_volta, T::n_volta, T::w_volta };
    }
    if (cc >= 610) {
        return { T::m_pascal, T::n_pascal, T::w_pascal };
    }
    // The all-zero shape means no kernel: mmq_bytes_of turns it into 0 bytes and
    // ggml_cuda_mmq_grid_for refuses it.
    return { 0, 0, 0 };
}

template <typename T>
size_t mmq_bytes_of(int cc) {
    // A zero shape has to be caught before mmq_tile_bytes is asked for a size.
    const struct ggml_cuda_mmq_shape s = mmq_shape_of<T>(cc);
    return s.m == 0 ? 0 : (size_t) mmq_tile_bytes<T>(s.m, s.n);
}

} // namespace

// Expands to a whole switch that returns in every case and reads a variable named cc from the
// enclosing function, so it must be that function's last statement. The ten types match
// ggml_cuda_mmq_type in path.cpp; a type added only there would get the zero shape here.
#define QV_MMQ_SWITCH(type, fn, fallback)                  \
    switch (type) {                                        \
        case GGML_TYPE_Q4_0: return fn<mmq_q4_0>(cc);      \
        case GGML_TYPE_Q4_1: return fn<mmq_q4_1>(cc);      \
        case GGML_TYPE_Q5_0: return fn<mmq_q5_0>(cc);      \
        case GGML_TYPE_Q5_1: return fn<mmq_q5_1>(cc);      \
        case GGML_TYPE_Q8_0: return fn<mmq_q8_0>(cc);      \
        case GGML_TYPE_Q2_K: return fn<mmq_q2_K>(cc);      \
        case GGML_TYPE_Q3_K: return fn<mmq_q3_K>(cc);      \
        case GGML_TYPE_Q4_K: return fn<mmq_q4_K>(cc);      \
        case GGML_TYPE_Q5_K: return fn<mmq_q5_K>(cc);      \
        case GGML_TYPE_Q6_K: return fn<mmq_q6_K>(cc);      \
        default:             return fallback;              \
    }

struct ggml_cuda_mmq_shape ggml_cuda_mmq_shape_for(enum ggml_type type, int cc) {
    const struct ggml_cuda_mmq_shape none = { 0, 0, 0 };
    QV_MMQ_SWITCH(type, mmq_shape_of, none)
}

size_t ggml_cuda_mmq_shared_bytes(enum ggml_type type, int cc) {
    QV_MMQ_SWITCH(type, mmq_bytes_of, 0)
}

// Both block counts round up: 100 rows with m = 64 need 2 blocks, and row_check is set because the
// last block is only partly filled. With 128 rows there are also 2 blocks but row_check stays
// false.
struct ggml_cuda_mmq_grid ggml_cuda_mmq_grid_for(struct ggml_cuda_mmq_shape shape, int64_t row_diff, int64_t ncols) {
    GGML_ASSERT(shape.m > 0 && shape.n > 0 && shape.w > 0);
    struct ggml_cuda_mmq_grid g;
    g.blocks_x  = (int) ((row_diff + shape.m - 1) / shape.m);
    g.blocks_y  = (int) ((ncols + shape.n - 1) / shape.n);
    g.threads_y = shape.w;
    g.row_check = row_diff % shape.m != 0;
    return g;
}
