#pragma once

// RWKV runtime of version 100 model files on the second-generation tensor
// library: loads a model, builds its one-token graph once and evaluates one
// token per call, the recurrent state kept in the caller's buffers. Also the
// quantizer of version 100 files and the library's feature line.
//
// Failures print a message (no line end) and the location line
// "\n<source>:<line>: <condition>\n" to standard error, always; there are no
// error codes. Nothing is thrown across this interface. A context is used by
// one thread at a time. This header compiles as C and as C++.

#include "ggml_v2.h"

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
#define RWKV_V2_API extern "C" __attribute__((visibility("default")))
#else
#define RWKV_V2_API extern __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

// The loaded model (weights and sizes); owned by its context.
struct rwkv_v2_model;

struct rwkv_v2_context {
    struct rwkv_v2_model *  model;       // owned
    struct ggml_v2_tensor * token_index; // I32, one element: the token the graph reads
    struct ggml_v2_tensor * state;       // F32, n_layer x 5 x n_embed: the input state
    struct ggml_v2_tensor ** state_parts; // owned, 5 x n_layer: output part j of layer i at 5i + j
    struct ggml_v2_tensor * logits;      // F32, n_vocab
    struct ggml_v2_context * ctx;        // owned: every tensor above and every node of the graph
    struct ggml_v2_cgraph *  graph;      // owned: the one-token graph with its thread count
    void *                   pool;       // owned: the memory of ctx

    // Buffers of the context's user, kept here for it; the runtime neither
    // reads nor frees them.
    float * state_in;
    float * state_out;
    float * logits_out;
};

// Loads the version 100 model file at path and builds its graph, computed
// later with n_threads threads. NULL on failure, after its report.
RWKV_V2_API struct rwkv_v2_context * rwkv_v2_init_from_file(const char * path, int n_threads);

// Floats of a state (n_layer x n_embed x 5) and of the logits (n_vocab).
RWKV_V2_API uint32_t rwkv_v2_get_state_buffer_element_count(const struct rwkv_v2_context * ctx);
RWKV_V2_API uint32_t rwkv_v2_get_logits_buffer_element_count(const struct rwkv_v2_context * ctx);

// Evaluates one token from state_in (NULL: a fresh state) and writes the new
// state to state_out and the n_vocab logits to logits_out; state_in and
// state_out may be the same buffer. False, with nothing written, for a NULL
// state_out or logits_out or a token outside 0 .. n_vocab - 1.
RWKV_V2_API bool rwkv_v2_eval(struct rwkv_v2_context * ctx, int32_t token, float * state_in, float * state_out,
                              float * logits_out);

// Releases the context with its model, tensors and graph; not the three
// buffers of its user. Nothing for NULL.
RWKV_V2_API void rwkv_v2_free(struct rwkv_v2_context * ctx);

// Writes a version 100 copy of the FP32 or FP16 file at input_path to
// output_path with every two-dimensional matrix but "emb.weight" and
// "head.weight" quantized into format_name ("Q4_0", "Q4_1", "Q4_2", "Q5_0",
// "Q5_1" or "Q8_0", blocks of the older layout), printing a report on
// standard output. True when the whole input was converted. The output
// changes only once it is complete, so a failure leaves no output and a file
// already at output_path as it was; otherwise it ends up as a plain write
// leaves it (a link there is written through to its file; owner, bits and
// attributes are kept); an output_path naming the input file is
// refused before anything is written, and so is an input whose output the
// loader would refuse, with the loader's report.
RWKV_V2_API bool rwkv_v2_quantize_model_file(const char * input_path, const char * output_path,
                                             const char * format_name);

// The second-generation library's build features as one line. The text
// belongs to the runtime and stays valid until the next call; not for two
// threads at once.
RWKV_V2_API const char * rwkv_v2_get_system_info_string(void);

#ifdef __cplusplus
}
#endif
