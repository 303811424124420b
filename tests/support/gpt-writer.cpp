// Test writer of GPT-family model files.

#include "gpt-writer.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

namespace {

// Collects the file in memory. The size of bytes is the offset of the next write, which
// qv_gpt_file_bytes notes in the layout just before it writes each part.
struct byte_sink {
    std::vector<uint8_t> bytes;

    void word(uint32_t v) { raw(&v, sizeof(v)); }
    void raw(const void * p, size_t n) {
        const uint8_t * b = (const uint8_t *) p;
        bytes.insert(bytes.end(), b, b + n);
    }
};

} // namespace

void qv_gpt_init_half_tables() {
    // The static initialiser runs once per process, even with several threads calling. The tables
    // are global to the library, so they outlast the tiny context that is freed at once.
    static const bool done = [] {
        struct ggml_init_params p = { 1024, NULL, false };
        ggml_free(ggml_init(p));
        return true;
    }();
    (void) done;
}

std::vector<uint8_t> qv_gpt_file_bytes(const qv_gpt_file & file, qv_gpt_layout * layout) {
    qv_gpt_layout lay;
    byte_sink     out;
    out.word(file.magic);
    lay.hparams_off = out.bytes.size();
    for (int32_t w : file.hparams) {
        out.word((uint32_t) w);
    }
    lay.vocab_off = out.bytes.size();
    if (file.count_word) {
        // The optional itself is tested, not its value, so an override of 0 is written as 0.
        out.word(file.vocab_count ? *file.vocab_count : (uint32_t) file.vocab.size());
    }
    for (const std::string & t : file.vocab) {
        out.word((uint32_t) t.size());
        out.raw(t.data(), t.size());
    }
    lay.records_off = out.bytes.size();
    for (const qv_gpt_record & r : file.records) {
        lay.record_off.push_back(out.bytes.size());
        // An override changes only this word; the extents and the name are still written in full.
        // With two extents and n_dims 3, a reader takes the first four name bytes for the third
        // extent.
        out.word((uint32_t) (r.n_dims ? *r.n_dims : (int32_t) r.ne.size()));
        out.word((uint32_t) (r.name_length ? *r.name_length : (int32_t) r.name.size()));
        out.word((uint32_t) r.type);
        for (int32_t e : r.ne) {
            out.word((uint32_t) e);
        }
        lay.name_off.push_back(out.bytes.size());
        out.raw(r.name.data(), r.name.size());
        // Data follows the name directly, without padding.
        lay.data_off.push_back(out.bytes.size());
        out.raw(r.data.data(), r.data.size());
    }
    lay.size = out.bytes.size();
    if (layout != NULL) {
        *layout = lay;
    }
    return out.bytes;
}

bool qv_write_bytes(const std::string & path, const std::vector<uint8_t> & bytes) {
    FILE * f = fopen(path.c_str(), "wb");
    if (f == NULL) {
        ADD_FAILURE() << "cannot write " << path;
        return false;
    }
    // With an item size of 1 fwrite returns the bytes written, so a short write shows. An empty
    // buffer is valid and leaves an empty file.
    const bool ok = bytes.empty() || fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    // fclose is called first so that the file is closed even after a failed write.
    if (fclose(f) != 0 || !ok) {
        ADD_FAILURE() << "cannot write " << path;
        return false;
    }
    return true;
}

bool qv_write_gpt_file(const std::string & path, const qv_gpt_file & file, qv_gpt_layout * layout) {
    return qv_write_bytes(path, qv_gpt_file_bytes(file, layout));
}

void qv_patch_i32(std::vector<uint8_t> & bytes, size_t offset, int32_t v) {
    // A failed ASSERT returns from this function, so an offset too near the end leaves the bytes
    // unchanged.
    ASSERT_LE(offset + 4, bytes.size());
    memcpy(bytes.data() + offset, &v, 4);
}

int32_t qv_gpt_float_word(float v) {
    int32_t w;
    // Copies the bits instead of converting the value: 1.0f becomes 0x3F800000, not 1.
    memcpy(&w, &v, 4);
    return w;
}

std::vector<float> qv_gpt_random(size_t n, uint32_t seed, float scale) {
    // xorshift: the same values on every platform
    uint64_t state = seed * 0x9E3779B97F4A7C15ull + 1;
    std::vector<float> out(n);
    for (float & v : out) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        // Keeps the upper 24 bits of the 32-bit draw, which a float holds exactly, so u stays
        // below 1.
        const float u = (float) ((uint32_t) (state >> 32) >> 8) / (float) (1u << 24) * 2.0f - 1.0f;
        v = u * scale;
    }
    return out;
}

std::vector<uint8_t> qv_gpt_f32_bytes(const std::vector<float> & values) {
    std::vector<uint8_t> out(values.size() * 4);
    // An empty vector may have a null data pointer, which memcpy must not be given.
    if (!values.empty()) {
        memcpy(out.data(), values.data(), out.size());
    }
    return out;
}

std::vector<uint8_t> qv_gpt_f16_bytes(const std::vector<float> & values) {
    qv_gpt_init_half_tables();
    std::vector<uint8_t> out(values.size() * 2);
    for (size_t i = 0; i < values.size(); i++) {
        const ggml_fp16_t h = ggml_fp32_to_fp16(values[i]);
        // Copied bytewise, since the output is a byte vector and not an array of halves.
        memcpy(out.data() + 2 * i, &h, 2);
    }
    return out;
}

std::vector<uint8_t> qv_gpt_encode(enum ggml_type type, const std::vector<float> & values, int64_t ne0) {
    if (type == GGML_TYPE_F32) {
        return qv_gpt_f32_bytes(values);
    }
    if (type == GGML_TYPE_F16) {
        return qv_gpt_f16_bytes(values);
    }
    qv_gpt_init_half_tables();
    const int64_t blck = ggml_blck_size(type);
    // Each row must be whole blocks, or a block would straddle two rows: with blocks of 32, ne0
    // may be 64 but not 48.
    EXPECT_TRUE(blck > 0 && ne0 % blck == 0 && (int64_t) values.size() % ne0 == 0) << "rows do not fit the blocks";
    // Whole blocks make the division exact, so it can come before the type size.
    std::vector<uint8_t> out(values.size() / blck * ggml_type_size(type));
    int64_t hist[16] = {0};
    ggml_quantize_chunk(type, values.data(), out.data(), 0, (int) values.size(), hist);
    return out;
}

qv_gpt_record qv_gpt_make_record(const std::string & name, int32_t type, const std::vector<int32_t> & ne,
                                 std::vector<uint8_t> data) {
    qv_gpt_record r;
    r.name = name;
    r.type = type;
    r.ne   = ne;
    r.data = std::move(data);
    return r;
}

int qv_gpt_find(const qv_gpt_file & file, const std::string & name) {
    for (size_t i = 0; i < file.records.size(); i++) {
        if (file.records[i].name == name) {
            return (int) i;
        }
    }
    return -1;
}

bool qv_gpt_retype_record(qv_gpt_file & file, const std::string & name, int32_t type, size_t n_bytes) {
    const int i = qv_gpt_find(file, name);
    if (i < 0) {
        ADD_FAILURE() << "no record " << name;
        return false;
    }
    file.records[(size_t) i].type = type;
    // Replaces the old data with n_bytes zeros. The extents stay, so the caller must pick n_bytes
    // to suit them and the new type.
    file.records[(size_t) i].data.assign(n_bytes, 0);
    return true;
}
