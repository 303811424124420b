// Model files are told apart by their first header words: each case writes the
// few bytes a family's header needs and checks the code detection answers.

#include "model_adapter.h"
#include "model-factory.h"
#include "shared-files.h"
#include "nonregular-paths.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace {

// Bytes::u32 stores these words in the machine's byte order. On a little-endian machine GGML
// becomes the bytes 6C 6D 67 67, which is why the "half a magic" case below is written as 6C 6D.
constexpr uint32_t GGML = 0x67676D6C;
constexpr uint32_t GGMF = 0x67676D66;
constexpr uint32_t GGJT = 0x67676A74;

// A growing header. Each appending method returns the object itself, so calls chain in the order
// the words lie in the file, and b is taken out at the end.
struct Bytes {
    std::vector<uint8_t> b;
    Bytes & raw(const void * p, size_t n) {
        const uint8_t * u = (const uint8_t *) p;
        b.insert(b.end(), u, u + n);
        return *this;
    }
    Bytes & u32(uint32_t v) { return raw(&v, 4); }
    Bytes & u64(uint64_t v) { return raw(&v, 8); }
    Bytes & words(std::initializer_list<uint32_t> ws) {
        for (uint32_t w : ws) {
            u32(w);
        }
        return *this;
    }
};

// An empty vector still creates a file, of length zero, so the "empty file" case tests an existing
// file and not a missing one. A failed open is recorded without ending the function, because a
// fatal assertion cannot be used where a value is returned.
std::string write_file(const std::string & stem, const std::vector<uint8_t> & bytes) {
    const std::string path = qv_temp_path(stem);
    FILE * f = fopen(path.c_str(), "wb");
    EXPECT_NE(f, nullptr);
    if (f != nullptr) {
        if (!bytes.empty()) {
            fwrite(bytes.data(), 1, bytes.size(), f);
        }
        fclose(f);
    }
    return path;
}

// Goes through a real file because check_file_format takes a path. The file is removed before the
// answer is returned, so the many cases of a table leave nothing behind.
FileFormat detect(const std::vector<uint8_t> & bytes, FileFormatExtraMeta * meta = nullptr) {
    const std::string path = write_file("header.bin", bytes);
    const FileFormat ff = check_file_format(path, meta);
    remove(path.c_str());
    return ff;
}

// "ggml" header: vocabulary at 4, then the words at 8, 12, ... as given.
std::vector<uint8_t> ggml(uint32_t n_vocab, std::initializer_list<uint32_t> rest) {
    Bytes b;
    // With rest empty the file ends after 8 bytes. The llama and mpt cases rely on this: their
    // code has to follow from the magic and the vocabulary size alone.
    b.u32(GGML).u32(n_vocab).words(rest);
    return b.b;
}

// GPT-J: file type at 28.
std::vector<uint8_t> gptj(uint32_t ftype) { return ggml(50400, {2048, 4096, 16, 28, 64, ftype}); }
// GPT-2: context, width, heads, layers, file type.
std::vector<uint8_t> gpt2(uint32_t n_vocab, uint32_t n_ctx, uint32_t n_embd, uint32_t n_head, uint32_t n_layer,
                          uint32_t ftype) {
    // The file type lands at 24: 8 bytes of magic and vocabulary, then four words. That is one
    // word earlier than in GPT-J, whose header has five words in between.
    return ggml(n_vocab, {n_ctx, n_embd, n_head, n_layer, ftype});
}
// GPT-NeoX: parallel-residual flag at 28, file type at 32.
std::vector<uint8_t> neox(uint32_t res, uint32_t ftype) { return ggml(50432, {2048, 2560, 32, 32, 80, res, ftype}); }

std::vector<uint8_t> versioned(uint32_t magic, uint32_t version) {
    Bytes b;
    // Seven zero words bring the file to 36 bytes, so these cases depend on the version and not on
    // where the file ends. The cut versions are tested in TruncatedHeadersAreUnknown.
    b.u32(magic).u32(version).words({0, 0, 0, 0, 0, 0, 0});
    return b.b;
}

// One row of a table; what is printed when the row fails, as the loop gives no other hint of which
// header it was.
struct FormatCase {
    const char * what;
    std::vector<uint8_t> header;
    FileFormat expected;
};

} // namespace

TEST(FileFormat, EveryHeaderFamilyMapsToItsCode) {
    // The thousands of a file type hold the quantization version and the rest the type: 1002 is
    // type 2 in version 1, 2002 the same type in version 2. Neighbouring rows often differ in one
    // word to pin down a single decision, such as 32 against 24 layers at vocabulary 49152, which
    // turns FF_NEOX_6 into FF_GPT2_1. The type 0x80000000 does not fit a signed 32-bit integer and
    // must still give the version 2 code.
    const std::vector<FormatCase> cases = {
        {"llama ggml vocab 32000", ggml(32000, {}), FF_LLAMA_GGML},
        {"llama ggml vocab 31998", ggml(31998, {}), FF_LLAMA_GGML},
        {"llama ggml vocab 33000", ggml(33000, {}), FF_LLAMA_GGML},
        {"mpt vocab 4096", ggml(4096, {}), FF_MPT_1},
        {"mpt vocab 7168", ggml(7168, {}), FF_MPT_1},

        {"gpt-j f16", gptj(1), FF_GPTJ_1},
        {"gpt-j q4 unversioned", gptj(2), FF_GPTJ_3},
        {"gpt-j v1 q4", gptj(1002), FF_GPTJ_4},
        {"gpt-j v2 q4", gptj(2002), FF_GPTJ_5},
        {"gpt-j type above int range", gptj(0x80000000u), FF_GPTJ_5},

        {"gpt-2 f32", gpt2(50257, 1024, 768, 12, 12, 0), FF_GPT2_1},
        {"gpt-2 f16", gpt2(50257, 1024, 768, 12, 12, 1), FF_GPT2_1},
        {"gpt-2 q4 unversioned", gpt2(50257, 1024, 768, 12, 12, 2), FF_GPT2_2},
        {"gpt-2 v1", gpt2(50257, 1024, 768, 12, 12, 1001), FF_GPT2_3},
        {"gpt-2 v2", gpt2(50257, 1024, 768, 12, 12, 2001), FF_GPT2_4},
        {"gpt-2 code vocab", gpt2(49157, 8192, 6144, 48, 40, 2000), FF_GPT2_4},
        {"neox in gpt-2 vocab, exact shape", gpt2(49152, 4096, 2560, 32, 32, 0), FF_NEOX_6},
        {"same vocab, 24 layers", gpt2(49152, 4096, 2560, 32, 24, 0), FF_GPT2_1},

        {"neox residual, f16", neox(1, 1), FF_NEOX_6},
        {"neox no residual, f16", neox(0, 1), FF_NEOX_7},
        {"neox v1 no residual", neox(0, 1002), FF_NEOX_5},
        {"neox v1 residual", neox(1, 1002), FF_NEOX_4},
        {"neox v2 residual", neox(1, 2002), FF_NEOX_6},
        {"neox v2 no residual", neox(0, 2002), FF_NEOX_7},
        {"neox quant type 20 in v1", neox(1, 1020), FF_NEOX_2},
        {"neox quantized, unversioned", neox(1, 2), FF_NEOX_2},
        {"neox type above 9000", neox(0, 9001), FF_NEOX_2},
        {"neox flag 2", neox(2, 1), FF_NEOX_2},
        {"neox flag 2, v2 type", neox(2, 2002), FF_NEOX_2},

        {"ggmf llama", versioned(GGMF, 1), FF_LLAMA_GGMF},
        {"rwkv v100", versioned(GGMF, 100), FF_RWKV_1},
        {"rwkv v101", versioned(GGMF, 101), FF_RWKV_2},
        {"ggjt 1", versioned(GGJT, 1), FF_LLAMA_GGJT1},
        {"ggjt 2", versioned(GGJT, 2), FF_LLAMA_GGJT2},
        {"ggjt 3", versioned(GGJT, 3), FF_LLAMA_GGJT3},
        {"ggjt 0 counts as later", versioned(GGJT, 0), FF_LLAMA_GGJT3},

        {"unknown magic", Bytes().words({0xDEADBEEF, 1, 2}).b, FF_UNKNOWN},
        {"empty file", {}, FF_UNKNOWN},
    };
    for (const FormatCase & c : cases) {
        EXPECT_EQ(detect(c.header), c.expected) << c.what;
    }
}

// Files cut inside the words a branch reads are not guessed at.
TEST(FileFormat, TruncatedHeadersAreUnknown) {
    // The cuts fall right before the word that is needed: the GPT-J header ends at byte 28, the
    // GPT-2 one at 24 and the GPT-NeoX one at 32, each the offset of its file type.
    const std::vector<FormatCase> cases = {
        {"magic only", Bytes().u32(GGML).b, FF_UNKNOWN},
        {"half a magic", {0x6C, 0x6D}, FF_UNKNOWN},
        {"gpt-j without file type", ggml(50400, {2048, 4096, 16, 28, 64}), FF_UNKNOWN},
        {"gpt-2 without file type", ggml(50257, {1024, 768, 12, 12}), FF_UNKNOWN},
        {"neox without file type", ggml(50432, {2048, 2560, 32, 32, 80, 1}), FF_UNKNOWN},
        {"ggmf without version", Bytes().u32(GGMF).b, FF_UNKNOWN},
        {"ggjt without version", Bytes().u32(GGJT).b, FF_UNKNOWN},
        {"gguf magic only", {'G', 'G', 'U', 'F'}, FF_UNKNOWN},
    };
    for (const FormatCase & c : cases) {
        EXPECT_EQ(detect(c.header), c.expected) << c.what;
    }
    // The shape check of the NeoX look-alike needs no file type word.
    EXPECT_EQ(detect(ggml(49152, {4096, 2560, 32, 32})), FF_NEOX_6);
}

TEST(FileFormat, MissingFileIsReportedAndUnknown) {
    // Only the name is made here; no file is written to it, so the open has to fail.
    const std::string path = qv_temp_path("does-not-exist.bin");
    testing::internal::CaptureStderr();
    EXPECT_EQ(check_file_format(path, nullptr), FF_UNKNOWN);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "check_file_format: failed to open '" + path + "': No such file or directory\n");
}

// Opening a FIFO for reading waits for a writer, a pipe delivers a header
// that cannot be read again, and a directory holds no header: each is
// refused by its kind, with a line that says so, and the answer comes at once.
TEST(FileFormat, PathsThatAreNotRegularFilesAreRefusedWithoutWaiting) {
    // In a regular file this header is detected as FF_GPTJ_1, so FF_UNKNOWN below can only come
    // from the kind of path and not from its content.
    const std::vector<uint8_t> header = gptj(1);
    for (const qv_nonregular_path & p : qv_nonregular_paths()) {
        SCOPED_TRACE(p.name);
        // The callback's result becomes the exit code checked below: 0 when the path was refused,
        // 1 when detection answered some other code.
        const qv_child_outcome got = qv_run_on_nonregular_path(p.kind, header, [](const std::string & path) {
            return check_file_format(path, nullptr) == FF_UNKNOWN ? 0 : 1;
        });
        EXPECT_TRUE(got.exited && got.code == 0) << got.describe();
        // The whole output is compared, so a second message or a line about the architecture would
        // fail the test too.
        EXPECT_EQ(got.output, "check_file_format: '" + got.path + "' is not a regular file\n") << got.describe();
    }
}

namespace {

// A GGUF header with string and u32 pairs, in version 1 (32-bit counts and
// lengths) or later (64-bit).
struct GgufHeader {
    // Selects the width that count writes; the fields themselves are the same for all versions.
    uint32_t version;
    std::vector<std::pair<std::string, std::string>> strings;
    std::vector<std::pair<std::string, uint32_t>>    u32s;

    std::vector<uint8_t> bytes() const {
        Bytes b;
        // Used for the tensor count, the pair count and every string length. Type codes and u32
        // values bypass it, as they take 4 bytes in each version.
        auto count = [&](uint64_t n) {
            if (version == 1) {
                b.u32((uint32_t) n);
            } else {
                b.u64(n);
            }
        };
        // Length first, then the characters without a terminating zero.
        auto str = [&](const std::string & s) {
            count(s.size());
            b.raw(s.data(), s.size());
        };
        b.raw("GGUF", 4).u32(version);
        count(0); // tensors
        // Has to cover both lists, since a reader takes exactly this many pairs. For a version 3
        // header holding only general.architecture = "falcon", the fixed part takes 4 + 4 + 8 + 8
        // = 24 bytes and the pair 8 + 20 + 4 + 8 + 6 = 46, 70 in all; version 1 needs 54.
        count(strings.size() + u32s.size());
        for (const auto & kv : strings) {
            str(kv.first);
            b.u32(GGUF_TYPE_STRING);
            str(kv.second);
        }
        // Number pairs follow all string pairs, whatever order a test lists them in.
        for (const auto & kv : u32s) {
            str(kv.first);
            b.u32(GGUF_TYPE_UINT32);
            b.u32(kv.second);
        }
        return b.b;
    }
};

} // namespace

TEST(FileFormat, GgufVersionsReportArchitectureContextAndVersion) {
    for (uint32_t version : {1u, 2u, 3u}) {
        SCOPED_TRACE(version);
        // The context length differs from the 2048 a fresh meta holds, so finding 4096 afterwards
        // shows that it was read from the file.
        GgufHeader h{version, {{"general.architecture", "llama"}}, {{"llama.context_length", 4096}}};
        FileFormatExtraMeta meta;
        testing::internal::CaptureStdout();
        EXPECT_EQ(detect(h.bytes(), &meta), FF_GGUF);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "\nThe reported GGUF Arch is: llama\n");
        EXPECT_EQ(meta.n_ctx_train, 4096);
        EXPECT_EQ(meta.file_version, (int32_t) version);
    }
}

TEST(FileFormat, GgufFalconAndArchitectureEdgeCases) {
    FileFormatExtraMeta meta;
    // Values that no header here contains, to tell a field left alone from one that was written.
    meta.n_ctx_train = 777;
    meta.file_version = 9;

    GgufHeader falcon{3, {{"general.architecture", "falcon"}}, {}};
    testing::internal::CaptureStdout();
    EXPECT_EQ(detect(falcon.bytes(), &meta), FF_GGUF_FALCON);
    testing::internal::GetCapturedStdout();
    // Known architecture without a context key: only the version is stored.
    EXPECT_EQ(meta.n_ctx_train, 777);
    EXPECT_EQ(meta.file_version, 3);

    // No architecture: code 6, reported as unknown, meta untouched.
    meta = FileFormatExtraMeta{};
    // The context key is there, but without an architecture to name its prefix it must not be
    // picked up: n_ctx_train stays at the 2048 of a fresh meta.
    GgufHeader no_arch{2, {{"general.name", "x"}}, {{"llama.context_length", 4096}}};
    testing::internal::CaptureStdout();
    EXPECT_EQ(detect(no_arch.bytes(), &meta), FF_GGUF);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "\nThe reported GGUF Arch is: unknown\n");
    EXPECT_EQ(meta.n_ctx_train, 2048);
    EXPECT_EQ(meta.file_version, 0);

    // An architecture stored as a number is no architecture, and a context
    // length of another type is not read with the wrong getter.
    meta = FileFormatExtraMeta{};
    GgufHeader odd{3, {{"mpt.context_length", "4096"}}, {{"general.architecture", 7}}};
    testing::internal::CaptureStdout();
    EXPECT_EQ(detect(odd.bytes(), &meta), FF_GGUF);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "\nThe reported GGUF Arch is: unknown\n");
    // The meta is not reset after the previous header, so the 2048 checked below holds for both.
    // The version 3 shows that this time the architecture was accepted and only the context
    // length, a string here, was passed over.
    GgufHeader wrong_ctx{3, {{"general.architecture", "mpt"}, {"mpt.context_length", "4096"}}, {}};
    testing::internal::CaptureStdout();
    EXPECT_EQ(detect(wrong_ctx.bytes(), &meta), FF_GGUF);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(meta.n_ctx_train, 2048);
    EXPECT_EQ(meta.file_version, 3);

    // Meta may be omitted.
    GgufHeader llama{3, {{"general.architecture", "llama"}}, {{"llama.context_length", 4096}}};
    testing::internal::CaptureStdout();
    // Uses a header that has both an architecture and a context length, so there are values to
    // store and the null pointer matters.
    EXPECT_EQ(detect(llama.bytes(), nullptr), FF_GGUF);
    testing::internal::GetCapturedStdout();
}

TEST(FileFormat, RealModelFileIsGguf) {
    FileFormatExtraMeta meta;
    testing::internal::CaptureStdout();
    // Checks detection against a complete model file, where the hand-built headers above carry no
    // tensors and at most two pairs.
    EXPECT_EQ(check_file_format(qv_stories_path(), &meta), FF_GGUF);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "\nThe reported GGUF Arch is: llama\n");
    EXPECT_EQ(meta.file_version, 3);
    EXPECT_EQ(meta.n_ctx_train, 512);
}
