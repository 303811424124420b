#pragma once

// Model file formats: the codes of the families and generations the front end
// knows, and their detection from a file's first header words.

#include <cstdint>
#include <string>

// Family and generation of a model file; the code selects loader, evaluator,
// tokenizer and end-of-sequence token. Compared as signed integers.
enum FileFormat {
    FF_UNKNOWN = 0,

    FF_LLAMA_GGML  = 1, // "ggml" without a version word
    FF_LLAMA_GGMF  = 2,
    FF_LLAMA_GGJT1 = 3,
    FF_LLAMA_GGJT2 = 4, // unshuffled block layout
    FF_LLAMA_GGJT3 = 5, // version 3 and later

    FF_GGUF        = 6,   // any architecture but falcon
    FF_GGUF_FALCON = 600, // same load path as FF_GGUF

    FF_GPTJ_1 = 100,
    FF_GPTJ_2 = 101, // only reached by the retry ladder
    FF_GPTJ_3 = 102,
    FF_GPTJ_4 = 103, // unshuffled block layout
    FF_GPTJ_5 = 104,

    FF_GPT2_1 = 200,
    FF_GPT2_2 = 201,
    FF_GPT2_3 = 202, // unshuffled block layout
    FF_GPT2_4 = 203,

    FF_RWKV_1 = 300, // "ggmf" version 100
    FF_RWKV_2 = 301, // "ggmf" version 101

    FF_NEOX_1 = 400, // only reached by the retry ladder
    FF_NEOX_2 = 401,
    FF_NEOX_3 = 402, // only reached by the retry ladder
    FF_NEOX_4 = 403, // parallel residual, unshuffled block layout
    FF_NEOX_5 = 404, // no parallel residual, unshuffled block layout
    FF_NEOX_6 = 405, // parallel residual
    FF_NEOX_7 = 406, // no parallel residual

    FF_MPT_1 = 500,
};

// Two values of a GGUF header that the load needs (8 bytes, passed by value).
struct FileFormatExtraMeta {
    int32_t n_ctx_train  = 2048; // training context length
    int32_t file_version = 0;    // GGUF container version
};
static_assert(sizeof(FileFormatExtraMeta) == 8, "passed by value between units");

// The format that code names, or FF_UNKNOWN when it names none. A code from
// outside (the host's forced format may be any integer) becomes a FileFormat
// only through this.
FileFormat file_format_of_code(int32_t code);

// Reads the header of the file at fname and answers its format. FF_UNKNOWN
// for an unknown magic, an unreadable file or a path that is not a regular
// file (a FIFO, device or directory; each after a line on stderr, and never
// waiting on the path), a file that ends inside the header words a branch
// needs, or a GGUF file the GGUF reader refuses. meta (may be NULL) is
// written only by a GGUF file with an architecture. Never keeps the file
// open; safe from any thread.
FileFormat check_file_format(const std::string & fname, FileFormatExtraMeta * meta);
