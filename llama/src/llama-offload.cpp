// GPU placement of the model runtime, over the CUDA backend's entry points.

#include "llama-offload.h"

#include "llama-kv-cache.h"
#include "llama-model.h"

#include "ggml-cuda.h"

// Forwards the runtime's GPU requests to the CUDA backend, for weights, the KV cache and graph
// tensors. Some functions first check that the backend is loaded and otherwise do nothing; the
// rest pass straight through. Graph tensors are placed last, once the compute buffer has given
// them addresses.
bool llama_offload_enabled(void) {
    return ggml_cublas_loaded();
}

// ---------------------------------------------------------------------------
// Weights

void llama_offload_set_main_device(int main_gpu) {
    ggml_cuda_set_main_device(main_gpu);
}

void llama_offload_set_tensor_split(const float * tensor_split) {
    ggml_cuda_set_tensor_split(tensor_split);
}

ggml_backend_buffer_type_t llama_offload_host_buffer_type(void) {
    return ggml_backend_cuda_host_buffer_type();
}

void llama_offload_upload_weight(void * data, struct ggml_tensor * tensor) {
    ggml_cuda_transform_tensor(data, tensor);
}

// Reads the tensor records, so it must run before the model's tensor context is freed.
void llama_offload_free_model(struct llama_model & model) {
    if (!ggml_cublas_loaded()) {
        return;
    }
    for (auto & it : model.tensors_by_name) {
        ggml_cuda_free_data(it.second);
    }
    ggml_cuda_free_scratch();
}

// ---------------------------------------------------------------------------
// KV cache

size_t llama_offload_kv_layer(struct ggml_tensor * k, struct ggml_tensor * v) {
    ggml_cuda_assign_buffers_no_scratch(k);
    ggml_cuda_assign_buffers_no_scratch(v);
    const size_t bytes = ggml_nbytes(k) + ggml_nbytes(v);
    // A non-null marker, not an address: ggml takes null data as not yet allocated. Host code must
    // never dereference it.
    k->data = (void *) 1;
    v->data = (void *) 1;
    return bytes;
}

void llama_offload_free_kv_cache(struct llama_kv_cache & cache) {
    if (!ggml_cublas_loaded()) {
        return;
    }
    // One index serves both lists, so v_layers must be at least as long as k_layers.
    for (size_t il = 0; il < cache.k_layers.size(); il++) {
        ggml_cuda_free_data(cache.k_layers[il]);
        ggml_cuda_free_data(cache.v_layers[il]);
    }
}

// ---------------------------------------------------------------------------
// Graph tensors and the scratch area

void llama_offload_nop(struct ggml_tensor * tensor) {
    (void) tensor;
}

void llama_offload_scratch(struct ggml_tensor * tensor) {
    ggml_cuda_assign_buffers(tensor);
}

void llama_offload_inplace(struct ggml_tensor * tensor) {
    ggml_cuda_assign_buffers_force_inplace(tensor);
}

void llama_offload_graph_tensor(struct ggml_tensor * tensor) {
    // without a CUDA device there is nowhere else to compute
    if (ggml_cublas_loaded()) {
        ggml_cuda_assign_buffers_no_alloc(tensor);
    }
}

// The area must cover every offset that llama_offload_place_graph hands out.
void llama_offload_set_scratch_size(size_t size) {
    ggml_cuda_set_scratch_size(size);
}

void llama_offload_place_graph(struct ggml_cgraph * gf, ggml_backend_buffer_t compute_buf, bool mul_mat_q) {
    char * buf_alloc_base = (char *) ggml_backend_buffer_get_base(compute_buf);
    for (int i = 0; i < gf->n_leafs; i++) {
        struct ggml_tensor * node = gf->leafs[i];
        // A tensor with extra set already has its device data and is skipped.
        if (node->backend == GGML_BACKEND_GPU && node->extra == NULL) {
            // The host layout is reused on the device: data 1024 bytes past the buffer's base gets
            // scratch offset 1024.
            ggml_cuda_assign_scratch_offset(node, (char *) node->data - buf_alloc_base);
            // Leafs are inputs that no graph operation computes, so their values must be copied
            // over; the nodes below are computed and need only an offset.
            ggml_cuda_copy_to_device(node);
        }
    }
    for (int i = 0; i < gf->n_nodes; i++) {
        struct ggml_tensor * node = gf->nodes[i];
        if (node->backend == GGML_BACKEND_GPU && node->extra == NULL) {
            ggml_cuda_assign_scratch_offset(node, (char *) node->data - buf_alloc_base);
        }
    }
    ggml_cuda_set_mul_mat_q(mul_mat_q);
}
