/*
 * Builds RWKV model files for tests, first as editable records, then as bytes, then on disk.
 * qv_rwkv_model fills a qv_rwkv_file with a header and generated tensors, and a test may change it
 * before qv_rwkv_file_bytes lays it out and notes the offsets. Nothing on that path validates the
 * records, so damaged values reach the file as they are. Type codes are translated in one place,
 * used both for sizing data and for converting it. The random generator is local to each model
 * built, so equal configurations give equal files.
 */
#include "rwkv-writer.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

namespace {

// A linear congruential generator with 64 bits of state, where overflow wraps by design. The + 1
// gives seed 0 a nonzero state.
struct rwkv_writer_rng {
    uint64_t state;
    explicit rwkv_writer_rng(uint64_t seed) : state(seed * 0x9E3779B97F4A7C15ull + 1) {}
    // uniform in [-1, 1)
    float uniform() {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        // Takes the top 24 bits, as the low bits of such a generator repeat soonest. A float holds
        // 24 bits exactly, so nothing rounds up to 1: 0 gives -1, 0x800000 gives 0 and 0xFFFFFF
        // gives just under 1.
        return (float) ((state >> 40) & 0xFFFFFF) / (float) 0x800000 - 1.0f;
    }
};

void put_u32(std::vector<uint8_t> & out, uint32_t v) {
    for (int i = 0; i < 4; i++) {
        // Lowest byte first on any host: 0x67676d66 is written as 66 6d 67 67.
        out.push_back((uint8_t) (v >> (8 * i)));
    }
}

} // namespace

enum ggml_type qv_rwkv_ggml_type(uint32_t rwkv_type) {
    // Indexed by the file's code, so the order of the entries matters. Codes 4, 5 and 6 have no
    // type.
    static const enum ggml_type table[] = {
        GGML_TYPE_F32,   GGML_TYPE_F16,  GGML_TYPE_Q4_0, GGML_TYPE_Q4_1, GGML_TYPE_COUNT,
        GGML_TYPE_COUNT, GGML_TYPE_COUNT, GGML_TYPE_Q5_0, GGML_TYPE_Q5_1, GGML_TYPE_Q8_0,
    };
    return rwkv_type < 10 ? table[rwkv_type] : GGML_TYPE_COUNT;
}

size_t qv_rwkv_data_bytes(uint32_t rwkv_type, uint32_t width, uint32_t height) {
    const enum ggml_type type = qv_rwkv_ggml_type(rwkv_type);
    if (type == GGML_TYPE_COUNT) {
        return 0;
    }
    // The cast makes the product size_t before it can wrap at 32 bits. Multiplying before dividing
    // keeps block types exact; extents that do not fill whole blocks round down. A 32 x 16 FP16
    // matrix takes 32 * 16 * 2 / 1 = 1024 bytes.
    return (size_t) width * height * ggml_type_size(type) / ggml_blck_size(type);
}

std::vector<uint8_t> qv_rwkv_file_bytes(const qv_rwkv_file & file, qv_rwkv_layout * layout) {
    std::vector<uint8_t> out;
    for (uint32_t w : { file.magic, file.version, file.n_vocab, file.n_embed, file.n_layer, file.data_type }) {
        put_u32(out, w);
    }
    qv_rwkv_layout lay;
    for (const qv_rwkv_record & r : file.records) {
        // The header is six words, so the first record starts at 24. If that is a matrix named
        // "emb.weight", five words and 10 key bytes follow, and its data starts at 24 + 20 + 10 =
        // 54.
        lay.record_off.push_back(out.size());
        put_u32(out, r.dim_count);
        // Only the stored length changes; the key's bytes are still written in full below, so the
        // two can be made to disagree.
        put_u32(out, r.key_length >= 0 ? (uint32_t) r.key_length : (uint32_t) r.key.size());
        put_u32(out, r.data_type);
        put_u32(out, r.width);
        if (r.dim_count == 2) {
            put_u32(out, r.height);
        }
        out.insert(out.end(), r.key.begin(), r.key.end());
        lay.data_off.push_back(out.size());
        if (!r.data.empty()) {
            out.insert(out.end(), r.data.begin(), r.data.end());
        } else {
            // The height counts only when it was written, so a dim_count of 3 sizes the data as
            // one row. A code without a type gives 0 bytes and the record ends after its key.
            const size_t n = qv_rwkv_data_bytes(r.data_type, r.width, r.dim_count == 2 ? r.height : 1);
            for (size_t i = 0; i < n; i++) {
                out.push_back((uint8_t) (i * 13 + 5));
            }
        }
    }
    lay.size = out.size();
    if (layout) {
        *layout = lay;
    }
    return out;
}

bool qv_write_rwkv_file(const std::string & path, const qv_rwkv_file & file, qv_rwkv_layout * layout) {
    const std::vector<uint8_t> bytes = qv_rwkv_file_bytes(file, layout);
    FILE * f = fopen(path.c_str(), "wb");
    if (!f) {
        ADD_FAILURE() << "cannot write " << path;
        return false;
    }
    const bool ok = bytes.empty() || fwrite(bytes.data(), bytes.size(), 1, f) == 1;
    // fclose stands first so that the file is closed even after a failed write. It can also fail
    // itself, when the last buffered bytes go out.
    if (fclose(f) != 0 || !ok) {
        ADD_FAILURE() << "cannot write " << path;
        return false;
    }
    return true;
}

qv_rwkv_file qv_rwkv_model(const qv_rwkv_model_config & cfg) {
    qv_rwkv_file file;
    file.version   = cfg.version;
    file.n_vocab   = cfg.n_vocab;
    file.n_embed   = cfg.n_embed;
    file.n_layer   = cfg.n_layer;
    file.data_type = cfg.matrix_type;

    // All tensors draw from this one generator in turn, so adding, removing or moving an add call
    // changes the values of every tensor after it.
    rwkv_writer_rng rng(cfg.seed);
    // centre: what the values scatter around (1 for norm weights, 0.5 for mixes)
    auto add = [&](const std::string & key, uint32_t width, uint32_t height, float centre, float scale) {
        // A height of 1 makes a vector, so n_vocab must exceed 1 for the embedding and head to be
        // written as matrices.
        const bool     is_matrix = height > 1;
        const uint32_t type      = is_matrix ? cfg.matrix_type : QV_RWKV_FP32;

        std::vector<float> values((size_t) width * height);
        for (float & v : values) {
            // The values lie from centre - scale up to centre + scale: about 0.9 to 1.1 for the
            // norm weights.
            v = centre + scale * rng.uniform();
        }

        qv_rwkv_record r;
        r.key       = key;
        r.dim_count = is_matrix ? 2 : 1;
        r.data_type = type;
        r.width     = width;
        r.height    = height;
        r.data.resize(qv_rwkv_data_bytes(type, width, height));
        const enum ggml_type gtype = qv_rwkv_ggml_type(type);
        if (gtype == GGML_TYPE_F32) {
            memcpy(r.data.data(), values.data(), r.data.size());
        } else if (gtype == GGML_TYPE_F16) {
            ggml_fp32_to_fp16_row(values.data(), (ggml_fp16_t *) r.data.data(), (int) values.size());
        } else {
            // rows are whole blocks, so the rows' blocks follow one another
            ggml_quantize_chunk(gtype, values.data(), r.data.data(), 0, (int) values.size(), NULL);
        }
        file.records.push_back(std::move(r));
    };

    const uint32_t e = cfg.n_embed, f = cfg.ffn_key_size;
    add("emb.weight", e, cfg.n_vocab, 0.0f, 0.5f);
    add("blocks.0.ln0.weight", e, 1, 1.0f, 0.1f);
    add("blocks.0.ln0.bias", e, 1, 0.0f, 0.1f);
    // Each pass adds 18 records, so the default two blocks give 3 + 36 + 3 = 42 in all.
    for (uint32_t i = 0; i < cfg.n_layer; i++) {
        const std::string p = "blocks." + std::to_string(i) + ".";
        add(p + "ln1.weight", e, 1, 1.0f, 0.1f);
        add(p + "ln1.bias", e, 1, 0.0f, 0.1f);
        add(p + "att.time_mix_k", e, 1, 0.5f, 0.4f);
        add(p + "att.time_mix_v", e, 1, 0.5f, 0.4f);
        add(p + "att.time_mix_r", e, 1, 0.5f, 0.4f);
        add(p + "att.time_first", e, 1, 0.0f, 1.0f);
        add(p + "att.time_decay", e, 1, -1.0f, 0.5f);
        add(p + "att.key.weight", e, e, 0.0f, 0.2f);
        add(p + "att.value.weight", e, e, 0.0f, 0.2f);
        add(p + "att.receptance.weight", e, e, 0.0f, 0.2f);
        add(p + "att.output.weight", e, e, 0.0f, 0.2f);
        add(p + "ln2.weight", e, 1, 1.0f, 0.1f);
        add(p + "ln2.bias", e, 1, 0.0f, 0.1f);
        add(p + "ffn.time_mix_k", e, 1, 0.5f, 0.4f);
        add(p + "ffn.time_mix_r", e, 1, 0.5f, 0.4f);
        // The key widens e to f and the value narrows it back, so their extents are swapped: 32 x
        // 64 and 64 x 32 by default.
        add(p + "ffn.key.weight", e, f, 0.0f, 0.2f);
        add(p + "ffn.value.weight", f, e, 0.0f, 0.2f);
        add(p + "ffn.receptance.weight", e, e, 0.0f, 0.2f);
    }
    add("ln_out.weight", e, 1, 1.0f, 0.1f);
    add("ln_out.bias", e, 1, 0.0f, 0.1f);
    add("head.weight", e, cfg.n_vocab, 0.0f, 0.2f);
    return file;
}

int qv_rwkv_find(const qv_rwkv_file & file, const std::string & key) {
    for (size_t i = 0; i < file.records.size(); i++) {
        if (file.records[i].key == key) {
            return (int) i;
        }
    }
    return -1;
}

std::vector<float> qv_rwkv_floats(const qv_rwkv_record & record) {
    // Bytes beyond the last whole float are left out: 10 bytes give 2 floats. A record with empty
    // data gives no floats, although its file would hold the byte pattern.
    std::vector<float> out(record.data.size() / sizeof(float));
    if (!out.empty()) {
        memcpy(out.data(), record.data.data(), out.size() * sizeof(float));
    }
    return out;
}
