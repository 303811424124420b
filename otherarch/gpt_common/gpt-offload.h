#pragma once

// The GPU offload of a current-library GPT-family model after its load: the
// matrices of the first layers are handed to the CUDA backend. The caller
// checks that the backend is loaded (and says so in its own words when it is
// not). Runs on the loader's thread.

#include "ggml.h"

#include <cstddef>
#include <cstdio>
#include <vector>

// Gives the tensor the GPU backend and its data to the device; answers its
// bytes.
size_t gpt_offload_tensor(struct ggml_tensor * t);

// Prints "<func>: [CUDA] offloading <n> layers to GPU", offloads the named
// matrices of layers 0 to n - 1 in that order, then prints "<func>: [CUDA]
// total VRAM used: <MiB> MB" on standard error.
template <typename Layer, size_t K>
void gpt_offload_layers(const char * func, std::vector<Layer> & layers, int n,
                        struct ggml_tensor * Layer::* const (&matrices)[K]) {
    fprintf(stderr, "%s: [CUDA] offloading %d layers to GPU\n", func, n);
    size_t vram_total = 0;
    for (int i = 0; i < n; ++i) {
        for (struct ggml_tensor * Layer::* m : matrices) {
            vram_total += gpt_offload_tensor(layers[i].*m);
        }
    }
    fprintf(stderr, "%s: [CUDA] total VRAM used: %zu MB\n", func, vram_total >> 20);
}
