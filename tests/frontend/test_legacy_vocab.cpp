// The front end's services for the runtimes without a tokenizer of their own.

#include "gpt-vocab.h"

#include <gtest/gtest.h>

TEST(LegacyVocab, OrientableWeightNames) {
    // The name alone decides the answer, so the table holds near misses: fc_in is expected to be
    // true while fc_out is false, and c_attn is true when it ends in /w but false when it ends in
    // /b. A name that matches nothing, the empty one included, gives false.
    const struct {
        const char * name;
        bool         orientable;
    } cases[] = {
        { "transformer.h.0.attn.q_proj.weight", true },
        { "transformer.h.11.attn.k_proj.weight", true },
        { "transformer.h.3.attn.v_proj.weight", true },
        { "transformer.h.3.attn.out_proj.weight", true },
        { "transformer.h.2.mlp.fc_in.weight", true },
        { "transformer.h.2.mlp.fc_out.weight", false },
        { "model/h0/mlp/c_proj/w", true },
        { "model/h5/mlp/c_fc/w", true },
        { "model/h5/attn/c_attn/w", true },
        { "model/h5/attn/c_proj/w", true },
        { "model/h5/attn/c_attn/b", false },
        { "transformer.wte.weight", false },
        { "", false },
    };
    for (const auto & c : cases) {
        EXPECT_EQ(should_transpose_layer(c.name), c.orientable) << c.name;
    }
}

TEST(LegacyVocab, SpecialTokensAreAppendedInOrderWithDuplicates) {
    gpt_vocab v;
    v.add_special_token("<|user|>");
    v.add_special_token("<|end|>");
    v.add_special_token("<|user|>");
    EXPECT_EQ(v.special_tokens, (std::vector<std::string>{ "<|user|>", "<|end|>", "<|user|>" }));
    // Adding a special token records its text and assigns no id, so the id map stays empty.
    EXPECT_TRUE(v.token_to_id.empty());
}
