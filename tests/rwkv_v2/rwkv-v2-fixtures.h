#pragma once

// Shared by the version 100 runtime's tests: a model written to a file and
// loaded, what a failed call printed, and vectors compared against the scalar
// reference.

#include "rwkv_v2.h"
#include "rwkv-writer.h"
#include "temp-files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

// A tiny model of version 100 with these sizes and matrix type.
inline qv_rwkv_model_config rwkv_v2_config(uint32_t n_layer = 2, uint32_t matrix_type = QV_RWKV_FP32,
                                           uint32_t n_embed = 32, uint32_t seed = 7) {
    qv_rwkv_model_config cfg;
    cfg.version      = 100;
    cfg.n_vocab      = 16;
    cfg.n_embed      = n_embed;
    cfg.n_layer      = n_layer;
    cfg.ffn_key_size = 2 * n_embed;
    cfg.matrix_type  = matrix_type;
    cfg.seed         = seed;
    return cfg;
}

struct rwkv_v2_loaded {
    std::string              path;
    rwkv_v2_context *        ctx = nullptr;
    std::string              err; // what the load printed to standard error

    explicit rwkv_v2_loaded(const qv_rwkv_file & file, int n_threads = 2) : path(qv_temp_path("rwkv-v2.bin")) {
        qv_write_rwkv_file(path, file);
        load(n_threads);
    }
    explicit rwkv_v2_loaded(const std::string & existing, int n_threads = 2) : path(existing) { load(n_threads); }
    ~rwkv_v2_loaded() { rwkv_v2_free(ctx); }

    rwkv_v2_loaded(const rwkv_v2_loaded &) = delete;
    rwkv_v2_loaded & operator=(const rwkv_v2_loaded &) = delete;

    size_t n_state() const { return rwkv_v2_get_state_buffer_element_count(ctx); }
    size_t n_logits() const { return rwkv_v2_get_logits_buffer_element_count(ctx); }

private:
    void load(int n_threads) {
        testing::internal::CaptureStderr();
        ctx = rwkv_v2_init_from_file(path.c_str(), n_threads);
        err = testing::internal::GetCapturedStderr();
    }
};

// ||got - want|| / ||want|| over the elements whose reference is an ordinary
// number (the -1e30 of an untouched maximum must match as it is).
template <typename Ref>
double rwkv_v2_relative_error(const std::vector<float> & got, const std::vector<Ref> & want) {
    if (got.size() != want.size()) {
        return INFINITY;
    }
    double diff = 0, norm = 0;
    for (size_t i = 0; i < got.size(); i++) {
        const double w = (double) want[i];
        if (std::fabs(w) >= 1e20) {
            if ((double) got[i] != (double) (float) w) return INFINITY;
            continue;
        }
        diff += (got[i] - w) * (got[i] - w);
        norm += w * w;
    }
    return std::sqrt(diff / std::max(norm, 1e-30));
}
