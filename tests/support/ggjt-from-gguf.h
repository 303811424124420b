#pragma once

// Converts a GGUF llama model into a "ggjt" version 3 model of the same
// weights, for the tests of the LLaMA v3 runtime on a real model. The older
// format fixes what GGUF states, so the conversion adapts the model to it:
//   - there is no key/value head count (and the front end passes no query
//     group size): each key/value head of wk and wv is repeated for the query
//     heads that share it, which gives the same attention;
//   - the feed-forward width comes from n_embd and n_mult: n_mult is chosen so
//     that the formula gives the width; for block types the width is padded
//     to whole blocks with zero rows of w1 and w3 and zero columns of w2,
//     which add nothing;
//   - the vocabulary is bytes: U+2581 becomes a space, "<0xNN>" pieces the
//     byte itself, control tokens the empty text and the unknown token " ⁇ ".
// Every matrix is stored in wtype (F32, F16 or a block type, quantized by the
// tensor library), the norms in F32.

#include "ggml-llama-writer.h"

#include <string>

// False (with a gtest failure) when the file cannot be read or is not a
// llama model the conversion covers.
bool qv_ggjt_from_gguf(const std::string & gguf_path, enum ggml_type wtype, qv_ggml_file & out);

// Converts and writes the result to ggjt_path.
bool qv_write_ggjt_from_gguf(const std::string & gguf_path, enum ggml_type wtype, const std::string & ggjt_path);
