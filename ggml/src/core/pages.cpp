// Large blocks as private anonymous mappings, small ones from the heap.

#include "ggml-pages.h"

#include <errno.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/mman.h>

void * ggml_pages_alloc(size_t size) {
    if (size > (size_t) PTRDIFF_MAX) {
        errno = ENOMEM; // no object can be that large
        return NULL;
    }
    if (!ggml_pages_mapped(size)) {
        void * ptr = NULL;
        const int err = posix_memalign(&ptr, 64, size > 0 ? size : 1);
        if (err != 0) {
            errno = err;
            return NULL;
        }
        return ptr;
    }
    void * ptr = mmap(NULL, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return ptr == MAP_FAILED ? NULL : ptr;
}

void ggml_pages_free(void * ptr, size_t size) {
    if (ptr == NULL) {
        return;
    }
    if (!ggml_pages_mapped(size)) {
        free(ptr);
    } else {
        munmap(ptr, size);
    }
}
