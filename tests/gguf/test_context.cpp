// GGUF contexts in memory: the empty context, setters and getters, tensor
// descriptions and their offsets, and the fatal checks on misuse.

#include "gguf/gguf-impl.h"
#include "death-tests.h"

#include <gtest/gtest.h>

#include <string.h>

namespace {

// Frees the context at scope end, also when a failed ASSERT leaves the test early. Do not copy it:
// both copies would free the same context.
struct GgufCtx {
    struct gguf_context * ctx = gguf_init_empty();
    ~GgufCtx() { gguf_free(ctx); }
};

// Owns the ggml tensors that the tests describe to a GGUF context. Tensors and their data live in
// its 64 KiB arena and end with the pool, so it must outlive any use of their data.
struct TensorPool {
    struct ggml_context * ctx;
    TensorPool() {
        struct ggml_init_params p = { 1 << 16, NULL, false };
        ctx = ggml_init(p);
    }
    ~TensorPool() { ggml_free(ctx); }
    // Gives a tensor of 4*n bytes. The name matters, because the GGUF calls find tensors by it.
    struct ggml_tensor * f32(const char * name, int64_t n) {
        struct ggml_tensor * t = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, n);
        ggml_set_name(t, name);
        return t;
    }
};

TEST(GgufContext, EmptyContextIsVersionThreeWithDefaultAlignment) {
    GgufCtx c;
    ASSERT_NE(c.ctx, nullptr);
    EXPECT_EQ(gguf_get_version(c.ctx), GGUF_VERSION);
    EXPECT_EQ(gguf_get_alignment(c.ctx), 32u);
    EXPECT_EQ(gguf_get_data_offset(c.ctx), 0u);
    EXPECT_EQ(gguf_get_data(c.ctx), nullptr);
    EXPECT_EQ(gguf_get_n_kv(c.ctx), 0);
    EXPECT_EQ(gguf_get_n_tensors(c.ctx), 0);
    // Lookups report a missing name as -1, which is never a valid index.
    EXPECT_EQ(gguf_find_key(c.ctx, "x"), -1);
    EXPECT_EQ(gguf_find_tensor(c.ctx, "x"), -1);
    // Freeing NULL must do nothing; GgufRead's destructor depends on it after a read that failed.
    gguf_free(nullptr);
}

TEST(GgufContext, TypeNamesFollowTheCodeTable) {
    // Indexed by type code, so the order is fixed: the 64-bit types come after the string and the
    // array. A new code needs its name here, or the loop reads past the end.
    const char * want[] = { "u8", "i8", "u16", "i16", "u32", "i32", "f32", "bool", "str", "arr", "u64", "i64", "f64" };
    for (int t = 0; t < GGUF_TYPE_COUNT; t++) {
        EXPECT_STREQ(gguf_type_name((enum gguf_type) t), want[t]);
    }
}

TEST(GgufContext, EveryScalarSetterStoresItsTypeAndValue) {
    // Each new key is appended, so the order of the calls gives the ids 0 to 11 used below. The
    // unsigned values up to 32 bits do not fit the signed type of the same width, the 64-bit
    // integers do not fit 32 bits, and 0.1 changes if it passes through a float, so storage in a
    // wrong type would show.
    GgufCtx c;
    gguf_set_val_u8(c.ctx, "u8", 200);
    gguf_set_val_i8(c.ctx, "i8", -100);
    gguf_set_val_u16(c.ctx, "u16", 60000);
    gguf_set_val_i16(c.ctx, "i16", -30000);
    gguf_set_val_u32(c.ctx, "u32", 4000000000u);
    gguf_set_val_i32(c.ctx, "i32", -2000000000);
    gguf_set_val_f32(c.ctx, "f32", 1.5f);
    gguf_set_val_u64(c.ctx, "u64", 1ull << 60);
    gguf_set_val_i64(c.ctx, "i64", -(1ll << 60));
    gguf_set_val_f64(c.ctx, "f64", 0.1);
    gguf_set_val_bool(c.ctx, "bool", true);
    gguf_set_val_str(c.ctx, "str", "hello");

    ASSERT_EQ(gguf_get_n_kv(c.ctx), 12);
    // In the order of the setter calls above, not of the type codes.
    const enum gguf_type types[] = {
        GGUF_TYPE_UINT8, GGUF_TYPE_INT8, GGUF_TYPE_UINT16, GGUF_TYPE_INT16, GGUF_TYPE_UINT32, GGUF_TYPE_INT32,
        GGUF_TYPE_FLOAT32, GGUF_TYPE_UINT64, GGUF_TYPE_INT64, GGUF_TYPE_FLOAT64, GGUF_TYPE_BOOL, GGUF_TYPE_STRING,
    };
    for (int i = 0; i < 12; i++) {
        EXPECT_EQ(gguf_get_kv_type(c.ctx, i), types[i]) << i;
    }
    EXPECT_EQ(gguf_get_val_u8(c.ctx, 0), 200);
    EXPECT_EQ(gguf_get_val_i8(c.ctx, 1), -100);
    EXPECT_EQ(gguf_get_val_u16(c.ctx, 2), 60000);
    EXPECT_EQ(gguf_get_val_i16(c.ctx, 3), -30000);
    EXPECT_EQ(gguf_get_val_u32(c.ctx, 4), 4000000000u);
    EXPECT_EQ(gguf_get_val_i32(c.ctx, 5), -2000000000);
    EXPECT_EQ(gguf_get_val_f32(c.ctx, 6), 1.5f);
    EXPECT_EQ(gguf_get_val_u64(c.ctx, 7), 1ull << 60);
    EXPECT_EQ(gguf_get_val_i64(c.ctx, 8), -(1ll << 60));
    EXPECT_EQ(gguf_get_val_f64(c.ctx, 9), 0.1);
    EXPECT_TRUE(gguf_get_val_bool(c.ctx, 10));
    EXPECT_STREQ(gguf_get_val_str(c.ctx, 11), "hello");
    // The raw accessor returns the address of the stored value, which the caller must read with
    // the matching type.
    EXPECT_EQ(*(const uint32_t *) gguf_get_val_data(c.ctx, 4), 4000000000u);
    EXPECT_STREQ(gguf_get_key(c.ctx, 11), "str");
}

TEST(GgufContext, SettingAnExistingKeyReplacesTypeAndValueInPlace) {
    GgufCtx c;
    gguf_set_val_u32(c.ctx, "a", 1);
    const char * texts[] = { "x", "y" };
    // Starts as an array of strings so that the replacement below has to change a value that owns
    // memory into one of another kind.
    gguf_set_arr_str(c.ctx, "b", texts, 2);
    gguf_set_val_u32(c.ctx, "c", 3);

    // The updates run in a different order than the insertions, which would move the ids if a
    // replacement removed the pair and appended it again.
    gguf_set_val_str(c.ctx, "b", "now a string");
    gguf_set_val_f32(c.ctx, "a", 2.5f);
    EXPECT_EQ(gguf_get_n_kv(c.ctx), 3);
    EXPECT_EQ(gguf_find_key(c.ctx, "a"), 0);
    EXPECT_EQ(gguf_get_kv_type(c.ctx, 0), GGUF_TYPE_FLOAT32);
    EXPECT_EQ(gguf_get_val_f32(c.ctx, 0), 2.5f);
    EXPECT_STREQ(gguf_get_val_str(c.ctx, 1), "now a string");
    // The untouched neighbour still has its id and value.
    EXPECT_EQ(gguf_get_val_u32(c.ctx, 2), 3u);
}

TEST(GgufContext, AValueMayBeSetFromItsOwnOldValue) {
    // the replacement is copied before the old value is released
    GgufCtx c;
    gguf_set_val_str(c.ctx, "s", "keep me");
    // The argument points into the very pair that is being replaced.
    gguf_set_val_str(c.ctx, "s", gguf_get_val_str(c.ctx, 0));
    EXPECT_STREQ(gguf_get_val_str(c.ctx, 0), "keep me");

    const int32_t v[] = { 1, 2, 3 };
    gguf_set_arr_data(c.ctx, "a", GGUF_TYPE_INT32, v, 3);
    // Source and target are the same array, and the count shrinks from 3 to 2, so the elements 1
    // and 2 must survive.
    gguf_set_arr_data(c.ctx, "a", GGUF_TYPE_INT32, gguf_get_arr_data(c.ctx, 1), 2);
    EXPECT_EQ(gguf_get_arr_n(c.ctx, 1), 2);
    EXPECT_EQ(((const int32_t *) gguf_get_arr_data(c.ctx, 1))[1], 2);

    const char * texts[] = { "p", "q" };
    gguf_set_arr_str(c.ctx, "t", texts, 2);
    // The old texts are passed in swapped order. Replacing them one by one in place would release
    // "p" when slot 0 takes "q", before slot 1 could copy it.
    const char * again[] = { gguf_get_arr_str(c.ctx, 2, 1), gguf_get_arr_str(c.ctx, 2, 0) };
    gguf_set_arr_str(c.ctx, "t", again, 2);
    EXPECT_STREQ(gguf_get_arr_str(c.ctx, 2, 0), "q");
    EXPECT_STREQ(gguf_get_arr_str(c.ctx, 2, 1), "p");
}

TEST(GgufContext, ArraysCopyTheirElements) {
    GgufCtx c;
    float v[] = { 1, 2, 3 };
    gguf_set_arr_data(c.ctx, "f", GGUF_TYPE_FLOAT32, v, 3);
    // Changing the source after the call would show through if the context had kept the pointer.
    v[0] = 9;
    std::string text = "abc";
    const char * texts[] = { text.c_str(), "" };
    gguf_set_arr_str(c.ctx, "s", texts, 2);
    // Overwrites the buffer that texts[0] points to; the stored string must remain "abc".
    text[0] = 'z';
    // With a count of 0 there is nothing to read, so NULL is accepted as data.
    gguf_set_arr_data(c.ctx, "empty", GGUF_TYPE_UINT8, NULL, 0);

    EXPECT_EQ(gguf_get_arr_type(c.ctx, 0), GGUF_TYPE_FLOAT32);
    EXPECT_EQ(((const float *) gguf_get_arr_data(c.ctx, 0))[0], 1.0f);
    EXPECT_EQ(gguf_get_arr_type(c.ctx, 1), GGUF_TYPE_STRING);
    EXPECT_STREQ(gguf_get_arr_str(c.ctx, 1, 0), "abc");
    EXPECT_STREQ(gguf_get_arr_str(c.ctx, 1, 1), "");
    EXPECT_EQ(gguf_get_arr_n(c.ctx, 2), 0);
}

TEST(GgufContext, SetKvCopiesEveryPairInOrder) {
    GgufCtx src;
    // One pair of each kind that a copy has to handle: a string, a scalar, an array of strings and
    // a packed array of numbers.
    gguf_set_val_str(src.ctx, "name", "m");
    gguf_set_val_bool(src.ctx, "flag", false);
    const char * texts[] = { "a", "bc" };
    gguf_set_arr_str(src.ctx, "tokens", texts, 2);
    const double d[] = { 0.5, -0.5 };
    gguf_set_arr_data(src.ctx, "scores", GGUF_TYPE_FLOAT64, d, 2);

    GgufCtx dst;
    gguf_set_val_u32(dst.ctx, "flag", 7); // exists: keeps its place, takes the new value
    gguf_set_kv(dst.ctx, src.ctx);
    // Four and not five, as "flag" is in both contexts. The order becomes flag, name, tokens,
    // scores.
    ASSERT_EQ(gguf_get_n_kv(dst.ctx), 4);
    EXPECT_STREQ(gguf_get_key(dst.ctx, 0), "flag");
    EXPECT_EQ(gguf_get_kv_type(dst.ctx, 0), GGUF_TYPE_BOOL);
    EXPECT_FALSE(gguf_get_val_bool(dst.ctx, 0));
    // Looked up by key, since ids differ between the contexts: "name" is 0 in src and 1 in dst.
    EXPECT_STREQ(gguf_get_val_str(dst.ctx, gguf_find_key(dst.ctx, "name")), "m");
    const int tokens = gguf_find_key(dst.ctx, "tokens");
    EXPECT_STREQ(gguf_get_arr_str(dst.ctx, tokens, 1), "bc");
    const int scores = gguf_find_key(dst.ctx, "scores");
    EXPECT_EQ(gguf_get_arr_type(dst.ctx, scores), GGUF_TYPE_FLOAT64);
    EXPECT_EQ(((const double *) gguf_get_arr_data(dst.ctx, scores))[1], -0.5);
    // the copy owns its texts
    EXPECT_NE(gguf_get_arr_str(dst.ctx, tokens, 0), gguf_get_arr_str(src.ctx, 2, 0));
}

TEST(GgufContext, TensorOffsetsFollowPaddedSizes) {
    GgufCtx c;
    TensorPool pool;
    gguf_add_tensor(c.ctx, pool.f32("a", 10));
    gguf_add_tensor(c.ctx, pool.f32("b", 20));
    gguf_add_tensor(c.ctx, pool.f32("c", 30));
    ASSERT_EQ(gguf_get_n_tensors(c.ctx), 3);
    // Each tensor starts after the padded size of the one before. With the alignment of 32, a's 40
    // bytes take 64 and b's 80 bytes take 96, so c starts at 64 + 96 = 160.
    EXPECT_EQ(gguf_get_tensor_offset(c.ctx, 0), 0u);
    EXPECT_EQ(gguf_get_tensor_offset(c.ctx, 1), 64u);
    EXPECT_EQ(gguf_get_tensor_offset(c.ctx, 2), 160u);
    EXPECT_STREQ(gguf_get_tensor_name(c.ctx, 2), "c");
    EXPECT_EQ(gguf_find_tensor(c.ctx, "b"), 1);

    // a larger first tensor moves everything behind it
    gguf_set_tensor_data(c.ctx, "a", NULL, 100);
    // a now has 100 bytes, padded to 128, and c follows at 128 + 96 = 224. The data pointer may be
    // NULL here, as only the size counts for offsets.
    EXPECT_EQ(gguf_get_tensor_offset(c.ctx, 0), 0u);
    EXPECT_EQ(gguf_get_tensor_offset(c.ctx, 1), 128u);
    EXPECT_EQ(gguf_get_tensor_offset(c.ctx, 2), 224u);

    // As F16, b would need 40 bytes and c could start at 128 + 64 = 192, but the type change
    // leaves the recorded layout alone. A caller that wants the new layout has to pass the new
    // size to gguf_set_tensor_data.
    gguf_set_tensor_type(c.ctx, "b", GGML_TYPE_F16);
    EXPECT_EQ(gguf_get_tensor_type(c.ctx, 1), GGML_TYPE_F16);
    EXPECT_EQ(gguf_get_tensor_offset(c.ctx, 2), 224u); // only set_tensor_data moves offsets
}

TEST(GgufContext, TensorDescriptionsDropTrailingUnitExtents) {
    GgufCtx c;
    TensorPool pool;
    // Created with four dimensions, of which the last two are 1.
    struct ggml_tensor * t = ggml_new_tensor_4d(pool.ctx, GGML_TYPE_F32, 4, 3, 1, 1);
    ggml_set_name(t, "m");
    gguf_add_tensor(c.ctx, t);
    // The count comes from the extents, not from the call that made the tensor: the last one above
    // 1 is the second. The dropped extents still read as 1, so products over ne stay right.
    EXPECT_EQ(c.ctx->infos[0].n_dims, 2u);
    EXPECT_EQ(c.ctx->infos[0].ne[1], 3u);
    EXPECT_EQ(c.ctx->infos[0].ne[2], 1u);
    // 4*3 floats of 4 bytes, without padding.
    EXPECT_EQ(c.ctx->infos[0].size, 48u);
    // The description refers to the tensor's own data instead of copying it, so the tensor must
    // stay alive as long as that data is needed.
    EXPECT_EQ(c.ctx->infos[0].data, t->data);
}

// ---------------------------------------------------------------------------
// Misuse is fatal, with the text of the broken check.

struct Misuse {
    // Printed when the case fails, to tell the table's rows apart.
    const char * name;
    // Captureless lambdas convert to this plain function pointer; everything they need comes
    // through ctx.
    void (*call)(struct gguf_context * ctx);
    // A regular expression, so brackets of the check's source text are escaped. It is searched for
    // after the assertion prefix and may start in the middle of the condition.
    const char * text;
};

TEST(GgufContextDeathTest, MisuseStopsWithTheCheckText) {
    // The rows rely on the context built in the loop below: id 0 is a u32, id 1 a string, id 2 an
    // array of u8, and there are no tensors. Hence 3 is the first key id out of range, even tensor
    // index 0 is refused, and the array "z" added by one row gets id 3. Changing that setup means
    // going through the ids here.
    static const Misuse cases[] = {
        { "key below range", [](struct gguf_context * c) { gguf_get_key(c, -1); }, "key_id >= 0 && key_id < gguf_get_n_kv\\(ctx\\)" },
        { "key above range", [](struct gguf_context * c) { gguf_get_kv_type(c, 3); }, "key_id >= 0 && key_id < gguf_get_n_kv\\(ctx\\)" },
        { "u8 of a u32", [](struct gguf_context * c) { gguf_get_val_u8(c, 0); }, "ctx->kv\\[key_id\\].type == GGUF_TYPE_UINT8" },
        { "i8", [](struct gguf_context * c) { gguf_get_val_i8(c, 0); }, "ctx->kv\\[key_id\\].type == GGUF_TYPE_INT8" },
        { "u16", [](struct gguf_context * c) { gguf_get_val_u16(c, 0); }, "ctx->kv\\[key_id\\].type == GGUF_TYPE_UINT16" },
        { "i16", [](struct gguf_context * c) { gguf_get_val_i16(c, 0); }, "ctx->kv\\[key_id\\].type == GGUF_TYPE_INT16" },
        { "u32 of a string", [](struct gguf_context * c) { gguf_get_val_u32(c, 1); }, "ctx->kv\\[key_id\\].type == GGUF_TYPE_UINT32" },
        { "i32", [](struct gguf_context * c) { gguf_get_val_i32(c, 0); }, "ctx->kv\\[key_id\\].type == GGUF_TYPE_INT32" },
        { "f32", [](struct gguf_context * c) { gguf_get_val_f32(c, 0); }, "ctx->kv\\[key_id\\].type == GGUF_TYPE_FLOAT32" },
        { "u64", [](struct gguf_context * c) { gguf_get_val_u64(c, 0); }, "ctx->kv\\[key_id\\].type == GGUF_TYPE_UINT64" },
        { "i64", [](struct gguf_context * c) { gguf_get_val_i64(c, 0); }, "ctx->kv\\[key_id\\].type == GGUF_TYPE_INT64" },
        { "f64", [](struct gguf_context * c) { gguf_get_val_f64(c, 0); }, "ctx->kv\\[key_id\\].type == GGUF_TYPE_FLOAT64" },
        { "bool", [](struct gguf_context * c) { gguf_get_val_bool(c, 0); }, "ctx->kv\\[key_id\\].type == GGUF_TYPE_BOOL" },
        { "str", [](struct gguf_context * c) { gguf_get_val_str(c, 0); }, "ctx->kv\\[key_id\\].type == GGUF_TYPE_STRING" },
        { "data of array", [](struct gguf_context * c) { gguf_get_val_data(c, 2); }, "ctx->kv\\[key_id\\].type != GGUF_TYPE_ARRAY" },
        { "data of string", [](struct gguf_context * c) { gguf_get_val_data(c, 1); }, "ctx->kv\\[key_id\\].type != GGUF_TYPE_STRING" },
        { "arr type of scalar", [](struct gguf_context * c) { gguf_get_arr_type(c, 0); }, "ctx->kv\\[key_id\\].type == GGUF_TYPE_ARRAY" },
        { "arr n of scalar", [](struct gguf_context * c) { gguf_get_arr_n(c, 0); }, "ctx->kv\\[key_id\\].type == GGUF_TYPE_ARRAY" },
        { "arr data of scalar", [](struct gguf_context * c) { gguf_get_arr_data(c, 1); }, "ctx->kv\\[key_id\\].type == GGUF_TYPE_ARRAY" },
        { "arr str of numbers", [](struct gguf_context * c) { gguf_get_arr_str(c, 2, 0); }, "value.arr.type == GGUF_TYPE_STRING" },
        { "arr str past end", [](struct gguf_context * c) { gguf_set_arr_str(c, "z", NULL, 0); gguf_get_arr_str(c, 3, 0); }, "i >= 0 && i < gguf_get_arr_n" },
        { "tensor index", [](struct gguf_context * c) { gguf_get_tensor_name(c, 0); }, "i >= 0 && i < gguf_get_n_tensors\\(ctx\\)" },
        { "tensor offset", [](struct gguf_context * c) { gguf_get_tensor_offset(c, -1); }, "i >= 0 && i < gguf_get_n_tensors\\(ctx\\)" },
        { "tensor type", [](struct gguf_context * c) { gguf_get_tensor_type(c, 1); }, "i >= 0 && i < gguf_get_n_tensors\\(ctx\\)" },
        { "set type of unknown", [](struct gguf_context * c) { gguf_set_tensor_type(c, "t", GGML_TYPE_F16); }, "false && \"tensor not found\"" },
        { "set data of unknown", [](struct gguf_context * c) { gguf_set_tensor_data(c, "t", NULL, 0); }, "false && \"tensor not found\"" },
        { "packed string array", [](struct gguf_context * c) { gguf_set_arr_data(c, "x", GGUF_TYPE_STRING, NULL, 0); }, "gguf_type_is_packed\\(type\\)" },
        { "packed array of arrays", [](struct gguf_context * c) { gguf_set_arr_data(c, "x", GGUF_TYPE_ARRAY, NULL, 0); }, "gguf_type_is_packed\\(type\\)" },
        { "packed type 13", [](struct gguf_context * c) { gguf_set_arr_data(c, "x", GGUF_TYPE_COUNT, NULL, 0); }, "gguf_type_is_packed\\(type\\)" },
    };
    for (const Misuse & m : cases) {
        // The statement runs in a child process that is expected to die, so the context is built
        // afresh for each row and never freed. A comma outside parentheses would split the macro's
        // arguments, which also limits how the array in it can be initialized.
        EXPECT_DEATH({
            qv_no_debugger();
            struct gguf_context * ctx = gguf_init_empty();
            gguf_set_val_u32(ctx, "u", 1);
            gguf_set_val_str(ctx, "s", "t");
            const uint8_t v[] = { 1 };
            gguf_set_arr_data(ctx, "a", GGUF_TYPE_UINT8, v, 1);
            m.call(ctx);
        }, std::string("GGML_ASSERT: .*: .*") + m.text) << m.name;
    }
}

TEST(GgufContextDeathTest, NestedArraysAndInvalidTypesStopTheCopyAndTheWriter) {
    // The copy has a message of its own for nested arrays, while the size computation reports both
    // kinds of damage as an invalid type.
    const char * nested = "false && \"nested arrays not supported\"";
    const char * invalid = "false && \"invalid type\"";
    // The setter refuses GGUF_TYPE_ARRAY as an element type, so the field is changed directly
    // after a valid call. The array is empty, which shows that the type alone is fatal, without
    // any element to copy.
    EXPECT_DEATH({
        qv_no_debugger();
        struct gguf_context * src = gguf_init_empty();
        gguf_set_arr_data(src, "a", GGUF_TYPE_UINT8, NULL, 0);
        src->kv[0].value.arr.type = GGUF_TYPE_ARRAY;
        gguf_set_kv(gguf_init_empty(), src);
    }, nested);
    // GGUF_TYPE_COUNT is no type of a value, and the copy stops on it instead of passing over the
    // pair.
    EXPECT_DEATH({
        qv_no_debugger();
        struct gguf_context * src = gguf_init_empty();
        gguf_set_val_u8(src, "a", 0);
        src->kv[0].type = GGUF_TYPE_COUNT;
        gguf_set_kv(gguf_init_empty(), src);
    }, invalid);
    // The same nested array, now given to gguf_get_meta_size, which has to walk all pairs to add
    // up their sizes.
    EXPECT_DEATH({
        qv_no_debugger();
        struct gguf_context * src = gguf_init_empty();
        gguf_set_arr_data(src, "a", GGUF_TYPE_UINT8, NULL, 0);
        src->kv[0].value.arr.type = GGUF_TYPE_ARRAY;
        gguf_get_meta_size(src);
    }, invalid);
    // The invalid scalar type on the same path.
    EXPECT_DEATH({
        qv_no_debugger();
        struct gguf_context * src = gguf_init_empty();
        gguf_set_val_u8(src, "a", 0);
        src->kv[0].type = GGUF_TYPE_COUNT;
        gguf_get_meta_size(src);
    }, invalid);
}

TEST(GgufContext, CodesAboveTheTableAreSkippedByTheCopy) {
    GgufCtx src;
    gguf_set_val_u8(src.ctx, "odd", 0);
    gguf_set_val_u8(src.ctx, "kept", 5);
    // 14 lies one above GGUF_TYPE_COUNT, which is 13. Unlike that code, which is fatal in the test
    // above, it is passed over silently.
    src.ctx->kv[0].type = (enum gguf_type) 14;
    GgufCtx dst;
    gguf_set_kv(dst.ctx, src.ctx);
    // Only the pair with a known type arrives, and it takes id 0 because the skipped one leaves no
    // gap.
    ASSERT_EQ(gguf_get_n_kv(dst.ctx), 1);
    EXPECT_STREQ(gguf_get_key(dst.ctx, 0), "kept");
    // and the writer gives them their key and code only: 24 + (8 + 3 + 4) + (8 + 4 + 4 + 1) = 56 -> 64
    EXPECT_EQ(gguf_get_meta_size(src.ctx), 64u);
}

} // namespace
