#pragma once

// The loaded model record. Members are in the record's fixed order; the
// loading steps that fill the vocabulary, weights and buffers add their
// members where the record places them.

#include "llama-hparams.h"
#include "llama-file.h"
#include "llama-vocab.h"

#include <cstring>
#include <memory>
#include <string>
#include <unordered_map>

struct llama_model {
    // The hyper-parameters are compared bytewise, padding included.
    llama_model() { memset(&hparams, 0, sizeof(hparams)); }

    e_model     type  = MODEL_UNKNOWN;
    llm_arch    arch  = LLM_ARCH_UNKNOWN;
    llama_ftype ftype = LLAMA_FTYPE_ALL_F32;

    std::string name = "n/a";

    llama_hparams hparams;
    llama_vocab   vocab;

    // Every metadata pair of the file as text, first occurrence of a key kept.
    std::unordered_map<std::string, std::string> gguf_kv;
};
