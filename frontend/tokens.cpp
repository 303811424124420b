// Tokens by file format: each family of runtime has its own tokenizer, token
// texts and end-of-sequence id; these dispatchers let the generation loop and
// token_count treat every format alike.

#include "adapter-state.h"
#include "older-runtimes.h"

#include "common.h"

#include <cstdio>

// Selects the tokenizer, token text and end-of-sequence id that belong to a file format. The
// choice rests on ranges of FileFormat values, so the order of that enum matters. LLaMA formats go
// through their runtime's context, while formats matched by no earlier test fall through to
// family_vocab. gpttype_get_token_arr and DumpTokenList apply this to the currently loaded format.
static bool is_gguf(FileFormat f) {
    return f == FF_GGUF || f == FF_GGUF_FALCON;
}

std::string utreplace(const std::string & s, const std::string & from, const std::string & to) {
    // An empty search text would match at pos without moving it on, and the loop would never end.
    if (from.empty()) {
        return s;
    }
    std::string out;
    size_t pos = 0;
    for (size_t hit = s.find(from); hit != std::string::npos; hit = s.find(from, pos)) {
        out.append(s, pos, hit - pos);
        out += to;
        pos = hit + from.size();
    }
    out.append(s, pos, std::string::npos);
    return out;
}

// Replaces output rather than appending to it. The LLaMA tokenizers are asked to add the
// beginning-of-sequence token, so an empty input can still yield a token.
void TokenizeForFormat(const std::string & input, std::vector<int32_t> & output, FileFormat format) {
    if (format >= FF_LLAMA_GGMF && format <= FF_LLAMA_GGJT2) {
        output = llama_v2_tokenize(llama_v2_ctx, input, true);
    } else if (format == FF_LLAMA_GGML) {
        output = legacy_llama_v2_tokenize(llama_v2_ctx, input, true);
    } else if (format == FF_LLAMA_GGJT3) {
        output = llama_v3_tokenize(llama_v3_ctx, input, true);
    } else if (is_gguf(format)) {
        output = llama_ctx != nullptr ? llama_tokenize(llama_ctx, input, true, true) : std::vector<int32_t>();
    } else {
        output = gpt_tokenize(family_vocab, input);
    }
}

std::string TokenTextForFormat(int32_t id, FileFormat format) {
    if (format >= FF_LLAMA_GGML && format <= FF_LLAMA_GGJT2) {
        const char * text = llama_v2_token_to_str(llama_v2_ctx, id);
        // A std::string must not be built from a null pointer, so an id without text becomes the
        // empty string, which the grammar mask refuses.
        return text != nullptr ? text : "";
    }
    if (format == FF_LLAMA_GGJT3) {
        const char * text = llama_v3_token_to_str(llama_v3_ctx, id);
        return text != nullptr ? text : "";
    }
    if (is_gguf(format)) {
        return llama_ctx != nullptr ? llama_token_to_piece(llama_ctx, id) : std::string();
    }
    const auto it = family_vocab.id_to_token.find(id);
    return it != family_vocab.id_to_token.end() ? it->second : std::string();
}

std::string DumpTokenList(const std::vector<int32_t> & tokens) {
    std::string out;
    for (int32_t id : tokens) {
        out += "'" + TokenTextForFormat(id, loaded_file_format) + " (" + std::to_string(id) + ")', ";
    }
    // Line breaks are written as a visible backslash and n, so the whole list stays on one line.
    return utreplace(out, "\n", "\\n");
}

int32_t EosTokenForFormat(FileFormat format, uint32_t n_vocab) {
    if (format >= FF_LLAMA_GGML && format <= FF_LLAMA_GGJT3) {
        // The older LLaMA formats all share this id, and the call needs no context.
        return llama_v3_token_eos();
    }
    if (is_gguf(format)) {
        return llama_ctx != nullptr ? llama_token_eos(llama_get_model(llama_ctx)) : 0;
    }
    if ((format >= FF_GPTJ_1 && format <= FF_GPTJ_5) || (format >= FF_GPT2_1 && format <= FF_GPT2_4)) {
        // Id 50256 is the last of 50257 entries; a smaller vocabulary does not contain it and gets
        // 0.
        return n_vocab >= 50257 ? 50256 : 0;
    }
    return 0;
}

std::vector<int> gpttype_get_token_arr(const std::string & input) {
    // Without adapter parameters there is no load to tokenize for, so the caller gets an empty
    // list and a warning.
    if (adapter_params == nullptr) {
        printf("\nWarning: Quorvane not initialized!\n");
        return {};
    }
    if (adapter_debug_mode == 1) {
        printf("\nFileFormat: %d, Tokenizing: %s", (int) loaded_file_format, input.c_str());
    }
    std::vector<int32_t> ids;
    TokenizeForFormat(input, ids, loaded_file_format);
    if (adapter_debug_mode == 1) {
        printf("\nTokens Counted: %d\n", (int) ids.size());
    }
    return ids;
}
