#pragma once

// CUDA backend entry points used by the tensor library.

#include "ggml.h"

#define GGML_CUDA_MAX_DEVICES 16

// Starts the backend once per process; when the CUDA runtime cannot count
// devices the backend stays off and every node runs on the CPU.
GGML_API void ggml_init_cublas(void);

// Offered every phase of every node by the executor, from all its threads.
// True means the node's work was done (or is being done) on the GPU and the
// CPU kernel must not run for that phase.
GGML_API bool ggml_cuda_compute_forward(struct ggml_compute_params * params, struct ggml_tensor * tensor);
