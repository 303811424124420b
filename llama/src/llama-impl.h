#pragma once

// Shared inside the model runtime: the log channel, printf-style text
// building and the runtime's assertion lines.

#include "llama.h"

#include <stdarg.h>
#include <string>

// Formats and hands the text to the installed log callback. Short texts are
// formatted on the stack; nothing is appended to the text.
void llama_log_internal(enum llama_log_level level, const char * fmt, ...) __attribute__((format(printf, 2, 3)));
void llama_log_internal_v(enum llama_log_level level, const char * fmt, va_list args);
void llama_log_info(const char * fmt, ...) __attribute__((format(printf, 1, 2)));
void llama_log_warn(const char * fmt, ...) __attribute__((format(printf, 1, 2)));

// Renders fmt with args and hands the text to deliver(text, sink): texts
// shorter than 128 bytes from the stack, longer ones from a heap buffer freed
// after the call. A format the C library cannot render delivers nothing. Every
// log channel of the library (this runtime's and the older ones') uses it.
void llama_log_render(const char * fmt, va_list args, void (*deliver)(const char * text, void * sink), void * sink);

// The writer installed at start-up: the text unchanged to standard error.
void llama_log_callback_default(enum llama_log_level level, const char * text, void * user_data);

#define LLAMA_LOG_INFO(...)  llama_log_internal(LLAMA_LOG_LEVEL_INFO,  __VA_ARGS__)
#define LLAMA_LOG_WARN(...)  llama_log_internal(LLAMA_LOG_LEVEL_WARN,  __VA_ARGS__)
#define LLAMA_LOG_ERROR(...) llama_log_internal(LLAMA_LOG_LEVEL_ERROR, __VA_ARGS__)

// printf into a new string; a formatting length out of range is fatal.
std::string format(const char * fmt, ...) __attribute__((format(printf, 1, 2)));

// The runtime's broken invariants. The line names the source "llama" rather
// than a path, so messages stay the same wherever the library was built.
#define LLAMA_ASSERT(x)                                                        \
    do {                                                                       \
        if (!(x)) {                                                            \
            ggml_assert_fail("llama", __LINE__, #x);                           \
        }                                                                      \
    } while (0)

// A check of the vocabulary and tokenizer code that reports and lets the work go on.
void llama_assert_continue(int line, const char * cond);
#define GGML_ASSERT_CONTINUE(x)                                                \
    do {                                                                       \
        if (!(x)) {                                                            \
            llama_assert_continue(__LINE__, #x);                               \
        }                                                                      \
    } while (0)

// Whether a LoRA pair can patch a weight of type base whose result is stored
// in dest: the add kernels take base (plain floats, or blocks that decode and
// encode again) and the copy kernel writes it into dest (equal types as bytes,
// or encoded from F32 or F16). Shared by the runtimes that patch weights of
// this tensor library.
bool llama_lora_can_patch(enum ggml_type base, enum ggml_type dest);
