#pragma once

// LLaMA v3 runtime: loads the GGML-family LLaMA files ("ggml", "ggmf",
// "ggjt" versions 1 to 3) and runs them on the current tensor library. Plain
// records and C functions under the llama_v3_ prefix; every exported entry
// point catches its own errors and reports them through the log channel.

#include "ggml.h"

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
#define LLAMA_V3_API extern "C" __attribute__((visibility("default")))
#else
#define LLAMA_V3_API __attribute__((visibility("default")))
#endif

typedef int llama_v3_token;

// File type of a model: the element type most of its matrices have. A file
// may carry any code, so in C++ the type holds every 32-bit value (C enums
// already do).
#ifdef __cplusplus
enum llama_v3_ftype : int32_t {
#else
enum llama_v3_ftype {
#endif
    LLAMA_V3_FTYPE_ALL_F32              = 0,
    LLAMA_V3_FTYPE_MOSTLY_F16           = 1,
    LLAMA_V3_FTYPE_MOSTLY_Q4_0          = 2,
    LLAMA_V3_FTYPE_MOSTLY_Q4_1          = 3,
    LLAMA_V3_FTYPE_MOSTLY_Q4_1_SOME_F16 = 4,
    LLAMA_V3_FTYPE_MOSTLY_Q8_0          = 7,
    LLAMA_V3_FTYPE_MOSTLY_Q5_0          = 8,
    LLAMA_V3_FTYPE_MOSTLY_Q5_1          = 9,
    LLAMA_V3_FTYPE_MOSTLY_Q2_K          = 10,
    LLAMA_V3_FTYPE_MOSTLY_Q3_K_S        = 11,
    LLAMA_V3_FTYPE_MOSTLY_Q3_K_M        = 12,
    LLAMA_V3_FTYPE_MOSTLY_Q3_K_L        = 13,
    LLAMA_V3_FTYPE_MOSTLY_Q4_K_S        = 14,
    LLAMA_V3_FTYPE_MOSTLY_Q4_K_M        = 15,
    LLAMA_V3_FTYPE_MOSTLY_Q5_K_S        = 16,
    LLAMA_V3_FTYPE_MOSTLY_Q5_K_M        = 17,
    LLAMA_V3_FTYPE_MOSTLY_Q6_K          = 18,
};

// Load progress from 0 towards 1; called on the loading thread.
typedef void (*llama_v3_progress_callback)(float progress, void * ctx);

// ---------------------------------------------------------------------------
// Log channel (one per process, separate from the current runtime's)

enum llama_v3_log_level {
    LLAMA_V3_LOG_LEVEL_ERROR = 2,
    LLAMA_V3_LOG_LEVEL_WARN  = 3,
    LLAMA_V3_LOG_LEVEL_INFO  = 4,
};

// Receives every message of the runtime; the text carries its own line end
// and is valid during the call only. Called from whichever thread logs.
typedef void (*llama_v3_log_callback)(enum llama_v3_log_level level, const char * text, void * user_data);

// Installs the callback (NULL restores the default writer, which puts the
// text on standard error) and the user data handed to it. Not synchronised
// with concurrent logging.
LLAMA_V3_API void llama_v3_log_set(llama_v3_log_callback log_callback, void * user_data);
