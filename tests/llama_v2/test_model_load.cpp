// Loading GGML-family LLaMA files into a LLaMA v2 context: every container,
// whole or in two parts, read or mapped; the weights as the file holds them;
// the load report, the pools, the GPU line and the progress callback.

#include "v2-fixtures.h"
#include "llama_v2-context.h"

#include <algorithm>
#include <fstream>

namespace {

// Indexed directly by the container value in the first load test, so the order must follow the
// enum from QV_GGML, which has to be 0, up to QV_GGJT_V3. The text must match the loader's report
// exactly, quotes and brackets included.
const char * const kFormatNames[] = {
    "'ggml' (old version with low tokenizer quality and no mmap support)",
    "ggmf v1 (old version with no mmap support)",
    "ggjt v1 (pre #1405)",
    "ggjt v2 (pre #1508)",
    "ggjt v3 (latest)",
};

// The loaded weights must be the file's bytes, joined back when split.
void expect_weights_match(llama_v2_context * ctx, const qv_ggml_file & f) {
    // The map is an indexable list of name and tensor pairs compared position by position, so the
    // loader has to keep file order as well as contents. For a model in two parts the expected
    // bytes are those of the whole tensors in f.
    const auto & map = llama_v2_internal_get_tensor_map(ctx);
    // Must stop here on a mismatch, because the loop indexes f.tensors with the map's size. In a
    // void helper ASSERT returns to the calling test, which then carries on with its own checks.
    ASSERT_EQ(map.size(), f.tensors.size());
    for (size_t i = 0; i < map.size(); i++) {
        const qv_ggml_tensor & t = f.tensors[i];
        SCOPED_TRACE(t.name);
        EXPECT_EQ(map[i].first, t.name);
        EXPECT_STREQ(map[i].second->name, t.name.c_str());
        EXPECT_EQ((uint32_t) map[i].second->type, t.type);
        // Sizes must agree before the bytes are compared, or memcmp could run past the shorter
        // buffer.
        ASSERT_EQ(ggml_v2_nbytes(map[i].second), t.data.size());
        EXPECT_EQ(memcmp(map[i].second->data, t.data.data(), t.data.size()), 0);
    }
}

TEST(LlamaV2Load, EveryContainerLoadsWholeOrInTwoPartsReadOrMapped) {
    // The setting takes no context and stays in force for later loads, so a test that depends on
    // the layout sets it before its first load.
    SetQuantsUnshuffled(0);
    for (int c = QV_GGML; c <= QV_GGJT_V3; c++) {
        for (uint32_t n_parts : { 1u, 2u }) {
            for (bool use_mmap : { false, true }) {
                SCOPED_TRACE(testing::Message() << "container " << c << ", parts " << n_parts << ", mmap " << use_mmap);
                qv_ggml_file f   = v2_model((qv_ggml_container) c, GGML_V2_TYPE_F32, false, 2);
                // A nonzero score makes a dropped score visible: a container without scores has to
                // yield 0.0f, the others -1.5f.
                f.vocab[5].score = -1.5f;
                v2_load l(v2_write(f, n_parts), v2_params(use_mmap));
                ASSERT_NE(l.ctx, nullptr) << l.err;

                EXPECT_TRUE(
                    l.err_has(std::string("llama_v2_model_load_internal: format     = ") + kFormatNames[c] + "\n"));
                EXPECT_TRUE(l.err_has("llama_v2_model_load_internal: n_parts    = " + std::to_string(n_parts) + "\n"));
                // The feed-forward width is not stored in the file but derived: two thirds of 4 x
                // 64 is 170, which is rounded up to a multiple of n_mult, giving 192.
                EXPECT_TRUE(l.err_has("llama_v2_model_load_internal: n_ff       = 192\n"));
                EXPECT_EQ(llama_v2_n_vocab(l.ctx), 40);
                EXPECT_EQ(llama_v2_n_embd(l.ctx), 64);
                EXPECT_EQ(llama_v2_n_ctx(l.ctx), 64);
                EXPECT_STREQ(llama_v2_token_to_str(l.ctx, 3), "<0x00>");
                // With 40 tokens the valid ids are 0 to 39. The ids -1 and 40 sit just outside
                // either end and must give a null pointer, not a read out of range.
                EXPECT_EQ(llama_v2_token_to_str(l.ctx, -1), nullptr);
                EXPECT_EQ(llama_v2_token_to_str(l.ctx, 40), nullptr);
                // scores exist from "ggmf" on
                EXPECT_EQ(l.ctx->vocab.id_to_token[5].score, c == QV_GGML ? 0.0f : -1.5f);
                // The reverse lookup has to agree with the id order checked above; at() throws if
                // the text was not entered at all.
                EXPECT_EQ(l.ctx->vocab.token_to_id.at("<0x00>"), 3);
                expect_weights_match(l.ctx, f);

                const bool mapped = l.ctx->model.mapping != nullptr;
                // A model in two parts has to be joined in memory, so it is not mapped even on
                // request. The notice about reading instead is expected when mapping was asked for
                // and the container is at least QV_GGJT_V1; QV_GGML and QV_GGMF_V1 get none. For
                // those two in one part, the test leaves open whether a mapping is made.
                if (n_parts == 2) {
                    EXPECT_FALSE(mapped);
                    EXPECT_EQ(l.err_has("reading it instead"), use_mmap && c >= QV_GGJT_V1);
                } else if (c >= QV_GGJT_V1) {
                    // aligned data: mapped exactly when asked, never copied then
                    EXPECT_EQ(mapped, use_mmap);
                    EXPECT_FALSE(l.err_has("can't use mmap"));
                }
                // When a mapping exists, the embeddings must point into it, which shows that the
                // weights are used in place. The end is exclusive: base + size is already outside.
                if (mapped) {
                    const uint8_t * base = (const uint8_t *) l.ctx->model.mapping->addr;
                    const uint8_t * data = (const uint8_t *) l.ctx->model.tok_embeddings->data;
                    EXPECT_TRUE(data >= base && data < base + l.ctx->model.mapping->size);
                }
            }
        }
    }
}

TEST(LlamaV2Load, QuantizedMatricesKeepTheBlocksOfTheirLayout) {
    struct quant_case {
        qv_ggml_container container;
        enum ggml_v2_type type;
        bool unshuffled; // as the front end sets it for the format
    };
    // Q4_2 and Q4_3 appear with the shuffled layout alone, as the quantizer has no unshuffled form
    // for them. The F16 row has no blocks and shows that the unshuffled setting leaves plain
    // values as they are.
    const quant_case cases[] = {
        { QV_GGML, GGML_V2_TYPE_Q4_0, false },    { QV_GGMF_V1, GGML_V2_TYPE_Q4_1, false },
        { QV_GGJT_V1, GGML_V2_TYPE_Q4_2, false }, { QV_GGJT_V1, GGML_V2_TYPE_Q4_3, false },
        { QV_GGJT_V1, GGML_V2_TYPE_Q5_0, false }, { QV_GGJT_V2, GGML_V2_TYPE_Q4_0, true },
        { QV_GGJT_V2, GGML_V2_TYPE_Q8_0, true },  { QV_GGJT_V2, GGML_V2_TYPE_F16, true },
        { QV_GGJT_V3, GGML_V2_TYPE_Q5_1, true },
    };
    for (const quant_case & qc : cases) {
        for (uint32_t n_parts : { 1u, 2u }) {
            SCOPED_TRACE(testing::Message() << "container " << qc.container << ", " << ggml_v2_type_name(qc.type)
                                            << ", parts " << n_parts);
            // The runtime setting and the layout the fixture writes come from the same flag and
            // must agree. It has to be set before the load, which takes place in the constructor
            // of v2_load.
            SetQuantsUnshuffled(qc.unshuffled);
            const qv_ggml_file f = v2_model(qc.container, qc.type, qc.unshuffled);
            // Mapping is requested for both part counts, so the whole file may be used in place
            // while the split one goes through the joining path. Both must end with identical
            // bytes.
            v2_load l(v2_write(f, n_parts), v2_params(true));
            ASSERT_NE(l.ctx, nullptr) << l.err;
            expect_weights_match(l.ctx, f);
            // Matrices carry the case's type while the one-dimensional norm stays F32, so a loader
            // that applied one type to the whole file would fail here.
            EXPECT_EQ(l.ctx->model.layers[0].wq->type, qc.type);
            EXPECT_EQ(l.ctx->model.norm->type, GGML_V2_TYPE_F32);
        }
    }
    SetQuantsUnshuffled(0);
}

TEST(LlamaV2Load, LegacyNoticesFollowVersionAndFileType) {
    struct notice_case {
        qv_ggml_container container;
        uint32_t ftype;
        bool v1_notice;
        bool v2_notice;
    };
    // The two notices are independent. On QV_GGJT_V1, ftype 2 (q4_0) brings both, ftype 8 (q5_0)
    // the first alone and ftype 1 neither. QV_GGJT_V2 and QV_GGML get the second alone for 3 and
    // 7, and QV_GGJT_V3 gets neither even for ftype 2.
    const notice_case cases[] = {
        { QV_GGJT_V1, 2, true, true },   { QV_GGJT_V1, 8, true, false },  { QV_GGJT_V2, 3, false, true },
        { QV_GGJT_V1, 1, false, false }, { QV_GGJT_V3, 2, false, false }, { QV_GGML, 7, false, true },
    };
    SetQuantsUnshuffled(0);
    for (const notice_case & nc : cases) {
        SCOPED_TRACE(testing::Message() << "container " << nc.container << ", ftype " << nc.ftype);
        qv_ggml_file f            = v2_model(nc.container);
        f.hparams.ftype           = nc.ftype; // the word is only reported, never used to read
        llama_v2_context_params p = v2_params();
        // Stopping after the vocabulary is enough, as the notices have to appear without a weight
        // being loaded.
        p.vocab_only              = true;
        v2_load l(v2_write(f), p);
        ASSERT_NE(l.ctx, nullptr) << l.err;
        EXPECT_EQ(l.out_has("\nLegacy LLAMA GGJT v1 compatability changes triggered.\n"), nc.v1_notice);
        EXPECT_EQ(l.out_has("\nLegacy LLAMA GGJT v2 compatability changes triggered.\n"), nc.v2_notice);
    }
}

// Reads the first two fields of Linux's statm, total and resident size, both counted in pages, and
// turns the second into bytes. If the file can't be opened, both stay 0 and so does the result.
size_t resident_bytes() {
    std::ifstream statm("/proc/self/statm");
    size_t total = 0, resident = 0;
    statm >> total >> resident;
    return resident * (size_t) sysconf(_SC_PAGESIZE);
}

TEST(LlamaV2Load, NonStandardModelTakesTheSevenBillionPoolsCommittedLazily) {
    SetQuantsUnshuffled(0);
    const std::string path = v2_write(v2_model(QV_GGJT_V3));
    // Taken after the model file is built and written, so that the memory used for that is not
    // charged to the load.
    const size_t before    = resident_bytes();
    v2_load l(path, v2_params());
    ASSERT_NE(l.ctx, nullptr) << l.err;
    EXPECT_TRUE(l.out_has("\nWARNING: NON-STANDARD LLAMA FILE DETECTED. DEFAULT TO 7B SIZE.\n"));
    EXPECT_TRUE(l.err_has("llama_v2_model_load_internal: model size = UNKNOWN\n"));
    EXPECT_EQ(l.ctx->model.type, MODEL_UNKNOWN_2);
    // An unrecognised layer count must still get pools. The sizes add up to 800 + 512 + 512 = 1824
    // MB, and the third scratch pool stays empty.
    EXPECT_EQ(l.ctx->buf_compute.size, 800 * MB_2);
    EXPECT_EQ(l.ctx->buf_scratch[0].size, 512 * MB_2);
    EXPECT_EQ(l.ctx->buf_scratch[1].size, 512 * MB_2);
    EXPECT_EQ(l.ctx->buf_scratch[2].size, 0u);
    // 1.8 GiB of pools, none of it touched yet
    EXPECT_LT(resident_bytes() - before, 64 * MB_2);
}

TEST(LlamaV2Load, CacheTypeSetsTheCacheAndThePerStateFigure) {
    SetQuantsUnshuffled(0);
    const std::string path = v2_write(v2_model(QV_GGJT_V3));
    for (bool f16 : { true, false }) {
        SCOPED_TRACE(f16);
        llama_v2_context_params p = v2_params();
        p.f16_kv                  = f16;
        v2_load l(path, p);
        ASSERT_NE(l.ctx, nullptr) << l.err;
        // One cache tensor holds 64 x 1 x 64 = 4096 values. With two tensors, 16-bit values need
        // 16384 bytes and 32-bit values 32768, and the buffer adds 2 MB on top.
        const size_t elements = 64 * 1 * 64; // n_embd x n_layer x n_ctx
        const size_t esize    = f16 ? 2 : 4;
        EXPECT_EQ(l.ctx->model.kv_self.buf.size, 2 * elements * esize + 2 * MB_2);
        EXPECT_STREQ(l.ctx->model.kv_self.k->name, "cache_k");
        EXPECT_STREQ(l.ctx->model.kv_self.v->name, "cache_v");
        EXPECT_EQ(ggml_v2_nelements(l.ctx->model.kv_self.k), (int64_t) elements);
        // The per-state figure doubles with the element size but does not follow this tiny cache:
        // it reads 1026 MB where the cache takes 16 KB.
        EXPECT_TRUE(l.err_has(f16 ? "(+ 1026.00 MB per state)\n" : "(+ 2052.00 MB per state)\n"));
        // The reported cache size leaves out the extra 2 MB: 16384 bytes print as 0.02 MB and
        // 32768 as 0.03 MB.
        EXPECT_TRUE(l.err_has(f16 ? "llama_v2_init_from_file: kv self size  =    0.02 MB\n"
                                  : "llama_v2_init_from_file: kv self size  =    0.03 MB\n"));
        // The state size counts the whole cache buffer, its extra 2 MB included, even though no
        // token is cached yet. For 16-bit values that is 65580 + 160 + 2113536 = 2179276 bytes.
        EXPECT_EQ(llama_v2_get_state_size(l.ctx), 65580 + 40 * 4 + l.ctx->model.kv_self.buf.size);
        EXPECT_EQ(llama_v2_get_kv_cache_token_count(l.ctx), 0);
    }
}

TEST(LlamaV2Load, GpuLayersStayOnTheCpu) {
    // One file serves all the cases: its weights are F32, which have no block layout, so it loads
    // under either setting.
    const std::string path = v2_write(v2_model(QV_GGJT_V2));
    struct gpu_case {
        int unshuffled;
        int n_gpu_layers;
        bool cpu_line;
        bool old_format_warning;
    };
    // With the unshuffled setting the CPU line appears even when 0 layers are requested. With the
    // old layout the warning depends on the request: 10 layers bring it, 0 layers print nothing.
    const gpu_case cases[] = {
        { 1, 0, true, false }, { 1, 2, true, false }, { 0, 10, false, true }, { 0, 0, false, false }
    };
    for (const gpu_case & gc : cases) {
        SCOPED_TRACE(testing::Message() << "unshuffled " << gc.unshuffled << ", layers " << gc.n_gpu_layers);
        SetQuantsUnshuffled(gc.unshuffled);
        llama_v2_context_params p = v2_params();
        p.n_gpu_layers            = gc.n_gpu_layers;
        v2_load l(path, p);
        ASSERT_NE(l.ctx, nullptr) << l.err;
        EXPECT_EQ(l.err_has("llama_v2_model_load_internal: no GPU unit is available; all 1 layers stay on the CPU\n"),
                  gc.cpu_line);
        EXPECT_FALSE(l.err_has("[old cublas]"));
        EXPECT_EQ(l.out_has("\n[WARNING: Old format does not support GPU offloading! It will be deactivated!]\n"),
                  gc.old_format_warning);
        for (const auto & named : llama_v2_internal_get_tensor_map(l.ctx)) {
            EXPECT_EQ(named.second->backend, 0) << named.first;
        }
    }
    SetQuantsUnshuffled(0);
}

// The user pointer is the test's own vector, which has to outlive the load that reports into it.
void record_progress(float progress, void * user_data) {
    ((std::vector<float> *) user_data)->push_back(progress);
}

TEST(LlamaV2Load, ProgressIsToldWhileReadingOrLockingOnly) {
    SetQuantsUnshuffled(0);
    const std::string path = v2_write(v2_model(QV_GGJT_V3));
    // Three tensors stand outside the layers (embeddings, norm, output) and nine belong to the
    // model's single layer, 12 in all.
    const size_t n_tensors = 3 + 9;
    struct progress_case {
        bool use_mmap;
        bool use_mlock;
        size_t calls;
    };
    // Reading or locking reports once per tensor and once more at the end, 13 calls. A plain
    // mapping neither reads nor locks anything up front, so it must make no call.
    const progress_case cases[] = { { false, false, n_tensors + 1 },
                                    { false, true, n_tensors + 1 },
                                    { true, false, 0 },
                                    { true, true, n_tensors + 1 } };
    for (const progress_case & pc : cases) {
        SCOPED_TRACE(testing::Message() << "mmap " << pc.use_mmap << ", mlock " << pc.use_mlock);
        std::vector<float> seen;
        llama_v2_context_params p     = v2_params(pc.use_mmap);
        p.use_mlock                   = pc.use_mlock;
        p.progress_callback           = record_progress;
        p.progress_callback_user_data = &seen;
        v2_load l(path, p);
        ASSERT_NE(l.ctx, nullptr) << l.err;
        ASSERT_EQ(seen.size(), pc.calls);
        // Progress may repeat a value but must not go back. Starting at index 1 also covers the
        // empty list of the plain mapping case.
        for (size_t i = 1; i < seen.size(); i++) {
            EXPECT_LE(seen[i - 1], seen[i]);
        }
        if (!seen.empty()) {
            EXPECT_EQ(seen.front(), 0.0f);
            EXPECT_EQ(seen.back(), 1.0f);
        }
    }

    // the default callback: one dot per percent; each dot written by the
    // call that reaches 100 is followed by a line end
    v2_load l(path, v2_params(false));
    ASSERT_NE(l.ctx, nullptr) << l.err;
    const size_t from = l.err.find("per state)\n");
    const size_t to   = l.err.find("llama_v2_init_from_file: kv self size");
    // Both markers must be found before their positions are used in the subtraction below.
    ASSERT_TRUE(from != std::string::npos && to != std::string::npos);
    // The marker "per state)" and its line end are 11 characters, so this cuts out exactly what
    // was printed between the two report lines.
    const std::string dots = l.err.substr(from + 11, to - from - 11);
    // There are far fewer calls than percents, 13 against 100, so a single call has to write
    // several dots to catch up.
    EXPECT_EQ(std::count(dots.begin(), dots.end(), '.'), 100) << dots;
    EXPECT_EQ(dots.find_first_not_of(".\n"), std::string::npos) << dots;
    EXPECT_EQ(dots.substr(dots.size() - 2), ".\n");
    EXPECT_EQ(dots.find("\n\n"), std::string::npos) << dots;
}

TEST(LlamaV2Load, VocabularyOnlyStopsBeforeTheWeights) {
    SetQuantsUnshuffled(0);
    // header and vocabulary, no tensor at all
    qv_ggml_file f = v2_model(QV_GGJT_V1);
    // With no tensor in the file, the load can succeed only if it does not look for weights.
    f.tensors.clear();
    llama_v2_context_params p = v2_params();
    p.vocab_only              = true;
    v2_load l(v2_write(f), p);
    ASSERT_NE(l.ctx, nullptr) << l.err;
    EXPECT_EQ(llama_v2_n_vocab(l.ctx), 40);
    // The weight and cache contexts must stay null and the compute pool empty, so code that gets a
    // vocabulary-only context can't count on them.
    EXPECT_EQ(l.ctx->model.ctx, nullptr);
    EXPECT_EQ(l.ctx->model.kv_self.ctx, nullptr);
    EXPECT_EQ(l.ctx->buf_compute.size, 0u);
    EXPECT_FALSE(l.err_has("kv self size"));
}

TEST(LlamaV2Load, Gpt4allVocabularyKeepsAnEmptyLastToken) {
    qv_ggml_file f = v2_model(QV_GGML);
    f.tensors.clear();
    f.vocab.clear();
    for (int i = 0; i < 32000; i++) {
        f.vocab.push_back({ "t" + std::to_string(i), 0.0f });
    }
    // The header claims one token more than the 32000 entries written. The loader has to supply
    // the last one itself instead of reading on past the vocabulary.
    f.hparams.n_vocab         = 32001;
    llama_v2_context_params p = v2_params();
    p.vocab_only              = true;
    v2_load l(v2_write(f), p);
    ASSERT_NE(l.ctx, nullptr) << l.err;
    EXPECT_TRUE(
        l.out_has("---\n!! WARNING: Model appears to be GPT4ALL v1 model, triggering compatibility fix !!\n---\n"));
    EXPECT_EQ(llama_v2_n_vocab(l.ctx), 32001);
    EXPECT_STREQ(llama_v2_token_to_str(l.ctx, 31999), "t31999");
    // Id 32000 is valid and yields an empty string, not null. It is absent from the reverse map,
    // so looking up empty text does not find it.
    EXPECT_STREQ(llama_v2_token_to_str(l.ctx, 32000), "");
    EXPECT_EQ(l.ctx->vocab.token_to_id.count(""), 0u);
}

TEST(LlamaV2Load, FixedAnswersAndDefaults) {
    const llama_v2_context_params p = llama_v2_context_default_params();
    EXPECT_EQ(p.n_ctx, 512);
    EXPECT_EQ(p.n_gpu_layers, 0);
    EXPECT_EQ(p.seed, -1);
    EXPECT_TRUE(p.f16_kv && p.use_mmap);
    EXPECT_FALSE(p.logits_all || p.vocab_only || p.use_mlock || p.embedding);
    EXPECT_EQ(p.progress_callback, nullptr);
    EXPECT_EQ(llama_v2_token_bos(), 1);
    EXPECT_EQ(llama_v2_token_eos(), 2);
    EXPECT_EQ(llama_v2_token_nl(), 13);
    EXPECT_TRUE(llama_v2_mmap_supported() && llama_v2_mlock_supported());
    // Freeing a null context must be accepted and do nothing.
    llama_v2_free(nullptr);
}

} // namespace
