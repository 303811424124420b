// Handing GPT-family matrices to the CUDA backend.

#include "gpt-offload.h"

#include "ggml-cuda.h"

size_t gpt_offload_tensor(struct ggml_tensor * t) {
    t->backend = GGML_BACKEND_GPU;
    ggml_cuda_transform_tensor(t->data, t);
    return ggml_nbytes(t);
}
