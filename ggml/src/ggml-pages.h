#pragma once

// Large memory blocks from private anonymous mappings: their pages are zero
// and are committed only when first written, under every allocator (a
// sanitizer's allocator writes bookkeeping in proportion to each block it
// hands out, so a reservation of many GiB would cost memory at once). Blocks
// below GGML_PAGES_MIN come from the heap. Shared by the tensor pools of
// every library generation and the older runtimes' evaluation blocks.

#include <stddef.h>

#define GGML_PAGES_MIN ((size_t) 16 * 1024 * 1024)

// Whether a block of size bytes is a mapping rather than a heap block.
static inline bool ggml_pages_mapped(size_t size) {
    return size >= GGML_PAGES_MIN;
}

// A block of size bytes (at least one) aligned to at least 64 bytes; NULL,
// with errno telling why, when it cannot be had.
void * ggml_pages_alloc(size_t size);

// Frees a block of ggml_pages_alloc; size must be the one it was asked for.
void ggml_pages_free(void * ptr, size_t size);
