#pragma once

// What the front end calls of the LLaMA v2 runtime (the older GGML-family
// LLaMA files: "ggml", "ggmf", "ggjt" versions 1 and 2): loader, accessors,
// evaluation, tokenizers and LoRA adapters are all the runtime's (llama_v2.h).

#include "llama_v2.h"
