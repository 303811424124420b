// Large blocks as private anonymous mappings, small ones from the heap.

#include "ggml-pages.h"

#include <stdint.h>
#include <stdlib.h>
#include <sys/mman.h>

void * ggml_pages_alloc(size_t size) {
    if (size > (size_t) PTRDIFF_MAX) {
        return NULL; // no object can be that large
    }
    if (size < GGML_PAGES_MIN) {
        void * ptr = NULL;
        return posix_memalign(&ptr, 64, size > 0 ? size : 1) == 0 ? ptr : NULL;
    }
    void * ptr = mmap(NULL, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return ptr == MAP_FAILED ? NULL : ptr;
}

void ggml_pages_free(void * ptr, size_t size) {
    if (ptr == NULL) {
        return;
    }
    if (size < GGML_PAGES_MIN) {
        free(ptr);
    } else {
        munmap(ptr, size);
    }
}
