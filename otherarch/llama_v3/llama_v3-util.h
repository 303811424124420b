#pragma once

// File resources and small text helpers of the LLaMA v3 runtime: a binary
// file with exact-size reads and writes, a read-only mapping of a whole file,
// a memory lock over a growing prefix of a region, two owned byte buffers,
// and the shape and size of a tensor record. Each resource is released when
// its record is destroyed, cannot be copied, and is used by one thread.
//
// Failures that a file can cause (a failed seek among them) are
// std::runtime_error texts; misuse by the caller (a lock attached twice) is a
// fatal assertion.

#include "ggml.h"
#include "llama-file.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

struct llama_v3_file {
    FILE * handle; // owned; NULL when not open
    size_t size;   // byte size, measured when opened

    // mode "rb" or "wb". The open, close, writes, position and seek are the
    // current runtime's (llama_file_open, llama_file_write, llama_file_commit,
    // llama_file_tell, llama_file_seek): a read mode opens only a regular
    // file, a written file takes the path's place only through commit, and
    // every failure throws, a failed write or commit naming the path
    // ("failed to <step> <path>: <reason>").
    llama_v3_file(const char * fname, const char * mode);
    ~llama_v3_file();

    void commit();

    llama_v3_file(const llama_v3_file &) = delete;
    llama_v3_file & operator=(const llama_v3_file &) = delete;

    size_t position() const;
    void   seek_to(size_t offset, int whence) const;

    // Exactly len bytes or "read error: <reason>" / "unexpectedly reached end
    // of file"; 0 bytes never touches the stream.
    void     read_raw(void * ptr, size_t len) const;
    uint32_t read_word32() const;

    // Exactly len bytes or "write error: <reason>"; 0 bytes never
    // touches the stream.
    void write_bytes(const void * ptr, size_t len) const;
    void write_word32(uint32_t val) const;

  private:
    std::string              path; // as named by the caller, for the messages
    struct ggml_file_replace out = {};
};

struct llama_v3_mmap {
    void * addr;
    size_t size;

    // Maps the whole file read-only and shared. prefetch: bytes that will be
    // read soon (every page is faulted in up front when it covers the file);
    // numa turns prefetch off and advises random access. Throws
    // "mmap failed: <reason>"; advice failures only warn on standard error.
    llama_v3_mmap(const llama_v3_file * file, size_t prefetch, bool numa);
    ~llama_v3_mmap();

    llama_v3_mmap(const llama_v3_mmap &) = delete;
    llama_v3_mmap & operator=(const llama_v3_mmap &) = delete;
};

// The library's memory lock (addr, size locked so far in whole pages,
// unlocked on destruction) with the runtime's own checks on its use.
struct llama_v3_mlock : llama_mlock {
    // Once, before any extend_to.
    void attach(void * ptr);
    // Locks up to target_size rounded up to a page; a failure warns on
    // standard error and stops every later attempt.
    void extend_to(size_t target_size);
    bool lock_failed() const { return failed_already; }
};

// An owned heap byte array; resize drops the old contents and throws
// "cannot allocate <n> bytes ..." when the memory cannot be had.
struct llama_v3_buffer {
    uint8_t * addr = NULL;
    size_t    size = 0;

    llama_v3_buffer() = default;
    ~llama_v3_buffer();

    llama_v3_buffer(const llama_v3_buffer &) = delete;
    llama_v3_buffer & operator=(const llama_v3_buffer &) = delete;

    void resize(size_t len);
};

// An owned host byte array that prefers pinned memory (used when the CUDA
// backend hands it out) and falls back to the ordinary allocator; resize
// throws as llama_v3_buffer's does.
struct llama_v3_host_buffer {
    uint8_t * addr      = NULL;
    size_t    size      = 0;     // bytes asked for by the last resize
    bool      is_pinned = false;

    llama_v3_host_buffer() = default;
    ~llama_v3_host_buffer();

    llama_v3_host_buffer(const llama_v3_host_buffer &) = delete;
    llama_v3_host_buffer & operator=(const llama_v3_host_buffer &) = delete;

    void resize(size_t len);
    // Frees the array; size and is_pinned keep their values.
    void release();
};

// "%5u" for the first extent and " x %5u" for each further one; ne must not
// be empty (std::out_of_range).
std::string llama_v3_format_tensor_shape(const std::vector<uint32_t> & ne);

// Bytes of a tensor of that shape and type; throws
// "overflow multiplying <size> * <extent>" when the size leaves 64 bits.
size_t llama_v3_calc_tensor_size(const std::vector<uint32_t> & ne, enum ggml_type type);
