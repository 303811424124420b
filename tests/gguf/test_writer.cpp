// Writing GGUF: metadata sizes, the growable buffer, round trips through the
// reader, version-1 contexts, and reported write failures.

#include "gguf/gguf-impl.h"
#include "gguf_bytes.h"
#include "death-tests.h"
#include "cut-writes.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

// Owns an empty writer context and frees it at the end of the scope, also when a failed ASSERT
// leaves the test early.
struct GgufCtx {
    struct gguf_context * ctx = gguf_init_empty();
    ~GgufCtx() { gguf_free(ctx); }
};

TEST(GgufWriter, MetadataIsPaddedToTheAlignment) {
    GgufCtx c;
    // With no pairs the metadata is the 24-byte header, rounded up to 32.
    EXPECT_EQ(gguf_get_meta_size(c.ctx), 32u);
    // 24 + key (8 + 1) + type 4 + value 4 = 41 -> 64
    gguf_set_val_u32(c.ctx, "a", 1);
    EXPECT_EQ(gguf_get_meta_size(c.ctx), 64u);

    // Prefilled with a value other than zero, so padding that the writer skipped would differ from
    // the expected bytes.
    std::vector<uint8_t> meta(64, 0xee);
    gguf_get_meta_data(c.ctx, meta.data());
    GgufBytes want;
    want.header(0, 1).kv_u32("a", 1).pad(32);
    EXPECT_EQ(meta, want.b);
}

TEST(GgufWriter, BufferGrowsToOneAndAHalfTimesTheNeed) {
    // A capacity of 0 gives a buffer that only counts: size and offset advance as usual, but no
    // memory is allocated. Running both shows that counting and writing follow the same growth.
    for (size_t capacity : { (size_t) 0, (size_t) 12 }) {
        struct gguf_buf buf = gguf_buf_init(capacity);
        const char bytes[16] = "0123456789abcde";
        gguf_bwrite_el(&buf, bytes, 10);
        // From nothing, a need of 10 grows to 15. The buffer of 12 already has room and stays as
        // it is.
        EXPECT_EQ(buf.size, capacity == 0 ? 15u : 12u);
        // Now 12 bytes are used. The second buffer is exactly full, which must not make it grow.
        gguf_bwrite_el(&buf, bytes, 2);
        EXPECT_EQ(buf.size, capacity == 0 ? 15u : 12u);
        gguf_bwrite_el(&buf, bytes, 4);   // 16 * 1.5
        EXPECT_EQ(buf.size, 24u);
        // The length is 3 and does not count the literal's terminator, which is not written.
        struct gguf_str s = { 3, (char *) "xyz" };
        gguf_bwrite_str(&buf, &s);        // one request of 11: 27 * 1.5 = 40.5
        EXPECT_EQ(buf.size, 40u);
        EXPECT_EQ(buf.offset, 27u);
        if (capacity > 0) {
            // The string follows the 16 earlier bytes as an 8-byte little-endian length and then
            // its characters.
            EXPECT_EQ(0, memcmp((char *) buf.data + 16, "\x03\0\0\0\0\0\0\0xyz", 11));
        } else {
            EXPECT_EQ(buf.data, nullptr);
        }
        gguf_buf_free(buf);
    }
}

// Reads a file together with its tensors and owns both contexts, so the two are released together.
struct ReadBack {
    struct gguf_context * ctx = nullptr;
    struct ggml_context * data = nullptr;
    ~ReadBack() { gguf_free(ctx); ggml_free(data); }
    // Meant for one call per object, because a second read would overwrite the pointers held from
    // the first. The caller has to check the result before using ctx or data.
    bool read(const std::string & path) {
        struct gguf_init_params p = { false, &data };
        ctx = gguf_init_from_file(path.c_str(), p);
        return ctx != nullptr;
    }
};

TEST(GgufWriter, EveryValueTypeAndTensorSurvivesARoundTrip) {
    GgufCtx c;
    // The values are chosen to fail if a width or sign is lost. 0xfe and -2 share one bit pattern,
    // -300 does not fit in 8 bits, -70000 does not fit in 16, 2^40 does not fit in 32, and 1e300
    // is beyond the range of a float.
    gguf_set_val_u8(c.ctx, "u8", 0xfe);
    gguf_set_val_i8(c.ctx, "i8", -2);
    gguf_set_val_u16(c.ctx, "u16", 0xfedc);
    gguf_set_val_i16(c.ctx, "i16", -300);
    gguf_set_val_u32(c.ctx, "u32", 0xfedcba98u);
    gguf_set_val_i32(c.ctx, "i32", -70000);
    gguf_set_val_f32(c.ctx, "f32", -0.25f);
    gguf_set_val_u64(c.ctx, "u64", 0xfedcba9876543210ull);
    gguf_set_val_i64(c.ctx, "i64", -(1ll << 40));
    gguf_set_val_f64(c.ctx, "f64", 1e300);
    gguf_set_val_bool(c.ctx, "bool", true);
    gguf_set_val_str(c.ctx, "str", "text with\nnewline");
    gguf_set_val_str(c.ctx, "empty_str", "");
    const char * texts[] = { "a", "", "longer text" };
    gguf_set_arr_str(c.ctx, "arr_str", texts, 3);
    // With a count of 0 the pointer may be NULL, for strings here and for plain data in the next
    // call.
    gguf_set_arr_str(c.ctx, "arr_str_empty", NULL, 0);
    gguf_set_arr_data(c.ctx, "arr_u8_empty", GGUF_TYPE_UINT8, NULL, 0);
    // 24 bytes are three elements of the widest types, which take 8 bytes each. Narrower types use
    // only the beginning, for example 6 bytes for three u16.
    const uint8_t raw[8 * 3] = { 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24 };
    const enum gguf_type packed[] = {
        GGUF_TYPE_UINT8, GGUF_TYPE_INT8, GGUF_TYPE_UINT16, GGUF_TYPE_INT16, GGUF_TYPE_UINT32, GGUF_TYPE_INT32,
        GGUF_TYPE_FLOAT32, GGUF_TYPE_BOOL, GGUF_TYPE_UINT64, GGUF_TYPE_INT64, GGUF_TYPE_FLOAT64,
    };
    for (enum gguf_type t : packed) {
        // The type name in the key keeps the keys distinct, so each packed type gets a pair of its
        // own.
        gguf_set_arr_data(c.ctx, (std::string("arr_") + gguf_type_name(t)).c_str(), t, raw, 3);
    }

    struct ggml_init_params ip = { 1 << 16, NULL, false };
    struct ggml_context * tctx = ggml_init(ip);
    // None of the three sizes is a multiple of 32, so the writer has to pad after each tensor: 40
    // bytes become 64, 14 become 32, and the 204 bytes of q become 224. The offsets are then 0, 64
    // and 96.
    struct ggml_tensor * a = ggml_new_tensor_2d(tctx, GGML_TYPE_F32, 5, 2);
    struct ggml_tensor * b = ggml_new_tensor_1d(tctx, GGML_TYPE_F16, 7);
    struct ggml_tensor * q = ggml_new_tensor_2d(tctx, GGML_TYPE_Q8_0, 64, 3);
    ggml_set_name(a, "a");
    ggml_set_name(b, "blk.0.b");
    ggml_set_name(q, "q");
    // Each tensor gets its own byte pattern through the first letter of its name, so data stored
    // under the wrong tensor would not compare equal.
    for (struct ggml_tensor * t : { a, b, q }) {
        for (size_t i = 0; i < ggml_nbytes(t); i++) {
            ((uint8_t *) t->data)[i] = (uint8_t) (i * 7 + t->name[0]);
        }
        gguf_add_tensor(c.ctx, t);
    }

    const std::string path = qv_temp_path("roundtrip.gguf");
    gguf_write_to_file(c.ctx, path.c_str(), false);
    gguf_keep_seed(path);

    ReadBack r;
    ASSERT_TRUE(r.read(path));
    EXPECT_EQ(gguf_get_version(r.ctx), 3);
    // The padded metadata size on the writing side is where the reader has to find the data.
    EXPECT_EQ(gguf_get_data_offset(r.ctx), gguf_get_meta_size(c.ctx));
    ASSERT_EQ(gguf_get_n_kv(r.ctx), gguf_get_n_kv(c.ctx));
    // Pairs are compared by index, so their order has to survive as well.
    for (int i = 0; i < gguf_get_n_kv(c.ctx); i++) {
        const char * key = gguf_get_key(c.ctx, i);
        SCOPED_TRACE(key);
        EXPECT_STREQ(gguf_get_key(r.ctx, i), key);
        const enum gguf_type t = gguf_get_kv_type(c.ctx, i);
        // An ASSERT, because the getters called below depend on both contexts holding the same
        // type.
        ASSERT_EQ(gguf_get_kv_type(r.ctx, i), t);
        if (t == GGUF_TYPE_STRING) {
            EXPECT_STREQ(gguf_get_val_str(r.ctx, i), gguf_get_val_str(c.ctx, i));
        } else if (t == GGUF_TYPE_ARRAY) {
            const enum gguf_type et = gguf_get_arr_type(c.ctx, i);
            ASSERT_EQ(gguf_get_arr_type(r.ctx, i), et);
            ASSERT_EQ(gguf_get_arr_n(r.ctx, i), gguf_get_arr_n(c.ctx, i));
            for (int j = 0; j < gguf_get_arr_n(c.ctx, i); j++) {
                // Strings are compared one at a time, since the array holds pointers that differ
                // between the two contexts.
                if (et == GGUF_TYPE_STRING) {
                    EXPECT_STREQ(gguf_get_arr_str(r.ctx, i, j), gguf_get_arr_str(c.ctx, i, j));
                }
            }
            // An empty array was set from NULL and has no bytes to compare, so memcmp is skipped
            // for it.
            if (et != GGUF_TYPE_STRING && gguf_get_arr_n(c.ctx, i) > 0) {
                EXPECT_EQ(0, memcmp(gguf_get_arr_data(r.ctx, i), gguf_get_arr_data(c.ctx, i),
                                    gguf_get_arr_n(c.ctx, i) * GGUF_TYPE_SIZE[et]));
            }
        } else {
            // Scalars are compared as raw bytes, which for floats demands the same bits and not
            // just an equal value.
            EXPECT_EQ(0, memcmp(gguf_get_val_data(r.ctx, i), gguf_get_val_data(c.ctx, i), GGUF_TYPE_SIZE[t]));
        }
    }
    ASSERT_EQ(gguf_get_n_tensors(r.ctx), 3);
    for (struct ggml_tensor * t : { a, b, q }) {
        SCOPED_TRACE(t->name);
        const int i = gguf_find_tensor(r.ctx, t->name);
        ASSERT_GE(i, 0);
        EXPECT_EQ(gguf_get_tensor_type(r.ctx, i), t->type);
        // Both sides compute the offset independently, the writer when a tensor is added and the
        // reader from the file.
        EXPECT_EQ(gguf_get_tensor_offset(r.ctx, i), gguf_get_tensor_offset(c.ctx, i));
        struct ggml_tensor * u = ggml_get_tensor(r.data, t->name);
        ASSERT_NE(u, nullptr);
        EXPECT_TRUE(ggml_are_same_shape(t, u));
        EXPECT_EQ(0, memcmp(u->data, t->data, ggml_nbytes(t)));
    }

    // and a context read with its data writes back the same bytes
    const std::string again = qv_temp_path("again.gguf");
    // Possible because the context was read with its data section, which the writer needs for a
    // complete file.
    gguf_write_to_file(r.ctx, again.c_str(), false);
    EXPECT_EQ(qv_file_bytes(again), qv_file_bytes(path));

    // the metadata alone is the same prefix, in a file or in memory
    const std::string meta_path = qv_temp_path("meta.gguf");
    gguf_write_to_file(c.ctx, meta_path.c_str(), true);
    const std::vector<uint8_t> meta_file = qv_file_bytes(meta_path);
    std::vector<uint8_t> meta(gguf_get_meta_size(c.ctx));
    gguf_get_meta_data(c.ctx, meta.data());
    EXPECT_EQ(meta_file.size(), gguf_get_meta_size(c.ctx));
    EXPECT_EQ(meta_file, meta);
    const std::vector<uint8_t> full = qv_file_bytes(path);
    // The complete file has to start with these same bytes, so metadata can be written first and
    // the tensor data appended after it.
    EXPECT_EQ(std::vector<uint8_t>(full.begin(), full.begin() + meta.size()), meta);

    unlink(path.c_str());
    unlink(again.c_str());
    unlink(meta_path.c_str());
    // The tensors' values live in this context, so it is released only after the last write and
    // comparison that uses them.
    ggml_free(tctx);
}

TEST(GgufWriter, AVersionOneContextIsWrittenAsVersionThree) {
    GgufBytes f(true);
    // Four floats are 16 bytes, and the 16 zeros after them complete the 32-byte slot.
    f.header(1, 2).kv_str("name", "old").kv_u32("n", 9).tensor("t", { 2, 2 }, GGML_TYPE_F32, 0).pad(32).floats({ 1, 2, 3, 4 }).zeros(16);
    const std::string v1_path = qv_temp_path("v1.gguf");
    gguf_write_bytes(v1_path, f.b, f.size());

    ReadBack old_file;
    // Captured only to keep the expected deprecation line out of the test log. Its text is checked
    // by the reader tests.
    testing::internal::CaptureStderr();
    ASSERT_TRUE(old_file.read(v1_path));
    testing::internal::GetCapturedStderr();
    // The context remembers the version of its file, and the writer must not copy that number into
    // the new one.
    EXPECT_EQ(gguf_get_version(old_file.ctx), 1);

    const std::string v3_path = qv_temp_path("v3.gguf");
    gguf_write_to_file(old_file.ctx, v3_path.c_str(), false);
    ReadBack new_file;
    testing::internal::CaptureStderr();
    ASSERT_TRUE(new_file.read(v3_path));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), ""); // no deprecation line: not a v1 file
    EXPECT_EQ(gguf_get_version(new_file.ctx), 3);
    EXPECT_STREQ(gguf_get_val_str(new_file.ctx, 0), "old");
    EXPECT_EQ(gguf_get_val_u32(new_file.ctx, 1), 9u);
    EXPECT_EQ(ggml_get_data_f32(ggml_get_tensor(new_file.data, "t"))[3], 4.0f);
    unlink(v1_path.c_str());
    unlink(v3_path.c_str());
}

TEST(GgufWriter, FailuresToOpenOrWriteAreReported) {
    GgufCtx c;
    gguf_set_val_u32(c.ctx, "a", 1);
    const std::string bad = testing::TempDir() + "no_such_dir_gguf/x.gguf";
    // no path at all is refused as an open refuses it
    const struct {
        // A row holds the path passed in, the way it appears in the message and the errno whose
        // text ends the line.
        const char * path;
        const char * shown;
        int          err;
    } unopenable[] = {
        { bad.c_str(), bad.c_str(), ENOENT },
        { NULL, "(null)", EFAULT },
    };
    for (const auto & r : unopenable) {
        testing::internal::CaptureStderr();
        // A path that cannot be opened does not end the program. The call comes back after
        // printing one line, and that line is how the failure is seen here.
        gguf_write_to_file(c.ctx, r.path, false);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), std::string("gguf_write_to_file: failed to open '") + r.shown +
                                                              "' for writing: " + strerror(r.err) + "\n");
    }

    // This device accepts an open and then fails writes with a full-disk error. The check comes
    // last, so the open failures above are tested even on a system without it.
    if (access("/dev/full", W_OK) != 0) {
        GTEST_SKIP() << "no /dev/full";
    }
    testing::internal::CaptureStderr();
    gguf_write_to_file(c.ctx, "/dev/full", false);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "gguf_write_to_file: failed to write '/dev/full': No space left on device\n");
}

// A write cut short (a full disk) keeps the file it would have replaced.
TEST(GgufWriter, ACutWriteKeepsTheFileAtThePath) {
    GgufCtx c;
    gguf_set_val_u32(c.ctx, "a", 1);
    struct ggml_init_params ip = { 1 << 16, NULL, false };
    struct ggml_context * tctx = ggml_init(ip);
    // 8192 floats are 32768 bytes, which leaves room for the tensor's own header in the pool of
    // 65536.
    struct ggml_tensor * t = ggml_new_tensor_1d(tctx, GGML_TYPE_F32, 8192);
    ggml_set_name(t, "t");
    memset(t->data, 0x3C, ggml_nbytes(t));
    gguf_add_tensor(c.ctx, t);
    // The first callback writes to the given path and returns true when nothing was reported. The
    // second decides whether the file at the path is still usable, which means that it parses and
    // contains t.
    qv_expect_cut_write_keeps_file(
        [&](const std::string & path) {
            testing::internal::CaptureStderr();
            gguf_write_to_file(c.ctx, path.c_str(), false);
            // Empty stderr serves as the success signal, because the write reports its failures
            // there.
            return testing::internal::GetCapturedStderr().empty();
        },
        [](const std::string & path) {
            ReadBack r;
            return r.read(path) && ggml_get_tensor(r.data, "t") != nullptr;
        });
    ggml_free(tctx);
}

// Eight floats, 32 bytes, in a context made just for them. With no_alloc true the tensor has its
// shape and size but a null data pointer.
struct ggml_tensor * f32_tensor(bool no_alloc) {
    struct ggml_init_params ip = { 1 << 12, NULL, no_alloc };
    return ggml_new_tensor_1d(ggml_init(ip), GGML_TYPE_F32, 8);
}

// In the first block the same 32-byte tensor is added twice, so the second copy belongs at offset
// 32, and moving it to 8 breaks the agreement that the writer checks. In the second block the
// tensor has 32 bytes but no data, and a full write needs them.
TEST(GgufWriterDeathTest, TensorsMustMatchTheLayoutAndHaveData) {
    // The statement runs in a child process that has to abort, and the last argument is a regular
    // expression searched in its stderr. That is why the bars in the second pattern are escaped.
    EXPECT_DEATH({
        qv_no_debugger();
        struct gguf_context * ctx = gguf_init_empty();
        struct ggml_tensor * t = f32_tensor(false);
        gguf_add_tensor(ctx, t);
        gguf_add_tensor(ctx, t);
        ctx->infos[1].offset = 8;
        gguf_write_to_file(ctx, "/dev/null", false);
    }, "offset == info->offset");
    // a description of a tensor without data can only be written as metadata
    EXPECT_DEATH({
        qv_no_debugger();
        struct gguf_context * ctx = gguf_init_empty();
        gguf_add_tensor(ctx, f32_tensor(true));
        gguf_write_to_file(ctx, "/dev/null", false);
    }, "info->data != NULL \\|\\| info->size == 0");
}

} // namespace
