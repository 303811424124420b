#pragma once

// The two tokenizers of the LLaMA v2 runtime (the exported forms are declared
// in llama_v2.h).
//   - Score merge ("ggmf" and "ggjt" files): the text split into UTF-8
//     characters, neighbours merged best vocabulary score first (of equal
//     scores the leftmost) while the joined text is a token, and each piece
//     that is no token emitted as byte tokens (byte b is the id b + 3). The
//     merge is the one of the LLaMA v3 runtime.
//   - Legacy ("ggml" files, whose vocabularies have no scores): the
//     segmentation into vocabulary pieces of at most 18 bytes whose sum of
//     squared piece lengths is largest; of equal sums, for each end position
//     the piece that starts first (the longest last piece).

#include "llama_v2-loader.h"

#include <string>
#include <vector>

// The score-merge tokens of text, the BOS id first when asked (an empty text
// gives none at all). Never fails on its text.
std::vector<llama_v2_token> llama_v2_tokenize_internal(const llama_v2_vocab & vocab, const std::string & text,
                                                       bool add_bos);

// The legacy tokens of text, the BOS id first when bos is set. An end
// position no vocabulary piece reaches prints "failed to tokenize string!" on
// standard output and leaves the pieces found after it.
std::vector<llama_v2_token> legacy_llama_v2_tokenize(const llama_v2_vocab & vocab, const std::string & text,
                                                     bool bos);
