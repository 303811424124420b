#pragma once

// Host-side pieces the two GPU units share, kept free of CUDA so that they are
// built (and tested) with or without GPU code: the device-memory pool over a
// fixed slot table, the slice table of a product, the product rules and the
// half-precision copy of the activations.

#include "ggml_v2.h"

#include <atomic>

// ---------------------------------------------------------------------------
// Device-memory pool: released buffers are kept in a fixed table of slots and
// handed out again first fit (the first slot in slot order that is large
// enough, not the best fitting one). The memory source is passed in; the
// units pass cudaMalloc / cudaFree behind their failure reports.

struct ggml_v2_cuda_buffer {
    void * ptr;  // NULL: the slot is empty
    size_t size;
};

struct ggml_v2_cuda_pool {
    struct ggml_v2_cuda_buffer * slots;
    int                          n_slots;
    std::atomic_flag *           busy; // spin flag over the slots
};

struct ggml_v2_cuda_mem {
    void * (*alloc)(size_t size); // never returns NULL (fatal instead)
    void   (*release)(void * ptr);
};

// A buffer of at least size bytes; *actual_size is what it really holds (the
// slot's size for a reused buffer, size for a new one).
void * ggml_v2_cuda_pool_take(struct ggml_v2_cuda_pool * pool, const struct ggml_v2_cuda_mem * mem, size_t size,
                              size_t * actual_size);
// Keeps {ptr, size} in the first empty slot; with every slot taken, prints
// "WARNING: cuda buffer pool full, increase MAX_CUDA_BUFFERS\n" to stderr and
// releases the buffer.
void ggml_v2_cuda_pool_give(struct ggml_v2_cuda_pool * pool, const struct ggml_v2_cuda_mem * mem, void * ptr,
                            size_t size);

// ---------------------------------------------------------------------------
// Slices of a product: the 2-D matrices of src0 are visited i03 outer, i02
// inner; slice i = i03*ne02 + i02 runs on compute stream i mod 8 with copy
// stream i mod 8 and event i mod 64.

enum {
    GGML_V2_CUDA_MAX_STREAMS = 8,
    GGML_V2_CUDA_MAX_EVENTS  = 64,
};

struct ggml_v2_cuda_slice {
    int64_t index;
    int     stream; // compute stream and copy stream
    int     event;
};

struct ggml_v2_cuda_slice ggml_v2_cuda_slice_of(int64_t ne02, int64_t i02, int64_t i03);

// ---------------------------------------------------------------------------
// Product rules

// Whether the shapes and types suit a unit: src0 f32, f16 or quantized, src1
// and dst f32, and either every side at least 32 or src0 already on the device.
bool ggml_v2_cuda_mul_mat_fits(const struct ggml_v2_tensor * src0, const struct ggml_v2_tensor * src1,
                               const struct ggml_v2_tensor * dst);

// src1's slice (i02, i03) as packed halves (rounded to nearest even) in dst:
// one run when elements and rows are packed, row by row when only the
// elements are, element by element otherwise.
void ggml_v2_cuda_src1_to_f16(const struct ggml_v2_tensor * src1, int64_t i02, int64_t i03, ggml_v2_fp16_t * dst);
