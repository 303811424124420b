/*
 * Each gpt2_fx_build overload copies the reference's shape into the model's hparams, has that
 * generation's build function create the tensors, then fills them by name through gpt2_fx_store.
 * The build call learns the layer and width sizes only from hparams, so these are set first. The
 * ASSERT macros return from the overload alone, so a caller continues after a failure.
 */
#pragma once

// Models of the three generations built in memory from a reference model's
// weights (no file involved), for the evaluation tests, beside the files of
// gpt2-files.h.

#include "gpt-vocab.h"
#include "gpt2-files.h"
#include "gpt2-impl.h"
#include "gpt2-reference.h"

#include <gtest/gtest.h>

#include <cstring>

// Expects an F32 or F16 destination with room for v.size() values: whatever is not half gets four
// bytes per value.
inline void gpt2_fx_store(void * data, bool half, const std::vector<float> & v) {
    if (half) {
        uint16_t * d = (uint16_t *) data;
        for (size_t i = 0; i < v.size(); i++) {
            d[i] = _cvtss_sh(v[i], 0);
        }
    } else {
        memcpy(data, v.data(), v.size() * sizeof(float));
    }
}

template <typename H>
inline void gpt2_fx_set_hparams(H & hp, const gpt2_ref_shape & s) {
    hp.n_vocab = s.n_vocab;
    hp.n_ctx   = s.n_ctx;
    hp.n_embd  = s.n_embd;
    hp.n_head  = s.n_head;
    hp.n_layer = s.n_layer;
}

inline void gpt2_fx_build(gpt2_model & model, const gpt2_ref_model & ref, enum ggml_type wtype) {
    gpt2_fx_set_hparams(model.hparams, ref.shape);
    // The build's printed output is captured and dropped; googletest allows one stdout capture at
    // a time, so callers must not hold one here.
    testing::internal::CaptureStdout();
    ASSERT_TRUE(gpt2_model_build(model, wtype, ref.shape.n_ctx, "test"));
    testing::internal::GetCapturedStdout();
    for (auto & kv : model.tensors) {
        ASSERT_EQ((size_t) ggml_nelements(kv.second), ref.w.at(kv.first).size()) << kv.first;
        gpt2_fx_store(kv.second->data, kv.second->type == GGML_TYPE_F16, ref.w.at(kv.first));
    }
}

inline void gpt2_fx_build(gpt2_v2_model & model, const gpt2_ref_model & ref, enum ggml_v2_type wtype) {
    gpt2_fx_set_hparams(model.hparams, ref.shape);
    testing::internal::CaptureStdout();
    ASSERT_TRUE(gpt2_v2_model_build(model, wtype, "test"));
    testing::internal::GetCapturedStdout();
    for (auto & kv : model.tensors) {
        ASSERT_EQ((size_t) ggml_v2_nelements(kv.second), ref.w.at(kv.first).size()) << kv.first;
        gpt2_fx_store(kv.second->data, kv.second->type == GGML_V2_TYPE_F16, ref.w.at(kv.first));
    }
}

inline void gpt2_fx_build(gpt2_v1_model & model, const gpt2_ref_model & ref) {
    gpt2_fx_set_hparams(model.hparams, ref.shape);
    testing::internal::CaptureStdout();
    ASSERT_TRUE(gpt2_v1_model_build(model, ref.shape.n_ctx, "test"));
    testing::internal::GetCapturedStdout();
    for (auto & kv : model.tensors) {
        // The count check below cannot catch a wrong orientation: at n_embd 64, c_fc/w holds 16384
        // values both as [64, 256] and as [256, 64].
        const std::vector<float> v = gpt2_fx_v1_transposed(kv.first) ? ref.transposed(kv.first) : ref.w.at(kv.first);
        ASSERT_EQ((size_t) ggml_v1_nelements(kv.second), v.size()) << kv.first;
        gpt2_fx_store(kv.second->data, kv.second->type == GGML_V1_TYPE_F16, v);
    }
}
