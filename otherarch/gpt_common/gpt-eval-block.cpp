// Memory blocks of the GPT-family evaluators.

#include "gpt-eval-block.h"

#include <cstdlib>

gpt_eval_block::~gpt_eval_block() {
    free(addr);
}

bool gpt_eval_block_resize(gpt_eval_block & block, size_t size) {
    // malloc rather than new: a refused size answers NULL under every
    // allocator, including the sanitizers'
    void * fresh = malloc(size > 0 ? size : 1);
    if (fresh == nullptr) {
        return false;
    }
    free(block.addr);
    block.addr = (uint8_t *) fresh;
    block.size = size;
    return true;
}

size_t gpt_eval_bytes(double bytes) {
    if (!(bytes < 18446744073709551616.0)) {
        return SIZE_MAX;
    }
    return bytes <= 0.0 ? 0 : (size_t) bytes;
}
