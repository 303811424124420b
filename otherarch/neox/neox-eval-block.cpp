// Memory blocks of the GPT-family evaluators.

#include "neox-eval-block.h"

#include <cstdint>
#include <new>
#include <utility>

bool neox_eval_block_resize(llama_v3_buffer & block, size_t size) {
    llama_v3_buffer fresh;
    try {
        fresh.resize(size);
    } catch (const std::bad_alloc &) {
        return false;
    }
    std::swap(block.addr, fresh.addr);
    std::swap(block.size, fresh.size);
    return true; // fresh now holds the old memory and releases it
}

size_t neox_eval_bytes(double bytes) {
    if (!(bytes < 18446744073709551616.0)) {
        return SIZE_MAX;
    }
    return bytes <= 0.0 ? 0 : (size_t) bytes;
}
