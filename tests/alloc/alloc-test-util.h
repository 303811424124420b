#pragma once

// Shared by the allocator tests: a no_alloc context for tensor records and a
// quiet death test.

#include "alloc/alloc-impl.h"
#include "ggml-impl.h"
#include "death-tests.h"

#include <gtest/gtest.h>

#include <vector>

namespace qv_alloc {

class Fixture : public ::testing::Test {
protected:
    void SetUp() override {
        qv_no_debugger();
        struct ggml_init_params params = { 4096 * ggml_tensor_overhead() + 4 * ggml_graph_overhead(), NULL, true };
        ctx = ggml_init(params);
        ASSERT_NE(ctx, nullptr);
    }
    void TearDown() override { ggml_free(ctx); }

    // A 1-d I8 tensor: its size in bytes is n.
    struct ggml_tensor * bytes(int64_t n) { return ggml_new_tensor_1d(ctx, GGML_TYPE_I8, n); }

    struct ggml_context * ctx = nullptr;
};

// Free blocks as (offset from base, size) pairs, for comparisons.
inline std::vector<std::pair<size_t, size_t>> free_list(ggml_tallocr_t alloc) {
    std::vector<std::pair<size_t, size_t>> out;
    for (int i = 0; i < alloc->n_free_blocks; i++) {
        out.emplace_back((size_t) ((char *) alloc->free_blocks[i].addr - (char *) alloc->base), alloc->free_blocks[i].size);
    }
    return out;
}

} // namespace qv_alloc
