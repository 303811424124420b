// Reading GGUF files: layouts of both versions, alignment, the data section,
// the tensor context, and orderly refusal of malformed and truncated files.

#include "gguf/gguf-impl.h"
#include "gguf_bytes.h"
#include "nonregular-paths.h"

#include <gtest/gtest.h>

#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

// Reader output is compared as exact text, so this line has to match the reader's wording and its
// closing newline.
const char * const kDeprecated = "gguf_init_from_file: GGUFv1 is deprecated. please update if possible.\n";

// The complete stderr text expected from a successful read: one line for version 1, nothing for
// version 3.
std::string deprecation(bool v1) { return v1 ? kDeprecated : ""; }

// Four pairs (string, u32, string array, i16 array) and two F32 tensors with data.
// kv_end and meta_end receive where the pairs and the descriptions end.
GgufBytes sample_file(bool v1, size_t * kv_end = nullptr, size_t * meta_end = nullptr) {
    // The three counts in play are tensors, pairs and array elements. The header takes tensors
    // first and pairs second, so header(2, 4) has to match the two tensor() calls and the four
    // pairs below.
    GgufBytes f(v1);
    f.header(2, 4);
    f.kv_str("general.name", "tiny");
    f.kv_u32("n", 7);
    // An array value is its element type, a count and then the bare elements. The second string is
    // empty, so a length of zero inside an array is covered too.
    f.key("list", GGUF_TYPE_ARRAY).i32(GGUF_TYPE_STRING).count(2).str("ab").str("");
    // 65535 has the bit pattern of -1 in 16 bits, which shows whether the reader keeps the element
    // type signed.
    f.key("nums", GGUF_TYPE_ARRAY).i32(GGUF_TYPE_INT16).count(3).u16(1).u16(2).u16(65535);
    if (kv_end != nullptr) {
        *kv_end = f.size();
    }
    // Three floats take 12 bytes, and rounding that up to the default alignment of 32 puts the
    // next tensor at offset 32.
    f.tensor("a", { 3 }, GGML_TYPE_F32, 0);
    f.tensor("b", { 2, 2 }, GGML_TYPE_F32, 32);
    if (meta_end != nullptr) {
        *meta_end = f.size();
    }
    // The data section starts at the next multiple of 32 after the descriptions, so this padding
    // belongs to neither meta_end nor the section's size.
    f.pad(32);
    // 12 bytes of values and 20 zeros fill the first 32-byte slot, and 16 plus 16 fill the second.
    // The last tensor is padded as well, because the reader counts the section as 64 bytes and
    // wants them all when it loads the data.
    f.floats({ 1, 2, 3 }).zeros(20);
    f.floats({ 4, 5, 6, 7 }).zeros(16);
    return f;
}

// The parameter is true for version 1 and false for version 3. Tests on this fixture therefore run
// once for each layout.
class EachVersion : public testing::TestWithParam<bool> {};

TEST_P(EachVersion, HeaderOnlyFileHasAnAlignedEmptyDataSection) {
    const bool v1 = GetParam();
    GgufBytes f(v1);
    f.header(0, 0);

    // The file ends right after the header, so even the loading mode has to accept a data section
    // that would start beyond the last byte.
    for (GgufMode mode : { GgufMode::kNoTensors, GgufMode::kNoAlloc, GgufMode::kWithData }) {
        GgufRead r;
        gguf_read_built(r, f, mode);
        ASSERT_NE(r.ctx, nullptr) << r.err;
        EXPECT_EQ(r.err, deprecation(v1));
        EXPECT_EQ(gguf_get_version(r.ctx), v1 ? 1 : 3);
        // The header is 16 bytes in version 1 and 24 in version 3, and both round up to 32.
        EXPECT_EQ(gguf_get_data_offset(r.ctx), 32u);
        EXPECT_EQ(gguf_get_alignment(r.ctx), 32u);
        EXPECT_EQ(r.ctx->size, 0u);
        EXPECT_EQ(gguf_get_n_kv(r.ctx), 0);
        EXPECT_EQ(gguf_get_n_tensors(r.ctx), 0);
        if (mode == GgufMode::kWithData) {
            // the unnamed data-section tensor, empty
            struct ggml_tensor * t = ggml_get_first_tensor(r.ctx_data);
            ASSERT_NE(t, nullptr);
            EXPECT_EQ(t->type, GGML_TYPE_I8);
            EXPECT_EQ(ggml_nelements(t), 0);
            // With no descriptions in the file, the data-section tensor is the only one in the
            // context.
            EXPECT_EQ(ggml_get_next_tensor(r.ctx_data, t), nullptr);
        }
    }
}

TEST_P(EachVersion, PairsTensorsAndDataReadAsWritten) {
    const bool v1 = GetParam();
    GgufRead r;
    gguf_read_built(r, sample_file(v1), GgufMode::kWithData);
    ASSERT_NE(r.ctx, nullptr) << r.err;
    EXPECT_EQ(r.err, deprecation(v1));

    struct gguf_context * ctx = r.ctx;
    ASSERT_EQ(gguf_get_n_kv(ctx), 4);
    EXPECT_STREQ(gguf_get_key(ctx, 0), "general.name");
    EXPECT_STREQ(gguf_get_val_str(ctx, 0), "tiny");
    EXPECT_EQ(gguf_get_val_u32(ctx, gguf_find_key(ctx, "n")), 7u);
    const int list = gguf_find_key(ctx, "list");
    EXPECT_EQ(gguf_get_arr_type(ctx, list), GGUF_TYPE_STRING);
    ASSERT_EQ(gguf_get_arr_n(ctx, list), 2);
    EXPECT_STREQ(gguf_get_arr_str(ctx, list, 0), "ab");
    EXPECT_STREQ(gguf_get_arr_str(ctx, list, 1), "");
    const int nums = gguf_find_key(ctx, "nums");
    EXPECT_EQ(gguf_get_arr_type(ctx, nums), GGUF_TYPE_INT16);
    ASSERT_EQ(gguf_get_arr_n(ctx, nums), 3);
    const int16_t * v = (const int16_t *) gguf_get_arr_data(ctx, nums);
    EXPECT_EQ(v[0], 1);
    // Written as 65535 and read back through a signed pointer.
    EXPECT_EQ(v[2], -1);

    ASSERT_EQ(gguf_get_n_tensors(ctx), 2);
    EXPECT_STREQ(gguf_get_tensor_name(ctx, 1), "b");
    EXPECT_EQ(gguf_get_tensor_offset(ctx, 1), 32u);
    EXPECT_EQ(gguf_get_tensor_type(ctx, 1), GGML_TYPE_F32);
    // 12 bytes round up to 32 and 16 bytes round up to 32, which makes 64.
    EXPECT_EQ(r.ctx->size, 64u);

    // the data tensor first, then one tensor per description, viewing into it
    struct ggml_tensor * data = ggml_get_first_tensor(r.ctx_data);
    ASSERT_NE(data, nullptr);
    EXPECT_STREQ(ggml_get_name(data), "");
    // The block has one-byte elements, so its element count equals the section size in bytes.
    EXPECT_EQ(ggml_nelements(data), 64);
    EXPECT_EQ(gguf_get_data(ctx), data->data);
    struct ggml_tensor * b = ggml_get_tensor(r.ctx_data, "b");
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->ne[0], 2);
    EXPECT_EQ(b->ne[1], 2);
    EXPECT_EQ(b->data, (char *) data->data + 32);
    // The floats 4, 5, 6, 7 belong to b and 1, 2, 3 to a. Checking the last value of each catches
    // a view that starts at the wrong offset.
    EXPECT_EQ(ggml_get_data_f32(b)[3], 7.0f);
    EXPECT_EQ(ggml_get_data_f32(ggml_get_tensor(r.ctx_data, "a"))[2], 3.0f);
}

TEST_P(EachVersion, NoAllocGivesBareDescriptions) {
    GgufRead r;
    gguf_read_built(r, sample_file(GetParam()), GgufMode::kNoAlloc);
    ASSERT_NE(r.ctx, nullptr) << r.err;
    EXPECT_EQ(gguf_get_data(r.ctx), nullptr);
    // Without loading there is no data-section tensor in front, so the first tensor is already the
    // first description.
    struct ggml_tensor * a = ggml_get_first_tensor(r.ctx_data);
    ASSERT_NE(a, nullptr);
    EXPECT_STREQ(ggml_get_name(a), "a");
    EXPECT_EQ(a->data, nullptr);
    // The flag stays set on the returned context, so tensors a caller creates in it later get no
    // memory either.
    EXPECT_TRUE(ggml_get_no_alloc(r.ctx_data));
}

// Every prefix of a valid file: refused with the message of the section it
// ends in, except that the data section is only looked at when it is loaded.
TEST_P(EachVersion, TruncationAtEveryByteIsRefusedByItsSection) {
    const bool v1 = GetParam();
    size_t kv_end = 0;
    size_t meta_end = 0;
    const GgufBytes f = sample_file(v1, &kv_end, &meta_end);
    // Magic and version take 8 bytes. The two counts add 4 bytes each in version 1 and 8 each in
    // version 3, giving 16 and 24.
    const size_t header_end = v1 ? 16 : 24;

    // The loop stops one byte short of the full length, because the complete file is valid and
    // would not be refused.
    for (size_t n = 0; n < f.size(); n++) {
        for (GgufMode mode : { GgufMode::kNoTensors, GgufMode::kWithData }) {
            GgufRead r;
            gguf_read_built(r, f, mode, n);
            std::string want;
            if (n < 4) {
                // Only the start of this line is fixed, since the characters quoted after it
                // depend on how many bytes the prefix holds.
                want = "gguf_init_from_file: invalid magic characters '";
            } else if (n < header_end) {
                want = "gguf_init_from_file: failed to read header\n";
            } else if (n < kv_end) {
                want = "gguf_init_from_file: failed to read key-value pairs\n";
            } else if (n < meta_end) {
                want = "gguf_init_from_file: failed to read tensor info\n";
            } else if (mode == GgufMode::kWithData) {
                // A prefix that ends in the padding before the data counts as missing data too, so
                // this branch starts at meta_end and not at the aligned offset.
                want = "gguf_init_from_file: failed to read tensor data\n";
            } else {
                // Without loading, a file cut anywhere after its descriptions still opens, and
                // there is no message to compare.
                EXPECT_NE(r.ctx, nullptr) << "prefix " << n << ": " << r.err;
                continue;
            }
            EXPECT_EQ(r.ctx, nullptr) << "prefix " << n;
            // The version occupies bytes 4 to 7. A version 1 prefix of 7 bytes fails with the
            // header line alone, while one of 8 bytes prints the deprecation line first and then
            // fails on the counts.
            if (v1 && n >= 8) { // the version was read
                want = deprecation(v1) + want;
            }
            // A closing newline in want marks a complete message to be matched exactly, and
            // without it only the beginning is compared.
            if (want.back() == '\n') {
                EXPECT_EQ(r.err, want) << "prefix " << n;
            } else {
                EXPECT_EQ(r.err.substr(0, want.size()), want) << "prefix " << n;
            }
        }
    }
}

// Naming the instances v1 and v3 makes a failing layout readable in the test name, where the
// default would be an index.
INSTANTIATE_TEST_SUITE_P(Gguf, EachVersion, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool> & p) { return p.param ? "v1" : "v3"; });

TEST(GgufReader, VersionsOneAndThreeReadTheSameContent) {
    GgufRead r1, r3;
    gguf_read_built(r1, sample_file(true), GgufMode::kWithData);
    gguf_read_built(r3, sample_file(false), GgufMode::kWithData);
    ASSERT_NE(r1.ctx, nullptr);
    ASSERT_NE(r3.ctx, nullptr);
    // Compared first because the memcmp at the end uses this size for both blocks.
    EXPECT_EQ(r1.ctx->size, r3.ctx->size);
    ASSERT_EQ(gguf_get_n_kv(r1.ctx), gguf_get_n_kv(r3.ctx));
    for (int i = 0; i < gguf_get_n_kv(r1.ctx); i++) {
        EXPECT_STREQ(gguf_get_key(r1.ctx, i), gguf_get_key(r3.ctx, i));
        EXPECT_EQ(gguf_get_kv_type(r1.ctx, i), gguf_get_kv_type(r3.ctx, i));
    }
    for (int i = 0; i < 2; i++) {
        EXPECT_STREQ(gguf_get_tensor_name(r1.ctx, i), gguf_get_tensor_name(r3.ctx, i));
        EXPECT_EQ(gguf_get_tensor_offset(r1.ctx, i), gguf_get_tensor_offset(r3.ctx, i));
    }
    // This covers the zero padding between the tensors as well as their values.
    EXPECT_EQ(0, memcmp(gguf_get_data(r1.ctx), gguf_get_data(r3.ctx), r3.ctx->size));
}

TEST(GgufReader, VersionsZeroTwoAndLaterUseTheWideLayout) {
    for (uint32_t version : { 2u, 3u, 7u }) {
        GgufBytes f;
        // The third argument replaces the version number while the layout stays wide, so the
        // reader has to parse version 7 just as it parses 3.
        f.header(0, 1, version).kv_u32("k", 5);
        GgufRead r;
        gguf_read_built(r, f, GgufMode::kNoTensors);
        ASSERT_NE(r.ctx, nullptr) << version << r.err;
        EXPECT_EQ(r.err, "");
        // The number is kept as found in the file and is not normalized to 3.
        EXPECT_EQ(gguf_get_version(r.ctx), (int) version);
        EXPECT_EQ(gguf_get_val_u32(r.ctx, 0), 5u);
    }
}

TEST(GgufReader, AlignmentSixtyFourPadsOffsetAndSizes) {
    GgufBytes f;
    // The pair changes the alignment for the whole file, so the data offset, the tensor offsets
    // and the section size must all use 64 from here on.
    f.header(2, 1).kv_u32("general.alignment", 64);
    f.tensor("x", { 3 }, GGML_TYPE_F32, 0);
    // Q4_0 packs 32 elements into 18 bytes, so 64 elements take 36. The offset is 64 because the
    // 12 bytes of x fill a whole slot.
    f.tensor("y", { 64 }, GGML_TYPE_Q4_0, 64);
    const size_t meta = f.size();
    // 12 + 52 completes the first 64-byte slot, and the last 64 zeros cover y with its padding.
    f.pad(64).floats({ 1, 2, 3 }).zeros(52).zeros(64);

    GgufRead r;
    gguf_read_built(r, f, GgufMode::kWithData);
    ASSERT_NE(r.ctx, nullptr) << r.err;
    EXPECT_EQ(gguf_get_alignment(r.ctx), 64u);
    // The expected offset is worked out from the bytes actually written, so it still holds if the
    // pairs above change length.
    EXPECT_EQ(gguf_get_data_offset(r.ctx), GGML_PAD(meta, 64));
    EXPECT_EQ(gguf_get_data_offset(r.ctx) % 64, 0u);
    // 12 -> 64 and the 36 bytes of two q4_0 blocks -> 64
    EXPECT_EQ(r.ctx->size, 128u);
    EXPECT_EQ(ggml_nbytes(ggml_get_tensor(r.ctx_data, "y")), 36u);
}

TEST(GgufReader, EmptyTextsAndArraysAndRepeatedKeys) {
    GgufBytes f;
    f.header(0, 4);
    f.kv_str("s", "");
    // An array of no elements still records its element type, and nothing follows the count.
    f.key("e", GGUF_TYPE_ARRAY).i32(GGUF_TYPE_FLOAT64).count(0);
    f.kv_u32("dup", 1);
    f.kv_u32("dup", 2);
    GgufRead r;
    gguf_read_built(r, f, GgufMode::kNoTensors);
    ASSERT_NE(r.ctx, nullptr) << r.err;
    EXPECT_STREQ(gguf_get_val_str(r.ctx, 0), "");
    EXPECT_EQ(gguf_get_arr_n(r.ctx, 1), 0);
    EXPECT_EQ(gguf_get_n_kv(r.ctx), 4);
    // The keys sit at s 0, e 1, dup 2 and dup 3. Lookup returns the first match, while the second
    // stays stored and can be reached by index.
    EXPECT_EQ(gguf_find_key(r.ctx, "dup"), 2);
    EXPECT_EQ(gguf_get_val_u32(r.ctx, 3), 2u);
}

TEST(GgufReader, KeysAreComparedByteForByte) {
    // a zero byte inside a key must not make it match its prefix
    GgufBytes f;
    // The explicit length of 19 is needed: 17 characters, the zero byte and the x. Without it the
    // string would end at the zero and be the real key. The f32 type adds a second check, because
    // an alignment of that type is refused and ctx would be null.
    f.header(0, 1).key(std::string("general.alignment\0x", 19), GGUF_TYPE_FLOAT32).f32(1.5f);
    GgufRead r;
    gguf_read_built(r, f, GgufMode::kNoTensors);
    ASSERT_NE(r.ctx, nullptr) << r.err;
    EXPECT_EQ(gguf_find_key(r.ctx, "general.alignment"), -1);
    EXPECT_EQ(gguf_get_alignment(r.ctx), 32u);
}

TEST(GgufReader, BoolBytesOtherThanOneReadAsTrue) {
    GgufBytes f;
    // Any nonzero byte counts as true, so 2 stands for the values a writer other than ggml might
    // store.
    f.header(0, 2).key("t", GGUF_TYPE_BOOL).u8(2).key("f", GGUF_TYPE_BOOL).u8(0);
    GgufRead r;
    gguf_read_built(r, f, GgufMode::kNoTensors);
    ASSERT_NE(r.ctx, nullptr) << r.err;
    EXPECT_TRUE(gguf_get_val_bool(r.ctx, 0));
    EXPECT_FALSE(gguf_get_val_bool(r.ctx, 1));
}

TEST(GgufReader, LongestAcceptedTensorNameIsKeptWhole) {
    // 63 characters and the terminating zero fill ggml's 64-byte name field exactly. One character
    // more is refused, as the name_64_bytes case shows.
    const std::string name(63, 'n');
    GgufBytes f;
    // The single float takes 4 bytes but the section is rounded up to 32, hence the zeros.
    f.header(1, 0).tensor(name, { 1 }, GGML_TYPE_F32, 0).pad(32).zeros(32);
    GgufRead r;
    gguf_read_built(r, f, GgufMode::kNoAlloc);
    ASSERT_NE(r.ctx, nullptr) << r.err;
    EXPECT_EQ(gguf_find_tensor(r.ctx, name.c_str()), 0);
    EXPECT_NE(ggml_get_tensor(r.ctx_data, name.c_str()), nullptr);
}

TEST(GgufReader, MissingFileIsNullWithTheSystemsReason) {
    const std::string path = testing::TempDir() + "gguf_no_such_file.gguf";
    GgufRead r;
    gguf_read_path(r, path, GgufMode::kWithData);
    EXPECT_EQ(r.ctx, nullptr);
    // The system's own text ends the line, so a caller can tell a missing file from one that may
    // not be read.
    EXPECT_EQ(r.err, "gguf_init_from_file: failed to open '" + path + "': No such file or directory\n");
}

// A FIFO would keep the open waiting for a writer, a pipe cannot be measured
// to bound the counts, a directory holds nothing: each is refused at once,
// in every mode, with the line that says why.
TEST(GgufReader, PathsThatAreNotRegularFilesAreRefusedWithoutWaiting) {
    const std::vector<uint8_t> bytes = sample_file(false).b;
    for (GgufMode mode : { GgufMode::kNoTensors, GgufMode::kNoAlloc, GgufMode::kWithData }) {
        for (const qv_nonregular_path & p : qv_nonregular_paths()) {
            SCOPED_TRACE(p.name);
            // The read happens in a child process, so a reader that blocked would not hang the
            // test program itself. The callback's result becomes the exit code, with 0 meaning
            // refused as expected.
            const qv_child_outcome got = qv_run_on_nonregular_path(p.kind, bytes, [mode](const std::string & path) {
                struct ggml_context * ctx_data = nullptr;
                struct gguf_init_params params = { mode == GgufMode::kNoAlloc,
                                                   mode == GgufMode::kNoTensors ? nullptr : &ctx_data };
                // Both results matter: no gguf context is returned, and the tensor context
                // pointer, which began as null, is still null.
                return gguf_init_from_file(path.c_str(), params) == nullptr && ctx_data == nullptr ? 0 : 1;
            });
            EXPECT_TRUE(got.exited && got.code == 0) << got.describe();
            // The whole output is compared, so an extra line from a later stage of the reader
            // would fail here.
            EXPECT_EQ(got.output, "gguf_init_from_file: '" + got.path + "' is not a regular file\n") << got.describe();
        }
    }
}

TEST(GgufReader, DataSectionLongerThanTheFileIsNotAllocated) {
    // the description claims a gigabyte; only the load of the data notices
    GgufBytes f;
    // 2^28 floats are 2^30 bytes, while only 64 bytes follow the padding.
    f.header(1, 0).tensor("big", { 1u << 28 }, GGML_TYPE_F32, 0).pad(32).zeros(64);
    // These two modes never touch the data section, so its missing bytes do not stop the file from
    // opening.
    for (GgufMode mode : { GgufMode::kNoTensors, GgufMode::kNoAlloc }) {
        GgufRead r;
        gguf_read_built(r, f, mode);
        EXPECT_NE(r.ctx, nullptr) << r.err;
    }
    GgufRead r;
    gguf_read_built(r, f, GgufMode::kWithData);
    EXPECT_EQ(r.ctx, nullptr);
    // The message is the same as for a truncated file, since the failure is the same one: the
    // section does not fit in what remains.
    EXPECT_EQ(r.err, "gguf_init_from_file: failed to read tensor data\n");
}

// ---------------------------------------------------------------------------
// Hostile files: each is refused in every mode with exactly one line.

struct Hostile {
    // Appended to each failed check, because a single test walks through all the cases.
    const char * name;
    GgufBytes    file;
    std::string  message; // the whole line, or its start when it ends without '\n'
};

// A header that promises one pair. The caller appends the pair, or a broken start of one.
GgufBytes one_kv() { GgufBytes f; f.header(0, 1); return f; }
// The counterpart with one tensor and no pairs, to be followed by a description.
GgufBytes one_tensor() { GgufBytes f; f.header(1, 0); return f; }
// Adds a data section of 64 bytes behind the descriptions. With it in place, the refusal in the
// loading mode comes from the description under test and not from an absent section.
GgufBytes one_tensor_data(GgufBytes f) { f.pad(32).zeros(64); return f; }

// Each case has one defect in otherwise readable content, so its message identifies the check that
// caught it. Counts and lengths are picked near the limits of int and of 64-bit arithmetic, where
// a size computed without a check would wrap to something small. The version 1 case expects the
// deprecation line too, because the version is read before the counts are judged.
std::vector<Hostile> hostile_files() {
    const std::string fn = "gguf_init_from_file: ";
    const std::string kv = fn + "failed to read key-value pairs\n";
    const std::string info = fn + "failed to read tensor info\n";
    std::vector<Hostile> cases;
    // Takes the file and the message by value and moves them into the list, so a case owns its
    // bytes.
    auto add = [&](const char * name, GgufBytes f, std::string msg) { cases.push_back({ name, std::move(f), std::move(msg) }); };

    // The rest of the header is complete, which leaves the magic as the only possible reason for
    // refusal.
    add("bad_magic", GgufBytes().raw("GGUX", 4).u32(3).u64(0).u64(0), fn + "invalid magic characters 'GGUX'\n");
    add("empty_file", GgufBytes(), fn + "invalid magic characters '");
    // 12 bytes where a version 3 header has 24, so the tensor count itself is cut in half.
    add("short_header", GgufBytes().raw("GGUF", 4).u32(3).u32(0), fn + "failed to read header\n");
    { GgufBytes f; f.header(0, 1ull << 62); add("n_kv_2^62", f, kv); }
    { GgufBytes f; f.header(0, (uint64_t) INT_MAX + 1); f.zeros(64); add("n_kv_above_int", f, kv); }
    { GgufBytes f; f.header(1ull << 62, 0); add("n_tensors_2^62", f, info); }
    { GgufBytes f(true); f.header(0, 0xffffffffu); add("v1_n_kv_2^32-1", f, kDeprecated + kv); }
    // Adding a single byte to this length, as room for a terminator would, wraps to 0.
    add("key_length_2^64-1", one_kv().u64(~0ull), kv);
    add("value_length_2^64-1", one_kv().key("k", GGUF_TYPE_STRING).u64(~0ull), kv);
    // Valid value types run from 0 to 12, so 13 is the first one past the end and -1 in the next
    // case is just below the start.
    add("value_type_13", one_kv().key("k", 13).u64(0), kv);
    add("value_type_negative", one_kv().key("k", -1).u64(0), kv);
    add("nested_array", one_kv().key("k", GGUF_TYPE_ARRAY).i32(GGUF_TYPE_ARRAY).u64(0), kv);
    add("array_element_type_13", one_kv().key("k", GGUF_TYPE_ARRAY).i32(13).u64(0), kv);
    add("array_count_2^62", one_kv().key("k", GGUF_TYPE_ARRAY).i32(GGUF_TYPE_UINT8).u64(1ull << 62).zeros(16), kv);
    // The element count is handed out as an int, so a count of INT_MAX + 1 could not be returned
    // even if the bytes were there.
    add("array_count_above_int", one_kv().key("k", GGUF_TYPE_ARRAY).i32(GGUF_TYPE_UINT8).u64((uint64_t) INT_MAX + 1), kv);
    // A string entry is 16 bytes in memory on a 64-bit platform, and 2^62 * 16 = 2^66 wraps to 0.
    add("string_array_count_2^62", one_kv().key("k", GGUF_TYPE_ARRAY).i32(GGUF_TYPE_STRING).u64(1ull << 62).zeros(16), kv);
    // The count of one is fine here. The element claims 1000 bytes and only 8 follow.
    add("string_in_array_too_long", one_kv().key("k", GGUF_TYPE_ARRAY).i32(GGUF_TYPE_STRING).u64(1).u64(1000).zeros(8), kv);
    // Zero needs its own check, since the usual test x & (x - 1) gives 0 for it as it does for a
    // power of two. For 3 that test gives 2.
    add("alignment_0", one_kv().kv_u32("general.alignment", 0), fn + "general.alignment 0 is not a power of 2\n");
    add("alignment_3", one_kv().kv_u32("general.alignment", 3), fn + "general.alignment 3 is not a power of 2\n");
    // The value 32.0 would be a fine alignment, so the type alone causes the refusal.
    add("alignment_f32", one_kv().key("general.alignment", GGUF_TYPE_FLOAT32).f32(32.0f),
        fn + "general.alignment has type f32, expected u32\n");
    add("n_dims_5", one_tensor_data(one_tensor().tensor("t", { 1, 1, 1, 1, 1 }, GGML_TYPE_F32, 0)),
        fn + "tensor 't' has an invalid number of dimensions (5)\n");
    add("n_dims_0", one_tensor_data(one_tensor().tensor("t", {}, GGML_TYPE_F32, 0)),
        fn + "tensor 't' has an invalid number of dimensions (0)\n");
    // 4 and 5 are gaps inside ggml's range of type numbers, so a bounds check alone would let them
    // through. 99 and -1 lie outside the range.
    add("type_4", one_tensor_data(one_tensor().tensor("t", { 32 }, 4, 0)), fn + "tensor 't' has an invalid type (4)\n");
    add("type_5", one_tensor_data(one_tensor().tensor("t", { 32 }, 5, 0)), fn + "tensor 't' has an invalid type (5)\n");
    add("type_99", one_tensor_data(one_tensor().tensor("t", { 32 }, 99, 0)), fn + "tensor 't' has an invalid type (99)\n");
    add("type_negative", one_tensor_data(one_tensor().tensor("t", { 32 }, -1, 0)), fn + "tensor 't' has an invalid type (-1)\n");
    add("name_64_bytes", one_tensor_data(one_tensor().tensor(std::string(64, 'n'), { 1 }, GGML_TYPE_F32, 0)),
        fn + "tensor name of 64 bytes is too long (at most 63)\n");
    add("q4_0_33_elements", one_tensor_data(one_tensor().tensor("t", { 33 }, GGML_TYPE_Q4_0, 0)),
        fn + "tensor 't' number of elements (33) is not a multiple of block size (32)\n");
    // 16 * 2 = 32 elements pass the check on the total, but a row has to consist of whole blocks
    // by itself.
    add("q4_0_rows_straddle_blocks", one_tensor_data(one_tensor().tensor("t", { 16, 2 }, GGML_TYPE_Q4_0, 0)),
        fn + "tensor 't' row length (16) is not a multiple of block size (32)\n");
    // 2^32 * 2^32 = 2^64, which wraps to 0 and would look like an empty tensor.
    add("extents_product_overflows", one_tensor_data(one_tensor().tensor("t", { 1ull << 32, 1ull << 32 }, GGML_TYPE_F32, 0)),
        fn + "tensor 't' has too many elements\n");
    // 2^63 turns negative when stored as a signed 64-bit extent.
    add("extent_above_int64", one_tensor_data(one_tensor().tensor("t", { 1ull << 63 }, GGML_TYPE_I8, 0)),
        fn + "tensor 't' has too many elements\n");
    // The 2^62 elements still fit in 64 bits, but at 4 bytes each they reach 2^64, so the byte
    // size needs a check of its own.
    add("byte_size_overflows", one_tensor_data(one_tensor().tensor("t", { 1ull << 31, 1ull << 31 }, GGML_TYPE_F32, 0)),
        fn + "tensor 't' has too many elements\n");
    // no elements, but the row alone would overflow the strides
    add("zero_extent_beside_a_huge_row",
        one_tensor_data(one_tensor().tensor("t", { 1ull << 59, 0 }, GGML_TYPE_Q8_0, 0)),
        fn + "tensor 't' has too many elements\n");
    // Each tensor is acceptable alone. Padded to 32 each takes 2^63 bytes, and the sum of 2^64
    // wraps to 0, so the second one is named in the message.
    add("data_section_overflows",
        one_tensor_data(GgufBytes().header(2, 0).tensor("t", { (uint64_t) INT64_MAX }, GGML_TYPE_I8, 0)
                                               .tensor("u", { (uint64_t) INT64_MAX }, GGML_TYPE_I8, 0)),
        fn + "tensor 'u' makes the data section too large\n");
    // 16 bytes are padded to a section of 32, so offset 32 starts right at its end. The file holds
    // 64 bytes there, which shows that the limit is the computed section and not the file.
    add("offset_past_data", one_tensor_data(one_tensor().tensor("t", { 4 }, GGML_TYPE_F32, 32)),
        fn + "tensor 't' at offset 32 with 16 bytes lies outside the data section (32 bytes)\n");
    // It starts inside the section, but 20 + 16 = 36 passes the end at 32.
    add("offset_straddles_end", one_tensor_data(one_tensor().tensor("t", { 4 }, GGML_TYPE_F32, 20)),
        fn + "tensor 't' at offset 20 with 16 bytes lies outside the data section (32 bytes)\n");
    // Offset plus size wraps to 15, which is below 32, so comparing that sum with the section size
    // would accept the tensor.
    add("offset_2^64-1", one_tensor_data(one_tensor().tensor("t", { 4 }, GGML_TYPE_F32, ~0ull)),
        fn + "tensor 't' at offset 18446744073709551615 with 16 bytes lies outside the data section (32 bytes)\n");
    add("tensor_name_length_2^64-1", one_tensor().u64(~0ull).zeros(40), info);
    return cases;
}

TEST(GgufReader, HostileFilesAreRefusedWithOneLine) {
    for (const Hostile & c : hostile_files()) {
        for (GgufMode mode : { GgufMode::kNoTensors, GgufMode::kNoAlloc, GgufMode::kWithData }) {
            GgufRead r;
            r.ctx_data = (struct ggml_context *) &r; // must not survive a refusal
            gguf_read_built(r, c.file, mode);
            EXPECT_EQ(r.ctx, nullptr) << c.name;
            // Without tensors the reader is given no context pointer, so the marker set above is
            // left as it was.
            if (mode != GgufMode::kNoTensors) {
                EXPECT_EQ(r.ctx_data, nullptr) << c.name;
            }
            if (c.message.back() == '\n') {
                EXPECT_EQ(r.err, c.message) << c.name;
            } else {
                EXPECT_EQ(r.err.substr(0, c.message.size()), c.message) << c.name;
                // A message known only by its beginning still has to be the sole line printed.
                EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << c.name;
            }
        }
    }
}

} // namespace
