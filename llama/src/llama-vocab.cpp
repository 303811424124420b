// Vocabulary loading from GGUF metadata, the special-token cache, byte
// lookups and the exported vocabulary accessors.

#include "llama-vocab.h"

#include "llama-impl.h"
#include "llama-loader.h"
#include "llama-model.h"
#include "llama-names.h"
#include "unicode.h"

#include "gguf.h"

#include <cinttypes>
#include <cstdio>
#include <stdexcept>

// Fills a vocabulary from GGUF metadata and answers lookups on it. Loading checks the arrays,
// picks the vocabulary type with its default ids, reads merges and tokens, then finds the newline
// token, applies the file's own ids and flags, and builds the special-token cache last, since that
// needs both token tables complete. The two entry points differ only in whether single keys are
// read through a model loader. Bad files surface as exceptions. The switch defined here is shared
// by the whole process, and loading can turn it on.
std::atomic<bool> use_older_tokenizer{false};

int llama_vocab::find_bpe_rank(const std::string & token_left, const std::string & token_right) const {
    // Works on copies, because the rank table is keyed by the spelling of the merges list, where
    // spaces and newlines appear as images. Words of the older tokenizer arrive raw and need this;
    // words of the byte-level one already hold images.
    std::string left  = token_left;
    std::string right = token_right;
    replace_all(left, " ", "\xC4\xA0");   // U+0120, the image of a space
    replace_all(left, "\n", "\xC4\x8A");  // U+010A, the image of a newline
    replace_all(right, " ", "\xC4\xA0");
    replace_all(right, "\n", "\xC4\x8A");

    // The rank is the merge's position in the file's list; -1 means the pair does not merge.
    const auto it = bpe_ranks.find(std::make_pair(left, right));
    if (it == bpe_ranks.end()) {
        return -1;
    }
    return it->second;
}

// Gives the token that stands for one raw byte: byte 10 is looked up as "<0x0A>" in an SPM
// vocabulary and as its byte image in a BPE one. A vocabulary without that text makes at() throw
// std::out_of_range.
llama_vocab::id llama_byte_to_token(const llama_vocab & vocab, uint8_t ch) {
    switch (vocab.type) {
        case LLAMA_VOCAB_TYPE_SPM: {
            char buf[7];
            snprintf(buf, sizeof(buf), "<0x%02X>", ch);
            return vocab.token_to_id.at(buf);
        }
        case LLAMA_VOCAB_TYPE_BPE:
            return vocab.token_to_id.at(bytes_to_unicode_bpe(ch));
    }
    // Loading only makes the two types above; a byte of another kind has no
    // spelling, and handing out an id would put a wrong token in the output.
    llama_assert_continue(__LINE__, "false");
    throw std::out_of_range("llama_byte_to_token: unknown vocabulary type");
}

// ---------------------------------------------------------------------------
// Key reads: through the model loader when there is one (its overrides and
// error texts apply), else straight from the GGUF context with the same texts.

static const char * vocab_type_name(enum gguf_type type) {
    // The type number comes from the file, so it is range-checked before it is used to pick a name
    // for the error text.
    return (int) type >= 0 && type < GGUF_TYPE_COUNT ? gguf_type_name(type) : "unknown";
}

// Returns the key's index, or -1 when an optional key is absent. A key of the wrong type throws
// even when it is optional.
static int vocab_find_typed(const gguf_context * ctx, const std::string & key, enum gguf_type want, bool required) {
    const int kid = gguf_find_key(ctx, key.c_str());
    if (kid < 0) {
        if (required) {
            throw std::runtime_error(format("key not found in model: %s", key.c_str()));
        }
        return -1;
    }
    const enum gguf_type type = gguf_get_kv_type(ctx, kid);
    if (type != want) {
        throw std::runtime_error(format("key %s has wrong type %s but expected type %s", key.c_str(), vocab_type_name(type),
                                        gguf_type_name(want)));
    }
    return kid;
}

// On the GGUF path, false means the key is absent and `out` is untouched, so a default placed
// there beforehand survives. The overloads for numbers and flags below treat their keys as
// optional.
static bool vocab_get_key(llama_model_loader * ml, const gguf_context * ctx, const std::string & key, std::string & out,
                          bool required) {
    if (ml != nullptr) {
        return ml->get_key(key, out, required);
    }
    const int kid = vocab_find_typed(ctx, key, GGUF_TYPE_STRING, required);
    if (kid < 0) {
        return false;
    }
    out = gguf_get_val_str(ctx, kid);
    return true;
}

static bool vocab_get_key(llama_model_loader * ml, const gguf_context * ctx, const std::string & key, uint32_t & out) {
    if (ml != nullptr) {
        return ml->get_key(key, out, false);
    }
    const int kid = vocab_find_typed(ctx, key, GGUF_TYPE_UINT32, false);
    if (kid < 0) {
        return false;
    }
    out = gguf_get_val_u32(ctx, kid);
    return true;
}

static bool vocab_get_key(llama_model_loader * ml, const gguf_context * ctx, const std::string & key, bool & out) {
    if (ml != nullptr) {
        return ml->get_key(key, out, false);
    }
    const int kid = vocab_find_typed(ctx, key, GGUF_TYPE_BOOL, false);
    if (kid < 0) {
        return false;
    }
    out = gguf_get_val_bool(ctx, kid);
    return true;
}

// An array value of the wanted element type, or a load failure naming the key.
// The element readers of the container are fatal on a mismatch and the scores
// and types are read as raw memory, so a crafted file must not reach them.
static int vocab_find_array(const gguf_context * ctx, const std::string & key, enum gguf_type elem) {
    const int kid = gguf_find_key(ctx, key.c_str());
    if (kid < 0) {
        return -1;
    }
    // The container type is tested first, since an element type exists only for arrays; the short
    // circuit keeps the second call from running on a plain value.
    if (gguf_get_kv_type(ctx, kid) != GGUF_TYPE_ARRAY || gguf_get_arr_type(ctx, kid) != elem) {
        throw std::runtime_error(format("tokenizer key %s must be an array of %s\n", key.c_str(), gguf_type_name(elem)));
    }
    return kid;
}

// While the switch is off, an empty text moves the process to the older
// tokenizer; invalid UTF-8 throws from the decoder and fails the load.
static void vocab_check_codepoints(const std::string & text) {
    if (use_older_tokenizer) {
        return;
    }
    // The decoder returns no codepoints for an empty text, and that is the case caught here.
    const bool validcodepoints = !codepoints_from_utf8(text).empty();
    if (!validcodepoints) {
        llama_assert_continue(__LINE__, "validcodepoints");
        // Takes effect for the whole process and is not reset here. Later texts return at the top
        // of this function and are no longer decoded.
        use_older_tokenizer = true;
        printf("\nFalling Back to older tokenizer...");
        fflush(stdout);
    }
}

static void vocab_build_special_cache(llama_vocab & vocab) {
    // Counts the special tokens in two ways, by the type stored in the file and by the spelling
    // test below. The comparison only picks the log message; the cache is filled by the spelling
    // test alone.
    uint32_t special_tokens_count_by_type = 0;
    uint32_t special_tokens_count_from_verification = 0;
    bool special_tokens_definition_mismatch = false;

    for (const auto & t : vocab.token_to_id) {
        const auto & token = t.first;
        const auto & id    = t.second;

        if (vocab.id_to_token[id].type != LLAMA_TOKEN_TYPE_NORMAL) {
            special_tokens_count_by_type++;
        }

        // A text of one byte has no inner position to split at.
        if (token.length() <= 1) {
            continue;
        }

        // A token that two vocabulary texts make up is an ordinary merge, not
        // a special text. Splits inside a multi-byte character are skipped.
        bool is_tokenizable = false;
        // `i` is a split position and token[i - 1] the byte before it. A three-byte character at
        // the start moves i from 1 to 3, the first position behind it.
        for (size_t i = 1; i < token.length();) {
            const size_t utf8_len = utf8_char_len((uint8_t) token[i - 1]);
            if (utf8_len == 1) {
                // One split is enough: "ab" is passed over when "a" and "b" are both vocabulary
                // texts.
                if (vocab.token_to_id.count(token.substr(0, i)) > 0 && vocab.token_to_id.count(token.substr(i)) > 0) {
                    is_tokenizable = true;
                    break;
                }
                i++;
            } else {
                i += utf8_len - 1;
            }
        }
        if (is_tokenizable) {
            continue;
        }

        size_t utf8_chars = 0;
        for (size_t i = 0; i < token.length(); i += utf8_char_len((uint8_t) token[i])) {
            utf8_chars++;
        }
        // A single multi-byte character passes the split test without being tried, so it has to be
        // kept out here.
        if (utf8_chars > 1) {
            // These entries are what the special-token partition searches the input for.
            vocab.special_token_cache[token] = id;
            special_tokens_count_from_verification++;
            if (vocab.id_to_token[id].type == LLAMA_TOKEN_TYPE_NORMAL) {
                special_tokens_definition_mismatch = true;
            }
        }
    }

    // Equal counts are not enough: a cached token typed as normal is also a mismatch, even if
    // another one makes up the number.
    if (special_tokens_definition_mismatch || special_tokens_count_from_verification != special_tokens_count_by_type) {
        llama_log_warn("%s: mismatch in special tokens definition ( %u/%zu vs %u/%zu ).\n", "llm_load_vocab",
                       special_tokens_count_from_verification, vocab.id_to_token.size(), special_tokens_count_by_type,
                       vocab.id_to_token.size());
    } else {
        llama_log_info("%s: special tokens definition check successful ( %u/%zu ).\n", "llm_load_vocab",
                       special_tokens_count_from_verification, vocab.id_to_token.size());
    }
}

// Reads the file in an order that later steps rely on: defaults before overrides, tokens before
// the newline lookup and the cache. It throws on bad files, possibly after `vocab` has been partly
// filled.
static void vocab_load(llama_model_loader * ml, const gguf_context * ctx, llama_vocab & vocab) {
    const LLM_KV kv(LLM_ARCH_UNKNOWN); // tokenizer keys carry no architecture

    const int token_idx = vocab_find_array(ctx, kv(LLM_KV_TOKENIZER_LIST), GGUF_TYPE_STRING);
    if (token_idx == -1) {
        throw std::runtime_error("cannot find tokenizer vocab in model file\n");
    }
    const uint32_t n_vocab = (uint32_t) gguf_get_arr_n(ctx, token_idx);

    const float * scores = nullptr;
    const int score_idx = vocab_find_array(ctx, kv(LLM_KV_TOKENIZER_SCORES), GGUF_TYPE_FLOAT32);
    if (score_idx != -1) {
        // The scores are read below through a bare pointer, indexed by token id, so an array
        // shorter than the token list has to fail here. Extra entries are ignored.
        if ((uint32_t) gguf_get_arr_n(ctx, score_idx) < n_vocab) {
            throw std::runtime_error(format("tokenizer scores hold %d entries for %u tokens\n", gguf_get_arr_n(ctx, score_idx), n_vocab));
        }
        scores = (const float *) gguf_get_arr_data(ctx, score_idx);
    }

    const int32_t * toktypes = nullptr;
    const int toktype_idx = vocab_find_array(ctx, kv(LLM_KV_TOKENIZER_TOKEN_TYPE), GGUF_TYPE_INT32);
    if (toktype_idx != -1) {
        // Same rule as for the scores. When the key is absent the pointer stays null and the
        // tokens are loaded as normal ones.
        if ((uint32_t) gguf_get_arr_n(ctx, toktype_idx) < n_vocab) {
            throw std::runtime_error(format("tokenizer token types hold %d entries for %u tokens\n", gguf_get_arr_n(ctx, toktype_idx), n_vocab));
        }
        toktypes = (const int32_t *) gguf_get_arr_data(ctx, toktype_idx);
    }

    std::string tokenizer_name;
    vocab_get_key(ml, ctx, kv(LLM_KV_TOKENIZER_MODEL), tokenizer_name, true);

    if (tokenizer_name == "llama") {
        vocab.type   = LLAMA_VOCAB_TYPE_SPM;
        // Defaults only; the id keys read further down replace them. -1 means the vocabulary has
        // no such token.
        vocab.bos_id = 1;
        vocab.eos_id = 2;
        vocab.unk_id = 0;
        vocab.sep_id = -1;
        vocab.pad_id = -1;
    } else if (tokenizer_name == "gpt2") {
        vocab.type = LLAMA_VOCAB_TYPE_BPE;

        const int merges_idx = vocab_find_array(ctx, kv(LLM_KV_TOKENIZER_MERGES), GGUF_TYPE_STRING);
        if (merges_idx == -1) {
            throw std::runtime_error("cannot find tokenizer merges in model file\n");
        }
        const int n_merges = gguf_get_arr_n(ctx, merges_idx);
        for (int i = 0; i < n_merges; i++) {
            const std::string word = gguf_get_arr_str(ctx, merges_idx, i);
            vocab_check_codepoints(word);

            // A space in the first byte is part of the left text (merges of
            // a leading space), never the separator.
            std::string first;
            std::string second;
            // Searching from index 1 splits " a b" at 2 into " a" and "b", while "h e" splits at 1
            // into "h" and "e".
            const size_t pos = word.find(' ', 1);
            if (pos != std::string::npos) {
                first  = word.substr(0, pos);
                second = word.substr(pos + 1);
            }
            // The position in the list becomes the rank. emplace does not overwrite, so a pair
            // listed twice keeps its first rank.
            vocab.bpe_ranks.emplace(std::make_pair(first, second), i);
        }

        vocab.bos_id = 11;
        vocab.eos_id = 11;
        vocab.unk_id = -1;
        vocab.sep_id = -1;
        vocab.pad_id = -1;
    } else {
        llama_log_warn("%s: unknown tokenizer: '%s'", "llm_load_vocab", tokenizer_name.c_str());
        llama_log_warn("%s: using default tokenizer: 'llama'", "llm_load_vocab");
        // This branch sets no ids, so they keep the values the vocab object came with unless the
        // file's keys supply them.
        vocab.type = LLAMA_VOCAB_TYPE_SPM;
    }

    vocab.id_to_token.resize(n_vocab);
    for (uint32_t i = 0; i < n_vocab; i++) {
        std::string word = gguf_get_arr_str(ctx, token_idx, (int) i);
        vocab_check_codepoints(word);

        // Must come before the text is moved into id_to_token below. When a text occurs twice the
        // later id wins, and the two tables then differ in size.
        vocab.token_to_id[word] = (llama_vocab::id) i;

        auto & token_data = vocab.id_to_token[i];
        token_data.text  = std::move(word);
        token_data.score = scores ? scores[i] : 0.0f;
        token_data.type  = toktypes ? toktypes[i] : (int32_t) LLAMA_TOKEN_TYPE_NORMAL;
    }
    GGML_ASSERT_CONTINUE(vocab.id_to_token.size() == vocab.token_to_id.size());

    if (vocab.type == LLAMA_VOCAB_TYPE_SPM) {
        // Goes through token_to_id and so has to follow the token loop. An SPM file without the
        // newline's byte token fails the load with std::out_of_range.
        vocab.linefeed_id = llama_byte_to_token(vocab, '\n');
    } else {
        // The newline token is the newline's byte image "Ċ" itself. Running
        // that text through the byte-level tokenizer would map its two UTF-8
        // bytes again and answer the token of "Ä" instead.
        const auto it = vocab.token_to_id.find(bytes_to_unicode_bpe('\n'));
        // A file without it is a bad file, not a broken invariant: fail this
        // load rather than the process.
        if (it == vocab.token_to_id.end()) {
            throw std::runtime_error("model vocab missing newline token\n");
        }
        vocab.linefeed_id = it->second;
    }

    const std::pair<llm_kv, llama_vocab::id *> special_token_types[] = {
        { LLM_KV_TOKENIZER_BOS_ID, &vocab.bos_id },
        { LLM_KV_TOKENIZER_EOS_ID, &vocab.eos_id },
        { LLM_KV_TOKENIZER_UNK_ID, &vocab.unk_id },
        { LLM_KV_TOKENIZER_SEP_ID, &vocab.sep_id },
        { LLM_KV_TOKENIZER_PAD_ID, &vocab.pad_id },
    };
    for (const auto & it : special_token_types) {
        const std::string key = kv(it.first);
        uint32_t new_id = 0;
        // A missing key leaves the default of the tokenizer branch in place.
        if (!vocab_get_key(ml, ctx, key, new_id)) {
            continue;
        }
        // Keeps ids from the file usable as indexes into id_to_token: with 32000 tokens, 31999 is
        // taken, while 32000 is logged and the default stays.
        if (new_id >= vocab.id_to_token.size()) {
            llama_log_warn("%s: bad special token: '%s' = %ud, using default id %d\n", "llm_load_vocab", key.c_str(), new_id,
                           *it.second);
        } else {
            *it.second = (llama_vocab::id) new_id;
        }
    }

    // The flags are written only when their key exists; otherwise add_bos and add_eos keep their
    // initial values.
    bool add_flag = false;
    if (vocab_get_key(ml, ctx, kv(LLM_KV_TOKENIZER_ADD_BOS), add_flag)) {
        vocab.add_bos = add_flag ? 1 : 0;
    }
    if (vocab_get_key(ml, ctx, kv(LLM_KV_TOKENIZER_ADD_EOS), add_flag)) {
        vocab.add_eos = add_flag ? 1 : 0;
    }

    vocab_build_special_cache(vocab);
}

void llm_load_vocab(llama_model_loader & ml, llama_model & model) {
    vocab_load(&ml, ml.ctx_gguf, model.vocab);
}

// With no loader, keys are read straight from the context, so a loader's overrides play no part.
void llm_load_vocab_from_gguf(const struct gguf_context * ctx, llama_vocab & vocab) {
    vocab_load(nullptr, ctx, vocab);
}

// ---------------------------------------------------------------------------
// Exported accessors

int32_t llama_n_vocab(const struct llama_model * model) {
    return (int32_t) model->vocab.id_to_token.size();
}

enum llama_vocab_type llama_vocab_type(const struct llama_model * model) {
    return model->vocab.type;
}

// `token` must lie between 0 and llama_n_vocab(model) - 1. The pointer refers to the string inside
// the vocabulary and is good only as long as the model is.
const char * llama_token_get_text(const struct llama_model * model, llama_token token) {
    return model->vocab.id_to_token[token].text.c_str();
}

float llama_token_get_score(const struct llama_model * model, llama_token token) {
    return model->vocab.id_to_token[token].score;
}

enum llama_token_type llama_token_get_type(const struct llama_model * model, llama_token token) {
    // The type is stored as the plain integer read from the file and is cast back without a check,
    // so values outside the enum can appear.
    return (enum llama_token_type) model->vocab.id_to_token[token].type;
}

// This and the id accessors below return the stored id unchanged, which can be -1 for a token the
// vocabulary does not have.
llama_token llama_token_bos(const struct llama_model * model)    { return model->vocab.bos_id; }
llama_token llama_token_eos(const struct llama_model * model)    { return model->vocab.eos_id; }
llama_token llama_token_nl(const struct llama_model * model)     { return model->vocab.linefeed_id; }
llama_token llama_token_prefix(const struct llama_model * model) { return model->vocab.prefix_id; }
llama_token llama_token_middle(const struct llama_model * model) { return model->vocab.middle_id; }
llama_token llama_token_suffix(const struct llama_model * model) { return model->vocab.suffix_id; }
llama_token llama_token_eot(const struct llama_model * model)    { return model->vocab.eot_id; }

// Returns an integer and not a bool: 1 or 0 when the file has the key, else the field's initial
// value.
int32_t llama_add_bos_token(const struct llama_model * model) { return model->vocab.add_bos; }
int32_t llama_add_eos_token(const struct llama_model * model) { return model->vocab.add_eos; }
