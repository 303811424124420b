// Evaluating version 100 models token by token: against the scalar
// reference, fresh and carried states, one buffer for both directions, and
// the refusals of missing buffers and bad tokens.

#include "../rwkv_v3/rwkv-reference.h"
#include "rwkv-v2-fixtures.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Evaluates small generated models token by token and compares logits and states with
// rwkv_reference, or one run with another. run_tokens carries the state from call to call and
// keeps a copy after each token; the reference must be advanced in the same order, because its
// eval updates the state it is given. The tests check that the context loaded before they use it.
// The tokens include both ends of the 16-token vocabulary, 0 and 15, and 7 twice in a row, where
// only the state differs.
const std::vector<int32_t> kTokens = { 3, 0, 15, 7, 7, 1 };

// Evaluates kTokens from a fresh state, each continuing from the last state;
// the logits and state after each token.
void run_tokens(rwkv_v2_context * ctx, std::vector<std::vector<float>> & logits, std::vector<std::vector<float>> & states) {
    std::vector<float> state(rwkv_v2_get_state_buffer_element_count(ctx));
    std::vector<float> out(rwkv_v2_get_logits_buffer_element_count(ctx));
    for (size_t t = 0; t < kTokens.size(); t++) {
        // Null asks for a fresh state at the first token. After that the same buffer is input and
        // output, so the copies pushed below are what preserves each step.
        ASSERT_TRUE(rwkv_v2_eval(ctx, kTokens[t], t == 0 ? nullptr : state.data(), state.data(), out.data()));
        logits.push_back(out);
        states.push_back(state);
    }
}

} // namespace

TEST(RwkvV2Eval, TokenByTokenMatchesTheScalarReference) {
    struct {
        uint32_t n_layer, n_embed, seed;
        int      n_threads;
    } cases[] = { { 1, 32, 3, 1 }, { 2, 32, 7, 2 }, { 3, 64, 11, 3 } };
    for (const auto & c : cases) {
        SCOPED_TRACE(testing::Message() << c.n_layer << " layers of " << c.n_embed);
        const qv_rwkv_file file = qv_rwkv_model(rwkv_v2_config(c.n_layer, QV_RWKV_FP32, c.n_embed, c.seed));
        rwkv_v2_loaded     m(file, c.n_threads);
        ASSERT_NE(m.ctx, nullptr) << m.err;
        // Five vectors of n_embed per layer: 2 layers of 32 give 2 * 32 * 5 = 320 floats.
        EXPECT_EQ(m.n_state(), (size_t) c.n_layer * c.n_embed * 5);
        EXPECT_EQ(m.n_logits(), 16u);

        std::vector<std::vector<float>> logits, states;
        run_tokens(m.ctx, logits, states);

        const rwkv_reference ref(file);
        std::vector<double>  ref_state = ref.fresh_state();
        for (size_t t = 0; t < kTokens.size(); t++) {
            // This call also moves ref_state on to the state after token t, so it has to come
            // before the state comparison and run once per token.
            const std::vector<double> ref_logits = ref.eval((uint32_t) kTokens[t], ref_state);
            EXPECT_LT(rwkv_v2_relative_error(logits[t], ref_logits), 1e-5) << "token " << t;
            EXPECT_LT(rwkv_v2_relative_error(states[t], ref_state), 1e-5) << "token " << t;
        }
    }
}

TEST(RwkvV2Eval, HalfPrecisionMatricesStayCloseToTheReference) {
    // the same seed gives the same values, here rounded to half precision
    const qv_rwkv_file exact = qv_rwkv_model(rwkv_v2_config(2, QV_RWKV_FP32));
    rwkv_v2_loaded     m(qv_rwkv_model(rwkv_v2_config(2, QV_RWKV_FP16)));
    ASSERT_NE(m.ctx, nullptr) << m.err;

    std::vector<std::vector<float>> logits, states;
    run_tokens(m.ctx, logits, states);
    const rwkv_reference ref(exact);
    std::vector<double>  ref_state = ref.fresh_state();
    for (size_t t = 0; t < kTokens.size(); t++) {
        // The reference works on the unrounded matrices, so the bound is 5e-3 instead of 1e-5. The
        // call inside the macro also advances ref_state.
        EXPECT_LT(rwkv_v2_relative_error(logits[t], ref.eval((uint32_t) kTokens[t], ref_state)), 5e-3) << "token " << t;
    }
}

TEST(RwkvV2Eval, FreshStatesRepeatAndOneBufferServesBothDirections) {
    rwkv_v2_loaded m(qv_rwkv_model(rwkv_v2_config()));
    ASSERT_NE(m.ctx, nullptr) << m.err;
    const size_t n_state = m.n_state(), n_logits = m.n_logits(), n_embed = 32;

    // no input state is zeros with -1e30 in every maximum part
    std::vector<float> fresh(n_state, 0.0f);
    for (size_t i = 0; i < 2; i++) {
        // The maximum is the fifth part of each layer's state. With n_embed 32 it fills floats 128
        // to 159 for layer 0 and 288 to 319 for layer 1, the end of the 320.
        std::fill_n(fresh.begin() + (5 * i + 4) * n_embed, n_embed, -1e30f);
    }
    std::vector<float> s1(n_state), s2(n_state), s3(n_state), l1(n_logits), l2(n_logits), l3(n_logits);
    ASSERT_TRUE(rwkv_v2_eval(m.ctx, 5, nullptr, s1.data(), l1.data()));
    ASSERT_TRUE(rwkv_v2_eval(m.ctx, 5, nullptr, s2.data(), l2.data()));
    ASSERT_TRUE(rwkv_v2_eval(m.ctx, 5, fresh.data(), s3.data(), l3.data()));
    EXPECT_EQ(s1, s2);
    EXPECT_EQ(l1, l2);
    EXPECT_EQ(s1, s3);
    EXPECT_EQ(l1, l3);

    // continuing from s1 in place gives what two buffers give
    std::vector<float> two(n_state), one(s1), lt(n_logits), lo(n_logits);
    ASSERT_TRUE(rwkv_v2_eval(m.ctx, 9, s1.data(), two.data(), lt.data()));
    // one starts as a copy of s1, so overwriting it in place leaves s1 intact for the last
    // comparison.
    ASSERT_TRUE(rwkv_v2_eval(m.ctx, 9, one.data(), one.data(), lo.data()));
    EXPECT_EQ(one, two);
    EXPECT_EQ(lo, lt);
    // Without this, an evaluation that merely copied its input state would pass the comparison of
    // one and two.
    EXPECT_NE(two, s1);
}

TEST(RwkvV2Eval, NothingIsAllocatedPerEvaluation) {
    rwkv_v2_loaded m(qv_rwkv_model(rwkv_v2_config()));
    ASSERT_NE(m.ctx, nullptr) << m.err;
    std::vector<float> state(m.n_state()), logits(m.n_logits());
    ASSERT_TRUE(rwkv_v2_eval(m.ctx, 1, nullptr, state.data(), logits.data()));
    // Measured after the first evaluation, so memory taken once on first use would not count as
    // growth.
    const size_t used = ggml_v2_used_mem(m.ctx->ctx);
    for (int32_t token : { 2, 3, 4 }) {
        ASSERT_TRUE(rwkv_v2_eval(m.ctx, token, state.data(), state.data(), logits.data()));
    }
    EXPECT_EQ(ggml_v2_used_mem(m.ctx->ctx), used);
}

TEST(RwkvV2Eval, MissingBuffersAndBadTokensAreRefusedInOrderWithNothingWritten) {
    rwkv_v2_loaded m(qv_rwkv_model(rwkv_v2_config()));
    ASSERT_NE(m.ctx, nullptr) << m.err;
    std::vector<float> state(m.n_state(), 42.0f), logits(m.n_logits(), 42.0f);

    // The first row breaks all three rules and the second breaks two, so the message shows the
    // order of the checks: state buffer, logits buffer, then token. -1 and 16 lie just outside the
    // valid range.
    struct {
        int32_t      token;
        bool         state_out, logits_out;
        const char * message;
        const char * condition;
    } cases[] = {
        { 99, false, false, "state_out is NULL", "state_out != NULL" },
        { 99, true, false, "logits_out is NULL", "logits_out != NULL" },
        { -1, true, true, "Token is out of range 0..15", "token >= 0 && token < n_vocab" },
        { 16, true, true, "Token is out of range 0..15", "token >= 0 && token < n_vocab" },
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.message);
        testing::internal::CaptureStderr();
        EXPECT_FALSE(rwkv_v2_eval(m.ctx, c.token, nullptr, c.state_out ? state.data() : nullptr,
                                  c.logits_out ? logits.data() : nullptr));
        const std::string err = testing::internal::GetCapturedStderr();
        // rfind from position 0 matches at the start only, so the message must open the output.
        EXPECT_EQ(err.rfind(std::string(c.message) + "\notherarch/rwkv_v2/rwkv_v2-context.cpp:", 0), 0u) << err;
        EXPECT_NE(err.find(std::string(": ") + c.condition + "\n"), std::string::npos) << err;
    }
    EXPECT_EQ(state, std::vector<float>(m.n_state(), 42.0f));
    EXPECT_EQ(logits, std::vector<float>(m.n_logits(), 42.0f));

    // The last valid token still evaluates, so the refusals above leave the context usable.
    EXPECT_TRUE(rwkv_v2_eval(m.ctx, 15, nullptr, state.data(), logits.data()));
}
