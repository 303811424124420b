#pragma once

// What the front end calls of the LLaMA v3 runtime ("ggjt" files of version 3
// and later). Load, context, evaluation, tokenizer, vocabulary and the LoRA
// applier come from the runtime's own header.

#include "llama_v3.h"

#include <cstdint>

