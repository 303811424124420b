#pragma once

// The size-only dry run that sizes every tensor context of the runtime before
// it is created: a description of each tensor to come and the totals of
// objects, pool record bytes and scratch bytes they will take. The sums only
// have to be large enough; rwkv_ggml_context adds reserves on top.

#include "ggml.h"

#include <cstdint>

struct rwkv_future_tensor {
    enum ggml_type type;
    uint64_t       width;
    uint64_t       height;

    // Data bytes of a tensor of this type and extents: width x height x type
    // size / block size, the product first (the size rule of model records).
    static uint64_t size(enum ggml_type type, uint64_t width, uint64_t height);
    uint64_t        size() const { return size(type, width, height); }
};

// Byte size of one tensor record and of one pool object header of this
// library, as the dry run counts them.
uint64_t rwkv_tensor_record_size(void);
uint64_t rwkv_object_header_size(void);

struct rwkv_future_ctx {
    uint64_t object_count  = 0;
    uint64_t record_bytes  = 0;
    uint64_t scratch_bytes = 0;
    // Tensors counted, whatever their kind: a graph built from them has at
    // most this many nodes of its own.
    uint64_t tensor_count  = 0;

    // The description alone; nothing is counted.
    rwkv_future_tensor declare(enum ggml_type type, uint64_t width, uint64_t height = 1);

    // A tensor with data of its own: one record, and its data rounded up to 16
    // bytes, in scratch or in the pool.
    rwkv_future_tensor alloc(enum ggml_type type, uint64_t width, uint64_t height = 1, bool use_scratch = true);

    // What the graph builder's other kinds of tensors cost: a result computed
    // in place or a copy into an existing tensor; a view; an in-place
    // one-dimensional set; a custom element operation with its new result.
    void add_in_place();
    void add_view();
    void add_set_1d_inplace();
    void add_custom(const rwkv_future_tensor & result);
};
