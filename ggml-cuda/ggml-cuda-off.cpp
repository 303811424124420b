// The CUDA backend while no GPU code is built: start-up finds no device and the
// backend stays off, so every node stays on the CPU.

#include "ggml-cuda.h"

static bool g_cublas_started = false;

void ggml_init_cublas(void) {
    if (g_cublas_started) {
        return;
    }
    g_cublas_started = true;
}

bool ggml_cuda_compute_forward(struct ggml_compute_params * params, struct ggml_tensor * tensor) {
    (void) params;
    (void) tensor;
    return false;
}
