// The reader on a real model file: a small trained llama model in F32.

#include "gguf.h"
#include "shared-files.h"

#include <gtest/gtest.h>

#include <string.h>
#include <sys/stat.h>

#include <string>

namespace {

// Filled during static initialization, before either test runs. Both tests open this same path,
// and the size and byte checks compare against this same file.
const std::string kModel = qv_stories_path();

TEST(GgufModelFile, ReadsEveryPairAndTensorOfTheModel) {
    struct ggml_context * data = nullptr;
    // With no_alloc false and a context pointer, the reader also loads the data section and
    // creates a ggml context that must be released separately.
    struct gguf_init_params p = { false, &data };
    struct gguf_context * ctx = gguf_init_from_file(kModel.c_str(), p);
    ASSERT_NE(ctx, nullptr);

    EXPECT_EQ(gguf_get_version(ctx), 3);
    EXPECT_EQ(gguf_get_n_kv(ctx), 18);
    ASSERT_EQ(gguf_get_n_tensors(ctx), 48);
    const int arch = gguf_find_key(ctx, "general.architecture");
    ASSERT_GE(arch, 0);
    EXPECT_STREQ(gguf_get_val_str(ctx, arch), "llama");
    const int tokens = gguf_find_key(ctx, "tokenizer.ggml.tokens");
    ASSERT_GE(tokens, 0);
    // The 512 tokens must agree with ne[1] of the embedding tensor checked further down, which has
    // one row per token.
    ASSERT_EQ(gguf_get_arr_n(ctx, tokens), 512);
    EXPECT_STREQ(gguf_get_arr_str(ctx, tokens, 1), "<s>");
    EXPECT_STREQ(gguf_get_arr_str(ctx, tokens, 3), "<0x00>");

    // every tensor is F32 and lies inside the file
    struct stat st;
    ASSERT_EQ(stat(kModel.c_str(), &st), 0);
    size_t bytes = 0;
    for (int i = 0; i < gguf_get_n_tensors(ctx); i++) {
        EXPECT_EQ(gguf_get_tensor_type(ctx, i), GGML_TYPE_F32) << gguf_get_tensor_name(ctx, i);
        struct ggml_tensor * t = ggml_get_tensor(data, gguf_get_tensor_name(ctx, i));
        ASSERT_NE(t, nullptr);
        // Tensor offsets count from the start of the data section, so each tensor must view the
        // loaded block in place instead of holding a copy.
        EXPECT_EQ((char *) t->data, (char *) gguf_get_data(ctx) + gguf_get_tensor_offset(ctx, i));
        // The file position of a tensor's last byte needs the data offset as well, since its own
        // offset is relative.
        EXPECT_LE(gguf_get_data_offset(ctx) + gguf_get_tensor_offset(ctx, i) + ggml_nbytes(t), (size_t) st.st_size);
        bytes += ggml_nbytes(t);
    }
    struct ggml_tensor * embd = ggml_get_tensor(data, "token_embd.weight");
    ASSERT_NE(embd, nullptr);
    EXPECT_EQ(embd->ne[0], 64);
    EXPECT_EQ(embd->ne[1], 512);
    // The embedding alone is 64 * 512 * 4 = 131072 bytes, so passing this bound needs the other
    // tensors too.
    EXPECT_GT(bytes, 1000000u);

    gguf_free(ctx);
    ggml_free(data);
}

TEST(GgufModelFile, MetadataRewritesToTheSameBytes) {
    struct gguf_init_params p = { true, nullptr };
    struct gguf_context * ctx = gguf_init_from_file(kModel.c_str(), p);
    ASSERT_NE(ctx, nullptr);
    const size_t n = gguf_get_meta_size(ctx);
    EXPECT_EQ(n, gguf_get_data_offset(ctx));

    // The getter writes the full metadata size into the caller's memory, so the buffer must
    // already have n bytes.
    std::string meta(n, '\0');
    gguf_get_meta_data(ctx, &meta[0]);
    FILE * f = fopen(kModel.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    std::string head(n, '\0');
    ASSERT_EQ(fread(&head[0], 1, n, f), n);
    fclose(f);
    EXPECT_TRUE(meta == head);
    gguf_free(ctx);
}

} // namespace
