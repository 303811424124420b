#pragma once

// The current runtime's logits on the real test model: the yardstick the
// older runtimes' real-model tests compare their converted files against.

#include "llama.h"

#include <cstddef>
#include <string>
#include <vector>

// The logits of every position of the prompt from the GGUF model at path, one
// row per token; empty when the model or its context cannot be made (a test
// failure is recorded) or the decode fails.
std::vector<std::vector<float>> qv_gguf_logits(const std::string & path, std::vector<llama_token> tokens);

// Index of the largest of n values, the first among equals.
int qv_argmax(const float * v, size_t n);
