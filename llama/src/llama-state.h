#pragma once

// The state record of a context and the byte sinks it is written through.

#include "llama.h"

#include <cstddef>
#include <cstdint>

struct llama_context;
struct llama_file;

// Where a state record goes, one write at a time.
struct llama_data_context {
    virtual void   write(const void * src, size_t size) = 0;
    virtual size_t get_size_written() = 0;
    virtual ~llama_data_context() = default;
};

// Into the caller's memory, unbounded: the caller sized it with llama_get_state_size.
struct llama_data_buffer_context : llama_data_context {
    uint8_t * ptr;
    size_t    size_written = 0;

    explicit llama_data_buffer_context(uint8_t * p) : ptr(p) {}

    void write(const void * src, size_t size) override;
    size_t get_size_written() override { return size_written; }
};

// Into an open file; a failed write throws "write error: ...".
struct llama_data_file_context : llama_data_context {
    llama_file * file;
    size_t       size_written = 0;

    explicit llama_data_file_context(llama_file * f) : file(f) {}

    void write(const void * src, size_t size) override;
    size_t get_size_written() override { return size_written; }
};

// Writes the state record of ctx into any sink.
void llama_copy_state_data_internal(struct llama_context * ctx, llama_data_context * data_ctx);

// The largest record this context accepts on restore (the session loader's
// limit): room for the most logits and cell ids a saved context can hold.
size_t llama_state_max_accepted_size(const struct llama_context * ctx);

// Checks the whole record in src (n_src bytes available) against the
// context before changing anything, then applies it. False after an error
// line when the record is malformed, truncated or made for another context;
// on success *n_read holds the record's length.
bool llama_set_state_data_internal(struct llama_context * ctx, const uint8_t * src, size_t n_src, size_t * n_read);
