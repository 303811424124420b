// Host buffers, mappings, tensor sizes and the assertion line of the LLaMA v2
// runtime.

#include "llama_v2-util.h"
#include "llama_v2-impl.h"

#include "ggml_v2-cuda.h"

#include <cstdio>
#include <cstdlib>
#include <new>
#include <stdexcept>

#include <sys/mman.h>

void llama_v2_assert_fail(const char * source, int line, const char * expr) {
    fprintf(stderr, "LLAMA_V2_ASSERT: %s:%d: %s\n", source, line, expr);
    abort();
}

llama_v2_mmap * llama_v2_mmap_file(const llama_v2_file * file) {
    // a prefetch of the whole file populates every page and advises will-need
    return new llama_v2_mmap(file, file->size, false);
}

llama_v2_host_buffer::~llama_v2_host_buffer() {
    release();
}

void llama_v2_host_buffer::resize(size_t len) {
    // The old block goes before size is cleared, because release() passes size to munmap; if both
    // allocations fail, the throw leaves an empty buffer.
    release();
    size = 0;
    if (len == 0) {
        return;
    }
    addr = (uint8_t *) ggml_v2_cuda_host_malloc(len);
    if (addr) {
        is_pinned = true;
    } else {
        void * p = mmap(NULL, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) {
            throw std::bad_alloc();
        }
        addr      = (uint8_t *) p;
        is_pinned = false;
    }
    size = len;
}

void llama_v2_host_buffer::release() {
    if (addr == NULL) {
        return;
    }
    if (is_pinned) {
        ggml_v2_cuda_host_free(addr);
    } else {
        // The whole mapping made by resize() is unmapped, so size must still be its length here.
        munmap(addr, size);
    }
    addr = NULL;
}

size_t llama_v2_calc_tensor_size(const std::vector<uint32_t> & ne, enum ggml_v2_type type) {
    size_t size = ggml_v2_type_size(type);
    for (uint32_t dim : ne) {
        // Testing by division before the product is formed keeps the test itself from wrapping; an
        // extent of 0 skips the division and makes the result 0.
        if (dim != 0 && size > SIZE_MAX / dim) {
            throw std::runtime_error(
                format("overflow multiplying %llu * %llu", (unsigned long long) size, (unsigned long long) dim));
        }
        size *= dim;
    }
    // The type size counts a whole block, so the division comes last: at 18 bytes per 32 elements,
    // 64 x 2 gives 2304 / 32 = 72 bytes.
    return size / ggml_v2_blck_size(type);
}
