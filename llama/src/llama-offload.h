#pragma once

// GPU placement of the model runtime: the one place where the runtime reaches
// the CUDA backend. The loader and the weight placement put weights on the
// GPU, the KV cache puts its offloaded layers there, the graph callback and
// the adapter graphs mark graph tensors for GPU execution, and decode gives
// the marked tensors their scratch addresses. Without a CUDA device
// (llama_offload_enabled() false) the callers place nothing, and the
// functions here that release or set options do nothing.
//
// Everything here runs on the thread that loads the model, creates the
// context or decodes; none of it is for several threads at once.

#include "ggml.h"
#include "ggml-backend.h"

#include <cstddef>

struct llama_model;
struct llama_kv_cache;

// Whether the CUDA backend started with at least one device.
bool llama_offload_enabled(void);

// ---------------------------------------------------------------------------
// Weights

// Device settings made while the weights are placed: the device that holds
// whole-tensor copies (a number beyond the device count warns and keeps the
// current one), and the row split of GPU-split weights (16 shares or NULL,
// read during the call only).
void llama_offload_set_main_device(int main_gpu);
void llama_offload_set_tensor_split(const float * tensor_split);

// Host memory for weights and caches that the GPU copies from (pinned when
// the backend has it); never NULL.
ggml_backend_buffer_type_t llama_offload_host_buffer_type(void);

// Copies a weight placed on the GPU (whole or split) from its host bytes, read
// during the call only. Fatal for any other placement or without a device.
void llama_offload_upload_weight(void * data, struct ggml_tensor * tensor);

// With the backend on: releases the device copy of every weight of the model
// and then the device scratch. Nothing otherwise.
void llama_offload_free_model(struct llama_model & model);

// ---------------------------------------------------------------------------
// KV cache

// Puts the K and V tensors of one offloaded layer in device memory of their
// own and gives both the non-null marker data pointer 1, so that the host
// allocation passes them over. Returns their bytes on the device.
size_t llama_offload_kv_layer(struct ggml_tensor * k, struct ggml_tensor * v);

// With the backend on: releases the device data of every layer's K then V,
// layer by layer. Nothing otherwise.
void llama_offload_free_kv_cache(struct llama_kv_cache & cache);

// ---------------------------------------------------------------------------
// Graph tensors and the scratch area

// An offload function: decides where one graph tensor is computed.
typedef void (*llama_offload_func_t)(struct ggml_tensor * tensor);

// Leaves the tensor on the CPU.
void llama_offload_nop(struct ggml_tensor * tensor);
// On the GPU, its result in the scratch area.
void llama_offload_scratch(struct ggml_tensor * tensor);
// On the GPU, its result in the memory of its first source.
void llama_offload_inplace(struct ggml_tensor * tensor);

// A graph tensor the offload table sends to the GPU: with the backend on, it
// (and its view chain) is marked as living on the GPU without memory; the
// graph allocator's addresses become its scratch offsets at decode.
void llama_offload_graph_tensor(struct ggml_tensor * tensor);

// Raises the device scratch to at least size bytes.
void llama_offload_set_scratch_size(size_t size);

// After the graph allocator placed gf in compute_buf: every GPU leaf without a
// device record gets its scratch offset (its address in compute_buf) and is
// copied to the device, every GPU node without one gets its offset only; then
// the quantized-kernel setting. Call it only with the backend on.
void llama_offload_place_graph(struct ggml_cgraph * gf, ggml_backend_buffer_t compute_buf, bool mul_mat_q);
