// Evaluation of RWKV models: one token against a scalar reference, the
// optional buffers, sequences against serial evaluation, the cached sequence
// graph, and the refusals of bad tokens and counts.

#include "rwkv_v3-context.h"
#include "rwkv-fixtures.h"
#include "rwkv-reference.h"
#include "rwkv-writer.h"
#include "temp-files.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Builds a model in memory, writes it to a temporary file and loads that file into a context which
// the destructor frees. The in-memory model is kept so that a reference can be built from the same
// contents. Loading can leave ctx null, so each test asserts on it before asking for lengths.
struct model_fixture {
    qv_rwkv_file   file;
    std::string    path;
    rwkv_context * ctx = nullptr;

    explicit model_fixture(const qv_rwkv_model_config & cfg = {}, uint32_t n_threads = 2) : file(qv_rwkv_model(cfg)) {
        path = qv_temp_path("rwkv.bin");
        qv_write_rwkv_file(path, file);
        ctx = rwkv_init_from_file(path.c_str(), n_threads);
    }
    ~model_fixture() { rwkv_free(ctx); }

    size_t state_len() const { return rwkv_get_state_len(ctx); }
    size_t logits_len() const { return rwkv_get_logits_len(ctx); }
};

// Every element within tol of the reference, relative to the vector's scale.
template <typename Ref>
::testing::AssertionResult near_all(const std::vector<float> & got, const std::vector<Ref> & want, double tol) {
    if (got.size() != want.size()) return ::testing::AssertionFailure() << "sizes differ";
    // The scale never drops below 1, so small vectors are held to tol itself. With a largest
    // element of 250 and tol 1e-5, differences up to 0.0025 pass.
    double scale = 1.0;
    for (Ref v : want) {
        // the -1e30 of an untouched maximum is compared exactly below
        if (std::fabs((double) v) < 1e20) scale = std::max(scale, std::fabs((double) v));
    }
    for (size_t i = 0; i < got.size(); i++) {
        const double w = (double) want[i];
        // Huge elements must match exactly once the reference is narrowed to float, because -1e30
        // as a double is not the same number as -1e30 as a float. All others are compared against
        // the scaled tolerance.
        if (std::fabs(w) >= 1e20 ? (double) got[i] != (double) (float) w : std::fabs(got[i] - w) > tol * scale) {
            return ::testing::AssertionFailure() << "element " << i << ": " << got[i] << " vs " << w;
        }
    }
    return ::testing::AssertionSuccess();
}

// All ids fit a vocabulary of 16, include its first and last id, and repeat 7 back to back.
const std::vector<uint32_t> kTokens = { 3, 0, 15, 7, 7, 1 };

} // namespace

TEST(RwkvEval, OneTokenAtATimeMatchesTheScalarReference) {
    const qv_rwkv_model_config configs[] = {
        {},
        { 100, 16, 32, 2, 64, QV_RWKV_FP32, 11 },
        { 101, 24, 48, 3, 96, QV_RWKV_FP32, 3 },
    };
    for (const qv_rwkv_model_config & cfg : configs) {
        model_fixture m(cfg);
        ASSERT_NE(m.ctx, nullptr);
        const rwkv_reference ref(m.file);
        std::vector<double>  ref_state = ref.fresh_state();

        std::vector<float> state(m.state_len()), logits(m.logits_len());
        for (size_t t = 0; t < kTokens.size(); t++) {
            const uint32_t token = kTokens[t] % cfg.n_vocab;
            // Only the first token starts without a state; after that the same buffer is read and
            // written. The reference carries its own state alongside, so an error in one step is
            // carried on and can show in the later comparisons too.
            ASSERT_TRUE(rwkv_eval(m.ctx, 2, token, t == 0 ? nullptr : state.data(), state.data(), logits.data()));
            const std::vector<double> ref_logits = ref.eval(token, ref_state);
            EXPECT_TRUE(near_all(logits, ref_logits, 1e-5)) << "token " << t;
            EXPECT_TRUE(near_all(state, ref_state, 1e-5)) << "token " << t;
        }
    }
}

TEST(RwkvEval, StateAndLogitsBuffersAreOptional) {
    model_fixture m;
    ASSERT_NE(m.ctx, nullptr);
    const size_t n_state = m.state_len(), n_logits = m.logits_len();

    // no input state is a fresh one
    std::vector<float> fresh(n_state), s_none(n_state), s_fresh(n_state), l_none(n_logits), l_fresh(n_logits);
    rwkv_init_state(m.ctx, fresh.data());
    ASSERT_TRUE(rwkv_eval(m.ctx, 1, 5, nullptr, s_none.data(), l_none.data()));
    ASSERT_TRUE(rwkv_eval(m.ctx, 1, 5, fresh.data(), s_fresh.data(), l_fresh.data()));
    // The two calls should do identical arithmetic, so the buffers are compared for equality, not
    // within a tolerance.
    EXPECT_EQ(s_none, s_fresh);
    EXPECT_EQ(l_none, l_fresh);

    // one buffer for both directions
    std::vector<float> two_out(n_state), one(s_none), l_two(n_logits), l_one(n_logits);
    ASSERT_TRUE(rwkv_eval(m.ctx, 1, 9, s_none.data(), two_out.data(), l_two.data()));
    // The buffer began as a copy of s_none, so this call sees the same input as the one above
    // while overwriting it with its output.
    ASSERT_TRUE(rwkv_eval(m.ctx, 1, 9, one.data(), one.data(), l_one.data()));
    EXPECT_EQ(one, two_out);
    EXPECT_EQ(l_one, l_two);

    // without logits: the same state, the logits buffer untouched, the logits
    // step left out of the computation
    std::vector<float> no_logits_state(n_state), untouched(n_logits, 42.0f);
    ASSERT_TRUE(rwkv_eval(m.ctx, 1, 9, s_none.data(), no_logits_state.data(), nullptr));
    EXPECT_EQ(no_logits_state, two_out);
    EXPECT_EQ(untouched, std::vector<float>(n_logits, 42.0f));
    // The graph holds its node count before and after the logits step. A strictly smaller first
    // count means there are nodes that a run without logits can leave out.
    EXPECT_LT(m.ctx->serial_graph.pre_logits_nodes, m.ctx->serial_graph.post_logits_nodes);

    // nothing out at all is allowed too
    EXPECT_TRUE(rwkv_eval(m.ctx, 1, 9, nullptr, nullptr, nullptr));
}

TEST(RwkvEval, FreshStateHasTheLowestMaximumAndZerosElsewhere) {
    model_fixture m;
    ASSERT_NE(m.ctx, nullptr);
    std::vector<float> state(m.state_len(), 7.0f);
    rwkv_init_state(m.ctx, state.data());
    const size_t E = rwkv_get_n_embed(m.ctx);
    for (size_t i = 0; i < state.size(); i++) {
        uint32_t bits;
        memcpy(&bits, &state[i], 4);
        // The state is a row of parts of E floats, and the fifth of every five holds the maximum,
        // whose bits are those of -1e30f. With E = 32, elements 128 to 159 have it and 160 starts
        // the next group of zeros. Comparing bits also tells 0.0 from -0.0.
        EXPECT_EQ(bits, (i / E) % 5 == 4 ? 0xF149F2CAu : 0u) << i;
    }
}

TEST(RwkvEval, TokenPastTheVocabularyIsRefused) {
    model_fixture m;
    ASSERT_NE(m.ctx, nullptr);
    std::vector<float> state(m.state_len(), 1.5f), logits(m.logits_len(), 2.5f);

    // A marker in the thread's bits, so a refusal that wrote there instead of to the context would
    // be noticed.
    global_last_error = 0x200;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(rwkv_eval(m.ctx, 1, 16, nullptr, state.data(), logits.data()));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Token (16) is out of range (0 .. 15)"), std::string::npos) << err;
    EXPECT_NE(err.find(": token < n_vocab\n"), std::string::npos) << err;
    EXPECT_EQ(global_last_error, 0x200u); // the thread's bits are not the context's
    EXPECT_EQ(state, std::vector<float>(m.state_len(), 1.5f));
    EXPECT_EQ(logits, std::vector<float>(m.logits_len(), 2.5f));
    EXPECT_EQ(m.ctx->last_error, 0x100u);

    // the largest id far past the vocabulary, and then a good token clears the bits
    rwkv_set_print_errors(m.ctx, false);
    // Read as a signed number this id would be -1 and pass a plain less-than check, so the
    // comparison has to be unsigned.
    EXPECT_FALSE(rwkv_eval(m.ctx, 1, 0xFFFFFFFFu, nullptr, nullptr, nullptr));
    EXPECT_EQ(m.ctx->last_error, 0x100u);
    EXPECT_TRUE(rwkv_eval(m.ctx, 1, 15, nullptr, state.data(), logits.data()));
    EXPECT_EQ(rwkv_get_last_error(m.ctx), 0u);
    global_last_error = 0;
}

TEST(RwkvSequence, EqualsSerialEvaluation) {
    const qv_rwkv_model_config configs[] = {
        {},
        { 101, 16, 64, 2, 128, QV_RWKV_FP16, 5 },
        { 101, 16, 64, 2, 128, QV_RWKV_Q4_0, 5 },
        { 101, 16, 64, 2, 128, QV_RWKV_Q5_1, 5 },
    };
    for (const qv_rwkv_model_config & cfg : configs) {
        model_fixture m(cfg);
        ASSERT_NE(m.ctx, nullptr) << cfg.matrix_type;
        const size_t n_state = m.state_len(), n_logits = m.logits_len();

        // start from a state that is not fresh
        std::vector<float> start(n_state);
        ASSERT_TRUE(rwkv_eval(m.ctx, 2, 4, nullptr, start.data(), nullptr));

        for (size_t n : { (size_t) 1, (size_t) 2, kTokens.size() }) {
            std::vector<float> serial(start), serial_logits(n_logits);
            for (size_t t = 0; t < n; t++) {
                ASSERT_TRUE(rwkv_eval(m.ctx, 2, kTokens[t], serial.data(), serial.data(), serial_logits.data()));
            }
            std::vector<float> seq(n_state), seq_logits(n_logits);
            ASSERT_TRUE(rwkv_eval_sequence(m.ctx, 2, kTokens.data(), n, start.data(), seq.data(), seq_logits.data()));
            EXPECT_TRUE(near_all(seq, serial, 1e-5)) << cfg.matrix_type << " n " << n;
            EXPECT_TRUE(near_all(seq_logits, serial_logits, 1e-5)) << cfg.matrix_type << " n " << n;

            // the input state is only read
            std::vector<float> seq2(n_state);
            ASSERT_TRUE(rwkv_eval_sequence(m.ctx, 2, kTokens.data(), n, start.data(), seq2.data(), nullptr));
            // This also covers leaving the logits out, which must not alter the state. Had the
            // first call written into start, the second would have begun from another state.
            EXPECT_EQ(seq2, seq);
        }
    }
}

TEST(RwkvSequence, GraphIsCachedByLength) {
    model_fixture m;
    ASSERT_NE(m.ctx, nullptr);
    std::vector<float> state(m.state_len()), logits(m.logits_len());

    // No ids are given, so there is nothing to evaluate; the call still succeeds and leaves a
    // graph for three tokens in the context.
    ASSERT_TRUE(rwkv_eval_sequence(m.ctx, 1, nullptr, 3, nullptr, nullptr, nullptr));
    EXPECT_EQ(m.ctx->sequence_len, 3u);
    const ggml_cgraph * built = m.ctx->sequence_graph.cgraph;
    ASSERT_NE(built, nullptr);

    ASSERT_TRUE(rwkv_eval_sequence(m.ctx, 1, kTokens.data(), 3, nullptr, state.data(), logits.data()));
    EXPECT_EQ(m.ctx->sequence_graph.cgraph, built);

    // a bad token at index 2 names it and leaves the cached graph alone
    const uint32_t bad[] = { 1, 2, 99, 3 };
    testing::internal::CaptureStderr();
    // The length of 4 differs from the cached 3, so a graph rebuilt before the ids were checked
    // would change sequence_len.
    EXPECT_FALSE(rwkv_eval_sequence(m.ctx, 1, bad, 4, nullptr, state.data(), logits.data()));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Token at index 2 (99) is out of range (0 .. 15)"), std::string::npos) << err;
    EXPECT_EQ(rwkv_get_last_error(m.ctx), 0x100u);
    EXPECT_EQ(m.ctx->sequence_len, 3u);
    EXPECT_EQ(m.ctx->sequence_graph.cgraph, built);

    ASSERT_TRUE(rwkv_eval_sequence(m.ctx, 1, kTokens.data(), 4, nullptr, state.data(), logits.data()));
    EXPECT_EQ(m.ctx->sequence_len, 4u);
}

TEST(RwkvSequence, CountsWithoutAGraphAreRefused) {
    model_fixture m;
    ASSERT_NE(m.ctx, nullptr);
    rwkv_set_print_errors(m.ctx, false);
    std::vector<float> state(m.state_len(), 3.0f);

    // no tokens at all, with or without a token array
    EXPECT_FALSE(rwkv_eval_sequence(m.ctx, 1, kTokens.data(), 0, nullptr, state.data(), nullptr));
    EXPECT_EQ(rwkv_get_last_error(m.ctx), 0x100u);
    EXPECT_FALSE(rwkv_eval_sequence(m.ctx, 1, nullptr, 0, nullptr, nullptr, nullptr));
    EXPECT_EQ(rwkv_get_last_error(m.ctx), 0x100u);
    EXPECT_EQ(state, std::vector<float>(m.state_len(), 3.0f));

    // The longest sequence accepted has a graph within its room; one more
    // token is refused before anything is built, and the cached graph stays.
    size_t lo = 1, hi = 4096;
    // Bisection that keeps lo as accepted and hi as refused; neither starting value is probed by
    // the loop. The first probe is 2048, and the loop ends once the two are neighbours, so lo is
    // then the longest accepted length and lo + 1 the shortest refused one.
    while (lo + 1 < hi) {
        const size_t mid = (lo + hi) / 2;
        (rwkv_eval_sequence(m.ctx, 1, nullptr, mid, nullptr, nullptr, nullptr) ? lo : hi) = mid;
    }
    // Tries lo itself, which the search never does if it stays at 1, and leaves the graph for that
    // length in the cache for the checks below.
    ASSERT_TRUE(rwkv_eval_sequence(m.ctx, 1, nullptr, lo, nullptr, nullptr, nullptr));
    EXPECT_LE(m.ctx->sequence_graph.post_logits_nodes, (uint64_t) RWKV_MAX_NODES);
    EXPECT_GE(m.ctx->sequence_graph.post_logits_nodes, (uint64_t) RWKV_MAX_NODES * 3 / 4); // the bound is not far off
    const ggml_cgraph * built = m.ctx->sequence_graph.cgraph;

    std::vector<uint32_t> tokens(lo + 1, 1);
    EXPECT_FALSE(rwkv_eval_sequence(m.ctx, 1, tokens.data(), lo + 1, nullptr, state.data(), nullptr));
    EXPECT_EQ(rwkv_get_last_error(m.ctx), 0x100u);
    // The cast widens 1 before the shift, since shifting a 32-bit int by 40 is undefined.
    EXPECT_FALSE(rwkv_eval_sequence(m.ctx, 1, nullptr, (size_t) 1 << 40, nullptr, nullptr, nullptr));
    EXPECT_EQ(rwkv_get_last_error(m.ctx), 0x100u);
    EXPECT_EQ(m.ctx->sequence_len, lo);
    EXPECT_EQ(m.ctx->sequence_graph.cgraph, built);
    EXPECT_EQ(state, std::vector<float>(m.state_len(), 3.0f));

    // the longest one evaluates like serial evaluation
    std::vector<float> seq(m.state_len()), serial(m.state_len());
    tokens.resize(lo);
    // 7 and 16 share no factor, so the ids run through the whole vocabulary, 0, 7, 14, 5 and so
    // on, before repeating.
    for (size_t t = 0; t < lo; t++) tokens[t] = (uint32_t) (t * 7 % 16);
    ASSERT_TRUE(rwkv_eval_sequence(m.ctx, 2, tokens.data(), lo, nullptr, seq.data(), nullptr));
    for (size_t t = 0; t < lo; t++) {
        ASSERT_TRUE(rwkv_eval(m.ctx, 2, tokens[t], t == 0 ? nullptr : serial.data(), serial.data(), nullptr));
    }
    // The tolerance is ten times wider than in the shorter tests because rounding differences can
    // add up over lo steps.
    EXPECT_TRUE(near_all(seq, serial, 1e-4));
}
