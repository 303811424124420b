#pragma once

// Shared by the computing tests of the first-generation library: filling
// tensors, running a graph, reading results.

#include "v1-test-util.h"

#include <math.h>
#include <string.h>

#include <memory>
#include <random>
#include <vector>

// A zeroed graph on the heap (about 96 KiB).
inline std::unique_ptr<struct ggml_v1_cgraph> v1_graph(struct ggml_v1_tensor * out) {
    std::unique_ptr<struct ggml_v1_cgraph> g(new struct ggml_v1_cgraph());
    ggml_v1_build_forward_expand(g.get(), out);
    return g;
}

// Builds the graph of out and computes it with n_threads.
inline void v1_compute(struct ggml_v1_context * ctx, struct ggml_v1_tensor * out, int n_threads) {
    std::unique_ptr<struct ggml_v1_cgraph> g = v1_graph(out);
    g->n_threads = n_threads;
    ggml_v1_graph_compute(ctx, g.get());
}

// Values uniform in [lo, hi), the same for the same seed.
inline std::vector<float> v1_random(size_t n, unsigned seed, float lo = -1.0f, float hi = 1.0f) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(lo, hi);
    std::vector<float> v(n);
    for (float & x : v) x = dist(rng);
    return v;
}

// A contiguous F32, F16 or 4-bit tensor of extents ne holding values (4-bit
// rows quantized row by row).
inline struct ggml_v1_tensor * v1_tensor(struct ggml_v1_context * ctx, enum ggml_v1_type type, std::vector<int32_t> ne,
                                         const std::vector<float> & values) {
    struct ggml_v1_tensor * t = ggml_v1_new_tensor(ctx, type, (int) ne.size(), ne.data());
    const int nc = t->ne[0];
    const int nr = ggml_v1_nrows(t);
    for (int r = 0; r < nr; ++r) {
        const float * x = values.data() + (size_t) r*nc;
        char * row = (char *) t->data + (size_t) r*t->nb[1];
        switch (type) {
            case GGML_V1_TYPE_F32: memcpy(row, x, nc*sizeof(float)); break;
            case GGML_V1_TYPE_F16:
                for (int i = 0; i < nc; ++i) ((ggml_v1_fp16_t *) row)[i] = ggml_v1_fp32_to_fp16(x[i]);
                break;
            case GGML_V1_TYPE_Q4_0: ggml_v1_quantize_row_q4_0(x, row, nc); break;
            case GGML_V1_TYPE_Q4_1: ggml_v1_quantize_row_q4_1(x, row, nc); break;
            default: ADD_FAILURE() << "no filling for type " << type;
        }
    }
    return t;
}

// Row r of any of the four value types, decoded to floats.
inline std::vector<float> v1_row(const struct ggml_v1_tensor * t, int r) {
    const int nc = t->ne[0];
    std::vector<float> out(nc, 0.0f);
    const char * row = (const char *) t->data + (size_t) r*t->nb[1];
    switch (t->type) {
        case GGML_V1_TYPE_F32: memcpy(out.data(), row, nc*sizeof(float)); break;
        case GGML_V1_TYPE_F16:
            for (int i = 0; i < nc; ++i) out[i] = ggml_v1_fp16_to_fp32(((const ggml_v1_fp16_t *) row)[i]);
            break;
        case GGML_V1_TYPE_Q4_0: ggml_v1_dequantize_row_q4_0(row, out.data(), nc); break;
        case GGML_V1_TYPE_Q4_1: ggml_v1_dequantize_row_q4_1(row, out.data(), nc); break;
        default: ADD_FAILURE() << "no decoding for type " << t->type;
    }
    return out;
}

// The n floats of a contiguous F32 tensor.
inline std::vector<float> v1_floats(const struct ggml_v1_tensor * t) {
    const float * p = (const float *) t->data;
    return std::vector<float>(p, p + ggml_v1_nelements(t));
}

// Bit patterns, so that NaN and -0 compare as they are stored.
inline std::vector<uint32_t> v1_bits(const std::vector<float> & v) {
    std::vector<uint32_t> out(v.size());
    if (!v.empty()) {
        memcpy(out.data(), v.data(), v.size()*sizeof(float));
    }
    return out;
}
