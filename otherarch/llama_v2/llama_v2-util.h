#pragma once

// File resources of the LLaMA v2 runtime. The buffered file, the read-only
// mapping and the memory lock behave as the LLaMA v3 runtime's and are those
// records; what differs here is the host buffer (second-generation GPU unit,
// pages committed on first touch) and the tensor size of the second-generation
// element types.

#include "llama_v3-util.h"
#include "ggml_v2.h"

#include <cstddef>
#include <cstdint>
#include <vector>

typedef llama_v3_file llama_v2_file;
typedef llama_v3_mmap llama_v2_mmap;
typedef llama_v3_mlock llama_v2_mlock;

// Maps the whole file read-only with every page read in at once and
// will-need advice. Throws "mmap failed: <reason>".
llama_v2_mmap * llama_v2_mmap_file(const llama_v2_file * file);

// An owned host byte array: pinned memory when the GPU unit gives it, else an
// anonymous private mapping whose pages are committed only when first
// touched, so large evaluation pools cost nothing until used. Throws
// std::bad_alloc when neither can be had.
struct llama_v2_host_buffer {
    uint8_t * addr = NULL;
    size_t size    = 0;
    bool is_pinned = false;

    llama_v2_host_buffer() = default;
    ~llama_v2_host_buffer();

    llama_v2_host_buffer(const llama_v2_host_buffer &)             = delete;
    llama_v2_host_buffer & operator=(const llama_v2_host_buffer &) = delete;

    // Frees the old memory first; 0 bytes leaves the buffer empty.
    void resize(size_t len);
    void release();
};

// Bytes of a tensor of that shape and second-generation type; throws
// "overflow multiplying <size> * <extent>" when the size leaves 64 bits.
size_t llama_v2_calc_tensor_size(const std::vector<uint32_t> & ne, enum ggml_v2_type type);
