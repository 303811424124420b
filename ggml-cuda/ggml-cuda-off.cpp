// The CUDA backend in a build without the CUDA toolkit: start-up finds no
// device and the backend stays off. Callers gate every GPU placement on
// ggml_cublas_loaded(), so the entry points that would do GPU work are never
// reached; the ones that only set options or release what was placed are
// quiet no-ops. The settings, the row split and the decisions shared with the
// real backend live in the files beside this one.

#include "ggml-cuda-impl.h"
#include "ggml-gpu-impl.h"

#include <cstdio>

void ggml_init_cublas(void) {
    if (g_device_count < 0) {
        g_device_count = 0;
    }
}

const struct ggml_cuda_handler_table ggml_cuda_handlers = {};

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

void ggml_cuda_check_failed(const char * stmt, const char * func, int line, const char * msg) {
    fprintf(stderr, "CUDA error: %s\n", msg);
    fprintf(stderr, "  current device: %d, in function %s at %s:%d\n", -1, func, "ggml-cuda", line);
    fprintf(stderr, "  %s\n", stmt);
    GGML_ASSERT(!"CUDA error");
    __builtin_unreachable();
}

int ggml_cuda_get_device_count(void) {
    return 0;
}

void ggml_cuda_get_device_description(int device, char * description, size_t description_size) {
    (void) description;
    (void) description_size;
    GGML_ASSERT(device >= 0 && device < ggml_cuda_get_device_count());
}

void ggml_cuda_set_main_device(int main_device) {
    // no device ever makes it into the table, so this only warns
    const int count = g_device_count > 0 ? g_device_count : 0;
    if (main_device < 0 || main_device >= count) {
        fprintf(stderr, "warning: cannot set main_device=%d because there are only %d devices. Using device %d instead.\n",
                main_device, count, g_main_device);
    }
}

void ggml_cuda_set_scratch_size(size_t scratch_size) {
    g_scratch_size = scratch_size > g_scratch_size ? scratch_size : g_scratch_size;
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
    // nothing to pin with: callers fall back to ordinary memory
    (void) size;
    return NULL;
}

void ggml_cuda_host_free(void * ptr) {
    GGML_ASSERT(ptr == NULL && "no pinned memory without a CUDA device");
}

ggml_backend_t ggml_backend_cuda_init(int device) {
    fprintf(stderr, "%s: error: invalid device %d\n", "ggml_backend_cuda_init", device);
    return NULL;
}

bool ggml_backend_is_cuda(ggml_backend_t backend) {
    (void) backend;
    return false;
}

ggml_backend_buffer_type_t ggml_backend_cuda_buffer_type(int device) {
    GGML_ASSERT(device >= 0 && device < ggml_cuda_get_device_count());
    return NULL;
}

int ggml_backend_cuda_reg_devices(void) {
    return 0;
}
