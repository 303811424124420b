#pragma once

// GPT-2 on the second-generation tensor library (FileFormat 201 and 202; the
// front end sets the library's block layout before the load). Same record
// shape as the current generation, on that library's tensors.

#include "file-format.h"
#include "gpt2.h"
#include "ggml_v2.h"
#include "model_adapter.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

struct gpt_vocab;

// The records of the current generation (gpt2.h) on the second-generation
// library.
typedef gpt2_hparams                                                 gpt2_v2_hparams;
typedef gpt2_layer_of<struct ggml_v2_tensor>                         gpt2_layer_v2;
typedef gpt2_model_of<struct ggml_v2_tensor, struct ggml_v2_context> gpt2_v2_model;

// As gpt2_model_load, without chat markers and GPU offload: the requested
// context length is not looked at (the memory follows the file's n_ctx), and
// neither file_format nor gpu_layers is consulted.
GPT2_API ModelLoadOutcome gpt2_v2_model_load(const std::string & fname, gpt2_v2_model & model, gpt_vocab & vocab,
                                             FileFormat file_format, int gpu_layers);

// As gpt2_eval, without scratch buffers; file_format is not consulted.
GPT2_API bool gpt2_v2_eval(const gpt2_v2_model & model, const int n_threads, const int n_past,
                           const std::vector<int32_t> & embd_inp, std::vector<float> & embd_w, size_t & mem_per_token,
                           FileFormat file_format);
