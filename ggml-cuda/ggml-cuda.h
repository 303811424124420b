#pragma once

// CUDA backend entry points used by the tensor library and the model runtime.
// The tensor library reaches start-up and the node offer only through the GPU
// hook (ggml-gpu-impl.h) that the backend registers while the library loads;
// the model runtime calls the rest from its offload module (llama-offload.h).
// Without a usable NVIDIA device (or in a build without the CUDA toolkit) the
// backend stays off: ggml_cublas_loaded() is false, callers place every weight
// and graph tensor on the CPU, and none of the entry points below is asked to
// do GPU work; the library then never loads a CUDA library beyond the
// runtime's own failed look for a driver.

#include "ggml.h"
#include "ggml-backend.h"

#define GGML_CUDA_MAX_DEVICES 16

// Starts the backend once per process; when the CUDA runtime cannot count
// devices the backend stays off and every node runs on the CPU.
GGML_API void ggml_init_cublas(void);

// Whether the backend started with at least one device. Safe from any thread
// once ggml_init_cublas has run (the first ggml_init runs it).
GGML_API bool ggml_cublas_loaded(void);

// Offered every phase of every node by the executor, from all its threads.
// True means the node's work was done (or is being done) on the GPU and the
// CPU kernel must not run for that phase.
GGML_API bool ggml_cuda_compute_forward(struct ggml_compute_params * params, struct ggml_tensor * tensor);

// Whether a matrix product whose operands all live on the host is worth moving
// to the GPU (F32, F16 or quantized weights, F32 activations and result, the
// sizes at least 32); false while the backend is off.
GGML_API bool ggml_cuda_can_mul_mat(const struct ggml_tensor * src0, const struct ggml_tensor * src1, struct ggml_tensor * dst);

// ---------------------------------------------------------------------------
// Devices and settings (process-wide; call from the loading thread)

// Devices in the backend's table (devices too old for the built device code
// are left out); 0 when the backend is off. Starts the backend if needed.
GGML_API int  ggml_cuda_get_device_count(void);
// Writes the device's name ("%s") into description, truncated to
// description_size bytes and terminated.
GGML_API void ggml_cuda_get_device_description(int device, char * description, size_t description_size);

// Makes the device the one that holds whole-tensor copies; a number beyond the
// device count, or a negative one, only warns on standard error and keeps the
// current device.
GGML_API void ggml_cuda_set_main_device(int main_device);
// Row split of GPU-split weights: 16 shares or NULL; NULL or all zero keeps
// the current split. The array is read during the call only.
GGML_API void ggml_cuda_set_tensor_split(const float * tensor_split);
GGML_API void ggml_cuda_set_mul_mat_q(bool mul_mat_q);
// Raises the scratch size to at least scratch_size bytes.
GGML_API void ggml_cuda_set_scratch_size(size_t scratch_size);
// Releases the scratch area if one exists.
GGML_API void ggml_cuda_free_scratch(void);

// ---------------------------------------------------------------------------
// Weights

// Copies a weight's host bytes (read during the call only) to the device(s).
// The tensor must be placed GGML_BACKEND_GPU or GGML_BACKEND_GPU_SPLIT: any
// other placement, or a call while the backend is off, is fatal.
GGML_API void ggml_cuda_transform_tensor(void * data, struct ggml_tensor * tensor);
// Releases the device copies of a GPU or GPU-split tensor; NULL and CPU
// tensors are ignored.
GGML_API void ggml_cuda_free_data(struct ggml_tensor * tensor);

// ---------------------------------------------------------------------------
// Graph tensors. With the backend off these leave the tensor on the CPU.

GGML_API void ggml_cuda_assign_buffers(struct ggml_tensor * tensor);
GGML_API void ggml_cuda_assign_buffers_no_scratch(struct ggml_tensor * tensor);
GGML_API void ggml_cuda_assign_buffers_force_inplace(struct ggml_tensor * tensor);
// Marks without allocating; nothing while no scratch size is set.
GGML_API void ggml_cuda_assign_buffers_no_alloc(struct ggml_tensor * tensor);
// Nothing while the scratch size is 0.
GGML_API void ggml_cuda_assign_scratch_offset(struct ggml_tensor * tensor, size_t offset);
// The tensor must be a contiguous GPU tensor (fatal otherwise).
GGML_API void ggml_cuda_copy_to_device(struct ggml_tensor * tensor);

// ---------------------------------------------------------------------------
// Host memory

// Pinned host memory for weights that are copied to the GPU; never NULL. With
// the backend off it is the plain CPU buffer type. Static: never freed.
GGML_API ggml_backend_buffer_type_t ggml_backend_cuda_host_buffer_type(void);

// Page-locked host memory of size bytes, or NULL (pinning turned off by
// GGML_CUDA_NO_PINNED, refused with a warning, or quietly while the backend is
// off); the caller then uses ordinary memory. Release it with
// ggml_cuda_host_free only (NULL is ignored).
GGML_API void * ggml_cuda_host_malloc(size_t size);
GGML_API void   ggml_cuda_host_free(void * ptr);

// ---------------------------------------------------------------------------
// Backend objects

// A backend on the device (which becomes the main device), or NULL with a
// message for an index outside the device table. Release with
// ggml_backend_free.
GGML_API ggml_backend_t ggml_backend_cuda_init(int device);
GGML_API bool ggml_backend_is_cuda(ggml_backend_t backend);
// Device memory of one device; static. The device must be below
// ggml_cuda_get_device_count() (fatal otherwise).
GGML_API ggml_backend_buffer_type_t ggml_backend_cuda_buffer_type(int device);
// Registers CUDA0, CUDA1, ... in the backend registry; returns the count.
GGML_API int ggml_backend_cuda_reg_devices(void);
