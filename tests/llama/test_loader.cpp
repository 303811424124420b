// The GGUF model loader: metadata, typed reads with overrides, tensor
// creation with shape checks, and refusal of damaged files.

#include "llama-impl.h"
#include "llama-loader.h"
#include "model-factory.h"
#include "errors.h"
#include "log-capture.h"
#include "shared-files.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

namespace {

std::string write_model(const qv_model_config & cfg, const char * stem = "model.gguf") {
    const std::string path = qv_temp_path(stem);
    EXPECT_TRUE(qv_write_model(path, cfg));
    return path;
}

// The tag says which value field is meant, so the tag and the field must be set together. Zeroing
// first matters because an entry with an empty key ends an override list.
llama_model_kv_override ov_int(const char * key, int64_t v) {
    llama_model_kv_override o = {};
    strcpy(o.key, key);
    o.tag = LLAMA_KV_OVERRIDE_INT;
    o.int_value = v;
    return o;
}

llama_model_kv_override ov_float(const char * key, double v) {
    llama_model_kv_override o = {};
    strcpy(o.key, key);
    o.tag = LLAMA_KV_OVERRIDE_FLOAT;
    o.float_value = v;
    return o;
}

llama_model_kv_override ov_bool(const char * key, bool v) {
    llama_model_kv_override o = {};
    strcpy(o.key, key);
    o.tag = LLAMA_KV_OVERRIDE_BOOL;
    o.bool_value = v;
    return o;
}

} // namespace

TEST(ModelLoader, ReadsTheRealModelsMetadataOnly) {
    captured_log log;
    llama_model_loader ml(qv_stories_path(), true, nullptr);
    EXPECT_EQ(ml.n_kv, 18);
    EXPECT_EQ(ml.n_tensors, 48);
    EXPECT_EQ(ml.fver, GGUF_FILE_VERSION_V3);
    EXPECT_EQ(ml.get_arch(), LLM_ARCH_LLAMA);
    EXPECT_EQ(ml.ftype, LLAMA_FTYPE_ALL_F32); // stated by general.file_type
    // All weights are 4-byte floats, so the byte total is four times the element count and stays
    // below the file size, which also holds the metadata.
    EXPECT_EQ(ml.n_bytes % 4, 0u);
    EXPECT_EQ((size_t) ml.n_elements * 4, ml.n_bytes);
    EXPECT_LT(ml.n_bytes, ml.file.size);
    // The whole text is compared, so any further log line from the constructor fails the test.
    EXPECT_EQ(log.text(), "llama_model_loader: loaded meta data with 18 key-value pairs and 48 tensors from " + qv_stories_path() +
                            " (version GGUF V3 (latest))\n");
    EXPECT_EQ(ml.mapping, nullptr);
    // no tensor data was read: the records have none
    EXPECT_EQ(ml.get_tensor_meta("token_embd.weight")->data, nullptr);

    const size_t offs = ml.file_offset("output.weight");
    // Tensor offsets in the container count from the data section, while file_offset counts from
    // the start of the file: a section at 1024 and a tensor offset of 256 would give 1280.
    EXPECT_EQ(offs, gguf_get_data_offset(ml.ctx_gguf) +
                        gguf_get_tensor_offset(ml.ctx_gguf, gguf_find_tensor(ml.ctx_gguf, "output.weight")));
    EXPECT_EQ(error_of([&] { ml.file_offset("nope"); }), "file_offset: tensor 'nope' not found in the file");
}

TEST(ModelLoader, VersionNames) {
    EXPECT_STREQ(llama_file_version_name(GGUF_FILE_VERSION_V1), "GGUF V1 (support until nov 2023)");
    EXPECT_STREQ(llama_file_version_name(GGUF_FILE_VERSION_V2), "GGUF V2");
    EXPECT_STREQ(llama_file_version_name(GGUF_FILE_VERSION_V3), "GGUF V3 (latest)");
    EXPECT_STREQ(llama_file_version_name(7), "unknown");
}

TEST(ModelLoader, OverridesTable) {
    qv_model_config cfg;
    const std::string path = write_model(cfg);

    // The empty entry at the end stops the search, so the list needs it: the loader is given no
    // length.
    const llama_model_kv_override ovs[] = {
        ov_int("llama.context_length", 4294967297LL), // cut to 32 bits: 1
        ov_int("llama.context_length", 999),          // a repeated key: the first wins
        ov_float("llama.attention.layer_norm_rms_epsilon", 0.25),
        ov_bool("llama.rope.scaling.finetuned", true), // the file lacks this key
        ov_int("llama.attention.layer_norm_epsilon", 5), // absent key, not asked for
        ov_int("llama.rope.freq_base", 3),            // wrong tag for a float key
        llama_model_kv_override{},
    };
    captured_log log;
    llama_model_loader ml(path, false, ovs);

    uint32_t n_ctx = 0;
    float eps = 0.0f;
    bool finetuned = false;
    float freq_base = 0.0f;
    // Overrides are applied as each key is read, and the value is printed to stdout while the rest
    // of the message goes to the log. The capture therefore has to surround the get_key calls.
    testing::internal::CaptureStdout();
    EXPECT_TRUE(ml.get_key(LLM_KV_CONTEXT_LENGTH, n_ctx));
    EXPECT_TRUE(ml.get_key(LLM_KV_ATTENTION_LAYERNORM_RMS_EPS, eps));
    // The key is absent from the file, yet the override supplies it, so even an optional read
    // returns true.
    EXPECT_TRUE(ml.get_key(LLM_KV_ROPE_SCALING_FINETUNED, finetuned, false));
    const std::string out = testing::internal::GetCapturedStdout();
    // 4294967297 is 2^32 + 1, so keeping the low 32 bits leaves 1. The second entry for the key,
    // 999, is not used.
    EXPECT_EQ(n_ctx, 1u);
    EXPECT_EQ(eps, 0.25f);
    EXPECT_TRUE(finetuned);
    // The printed number is the full 64-bit override, before it is cut to 32 bits. The
    // layer_norm_epsilon entry leaves no line because nothing read that key.
    EXPECT_EQ(out, "4294967297\n0.250000\ntrue\n");
    EXPECT_NE(log.text().find("validate_override: Using metadata override (  int) 'llama.context_length' = "), std::string::npos);
    EXPECT_NE(log.text().find("validate_override: Using metadata override ( bool) 'llama.rope.scaling.finetuned' = "),
              std::string::npos);

    // the file has no freq_base: the ignored override leaves the key missing
    EXPECT_FALSE(ml.get_key(LLM_KV_ROPE_FREQ_BASE, freq_base, false));
    EXPECT_NE(log.text().find("validate_override: Warning: Bad metadata override type for key 'llama.rope.freq_base', "
                            "expected float but got int\n"),
              std::string::npos);
}

TEST(ModelLoader, WrongTypeOverrideFallsBackToTheFilesValue) {
    qv_model_config cfg;
    cfg.norm_rms_eps = 0.125f;
    const std::string path = write_model(cfg);
    // The file has this key, so the ignored integer override leaves the stored value in force,
    // unlike the missing freq_base key in OverridesTable.
    const llama_model_kv_override ovs[] = { ov_int("llama.attention.layer_norm_rms_epsilon", 2), llama_model_kv_override{} };
    captured_log log;
    llama_model_loader ml(path, false, ovs);
    float eps = 0.0f;
    EXPECT_TRUE(ml.get_key(LLM_KV_ATTENTION_LAYERNORM_RMS_EPS, eps));
    EXPECT_EQ(eps, 0.125f);
    EXPECT_NE(log.text().find("expected float but got int\n"), std::string::npos);
}

TEST(ModelLoader, StringOverridesAreRefusedAndEmptyArraysIgnored) {
    const std::string path = write_model(qv_model_config());
    // The empty first entry ends the list at once, so the 7 behind it is never seen and the file's
    // 64 is read.
    llama_model_kv_override first_empty[] = { llama_model_kv_override{}, ov_int("llama.context_length", 7) };
    {
        llama_model_loader ml(path, false, first_empty);
        uint32_t n_ctx = 0;
        ml.get_key(LLM_KV_CONTEXT_LENGTH, n_ctx);
        EXPECT_EQ(n_ctx, 64u);
    }
    const llama_model_kv_override on_name[] = { ov_int("general.name", 1), llama_model_kv_override{} };
    llama_model_loader ml(path, false, on_name);
    std::string name;
    // The false argument only forgives a missing key; an override aimed at a string still throws.
    EXPECT_EQ(error_of([&] { ml.get_key(LLM_KV_GENERAL_NAME, name, false); }),
              "Unsupported attempt to override string type for metadata key general.name\n");
    // an override of the architecture key makes the loader itself fail
    const llama_model_kv_override on_arch[] = { ov_bool("general.architecture", true), llama_model_kv_override{} };
    EXPECT_EQ(error_of([&] { llama_model_loader bad(path, false, on_arch); }),
              "Unsupported attempt to override string type for metadata key general.architecture\n");
}

TEST(ModelLoader, KeysMustBeThereWithTheirExactType) {
    qv_model_config cfg;
    cfg.omit_keys = { "llama.block_count" };
    // The integers would fit in u32; only the stored types differ, which shows that get_key
    // converts nothing, not even an i32 of 64.
    cfg.edit_meta = [](gguf_context * ctx) {
        gguf_set_val_i32(ctx, "llama.context_length", 64);
        gguf_set_val_u64(ctx, "llama.embedding_length", 32);
        gguf_set_val_f64(ctx, "llama.attention.layer_norm_rms_epsilon", 1e-5);
    };
    const std::string path = write_model(cfg);
    llama_model_loader ml(path, false, nullptr);

    uint32_t u = 0;
    float f = 0.0f;
    EXPECT_EQ(error_of([&] { ml.get_key(LLM_KV_CONTEXT_LENGTH, u); }),
              "key llama.context_length has wrong type i32 but expected type u32");
    EXPECT_EQ(error_of([&] { ml.get_key(LLM_KV_EMBEDDING_LENGTH, u); }),
              "key llama.embedding_length has wrong type u64 but expected type u32");
    EXPECT_EQ(error_of([&] { ml.get_key(LLM_KV_ATTENTION_LAYERNORM_RMS_EPS, f); }),
              "key llama.attention.layer_norm_rms_epsilon has wrong type f64 but expected type f32");
    EXPECT_EQ(error_of([&] { ml.get_key(LLM_KV_BLOCK_COUNT, u); }), "key not found in model: llama.block_count");
    EXPECT_FALSE(ml.get_key(LLM_KV_BLOCK_COUNT, u, false));
    // get_arr_n yields only the length of an array, so a string key is a type error; for the token
    // list the length is the vocabulary size.
    EXPECT_EQ(error_of([&] { ml.get_arr_n(LLM_KV_GENERAL_NAME, u); }),
              "key general.name has wrong type str but expected type arr");
    EXPECT_TRUE(ml.get_arr_n(LLM_KV_TOKENIZER_LIST, u));
    EXPECT_EQ(u, qv_vocab_size(cfg));
}

TEST(ModelLoader, CreateTensorChecksShapes) {
    qv_model_config cfg;
    const std::string path = write_model(cfg);
    const int64_t V = qv_vocab_size(cfg);
    llama_model_loader ml(path, false, nullptr);

    // Room for eight headers and no data, so the created tensors have null data.
    struct ggml_init_params params = { 8 * ggml_tensor_overhead(), NULL, true };
    struct ggml_context * ctx = ggml_init(params);

    // only the listed extents are compared
    struct ggml_tensor * t = ml.create_tensor(ctx, "token_embd.weight", { 32 }, GGML_BACKEND_CPU);
    ASSERT_NE(t, nullptr);
    EXPECT_STREQ(t->name, "token_embd.weight");
    EXPECT_EQ(t->ne[1], V);
    EXPECT_EQ(t->data, nullptr);
    EXPECT_EQ(ml.n_created, 1);

    // The second extent is one too large. The message lists just the two extents asked for but all
    // four of the file's, each padded to five characters.
    EXPECT_EQ(error_of([&] { ml.create_tensor(ctx, "output.weight", { 32, V + 1 }, GGML_BACKEND_CPU); }),
              format("create_tensor: tensor 'output.weight' has wrong shape; expected    32, %5d, got    32, %5d,     1,     1",
                     (int) V + 1, (int) V));
    EXPECT_EQ(error_of([&] { ml.create_tensor(ctx, "blk.9.attn_q.weight", { 32, 32 }, GGML_BACKEND_CPU); }),
              "create_tensor: tensor 'blk.9.attn_q.weight' not found");
    EXPECT_EQ(ml.create_tensor(ctx, "blk.9.attn_q.weight", { 32, 32 }, GGML_BACKEND_CPU, false), nullptr);
    EXPECT_EQ(error_of([&] { ml.create_tensor(ctx, "output_norm.weight", { 32 }, GGML_BACKEND_GPU_SPLIT); }),
              "create_tensor: 1-dimensional tensor 'output_norm.weight' cannot be split on the GPU");
    // None of the refused calls above raised the count, which is why done_getting_tensors reports
    // 1 against the file's total.
    EXPECT_EQ(ml.n_created, 1);

    const std::string want = format("done_getting_tensors: wrong number of tensors; expected %d, got 1", ml.n_tensors);
    EXPECT_EQ(error_of([&] { ml.done_getting_tensors(); }), want);
    ggml_free(ctx);
}

TEST(ModelLoader, ShapeTextsAndValueTexts) {
    // Each extent is padded to width five, so 4096 gains a space and 32001 fills the field.
    EXPECT_EQ(llama_format_tensor_shape(std::vector<int64_t>{ 4096, 32001 }), " 4096, 32001");
    EXPECT_EQ(llama_format_tensor_shape(std::vector<int64_t>{ 7 }), "    7");
    EXPECT_THROW(llama_format_tensor_shape(std::vector<int64_t>{}), std::out_of_range);

    const uint8_t  u8[]  = { 0, 255 };
    const int16_t  i16[] = { -5 };
    const uint64_t u64[] = { 18446744073709551615ull };
    const float    f32[] = { 1.5f };
    const double   f64[] = { -0.25 };
    const bool     b[]   = { false, true };
    // The last argument is an index, not a count: 1 picks the second value, 255.
    EXPECT_EQ(gguf_data_to_str(GGUF_TYPE_UINT8, u8, 1), "255");
    EXPECT_EQ(gguf_data_to_str(GGUF_TYPE_INT16, i16, 0), "-5");
    // 2^64 - 1 would print as -1 if it passed through a signed type.
    EXPECT_EQ(gguf_data_to_str(GGUF_TYPE_UINT64, u64, 0), "18446744073709551615");
    EXPECT_EQ(gguf_data_to_str(GGUF_TYPE_FLOAT32, f32, 0), "1.500000");
    EXPECT_EQ(gguf_data_to_str(GGUF_TYPE_FLOAT64, f64, 0), "-0.250000");
    EXPECT_EQ(gguf_data_to_str(GGUF_TYPE_BOOL, b, 1), "true");
    // Strings have no text form here; the result names the type's number, which is 8 for
    // GGUF_TYPE_STRING.
    EXPECT_EQ(gguf_data_to_str(GGUF_TYPE_STRING, b, 0), "unknown type 8");
}

TEST(ModelLoader, FileTypeIsReadOrGuessed) {
    qv_model_config cfg;
    cfg.wtype = GGML_TYPE_Q8_0;
    {
        llama_model_loader ml(write_model(cfg), false, nullptr);
        EXPECT_EQ(ml.ftype, LLAMA_FTYPE_MOSTLY_Q8_0);
    }
    cfg.write_file_type = false;
    {
        llama_model_loader ml(write_model(cfg), false, nullptr);
        // Without the stated file type the loader derives one from the weights and combines it
        // with the GUESSED flag; that flag is what adds the "(guessed)" suffix to the name.
        EXPECT_EQ(ml.ftype, LLAMA_FTYPE_MOSTLY_Q8_0 | LLAMA_FTYPE_GUESSED);
        EXPECT_EQ(llama_model_ftype_name(ml.ftype), "Q8_0 (guessed)");
    }
    cfg.wtype = GGML_TYPE_F16;
    {
        llama_model_loader ml(write_model(cfg), false, nullptr);
        EXPECT_EQ(ml.ftype, LLAMA_FTYPE_MOSTLY_F16 | LLAMA_FTYPE_GUESSED);
    }
}

TEST(ModelLoader, MissingArchitectureLoadsAsUnknown) {
    qv_model_config cfg;
    cfg.omit_keys = { "general.architecture" };
    llama_model_loader ml(write_model(cfg), false, nullptr);
    // A missing architecture does not throw, unlike an override on that same key; get_arch reports
    // the unknown value and the name is empty.
    EXPECT_EQ(ml.get_arch(), LLM_ARCH_UNKNOWN);
    EXPECT_EQ(ml.get_arch_name(), "");
}

TEST(ModelLoader, DamagedFilesFailCleanly) {
    const std::string path = write_model(qv_model_config());
    const size_t size = qv_file_size(path);
    std::string last_tensor;
    size_t data_offset = 0;
    {
        // This loader lives in its own block so that it is gone before the file is resized.
        llama_model_loader ml(path, false, nullptr);
        last_tensor = ml.get_tensor_name(ml.n_tensors - 1);
        data_offset = gguf_get_data_offset(ml.ctx_gguf);
    }

    // one byte short: the last tensor reaches past the end
    ASSERT_TRUE(qv_resize_file(path, size - 1));
    const std::string err = error_of([&] { llama_model_loader ml(path, true, nullptr); });
    // rfind with position 0 only looks at the start, so a result of 0 means err begins with this
    // text.
    EXPECT_EQ(err.rfind("llama_model_loader: tensor '" + last_tensor + "' data is not within the file bounds", 0), 0u) << err;

    // no data section at all: the first tensor is already outside
    ASSERT_TRUE(qv_resize_file(path, data_offset));
    EXPECT_NE(error_of([&] { llama_model_loader ml(path, true, nullptr); }).find("tensor 'token_embd.weight' data is not within"),
              std::string::npos);

    // cut inside the metadata: the container itself cannot be read
    ASSERT_TRUE(qv_resize_file(path, 100));
    testing::internal::CaptureStderr();
    EXPECT_EQ(error_of([&] { llama_model_loader ml(path, true, nullptr); }),
              "llama_model_loader: failed to load model from " + path + "\n");
    testing::internal::GetCapturedStderr();
}

TEST(ModelLoader, RepeatedTensorNamesAreRefused) {
    gguf_context * ctx = gguf_init_empty();
    gguf_set_val_str(ctx, "general.architecture", "llama");
    struct ggml_init_params params = { 4 * ggml_tensor_overhead(), NULL, true };
    struct ggml_context * meta = ggml_init(params);
    // Both tensors share this buffer, which must live until gguf_write_to_file has written the
    // bytes; the metadata context was made without data memory.
    std::vector<float> data(8, 0.0f);
    for (int i = 0; i < 2; i++) {
        struct ggml_tensor * t = ggml_new_tensor_1d(meta, GGML_TYPE_F32, 8);
        ggml_set_name(t, "twice.weight");
        t->data = data.data();
        gguf_add_tensor(ctx, t);
    }
    const std::string path = qv_temp_path("twice.gguf");
    gguf_write_to_file(ctx, path.c_str(), false);
    gguf_free(ctx);
    ggml_free(meta);

    // The repeated name passes through gguf_add_tensor and the writer, so the loader's constructor
    // is what has to refuse it.
    EXPECT_EQ(error_of([&] { llama_model_loader ml(path, false, nullptr); }),
              "llama_model_loader: tensor 'twice.weight' appears more than once in the file");
}
