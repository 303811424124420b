// Single-buffer allocator: best fit over a sorted list of free ranges, with the
// tail of the buffer kept for last so that holes are filled first.

#include "alloc-impl.h"

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

// Measuring allocators hand out addresses from this fake range, far from NULL
// and large enough never to run out.
#define GGML_TALLOCR_MEASURE_BASE ((void *) 0x1000)
#define GGML_TALLOCR_MEASURE_SIZE (SIZE_MAX / 2)

static size_t aligned_offset(const void * buffer, size_t offset, size_t alignment) {
    GGML_ALLOC_ASSERT(alignment > 0);
    const size_t align = (alignment - (((uintptr_t) buffer + offset) % alignment)) % alignment;
    return offset + align;
}

// Saturates instead of wrapping: a size within an alignment of SIZE_MAX would
// otherwise round up to a few bytes and be placed in a block far too small.
size_t ggml_tallocr_tensor_alloc_size(ggml_tallocr_t alloc, struct ggml_tensor * tensor) {
    const size_t size = ggml_backend_buffer_get_alloc_size(alloc->buffer, tensor);
    const size_t pad  = (alloc->alignment - size % alloc->alignment) % alloc->alignment;
    return size > SIZE_MAX - pad ? SIZE_MAX : size + pad;
}

static ggml_tallocr_t ggml_tallocr_new_record(void) {
    ggml_tallocr_t alloc = (ggml_tallocr_t) calloc(1, sizeof(struct ggml_tallocr));
    GGML_ALLOC_ASSERT(alloc != NULL);
    return alloc;
}

ggml_tallocr_t ggml_tallocr_new(void * data, size_t size, size_t alignment) {
    GGML_ALLOC_ASSERT(alignment > 0);

    ggml_tallocr_t alloc = ggml_tallocr_new_record();
    alloc->buffer       = ggml_backend_cpu_buffer_from_ptr(data, size);
    alloc->buffer_owned = true; // the record only: the memory stays the caller's
    alloc->base         = ggml_backend_buffer_get_base(alloc->buffer);
    alloc->alignment    = alignment;
    alloc->measure      = false;

    ggml_tallocr_reset(alloc);
    return alloc;
}

ggml_tallocr_t ggml_tallocr_new_measure(size_t alignment) {
    ggml_tallocr_t alloc = ggml_tallocr_new(GGML_TALLOCR_MEASURE_BASE, GGML_TALLOCR_MEASURE_SIZE, alignment);
    alloc->measure = true;
    ggml_tallocr_reset(alloc);
    return alloc;
}

ggml_tallocr_t ggml_tallocr_new_from_buffer(ggml_backend_buffer_t buffer) {
    ggml_tallocr_t alloc = ggml_tallocr_new_record();
    alloc->buffer       = buffer;
    alloc->buffer_owned = false;
    alloc->base         = ggml_backend_buffer_get_base(buffer);
    alloc->alignment    = ggml_backend_buffer_get_alignment(buffer);
    alloc->measure      = false;
    GGML_ALLOC_ASSERT(alloc->alignment > 0);

    ggml_tallocr_reset(alloc);
    return alloc;
}

ggml_tallocr_t ggml_tallocr_new_from_backend(ggml_backend_t backend, size_t size) {
    ggml_backend_buffer_t buffer = ggml_backend_alloc_buffer(backend, size);
    ggml_tallocr_t alloc = ggml_tallocr_new_from_buffer(buffer);
    alloc->buffer_owned = true;
    return alloc;
}

ggml_tallocr_t ggml_tallocr_new_measure_from_backend(ggml_backend_t backend) {
    // addresses are counted from a real (tiny) buffer so that its alignment rules apply
    ggml_backend_buffer_t buffer = ggml_backend_alloc_buffer(backend, 1);
    ggml_tallocr_t alloc = ggml_tallocr_new_from_buffer(buffer);
    alloc->buffer_owned = true;
    alloc->measure      = true;
    ggml_tallocr_reset(alloc);
    return alloc;
}

ggml_backend_buffer_t ggml_tallocr_get_buffer(ggml_tallocr_t alloc) {
    return alloc->buffer;
}

void ggml_tallocr_free(ggml_tallocr_t alloc) {
    if (alloc == NULL) {
        return;
    }
    if (alloc->buffer_owned) {
        ggml_backend_buffer_free(alloc->buffer);
    }
    free(alloc);
}

bool ggml_tallocr_is_measure(ggml_tallocr_t alloc) {
    return alloc->measure;
}

size_t ggml_tallocr_max_size(ggml_tallocr_t alloc) {
    return alloc->max_size;
}

void ggml_tallocr_reset(ggml_tallocr_t alloc) {
    const size_t align_offs = aligned_offset(alloc->base, 0, alloc->alignment);

    alloc->n_free_blocks         = 1;
    alloc->free_blocks[0].addr   = (char *) alloc->base + align_offs;

    if (alloc->measure) {
        alloc->free_blocks[0].size = GGML_TALLOCR_MEASURE_SIZE;
    } else {
        // A buffer smaller than the padding its base needs has no usable bytes;
        // the plain difference would wrap to a huge range outside the buffer.
        const size_t buffer_size = ggml_backend_buffer_get_size(alloc->buffer);
        alloc->free_blocks[0].size = buffer_size > align_offs ? buffer_size - align_offs : 0;
    }
}

void ggml_tallocr_alloc(ggml_tallocr_t alloc, struct ggml_tensor * tensor) {
    GGML_ALLOC_ASSERT(!ggml_is_view(tensor)); // a view takes its memory from its source
    GGML_ALLOC_ASSERT(tensor->data == NULL);

    const size_t size = ggml_tallocr_tensor_alloc_size(alloc, tensor);

    // best fit among the holes; equal fits go to the later block
    size_t max_avail      = 0;
    int    best_fit_block = -1;
    size_t best_fit_size  = SIZE_MAX;
    for (int i = 0; i < alloc->n_free_blocks - 1; i++) {
        const struct free_block * block = &alloc->free_blocks[i];
        max_avail = block->size > max_avail ? block->size : max_avail;
        if (block->size >= size && block->size <= best_fit_size) {
            best_fit_block = i;
            best_fit_size  = block->size;
        }
    }

    if (best_fit_block == -1) {
        // only the tail is left
        const size_t last_size = alloc->n_free_blocks > 0 ? alloc->free_blocks[alloc->n_free_blocks - 1].size : 0;
        if (alloc->n_free_blocks > 0 && last_size >= size) {
            best_fit_block = alloc->n_free_blocks - 1;
        } else {
            fprintf(stderr, "%s: not enough space in the buffer (needed %zu, largest block available %zu)\n",
                    "ggml_tallocr_alloc", size, max_avail > last_size ? max_avail : last_size);
            GGML_ALLOC_ASSERT(!"not enough space in the buffer");
        }
    }

    struct free_block * block = &alloc->free_blocks[best_fit_block];
    void * addr = block->addr;
    block->addr = (char *) addr + size;
    block->size -= size;
    if (block->size == 0) {
        alloc->n_free_blocks--;
        for (int j = best_fit_block; j < alloc->n_free_blocks; j++) {
            alloc->free_blocks[j] = alloc->free_blocks[j + 1];
        }
    }

    tensor->data   = addr;
    tensor->buffer = alloc->buffer;
    if (!alloc->measure) {
        ggml_backend_buffer_init_tensor(alloc->buffer, tensor);
    }

    const size_t end = (size_t) ((char *) addr + size - (char *) alloc->base);
    alloc->max_size = end > alloc->max_size ? end : alloc->max_size;
}

void ggml_tallocr_release_tensor(ggml_tallocr_t alloc, struct ggml_tensor * tensor) {
    if (tensor->buffer != alloc->buffer) {
        return;
    }
    if (ggml_is_view(tensor) && tensor->view_src->buffer != alloc->buffer) {
        return;
    }

    void * ptr = tensor->data;
    const size_t size = ggml_tallocr_tensor_alloc_size(alloc, tensor);

    // merge into a block the range touches, and that block into its neighbour
    for (int i = 0; i < alloc->n_free_blocks; i++) {
        struct free_block * block = &alloc->free_blocks[i];
        if ((char *) block->addr + block->size == ptr) {
            block->size += size;
            if (i < alloc->n_free_blocks - 1 && (char *) block->addr + block->size == alloc->free_blocks[i + 1].addr) {
                block->size += alloc->free_blocks[i + 1].size;
                alloc->n_free_blocks--;
                for (int j = i + 1; j < alloc->n_free_blocks; j++) {
                    alloc->free_blocks[j] = alloc->free_blocks[j + 1];
                }
            }
            return;
        }
        if ((char *) ptr + size == block->addr) {
            block->addr = ptr;
            block->size += size;
            if (i > 0 && (char *) alloc->free_blocks[i - 1].addr + alloc->free_blocks[i - 1].size == block->addr) {
                alloc->free_blocks[i - 1].size += block->size;
                alloc->n_free_blocks--;
                for (int j = i; j < alloc->n_free_blocks; j++) {
                    alloc->free_blocks[j] = alloc->free_blocks[j + 1];
                }
            }
            return;
        }
    }

    // a new block, keeping the list sorted by address
    GGML_ALLOC_ASSERT(alloc->n_free_blocks < MAX_FREE_BLOCKS && "out of free blocks");
    int insert_pos = 0;
    while (insert_pos < alloc->n_free_blocks && alloc->free_blocks[insert_pos].addr < ptr) {
        insert_pos++;
    }
    for (int j = alloc->n_free_blocks; j > insert_pos; j--) {
        alloc->free_blocks[j] = alloc->free_blocks[j - 1];
    }
    alloc->free_blocks[insert_pos].addr = ptr;
    alloc->free_blocks[insert_pos].size = size;
    alloc->n_free_blocks++;
}
