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
