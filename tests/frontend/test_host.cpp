// A host program's view of the library: it opens the shared library with
// dlopen, finds the functions by their plain names and builds the request
// records byte by byte at the offsets of the binary interface, without the
// library's headers.

#include "shared-files.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Opaque records of the right size and alignment: passed by value they travel
// in memory exactly like the library's records, so a wrong offset inside the
// library reads the wrong field here.
struct alignas(8) host_load_inputs {
    // Largest offset written here is 208, the last of sixteen pointers, so the bytes past 216 stay
    // zero in these tests. The total size still matters, because the record is passed by value and
    // the library copies or reads all of it.
    unsigned char bytes[280];
};
struct alignas(8) host_generation_inputs {
    unsigned char bytes[400];
};
// The text lies inside the record, so a result is over 32 KB and carries no pointer that someone
// would have to free.
struct host_generation_outputs {
    int32_t status;
    char text[32768];
};
// On a 64-bit platform four bytes of padding follow count, which puts ids at offset 8.
struct host_token_count {
    int32_t count;
    int32_t * ids;
};

// Callers name T explicitly, since its size decides how many bytes are written. memcpy makes any
// offset valid whatever its alignment. A failed ASSERT_LE returns from put only, which is why put
// returns void and why the caller carries on with that field unwritten.
template <typename T, typename Rec>
void put(Rec & rec, size_t offset, T value) {
    ASSERT_LE(offset + sizeof(T), sizeof(rec.bytes));
    memcpy(rec.bytes + offset, &value, sizeof(T));
}

// Owns one dlopen handle for the length of a test. Function pointers, exported objects and strings
// obtained through it may be used only while this object lives.
struct Library {
    void * handle = nullptr;

    // dlsym checks no types, so these signatures must match the library's binary interface by
    // hand. A wrong one still compiles and is found, then misbehaves when called.
    bool (*load_model)(host_load_inputs) = nullptr;
    host_generation_outputs (*generate)(host_generation_inputs, host_generation_outputs &) = nullptr;
    bool (*abort_generate)() = nullptr;
    const char * (*new_token)(int32_t) = nullptr;
    int32_t (*get_stream_count)() = nullptr;
    bool (*has_finished)() = nullptr;
    const char * (*get_pending_output)() = nullptr;
    float (*get_last_eval_time)() = nullptr;
    float (*get_last_process_time)() = nullptr;
    int32_t (*get_last_token_count)() = nullptr;
    int32_t (*get_last_seed)() = nullptr;
    int32_t (*get_total_gens)() = nullptr;
    int32_t (*get_last_stop_reason)() = nullptr;
    host_token_count (*token_count)(const char *) = nullptr;

    // F is deduced from the member passed in, so the cast always yields that member's own type.
    // EXPECT rather than ASSERT lets one run report every missing name.
    template <typename F>
    void find(F & fn, const char * name) {
        fn = (F) dlsym(handle, name);
        EXPECT_NE((void *) fn, nullptr) << name << " is not exported";
    }

    Library() {
        // RTLD_NOW makes an unresolved symbol fail here instead of at a later call. RTLD_LOCAL
        // keeps the library's names out of the global scope, so lookups go through the handle.
        handle = dlopen(QV_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
        EXPECT_NE(handle, nullptr) << dlerror();
        // A constructor cannot use ASSERT macros, so it leaves every function pointer null and
        // each test asserts on handle before calling anything.
        if (handle == nullptr) {
            return;
        }
        find(load_model, "load_model");
        find(generate, "generate");
        find(abort_generate, "abort_generate");
        find(new_token, "new_token");
        find(get_stream_count, "get_stream_count");
        find(has_finished, "has_finished");
        find(get_pending_output, "get_pending_output");
        find(get_last_eval_time, "get_last_eval_time");
        find(get_last_process_time, "get_last_process_time");
        find(get_last_token_count, "get_last_token_count");
        find(get_last_seed, "get_last_seed");
        find(get_total_gens, "get_total_gens");
        find(get_last_stop_reason, "get_last_stop_reason");
        find(token_count, "token_count");
    }
    ~Library() {
        if (handle != nullptr) {
            dlclose(handle);
        }
    }
};

const char * const empty = "";

// Only the pointer to model_path is stored, so the caller's string must outlive the load call.
// Fields not set below are zero.
host_load_inputs load_request(const char * model_path) {
    host_load_inputs rec;
    memset(&rec, 0, sizeof(rec));
    put<int32_t>(rec, 0, 2);    // threads
    put<int32_t>(rec, 4, 2);    // blas_threads
    put<int32_t>(rec, 8, 512);  // max_context_length
    put<const char *>(rec, 16, empty);
    put<const char *>(rec, 24, model_path);
    put<const char *>(rec, 32, empty);
    put<const char *>(rec, 40, empty);
    // Sixteen consecutive pointers, at offsets 88 to 208, are given an empty text instead of null.
    for (int i = 0; i < 16; i++) {
        put<const char *>(rec, 88 + 8 * i, empty);
    }
    return rec;
}

host_generation_inputs generation_request() {
    host_generation_inputs rec;
    memset(&rec, 0, sizeof(rec));
    put<const char *>(rec, 8, "Once upon a time");
    put<const char *>(rec, 16, empty);
    put<int32_t>(rec, 28, 16);
    // Sixteen pointers fill offsets 120 to 247; the eight bytes before the next pointer, at 256,
    // stay zero.
    for (int i = 0; i < 16; i++) {
        put<const char *>(rec, 120 + 8 * i, empty);
    }
    put<const char *>(rec, 256, empty);
    return rec;
}

// Compared with the whole captured output, so a second warning or any other printed text fails the
// test as well.
const std::string warning = "\nWarning: Quorvane not initialized!\n";

} // namespace

TEST(Host, EveryFunctionIsFoundByName) {
    Library lib;
    ASSERT_NE(lib.handle, nullptr);
    // These are variables, not functions: dlsym returns the address of the object itself, and here
    // only its presence is checked.
    for (const char * data : {"generated_tokens", "generation_finished", "last_eval_time", "last_process_time",
                              "last_token_count", "last_seed", "total_gens", "last_stop_reason", "lora_filename",
                              "lora_base", "executable_path", "platformenv", "deviceenv", "grammar",
                              "parsed_grammar", "special", "rwkv_vocab"}) {
        EXPECT_NE(dlsym(lib.handle, data), nullptr) << data << " is not exported";
    }
}

TEST(Host, BeforeALoadEverythingAnswersNotInitialized) {
    Library lib;
    ASSERT_NE(lib.handle, nullptr);

    EXPECT_EQ(lib.get_stream_count(), 0);
    EXPECT_EQ(lib.new_token(-1), nullptr);
    EXPECT_EQ(lib.new_token(0), nullptr);
    // False only because no request has been made yet; the refused generate call below turns it
    // true, so this check must come first.
    EXPECT_FALSE(lib.has_finished());
    EXPECT_EQ(lib.get_last_stop_reason(), -1);
    EXPECT_EQ(lib.get_last_seed(), -1);
    EXPECT_EQ(lib.get_total_gens(), 0);
    EXPECT_EQ(lib.get_last_token_count(), 0);
    EXPECT_EQ(lib.get_last_eval_time(), 0.0f);
    EXPECT_EQ(lib.get_last_process_time(), 0.0f);

    testing::internal::CaptureStdout();
    const host_token_count tc = lib.token_count("Hello");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), warning);
    EXPECT_EQ(tc.count, 0);
    EXPECT_EQ(tc.ids, nullptr);

    testing::internal::CaptureStdout();
    EXPECT_STREQ(lib.get_pending_output(), "");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), warning);

    testing::internal::CaptureStdout();
    EXPECT_TRUE(lib.abort_generate());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), warning);

    static host_generation_outputs out;
    // Status and text are filled with junk beforehand, so the zero and the empty text found
    // afterwards must have been written by the library.
    out.status = 7;
    memset(out.text, 'x', sizeof(out.text));
    testing::internal::CaptureStdout();
    // The result comes back twice, through the reference and as the return value, and both are
    // checked.
    const host_generation_outputs ret = lib.generate(generation_request(), out);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), warning);
    EXPECT_EQ(out.status, 0);
    EXPECT_STREQ(out.text, "");
    EXPECT_EQ(ret.status, 0);
    EXPECT_STREQ(ret.text, "");
    EXPECT_TRUE(lib.has_finished());
}

// The record reaches the library with every field where the host put it: the
// paths come back through the exported strings and the detection message.
TEST(Host, FailedLoadKeepsTheNotInitializedAnswers) {
    Library lib;
    ASSERT_NE(lib.handle, nullptr);

    // A named string keeps the path alive while the record holds its pointer.
    const std::string missing = qv_shared_path("models/no-such-model.bin");
    host_load_inputs rec = load_request(missing.c_str());
    // Three different texts, so a swapped or shifted offset shows up in the exported strings
    // checked below.
    put<const char *>(rec, 16, "/opt/host/");
    put<const char *>(rec, 32, "adapter.bin");
    put<const char *>(rec, 40, "base.gguf");

    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_FALSE(lib.load_model(rec));
    const std::string err = testing::internal::GetCapturedStderr();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(err.find("check_file_format: failed to open '" + missing + "': No such file or directory\n"),
              std::string::npos)
        << err;
    EXPECT_NE(out.find("Identified as LLAMA model: (ver 0)"), std::string::npos) << out;
    EXPECT_NE(out.find("\nUnknown Model, cannot load.\n"), std::string::npos) << out;

    // dlsym gives the address of a std::string object, so this read relies on test and library
    // sharing one standard library layout.
    EXPECT_EQ(*(const std::string *) dlsym(lib.handle, "executable_path"), "/opt/host/");
    EXPECT_EQ(*(const std::string *) dlsym(lib.handle, "lora_filename"), "adapter.bin");
    EXPECT_EQ(*(const std::string *) dlsym(lib.handle, "lora_base"), "base.gguf");

    testing::internal::CaptureStdout();
    const host_token_count tc = lib.token_count("Hello");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), warning);
    EXPECT_EQ(tc.count, 0);

    static host_generation_outputs gen_out;
    testing::internal::CaptureStdout();
    lib.generate(generation_request(), gen_out);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), warning);
    EXPECT_EQ(gen_out.status, 0);
}

TEST(Host, ByteEscapeTableIsBuiltAtLoad) {
    Library lib;
    ASSERT_NE(lib.handle, nullptr);
    struct Case {
        int byte;
        const char * text;
    };
    // No load_model call comes first: the table is already filled once dlopen returns.
    const auto * table = (const std::vector<std::string> *) dlsym(lib.handle, "special");
    ASSERT_NE(table, nullptr);
    ASSERT_EQ(table->size(), 256u);
    // Bytes 33, 65 and 255 keep their own code point, written as UTF-8. The others here take code
    // points from 256 up in byte order: 0 gives U+0100, 32 gives U+0120, and 127, the next one
    // after the printable range, gives U+0121.
    for (const Case & c : {Case{33, "!"}, Case{255, "\xC3\xBF"}, Case{0, "\xC4\x80"}, Case{32, "\xC4\xA0"},
                           Case{127, "\xC4\xA1"}, Case{160, "\xC5\x82"}, Case{173, "\xC5\x83"}, Case{65, "A"}}) {
        EXPECT_EQ((*table)[c.byte], c.text) << c.byte;
    }
}
