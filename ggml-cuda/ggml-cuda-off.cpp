// The CUDA backend while no GPU code is built: start-up finds no device and the
// backend stays off. Callers gate every GPU placement on ggml_cublas_loaded(),
// so the entry points that would do GPU work are never reached; the ones that
// only set options or release what was placed are quiet no-ops.

#include "ggml-cuda.h"
#include "ggml-gpu-impl.h"

#include <cstdio>

static bool g_cublas_started = false;
static int  g_device_count   = 0;

void ggml_init_cublas(void) {
    if (g_cublas_started) {
        return;
    }
    g_cublas_started = true;
    g_device_count   = 0;
}

bool ggml_cublas_loaded(void) {
    return g_cublas_started && g_device_count > 0;
}

bool ggml_cuda_compute_forward(struct ggml_compute_params * params, struct ggml_tensor * tensor) {
    (void) params;
    (void) tensor;
    return false;
}

// The tensor library starts the backend and offers it nodes through these; the
// record is filled by the loader, before any ggml_init can run.
static const struct ggml_gpu_hooks g_cuda_hooks = {
    /*.init            =*/ ggml_init_cublas,
    /*.compute_forward =*/ ggml_cuda_compute_forward,
};

[[maybe_unused]] static const bool g_cuda_registered = (ggml_gpu_register(&g_cuda_hooks), true);

void ggml_cuda_set_main_device(int main_device) {
    if (main_device >= g_device_count) {
        fprintf(stderr, "warning: cannot set main_device=%d because there are only %d devices. Using device %d instead.\n",
                main_device, g_device_count, 0);
    }
}

void ggml_cuda_set_tensor_split(const float * tensor_split) {
    (void) tensor_split;
}

void ggml_cuda_set_mul_mat_q(bool mul_mat_q) {
    (void) mul_mat_q;
}

void ggml_cuda_set_scratch_size(size_t scratch_size) {
    (void) scratch_size;
}

void ggml_cuda_free_scratch(void) {
}

void ggml_cuda_transform_tensor(void * data, struct ggml_tensor * tensor) {
    (void) data;
    GGML_ASSERT(tensor->backend == GGML_BACKEND_GPU || tensor->backend == GGML_BACKEND_GPU_SPLIT);
    GGML_ASSERT(ggml_cublas_loaded() && "no CUDA device to upload to");
}

void ggml_cuda_free_data(struct ggml_tensor * tensor) {
    // nothing was ever uploaded
    (void) tensor;
}

void ggml_cuda_assign_buffers(struct ggml_tensor * tensor) {
    (void) tensor;
}

void ggml_cuda_assign_buffers_no_scratch(struct ggml_tensor * tensor) {
    (void) tensor;
}

void ggml_cuda_assign_buffers_force_inplace(struct ggml_tensor * tensor) {
    (void) tensor;
}

void ggml_cuda_assign_buffers_no_alloc(struct ggml_tensor * tensor) {
    (void) tensor;
}

void ggml_cuda_assign_scratch_offset(struct ggml_tensor * tensor, size_t offset) {
    (void) tensor;
    (void) offset;
}

void ggml_cuda_copy_to_device(struct ggml_tensor * tensor) {
    GGML_ASSERT(tensor->backend == GGML_BACKEND_GPU);
    GGML_ASSERT(ggml_cublas_loaded() && "no CUDA device to copy to");
}

ggml_backend_buffer_type_t ggml_backend_cuda_host_buffer_type(void) {
    // pinned memory falls back to ordinary host memory, as it does when a
    // pinned allocation fails
    return ggml_backend_cpu_buffer_type();
}

void * ggml_cuda_host_malloc(size_t size) {
    // no runtime to pin with: callers fall back to ordinary memory, as they
    // do when pinning is turned off
    (void) size;
    return NULL;
}

void ggml_cuda_host_free(void * ptr) {
    GGML_ASSERT(ptr == NULL && "no pinned memory without a CUDA device");
}
