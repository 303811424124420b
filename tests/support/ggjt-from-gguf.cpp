// GGUF llama model to "ggjt" version 3 model.

#include "ggjt-from-gguf.h"

#include "gguf.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <vector>

namespace {

// Builds a ggjt model in memory from a GGUF file: hyperparameters first, then the vocabulary, then
// the tensors, and can write the result to disk. Each tensor is widened to F32, reshaped where the
// older format needs it, and then stored in its final type. The padded feed-forward width and the
// vocabulary size are settled before the tensors, whose shapes depend on them. A missing key or
// tensor adds a gtest failure and clears the success flag.
bool read_u32(const gguf_context * g, const char * key, uint32_t & v) {
    const int id = gguf_find_key(g, key);
    if (id < 0) {
        ADD_FAILURE() << "no " << key;
        return false;
    }
    v = gguf_get_val_u32(g, id);
    return true;
}

std::string token_text(const std::string & piece, int type) {
    if (type == 2) { // unknown
        return " \xe2\x81\x87 ";
    }
    if (type == 3) { // control
        return "";
    }
    unsigned byte = 0;
    // A byte piece such as "<0x0A>" becomes the single byte 10; a piece of this type that does not
    // parse goes on to the ordinary text path below.
    if (type == 6 && sscanf(piece.c_str(), "<0x%02X>", &byte) == 1) {
        return std::string(1, (char) byte);
    }
    std::string text;
    for (size_t i = 0; i < piece.size(); i++) {
        // The marker is three bytes long, so i moves on by 2 here and by 1 in the loop header.
        // Near the end of the piece compare looks only at the bytes that remain, which then cannot
        // match.
        if (piece.compare(i, 3, "\xe2\x96\x81") == 0) {
            text += ' ';
            i += 2;
        } else {
            text += piece[i];
        }
    }
    return text;
}

// The F32 values of a tensor (F32 or F16 in the source file).
std::vector<float> values_of(const ggml_tensor * t) {
    std::vector<float> v(ggml_nelements(t));
    if (t->type == GGML_TYPE_F32) {
        memcpy(v.data(), t->data, v.size() * sizeof(float));
    } else {
        ggml_fp16_to_fp32_row((const ggml_fp16_t *) t->data, v.data(), (int) v.size());
    }
    return v;
}

qv_ggml_tensor stored(const std::string & name, std::vector<uint32_t> ne, const std::vector<float> & v,
                      enum ggml_type wtype) {
    qv_ggml_tensor t;
    t.name = name;
    // The number of dimensions picks the type: one-dimensional tensors, here the norms, stay F32
    // whatever wtype is.
    t.type = ne.size() == 1 ? GGML_TYPE_F32 : wtype;
    t.ne   = ne;
    t.data.resize(qv_ggml_tensor_bytes(t.type, ne));
    switch (t.type) {
        case GGML_TYPE_F32:
            memcpy(t.data.data(), v.data(), t.data.size());
            break;
        case GGML_TYPE_F16:
            ggml_fp32_to_fp16_row(v.data(), (ggml_fp16_t *) t.data.data(), (int) v.size());
            break;
        default:
            // The whole tensor is quantized in one call starting at element 0, which needs rows
            // made of whole blocks; the padding of the feed-forward width provides this for w2.
            ggml_quantize_chunk((enum ggml_type) t.type, v.data(), t.data.data(), 0, (int) v.size(), NULL);
    }
    return t;
}

} // namespace

bool qv_ggjt_from_gguf(const std::string & gguf_path, enum ggml_type wtype, qv_ggml_file & out) {
    ggml_context * data = NULL;
    // The false means that tensor data is loaded, not just described. The tensors arrive in a
    // second context through data, which has to be freed apart from g.
    gguf_init_params params = { false, &data };
    gguf_context * g = gguf_init_from_file(gguf_path.c_str(), params);
    if (!g) {
        ADD_FAILURE() << "cannot read " << gguf_path;
        return false;
    }
    bool ok = true;
    uint32_t n_embd = 0, n_layer = 0, n_head = 0, n_head_kv = 0, n_ff = 0;
    ok = read_u32(g, "llama.embedding_length", n_embd) && read_u32(g, "llama.block_count", n_layer) &&
         read_u32(g, "llama.attention.head_count", n_head) &&
         read_u32(g, "llama.attention.head_count_kv", n_head_kv) && read_u32(g, "llama.feed_forward_length", n_ff);
    const int tok_id = gguf_find_key(g, "tokenizer.ggml.tokens");
    const int score_id = gguf_find_key(g, "tokenizer.ggml.scores");
    const int type_id = gguf_find_key(g, "tokenizer.ggml.token_type");
    // The test for zero stands before the remainder, which would otherwise divide by it. The
    // remainder must be 0 so that each key/value head serves the same number of query heads.
    if (ok && (tok_id < 0 || score_id < 0 || type_id < 0 || n_head_kv == 0 || n_head % n_head_kv != 0)) {
        ADD_FAILURE() << "not a llama model the conversion covers: " << gguf_path;
        ok = false;
    }

    qv_ggml_file f;
    if (ok) {
        const uint32_t blck   = ggml_blck_size(wtype);
        // Rounds up to whole blocks: a width of 100 with blocks of 32 gives (100 + 31) / 32 * 32 =
        // 128. F32 and F16 have a block size of 1, so their width stays as it is.
        const uint32_t n_ff_f = (n_ff + blck - 1) / blck * blck;
        uint32_t       n_mult = 1;
        // Tries values from 1 upward and keeps the first for which the formula gives the padded
        // width; the second condition bounds the search.
        while (qv_ggml_llama_n_ff(n_embd, n_mult) != n_ff_f && n_mult < n_ff_f) {
            n_mult++;
        }
        f.container         = QV_GGJT_V3;
        f.hparams.n_embd    = n_embd;
        f.hparams.n_mult    = n_mult;
        f.hparams.n_head    = n_head;
        f.hparams.n_layer   = n_layer;
        f.hparams.n_rot     = n_embd / n_head;
        f.hparams.ftype     = wtype == GGML_TYPE_F32 ? 0 : wtype == GGML_TYPE_F16 ? 1 : wtype == GGML_TYPE_Q4_0 ? 2 : 7;

        const int32_t * types = (const int32_t *) gguf_get_arr_data(g, type_id);
        const float *   scores = (const float *) gguf_get_arr_data(g, score_id);
        // Texts, types and scores are parallel arrays indexed by token id, and pushing in that
        // order keeps the position in vocab equal to the id.
        for (int i = 0; i < gguf_get_arr_n(g, tok_id); i++) {
            f.vocab.push_back({ token_text(gguf_get_arr_str(g, tok_id, i), types[i]), scores[i] });
        }
        f.hparams.n_vocab = (uint32_t) f.vocab.size();

        auto get = [&](const std::string & name) -> std::vector<float> {
            const ggml_tensor * t = ggml_get_tensor(data, name.c_str());
            if (!t) {
                ADD_FAILURE() << "no tensor " << name;
                ok = false;
                return {};
            }
            return values_of(t);
        };
        const uint32_t n_vocab = f.hparams.n_vocab;
        const uint32_t n_rot   = n_embd / n_head;
        const uint32_t n_gqa   = n_head / n_head_kv;

        // query head h reads key/value head h / n_gqa
        auto repeat_heads = [&](const std::vector<float> & m) {
            std::vector<float> r((size_t) n_embd * n_embd);
            for (uint32_t h = 0; h < n_head; h++) {
                memcpy(&r[(size_t) h * n_rot * n_embd], &m[(size_t) (h / n_gqa) * n_rot * n_embd],
                       (size_t) n_rot * n_embd * sizeof(float));
            }
            return r;
        };
        // The row length stays n_embd, so the new zero rows can simply be appended at the end.
        auto pad_rows = [&](std::vector<float> m) {
            m.resize((size_t) n_ff_f * n_embd, 0.0f);
            return m;
        };
        // Here the row length itself grows, so each row has to move: with n_ff 100 and n_ff_f 128,
        // row 1 goes from float 100 to float 128, and floats 100 to 127 stay zero.
        auto pad_cols = [&](const std::vector<float> & m) {
            std::vector<float> r((size_t) n_ff_f * n_embd, 0.0f);
            for (uint32_t row = 0; row < n_embd; row++) {
                memcpy(&r[(size_t) row * n_ff_f], &m[(size_t) row * n_ff], n_ff * sizeof(float));
            }
            return r;
        };

        // Shapes list the row length first, so { n_embd, n_vocab } is n_vocab rows of n_embd
        // values.
        f.tensors.push_back(stored("tok_embeddings.weight", { n_embd, n_vocab }, get("token_embd.weight"), wtype));
        f.tensors.push_back(stored("norm.weight", { n_embd }, get("output_norm.weight"), wtype));
        f.tensors.push_back(stored("output.weight", { n_embd, n_vocab }, get("output.weight"), wtype));
        for (uint32_t i = 0; i < n_layer && ok; i++) {
            const std::string src = "blk." + std::to_string(i) + ".";
            const std::string dst = "layers." + std::to_string(i) + ".";
            f.tensors.push_back(stored(dst + "attention_norm.weight", { n_embd }, get(src + "attn_norm.weight"), wtype));
            f.tensors.push_back(stored(dst + "attention.wq.weight", { n_embd, n_embd }, get(src + "attn_q.weight"), wtype));
            f.tensors.push_back(stored(dst + "attention.wk.weight", { n_embd, n_embd },
                                       repeat_heads(get(src + "attn_k.weight")), wtype));
            f.tensors.push_back(stored(dst + "attention.wv.weight", { n_embd, n_embd },
                                       repeat_heads(get(src + "attn_v.weight")), wtype));
            f.tensors.push_back(stored(dst + "attention.wo.weight", { n_embd, n_embd },
                                       get(src + "attn_output.weight"), wtype));
            f.tensors.push_back(stored(dst + "ffn_norm.weight", { n_embd }, get(src + "ffn_norm.weight"), wtype));
            f.tensors.push_back(stored(dst + "feed_forward.w1.weight", { n_embd, n_ff_f },
                                       pad_rows(get(src + "ffn_gate.weight")), wtype));
            // w2 takes the feed-forward vector as its input, so its dimensions are the reverse of
            // those of w1 and w3 and the padding goes into its columns.
            f.tensors.push_back(stored(dst + "feed_forward.w2.weight", { n_ff_f, n_embd },
                                       pad_cols(get(src + "ffn_down.weight")), wtype));
            f.tensors.push_back(stored(dst + "feed_forward.w3.weight", { n_embd, n_ff_f },
                                       pad_rows(get(src + "ffn_up.weight")), wtype));
        }
    }
    // The texts and values in f are copies, so both contexts can go before f is handed over.
    gguf_free(g);
    ggml_free(data);
    // out is assigned only on success; after a failure the caller's model is unchanged.
    if (ok) {
        out = std::move(f);
    }
    return ok;
}

bool qv_write_ggjt_from_gguf(const std::string & gguf_path, enum ggml_type wtype, const std::string & ggjt_path) {
    qv_ggml_file f;
    // A failed conversion stops here, before anything is written to ggjt_path.
    return qv_ggjt_from_gguf(gguf_path, wtype, f) && qv_write_ggml_file(ggjt_path, f);
}
