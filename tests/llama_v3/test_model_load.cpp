// The LLaMA v3 model load: its report, the size classes with the two
// grouped-query patches, header values refused before they are used, the
// notices of old formats, GPU layers while the CUDA backend is off, the data
// of mapped and read loads, progress, and the model-level API.

#include "llama_v3-model.h"
#include "llama_v3-loader.h"
#include "llama-impl.h"
#include "v3-fixtures.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

// The unique_ptr calls this only for a non-null model, so a load that returned null needs no
// cleanup, and a failed ASSERT that leaves the test early still frees a loaded one.
struct model_deleter {
    void operator()(llama_v3_model * m) const { llama_v3_free_model(m); }
};
using model_ptr = std::unique_ptr<llama_v3_model, model_deleter>;

const char * const FN = "llama_v3_model_load_internal: ";

// Sets only the header's ftype and leaves the rest of the config at its defaults. The tests below
// count on the resulting shape: 288 tokens, width 32, 4 heads and 2 layers.
qv_ggml_file tiny_model(uint32_t ftype = 0) {
    qv_ggml_model_config cfg;
    cfg.hparams.ftype = ftype;
    return qv_ggml_llama_model(cfg);
}

// Drops the levels so that a whole log can be compared with a list of expected lines in one step;
// callers that care about levels check the entries themselves.
std::vector<std::string> texts_of(const v3_log & log) {
    std::vector<std::string> out;
    for (const auto & e : log.entries) {
        out.push_back(e.text);
    }
    return out;
}

// 7B class (2 layers), n_ctx 64, F16 cache, batch 512, mapped.
std::vector<std::string> expected_tiny_report(const std::string & path, bool low_vram) {
    // The sizes come from a second loader over the same file, not from constants, because they
    // include ggml's per-tensor overhead. The loader's own tests check these two numbers
    // independently.
    size_t ctx_size = 0, mapped = 0;
    {
        // The helper loader logs too, so the callback is replaced with one that discards. It stays
        // replaced after the return, which is why this function has to run before the caller sets
        // up its v3_log.
        llama_v3_log_set([](enum llama_v3_log_level, const char *, void *) {}, nullptr);
        llama_v3_model_loader ml(path, true);
        ml.ctx_sizes(&ctx_size, &mapped);
    }
    const size_t MiB          = 1024 * 1024;
    // For n_ctx 64 the integer division gives 64 / 16 = 4, so the first scratch size is 168 MiB.
    // With the fixed 224 and 20 MiB that makes 412 MiB on top of the tensor pool and the mapping.
    // Only one of the pool and the mapping carries the tensor data, so it isn't counted twice.
    const size_t mem_required = ctx_size + mapped + (64 / 16 + 164) * MiB + 224 * MiB + 20 * MiB;
    std::vector<std::string> lines = {
        "llama: loading model from " + path + "\n",
        std::string(FN) + "format     = ggjt v3 (latest)\n",
        std::string(FN) + "n_vocab    = 288\n",
        std::string(FN) + "n_ctx      = 64\n",
        std::string(FN) + "n_embd     = 32\n",
        std::string(FN) + "n_mult     = 32\n",
        std::string(FN) + "n_head     = 4\n",
        std::string(FN) + "n_head_kv  = 4\n",
        std::string(FN) + "n_layer    = 2\n",
        std::string(FN) + "n_rot      = 8\n",
        std::string(FN) + "n_gqa      = 1\n",
        std::string(FN) + "rnorm_eps  = 5.0e-06\n",
        std::string(FN) + "n_ff       = 96\n",
        std::string(FN) + "freq_base  = 10000.0\n",
        std::string(FN) + "freq_scale = 1\n",
        std::string(FN) + "ftype      = 2 (mostly Q4_0)\n",
        std::string(FN) + "model size = 7B\n",
        format("%sggml ctx size = %7.2f MB\n", FN, ctx_size / 1024.0 / 1024.0),
        // per state: 32 x 64 positions x 2 layers x 4 bytes
        format("%smem required  = %7.2f MB (+ %7.2f MB per state)\n", FN, mem_required / 1024.0 / 1024.0,
               32 * 64 * 2 * 4 / 1024.0 / 1024.0),
    };
    // The low VRAM option changes the report in two places: it adds this line and turns the total
    // at the end from 260 MB into 0 MB.
    if (low_vram) {
        lines.push_back(std::string(FN) + "not allocating a VRAM scratch buffer due to low VRAM option\n");
    }
    lines.push_back(std::string(FN) + "offloading 0 repeating layers to GPU\n");
    // The 5 is three more than the model's 2 layers, and it stays 5 with the low VRAM option.
    lines.push_back(std::string(FN) + "offloaded 0/5 layers to GPU\n");
    // the VRAM scratch: 512 x (512 KiB + 128 x 64) = 260 MiB
    lines.push_back(std::string(FN) + (low_vram ? "total VRAM used: 0 MB\n" : "total VRAM used: 260 MB\n"));
    return lines;
}

} // namespace

TEST(LlamaV3ModelLoad, ReportsEveryLineOfASmallModelAndPlacesNothingOnTheGpuWhileCudaIsOff) {
    const std::string path = v3_write(tiny_model(2));
    struct row {
        int  n_gpu_layers;
        bool low_vram;
    };
    // with the backend off every request counts as 0 layers
    for (const row & r : std::vector<row>{ { 0, false }, { 3, false }, { 5, false }, { 100, false }, { 4, true } }) {
        // The requests cover none, some, exactly the 5 of the report's total, far more than that,
        // and a request combined with low VRAM. Their reports differ only through low_vram, never
        // through the number asked for.
        SCOPED_TRACE(r.n_gpu_layers);
        // This must come before the v3_log below: building the expected lines installs a
        // discarding log callback, which would otherwise take the place of the capturing one and
        // leave the log empty.
        const std::vector<std::string> expected = expected_tiny_report(path, r.low_vram);
        v3_log log;
        llama_v3_context_params p = v3_params();
        p.n_gpu_layers = r.n_gpu_layers;
        p.low_vram     = r.low_vram;
        model_ptr model(llama_v3_load_model_from_file(path.c_str(), p));
        ASSERT_TRUE(model);
        // Comparing whole vectors also catches a line that is added, lost or moved, which a search
        // for single lines would let pass.
        EXPECT_EQ(texts_of(log), expected);
        for (const auto & e : log.entries) {
            EXPECT_EQ(e.level, LLAMA_V3_LOG_LEVEL_INFO) << e.text;
        }
        // The model keeps the count that was used, not the one requested, so even a request for
        // 100 is stored as 0.
        EXPECT_EQ(model->n_gpu_layers, 0);
        // Three tensors stand outside the layers and each layer has nine, so 2 layers give 3 + 18
        // = 21. A missing tensor would otherwise shrink the loop below without failing it.
        ASSERT_EQ(model->named_tensors.size(), 3u + 9u * 2u);
        for (const auto & named : model->named_tensors) {
            EXPECT_EQ(named.second->backend, GGML_BACKEND_CPU) << named.first;
        }
    }
}

// These are vocabulary-only loads, which create no tensors, so headers of 80 layers and width 8192
// can be checked without building files of that size.
TEST(LlamaV3ModelLoad, SizeClassesAndGroupedQueryPatches) {
    struct row {
        const char * what;
        uint32_t     n_layer, n_embd, n_head, n_mult, ftype;
        int          n_gqa; // the caller's
        const char * patch; // on standard error, "" for none
        // True where the 70B warning is expected. The same flag selects the expected ffn_mult
        // below, since in these rows the 1.3 factor comes with the warning and not with a GQA of 8
        // as such.
        bool         warns;
        // n_gqa_used is the value after any patch, and may differ from the caller's. It also sets
        // the key/value heads: 64 heads with 8 give n_head_kv 8.
        uint32_t     n_gqa_used, n_ff;
        const char * size;
        const char * type_text;
    };
    const char * const P70 =
        "llama_v3_model_load_internal: Applying Quorvane Patch for 70B model, setting GQA to 8\n";
    const char * const P34 =
        "llama_v3_model_load_internal: Applying Quorvane Patch for 34B model, setting GQA to 8\n";
    // n_ff is 2 * (4 * n_embd) / 3 in integers, times ffn_mult, rounded up to a multiple of
    // n_mult. Width 8192 gives 21845; with n_mult 5504 that rounds up to 4 * 5504 = 22016. With
    // the 70B factor it is 21845 * 1.3 = 28398, which n_mult 4096 rounds up to 7 * 4096 = 28672.
    // The patch doesn't follow a plain range: 4096 and 7168 get it, 4095 just below and 5504 in
    // between don't. The 48-layer rows get GQA 8 whatever the caller passed, but keep the factor
    // at 1.
    const row rows[] = {
        { "80 layers, n_mult 5504", 80, 8192, 64, 5504, 1, 1, "", false, 1, 22016, "65B", "LLaMA 65B mostly F16" },
        { "80 layers, n_mult 4096", 80, 8192, 64, 4096, 2, 1, P70, true, 8, 28672, "70B", "LLaMA 70B mostly Q4_0" },
        { "80 layers, n_mult 7168", 80, 8192, 64, 7168, 1, 1, P70, true, 8, 28672, "70B", "LLaMA 70B mostly F16" },
        { "80 layers, n_mult 4095", 80, 8192, 64, 4095, 1, 1, "", false, 1, 24570, "65B", "LLaMA 65B mostly F16" },
        { "80 layers, caller GQA 8", 80, 8192, 64, 5504, 1, 8, "", true, 8, 33024, "70B", "LLaMA 70B mostly F16" },
        { "48 layers", 48, 8192, 64, 256, 15, 1, P34, false, 8, 22016, "34B", "LLaMA 34B mostly Q4_K - Medium" },
        { "48 layers, caller GQA 4", 48, 8192, 64, 256, 1, 4, P34, false, 8, 22016, "34B", "LLaMA 34B mostly F16" },
        { "32 layers of 4096", 32, 4096, 32, 256, 0, 1, "", false, 1, 11008, "7B", "LLaMA 7B all F32" },
        { "40 layers of 5120", 40, 5120, 40, 256, 18, 1, "", false, 1, 13824, "13B", "LLaMA 13B mostly Q6_K" },
        { "20 layers", 20, 32, 4, 32, 5, 1, "", false, 1, 96, "7B", "LLaMA 7B unknown, may not work" },
        { "26 layers", 26, 32, 4, 32, 3, 1, "", false, 1, 96, "3B", "LLaMA 3B mostly Q4_1" },
        { "60 layers", 60, 32, 4, 32, 1, 2, "", false, 2, 96, "30B", "LLaMA 30B mostly F16" },
    };
    for (const row & r : rows) {
        SCOPED_TRACE(r.what);
        qv_ggml_hparams hp;
        hp.n_layer = r.n_layer;
        hp.n_embd  = r.n_embd;
        hp.n_head  = r.n_head;
        // Has to follow from the other two, because a header with any other n_rot is refused: 8192
        // / 64 = 128 for the large classes, 32 / 4 = 8 for the small ones.
        hp.n_rot   = r.n_embd / r.n_head;
        hp.n_mult  = r.n_mult;
        hp.ftype   = r.ftype;
        const std::string path = v3_write(v3_vocab_file({ { "a", 0.0f } }, hp));

        llama_v3_context_params p = v3_vocab_params();
        p.n_gqa = r.n_gqa;
        v3_log log;
        // The patch notices go to standard error and not through the log callback, so they need a
        // capture of their own. It is closed before the ASSERT below: leaving the test with it
        // open would make the next row's or test's capture abort.
        testing::internal::CaptureStderr();
        model_ptr model(llama_v3_load_model_from_file(path.c_str(), p));
        const std::string err = testing::internal::GetCapturedStderr();
        ASSERT_TRUE(model);

        // An exact comparison, so rows with no patch text also prove that nothing else was written
        // to standard error.
        EXPECT_EQ(err, r.patch);
        EXPECT_EQ(log.has_entry(format("%swarning: assuming 70B model based on GQA == 8\n", FN),
                                LLAMA_V3_LOG_LEVEL_WARN),
                  r.warns);
        EXPECT_EQ(log.line(std::string(FN) + "n_gqa "), format("%sn_gqa      = %u\n", FN, r.n_gqa_used));
        EXPECT_EQ(log.line(std::string(FN) + "n_head_kv"),
                  format("%sn_head_kv  = %u\n", FN, r.n_head / r.n_gqa_used));
        EXPECT_EQ(log.line(std::string(FN) + "n_ff"), format("%sn_ff       = %u\n", FN, r.n_ff));
        EXPECT_EQ(log.line(std::string(FN) + "model size"), format("%smodel size = %s\n", FN, r.size));

        EXPECT_EQ(model->hparams.n_head_kv, r.n_head / r.n_gqa_used);
        // The 34B rows are the telling ones: they run with GQA 8 but must keep 1.0, while the 70B
        // rows have 1.3. Exact float equality is right here because both sides are the same stored
        // constant.
        EXPECT_EQ(model->hparams.ffn_mult, r.warns ? 1.3f : 1.0f);
        char text[64];
        // The return value is the length of the text without its terminator, as with snprintf.
        const int n = llama_v3_model_type(model.get(), text, sizeof(text));
        EXPECT_STREQ(text, r.type_text);
        EXPECT_EQ(n, (int) strlen(r.type_text));
    }
}

TEST(LlamaV3ModelLoad, FailuresGiveTheTwoErrorLinesAndNullBeforeAnyHeaderValueIsUsed) {
    struct row {
        const char *                   what;
        // Runs before the file is written, so a change to the header ends up in the file, while a
        // change to the parameters reaches the load directly.
        std::function<void(qv_ggml_file &, llama_v3_context_params &)> damage;
        const char *                   reason; // in the first error line
        // False for the context lengths only. A vocabulary-only load accepts those, and the
        // refusal moves to the creation of a full context.
        bool                           vocab_too = true; // a vocabulary-only load refuses it as well
    };
    // Wraps an edit of the header alone into the two-argument form the table needs. It takes a
    // plain function pointer, so the lambdas passed to it can't capture anything.
    auto hp = [](void (*f)(qv_ggml_hparams &)) {
        return [f](qv_ggml_file & file, llama_v3_context_params &) { f(file.hparams); };
    };
    // The base header has n_embd 32, n_head 4 and n_rot 8, which explains the numbers in the
    // messages: 30 % 4 leaves 2, and 32 / 4 is 8, not 16. The GQA rows take different routes. 0
    // would be a division by zero, and -2 would pass a bare remainder test because 4 % -2 is 0, so
    // both need a check ahead of the remainder. 3 leaves 4 % 3 = 1 and ends in the assertion,
    // whose text is the reason expected there.
    const row rows[] = {
        { "33 layers", hp([](qv_ggml_hparams & h) { h.n_layer = 33; }), "unsupported layer count 33" },
        { "81 layers", hp([](qv_ggml_hparams & h) { h.n_layer = 81; }), "unsupported layer count 81" },
        { "n_head 0", hp([](qv_ggml_hparams & h) { h.n_head = 0; }), "n_head is 0" },
        { "n_mult 0", hp([](qv_ggml_hparams & h) { h.n_mult = 0; }), "n_mult is 0" },
        { "n_embd not a multiple of n_head", hp([](qv_ggml_hparams & h) { h.n_embd = 30; }),
          "n_embd = 30 is not a multiple of n_head = 4" },
        { "n_rot other than n_embd / n_head", hp([](qv_ggml_hparams & h) { h.n_rot = 16; }),
          "n_rot = 16, expected n_embd / n_head = 8" },
        { "n_vocab 0",
          [](qv_ggml_file & f, llama_v3_context_params &) {
              // The entries go together with the count, so the file doesn't carry vocabulary
              // records that its header denies.
              f.vocab.clear();
              f.hparams.n_vocab = 0;
          },
          "n_vocab is 0" },
        { "n_gqa 0", [](qv_ggml_file &, llama_v3_context_params & p) { p.n_gqa = 0; },
          "n_gqa = 0 does not divide n_head = 4" },
        { "n_gqa -2", [](qv_ggml_file &, llama_v3_context_params & p) { p.n_gqa = -2; },
          "n_gqa = -2 does not divide n_head = 4" },
        { "n_gqa 3 of 4 heads", [](qv_ggml_file &, llama_v3_context_params & p) { p.n_gqa = 3; },
          "(hparams.n_head % n_gqa == 0)" },
        // a context length below 1 would size the cache for billions of
        // positions; a vocabulary-only load sizes nothing by it
        { "n_ctx 0", [](qv_ggml_file &, llama_v3_context_params & p) { p.n_ctx = 0; },
          "llama: invalid context length 0; it must be at least 1", false },
        { "n_ctx -1", [](qv_ggml_file &, llama_v3_context_params & p) { p.n_ctx = -1; },
          "llama: invalid context length -1; it must be at least 1", false },
        { "n_ctx INT32_MIN", [](qv_ggml_file &, llama_v3_context_params & p) { p.n_ctx = INT32_MIN; },
          "llama: invalid context length -2147483648; it must be at least 1", false },
    };
    for (const row & r : rows) {
        SCOPED_TRACE(r.what);
        // Built anew for each row, because the damage edits both the file and the parameters and
        // must not carry over to the next one.
        qv_ggml_file file = v3_vocab_file({ { "a", 0.0f }, { "b", 0.0f } });
        llama_v3_context_params p = v3_vocab_params();
        r.damage(file, p);
        const std::string path = v3_write(file);
        // Both kinds of load must refuse the same header, which shows that the checks come before
        // the point where a vocabulary-only load stops.
        for (bool vocab_only : { true, false }) {
            SCOPED_TRACE(vocab_only ? "vocabulary only" : "full load");
            p.vocab_load_only = vocab_only;
            v3_log log;
            llama_v3_model * model = llama_v3_load_model_from_file(path.c_str(), p);
            // The context length rows: the vocabulary loads normally here, with its 2 tokens,
            // since nothing is sized by n_ctx.
            if (vocab_only && !r.vocab_too) {
                ASSERT_NE(model, nullptr) << log.text();
                EXPECT_EQ(llama_v3_n_vocab_from_model(model), 2);
                // a context over it that builds a cache refuses the length
                llama_v3_context_params full = p;
                // The model remembers nothing that would excuse the bad length: once the
                // parameters ask for more than the vocabulary, creating the context runs into the
                // same check and logs the same reason behind its own prefix.
                full.vocab_load_only         = false;
                EXPECT_EQ(llama_v3_new_context_with_model(model, full), nullptr);
                EXPECT_TRUE(log.has(std::string("llama_v3_new_context_with_model: failed to create the context: ") +
                                    r.reason))
                    << log.text();
                llama_v3_free_model(model);
                continue;
            }
            EXPECT_EQ(model, nullptr);
            // Exactly three entries means that no line of the header report was printed, so the
            // values were refused before they were reported or used. The ASSERT also protects the
            // indexing below.
            ASSERT_EQ(log.entries.size(), 3u) << log.text(); // the loader's first line, then the two
            EXPECT_EQ(log.entries[1].level, LLAMA_V3_LOG_LEVEL_ERROR);
            // rfind with position 0 can match only at the start, so this is a prefix test. The
            // reason on the next line is searched for anywhere, because the assertion row has it
            // inside a longer message.
            EXPECT_EQ(log.entries[1].text.rfind("error loading model: ", 0), 0u) << log.entries[1].text;
            EXPECT_NE(log.entries[1].text.find(r.reason), std::string::npos) << log.entries[1].text;
            EXPECT_TRUE(log.has_entry("llama_v3_load_model_from_file: failed to load model\n", LLAMA_V3_LOG_LEVEL_ERROR));
        }
    }
}

TEST(LlamaV3ModelLoad, FileAndTensorFaultsEndInTheTwoErrorLines) {
    struct row {
        const char * what;
        // A function and not a path, so each file is created only when its row runs; the first row
        // creates none at all.
        std::function<std::string()> make;
        const char * first_line;
    };
    const row rows[] = {
        { "missing file", [] { return qv_temp_path("absent.bin"); }, "error loading model: failed to open " },
        { "missing tensor",
          [] {
              qv_ggml_file f = tiny_model();
              // The last tensor of the file is the w3 weight of layer 1, the one named in the
              // expected message. A different tensor order in the fixture would change that name.
              f.tensors.pop_back();
              return v3_write(f);
          },
          "error loading model: llama: tensor 'layers.1.feed_forward.w3.weight' is missing from model\n" },
        { "extra tensor",
          [] {
              qv_ggml_file f = tiny_model();
              f.tensors.push_back({ "extra.weight", GGML_TYPE_F32, { 4 }, {} });
              return v3_write(f);
          },
          "error loading model: llama: file contained more tensors than expected\n" },
        { "key matrix of the wrong width for the caller's GQA",
          [] { return v3_write(tiny_model()); },
          "error loading model: llama: tensor 'layers.0.attention.wk.weight' has wrong shape; expected    32 x    16, "
          "got    32 x    32\n" },
    };
    for (const row & r : rows) {
        SCOPED_TRACE(r.what);
        const std::string path = r.make();
        llama_v3_context_params p = v3_params();
        // The row is picked by the word GQA in its description, so rewording that text would load
        // the file with the default and succeed. With 2, the 4 heads share 2 key/value heads of
        // width 32 / 4 = 8, so the key matrix should be 2 * 8 = 16 wide while the file has 32.
        if (std::string(r.what).find("GQA") != std::string::npos) {
            p.n_gqa = 2;
        }
        v3_log log;
        EXPECT_EQ(llama_v3_load_model_from_file(path.c_str(), p), nullptr);
        ASSERT_GE(log.entries.size(), 2u);
        // Counted from the end, because the number of lines before the error depends on how far
        // the load got: a missing file fails much earlier than a wrong shape.
        const auto & first = log.entries[log.entries.size() - 2];
        EXPECT_EQ(first.level, LLAMA_V3_LOG_LEVEL_ERROR);
        // A prefix is enough for the missing file, whose line goes on with details that depend on
        // the path and the system.
        EXPECT_EQ(first.text.rfind(r.first_line, 0), 0u) << first.text;
        EXPECT_EQ(log.entries.back().text, "llama_v3_load_model_from_file: failed to load model\n");
    }
}

TEST(LlamaV3ModelLoad, OldFormatsPrintTheirNoticesAndLoadOn) {
    struct row {
        qv_ggml_container container;
        uint32_t          ftype;
        // How many times the notice is printed, which depends on container and ftype together.
        // ftype 2 gives two in ggjt v1, one in v2 and none in v3; ftype 8 gives one in v1 and none
        // in v2; ftype 1 gives none even in the oldest container.
        int               notices;
        const char *      format_text;
    };
    const row rows[] = {
        { QV_GGML, 7, 1, "'ggml' (old version with low tokenizer quality and no mmap support)" },
        { QV_GGML, 1, 0, "'ggml' (old version with low tokenizer quality and no mmap support)" },
        { QV_GGMF_V1, 1, 0, "ggmf v1 (old version with no mmap support)" },
        { QV_GGMF_V1, 3, 2, "ggmf v1 (old version with no mmap support)" },
        { QV_GGJT_V1, 2, 2, "ggjt v1 (pre #1405)" },
        { QV_GGJT_V1, 8, 1, "ggjt v1 (pre #1405)" },
        { QV_GGJT_V2, 2, 1, "ggjt v2 (pre #1508)" },
        { QV_GGJT_V2, 8, 0, "ggjt v2 (pre #1508)" },
        { QV_GGJT_V3, 2, 0, "ggjt v3 (latest)" },
    };
    for (const row & r : rows) {
        SCOPED_TRACE(testing::Message() << r.format_text << " ftype " << r.ftype);
        qv_ggml_file f = v3_vocab_file({ { "a", 0.0f } });
        f.container     = r.container;
        f.hparams.ftype = r.ftype;
        const std::string path = v3_write(f);
        v3_log log;
        // The notices go to standard output, not to the log, so only a capture around the load can
        // count them.
        testing::internal::CaptureStdout();
        model_ptr model(llama_v3_load_model_from_file(path.c_str(), v3_vocab_params()));
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_TRUE(model);
        std::string expected;
        for (int i = 0; i < r.notices; i++) {
            // Each notice starts with a line break and ends without one, so two of them simply
            // follow each other. The comparison is exact and fails on one too many as well.
            expected += "\nthis format is no longer supported";
        }
        EXPECT_EQ(out, expected);
        EXPECT_EQ(log.line(std::string(FN) + "format"), std::string(FN) + "format     = " + r.format_text + "\n");
    }
}

TEST(LlamaV3ModelLoad, MappedAndReadLoadsGiveTheFileDataWithOrWithoutLocking) {
    const qv_ggml_file file = tiny_model();
    const std::string  path = v3_write(file);
    for (bool map_file : { true, false }) {
        for (bool lock_memory : { false, true }) {
            SCOPED_TRACE(testing::Message() << "map " << map_file << " lock " << lock_memory);
            llama_v3_context_params p = v3_params();
            p.map_file    = map_file;
            p.lock_memory = lock_memory;
            v3_log log;
            // Whether memory may be locked depends on the limits of the machine. Capturing the
            // warning keeps the output quiet, and the text is dropped because either outcome is
            // acceptable.
            testing::internal::CaptureStderr(); // a refused lock only warns
            model_ptr model(llama_v3_load_model_from_file(path.c_str(), p));
            testing::internal::GetCapturedStderr();
            ASSERT_TRUE(model);
            EXPECT_EQ(model->mapping != nullptr, map_file);
            ASSERT_EQ(model->named_tensors.size(), file.tensors.size());
            for (size_t i = 0; i < file.tensors.size(); i++) {
                // Relies on the model asking for its tensors in the order in which the fixture
                // writes them; the names are compared first so that a changed order shows up as
                // such and not as wrong data.
                const auto & named = model->named_tensors[i];
                EXPECT_EQ(named.first, file.tensors[i].name);
                // An ASSERT, because the memcmp below reads this many bytes from both sides.
                ASSERT_EQ(ggml_nbytes(named.second), file.tensors[i].data.size());
                EXPECT_EQ(memcmp(named.second->data, file.tensors[i].data.data(), file.tensors[i].data.size()), 0)
                    << named.first;
            }
            EXPECT_EQ(model->tok_embeddings, model->named_tensors[0].second);
            EXPECT_EQ(model->layers.size(), 2u);
            EXPECT_STREQ(ggml_get_name(model->layers[1].w2), "layers.1.feed_forward.w2.weight");
            EXPECT_GE(model->t_load_us, 0);
            // The address is set as soon as locking is asked for, so this holds even where the
            // system refuses the lock. The pool is locked in both modes, the mapping only if there
            // is one.
            EXPECT_EQ(model->pool_lock.addr != nullptr, lock_memory);
            EXPECT_EQ(model->mapping_lock.addr != nullptr, lock_memory && map_file);
        }
    }
}

TEST(LlamaV3ModelLoad, FilesWithoutAlignmentAreReadInsteadOfMapped) {
    // The unpadded containers put most tensor data at odd offsets: mapped, the
    // kernels would read their floats from misaligned addresses.
    const char * const notice =
        "llama: can't use mmap because tensors are not aligned; convert to new format to avoid this\n";
    const struct {
        qv_ggml_container container;
        bool              mapped;
    } rows[] = {
        { QV_GGML, false }, { QV_GGMF_V1, false }, { QV_GGJT_V1, true }, { QV_GGJT_V2, true }, { QV_GGJT_V3, true },
    };
    for (const auto & r : rows) {
        SCOPED_TRACE(testing::Message() << "container " << (int) r.container);
        qv_ggml_model_config cfg;
        cfg.container = r.container;
        const qv_ggml_file file = qv_ggml_llama_model(cfg);
        const std::string  path = v3_write(file);
        bool misaligned = false;
        {
            // Takes the log line of this extra loader and is gone before the log of the real load
            // is set up, so the two can't mix.
            v3_log quiet;
            llama_v3_model_loader ml(path, false);
            for (const llama_v3_load_tensor & lt : ml.tensors_map.tensors) {
                // Looks at the offsets in the file, not at addresses. A mapping starts on a page
                // boundary, so an offset that isn't a multiple of 4 would become an address that
                // isn't either.
                misaligned = misaligned || lt.file_off % 4 != 0;
            }
        }
        EXPECT_EQ(misaligned, !r.mapped); // the fixture has the fault it should

        v3_log log;
        testing::internal::CaptureStdout(); // the old formats' notices
        // The parameters are the same for all containers and ask for a mapping, so a read load
        // here is the loader's own decision.
        model_ptr model(llama_v3_load_model_from_file(path.c_str(), v3_params()));
        testing::internal::GetCapturedStdout();
        ASSERT_TRUE(model) << log.text();
        EXPECT_EQ(model->mapping != nullptr, r.mapped);
        EXPECT_EQ(log.has_entry(notice, LLAMA_V3_LOG_LEVEL_WARN), !r.mapped);
        for (size_t i = 0; i < file.tensors.size(); i++) {
            const struct ggml_tensor * t = model->named_tensors[i].second;
            // Must hold on both routes: mapped data inherits the alignment of the file, and read
            // data gets that of the pool.
            EXPECT_EQ((uintptr_t) t->data % 4, 0u) << file.tensors[i].name;
            EXPECT_EQ(memcmp(t->data, file.tensors[i].data.data(), file.tensors[i].data.size()), 0) << file.tensors[i].name;
        }
    }
}

TEST(LlamaV3ModelLoad, ProgressRunsFromZeroAndEndsWithOne) {
    const qv_ggml_file file = tiny_model();
    const std::string  path = v3_write(file);
    std::vector<float> seen;
    llama_v3_context_params p = v3_params();
    // The callback is a plain function pointer and can't capture, so the vector travels through
    // the data pointer. It has to outlive the load.
    p.progress_callback      = [](float progress, void * data) { ((std::vector<float> *) data)->push_back(progress); };
    p.progress_callback_data = &seen;
    v3_log log;
    model_ptr model(llama_v3_load_model_from_file(path.c_str(), p));
    ASSERT_TRUE(model);
    // One call before each tensor plus a final one, here 21 + 1 = 22. The loader itself never
    // reports 1, so the last call comes from the model load.
    ASSERT_EQ(seen.size(), file.tensors.size() + 1);
    EXPECT_EQ(seen.front(), 0.0f);
    // Leaves out the first and the last call. The rise is strict because progress counts bytes and
    // no tensor of the fixture is empty.
    for (size_t i = 1; i + 1 < seen.size(); i++) {
        EXPECT_GT(seen[i], seen[i - 1]);
        EXPECT_LT(seen[i], 1.0f);
    }
    EXPECT_EQ(seen.back(), 1.0f);
}

TEST(LlamaV3ModelLoad, VocabularyOnlyModelHasHyperParametersAndVocabularyButNoTensors) {
    const std::string path = v3_write(tiny_model());
    llama_v3_context_params p = v3_vocab_params();
    // These four values differ from the defaults, so the checks below can tell a value taken from
    // the caller from one that was merely left alone.
    p.n_ctx           = 333;
    p.rnorm_eps       = 1e-5f;
    p.rope_freq_base  = 5000.0f;
    p.rope_freq_scale = 0.5f;
    v3_log log;
    model_ptr model(llama_v3_load_model_from_file(path.c_str(), p));
    ASSERT_TRUE(model);
    // The load returns before any tensor pool exists, so code that gets such a model must not
    // touch its context, layers or tensor pointers.
    EXPECT_EQ(model->ctx, nullptr);
    EXPECT_TRUE(model->named_tensors.empty());
    EXPECT_TRUE(model->layers.empty());
    EXPECT_EQ(model->tok_embeddings, nullptr);
    EXPECT_EQ(llama_v3_n_vocab_from_model(model.get()), 288);
    EXPECT_EQ(llama_v3_n_ctx_from_model(model.get()), 333);
    EXPECT_EQ(llama_v3_n_embd_from_model(model.get()), 32);
    EXPECT_EQ(model->vocab.id_to_token[1].text, "<s>");
    EXPECT_EQ(model->hparams.rnorm_eps, 1e-5f);
    EXPECT_EQ(model->hparams.rope_freq_base, 5000.0f);
    EXPECT_EQ(model->hparams.rope_freq_scale, 0.5f);
    EXPECT_EQ(log.line(std::string(FN) + "ggml ctx size"), ""); // stops after the report
}

TEST(LlamaV3ModelLoad, DefaultOptionsAndTables) {
    const llama_v3_context_params p = llama_v3_context_default_params();
    EXPECT_EQ(p.seed, 0xFFFFFFFFu);
    EXPECT_EQ(p.n_ctx, 512);
    EXPECT_EQ(p.n_batch, 512);
    EXPECT_EQ(p.n_gqa, 1);
    EXPECT_EQ(p.rnorm_eps, 5e-6f);
    EXPECT_EQ(p.n_gpu_layers, 0);
    EXPECT_EQ(p.main_gpu, 0);
    EXPECT_EQ(p.tensor_split, nullptr);
    EXPECT_EQ(p.rope_freq_base, 10000.0f);
    EXPECT_EQ(p.rope_freq_scale, 1.0f);
    EXPECT_EQ(p.progress_callback, nullptr);
    EXPECT_EQ(p.progress_callback_data, nullptr);
    EXPECT_FALSE(p.low_vram);
    EXPECT_FALSE(p.mul_mat_q);
    EXPECT_TRUE(p.kv_f16);
    EXPECT_FALSE(p.logits_all_rows);
    EXPECT_FALSE(p.vocab_load_only);
    EXPECT_TRUE(p.map_file);
    EXPECT_FALSE(p.lock_memory);
    EXPECT_FALSE(p.keep_embedding);

    // Pairs on both sides of each step: up to 512 the factor is 1, from 513 to 1024 it is 2, and
    // above that it stays at 4 however large the batch is.
    for (auto [n_batch, mul] : std::vector<std::pair<int, int>>{ { 1, 1 }, { 512, 1 }, { 513, 2 }, { 1024, 2 },
                                                                 { 1025, 4 }, { 4096, 4 } }) {
        EXPECT_EQ(get_blas_batch_mul3(n_batch), mul) << n_batch;
    }

    const size_t MiB = 1024 * 1024;
    // The same formula as in the expected report above: 2048 / 16 + 164 = 292.
    EXPECT_EQ(llama_v3_scratch0_size_table(2048).at(MODEL3_7B), 292 * MiB);
    // The division is in whole numbers and comes before the scaling to MiB: 2048 / 7 is 292,
    // giving 612 MiB, and 2047 / 9 is 227, giving 451 MiB. Scaling first would give slightly
    // larger sizes.
    EXPECT_EQ(llama_v3_scratch0_size_table(2048).at(MODEL3_70B), (2048 / 7 + 320) * MiB);
    EXPECT_EQ(llama_v3_scratch0_size_table(2047).at(MODEL3_30B), (2047 / 9 + 224) * MiB);
    EXPECT_EQ(llama_v3_scratch1_size_table().at(MODEL3_34B), 380 * MiB);
    EXPECT_EQ(llama_v3_eval_size_table().at(MODEL3_3B), 16 * MiB);
    EXPECT_EQ(llama_v3_vram_scratch_base_table().at(MODEL3_65B), 1360 * 1024u);
    EXPECT_EQ(llama_v3_vram_scratch_per_ctx_table().at(MODEL3_30B), 208u);
    // A class without an entry has to fail loudly through at(); operator[] would insert a size of
    // 0 and let the load go on with it.
    EXPECT_THROW(llama_v3_scratch1_size_table().at(MODEL3_UNKNOWN), std::out_of_range);

    // Freeing null has to be harmless, so callers may pass on the result of a failed load
    // unchecked.
    llama_v3_free_model(nullptr);
}
