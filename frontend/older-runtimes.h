#pragma once

// The runtimes of the older model files as the front end reaches them: the
// LLaMA v2 and v3 runtimes and the second-generation library's block-layout
// switch through their own headers, the GPT-family and RWKV runtimes through
// the front end's family paths.

#include "family-runtimes.h"
#include "ggml_v2.h"
#include "llama_v2.h"
#include "llama_v3.h"
