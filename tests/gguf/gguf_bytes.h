#pragma once

// Byte-by-byte builder of GGUF files for the reader's tests: it writes exactly
// what it is told, so a test can state a malformed file field by field.

#include "gguf.h"
#include "temp-files.h"

#include <gtest/gtest.h>

#include <stdint.h>
#include <stdlib.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

struct GgufBytes {
    std::vector<uint8_t> b;
    bool v1 = false; // counts, lengths and extents in 32 bits

    explicit GgufBytes(bool version1 = false) : v1(version1) {}

    GgufBytes & raw(const void * p, size_t n) {
        const uint8_t * u = (const uint8_t *) p;
        b.insert(b.end(), u, u + n);
        return *this;
    }
    GgufBytes & u8(uint8_t v)   { return raw(&v, 1); }
    GgufBytes & u16(uint16_t v) { return raw(&v, 2); }
    GgufBytes & u32(uint32_t v) { return raw(&v, 4); }
    GgufBytes & i32(int32_t v)  { return raw(&v, 4); }
    GgufBytes & u64(uint64_t v) { return raw(&v, 8); }
    GgufBytes & f32(float v)    { return raw(&v, 4); }
    GgufBytes & f64(double v)   { return raw(&v, 8); }
    // A count, length or extent in the layout's width (truncated to 32 bits in version 1).
    GgufBytes & count(uint64_t v) { return v1 ? u32((uint32_t) v) : u64(v); }
    GgufBytes & str(const std::string & s) { count(s.size()); return raw(s.data(), s.size()); }

    GgufBytes & header(uint64_t n_tensors, uint64_t n_kv, uint32_t version = 0) {
        raw("GGUF", 4);
        u32(version != 0 ? version : (v1 ? 1 : 3));
        count(n_tensors);
        return count(n_kv);
    }
    // The key and type code of a pair; the value follows.
    GgufBytes & key(const std::string & k, int32_t type) { str(k); return i32(type); }
    GgufBytes & kv_u32(const std::string & k, uint32_t v) { key(k, GGUF_TYPE_UINT32); return u32(v); }
    GgufBytes & kv_str(const std::string & k, const std::string & v) { key(k, GGUF_TYPE_STRING); return str(v); }

    GgufBytes & tensor(const std::string & name, std::vector<uint64_t> ne, int32_t type, uint64_t offset) {
        str(name);
        u32((uint32_t) ne.size());
        for (uint64_t n : ne) {
            count(n);
        }
        i32(type);
        return u64(offset);
    }
    GgufBytes & pad(size_t alignment) {
        while (b.size() % alignment != 0) {
            b.push_back(0);
        }
        return *this;
    }
    GgufBytes & floats(std::vector<float> v) { return raw(v.data(), v.size() * sizeof(float)); }
    GgufBytes & zeros(size_t n) { b.insert(b.end(), n, 0); return *this; }
    size_t size() const { return b.size(); }
};

inline void gguf_write_bytes(const std::string & path, const std::vector<uint8_t> & bytes, size_t n) {
    FILE * f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr) << path;
    if (n > 0) {
        ASSERT_EQ(fwrite(bytes.data(), 1, n, f), n);
    }
    fclose(f);
}

// The outcome of one read: the context (or NULL), the tensor context and stderr.
struct GgufRead {
    struct gguf_context * ctx = nullptr;
    struct ggml_context * ctx_data = nullptr;
    std::string err;

    GgufRead() = default;
    GgufRead(const GgufRead &) = delete;
    GgufRead & operator=(const GgufRead &) = delete;
    ~GgufRead() {
        gguf_free(ctx);
        if (ctx != nullptr) {
            ggml_free(ctx_data);
        }
    }
};

enum class GgufMode { kNoTensors, kNoAlloc, kWithData };

inline void gguf_read_path(GgufRead & out, const std::string & path, GgufMode mode) {
    struct gguf_init_params params = { mode == GgufMode::kNoAlloc, mode == GgufMode::kNoTensors ? nullptr : &out.ctx_data };
    testing::internal::CaptureStderr();
    out.ctx = gguf_init_from_file(path.c_str(), params);
    out.err = testing::internal::GetCapturedStderr();
}

// With QV_GGUF_SEED_DIR set, a copy of each whole fixture file is kept there:
// scripts/fuzz.sh starts the fuzzer from them.
inline void gguf_keep_seed(const std::string & path) {
    const char * dir = getenv("QV_GGUF_SEED_DIR");
    if (dir == NULL || dir[0] == '\0') {
        return;
    }
    static int counter = 0;
    const std::vector<uint8_t> bytes = qv_file_bytes(path);
    const std::string name = std::string(dir) + "/" +
        testing::UnitTest::GetInstance()->current_test_info()->name() + "_" + std::to_string(getpid()) + "_" + std::to_string(counter++);
    FILE * f = fopen(name.c_str(), "wb");
    if (f != NULL) {
        fwrite(bytes.data(), 1, bytes.size(), f);
        fclose(f);
    }
}

// Writes the first n bytes (all when n is npos) to a fresh file and reads it back.
inline void gguf_read_built(GgufRead & out, const GgufBytes & bytes, GgufMode mode, size_t n = std::string::npos) {
    const std::string path = qv_temp_path("case.gguf");
    gguf_write_bytes(path, bytes.b, n == std::string::npos ? bytes.size() : n);
    if (n == std::string::npos) {
        gguf_keep_seed(path);
    }
    gguf_read_path(out, path, mode);
    unlink(path.c_str());
}
