// The LLaMA v2 runtime on the real test model, converted from GGUF into each
// file generation it reads ("ggml", "ggmf", "ggjt" versions 1 and 2, and a
// "ggmf" model in two parts), F32 weights: the same token ids as the GGUF
// tokenizer from either tokenizer, and logits close to those of the current
// runtime on the GGUF file. They are not equal: this runtime's RMS-norm
// epsilon is fixed at 1e-6 (the model's is 1e-5), and its soft-max and SiLU
// go through half-precision tables.

#include "ggjt-from-gguf.h"
#include "gguf-logits.h"
#include "shared-files.h"
#include "v2-fixtures.h"

#include "llama.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

TEST(LlamaV2RealModel, EveryFileGenerationMatchesTheGgufModelClosely) {
    // "Once upon a time" with BOS and the leading space of the GGUF tokenizer
    const std::vector<llama_v2_token> want_ids = { 1, 403, 407, 261, 378 };
    const std::vector<std::vector<float>> ref = qv_gguf_logits(qv_stories_path(), want_ids);
    ASSERT_EQ(ref.size(), want_ids.size());

    qv_ggml_file converted;
    ASSERT_TRUE(qv_ggjt_from_gguf(qv_stories_path(), GGML_TYPE_F32, converted));

    struct row {
        const char *      name;
        qv_ggml_container container;
        uint32_t          n_parts;
    };
    const row rows[] = {
        { "ggml", QV_GGML, 1 },       { "ggmf", QV_GGMF_V1, 1 },         { "ggjt v1", QV_GGJT_V1, 1 },
        { "ggjt v2", QV_GGJT_V2, 1 }, { "ggmf in two parts", QV_GGMF_V1, 2 },
    };
    for (const row & r : rows) {
        SCOPED_TRACE(r.name);
        SetQuantsUnshuffled(r.container == QV_GGJT_V2);
        qv_ggml_file file = converted;
        file.container    = r.container;
        llama_v2_context_params p = v2_params();
        p.logits_all              = true;
        v2_load ld(v2_write(file, r.n_parts), p);
        ASSERT_TRUE(ld.ctx) << ld.err;
        EXPECT_NE(ld.err.find(std::string("n_parts    = ") + std::to_string(r.n_parts)), std::string::npos);

        // the tokenizer of the file generation; neither adds a space of its own
        const std::vector<llama_v2_token> ids = r.container == QV_GGML
                                                    ? legacy_llama_v2_tokenize(ld.ctx, " Once upon a time", true)
                                                    : llama_v2_tokenize(ld.ctx, " Once upon a time", true);
        EXPECT_EQ(ids, want_ids);

        testing::internal::CaptureStderr();
        ASSERT_EQ(llama_v2_eval(ld.ctx, want_ids.data(), (int) want_ids.size(), 0, 2), 0);
        testing::internal::GetCapturedStderr();
        const int n_vocab = llama_v2_n_vocab(ld.ctx);
        ASSERT_EQ(n_vocab, (int) ref[0].size());
        for (size_t i = 0; i < want_ids.size(); i++) {
            const float * got = llama_v2_get_logits(ld.ctx) + i * n_vocab;
            double lo = INFINITY, hi = -INFINITY, diff = 0.0;
            for (int t = 0; t < n_vocab; t++) {
                lo   = std::min(lo, (double) ref[i][t]);
                hi   = std::max(hi, (double) ref[i][t]);
                diff = std::max(diff, std::fabs((double) got[t] - ref[i][t]));
            }
            EXPECT_LT(diff / (hi - lo), 2e-3) << "position " << i;
            EXPECT_EQ(qv_argmax(got, n_vocab), qv_argmax(ref[i].data(), n_vocab)) << "position " << i;
        }
        SetQuantsUnshuffled(false);
    }
}
