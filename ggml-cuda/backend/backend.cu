// The CUDA objects of the backend layer: a backend per device, a device-memory
// buffer type per device, the pinned-host buffer type and the registry
// entries.

#include "cuda-common.cuh"
#include "backend/ggml-backend-impl.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

struct ggml_cuda_backend_context {
    int device;
};

struct ggml_cuda_buffer_context {
    int    device;
    void * dev_ptr;
    struct ggml_cuda_tensor_extra * temp_tensor_extras; // ring of 8192, made at the first tensor
    int64_t temp_tensor_extra_index;
};

// ---------------------------------------------------------------------------
// Device buffers

static void ggml_backend_cuda_buffer_free_buffer(ggml_backend_buffer_t buffer) {
    struct ggml_cuda_buffer_context * ctx = (struct ggml_cuda_buffer_context *) buffer->context;
    CUDA_CHECK(cudaFree(ctx->dev_ptr));
    free(ctx->temp_tensor_extras);
    delete ctx;
}

static void * ggml_backend_cuda_buffer_get_base(ggml_backend_buffer_t buffer) {
    return ((struct ggml_cuda_buffer_context *) buffer->context)->dev_ptr;
}

static void ggml_backend_cuda_buffer_init_tensor(ggml_backend_buffer_t buffer, struct ggml_tensor * tensor) {
    struct ggml_cuda_buffer_context * ctx = (struct ggml_cuda_buffer_context *) buffer->context;

    if (tensor->view_src != nullptr && tensor->view_offs == 0) {
        tensor->backend = tensor->view_src->backend;
        tensor->extra   = tensor->view_src->extra;
        return;
    }

    struct ggml_cuda_tensor_extra * extra = ggml_cuda_ring_take(&ctx->temp_tensor_extras, &ctx->temp_tensor_extra_index);
    extra->data_device[ctx->device] = tensor->data;
    tensor->backend = GGML_BACKEND_GPU;
    tensor->extra   = extra;

    if (ggml_is_quantized(tensor->type) && tensor->view_src == nullptr) {
        // the padding to the next multiple of 512 values reads as zeros
        const size_t original_size = ggml_row_size(tensor->type, tensor->ne[0]) * ggml_nrows(tensor);
        const size_t padded_size   = ggml_backend_buft_get_alloc_size(buffer->buft, tensor);
        if (padded_size > original_size) {
            CUDA_CHECK(cudaMemsetAsync((char *) tensor->data + original_size, 0, padded_size - original_size,
                                       g_cudaStreams[ctx->device][0]));
        }
    }
}

static void ggml_backend_cuda_buffer_set_tensor(ggml_backend_buffer_t buffer, struct ggml_tensor * tensor,
                                                const void * data, size_t offset, size_t size) {
    GGML_ASSERT(tensor->backend == GGML_BACKEND_GPU);
    struct ggml_cuda_buffer_context * ctx = (struct ggml_cuda_buffer_context *) buffer->context;
    ggml_cuda_set_device(ctx->device);
    CUDA_CHECK(cudaDeviceSynchronize());
    CUDA_CHECK(cudaMemcpy((char *)tensor->data + offset, data, size, cudaMemcpyHostToDevice));
}

static void ggml_backend_cuda_buffer_get_tensor(ggml_backend_buffer_t buffer, const struct ggml_tensor * tensor,
                                                void * data, size_t offset, size_t size) {
    GGML_ASSERT(tensor->backend == GGML_BACKEND_GPU);
    struct ggml_cuda_buffer_context * ctx = (struct ggml_cuda_buffer_context *) buffer->context;
    ggml_cuda_set_device(ctx->device);
    CUDA_CHECK(cudaDeviceSynchronize());
    CUDA_CHECK(cudaMemcpy(data, (const char *)tensor->data + offset, size, cudaMemcpyDeviceToHost));
}

static void ggml_backend_cuda_buffer_clear(ggml_backend_buffer_t buffer, uint8_t value) {
    struct ggml_cuda_buffer_context * ctx = (struct ggml_cuda_buffer_context *) buffer->context;
    ggml_cuda_set_device(ctx->device);
    CUDA_CHECK(cudaDeviceSynchronize());
    CUDA_CHECK(cudaMemset(ctx->dev_ptr, value, buffer->size));
}

static const struct ggml_backend_buffer_iface ggml_backend_cuda_buffer_interface = {
    /*.free_buffer     =*/ ggml_backend_cuda_buffer_free_buffer,
    /*.get_base        =*/ ggml_backend_cuda_buffer_get_base,
    /*.init_tensor     =*/ ggml_backend_cuda_buffer_init_tensor,
    /*.set_tensor      =*/ ggml_backend_cuda_buffer_set_tensor,
    /*.get_tensor      =*/ ggml_backend_cuda_buffer_get_tensor,
    /*.cpy_tensor_from =*/ nullptr,
    /*.cpy_tensor_to   =*/ nullptr,
    /*.clear           =*/ ggml_backend_cuda_buffer_clear,
};

// ---------------------------------------------------------------------------
// Device buffer types

static ggml_backend_buffer_t ggml_backend_cuda_buffer_type_alloc_buffer(ggml_backend_buffer_type_t buft, size_t size) {
    const int device = (int) (intptr_t) buft->context;
    ggml_cuda_set_device(device);
    size = size > 1 ? size : 1;
    void * dev_ptr;
    CUDA_CHECK(cudaMalloc(&dev_ptr, size));
    struct ggml_cuda_buffer_context * ctx = new ggml_cuda_buffer_context{ device, dev_ptr, nullptr, 0 };
    return ggml_backend_buffer_init(buft, ggml_backend_cuda_buffer_interface, ctx, size);
}

static size_t ggml_backend_cuda_buffer_type_get_alignment(ggml_backend_buffer_type_t buft) {
    (void) buft;
    return 128;
}

static size_t ggml_backend_cuda_buffer_type_get_alloc_size(ggml_backend_buffer_type_t buft, struct ggml_tensor * tensor) {
    (void) buft;
    return ggml_cuda_buffer_alloc_size(tensor);
}

static bool ggml_backend_cuda_buffer_type_supports_backend(ggml_backend_buffer_type_t buft, ggml_backend_t backend) {
    (void) buft;
    return ggml_backend_is_cuda(backend);
}

static const struct ggml_backend_buft_iface ggml_backend_cuda_buffer_type_interface = {
    /*.alloc_buffer     =*/ ggml_backend_cuda_buffer_type_alloc_buffer,
    /*.get_alignment    =*/ ggml_backend_cuda_buffer_type_get_alignment,
    /*.get_alloc_size   =*/ ggml_backend_cuda_buffer_type_get_alloc_size,
    /*.supports_backend =*/ ggml_backend_cuda_buffer_type_supports_backend,
    /*.is_host          =*/ nullptr,
};

ggml_backend_buffer_type_t ggml_backend_cuda_buffer_type(int device) {
    static struct ggml_backend_buft ggml_backend_cuda_buffer_types[GGML_CUDA_MAX_DEVICES];
    static bool ggml_backend_cuda_buffer_type_initialized = false;

    GGML_ASSERT(device >= 0 && device < ggml_cuda_get_device_count());
    if (!ggml_backend_cuda_buffer_type_initialized) {
        for (int i = 0; i < GGML_CUDA_MAX_DEVICES; i++) {
            ggml_backend_cuda_buffer_types[i] = { ggml_backend_cuda_buffer_type_interface, (void *) (intptr_t) i };
        }
        ggml_backend_cuda_buffer_type_initialized = true;
    }
    return &ggml_backend_cuda_buffer_types[device];
}

// ---------------------------------------------------------------------------
// Pinned host buffers: CPU buffers over page-locked memory

static void ggml_backend_cuda_host_buffer_free_buffer(ggml_backend_buffer_t buffer) {
    ggml_cuda_host_free(buffer->context);
}

static ggml_backend_buffer_t ggml_backend_cuda_host_buffer_type_alloc_buffer(ggml_backend_buffer_type_t buft, size_t size) {
    void * ptr = ggml_cuda_host_malloc(size);
    if (ptr == nullptr) {
        // pinning off or refused: ordinary host memory
        return ggml_backend_buft_alloc_buffer(ggml_backend_cpu_buffer_type(), size);
    }
    ggml_backend_buffer_t buffer = ggml_backend_cpu_buffer_from_ptr(ptr, size);
    buffer->buft = buft;
    buffer->iface.free_buffer = ggml_backend_cuda_host_buffer_free_buffer;
    return buffer;
}

ggml_backend_buffer_type_t ggml_backend_cuda_host_buffer_type(void) {
    ggml_init_cublas();
    if (!g_cublas_loaded) {
        // no device to pin for: the plain CPU buffer type
        return ggml_backend_cpu_buffer_type();
    }
    static struct ggml_backend_buft ggml_backend_cuda_buffer_type_host;
    static bool initialized = false;
    if (!initialized) {
        const ggml_backend_buffer_type_t cpu = ggml_backend_cpu_buffer_type();
        ggml_backend_cuda_buffer_type_host.iface.alloc_buffer     = ggml_backend_cuda_host_buffer_type_alloc_buffer;
        ggml_backend_cuda_buffer_type_host.iface.get_alignment    = cpu->iface.get_alignment;
        ggml_backend_cuda_buffer_type_host.iface.get_alloc_size   = cpu->iface.get_alloc_size;
        ggml_backend_cuda_buffer_type_host.iface.supports_backend = cpu->iface.supports_backend;
        ggml_backend_cuda_buffer_type_host.iface.is_host          = cpu->iface.is_host;
        ggml_backend_cuda_buffer_type_host.context                = nullptr;
        initialized = true;
    }
    return &ggml_backend_cuda_buffer_type_host;
}

// ---------------------------------------------------------------------------
// Backend

static const char * ggml_backend_cuda_get_name(ggml_backend_t backend) {
    (void) backend;
    return "CUDA";
}

static void ggml_backend_cuda_free(ggml_backend_t backend) {
    delete (struct ggml_cuda_backend_context *) backend->context;
    delete backend;
}

static ggml_backend_buffer_type_t ggml_backend_cuda_get_default_buffer_type(ggml_backend_t backend) {
    const struct ggml_cuda_backend_context * cuda_ctx = (const struct ggml_cuda_backend_context *) backend->context;
    return ggml_backend_cuda_buffer_type(cuda_ctx->device);
}

static void ggml_backend_cuda_set_tensor_async(ggml_backend_t backend, struct ggml_tensor * tensor, const void * data,
                                               size_t offset, size_t size) {
    const struct ggml_cuda_backend_context * cuda_ctx = (const struct ggml_cuda_backend_context *) backend->context;
    GGML_ASSERT(tensor->buffer->buft == ggml_backend_cuda_buffer_type(cuda_ctx->device) && "unsupported buffer type");
    GGML_ASSERT(tensor->backend == GGML_BACKEND_GPU);
    CUDA_CHECK(cudaMemcpyAsync((char *)tensor->data + offset, data, size, cudaMemcpyHostToDevice, g_cudaStreams[cuda_ctx->device][0]));
}

static void ggml_backend_cuda_get_tensor_async(ggml_backend_t backend, const struct ggml_tensor * tensor, void * data,
                                               size_t offset, size_t size) {
    const struct ggml_cuda_backend_context * cuda_ctx = (const struct ggml_cuda_backend_context *) backend->context;
    GGML_ASSERT(tensor->buffer->buft == ggml_backend_cuda_buffer_type(cuda_ctx->device) && "unsupported buffer type");
    GGML_ASSERT(tensor->backend == GGML_BACKEND_GPU);
    CUDA_CHECK(cudaMemcpyAsync(data, (const char *)tensor->data + offset, size, cudaMemcpyDeviceToHost, g_cudaStreams[cuda_ctx->device][0]));
}

static void ggml_backend_cuda_synchronize(ggml_backend_t backend) {
    const struct ggml_cuda_backend_context * cuda_ctx = (const struct ggml_cuda_backend_context *) backend->context;
    CUDA_CHECK(cudaStreamSynchronize(g_cudaStreams[cuda_ctx->device][0]));
}

static ggml_backend_graph_plan_t ggml_backend_cuda_graph_plan_create(ggml_backend_t backend, struct ggml_cgraph * cgraph) {
    (void) backend;
    (void) cgraph;
    GGML_ASSERT(!"not implemented");
}

static void ggml_backend_cuda_graph_plan_free(ggml_backend_t backend, ggml_backend_graph_plan_t plan) {
    (void) backend;
    (void) plan;
    GGML_ASSERT(!"not implemented");
}

static void ggml_backend_cuda_graph_plan_compute(ggml_backend_t backend, ggml_backend_graph_plan_t plan) {
    (void) backend;
    (void) plan;
    GGML_ASSERT(!"not implemented");
}

static bool ggml_backend_cuda_graph_compute(ggml_backend_t backend, struct ggml_cgraph * cgraph) {
    const struct ggml_cuda_backend_context * cuda_ctx = (const struct ggml_cuda_backend_context *) backend->context;
    ggml_cuda_set_main_device(cuda_ctx->device);

    struct ggml_compute_params params = {};
    params.type = GGML_TASK_COMPUTE;
    params.ith  = 0;
    for (int i = 0; i < cgraph->n_nodes; i++) {
        struct ggml_tensor * node = cgraph->nodes[i];
        if (node->op == GGML_OP_RESHAPE || node->op == GGML_OP_VIEW || node->op == GGML_OP_PERMUTE ||
            node->op == GGML_OP_TRANSPOSE) {
            continue;
        }
        const bool ok = ggml_cuda_compute_forward(&params, node);
        if (!ok) {
            fprintf(stderr, "%s: error: op not supported %s (%s)\n", __func__, node->name, ggml_op_name(node->op));
        }
        GGML_ASSERT(ok);
    }
    return true;
}

static bool ggml_backend_cuda_supports_op(ggml_backend_t backend, const struct ggml_tensor * op) {
    (void) backend;
    return ggml_cuda_supports_op(&ggml_cuda_handlers, op);
}

static const struct ggml_backend_iface ggml_backend_cuda_interface = {
    /*.get_name                =*/ ggml_backend_cuda_get_name,
    /*.free                    =*/ ggml_backend_cuda_free,
    /*.get_default_buffer_type =*/ ggml_backend_cuda_get_default_buffer_type,
    /*.set_tensor_async        =*/ ggml_backend_cuda_set_tensor_async,
    /*.get_tensor_async        =*/ ggml_backend_cuda_get_tensor_async,
    /*.cpy_tensor_from_async   =*/ nullptr,
    /*.cpy_tensor_to_async     =*/ nullptr,
    /*.synchronize             =*/ ggml_backend_cuda_synchronize,
    /*.graph_plan_create       =*/ ggml_backend_cuda_graph_plan_create,
    /*.graph_plan_free         =*/ ggml_backend_cuda_graph_plan_free,
    /*.graph_plan_compute      =*/ ggml_backend_cuda_graph_plan_compute,
    /*.graph_compute           =*/ ggml_backend_cuda_graph_compute,
    /*.supports_op             =*/ ggml_backend_cuda_supports_op,
};

ggml_backend_t ggml_backend_cuda_init(int device) {
    ggml_init_cublas();
    if (device < 0 || device >= ggml_cuda_get_device_count()) {
        fprintf(stderr, "%s: error: invalid device %d\n", __func__, device);
        return nullptr;
    }
    ggml_cuda_set_main_device(device);
    struct ggml_cuda_backend_context * ctx = new ggml_cuda_backend_context{ device };
    return new ggml_backend{ ggml_backend_cuda_interface, ctx };
}

bool ggml_backend_is_cuda(ggml_backend_t backend) {
    return backend != nullptr && backend->iface.get_name == ggml_backend_cuda_get_name;
}

static ggml_backend_t ggml_backend_cuda_reg_init(const char * params, void * user_data) {
    (void) params;
    return ggml_backend_cuda_init((int) (intptr_t) user_data);
}

int ggml_backend_cuda_reg_devices(void) {
    const int device_count = ggml_cuda_get_device_count();
    for (int i = 0; i < device_count; i++) {
        char name[128];
        snprintf(name, sizeof(name), "%s%d", "CUDA", i);
        ggml_backend_register(name, ggml_backend_cuda_reg_init, ggml_backend_cuda_buffer_type(i), (void *) (intptr_t) i);
    }
    return device_count;
}
