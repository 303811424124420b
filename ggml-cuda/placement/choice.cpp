// Where graph tensors go on the GPU: the ring of temporary GPU records, the
// scratch offsets and the choice between source memory, copy destination,
// scratch and memory of the tensor's own.

#include "ggml-cuda-impl.h"

#include <cstdlib>
#include <cstring>

// Scratch state shared by successive placements: g_scratch_offset is the next free byte and is
// moved only by ggml_cuda_place_choose in this code.
void * g_scratch_buffer = nullptr;
size_t g_scratch_size   = 0;
size_t g_scratch_offset = 0;

static struct ggml_cuda_tensor_extra * g_temp_tensor_extras = nullptr;
static int64_t g_temp_tensor_extra_index = 0;

// A record stays valid only until GGML_CUDA_TEMP_EXTRAS further takes have come round to its slot,
// which is then zeroed and handed out again. The array is allocated on the first take, and single
// records are not to be freed.
struct ggml_cuda_tensor_extra * ggml_cuda_ring_take(struct ggml_cuda_tensor_extra ** ring, int64_t * index) {
    if (*ring == nullptr) {
        *ring = (struct ggml_cuda_tensor_extra *) calloc(GGML_CUDA_TEMP_EXTRAS, sizeof(struct ggml_cuda_tensor_extra));
        GGML_ASSERT(*ring != nullptr);
    }
    const int64_t i = *index;
    *index = (i + 1) % GGML_CUDA_TEMP_EXTRAS;
    struct ggml_cuda_tensor_extra * extra = &(*ring)[i];
    memset(extra, 0, sizeof(*extra));
    return extra;
}

struct ggml_cuda_tensor_extra * ggml_cuda_alloc_temp_tensor_extra(void) {
    return ggml_cuda_ring_take(&g_temp_tensor_extras, &g_temp_tensor_extra_index);
}

size_t ggml_cuda_view_offset(const struct ggml_tensor * tensor) {
    if (tensor->op != GGML_OP_VIEW) {
        return 0;
    }
    size_t offset;
    // op_params is an array of 32-bit words, so the size_t is copied out bytewise rather than read
    // through a cast pointer.
    memcpy(&offset, tensor->op_params, sizeof(offset));
    return offset;
}

static bool on_device(const struct ggml_tensor * t) {
    return t->backend == GGML_BACKEND_GPU || t->backend == GGML_BACKEND_GPU_SPLIT;
}

// The tests run in order of precedence: source memory, copy destination, scratch, own memory.
// Apart from the scratch branch, which advances the offset, nothing is changed.
struct ggml_cuda_place_choice ggml_cuda_place_choose(const struct ggml_tensor * tensor, bool scratch, bool force_inplace) {
    const struct ggml_tensor * src0 = tensor->src[0];
    const bool inplace = (src0 != nullptr && src0->data == tensor->data) || tensor->op == GGML_OP_VIEW || force_inplace;
    if (force_inplace) {
        GGML_ASSERT(src0 != nullptr && "in-place placement needs a first source");
    }
    const size_t size = ggml_nbytes(tensor);

    // An in-place tensor whose source is in host memory has no device memory to share and falls
    // through to the later choices.
    if (inplace && src0 != nullptr && on_device(src0)) {
        return { GGML_CUDA_PLACE_IN_SOURCE, ggml_cuda_view_offset(tensor) };
    }
    if (tensor->op == GGML_OP_CPY) {
        return { GGML_CUDA_PLACE_IN_CPY_DST, 0 };
    }
    if (scratch) {
        GGML_ASSERT(size <= g_scratch_size);
        // A tensor is never split across the end. In a scratch of 100 bytes with the offset at 80,
        // a tensor of 30 goes to offset 0 and the next one to 30, so the older contents there are
        // overwritten.
        if (g_scratch_offset + size > g_scratch_size) {
            g_scratch_offset = 0;
        }
        const size_t offset = g_scratch_offset;
        g_scratch_offset += size;
        GGML_ASSERT(g_scratch_offset <= g_scratch_size);
        return { GGML_CUDA_PLACE_SCRATCH, offset };
    }
    return { GGML_CUDA_PLACE_OWN, 0 };
}
