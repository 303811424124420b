// Beam search on the real stories model: width 1 is greedy decoding, a wider
// search agrees with one recomputed from scratch for every candidate, and
// the callback can end it; a failed decode ends it too.

#include "llama-context.h"
#include "llama.h"
#include "handles.h"
#include "log-capture.h"
#include "shared-files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

namespace {

const std::vector<llama_token> kPrompt = { 1, 403, 407, 261, 378 }; // "Once upon a time"

// What a caller of the search collects: shared prefixes as they are reported,
// then the final beam. Also checks what every call promises.
struct collector {
    std::vector<llama_token> text;
    int calls      = 0;
    int last_calls = 0;
    bool saw_shared_prefix = false;
    std::vector<llama_token> last_beam;
    bool last_at_end = false;
    // Marks the top beam finished at this call (-1: never).
    int finish_top_at = -1;

    static void callback(void * ud, llama_beams_state st) {
        collector & c = *static_cast<collector *>(ud);
        // The shared prefix is the longest one common to all beams.
        size_t common = st.count ? st.snapshots[0].tokens_len : 0;
        for (size_t b = 1; b < st.count; b++) {
            size_t n = 0;
            while (n < common && n < st.snapshots[b].tokens_len && st.snapshots[b].tokens[n] == st.snapshots[0].tokens[n]) n++;
            common = n;
        }
        EXPECT_EQ(st.shared_prefix_length, common);
        if (st.is_last_call) {
            c.last_calls++;
            EXPECT_EQ(st.count, 1u);
            c.last_beam.assign(st.snapshots[0].tokens, st.snapshots[0].tokens + st.snapshots[0].tokens_len);
            c.last_at_end = st.snapshots[0].at_end;
            c.text.insert(c.text.end(), c.last_beam.begin(), c.last_beam.end());
        } else {
            if (st.shared_prefix_length > 0) c.saw_shared_prefix = true;
            c.text.insert(c.text.end(), st.snapshots[0].tokens, st.snapshots[0].tokens + st.shared_prefix_length);
            if (c.calls == c.finish_top_at) {
                size_t top = 0;
                for (size_t b = 1; b < st.count; b++) if (st.snapshots[b].p > st.snapshots[top].p) top = b;
                st.snapshots[top].at_end = true;
            }
        }
        c.calls++;
    }
};

class BeamTest : public ::testing::Test {
protected:
    static model_ptr model;
    static void SetUpTestSuite() {
        const std::string path = qv_stories_path();
        model.reset(llama_load_model_from_file(path.c_str(), llama_model_default_params()));
    }
    static void TearDownTestSuite() { model.reset(); }
    void SetUp() override { ASSERT_TRUE(model); }

    static context_ptr make(uint32_t n_ctx = 128) {
        llama_context_params cp = llama_context_default_params();
        cp.seed    = 1;
        cp.n_ctx   = n_ctx;
        cp.n_batch = n_ctx;
        cp.type_k  = GGML_TYPE_F32;
        cp.type_v  = GGML_TYPE_F32;
        return context_ptr(llama_new_context_with_model(model.get(), cp));
    }

    static void decode_prompt(llama_context * ctx, const std::vector<llama_token> & prompt = kPrompt) {
        std::vector<llama_token> p = prompt;
        ASSERT_EQ(llama_decode(ctx, llama_batch_get_one(p.data(), (int32_t) p.size(), 0, 0)), 0);
    }

    // Next-token probabilities after prompt + seq, computed on an empty cache.
    static std::vector<float> fresh_probs(llama_context * ctx, const std::vector<llama_token> & seq) {
        std::vector<llama_token> all = kPrompt;
        all.insert(all.end(), seq.begin(), seq.end());
        llama_kv_cache_clear(ctx);
        EXPECT_EQ(llama_decode(ctx, llama_batch_get_one(all.data(), (int32_t) all.size(), 0, 0)), 0);
        const int32_t n_vocab = llama_n_vocab(model.get());
        const float * l = llama_get_logits(ctx);
        const float m = *std::max_element(l, l + n_vocab);
        std::vector<float> p(n_vocab);
        double sum = 0;
        for (int32_t i = 0; i < n_vocab; i++) sum += std::exp((double) l[i] - m);
        for (int32_t i = 0; i < n_vocab; i++) p[i] = (float) (std::exp((double) l[i] - m) / sum);
        return p;
    }
};

model_ptr BeamTest::model;

} // namespace

TEST_F(BeamTest, WidthOneIsGreedyDecoding) {
    const int n_steps = 12;
    std::vector<llama_token> greedy;
    {
        context_ptr ctx = make();
        ASSERT_TRUE(ctx);
        decode_prompt(ctx.get());
        for (int i = 0; i < n_steps; i++) {
            const float * l = llama_get_logits(ctx.get());
            llama_token tok = (llama_token) (std::max_element(l, l + llama_n_vocab(model.get())) - l);
            greedy.push_back(tok);
            ASSERT_EQ(llama_decode(ctx.get(), llama_batch_get_one(&tok, 1, (int32_t) kPrompt.size() + i, 0)), 0);
        }
    }

    context_ptr ctx = make();
    ASSERT_TRUE(ctx);
    decode_prompt(ctx.get());
    const int32_t n_sample_before = ctx->n_sample;
    collector c;
    llama_beam_search(ctx.get(), collector::callback, &c, 1, (int32_t) kPrompt.size(), n_steps);
    EXPECT_EQ(c.text, greedy);
    EXPECT_EQ(c.calls, n_steps + 1);
    EXPECT_EQ(c.last_calls, 1);
    EXPECT_EQ(ctx->n_sample, n_sample_before + 1);
}

TEST_F(BeamTest, WiderSearchAgreesWithRecomputingEveryCandidate) {
    const size_t width = 3;
    const int n_steps  = 6;

    // Reference: every candidate scored on a freshly decoded cache, top `width` kept.
    struct cand {
        std::vector<llama_token> seq;
        double p;
    };
    std::vector<cand> beams = { { {}, 1.0 } };
    {
        context_ptr ref = make();
        ASSERT_TRUE(ref);
        for (int step = 0; step < n_steps; step++) {
            std::vector<cand> next;
            for (const cand & b : beams) {
                const std::vector<float> p = fresh_probs(ref.get(), b.seq);
                for (llama_token t = 0; t < (llama_token) p.size(); t++) {
                    cand n = b;
                    n.seq.push_back(t);
                    n.p = b.p * p[t];
                    next.push_back(n);
                }
            }
            std::partial_sort(next.begin(), next.begin() + width, next.end(),
                              [](const cand & a, const cand & b) { return a.p > b.p; });
            next.resize(width);
            beams = next;
        }
    }
    const std::vector<llama_token> want = beams[0].seq;

    context_ptr ctx = make();
    ASSERT_TRUE(ctx);
    decode_prompt(ctx.get());
    collector c;
    llama_beam_search(ctx.get(), collector::callback, &c, width, (int32_t) kPrompt.size(), n_steps);
    EXPECT_EQ(c.text, want);
    EXPECT_TRUE(c.saw_shared_prefix);
    EXPECT_EQ(c.last_calls, 1);
}

TEST_F(BeamTest, CallbackFinishingTheTopBeamEndsTheSearch) {
    context_ptr ctx = make();
    ASSERT_TRUE(ctx);
    decode_prompt(ctx.get());
    collector c;
    c.finish_top_at = 2;
    llama_beam_search(ctx.get(), collector::callback, &c, 2, (int32_t) kPrompt.size(), 20);
    EXPECT_EQ(c.calls, 4) << "steps after the one that finished the top beam";
    EXPECT_EQ(c.last_calls, 1);
    EXPECT_TRUE(c.last_at_end);
}

TEST_F(BeamTest, NoStepsReportsOneEmptyBeam) {
    context_ptr ctx = make();
    ASSERT_TRUE(ctx);
    decode_prompt(ctx.get());
    for (size_t width : { (size_t) 0, (size_t) 3 }) {
        collector c;
        llama_beam_search(ctx.get(), collector::callback, &c, width, (int32_t) kPrompt.size(), width == 0 ? 5 : 0);
        EXPECT_EQ(c.calls, 1);
        EXPECT_EQ(c.last_calls, 1);
        EXPECT_TRUE(c.last_beam.empty());
    }
}

TEST_F(BeamTest, FailedDecodeEndsTheSearchWithTheBeamsSoFar) {
    // The prompt fills every cell: the first beam that needs a decode cannot get one.
    context_ptr ctx = make(32);
    ASSERT_TRUE(ctx);
    std::vector<llama_token> prompt(32);
    for (int i = 0; i < 32; i++) prompt[i] = 259 + i;
    decode_prompt(ctx.get(), prompt);
    collector c;
    {
        quiet_log quiet;
        llama_beam_search(ctx.get(), collector::callback, &c, 2, 32, 10);
    }
    EXPECT_EQ(c.calls, 3); // the step that extended the root, the step that failed, the final call
    EXPECT_EQ(c.last_calls, 1);
    EXPECT_EQ(c.last_beam.size(), 1u);
}
