#pragma once

// The GPU hook: the one way the tensor core and the CPU executor reach a GPU
// backend. The backend module fills a record of entry points and registers it
// while the library loads (a static initialiser of its own); the core starts
// it from the first ggml_init and the executor offers it every node phase.
// With nothing registered both do what they do without a GPU.

#include "ggml.h"

struct ggml_gpu_hooks {
    // Start-up, run once per process by the first ggml_init, under the
    // context-table lock, after the half-precision tables are filled and the
    // global state is cleared, before the phase flags are set.
    void (*init)(void);
    // Offered every phase of every node whose op is not NONE, from every
    // executor thread at once, with that thread's phase parameters. True means
    // the backend took the phase and the CPU kernel must not run for it.
    bool (*compute_forward)(struct ggml_compute_params * params, struct ggml_tensor * tensor);
};

// Makes hooks (NULL: none) the registered backend and returns the one it
// replaces. The record is not copied and must outlive its registration. Call
// it while no ggml_init or graph computation runs: at library load, or from a
// test that swaps in a backend of its own.
const struct ggml_gpu_hooks * ggml_gpu_register(const struct ggml_gpu_hooks * hooks);

// The registered backend's start-up; nothing without one.
void ggml_gpu_init(void);

// The registered backend's answer for one node phase; false without one.
// Safe from any thread.
bool ggml_gpu_compute_forward(struct ggml_compute_params * params, struct ggml_tensor * tensor);
