#pragma once

// Placement of tensors in backend buffers. A tallocr hands out ranges of one
// buffer by best fit; a gallocr walks a graph in evaluation order, lets nodes
// take over the memory of sources nothing else reads, and returns memory as
// soon as its last reader is placed. Run against a measuring tallocr the same
// walk reports how large a buffer the graph needs.
//
// Threading: an allocator is used by one thread at a time. Every failure
// (a buffer too small, more than 256 free ranges) is fatal.

#include "ggml.h"
#include "ggml-backend.h"

typedef struct ggml_tallocr * ggml_tallocr_t;
typedef struct ggml_gallocr * ggml_gallocr_t;

// ---------------------------------------------------------------------------
// Single-buffer allocator

// Over caller memory (which must outlive the allocator and stays the caller's).
GGML_API ggml_tallocr_t ggml_tallocr_new(void * data, size_t size, size_t alignment);
// Hands out addresses of a fake range that must never be read or written; only
// the peak (ggml_tallocr_max_size) is meaningful.
GGML_API ggml_tallocr_t ggml_tallocr_new_measure(size_t alignment);
// Over an existing buffer, which stays the caller's.
GGML_API ggml_tallocr_t ggml_tallocr_new_from_buffer(ggml_backend_buffer_t buffer);
// Over a new buffer of the backend, owned (freed with the allocator).
GGML_API ggml_tallocr_t ggml_tallocr_new_from_backend(ggml_backend_t backend, size_t size);
// Measuring, with addresses counted from a 1-byte buffer of the backend.
GGML_API ggml_tallocr_t ggml_tallocr_new_measure_from_backend(ggml_backend_t backend);

GGML_API ggml_backend_buffer_t ggml_tallocr_get_buffer(ggml_tallocr_t talloc);
// NULL does nothing; frees the buffer when the allocator owns it.
GGML_API void   ggml_tallocr_free(ggml_tallocr_t talloc);
GGML_API bool   ggml_tallocr_is_measure(ggml_tallocr_t talloc);
// Back to one free range; the peak is kept.
GGML_API void   ggml_tallocr_reset(ggml_tallocr_t talloc);
// Places a tensor that has no data and is not a view; out of space is fatal.
GGML_API void   ggml_tallocr_alloc(ggml_tallocr_t talloc, struct ggml_tensor * tensor);
// Highest end offset of any placement since creation.
GGML_API size_t ggml_tallocr_max_size(ggml_tallocr_t talloc);

// ---------------------------------------------------------------------------
// Graph allocator

GGML_API ggml_gallocr_t ggml_gallocr_new(void);
// NULL does nothing.
GGML_API void   ggml_gallocr_free(ggml_gallocr_t galloc);
// Order of the walk: node indices, -1 marking where the parents of the nodes
// listed since the previous -1 are released. n = 0 restores node order. list is copied.
GGML_API void   ggml_gallocr_set_parse_seq(ggml_gallocr_t galloc, const int * list, int n);
// Places every tensor of graph that has no data; returns ggml_tallocr_max_size(talloc).
GGML_API size_t ggml_gallocr_alloc_graph(ggml_gallocr_t galloc, ggml_tallocr_t talloc, struct ggml_cgraph * graph);
// As above with the caller's hash set (at least n_nodes + n_leafs slots, kept
// by the caller) and one allocator per slot of it.
GGML_API void   ggml_gallocr_alloc_graph_n(ggml_gallocr_t galloc, struct ggml_cgraph * graph, struct ggml_hash_set hash_set,
                                           ggml_tallocr_t * hash_node_talloc);

// ---------------------------------------------------------------------------
// Both in one: each function forwards to the matching one above.

typedef struct ggml_allocr * ggml_allocr_t;

GGML_API ggml_allocr_t ggml_allocr_new(void * data, size_t size, size_t alignment);
GGML_API ggml_allocr_t ggml_allocr_new_measure(size_t alignment);
GGML_API ggml_allocr_t ggml_allocr_new_from_buffer(ggml_backend_buffer_t buffer);
GGML_API ggml_allocr_t ggml_allocr_new_from_backend(ggml_backend_t backend, size_t size);
GGML_API ggml_allocr_t ggml_allocr_new_measure_from_backend(ggml_backend_t backend);

GGML_API ggml_backend_buffer_t ggml_allocr_get_buffer(ggml_allocr_t alloc);
GGML_API void   ggml_allocr_set_parse_seq(ggml_allocr_t alloc, const int * list, int n);
// NULL does nothing.
GGML_API void   ggml_allocr_free(ggml_allocr_t alloc);
GGML_API bool   ggml_allocr_is_measure(ggml_allocr_t alloc);
GGML_API void   ggml_allocr_reset(ggml_allocr_t alloc);
GGML_API void   ggml_allocr_alloc(ggml_allocr_t alloc, struct ggml_tensor * tensor);
GGML_API size_t ggml_allocr_alloc_graph(ggml_allocr_t alloc, struct ggml_cgraph * graph);
GGML_API size_t ggml_allocr_max_size(ggml_allocr_t alloc);

// Placing all tensors of a context in one buffer belongs to the backend layer
// (ggml_backend_alloc_ctx_tensors, ggml-backend.h); it needs no allocator.
