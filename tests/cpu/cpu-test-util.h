/*
 * Lets a test build ggml tensors in its own context, run the graph that leads to one of them on
 * the CPU, and read the outcome back as floats. The fixture opens a context before each test and
 * frees it afterwards, so tensors made in it must not be used beyond the test body. Inputs are
 * filled first, then compute runs the graph, and only then do the readers see results.
 */
#pragma once

// Small fixture for the CPU execution tests: a context, a graph around one
// result tensor, and a computation with a caller-owned work buffer.

#include "ggml-impl.h"
#include "death-tests.h"

#include <gtest/gtest.h>

#include <random>
#include <stdint.h>
#include <string.h>
#include <vector>

namespace qv_cpu {

inline int compute(struct ggml_context * ctx, struct ggml_tensor * result, int n_threads) {
    struct ggml_cgraph * gf = ggml_new_graph(ctx);
    ggml_build_forward_expand(gf, result);
    struct ggml_cplan plan = ggml_graph_plan(gf, n_threads);
    // The plan states how many bytes it needs but does not allocate them. The vector has to live
    // until ggml_graph_compute returns.
    std::vector<uint8_t> work(plan.work_size);
    plan.work_data = work.empty() ? NULL : work.data();
    return ggml_graph_compute(gf, &plan);
}

inline void fill_uniform(struct ggml_tensor * t, uint32_t seed, float lo = -2.0f, float hi = 2.0f) {
    // The generator restarts on each call, so two tensors filled with the same seed and range
    // start with the same sequence.
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(lo, hi);
    const int64_t n = ggml_nelements(t);
    GGML_ASSERT(ggml_is_contiguous(t));
    if (t->type == GGML_TYPE_F32) {
        float * d = (float *) t->data;
        for (int64_t i = 0; i < n; ++i) d[i] = dist(rng);
    } else if (t->type == GGML_TYPE_F16) {
        ggml_fp16_t * d = (ggml_fp16_t *) t->data;
        for (int64_t i = 0; i < n; ++i) d[i] = ggml_fp32_to_fp16(dist(rng));
    } else {
        GGML_ASSERT(false);
    }
}

inline struct ggml_tensor * f32_tensor(struct ggml_context * ctx, std::vector<int64_t> ne, std::vector<float> values) {
    struct ggml_tensor * t = ggml_new_tensor(ctx, GGML_TYPE_F32, (int) ne.size(), ne.data());
    // The memcpy below fills the whole tensor, so a wrong count would read past the vector or
    // leave elements unset.
    GGML_ASSERT((int64_t) values.size() == ggml_nelements(t));
    memcpy(t->data, values.data(), values.size()*sizeof(float));
    return t;
}

inline std::vector<float> values(const struct ggml_tensor * t) {
    GGML_ASSERT(t->type == GGML_TYPE_F32 && ggml_is_contiguous(t));
    const float * d = (const float *) t->data;
    return std::vector<float>(d, d + ggml_nelements(t));
}

// Element (i0, i1, i2, i3) of any F32/F16 tensor as float, through its strides.
inline float at(const struct ggml_tensor * t, int64_t i0, int64_t i1 = 0, int64_t i2 = 0, int64_t i3 = 0) {
    const char * p = (const char *) t->data + i0*t->nb[0] + i1*t->nb[1] + i2*t->nb[2] + i3*t->nb[3];
    if (t->type == GGML_TYPE_F32) return *(const float *) p;
    if (t->type == GGML_TYPE_F16) return ggml_fp16_to_fp32(*(const ggml_fp16_t *) p);
    GGML_ASSERT(false);
}

class Fixture : public testing::Test {
protected:
    void SetUp() override {
        qv_no_debugger();
        // 64 MiB for all tensors and graphs made in ctx. Nothing is released before TearDown, so
        // loops over many cases add up.
        struct ggml_init_params p = { 64u << 20, NULL, false };
        ctx = ggml_init(p);
        ASSERT_NE(ctx, nullptr);
    }
    void TearDown() override { ggml_free(ctx); }
    struct ggml_context * ctx = nullptr;
};

} // namespace qv_cpu
