// A small model file whose context length asks for many GiB of key and value
// memory: the load reserves it, or refuses with a line naming the bytes, and
// loading and evaluating a few tokens makes resident only what those tokens
// touch, under every allocator (the sanitizers' write bookkeeping for each
// heap block in proportion to its size).

#include "../gptj/gptj-fixtures.h"
#include "../gptj/gptj-runners.h"
#include "../neox/neox-fixture.h"

#include "neox.h"
#include "temp-files.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

namespace {

const int32_t long_context = 0x0AFF0010; // 184,483,856 positions

// A field of /proc/self/status in KiB (VmHWM, the peak resident set since
// the last reset, or VmRSS); -1 when the system does not tell.
long status_kib(const char * field) {
    FILE * f = fopen("/proc/self/status", "r");
    if (f == nullptr) {
        return -1;
    }
    char line[256];
    long kib = -1;
    const size_t n = strlen(field);
    while (fgets(line, sizeof(line), f) != nullptr) {
        if (strncmp(line, field, n) == 0 && line[n] == ':') {
            kib = strtol(line + n + 1, nullptr, 10);
        }
    }
    fclose(f);
    return kib;
}

// Lowers the peak to the present resident set.
bool reset_peak() {
    FILE * f = fopen("/proc/self/clear_refs", "w");
    if (f == nullptr) {
        return false;
    }
    const bool ok = fputs("5", f) >= 0;
    return fclose(f) == 0 && ok;
}

struct family_case {
    const char * what;
    // loads (true when the model is ready), evaluates a few tokens, frees
    std::function<bool()> load;
    std::function<void()> eval_and_free;
    const char *          refusal; // the start of the line when the memory cannot be had
};

std::string gptj_long_file(int32_t n_ctx) {
    gptj_test_shape s;
    s.n_embd  = 32;
    s.n_head  = 1;
    s.n_layer = 1;
    s.n_rot   = 8;
    qv_gpt_file f = gptj_test_file(gptj_test_random(s, 1, false), 0, 0, false);
    f.hparams[1] = n_ctx;
    return gptj_test_write(f);
}

std::string neox_long_file() {
    neox_test_config c;
    c.n_layer = 1;
    neox_test_model m = neox_make_model(c);
    m.file.hparams[1] = long_context;
    const std::string path = qv_temp_path("neox.bin");
    qv_write_gpt_file(path, m.file);
    return path;
}

// The C library's own allocator gives a heap block this large a mapping of its
// own too, so in a build on it this bounds only what loading and evaluating
// touch: a pool put back on the heap fails here under the sanitizers'
// allocator alone, and in every build in the pages test
// (Pages.LargeBlocksCostNothingUntilWrittenAndAreGoneOnceFreed).
TEST(GptLongContext, FewTokensKeepTheResidentMemorySmall) {
    const std::vector<int32_t> tokens = { 0, 1, 2, 3 };
    const std::string gptj_path = gptj_long_file(long_context);
    // the first generation counts elements in 32 bits: 4 GiB of memory
    const std::string gptj_v1_path = gptj_long_file(1 << 25);
    const std::string neox_path = neox_long_file();

    gptj_runner_v1      gptj_v1(FF_GPTJ_2);
    gptj_runner_v2      gptj_v2;
    gptj_runner_current gptj_cur(false, 10000.0f, 1.0f);
    gptj_runner_current gptj_scratch(true, 10000.0f, 1.0f);
    gpt_neox_model      neox;
    gpt_neox_v2_model   neox_v2;
    gpt_vocab           vocab;
    std::vector<float>  logits;
    size_t              mem = 0;

    auto gptj_case = [&](const char * what, gptj_runner & r, const std::string & path, std::function<void()> free_ctx,
                         const char * refusal) {
        return family_case{ what, [&r, &path] { return r.load(path, 8) == MODEL_LOAD_OK; },
                            [&r, &tokens, &logits, &mem, free_ctx] {
                                EXPECT_TRUE(r.eval(0, tokens, logits, mem));
                                EXPECT_TRUE(r.eval(4, tokens, logits, mem));
                                free_ctx();
                            },
                            refusal };
    };
    const family_case cases[] = {
        gptj_case("GPT-J, first generation", gptj_v1, gptj_v1_path,
                  [&] { ggml_v1_free(gptj_v1.model.ctx); gptj_v1.model.ctx = nullptr; },
                  "legacy_gptj_model_load: ggml_v1_init() failed: cannot allocate "),
        gptj_case("GPT-J, second generation", gptj_v2, gptj_path, [&] { ggml_v2_free(gptj_v2.model.ctx); gptj_v2.model.ctx = nullptr; },
                  "gptj_v2_model_load: ggml_v2_init() failed: cannot allocate "),
        gptj_case("GPT-J, current", gptj_cur, gptj_path, [&] { ggml_free(gptj_cur.model.ctx); gptj_cur.model.ctx = nullptr; },
                  "gptj_model_load: ggml_init() failed: cannot allocate "),
        gptj_case("GPT-J, current with scratch", gptj_scratch, gptj_path,
                  [&] { ggml_free(gptj_scratch.model.ctx); gptj_scratch.model.ctx = nullptr; },
                  "gptj_model_load: ggml_init() failed: cannot allocate "),
        { "GPT-NeoX, current",
          [&] {
              neox.hparams.n_ctx = 8;
              return gpt_neox_model_load(neox_path, neox, vocab, FF_NEOX_6, 0) == MODEL_LOAD_OK;
          },
          [&] {
              EXPECT_TRUE(gpt_neox_eval(neox, 2, 0, tokens, logits, mem, false));
              EXPECT_TRUE(gpt_neox_eval(neox, 2, 4, tokens, logits, mem, false));
              ggml_free(neox.ctx);
              neox.ctx = nullptr;
          },
          "gpt_neox_model_load: ggml_init() failed: cannot allocate " },
        { "GPT-NeoX, second generation",
          [&] { return gpt_neox_v2_model_load(neox_path, neox_v2, vocab, FF_NEOX_4) == MODEL_LOAD_OK; },
          [&] {
              EXPECT_TRUE(gpt_neox_v2_eval(neox_v2, 2, 0, tokens, logits, mem));
              EXPECT_TRUE(gpt_neox_v2_eval(neox_v2, 2, 4, tokens, logits, mem));
              ggml_v2_free(neox_v2.ctx);
              neox_v2.ctx = nullptr;
          },
          "gpt_neox_v2_model_load: ggml_v2_init() failed: cannot allocate " },
    };
    if (!reset_peak() || status_kib("VmHWM") < 0) {
        GTEST_SKIP() << "the system does not report a resettable peak resident set";
    }
    for (const family_case & c : cases) {
        SCOPED_TRACE(c.what);
        mem = 0;
        ASSERT_TRUE(reset_peak());
        const long before = status_kib("VmRSS");
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        const bool loaded = c.load();
        testing::internal::GetCapturedStdout();
        const std::string err = testing::internal::GetCapturedStderr();
        if (loaded) {
            c.eval_and_free();
        } else {
            // the reservation could not be had: the line says what and how much
            EXPECT_EQ(err.find(c.refusal), 0u) << err;
            EXPECT_NE(err.find(" bytes for the model's tensors and key and value memory\n"), std::string::npos) << err;
        }
        // 22 GiB were asked for; a few positions were written
        EXPECT_LT(status_kib("VmHWM") - before, 256 * 1024) << (loaded ? "loaded" : "refused");
    }
}

} // namespace
