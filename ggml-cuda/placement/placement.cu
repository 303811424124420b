// GPU placement of tensors: weights uploaded whole or split by rows, graph
// tensors in the scratch buffer, in memory of their own or in their source.

#include "cuda-common.cuh"

#include <cstdlib>
#include <cstring>

static struct ggml_cuda_tensor_extra * ggml_cuda_own_extra(void) {
    struct ggml_cuda_tensor_extra * extra =
        (struct ggml_cuda_tensor_extra *) calloc(1, sizeof(struct ggml_cuda_tensor_extra));
    GGML_ASSERT(extra != nullptr);
    return extra;
}

void ggml_cuda_transform_tensor(void * data, struct ggml_tensor * tensor) {
    GGML_ASSERT(tensor->backend == GGML_BACKEND_GPU || tensor->backend == GGML_BACKEND_GPU_SPLIT);
    GGML_ASSERT(ggml_cublas_loaded() && "no CUDA device to upload to");

    const int64_t nrows = ggml_nrows(tensor);
    const int64_t ne0   = tensor->ne[0];
    const size_t  nb1   = tensor->nb[1];
    const enum ggml_backend_type backend = tensor->backend;

    struct ggml_cuda_tensor_extra * extra = ggml_cuda_own_extra();

    for (int id = 0; id < g_device_count; ++id) {
        if (backend == GGML_BACKEND_GPU && id != g_main_device) {
            continue;
        }
        ggml_cuda_set_device(id);

        int64_t row_low;
        int64_t row_high;
        if (backend == GGML_BACKEND_GPU) {
            row_low  = 0;
            row_high = nrows;
        } else if (backend == GGML_BACKEND_GPU_SPLIT) {
            ggml_cuda_row_range(nrows, ggml_cuda_row_rounding(tensor->type), id, &row_low, &row_high);
        } else {
            GGML_ASSERT(false);
        }
        if (row_low == row_high) {
            continue;
        }
        const int64_t nrows_split = row_high - row_low;

        const size_t original_size = ggml_row_size(tensor->type, ne0) * nrows_split;
        // the last row can be read on to the next multiple of 512 values
        const size_t size = ggml_cuda_weight_size(tensor->type, ne0, nrows_split);

        char * buf;
        CUDA_CHECK(cudaMalloc(&buf, size));
        const char * buf_host = (const char *) data + row_low * nb1;
        if (size > original_size) {
            CUDA_CHECK(cudaMemset(buf + original_size, 0, size - original_size));
        }
        CUDA_CHECK(cudaMemcpy(buf, buf_host, original_size, cudaMemcpyHostToDevice));
        extra->data_device[id] = buf;

        if (backend == GGML_BACKEND_GPU_SPLIT) {
            for (int is = 0; is < GGML_CUDA_MAX_STREAMS; ++is) {
                CUDA_CHECK(cudaEventCreateWithFlags(&extra->events[id][is], 0x02));
            }
        }
    }
    tensor->extra = extra;
}

void ggml_cuda_free_data(struct ggml_tensor * tensor) {
    if (tensor == nullptr || tensor->extra == nullptr ||
        (tensor->backend != GGML_BACKEND_GPU && tensor->backend != GGML_BACKEND_GPU_SPLIT)) {
        return;
    }
    struct ggml_cuda_tensor_extra * extra = (struct ggml_cuda_tensor_extra *) tensor->extra;
    for (int id = 0; id < g_device_count; ++id) {
        ggml_cuda_set_device(id);
        if (extra->data_device[id] != nullptr) {
            CUDA_CHECK(cudaFree(extra->data_device[id]));
        }
        for (int is = 0; is < GGML_CUDA_MAX_STREAMS; ++is) {
            if (extra->events[id][is] != nullptr) {
                CUDA_CHECK(cudaEventDestroy(extra->events[id][is]));
            }
        }
    }
    free(extra);
    tensor->extra = nullptr;
}

static bool ggml_cuda_is_view_op(enum ggml_op op) {
    return op == GGML_OP_RESHAPE || op == GGML_OP_TRANSPOSE || op == GGML_OP_VIEW || op == GGML_OP_PERMUTE;
}

static void * ggml_cuda_main_data(const struct ggml_tensor * t) {
    GGML_ASSERT(t->extra != nullptr && "source without device memory");
    return ((struct ggml_cuda_tensor_extra *) t->extra)->data_device[g_main_device];
}

static void ggml_cuda_assign_buffers_impl(struct ggml_tensor * tensor, bool scratch, bool force_inplace, bool no_alloc) {
    if (!g_cublas_loaded) {
        return; // no device: everything stays on the CPU
    }
    if (scratch && g_scratch_size == 0) {
        return;
    }
    tensor->backend = GGML_BACKEND_GPU;

    struct ggml_tensor * src0 = tensor->src[0];
    struct ggml_tensor * src1 = tensor->src[1];
    // the chain of views a result is seen through goes along
    if (src0 != nullptr && src0->backend == GGML_BACKEND_CPU && ggml_cuda_is_view_op(src0->op)) {
        ggml_cuda_assign_buffers_impl(src0, scratch, force_inplace, no_alloc);
    }
    if (tensor->op == GGML_OP_CPY && src1->backend == GGML_BACKEND_CPU) {
        ggml_cuda_assign_buffers_impl(src1, scratch, force_inplace, no_alloc);
    }
    if (scratch && no_alloc) {
        return;
    }

    const struct ggml_cuda_place_choice choice = ggml_cuda_place_choose(tensor, scratch, force_inplace);
    const size_t size = ggml_nbytes(tensor);
    ggml_cuda_set_device(g_main_device);

    struct ggml_cuda_tensor_extra * extra;
    switch (choice.kind) {
        case GGML_CUDA_PLACE_IN_SOURCE:
            extra = ggml_cuda_alloc_temp_tensor_extra();
            extra->data_device[g_main_device] = (char *) ggml_cuda_main_data(src0) + choice.offset;
            break;
        case GGML_CUDA_PLACE_IN_CPY_DST:
            // a copy writes into its destination view
            extra = ggml_cuda_alloc_temp_tensor_extra();
            extra->data_device[g_main_device] = ggml_cuda_main_data(src1);
            break;
        case GGML_CUDA_PLACE_SCRATCH: {
            char * data = (char *) g_scratch_buffer;
            if (data == nullptr) {
                CUDA_CHECK(cudaMalloc(&data, g_scratch_size));
                g_scratch_buffer = data;
            }
            extra = ggml_cuda_alloc_temp_tensor_extra();
            extra->data_device[g_main_device] = data + choice.offset;
            break;
        }
        case GGML_CUDA_PLACE_OWN:
        default: {
            void * data;
            CUDA_CHECK(cudaMalloc(&data, size));
            CUDA_CHECK(cudaMemset(data, 0, size));
            extra = ggml_cuda_own_extra();
            extra->data_device[g_main_device] = data;
            break;
        }
    }
    tensor->extra = extra;
}

void ggml_cuda_assign_buffers(struct ggml_tensor * tensor) {
    ggml_cuda_assign_buffers_impl(tensor, true, false, false);
}

void ggml_cuda_assign_buffers_no_alloc(struct ggml_tensor * tensor) {
    ggml_cuda_assign_buffers_impl(tensor, true, false, true);
}

void ggml_cuda_assign_buffers_no_scratch(struct ggml_tensor * tensor) {
    ggml_cuda_assign_buffers_impl(tensor, false, false, false);
}

void ggml_cuda_assign_buffers_force_inplace(struct ggml_tensor * tensor) {
    ggml_cuda_assign_buffers_impl(tensor, false, true, false);
}

void ggml_cuda_assign_scratch_offset(struct ggml_tensor * tensor, size_t offset) {
    if (g_scratch_size == 0 || !g_cublas_loaded) {
        return;
    }
    if (g_scratch_buffer == nullptr) {
        ggml_cuda_set_device(g_main_device);
        CUDA_CHECK(cudaMalloc(&g_scratch_buffer, g_scratch_size));
    }
    struct ggml_cuda_tensor_extra * extra = ggml_cuda_alloc_temp_tensor_extra();

    const struct ggml_tensor * view_src = tensor->view_src;
    if (view_src != nullptr && (view_src->backend == GGML_BACKEND_GPU || view_src->backend == GGML_BACKEND_GPU_SPLIT)) {
        extra->data_device[g_main_device] = (char *) ggml_cuda_main_data(view_src) + ggml_cuda_view_offset(tensor);
    } else {
        extra->data_device[g_main_device] = (char *) g_scratch_buffer + offset;
    }
    tensor->extra = extra;
}

void ggml_cuda_copy_to_device(struct ggml_tensor * tensor) {
    GGML_ASSERT(tensor->backend == GGML_BACKEND_GPU);
    GGML_ASSERT(ggml_cublas_loaded() && "no CUDA device to copy to");
    GGML_ASSERT(ggml_is_contiguous(tensor));

    struct ggml_cuda_tensor_extra * extra = (struct ggml_cuda_tensor_extra *) tensor->extra;
    GGML_ASSERT(extra != nullptr && "tensor without device memory");
    ggml_cuda_set_device(g_main_device);
    CUDA_CHECK(cudaMemcpy(extra->data_device[g_main_device], tensor->data, ggml_nbytes(tensor), cudaMemcpyHostToDevice));
}

void ggml_cuda_set_scratch_size(size_t scratch_size) {
    // a larger size takes a new buffer at the next placement
    if (scratch_size > g_scratch_size) {
        ggml_cuda_free_scratch();
    }
    g_scratch_size = scratch_size > g_scratch_size ? scratch_size : g_scratch_size;
}

void ggml_cuda_free_scratch(void) {
    if (g_scratch_buffer == nullptr) {
        return;
    }
    CUDA_CHECK(cudaFree(g_scratch_buffer));
    g_scratch_buffer = nullptr;
}
