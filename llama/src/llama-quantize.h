#pragma once

// The model quantizer's per-tensor type choice, shared with its tests: the
// k-quant mixtures (more bits for value projections, the second feed-forward
// matrix and the output matrix, by position and architecture) and the
// fallbacks for rows that a block type cannot hold.

#include "llama-model.h"

#include "ggml.h"

#include <cstdint>
#include <string>

// Counters of one quantizer run; all start at 0.
struct quantize_state {
    const llama_model & model; // architecture, size class, n_layer, n_expert

    int32_t n_attention_wv       = 0; // tensors named "attn_v.weight" or "attn_qkv.weight"
    int32_t n_feed_forward_w2    = 0; // the other tensors named "ffn_down.weight"
    int32_t attention_wv_seen    = 0;
    int32_t feed_forward_w2_seen = 0;
    int32_t k_quantized_count    = 0; // got a k-quant type with rows it can hold
    int32_t fallback_count       = 0; // got a 32-value type instead of a k-quant
    int32_t f16_fallback_count   = 0; // rows fit no block of the chosen type: kept in F16

    explicit quantize_state(const llama_model & m) : model(m) {}
};

// The counter i of n like tensors marks a layer that gets more bits.
bool llama_quantize_is_sensitive(int32_t i, int32_t n);

// The element type of one tensor that is to be quantized: the mixture rule
// for ftype (skipped with single_type), then the row-length fallbacks with
// their warnings. Advances the counters of qs. Throws std::out_of_range when
// the architecture has no output tensor name.
enum ggml_type llama_quantize_tensor_type(quantize_state & qs, enum ggml_type base, llama_ftype ftype,
                                          bool single_type, const std::string & name, int64_t ne0, int64_t ne1);
