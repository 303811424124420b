// Load attempts: the settings every format shares, the GGUF path on the real
// test model, the family formats refusing a file that is not theirs, and the tokens by
// format that a load makes available.

#include "adapter-state.h"
#include "older-runtimes.h"
#include "common.h"
#include "llama-context.h"
#include "llama-vocab.h"
#include "model-factory.h"
#include "request-fixtures.h"
#include "shared-files.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Filled in during static initialization, before the tests run; the tests below use it as their
// real model file.
const std::string stories = qv_stories_path();

// Unlike the generation tests' loads, these print at the normal level.
load_model_inputs load_inputs(const char * path) {
    load_model_inputs in = qv_load_request(path, 256, 1);
    in.debug_mode = 0;
    return in;
}

// One attempt with its output swallowed; the text of stdout is returned.
std::string attempt(const load_model_inputs & in, FileFormat f, ModelLoadOutcome & res,
                    FileFormatExtraMeta meta = FileFormatExtraMeta{}) {
    // GoogleTest allows one active capture per stream, so this helper must not be called while a
    // test is capturing. Both captures are ended before it returns. The stderr text is dropped,
    // which is why a test that checks an error message calls the loader by another way.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    res = gpttype_load_model(in, f, meta);
    testing::internal::GetCapturedStderr();
    return testing::internal::GetCapturedStdout();
}

} // namespace

TEST(LoadSettings, AutomaticRopeBaseFollowsTheEffectiveContext) {
    struct Case {
        int32_t c;
        FileFormat f;
        int32_t n_ctx_train;
        float base;
    };
    // For a GGUF trained on 6144 the divisor is 6144 / 2048 = 3, so a context of 8192 counts as
    // 2730 and gets 26000, the same base that 3000 gets in another row. Trained on 8192, a context
    // of 2048 counts as 512 and stays at 10000. The GGJT3 row trained on 4096 still expects 82684,
    // because that format does not divide.
    const std::vector<Case> cases = {
        {2048, FF_LLAMA_GGJT3, 2048, 10000.0f}, {4096, FF_LLAMA_GGJT3, 2048, 32000.0f},
        {8192, FF_LLAMA_GGJT3, 2048, 82684.0f}, {16384, FF_LLAMA_GGJT3, 2048, 200000.0f},
        {3000, FF_GPTJ_5, 2048, 26000.0f},      {6000, FF_NEOX_7, 2048, 54000.0f},
        {12000, FF_LLAMA_GGJT3, 2048, 140000.0f}, {20000, FF_GGUF, 2048, 320000.0f},
        {30000, FF_GGUF, 2048, 440000.0f},
        // GGUF files trained beyond 2048 divide the context by whole multiples of it
        {8192, FF_GGUF, 4096, 32000.0f},        {8192, FF_GGUF, 6144, 26000.0f},
        {8192, FF_GGUF, 2048, 82684.0f},        {8192, FF_LLAMA_GGJT3, 4096, 82684.0f},
        {2048, FF_GGUF, 8192, 10000.0f},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(testing::Message() << c.c << " format " << c.f << " trained " << c.n_ctx_train);
        testing::internal::CaptureStdout();
        // Zero for both the scale and the base asks for the automatic choice. This test checks the
        // returned values alone, so the output is captured and discarded.
        const frontend_rope r = frontend_choose_rope(0.0f, 0.0f, c.c, c.f, c.n_ctx_train);
        testing::internal::GetCapturedStdout();
        EXPECT_FALSE(r.custom);
        EXPECT_EQ(r.base, c.base);
        EXPECT_EQ(r.scale, 1.0f);
    }
}

TEST(LoadSettings, CustomRopeIsTakenAsGiven) {
    testing::internal::CaptureStdout();
    // The scale comes first, then the base. The automatic table above gives 32000 for a context of
    // 4096, so a base that stays at 10000 shows that the context plays no part once values are
    // given.
    const frontend_rope r = frontend_choose_rope(0.5f, 10000.0f, 4096, FF_GGUF, 2048);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Using Custom RoPE scaling (scale:0.500, base:10000.0).\n");
    EXPECT_TRUE(r.custom);
    EXPECT_EQ(r.base, 10000.0f);
    EXPECT_EQ(r.scale, 0.5f);
}

TEST(LoadSettings, ContextAbove16kOnlyForGguf) {
    // The first capture covers both GGUF codes and must come back empty, which proves that neither
    // prints the warning. It has to be ended before the second one starts.
    testing::internal::CaptureStdout();
    EXPECT_EQ(frontend_context_limit(20000, FF_GGUF), 20000);
    EXPECT_EQ(frontend_context_limit(20000, FF_GGUF_FALCON), 20000);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    testing::internal::CaptureStdout();
    EXPECT_EQ(frontend_context_limit(20000, FF_LLAMA_GGJT3), 16384);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Warning: Only GGUF models can use max context above 16k. Max context lowered to 16k.\n");
}

// Every attempt writes the shared settings before its runtime is reached, so
// a file that no runtime can open still shows them.
TEST(LoadSettings, SharedSettingsPerFormat) {
    const std::string missing = qv_temp_path("absent.bin");
    struct Case {
        FileFormat f;
        int32_t threads, blas_batch_size;
        int32_t want_threads, want_n_batch, want_blas_batch;
    };
    // Thread counts below 1 become 1. The normal batch depends on the format alone: 32 for the two
    // GGUF codes, 8 for the others. A BLAS batch of zero or less falls back to 16 for FF_GGUF and
    // to 8 for FF_LLAMA_GGJT3, while a positive one such as 100 is taken as it is.
    const std::vector<Case> cases = {
        {FF_GGUF, 3, 0, 3, 32, 16},         {FF_GGUF_FALCON, 2, 100, 2, 32, 100},
        {FF_LLAMA_GGJT3, 0, -5, 1, 8, 8},   {FF_GPTJ_5, -3, 64, 1, 8, 64},
        {FF_LLAMA_GGML, 8, 512, 8, 8, 512},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.f);
        load_model_inputs in = load_inputs(missing.c_str());
        in.threads = c.threads;
        in.blas_threads = c.threads;
        in.blas_batch_size = c.blas_batch_size;
        in.max_context_length = 20000;
        // The slots are set with gaps on purpose: the loader has to skip the empty ones and keep
        // slot order. The list must hold exactly these two texts on every pass, so each load has
        // to rebuild it and not append to the one before.
        in.banned_tokens[3] = "foo";
        in.banned_tokens[9] = "bar";
        ModelLoadOutcome res;
        attempt(in, c.f, res);
        EXPECT_EQ(res, MODEL_LOAD_FAILED);
        // This check is fatal because the lines below dereference the record.
        ASSERT_NE(adapter_params, nullptr);
        EXPECT_EQ(adapter_n_threads, c.want_threads);
        EXPECT_EQ(adapter_params->n_threads, c.want_threads);
        EXPECT_EQ(adapter_params->n_threads_batch, c.want_threads);
        EXPECT_EQ(adapter_n_batch, c.want_n_batch);
        EXPECT_EQ(adapter_params->batch_size, c.want_n_batch);
        EXPECT_EQ(adapter_blas_batch, c.want_blas_batch);
        // The request for 20000 goes through the same limit as frontend_context_limit: the GGUF
        // codes keep it and the others are lowered to 16384.
        EXPECT_EQ(adapter_params->ctx_size, c.f == FF_GGUF || c.f == FF_GGUF_FALCON ? 20000 : 16384);
        EXPECT_EQ(banned_token_texts, (std::vector<std::string>{"foo", "bar"}));
        EXPECT_EQ(loaded_file_format, c.f);
        EXPECT_EQ(loaded_model_path, missing);
    }
}

TEST(LoadSettings, BlockLayoutIsResetThenSetForTheUnshuffledCodes) {
    const std::string missing = qv_temp_path("absent.bin");
    const std::vector<std::pair<int, bool>> cases = {
        {4, true},    {103, true},  {202, true},  {403, true},  {404, true}, {1, false},  {3, false},
        {5, false},   {6, false},   {100, false}, {102, false}, {104, false}, {201, false}, {203, false},
        {400, false}, {401, false}, {405, false}, {500, false}, {300, false},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.first);
        // Starting from the opposite value makes both directions count: code 4 starts false and
        // must end true, code 5 starts true and must end false. A load that left the flag alone
        // would fail every row.
        SetQuantsUnshuffled(!c.second); // whatever the previous load left
        ModelLoadOutcome res;
        attempt(load_inputs(missing.c_str()), (FileFormat) c.first, res);
        EXPECT_EQ(res, MODEL_LOAD_FAILED);
        EXPECT_EQ(quants_unshuffled, c.second);
    }
}

TEST(LoadSettings, FileOfAnotherFamilyFailsCleanly) {
    // Each family's runtime refuses the file with the front end's failure line.
    const std::string gpt_failed = "gpttype_load_model: failed to load model from '" + stories + "'\n";
    // Codes 300 and 301 word the failure differently, with an added "error:" and without "from",
    // so they need a text of their own.
    const std::string rwkv_failed = "gpttype_load_model: error: failed to load model '" + stories + "'\n";
    const std::vector<std::pair<int, std::string>> cases = {
        {100, gpt_failed}, {102, gpt_failed}, {104, gpt_failed}, {200, gpt_failed},  {202, gpt_failed},
        {203, gpt_failed}, {400, gpt_failed}, {401, gpt_failed}, {406, gpt_failed},  {500, gpt_failed},
        {300, rwkv_failed}, {301, rwkv_failed},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.first);
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        // The loader is called directly here because attempt() throws the stderr text away, and
        // that is where the failure line appears.
        const ModelLoadOutcome res = gpttype_load_model(load_inputs(stories.c_str()), (FileFormat) c.first, {});
        const std::string err = testing::internal::GetCapturedStderr();
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(res, MODEL_LOAD_FAILED);
        // The check searches for the line instead of comparing the whole text, so a runtime may
        // print messages of its own around it.
        EXPECT_NE(err.find(c.second), std::string::npos) << err;
    }
    // the LLaMA v2 loader is built: it reads the file and refuses its header
    for (int code : {1, 4}) {
        SCOPED_TRACE(code);
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        const ModelLoadOutcome res = gpttype_load_model(load_inputs(stories.c_str()), (FileFormat) code, {});
        const std::string err = testing::internal::GetCapturedStderr();
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(res, MODEL_LOAD_FAILED);
        EXPECT_NE(err.find("error loading model: unknown (magic, version) combination"), std::string::npos) << err;
        EXPECT_NE(err.find("llama_v2_init_from_file: failed to load model\n"), std::string::npos) << err;
        EXPECT_NE(err.find(stories), std::string::npos) << err;
    }
    ModelLoadOutcome res;
    // A code that belongs to no format is reported on stdout, so attempt() is enough here.
    const std::string out = attempt(load_inputs(stories.c_str()), (FileFormat) 999, res);
    const std::string tail = "\nUnknown Model, cannot load.\n";
    // Without this check a shorter output would make the unsigned subtraction below wrap around,
    // and substr would throw. Only the end is compared, since other lines may come before it.
    ASSERT_GE(out.size(), tail.size());
    EXPECT_EQ(out.substr(out.size() - tail.size()), tail);
    EXPECT_EQ(res, MODEL_LOAD_FAILED);
}

TEST(LoadGguf, VersionOneSwitchesToTheOlderTokenizerBeforeReading) {
    const std::string missing = qv_temp_path("absent.gguf");
    // The flag is global and has to be off beforehand; otherwise the last check would pass even if
    // this load had not turned it on.
    ASSERT_FALSE(use_older_tokenizer);
    ModelLoadOutcome res;
    // The 1 in the extra metadata is the GGUF version that triggers the switch. The default
    // metadata used by the other tests does not ask for it here.
    const std::string out = attempt(load_inputs(missing.c_str()), FF_GGUF, res, FileFormatExtraMeta{2048, 1});
    EXPECT_EQ(res, MODEL_LOAD_FAILED); // the switch comes before the file is read
    EXPECT_NE(out.find("\nUsing older tokenizer for GGUFv1..."), std::string::npos);
    EXPECT_TRUE(use_older_tokenizer);
}

TEST(LoadGguf, RealModelLoadsThroughTheExportedFunction) {
    load_model_inputs in = load_inputs(stories.c_str());
    in.blas_batch_size = 0; // BLAS batch 16: the context must still take the 32-token batches
    in.banned_tokens[0] = "xyz";
    banned_token_ids = {7}; // left over from an earlier load
    std::string out;
    // The output is kept so that a failed load can show it in the assertion below.
    const bool ok = qv_load_quietly(in, &out);
    ASSERT_TRUE(ok) << out;
    EXPECT_TRUE(frontend_loaded);
    EXPECT_NE(out.find("Identified as LLAMA model: (ver 6)"), std::string::npos);
    EXPECT_NE(out.find("Automatic RoPE Scaling: Using (scale:1.000, base:10000.0).\n"), std::string::npos);
    // The load runs a warm-up evaluation, and this message would show that it failed.
    EXPECT_EQ(out.find("LLAMA EVAL returned nonzero"), std::string::npos);
    ASSERT_NE(llama_ctx, nullptr);
    EXPECT_EQ(model_n_vocab, 512);
    EXPECT_EQ(llama_n_ctx(llama_ctx), 256u);
    EXPECT_EQ(llama_n_batch(llama_ctx), 32u);
    // The leftover id 7 must be gone, and "xyz" must add no id of its own.
    EXPECT_TRUE(banned_token_ids.empty());
    // The warm-up decoded tokens 1 to 4 at positions 0 to 3.
    EXPECT_EQ(llama_get_kv_cache_used_cells(llama_ctx), 4);

    // The result is a pointer and a count, so the range is copied into a vector to compare it. The
    // leading 1 is the BOS token, which the count includes.
    const token_count_result counted = token_count("Once upon a time");
    EXPECT_EQ(std::vector<int32_t>(counted.ids, counted.ids + counted.count),
              (std::vector<int32_t>{1, 403, 407, 261, 378}));
}

TEST(LoadGguf, ContextShiftWidensTheContextBy80) {
    load_model_inputs in = load_inputs(stories.c_str());
    in.use_context_shift = true;
    in.max_context_length = 128;
    ModelLoadOutcome res;
    attempt(in, FF_GGUF, res);
    ASSERT_EQ(res, MODEL_LOAD_OK);
    // The runtime context is 128 + 80 = 208 cells, while the shared record still holds the
    // requested 128.
    EXPECT_EQ(llama_n_ctx(llama_ctx), 208u);
    EXPECT_EQ(adapter_params->ctx_size, 128);
    EXPECT_TRUE(context_shift_enabled);
}

TEST(LoadGguf, ModelWithItsOwnRopeKeepsIt) {
    const std::string path = qv_temp_path("rope.gguf");
    qv_model_config cfg;
    // The key is written into the metadata of the generated file, so the loader meets it as it
    // would in any model that carries its own base.
    cfg.edit_meta = [](gguf_context * meta) { gguf_set_val_f32(meta, "llama.rope.freq_base", 1000000.0f); };
    ASSERT_TRUE(qv_write_model(path, cfg));
    load_model_inputs in = load_inputs(path.c_str());
    in.max_context_length = 64;
    ModelLoadOutcome res;
    const std::string out = attempt(in, FF_GGUF, res);
    ASSERT_EQ(res, MODEL_LOAD_OK);
    EXPECT_NE(out.find("Automatic RoPE Scaling: Using model internal value.\n"), std::string::npos);
    // For a context as small as 64 the automatic choice would not reach this number, so it can
    // only have come from the file.
    EXPECT_EQ(llama_ctx->cparams.rope_freq_base, 1000000.0f);
}

TEST(LoadGguf, NamedAdapterThatCannotBeAppliedFailsTheLoad) {
    load_model_inputs in = load_inputs(stories.c_str());
    // The base model is the one that loads in the tests above, so the adapter alone causes the
    // failure. The attempt is announced on stdout and the error goes to stderr.
    in.lora_path = "/nonexistent/adapter.bin";
    std::string out, err;
    EXPECT_FALSE(qv_load_quietly(in, &out, &err));
    EXPECT_NE(out.find("\nAttempting to apply LORA adapter: /nonexistent/adapter.bin\n"), std::string::npos);
    EXPECT_NE(err.find("gpttype_load_model: error: failed to apply lora adapter\n"), std::string::npos);
    EXPECT_FALSE(frontend_loaded);
}

TEST(TokensByFormat, EndOfSequenceIds) {
    struct Case {
        int f;
        uint32_t n_vocab;
        int32_t eos;
    };
    // Id 50256 needs a vocabulary of at least 50257 entries: code 104 with 50257 gives 50256, and
    // with 50256 it gives 0. Codes 405, 300, 500 and 999 give 0 even with 60000 entries. Code 1
    // gives 2 with a size of 0, so the size does not matter there.
    const std::vector<Case> cases = {
        {104, 50400, 50256}, {104, 50257, 50256}, {104, 50256, 0}, {100, 60000, 50256}, {203, 50257, 50256},
        {200, 100, 0},       {405, 60000, 0},     {300, 60000, 0}, {500, 60000, 0},     {1, 0, 2},
        {5, 32000, 2},       {999, 60000, 0},
    };
    for (const Case & c : cases) {
        EXPECT_EQ(EosTokenForFormat((FileFormat) c.f, c.n_vocab), c.eos) << c.f << " " << c.n_vocab;
    }
}

TEST(TokensByFormat, TextsAndDumpOfTheLoadedModel) {
    ModelLoadOutcome res;
    // The load has to come first, because the GGUF lookups below read the vocabulary of the loaded
    // model.
    attempt(load_inputs(stories.c_str()), FF_GGUF, res);
    ASSERT_EQ(res, MODEL_LOAD_OK);
    EXPECT_EQ(EosTokenForFormat(FF_GGUF, 512), 2);
    EXPECT_EQ(TokenTextForFormat(403, FF_GGUF), " Once");
    EXPECT_EQ(DumpTokenList({}), "");
    // Byte token 13 is a line break: written as backslash and n.
    EXPECT_EQ(DumpTokenList({403, 13, -1}), "' Once (403)', '\\n (13)', ' (-1)', ");

    // The GPT-family vocabulary gives the empty text for an id it lacks.
    family_vocab.id_to_token[5] = "five";
    EXPECT_EQ(TokenTextForFormat(5, FF_GPT2_4), "five");
    EXPECT_EQ(TokenTextForFormat(6, FF_GPT2_4), "");

    for (int mode : {1, 0, -1}) {
        // Only mode 1 prints; the ids must be the same in all three modes. The 6 in the message is
        // the format recorded by the load above, and the count of 2 includes the BOS token.
        adapter_debug_mode = mode;
        testing::internal::CaptureStdout();
        const std::vector<int> ids = gpttype_get_token_arr("Once");
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(ids, (std::vector<int>{1, 403}));
        EXPECT_EQ(out, mode == 1 ? "\nFileFormat: 6, Tokenizing: Once\nTokens Counted: 2\n" : "") << mode;
    }
}
