#pragma once

// Backend layer: buffers (where tensor bytes live), buffer types (how such
// memory is obtained and what it demands of tensors) and backends (who computes
// graphs), plus the CPU implementation of all three.
//
// Threading: the layer takes no locks. A buffer or backend is used by one
// thread at a time; buffer types are static and may be shared. Broken
// contracts (a transfer outside a tensor, an unplaced tensor) are fatal.

#include "ggml.h"

typedef struct ggml_backend_buft   * ggml_backend_buffer_type_t;
typedef struct ggml_backend_buffer * ggml_backend_buffer_t;
typedef struct ggml_backend        * ggml_backend_t;
typedef void                       * ggml_backend_graph_plan_t;

// ---------------------------------------------------------------------------
// Buffer types (static or long-lived; never freed by this layer)

// A new buffer of at least size bytes; the caller frees it with ggml_backend_buffer_free.
GGML_API ggml_backend_buffer_t ggml_backend_buft_alloc_buffer(ggml_backend_buffer_type_t buft, size_t size);
GGML_API size_t ggml_backend_buft_get_alignment(ggml_backend_buffer_type_t buft);
// Bytes the tensor occupies in a buffer of this type (ggml_nbytes unless the type says otherwise).
GGML_API size_t ggml_backend_buft_get_alloc_size(ggml_backend_buffer_type_t buft, struct ggml_tensor * tensor);
GGML_API bool   ggml_backend_buft_supports_backend(ggml_backend_buffer_type_t buft, ggml_backend_t backend);
// False for a type that does not say.
GGML_API bool   ggml_backend_buft_is_host(ggml_backend_buffer_type_t buft);

// ---------------------------------------------------------------------------
// Buffers

// NULL does nothing. Tensors placed in the buffer must not be used afterwards.
GGML_API void   ggml_backend_buffer_free(ggml_backend_buffer_t buffer);
// Never NULL (fatal otherwise). The CPU buffer's base is not itself aligned:
// placements align inside the buffer.
GGML_API void * ggml_backend_buffer_get_base(ggml_backend_buffer_t buffer);
GGML_API size_t ggml_backend_buffer_get_size(ggml_backend_buffer_t buffer);
// Prepares a tensor just placed in the buffer (nothing for host buffers).
GGML_API void   ggml_backend_buffer_init_tensor(ggml_backend_buffer_t buffer, struct ggml_tensor * tensor);
GGML_API size_t ggml_backend_buffer_get_alignment(ggml_backend_buffer_t buffer);
GGML_API size_t ggml_backend_buffer_get_alloc_size(ggml_backend_buffer_t buffer, struct ggml_tensor * tensor);
// Sets every byte of the buffer to value.
GGML_API void   ggml_backend_buffer_clear(ggml_backend_buffer_t buffer, uint8_t value);
GGML_API bool   ggml_backend_buffer_is_host(ggml_backend_buffer_t buffer);
GGML_API ggml_backend_buffer_type_t ggml_backend_buffer_type(ggml_backend_buffer_t buffer);

// ---------------------------------------------------------------------------
// Tensor transfers. Offsets and sizes are bytes within the tensor; a tensor
// without data or buffer, or a range outside ggml_nbytes, is fatal.

GGML_API void ggml_backend_tensor_set(struct ggml_tensor * tensor, const void * data, size_t offset, size_t size);
GGML_API void ggml_backend_tensor_get(const struct ggml_tensor * tensor, void * data, size_t offset, size_t size);
// Queued on backends that have a queue; on the others (the CPU backend) done at once.
GGML_API void ggml_backend_tensor_set_async(ggml_backend_t backend, struct ggml_tensor * tensor, const void * data, size_t offset, size_t size);
GGML_API void ggml_backend_tensor_get_async(ggml_backend_t backend, const struct ggml_tensor * tensor, void * data, size_t offset, size_t size);
// All bytes of src into dst (same type, extents and strides, else fatal); through
// host memory when neither buffer knows the other.
GGML_API void ggml_backend_tensor_copy(struct ggml_tensor * src, struct ggml_tensor * dst);

// Places a tensor without data at addr inside buffer (fatal when it does not fit).
GGML_API void ggml_backend_tensor_alloc(ggml_backend_buffer_t buffer, struct ggml_tensor * tensor, void * addr);
// Places a view in buffer at its view_src's data plus view_offs; view_src must be placed.
GGML_API void ggml_backend_view_init(ggml_backend_buffer_t buffer, struct ggml_tensor * tensor);

// ---------------------------------------------------------------------------
// Backends

// "NULL" for a NULL backend; the text lives as long as the backend kind.
GGML_API const char * ggml_backend_name(ggml_backend_t backend);
// NULL does nothing. Plans made by the backend must be freed before it.
GGML_API void         ggml_backend_free(ggml_backend_t backend);

GGML_API ggml_backend_buffer_type_t ggml_backend_get_default_buffer_type(ggml_backend_t backend);
// A buffer of the backend's default type; the caller owns it.
GGML_API ggml_backend_buffer_t ggml_backend_alloc_buffer(ggml_backend_t backend, size_t size);
GGML_API size_t ggml_backend_get_alignment(ggml_backend_t backend);

// Waits until queued work is done (nothing for backends without a queue).
GGML_API void ggml_backend_synchronize(ggml_backend_t backend);

// A plan of graph for repeated computation; it shares graph's node arrays, so
// graph must outlive it. Free it with the same backend.
GGML_API ggml_backend_graph_plan_t ggml_backend_graph_plan_create(ggml_backend_t backend, struct ggml_cgraph * graph);
GGML_API void ggml_backend_graph_plan_free(ggml_backend_t backend, ggml_backend_graph_plan_t plan);
GGML_API void ggml_backend_graph_plan_compute(ggml_backend_t backend, ggml_backend_graph_plan_t plan);
// False when the computation did not complete (an abort, for the CPU backend).
GGML_API bool ggml_backend_graph_compute(ggml_backend_t backend, struct ggml_cgraph * graph);
// Whether the backend can compute this node.
GGML_API bool ggml_backend_supports_op(ggml_backend_t backend, const struct ggml_tensor * op);

// ---------------------------------------------------------------------------
// CPU backend

// A new CPU backend (4 threads, no work buffer yet), or NULL when out of
// memory; free it with ggml_backend_free. One computation at a time.
GGML_API ggml_backend_t ggml_backend_cpu_init(void);
GGML_API bool           ggml_backend_is_cpu(ggml_backend_t backend);
// Fatal for a backend that is not a CPU backend; takes effect at the next plan or compute.
GGML_API void           ggml_backend_cpu_set_n_threads(ggml_backend_t backend_cpu, int n_threads);

// The static CPU buffer type: alignment 64, host memory; its buffers are 64
// bytes larger than asked so that a 64-aligned range of the asked size fits.
GGML_API ggml_backend_buffer_type_t ggml_backend_cpu_buffer_type(void);
// A buffer record over caller memory: freeing it releases the record only,
// data stays the caller's and must outlive the buffer.
GGML_API ggml_backend_buffer_t ggml_backend_cpu_buffer_from_ptr(void * data, size_t size);

// ---------------------------------------------------------------------------
// Context placement

// All tensors of a no_alloc context that have no data, in one new buffer of
// buft (views follow their sources). The caller owns the buffer; NULL when
// nothing needed placing. A context not in no_alloc mode is fatal.
GGML_API ggml_backend_buffer_t ggml_backend_alloc_ctx_tensors_from_buft(struct ggml_context * ctx, ggml_backend_buffer_type_t buft);
GGML_API ggml_backend_buffer_t ggml_backend_alloc_ctx_tensors(struct ggml_context * ctx, ggml_backend_t backend);

// ---------------------------------------------------------------------------
// Registry, scheduler and graph copy
//
// None of these is safe to call from two threads at once.

#define GGML_MAX_BACKENDS_REG  16
#define GGML_MAX_BACKENDS      4
#define GGML_MAX_SPLITS        256
#define GGML_MAX_SPLIT_INPUTS  16

typedef ggml_backend_t (*ggml_backend_init_fn)(const char * params, void * user_data);
typedef struct ggml_tallocr * ggml_tallocr_t; // ggml-alloc.h

// Registry: a process-wide table of backend kinds; "CPU" is entered by the
// first call of any function below but ggml_backend_register. Entries stay for
// the life of the process; names are cut to 127 characters. An index at or
// past the count is fatal.
GGML_API void   ggml_backend_register(const char * name, ggml_backend_init_fn init_fn, ggml_backend_buffer_type_t default_buffer_type,
                                      void * user_data);
GGML_API size_t ggml_backend_reg_get_count(void);
// SIZE_MAX when no entry has exactly this name.
GGML_API size_t ggml_backend_reg_find_by_name(const char * name);
// The text lives as long as the process.
GGML_API const char * ggml_backend_reg_get_name(size_t i);
GGML_API ggml_backend_buffer_type_t ggml_backend_reg_get_default_buffer_type(size_t i);
// A new buffer of the entry's default type; the caller frees it.
GGML_API ggml_backend_buffer_t ggml_backend_reg_alloc_buffer(size_t i, size_t size);
// A new backend that the caller frees with ggml_backend_free.
GGML_API ggml_backend_t ggml_backend_reg_init_backend(size_t i, const char * params);
// "NAME" or "NAME:params"; an unknown name is reported on stderr and gives NULL.
GGML_API ggml_backend_t ggml_backend_reg_init_backend_from_str(const char * backend_str);

// Scheduler: runs one graph over up to GGML_MAX_BACKENDS backends (a lower
// index is preferred), in splits of consecutive nodes on one backend, with the
// tensors that cross backends copied at the start of each split. Use:
// new -> init_measure (with the largest graph) -> graph_compute ... -> free.
// The backends stay the caller's and must outlive the scheduler.
typedef struct ggml_backend_sched * ggml_backend_sched_t;

GGML_API ggml_backend_sched_t ggml_backend_sched_new(ggml_backend_t * backends, int n_backends);
// NULL does nothing; frees the buffers the scheduler allocated.
GGML_API void ggml_backend_sched_free(ggml_backend_sched_t sched);
// Sizes one buffer per backend from a measuring pass over measure_graph, whose
// tensors are left with placeholder addresses: build a fresh graph to compute.
// May be called again (with a larger graph); earlier buffers are released.
GGML_API void ggml_backend_sched_init_measure(ggml_backend_sched_t sched, struct ggml_cgraph * measure_graph);
// Splits, places and computes graph. Sources that cross backends are replaced
// in graph by copies that live until the next split or the scheduler's release.
// Fatal when the graph is larger than the measured one, or when a node gets no
// backend (neither from the buffers of it and its sources nor from
// ggml_backend_sched_set_node_backend).
GGML_API void ggml_backend_sched_graph_compute(ggml_backend_sched_t sched, struct ggml_cgraph * graph);
// NULL for a backend the scheduler does not hold.
GGML_API ggml_tallocr_t ggml_backend_sched_get_tallocr(ggml_backend_sched_t sched, ggml_backend_t backend);
// The buffer of that backend's allocator (fatal for a foreign backend).
GGML_API ggml_backend_buffer_t ggml_backend_sched_get_buffer(ggml_backend_sched_t sched, ggml_backend_t backend);
// Runs node on backend in the next init_measure and graph_compute; the
// assignment is dropped when that computation ends.
GGML_API void ggml_backend_sched_set_node_backend(ggml_backend_sched_t sched, struct ggml_tensor * node, ggml_backend_t backend);

// Graph copy: an allocated graph duplicated onto backend, data included.
struct ggml_backend_graph_copy_result {
    ggml_backend_buffer_t buffer;          // holds the copies that own data
    struct ggml_context * ctx_allocated;   // copies that own data, and the graph
    struct ggml_context * ctx_unallocated; // copies that are views
    struct ggml_cgraph  * graph;
};

// Every tensor of graph must have data (fatal otherwise). Free the result with
// ggml_backend_graph_copy_free.
GGML_API struct ggml_backend_graph_copy_result ggml_backend_graph_copy(ggml_backend_t backend, struct ggml_cgraph * graph);
GGML_API void ggml_backend_graph_copy_free(struct ggml_backend_graph_copy_result copy);

// Return false to stop the comparison.
typedef bool (*ggml_backend_compare_callback)(int node_index, struct ggml_tensor * t1, struct ggml_tensor * t2, void * user_data);

// Computes graph (allocated for backend1) node by node on backend1 and on a
// copy for backend2, and hands each pair of results (views excepted) to callback.
GGML_API void ggml_backend_compare_graph_backend(ggml_backend_t backend1, ggml_backend_t backend2, struct ggml_cgraph * graph,
                                                 ggml_backend_compare_callback callback, void * user_data);
