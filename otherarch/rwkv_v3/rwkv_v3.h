#pragma once

// RWKV runtime on the current tensor library: loads RWKV model files of
// versions 100 and 101 and evaluates them. Plain records and C functions under
// the rwkv_ prefix. Failures are reported as error bits (below) and, while
// printing is on, as a message and a location line on standard error; nothing
// is thrown across this interface.

#include "ggml.h"

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
#define RWKV_API extern "C" __attribute__((visibility("default")))
// the plain thread-local storage class, as C has it: these variables need no
// dynamic initialisation, so no per-access wrapper function is involved
#define RWKV_THREAD_LOCAL __thread
#else
#define RWKV_API extern __attribute__((visibility("default")))
#define RWKV_THREAD_LOCAL _Thread_local
#endif

// Error bits: a category in the second byte ORed with a detail in the first.
// Failures only ever add bits; they stay until read. Details are small
// numbers, not single bits, so two failures without a read in between leave
// the OR of both details.
typedef uint32_t rwkv_error_bits;

enum rwkv_error_flags {
    RWKV_ERROR_NONE = 0,

    // categories
    RWKV_E_ARGS   = 0x100, // a bad argument (a token out of range)
    RWKV_E_FILE   = 0x200, // reading or writing a model file
    RWKV_E_PARAMS = 0x400, // the model's records and parameters
    RWKV_E_GRAPH  = 0x500, // building a computation graph
    RWKV_E_CTX    = 0x600, // creating a tensor context or an object

    // details
    RWKV_E_ALLOC         = 1,  // an allocation failed
    RWKV_E_OPEN          = 2,  // a file cannot be opened
    RWKV_E_STAT          = 3,  // a file's size cannot be measured
    RWKV_E_READ          = 4,  // a read or a seek failed
    RWKV_E_WRITE         = 5,  // a write failed
    RWKV_E_MAGIC         = 6,  // the file magic is wrong
    RWKV_E_VERSION       = 7,  // the file version is out of range
    RWKV_E_DATA_TYPE     = 8,  // a data type is out of range, removed or not allowed
    RWKV_E_UNSUPPORTED   = 9,  // a data type has no tensor-library type
    RWKV_E_SHAPE         = 10, // a wrong number of dimensions
    RWKV_E_DIMENSION     = 11, // a wrong extent
    RWKV_E_DATA          = 13, // seeking over a record's key and data failed
    RWKV_E_PARAM_MISSING = 14, // a model parameter is missing
};

// RWKV data types of model files and their records. Codes 4 to 6 were removed
// and have no tensor-library type.
enum rwkv_type {
    RWKV_TYPE_FP32   = 0,
    RWKV_TYPE_FP16   = 1,
    RWKV_TYPE_Q4_0   = 2,
    RWKV_TYPE_Q4_1   = 3,
    RWKV_TYPE_Q4_1_O = 4,
    RWKV_TYPE_Q4_2   = 5,
    RWKV_TYPE_Q4_3   = 6,
    RWKV_TYPE_Q5_0   = 7,
    RWKV_TYPE_Q5_1   = 8,
    RWKV_TYPE_Q8_0   = 9,
    RWKV_TYPE_COUNT  = 10, // also the answer for "no such type"
};

#ifdef __cplusplus
extern "C" {
#endif

// A context over a loaded model: the state and logits it evaluates into and
// its prebuilt graphs. Opaque; used by one thread at a time. Several contexts
// may share one loaded model.
struct rwkv_context;

#ifdef __cplusplus
}
#endif

// The calling thread's error bits (0 at thread start) and printing switch (on
// at thread start). Each thread sees only its own; a context keeps its own
// pair besides.
RWKV_API RWKV_THREAD_LOCAL rwkv_error_bits global_last_error;
RWKV_API RWKV_THREAD_LOCAL bool            global_print_errors;

// Constant tables of the RWKV data types, indexed by code: the name text
// ("unknown" at RWKV_TYPE_COUNT), the tensor-library type (GGML_TYPE_COUNT for
// the removed types and RWKV_TYPE_COUNT), and, indexed by tensor-library type
// 0 to GGML_TYPE_COUNT, the RWKV data type (RWKV_TYPE_COUNT for none).
RWKV_API const char * const rwkv_type_to_string[RWKV_TYPE_COUNT + 1];
RWKV_API const enum ggml_type rwkv_type_to_ggml[RWKV_TYPE_COUNT + 1];
RWKV_API const enum rwkv_type rwkv_type_from_ggml[GGML_TYPE_COUNT + 1];

#ifdef __cplusplus
extern "C" {
#endif

// ---------------------------------------------------------------------------
// Contexts

// Loads the model file at file_path and makes a context on it whose one-token
// graph is sized for n_threads. NULL on failure (the thread's bits, cleared
// first, say why).
RWKV_API struct rwkv_context * rwkv_init_from_file(const char * file_path, uint32_t n_threads);

// A new context on the same loaded model, with ctx's printing switch; NULL on
// failure. The model is released with its last context.
RWKV_API struct rwkv_context * rwkv_clone_context(struct rwkv_context * ctx, uint32_t n_threads);

// Destroys a context; nothing for NULL.
RWKV_API void rwkv_free(struct rwkv_context * ctx);

// ---------------------------------------------------------------------------
// Evaluation. A state is rwkv_get_state_len floats, logits rwkv_get_logits_len
// floats. state_in NULL means a fresh state; state_in and state_out may be the
// same buffer; a NULL state_out or logits_out is not written, and a NULL
// logits_out also leaves the logits out of the computation. On failure the
// context's bits say why and no buffer is written.

// One token.
RWKV_API bool rwkv_eval(struct rwkv_context * ctx, uint32_t n_threads, uint32_t token, const float * state_in,
                        float * state_out, float * logits_out);

// sequence_len tokens at once, with the same final state and logits (those of
// the last token) as that many rwkv_eval calls. With tokens NULL only the
// graph for sequence_len tokens is made ready. A count of 0, and a count whose
// graph would pass the graph's node room, are refused (RWKV_E_ARGS).
RWKV_API bool rwkv_eval_sequence(struct rwkv_context * ctx, uint32_t n_threads, const uint32_t * tokens,
                                 size_t sequence_len, const float * state_in, float * state_out, float * logits_out);

// Writes a fresh state: zeros, and -1e30 in every block's maximum-exponent part.
RWKV_API void rwkv_init_state(const struct rwkv_context * ctx, float * state);

// ---------------------------------------------------------------------------
// Accessors, error queries and the GPU

// The printing switch of ctx, or of the calling thread for NULL.
RWKV_API void rwkv_set_print_errors(struct rwkv_context * ctx, bool print_errors);
RWKV_API bool rwkv_get_print_errors(const struct rwkv_context * ctx);

// The error bits of ctx, or of the calling thread for NULL; reading clears them.
RWKV_API rwkv_error_bits rwkv_get_last_error(struct rwkv_context * ctx);

RWKV_API uint32_t rwkv_get_n_vocab(const struct rwkv_context * ctx);
RWKV_API uint32_t rwkv_get_n_embed(const struct rwkv_context * ctx);
RWKV_API uint32_t rwkv_get_n_layer(const struct rwkv_context * ctx);

// Floats of a state (n_embed x n_layer x 5) and of the logits (n_vocab).
RWKV_API uint64_t rwkv_get_state_len(const struct rwkv_context * ctx);
RWKV_API uint64_t rwkv_get_logits_len(const struct rwkv_context * ctx);
RWKV_API uint64_t rwkv_get_state_buffer_element_count(const struct rwkv_context * ctx);
RWKV_API uint64_t rwkv_get_logits_buffer_element_count(const struct rwkv_context * ctx);

// Moves the seven matrices of each block below n_layers (at most the model's
// count) that this context has not moved yet to the GPU; true when at least
// one block was moved by this call. While the CUDA backend is off nothing can
// be moved: a notice is printed and the answer is false.
RWKV_API bool rwkv_gpu_offload_layers(struct rwkv_context * ctx, uint32_t n_layers);

// ---------------------------------------------------------------------------
// Quantizer and system information

// Writes a version 101 copy of the FP32 or FP16 model file at in_path to
// out_path with every two-dimensional record but "emb.weight" and
// "head.weight" quantized into type_name ("Q4_0", "Q4_1", "Q5_0", "Q5_1" or
// "Q8_0"), printing its progress while the thread's printing is on. False on
// failure (the thread's bits, cleared first, say why). The output changes
// only once it is complete, so a failed run leaves no output and a file
// already at out_path as it was; otherwise it ends up as a plain write leaves
// it (a link there is written through to its file; owner, bits and
// attributes are kept); an out_path naming the input file is refused before
// anything is written, and so is an input whose output the loader or a new
// context would refuse, with their reports.
RWKV_API bool rwkv_quantize_model_file(const char * in_path, const char * out_path, const char * type_name);

// The tensor library's build features as one line; the text belongs to the
// runtime and stays valid until the next call. Not for two threads at once.
RWKV_API const char * rwkv_get_system_info_string(void);

#ifdef __cplusplus
}
#endif
