// Test writer of GGML-family LLaMA files.

#include "ggml-llama-writer.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

namespace {

// Deterministic on every platform (the standard distributions are not).
struct writer_rng {
    uint64_t state;
    // Xorshift can't leave a zero state, so 1 is added to the scrambled seed: seed 0 starts at
    // state 1.
    explicit writer_rng(uint64_t seed) : state(seed * 0x9E3779B97F4A7C15ull + 1) {}
    uint32_t next() {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return (uint32_t) (state >> 32);
    }
    // The low 8 bits are dropped because a float holds 24 bits exactly. A draw of 0 gives -1, and
    // the greatest gives 1 - 2^-23, so rounding can't reach 1.
    float uniform() { return (float) (next() >> 8) / (float) (1u << 24) * 2.0f - 1.0f; } // [-1, 1)
};

// The size of bytes is the file offset of the next write, which is what the layout and the padding
// are worked out from. Words and floats go out in the host's byte order.
struct byte_sink {
    std::vector<uint8_t> bytes;

    void word(uint32_t v) { raw(&v, sizeof(v)); }
    void f32(float v) { raw(&v, sizeof(v)); }
    void raw(const void * p, size_t n) {
        const uint8_t * b = (const uint8_t *) p;
        bytes.insert(bytes.end(), b, b + n);
    }
    void zeros(size_t n) { bytes.insert(bytes.end(), n, 0); }
};

bool has_scores(qv_ggml_container c) {
    return c != QV_GGML;
}

bool is_padded(qv_ggml_container c) {
    return c == QV_GGJT_V1 || c == QV_GGJT_V2 || c == QV_GGJT_V3;
}

} // namespace

uint32_t qv_ggml_container_magic(qv_ggml_container c) {
    switch (c) {
        case QV_GGML:    return QV_GGML_MAGIC_GGML;
        case QV_GGMF_V1: return QV_GGML_MAGIC_GGMF;
        default:         return QV_GGML_MAGIC_GGJT;
    }
}

uint32_t qv_ggml_container_version(qv_ggml_container c) {
    switch (c) {
        case QV_GGML:    return 0;
        case QV_GGMF_V1: return 1;
        case QV_GGJT_V1: return 1;
        case QV_GGJT_V2: return 2;
        case QV_GGJT_V3: return 3;
    }
    return 0;
}

size_t qv_ggml_tensor_bytes(uint32_t type, const std::vector<uint32_t> & ne) {
    // The range is tested first so that the library is asked only about codes it knows. The block
    // size test also keeps the division at the end from dividing by zero.
    if (type >= GGML_TYPE_COUNT || ggml_blck_size((enum ggml_type) type) == 0) {
        return 0;
    }
    size_t size = ggml_type_size((enum ggml_type) type);
    for (uint32_t d : ne) {
        size *= d;
    }
    // The division comes last, after all extents are multiplied in, because the type size covers a
    // whole block. For F32 and { 32, 2 } this is 4 * 64 / 1 = 256 bytes.
    return size / ggml_blck_size((enum ggml_type) type);
}

std::vector<uint8_t> qv_ggml_file_bytes(const qv_ggml_file & file, qv_ggml_layout * layout) {
    qv_ggml_layout lay;
    byte_sink out;

    out.word(file.magic ? file.magic : qv_ggml_container_magic(file.container));
    // The container alone decides whether the word exists: a version set on a QV_GGML file is not
    // written.
    if (file.container != QV_GGML) {
        out.word(file.version ? file.version : qv_ggml_container_version(file.container));
    }

    // This is 4 for QV_GGML and 8 for the other containers, which have the version word.
    lay.hparams_off = out.bytes.size();
    const qv_ggml_hparams & hp = file.hparams;
    for (uint32_t w : { hp.n_vocab, hp.n_embd, hp.n_mult, hp.n_head, hp.n_layer, hp.n_rot, hp.ftype }) {
        out.word(w);
    }

    lay.vocab_off = out.bytes.size();
    for (const qv_ggml_token & tok : file.vocab) {
        out.word((uint32_t) tok.text.size());
        out.raw(tok.text.data(), tok.text.size());
        if (has_scores(file.container)) {
            out.f32(tok.score);
        }
    }

    lay.tensors_off = out.bytes.size();
    for (const qv_ggml_tensor & t : file.tensors) {
        lay.record_off.push_back(out.bytes.size());
        out.word((uint32_t) t.ne.size());
        out.word((uint32_t) t.name.size());
        out.word(t.type);
        for (uint32_t d : t.ne) {
            out.word(d);
        }
        out.raw(t.name.data(), t.name.size());
        lay.name_end.push_back(out.bytes.size());
        if (is_padded(file.container)) {
            // Pads the offset from the start of the file, not the record's own length. At size 70
            // it adds 32 - 6 = 26 bytes to reach 96; at 64 the outer modulo turns 32 into 0.
            out.zeros((32 - out.bytes.size() % 32) % 32);
        }
        lay.data_off.push_back(out.bytes.size());
        if (!t.data.empty()) {
            out.raw(t.data.data(), t.data.size());
        } else {
            // An unknown type code gives 0 here, so such a record ends after its name and padding
            // unless the test supplies data.
            const size_t n = qv_ggml_tensor_bytes(t.type, t.ne);
            for (size_t i = 0; i < n; i++) {
                // The factor 31 is odd, so the pattern (7, 38, 69, ...) repeats only after 256
                // bytes, and data read from a slightly wrong offset differs.
                out.bytes.push_back((uint8_t) (i * 31 + 7));
            }
        }
    }

    lay.size = out.bytes.size();
    if (layout) {
        *layout = lay;
    }
    return out.bytes;
}

bool qv_write_ggml_file(const std::string & path, const qv_ggml_file & file, qv_ggml_layout * layout) {
    // The layout is filled before the file is opened, so the caller has it even when writing
    // fails.
    const std::vector<uint8_t> bytes = qv_ggml_file_bytes(file, layout);
    FILE * f = fopen(path.c_str(), "wb");
    if (f == NULL) {
        ADD_FAILURE() << "cannot create " << path << ": " << strerror(errno);
        return false;
    }
    const bool ok = bytes.empty() || fwrite(bytes.data(), bytes.size(), 1, f) == 1;
    // fclose stands first so that the file is closed after a failed write too. Its result counts
    // because buffered bytes may reach the disk only then.
    if (fclose(f) != 0 || !ok) {
        ADD_FAILURE() << "cannot write " << path;
        return false;
    }
    return true;
}

uint32_t qv_ggml_llama_n_ff(uint32_t n_embd, uint32_t n_mult) {
    // The division rounds down before the result is rounded up to the multiple. With n_embd 32 and
    // n_mult 32, 256 / 3 is 85, and (85 + 31) / 32 * 32 is 96. n_mult must not be 0.
    const uint32_t raw = (8 * n_embd) / 3;
    return ((raw + n_mult - 1) / n_mult) * n_mult;
}

qv_ggml_file qv_ggml_llama_model(const qv_ggml_model_config & cfg) {
    qv_ggml_file file;
    file.container = cfg.container;
    file.hparams   = cfg.hparams;

    file.vocab.push_back({ "<unk>", 0.0f });
    file.vocab.push_back({ "<s>", 0.0f });
    file.vocab.push_back({ "</s>", 0.0f });
    // The three tokens above take ids 0 to 2, so byte b gets id b + 3.
    for (int b = 0; b < 256; b++) {
        char text[8];
        snprintf(text, sizeof(text), "<0x%02X>", b);
        file.vocab.push_back({ text, 0.0f });
    }
    static const char * const pieces[] = { "\xe2\x96\x81", "e", "t", "a", "o", "\xe2\x96\x81t", "he", "in" };
    for (uint32_t i = 0; i < cfg.n_extra_tokens; i++) {
        std::string text = pieces[i % 8];
        // From the ninth piece on the list repeats, and the index keeps the texts distinct: i = 9
        // gives "e9".
        if (i >= 8) {
            text += std::to_string(i);
        }
        // Scores fall by one per piece, from -1, so no two pieces tie.
        file.vocab.push_back({ text, -(float) (i + 1) });
    }
    // Must follow the last vocabulary entry and precede the tensors, whose shapes use it. The
    // default 29 extra tokens give 3 + 256 + 29 = 288.
    file.hparams.n_vocab = (uint32_t) file.vocab.size();

    const uint32_t n_embd  = file.hparams.n_embd;
    const uint32_t n_vocab = file.hparams.n_vocab;
    const uint32_t n_ff    = qv_ggml_llama_n_ff(n_embd, file.hparams.n_mult);
    // With n_embd 32 and n_gqa 2 the key and value matrices have 16 rows. An n_gqa of 0 counts as
    // 1.
    const uint32_t n_kv    = n_embd / (cfg.n_gqa ? cfg.n_gqa : 1);

    // All tensors draw from this one generator, so adding, moving or resizing one changes the
    // values of those after it.
    writer_rng rng(cfg.seed);
    auto add = [&](const std::string & name, std::vector<uint32_t> ne) {
        // Norms are recognised by their single extent, not by name.
        const bool is_norm = ne.size() == 1;
        const enum ggml_type type = is_norm ? GGML_TYPE_F32 : cfg.wtype;

        size_t n = 1;
        for (uint32_t d : ne) {
            n *= d;
        }
        std::vector<float> values(n);
        for (float & v : values) {
            v = (is_norm ? 1.0f : 0.0f) + cfg.weight_scale * rng.uniform();
        }

        qv_ggml_tensor t;
        t.name = name;
        t.type = type;
        t.ne   = ne;
        t.data.resize(qv_ggml_tensor_bytes(type, ne));
        switch (type) {
            case GGML_TYPE_F32:
                memcpy(t.data.data(), values.data(), t.data.size());
                break;
            case GGML_TYPE_F16:
                ggml_fp32_to_fp16_row(values.data(), (ggml_fp16_t *) t.data.data(), (int) n);
                break;
            default:
                // rows are whole blocks, so the rows' blocks follow one another
                ggml_quantize_chunk(type, values.data(), t.data.data(), 0, (int) n, NULL);
        }
        file.tensors.push_back(std::move(t));
    };

    add("tok_embeddings.weight", { n_embd, n_vocab });
    add("norm.weight", { n_embd });
    add("output.weight", { n_embd, n_vocab });
    for (uint32_t i = 0; i < file.hparams.n_layer; i++) {
        const std::string p = "layers." + std::to_string(i);
        add(p + ".attention_norm.weight", { n_embd });
        add(p + ".attention.wq.weight", { n_embd, n_embd });
        add(p + ".attention.wk.weight", { n_embd, n_kv });
        add(p + ".attention.wv.weight", { n_embd, n_kv });
        add(p + ".attention.wo.weight", { n_embd, n_embd });
        add(p + ".ffn_norm.weight", { n_embd });
        add(p + ".feed_forward.w1.weight", { n_embd, n_ff });
        // This matrix maps back from n_ff to n_embd, so its rows are n_ff long and a block type
        // must divide n_ff as well as n_embd.
        add(p + ".feed_forward.w2.weight", { n_ff, n_embd });
        add(p + ".feed_forward.w3.weight", { n_embd, n_ff });
    }
    return file;
}

static bool splits_by_columns(const std::string & name) {
    // 15 is the length of "tok_embeddings.", which must start the name; the other two may follow
    // any layer prefix.
    return name.compare(0, 15, "tok_embeddings.") == 0 || name.find(".attention.wo.weight") != std::string::npos ||
           name.find(".feed_forward.w2.weight") != std::string::npos;
}

std::vector<qv_ggml_file> qv_ggml_split_parts(const qv_ggml_file & file, uint32_t n_parts) {
    // Each part starts as a full copy, which keeps the container, header words and vocabulary;
    // only the tensors are dealt out anew. The hyper-parameters go on describing the whole model.
    std::vector<qv_ggml_file> parts(n_parts, file);
    for (qv_ggml_file & p : parts) {
        p.tensors.clear();
    }
    for (const qv_ggml_tensor & t : file.tensors) {
        if (t.ne.size() != 2) {
            for (qv_ggml_file & p : parts) {
                p.tensors.push_back(t);
            }
            continue;
        }
        const size_t rows      = t.ne[1];
        const size_t row_bytes = rows ? t.data.size() / rows : 0;
        for (uint32_t i = 0; i < n_parts; i++) {
            qv_ggml_tensor s = t;
            s.data.clear();
            if (splits_by_columns(t.name)) {
                s.ne[0] = t.ne[0] / n_parts;
                // With F32 rows of 32 values (128 bytes) and two parts, a slice is 64 bytes, and
                // part 1 takes bytes 64 to 127 of each row.
                const size_t slice = row_bytes / n_parts;
                for (size_t r = 0; r < rows; r++) {
                    const uint8_t * src = t.data.data() + r * row_bytes + i * slice;
                    s.data.insert(s.data.end(), src, src + slice);
                }
            } else {
                s.ne[1] = t.ne[1] / n_parts;
                // Rows lie one after another, so a part is one contiguous run: 96 rows over two
                // parts give 48 each, and part 1 starts at row 48.
                const size_t block = s.ne[1] * row_bytes;
                s.data.assign(t.data.begin() + i * block, t.data.begin() + (i + 1) * block);
            }
            parts[i].tensors.push_back(std::move(s));
        }
    }
    return parts;
}

bool qv_write_ggml_parts(const std::string & path, const std::vector<qv_ggml_file> & parts) {
    for (size_t i = 0; i < parts.size(); i++) {
        const std::string p = i == 0 ? path : path + "." + std::to_string(i);
        // Stops at the first failure; parts already written stay on disk.
        if (!qv_write_ggml_file(p, parts[i])) {
            return false;
        }
    }
    return true;
}
