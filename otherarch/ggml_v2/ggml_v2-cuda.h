#pragma once

// The two GPU units of the second-generation library: the unit of the
// unshuffled layout (products, weight upload, pinned host memory) and the unit
// of the old layout (products). They share nothing with the current library's
// CUDA backend.
//
// The units are off when no CUDA device can be used (and in a build without
// GPU code): ggml_v2_cuda_available() is false, ggml_v2_cuda_can_mul_mat
// refuses every product, ggml_v2_cuda_host_malloc answers NULL, and callers
// never reach start-up, upload or product, which are fatal while off.

#include "ggml_v2.h"

// Whether the GPU units are on. Fixed for the process; safe from any thread.
// Runtimes decide from it whether to upload weights.
GGML_V2_API bool ggml_v2_cuda_available(void);

// Start-up of the unit of the unshuffled / the old layout; once per process.
// The first ggml_v2_init starts the unit the layout switch names, when on.
GGML_V2_API void ggml_v2_init_cublas(void);
GGML_V2_API void ggml_v2_init_cublas_legacy(void);

// Pinned host memory, or NULL when it cannot be had (the caller then uses
// ordinary memory). ggml_v2_cuda_host_free takes only what host_malloc gave.
GGML_V2_API void * ggml_v2_cuda_host_malloc(size_t size);
GGML_V2_API void   ggml_v2_cuda_host_free(void * ptr);

// Whether a unit takes the product dst = src0 x src1; always false while off.
GGML_V2_API bool ggml_v2_cuda_can_mul_mat(const struct ggml_v2_tensor * src0, const struct ggml_v2_tensor * src1,
                                          struct ggml_v2_tensor * dst);

// Host work bytes a product taken by a unit needs (src1 sent as half
// precision when that moves fewer bytes); the executor reserves them.
GGML_V2_API size_t ggml_v2_cuda_mul_mat_get_wsize(const struct ggml_v2_tensor * src0, const struct ggml_v2_tensor * src1,
                                                  const struct ggml_v2_tensor * dst);

// The products of the two units (only for products ggml_v2_cuda_can_mul_mat took).
GGML_V2_API void ggml_v2_cuda_mul_mat(const struct ggml_v2_tensor * src0, const struct ggml_v2_tensor * src1,
                                      struct ggml_v2_tensor * dst, void * wdata, size_t wsize);
GGML_V2_API void ggml_v2_cuda_mul_mat_legacy(const struct ggml_v2_tensor * src0, const struct ggml_v2_tensor * src1,
                                             struct ggml_v2_tensor * dst, void * wdata, size_t wsize);

// Moves a weight's data to the device of the unshuffled unit (backend becomes
// GGML_V2_BACKEND_CUDA); the host memory stays the caller's.
GGML_V2_API void ggml_v2_cuda_transform_tensor(struct ggml_v2_tensor * tensor);

// ---------------------------------------------------------------------------
// Product details shared by both units.

// Whether a product taken by a unit sends src1 as half precision: true when
// that moves fewer bytes (what ggml_v2_cuda_mul_mat_get_wsize reserves for).
GGML_V2_API bool ggml_v2_cuda_mul_mat_use_f16(const struct ggml_v2_tensor * src0, const struct ggml_v2_tensor * src1,
                                              const struct ggml_v2_tensor * dst);
