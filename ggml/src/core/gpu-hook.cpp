// The registered GPU backend, as the core and the executor see it.

#include "ggml-gpu-impl.h"

#include <atomic>

// Zero before any dynamic initialiser runs, so a backend's registration at
// load can never be overwritten by this variable's own initialisation.
static std::atomic<const struct ggml_gpu_hooks *> g_gpu_hooks(nullptr);

const struct ggml_gpu_hooks * ggml_gpu_register(const struct ggml_gpu_hooks * hooks) {
    return g_gpu_hooks.exchange(hooks, std::memory_order_acq_rel);
}

void ggml_gpu_init(void) {
    const struct ggml_gpu_hooks * hooks = g_gpu_hooks.load(std::memory_order_acquire);
    if (hooks != nullptr && hooks->init != nullptr) {
        hooks->init();
    }
}

bool ggml_gpu_compute_forward(struct ggml_compute_params * params, struct ggml_tensor * tensor) {
    const struct ggml_gpu_hooks * hooks = g_gpu_hooks.load(std::memory_order_acquire);
    return hooks != nullptr && hooks->compute_forward != nullptr && hooks->compute_forward(params, tensor);
}
