// Sizes the GPT-2 runtime computes before anything is allocated: the growth
// of the evaluators' blocks and the memory of the model records.

#include "gpt-eval-block.h"
#include "gpt2-impl.h"

#include <gtest/gtest.h>

// The growth rules of the three generations, from 256 MiB.
TEST(Gpt2Sizing, EvaluationBlockGrowth) {
    const size_t MiB = 1048576;
    struct growth_case {
        gpt_eval_growth_rule gen;
        size_t size, mem_per_token, n_tokens, grown; // grown 0: no growth
    };
    const growth_case cases[] = {
        {GPT_EVAL_GROW_CURRENT, 256 * MiB, MiB, 512, 979789414},
        {GPT_EVAL_GROW_SECOND, 256 * MiB, MiB, 512, 1409286144},
        {GPT_EVAL_GROW_FIRST, 256 * MiB, MiB, 512, 590558003},
        {GPT_EVAL_GROW_CURRENT, 256 * MiB, 0, 512, 0},            // nothing measured yet
        {GPT_EVAL_GROW_FIRST, 256 * MiB, MiB, 256, 0},            // 256 MiB still fits
        {GPT_EVAL_GROW_SECOND, 256 * MiB, MiB, 96, 0},            // 2*96 MiB + 64 MiB fits exactly
        {GPT_EVAL_GROW_SECOND, 256 * MiB, MiB, 97, 514 * MiB},
        {GPT_EVAL_GROW_CURRENT, 2000 * MiB, MiB, 1000, 0},        // 2064 MiB > 2000, but 1520 MiB is not larger
    };
    for (const growth_case & c : cases) {
        EXPECT_EQ(gpt_eval_growth(c.gen, c.size, c.mem_per_token, c.n_tokens, 320 * MiB), c.grown)
            << c.gen << " " << c.n_tokens;
    }
}

// The 117M model's figures: the second generation's memory of 12 layers of
// 1024 positions, 1.5 times 9,437,184 elements each; the first generation's
// context in exact integers.
TEST(Gpt2Sizing, RecordFigures) {
    EXPECT_EQ(gpt2_v2_memory_elements(768, 12, 1024), 14155776);
    EXPECT_EQ(gpt2_memory_elements(768, 12, 1024, 2048), 768 * 12 * 2048);
    EXPECT_EQ(gpt2_memory_elements(768, 12, 1024, 512), 768 * 12 * 1024);

    gpt2_v1_hparams hp; // the start-up values are the 117M model's
    EXPECT_EQ(gpt2_v1_ctx_size(hp, 1024), 288482304u);
}

template <typename H>
static std::vector<int32_t> hparam_words(const H & hp) {
    return {hp.n_vocab, hp.n_ctx, hp.n_embd, hp.n_head, hp.n_layer, hp.ftype};
}

static std::vector<int32_t> hparam_words(const gpt2_v1_hparams & hp) {
    return {hp.n_vocab, hp.n_ctx, hp.n_embd, hp.n_head, hp.n_layer, hp.f16};
}

// Every record starts with the 117M model's hyper-parameters and nothing else.
TEST(Gpt2Sizing, StartUpValues) {
    const gpt2_model m;
    const gpt2_v2_model m2;
    const gpt2_v1_model m1;
    const std::vector<int32_t> want = {50257, 1024, 768, 12, 12, 1};
    EXPECT_EQ(hparam_words(m.hparams), want);
    EXPECT_EQ(hparam_words(m2.hparams), want);
    EXPECT_EQ(hparam_words(m1.hparams), want);
    EXPECT_TRUE(m.ctx == nullptr && m2.ctx == nullptr && m1.ctx == nullptr);
    EXPECT_TRUE(m.layers.empty() && m.tensors.empty() && m2.tensors.empty() && m1.tensors.empty());
}
