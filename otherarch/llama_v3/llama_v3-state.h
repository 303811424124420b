#pragma once

// Sinks of the LLaMA v3 state writer: where llama_v3_copy_state_data_internal
// puts the bytes of a state image (a caller's buffer or an open file).

#include "llama_v3.h"
#include "llama_v3-util.h"

#include <cstddef>
#include <cstdint>

struct llama_v3_data_context {
    virtual void   write(const void * src, size_t size) = 0;
    virtual size_t get_size_written()                    = 0;
    virtual ~llama_v3_data_context()                     = default;
};

// Writes at a position in a buffer without a bound: the caller provides
// llama_v3_get_state_size bytes.
struct llama_v3_data_buffer_context : llama_v3_data_context {
    uint8_t * ptr;
    size_t    buf_size = 0;

    explicit llama_v3_data_buffer_context(uint8_t * p) : ptr(p) {}
    void   write(const void * src, size_t size) override;
    size_t get_size_written() override { return buf_size; }
};

// Writes through a file it does not own; a short write throws "write error:
// ...".
struct llama_v3_data_file_context : llama_v3_data_context {
    llama_v3_file * file;
    size_t          size_written = 0;

    explicit llama_v3_data_file_context(llama_v3_file * f) : file(f) {}
    void   write(const void * src, size_t size) override;
    size_t get_size_written() override { return size_written; }
};

// Writes the state image of ctx (generator, logits, embedding, the filled
// part of the KV cache) into the sink. Throws on a failed write.
void llama_v3_copy_state_data_internal(struct llama_v3_context * ctx, llama_v3_data_context * data_ctx);
