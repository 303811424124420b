// File, mapping, memory lock, buffers and tensor-record text of the LLaMA v3
// runtime.

#include "llama_v3-util.h"
#include "llama_v3-impl.h"

#include "ggml-cuda.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <new>
#include <stdexcept>

#include <sys/mman.h>

// ---------------------------------------------------------------------------
// llama_v3_file

// The open, close, writes, position and seek of the current runtime's file
// record.
llama_v3_file::llama_v3_file(const char * fname, const char * mode) : path(llama_file_path_text(fname)) {
    handle = llama_file_open(fname, mode, &size, &out);
}

llama_v3_file::~llama_v3_file() {
    llama_file_close(handle, &out);
}

void llama_v3_file::commit() {
    llama_file_commit(handle, &out, path.c_str());
}

size_t llama_v3_file::position() const {
    return llama_file_tell(handle);
}

void llama_v3_file::seek_to(size_t offset, int whence) const {
    llama_file_seek(handle, offset, whence);
}

void llama_v3_file::read_raw(void * ptr, size_t len) const {
    if (len == 0) {
        return;
    }
    // Cleared so that the message below does not show an error left by an earlier call.
    errno = 0;
    // Reads one item of len bytes, so the result is 1 for a full read and 0 otherwise; ferror then
    // tells a failed read from the end of the file.
    const size_t ret = std::fread(ptr, len, 1, handle);
    if (ferror(handle)) {
        throw std::runtime_error(format("read error: %s", strerror(errno)));
    }
    if (ret != 1) {
        throw std::runtime_error("unexpectedly reached end of file");
    }
}

uint32_t llama_v3_file::read_word32() const {
    uint32_t ret;
    // Taken in the machine's own byte order, with no swapping, as write_word32 stores it. A short
    // read throws, so ret is never returned unset.
    read_raw(&ret, sizeof(ret));
    return ret;
}

void llama_v3_file::write_bytes(const void * ptr, size_t len) const {
    llama_file_write(handle, ptr, len);
}

void llama_v3_file::write_word32(uint32_t val) const {
    write_bytes(&val, sizeof(val));
}

// ---------------------------------------------------------------------------
// llama_v3_mmap

llama_v3_mmap::llama_v3_mmap(const llama_v3_file * file, size_t prefetch, bool numa) {
    size = file->size;
    if (numa) {
        // pages should land on the node of the thread that first touches them
        prefetch = 0;
    }
    int flags = MAP_SHARED;
    // Only a prefetch that covers the whole file populates the mapping up front. For a 10000-byte
    // file, a prefetch of 4096 leaves this flag off and only advises the first 4096 bytes below.
    if (prefetch >= file->size) {
        flags |= MAP_POPULATE;
    }
    addr = mmap(NULL, file->size, PROT_READ, flags, fileno(file->handle), 0);
    // mmap reports failure as MAP_FAILED, not NULL. Throwing from the constructor means the
    // destructor never runs, so munmap is not called on that value.
    if (addr == MAP_FAILED) {
        throw std::runtime_error(format("mmap failed: %s", strerror(errno)));
    }

    if (prefetch > 0) {
        // Advice only affects speed, so a refusal is a warning and the mapping stays usable.
        if (madvise(addr, std::min(file->size, prefetch), MADV_WILLNEED)) {
            fprintf(stderr, "warning: madvise(.., MADV_WILLNEED) failed: %s\n", strerror(errno));
        }
    }
    if (numa) {
        if (madvise(addr, file->size, MADV_RANDOM)) {
            fprintf(stderr, "warning: madvise(.., MADV_RANDOM) failed: %s\n", strerror(errno));
        }
    }
}

llama_v3_mmap::~llama_v3_mmap() {
    munmap(addr, size);
}

// ---------------------------------------------------------------------------
// llama_v3_mlock

void llama_v3_mlock::attach(void * ptr) {
    // Attaching is allowed once, before anything is locked; extend_to in turn needs an attached
    // address.
    LLAMA_V3_UTIL_ASSERT(addr == NULL && size == 0);
    init(ptr);
}

void llama_v3_mlock::extend_to(size_t target_size) {
    LLAMA_V3_UTIL_ASSERT(addr);
    grow_to(target_size);
}

// ---------------------------------------------------------------------------
// Buffers

// The ordinary allocator, whose failure says how much was asked for.
static uint8_t * llama_v3_alloc_bytes(size_t len) {
    try {
        return new uint8_t[len];
    } catch (const std::bad_alloc &) {
        throw std::runtime_error(format("cannot allocate %zu bytes (%.2f MB) of host memory", len,
                                        len / 1024.0 / 1024.0));
    }
}

llama_v3_buffer::~llama_v3_buffer() {
    delete[] addr;
}

void llama_v3_buffer::resize(size_t len) {
    delete[] addr;
    // Old contents are dropped, not carried over. Clearing the pointer first keeps the destructor
    // from deleting the old block twice if the allocation throws.
    addr = NULL;
    addr = llama_v3_alloc_bytes(len);
    size = len;
}

llama_v3_host_buffer::~llama_v3_host_buffer() {
    release();
}

void llama_v3_host_buffer::resize(size_t len) {
    release();
    // Host memory from CUDA is tried first, with the ordinary allocator as fallback. is_pinned
    // records which one supplied the block, because release must hand it back to the same one.
    addr = (uint8_t *) ggml_cuda_host_malloc(len);
    if (addr) {
        is_pinned = true;
    } else {
        addr      = llama_v3_alloc_bytes(len);
        is_pinned = false;
    }
    size = len;
}

void llama_v3_host_buffer::release() {
    if (addr == NULL) {
        return;
    }
    if (is_pinned) {
        ggml_cuda_host_free(addr);
    } else {
        delete[] addr;
    }
    // Makes a second release harmless, as when the destructor follows a resize whose allocation
    // threw.
    addr = NULL;
}

// ---------------------------------------------------------------------------
// Tensor records

std::string llama_v3_format_tensor_shape(const std::vector<uint32_t> & ne) {
    char buf[256];
    // Dimensions {4096, 32000} give " 4096 x 32000". An empty list throws std::out_of_range from
    // at(0), and a text too long for the buffer is cut off.
    snprintf(buf, sizeof(buf), "%5u", ne.at(0));
    for (size_t i = 1; i < ne.size(); i++) {
        const size_t used = strlen(buf);
        snprintf(buf + used, sizeof(buf) - used, " x %5u", ne[i]);
    }
    return buf;
}

size_t llama_v3_calc_tensor_size(const std::vector<uint32_t> & ne, enum ggml_type type) {
    size_t size = ggml_type_size(type);
    for (uint32_t dim : ne) {
        // Tested before multiplying, since size_t would wrap silently. A zero dimension skips the
        // division and makes the size 0.
        if (dim != 0 && size > SIZE_MAX / dim) {
            throw std::runtime_error(format("overflow multiplying %llu * %llu",
                                            (unsigned long long) size, (unsigned long long) dim));
        }
        size *= dim;
    }
    // ggml_type_size counts bytes per block, so the division by elements per block comes last.
    // With 18-byte blocks of 32 elements, {64, 2} gives 18 * 64 * 2 / 32 = 72, whereas 18 / 32
    // first would truncate to 0.
    return size / ggml_blck_size(type);
}
