// Loading a model as a host does: options, summary, progress, cancellation,
// failures, the accessors and the description.

#include "llama-impl.h"
#include "llama-loader.h"
#include "llama-model.h"
#include "model-factory.h"

#include "ggml-backend.h"
#include "log-capture.h"
#include "shared-files.h"

#include <gtest/gtest.h>

#include <cinttypes>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Defaults except for the mapping choice and a callback that lets the load go on. Setting the
// callback also keeps the progress dots out of captured logs, which some tests compare entry by
// entry.
llama_model_params params_with(bool use_mmap) {
    llama_model_params p = llama_model_default_params();
    p.use_mmap = use_mmap;
    p.progress_callback = [](float, void *) { return true; };
    return p;
}

} // namespace

// Hosts start from these values and change only what they need, so a changed default would alter
// their behaviour silently. A null progress callback selects the built-in dots, and mapping is on
// unless switched off.
TEST(ModelLoad, DefaultOptions) {
    const llama_model_params p = llama_model_default_params();
    EXPECT_EQ(p.n_gpu_layers, 0);
    EXPECT_EQ(p.main_gpu, 0);
    EXPECT_EQ(p.tensor_split, nullptr);
    EXPECT_EQ(p.progress_callback, nullptr);
    EXPECT_EQ(p.progress_callback_user_data, nullptr);
    EXPECT_EQ(p.kv_overrides, nullptr);
    EXPECT_FALSE(p.vocab_only);
    EXPECT_TRUE(p.use_mmap);
    EXPECT_FALSE(p.use_mlock);
}

TEST(ModelLoad, SummaryOfTheRealModelLineByLine) {
    // Must exist before the load, as the summary is logged while loading.
    captured_log log;
    llama_model * model = llama_load_model_from_file(qv_stories_path().c_str(), params_with(true));
    ASSERT_NE(model, nullptr);

    // Several values follow from others: 64 / 8 heads gives 8 per head, 8 heads over 4 key/value
    // heads gives n_gqa 2, and 8 * 4 gives the 32 of n_embd_k_gqa. The 292,800 parameters take
    // 1,171,200 bytes, which is 1.12 MiB at 32 bits each and rounds to 0.00 B in billions.
    const std::vector<std::string> want = {
        "llm_load_print_meta: format           = GGUF V3 (latest)",
        "llm_load_print_meta: arch             = llama",
        "llm_load_print_meta: vocab type       = SPM",
        "llm_load_print_meta: n_vocab          = 512",
        "llm_load_print_meta: n_merges         = 0",
        "llm_load_print_meta: n_ctx_train      = 512",
        "llm_load_print_meta: n_embd           = 64",
        "llm_load_print_meta: n_head           = 8",
        "llm_load_print_meta: n_head_kv        = 4",
        "llm_load_print_meta: n_layer          = 5",
        "llm_load_print_meta: n_rot            = 8",
        "llm_load_print_meta: n_embd_head_k    = 8",
        "llm_load_print_meta: n_embd_head_v    = 8",
        "llm_load_print_meta: n_gqa            = 2",
        "llm_load_print_meta: n_embd_k_gqa     = 32",
        "llm_load_print_meta: n_embd_v_gqa     = 32",
        "llm_load_print_meta: f_norm_eps       = 0.0e+00",
        "llm_load_print_meta: f_norm_rms_eps   = 1.0e-05",
        "llm_load_print_meta: f_clamp_kqv      = 0.0e+00",
        "llm_load_print_meta: f_max_alibi_bias = 0.0e+00",
        "llm_load_print_meta: n_ff             = 172",
        "llm_load_print_meta: n_expert         = 0",
        "llm_load_print_meta: n_expert_used    = 0",
        "llm_load_print_meta: rope scaling     = linear",
        "llm_load_print_meta: freq_base_train  = 10000.0",
        "llm_load_print_meta: freq_scale_train = 1",
        "llm_load_print_meta: n_yarn_orig_ctx  = 512",
        "llm_load_print_meta: rope_finetuned   = unknown",
        "llm_load_print_meta: model type       = ?B",
        "llm_load_print_meta: model ftype      = all F32",
        "llm_load_print_meta: model params     = 0.00 B",
        "llm_load_print_meta: model size       = 1.12 MiB (32.00 BPW) ",
        "llm_load_print_meta: general.name     = stories260K",
        "llm_load_print_meta: BOS token        = 1 '<s>'",
        "llm_load_print_meta: EOS token        = 2 '</s>'",
        "llm_load_print_meta: UNK token        = 0 '<unk>'",
        "llm_load_print_meta: LF token         = 13 '<0x0A>'",
    };
    // Comparing whole vectors catches a missing, an extra or a reordered line as well as a changed
    // one.
    EXPECT_EQ(log.lines_with("llm_load_print_meta: "), want);

    // 48 records; mapped, the host weights are counted at the buffer's 64-byte alignment
    const size_t ctx_size = 48 * ggml_tensor_overhead();
    size_t host = 0;
    for (const auto & it : model->tensors_by_name) {
        // GGML_PAD rounds up to the next multiple: 256 bytes stay 256, while 260 would count as
        // 320.
        host += GGML_PAD(ggml_nbytes(it.second), 64);
    }
    // Built with the same width and precision as the log lines, since the tensor overhead depends
    // on the ggml build and cannot be a fixed text. The 6 in the last line is one more than the
    // model's 5 blocks.
    const std::vector<std::string> tensors_want = {
        format("llm_load_tensors: ggml ctx size       = %7.2f MiB", ctx_size / 1024.0 / 1024.0),
        format("llm_load_tensors: system memory used  = %7.2f MiB", (host + ctx_size) / 1024.0 / 1024.0),
        "llm_load_tensors: offloading 0 repeating layers to GPU",
        "llm_load_tensors: offloaded 0/6 layers to GPU",
    };
    EXPECT_EQ(log.lines_with("llm_load_tensors: "), tensors_want);
    for (const auto & e : log.entries) {
        // rfind with position 0 can match only at the start, so this is a prefix test.
        if (e.text.rfind("llm_load_", 0) == 0) {
            EXPECT_EQ(e.level, LLAMA_LOG_LEVEL_INFO) << e.text;
        }
    }
    llama_free_model(model);
}

TEST(ModelLoad, MappedAndReadLoadsHoldTheSameWeights) {
    captured_log log;
    // The same file is loaded both ways and both models are kept alive, so that their weights can
    // be compared directly.
    llama_model * mapped = llama_load_model_from_file(qv_stories_path().c_str(), params_with(true));
    llama_model * read   = llama_load_model_from_file(qv_stories_path().c_str(), params_with(false));
    ASSERT_NE(mapped, nullptr);
    ASSERT_NE(read, nullptr);

    // mapped: the buffer lies over the file mapping, which the model now owns
    ASSERT_NE(mapped->mapping, nullptr);
    // Equal base and size mean the weight buffer is the mapping itself, not a copy of part of it.
    EXPECT_EQ(ggml_backend_buffer_get_base(mapped->buf), mapped->mapping->addr);
    EXPECT_EQ(ggml_backend_buffer_get_size(mapped->buf), mapped->mapping->size);
    // read: one host buffer holds every weight
    EXPECT_EQ(read->mapping, nullptr);
    ASSERT_NE(read->buf, nullptr);
    EXPECT_TRUE(ggml_backend_buffer_is_host(read->buf));

    // Nine tensors in each of the 5 blocks and three outside them make 48. The sizes are asserted
    // because the loop below indexes both lists up to that number.
    ASSERT_EQ(mapped->tensors_by_name.size(), 48u);
    ASSERT_EQ(read->tensors_by_name.size(), 48u);
    const uint8_t * base = (const uint8_t *) ggml_backend_buffer_get_base(read->buf);
    const size_t    size = ggml_backend_buffer_get_size(read->buf);
    for (size_t i = 0; i < 48; i++) {
        const ggml_tensor * a = mapped->tensors_by_name[i].second;
        const ggml_tensor * b = read->tensors_by_name[i].second;
        // Index i must name the same tensor in both models, or the comparisons below would set
        // unrelated weights against each other.
        ASSERT_EQ(mapped->tensors_by_name[i].first, read->tensors_by_name[i].first);
        // Asserted ahead of the memcmp, which reads the byte count of a from both tensors.
        ASSERT_EQ(ggml_nbytes(a), ggml_nbytes(b));
        EXPECT_EQ(a->buffer, mapped->buf) << a->name;
        EXPECT_EQ(b->buffer, read->buf) << b->name;
        EXPECT_GE((const uint8_t *) b->data, base);
        // The end of a tensor may coincide with the end of the buffer, hence less-or-equal.
        EXPECT_LE((const uint8_t *) b->data + ggml_nbytes(b), base + size);
        EXPECT_EQ(memcmp(a->data, b->data, ggml_nbytes(a)), 0) << a->name;
    }
    EXPECT_GT(mapped->t_load_us, 0);
    llama_free_model(mapped);
    llama_free_model(read);
    // Freeing a null model is allowed and does nothing, so hosts may free the result of a failed
    // load.
    llama_free_model(nullptr);
}

TEST(ModelLoad, AccessorsAndDescription) {
    captured_log log;
    llama_model * model = llama_load_model_from_file(qv_stories_path().c_str(), params_with(true));
    ASSERT_NE(model, nullptr);

    EXPECT_EQ(llama_n_ctx_train(model), 512);
    EXPECT_EQ(llama_n_embd(model), 64);
    EXPECT_EQ(llama_rope_freq_scale_train(model), 1.0f);
    // 2 x 64 x 512 + 64 outside the blocks, 45,440 in each of the 5 blocks, F32
    EXPECT_EQ(llama_model_n_params(model), 292800u);
    EXPECT_EQ(llama_model_size(model), 292800u * 4);
    // The lookup by name must return the very tensor the layer uses, not an equal one. With 5
    // blocks the last index is 4, so blk.5 has no such tensor and gives null.
    EXPECT_EQ(llama_get_model_tensor(model, "blk.4.ffn_up.weight"), model->layers[4].ffn_up);
    EXPECT_EQ(llama_get_model_tensor(model, "blk.5.ffn_up.weight"), nullptr);

    char buf[64];
    // The answer is the text length without the terminator, 16 here.
    EXPECT_EQ(llama_model_desc(model, buf, sizeof(buf)), (int) strlen("llama ?B all F32"));
    EXPECT_STREQ(buf, "llama ?B all F32");

    // truncation as snprintf does, the full length answered
    EXPECT_EQ(llama_model_meta_val_str(model, "general.name", buf, 4), 11);
    EXPECT_STREQ(buf, "sto");
    // Filled with a marker, so that a size of 0 can be seen to write nothing, not even a
    // terminator.
    memset(buf, 'x', sizeof(buf));
    EXPECT_EQ(llama_model_meta_val_str(model, "general.name", buf, 0), 11);
    EXPECT_EQ(buf[0], 'x');
    // An unknown key answers -1 and also empties the buffer, so a caller that ignores the result
    // does not read stale text.
    EXPECT_EQ(llama_model_meta_val_str(model, "no.such.key", buf, sizeof(buf)), -1);
    EXPECT_STREQ(buf, "");

    // both by-index accessors name the same pair; arrays are not metadata texts
    const int n = llama_model_meta_count(model);
    EXPECT_EQ(n, (int) model->gguf_kv.size());
    EXPECT_GT(n, 0);
    bool saw_name = false;
    for (int i = 0; i < n; i++) {
        char key[128], val[128], by_key[128];
        ASSERT_GT(llama_model_meta_key_by_index(model, i, key, sizeof(key)), 0);
        // A value may be an empty string, so 0 is accepted here, while a key must have at least
        // one character.
        ASSERT_GE(llama_model_meta_val_str_by_index(model, i, val, sizeof(val)), 0);
        ASSERT_GE(llama_model_meta_val_str(model, key, by_key, sizeof(by_key)), 0);
        EXPECT_STREQ(val, by_key) << key;
        saw_name = saw_name || strcmp(key, "general.name") == 0;
    }
    EXPECT_TRUE(saw_name);
    // The two indexes just outside the valid range of 0 to n - 1.
    for (int i : { -1, n }) {
        // Leftover text makes it visible that the failed call empties the buffer.
        strcpy(buf, "left");
        EXPECT_EQ(llama_model_meta_key_by_index(model, i, buf, sizeof(buf)), -1);
        EXPECT_STREQ(buf, "");
        strcpy(buf, "left");
        EXPECT_EQ(llama_model_meta_val_str_by_index(model, i, buf, sizeof(buf)), -1);
        EXPECT_STREQ(buf, "");
    }
    llama_free_model(model);
}

TEST(ModelLoad, DescriptionOfRecords) {
    struct {
        llm_arch    arch;
        uint32_t    n_expert;
        e_model     type;
        // Kept as an int because the table holds values that are not plain enumerators. 0x40F is
        // 0x400 plus 15: the low part names Q4_K - Medium and the added bit brings the
        // "(guessed)". The 5 matches no known type.
        int         ftype;
        const char * want;
    } cases[] = {
        { LLM_ARCH_LLAMA,   0, MODEL_7B,      LLAMA_FTYPE_MOSTLY_Q4_0,           "llama 7B Q4_0"            },
        { LLM_ARCH_LLAMA,   8, MODEL_7B,      LLAMA_FTYPE_MOSTLY_Q4_K_M,         "llama 8x7B Q4_K - Medium" },
        { LLM_ARCH_FALCON,  0, MODEL_40B,     0x40F,                             "falcon 40B Q4_K - Medium (guessed)" },
        { LLM_ARCH_GPT2,    0, MODEL_SMALL,   5,                                 "gpt2 0.1B unknown, may not work" },
        { LLM_ARCH_UNKNOWN, 0, MODEL_UNKNOWN, LLAMA_FTYPE_MOSTLY_F16,            "unknown ?B F16"           },
    };
    for (const auto & c : cases) {
        // A model filled in by hand with just the four fields the description is made of, so no
        // file is needed.
        llama_model model;
        model.arch = c.arch;
        model.hparams.n_expert = c.n_expert;
        model.type = c.type;
        model.ftype = (llama_ftype) c.ftype;
        char buf[64];
        EXPECT_EQ(llama_model_desc(&model, buf, sizeof(buf)), (int) strlen(c.want));
        EXPECT_STREQ(buf, c.want);
        // a short buffer still gets the full length answered
        EXPECT_EQ(llama_model_desc(&model, buf, 6), (int) strlen(c.want));
        // Six bytes hold five characters and the terminator: "llama 7B Q4_0" is cut to "llama",
        // "gpt2 0.1B ..." to "gpt2 " with its space.
        EXPECT_EQ(std::string(buf), std::string(c.want).substr(0, 5));
    }
}

TEST(ModelLoad, SizeLineSwitchesToGiBAtOneGiB) {
    captured_log log;
    llama_model model;
    llama_model_loader ml(qv_stories_path(), false, nullptr);
    // The architecture has to be read first, because the hyperparameter keys in a GGUF file carry
    // its name as prefix.
    llm_load_arch(ml, model);
    llm_load_hparams(ml, model);
    // Overrides the loader's own count. With 2^30 elements, 2^30 bytes are exactly 8 bits per
    // weight, and one byte less still prints as 8.00.
    ml.n_elements = 1024 * 1024 * 1024;
    // The two sizes sit on either side of the limit. 0x3FFFFFFF is one byte short of 1 GiB, so it
    // is still given in MiB, where rounding makes it 1024.00.
    for (size_t bytes : { (size_t) 0x3FFFFFFF, (size_t) 0x40000000 }) {
        ml.n_bytes = bytes;
        // Drops the previous round's lines, so that exactly one size line is found.
        log.entries.clear();
        llm_load_print_meta(ml, model);
        const std::vector<std::string> lines = log.lines_with("llm_load_print_meta: model size");
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0], bytes == 0x3FFFFFFF ? "llm_load_print_meta: model size       = 1024.00 MiB (8.00 BPW) "
                                                : "llm_load_print_meta: model size       = 1.00 GiB (8.00 BPW) ");
    }
}

TEST(ModelLoad, VocabularyOnly) {
    captured_log log;
    llama_model_params p = params_with(true);
    p.vocab_only = true;
    llama_model * model = llama_load_model_from_file(qv_stories_path().c_str(), p);
    ASSERT_NE(model, nullptr);
    EXPECT_TRUE(log.has_entry("llama_model_load: vocab only - skipping tensors\n", LLAMA_LOG_LEVEL_INFO));
    // The header and the vocabulary are read as usual, but no weights are created. The size and
    // parameter count are therefore 0, and looking up a tensor gives null instead of failing.
    EXPECT_TRUE(model->hparams.vocab_only);
    EXPECT_EQ(llama_n_vocab(model), 512);
    EXPECT_EQ(llama_model_size(model), 0u);
    EXPECT_EQ(llama_model_n_params(model), 0u);
    EXPECT_EQ(model->ctx, nullptr);
    EXPECT_EQ(model->buf, nullptr);
    EXPECT_EQ(llama_get_model_tensor(model, "output.weight"), nullptr);
    EXPECT_TRUE(log.lines_with("llm_load_tensors").empty());
    // Freeing has to cope with a model whose context and buffer are null.
    llama_free_model(model);
}

TEST(ModelLoad, CancelledByTheProgressCallback) {
    for (int stop_at : { 0, -1 }) { // the first call, the final 1.0 call
        SCOPED_TRACE(stop_at);
        captured_log log;
        // The counters travel through the user data pointer, since a lambda that captures
        // variables cannot be turned into a plain function pointer.
        struct progress {
            int calls;
            int stop_at;
        } prog = { 0, stop_at };
        llama_model_params p = llama_model_default_params();
        p.progress_callback = [](float fraction, void * ud) {
            auto * pr = static_cast<progress *>(ud);
            const int call = pr->calls++;
            // A stop_at of 0 refuses the call numbered 0. A stop_at of -1 accepts each fraction
            // below 1 and refuses the final 1.0, so the load is cancelled even after the weights
            // have been handled.
            return pr->stop_at < 0 ? fraction < 1.0f : call != pr->stop_at;
        };
        p.progress_callback_user_data = &prog;
        EXPECT_EQ(llama_load_model_from_file(qv_stories_path().c_str(), p), nullptr);
        EXPECT_TRUE(log.has_entry("llama_load_model_from_file: cancelled model load\n", LLAMA_LOG_LEVEL_INFO));
        // Cancelling is the host's own decision, so it is logged as information and no entry may
        // be an error.
        for (const auto & e : log.entries) {
            EXPECT_NE(e.level, LLAMA_LOG_LEVEL_ERROR) << e.text;
        }
        // One call for each of the 48 tensors and the final one at 1.0 make 49. Stopping at the
        // first call must prevent any further one.
        EXPECT_EQ(prog.calls, stop_at == 0 ? 1 : 49);
    }
}

TEST(ModelLoad, DefaultProgressPrintsOneDotPerRiseOfTheWholePercentage) {
    {
        captured_log log;
        unsigned counter = 0;
        // 0.004 is still 0 percent and prints nothing, the first 0.5 prints a dot, the repeated
        // 0.5 does not rise, and 1.0 prints the second dot and the line end.
        for (float f : { 0.004f, 0.5f, 0.5f, 1.0f }) {
            EXPECT_TRUE(llama_progress_dots(f, &counter));
        }
        EXPECT_EQ(log.text(), "..\n");
        EXPECT_EQ(counter, 100u);
    }
    // a whole load without a callback ends its dots with one line end
    captured_log log;
    llama_model * model = llama_load_model_from_file(qv_stories_path().c_str(), llama_model_default_params());
    ASSERT_NE(model, nullptr);
    std::string dots;
    for (const auto & e : log.entries) {
        // Only entries that consist of just a dot or a line break belong to the progress output.
        // The summary lines are left out.
        if (e.text == "." || e.text == "\n") {
            dots += e.text;
        }
    }
    ASSERT_GE(dots.size(), 3u);
    // The first line break is also the last character, so there is exactly one and no dot follows
    // it.
    EXPECT_EQ(dots.find('\n'), dots.size() - 1);
    llama_free_model(model);
}

TEST(ModelLoad, FailuresAreLoggedAndAnsweredNull) {
    struct {
        std::string path;
        std::string error;
    } cases[] = {
        { "/nonexistent/model.gguf", "failed to open /nonexistent/model.gguf: No such file or directory" },
    };
    for (const auto & c : cases) {
        captured_log log;
        EXPECT_EQ(llama_load_model_from_file(c.path.c_str(), params_with(true)), nullptr);
        // Exactly two entries, the reason and the closing line, so the failure is not reported
        // twice. It is asserted because the lines below index both.
        ASSERT_EQ(log.entries.size(), 2u) << log.text();
        EXPECT_EQ(log.entries[0].text, "error loading model: " + c.error + "\n");
        EXPECT_EQ(log.entries[0].level, LLAMA_LOG_LEVEL_ERROR);
        EXPECT_EQ(log.entries[1].text, "llama_load_model_from_file: failed to load model\n");
        EXPECT_EQ(log.entries[1].level, LLAMA_LOG_LEVEL_ERROR);
    }

    // a file that is no GGUF at all, and one cut short inside its tensor data
    const std::string junk = qv_temp_path("junk.gguf");
    FILE * f = fopen(junk.c_str(), "wb");
    fputs("not a model", f);
    fclose(f);
    qv_model_config cfg;
    const std::string cut = qv_temp_path("cut.gguf");
    ASSERT_TRUE(qv_write_model(cut, cfg));
    // The header still describes the full tensor data, which now runs 100 bytes past the end of
    // the file.
    ASSERT_TRUE(qv_resize_file(cut, qv_file_size(cut) - 100));
    for (const std::string & path : { junk, cut }) {
        captured_log log;
        EXPECT_EQ(llama_load_model_from_file(path.c_str(), params_with(true)), nullptr) << path;
        EXPECT_TRUE(log.has_entry("llama_load_model_from_file: failed to load model\n", LLAMA_LOG_LEVEL_ERROR)) << log.text();
    }
}

TEST(ModelLoad, LockedWeights) {
    {
        // a cancelled locked load releases its locks without failed unlocks
        captured_log log;
        llama_model_params p = params_with(true);
        p.use_mlock = true;
        // Lets the load go on until half of the progress is reported, so it is cancelled partway
        // through and not before it has begun.
        p.progress_callback = [](float fraction, void *) { return fraction < 0.5f; };
        // Problems with unlocking are looked for on stderr, which captured_log does not cover.
        // Each capture must be ended by GetCapturedStderr before another one starts.
        testing::internal::CaptureStderr();
        EXPECT_EQ(llama_load_model_from_file(qv_stories_path().c_str(), p), nullptr);
        EXPECT_EQ(testing::internal::GetCapturedStderr().find("munlock"), std::string::npos);
    }
    for (bool use_mmap : { true, false }) {
        SCOPED_TRACE(use_mmap);
        captured_log log;
        llama_model_params p = params_with(use_mmap);
        p.use_mlock = true;
        llama_model * model = llama_load_model_from_file(qv_stories_path().c_str(), p);
        ASSERT_NE(model, nullptr);
        // the lock covers the whole weight buffer (mapped: the whole mapping)
        EXPECT_EQ(model->mlock_buf.addr, ggml_backend_buffer_get_base(model->buf));
        // The system may refuse to lock the memory, for example because of a user limit. The size
        // is checked only when locking succeeded, so the test also passes on such machines.
        if (!model->mlock_buf.failed_already) {
            // At least the buffer's size, as a lock may cover more than was asked for when it is
            // rounded up to whole pages.
            EXPECT_GE(model->mlock_buf.size, ggml_backend_buffer_get_size(model->buf));
        }
        // the in-place weights also grew their own lock over the mapping
        EXPECT_EQ(model->mlock_mmap.addr, use_mmap ? model->mapping->addr : nullptr);
        // unlocked while the memory is still there: no failed munlock on free
        testing::internal::CaptureStderr();
        llama_free_model(model);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    }
}
