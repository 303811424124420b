#pragma once

// The allocator records, shared by the single-buffer allocator, the graph walk
// and the combined front.

#include "ggml-alloc.h"
#include "backend/ggml-backend-impl.h"

// Fatal checks of the allocators report "ggml-alloc" as their source.
#define GGML_ALLOC_ASSERT(x)                                                   \
    do {                                                                       \
        if (!(x)) {                                                            \
            ggml_assert_fail("ggml-alloc", __LINE__, #x);                      \
        }                                                                      \
    } while (0)

#define MAX_FREE_BLOCKS 256

struct free_block {
    void * addr;
    size_t size;
};

// Free ranges of one buffer, ordered by address, never overlapping or touching
// (touching ranges are merged on release). The last one is the tail of the
// buffer and is taken only when no other range fits.
struct ggml_tallocr {
    ggml_backend_buffer_t buffer;
    bool   buffer_owned;
    void * base;
    size_t alignment;

    int n_free_blocks;
    struct free_block free_blocks[MAX_FREE_BLOCKS];

    size_t max_size; // highest end offset from base of any placement

    bool measure;
};

struct ggml_gallocr_counts {
    int n_children; // node-source links still to be placed that read the tensor
    int n_views;    // views and in-place results still sharing its memory
};

struct ggml_gallocr {
    ggml_tallocr_t talloc; // the walk's allocator, or NULL to use hash_allocs per slot

    struct ggml_hash_set         hash_set;
    struct ggml_gallocr_counts * hash_values;
    size_t                       hash_values_size;
    ggml_tallocr_t *             hash_allocs;

    int * parse_seq;
    int   parse_seq_len;
};

struct ggml_allocr {
    ggml_tallocr_t talloc;
    ggml_gallocr_t galloc;
};

// The aligned size of the tensor's allocation in the allocator's buffer.
size_t ggml_tallocr_tensor_alloc_size(ggml_tallocr_t alloc, struct ggml_tensor * tensor);
// Returns a tensor's range to the free list (tensors of other buffers are left alone).
void ggml_tallocr_release_tensor(ggml_tallocr_t alloc, struct ggml_tensor * tensor);
