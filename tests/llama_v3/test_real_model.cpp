// The LLaMA v3 runtime on the real test model, converted from GGUF into
// "ggjt" version 3 files (F32, Q8_0, Q4_0): the same token ids and, at equal
// ids and with the model's RMS epsilon, the logits of the current runtime on
// the GGUF file, up to rounding in F32 and within what quantizing changes.

#include "ggjt-from-gguf.h"
#include "gguf-logits.h"
#include "shared-files.h"
#include "v3-fixtures.h"

#include "llama.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

TEST(LlamaV3RealModel, ConvertedFilesMatchTheGgufModelAtEqualTokenIds) {
    // "Once upon a time" with BOS and the leading space of the GGUF tokenizer
    const std::vector<llama_v3_token> want_ids = { 1, 403, 407, 261, 378 };
    const std::vector<std::vector<float>> ref = qv_gguf_logits(qv_stories_path(), want_ids);
    ASSERT_EQ(ref.size(), want_ids.size());

    struct row {
        enum ggml_type wtype;
        double         tol;       // largest logit difference over the logit range
        bool           same_pick; // the most likely next token agrees at every position
    };
    const row rows[] = {
        { GGML_TYPE_F32, 2e-4, true }, // the two runtimes sum and round in different orders
        { GGML_TYPE_Q8_0, 3e-2, true },
        { GGML_TYPE_Q4_0, 2.5e-1, false },
    };
    for (const row & r : rows) {
        SCOPED_TRACE(ggml_type_name(r.wtype));
        const std::string path = qv_temp_path(std::string("stories-") + ggml_type_name(r.wtype) + ".bin");
        ASSERT_TRUE(qv_write_ggjt_from_gguf(qv_stories_path(), r.wtype, path));

        llama_v3_context_params p = v3_params(64);
        p.logits_all_rows = true;
        p.rnorm_eps       = 1e-5f; // the model's own; the runtime's default is 5e-6
        llama_v3_context * ctx = nullptr;
        {
            v3_log quiet;
            ctx = llama_v3_init_from_file(path.c_str(), p);
        }
        ASSERT_TRUE(ctx);
        // this tokenizer adds no space of its own
        EXPECT_EQ(llama_v3_tokenize(ctx, " Once upon a time", true), want_ids);

        ASSERT_EQ(llama_v3_eval(ctx, want_ids.data(), (int) want_ids.size(), 0, 2), 0);
        const int n_vocab = llama_v3_n_vocab(ctx);
        ASSERT_EQ(n_vocab, (int) ref[0].size());
        for (size_t i = 0; i < want_ids.size(); i++) {
            const float * got = llama_v3_get_logits(ctx) + i * n_vocab;
            double lo = INFINITY, hi = -INFINITY, diff = 0.0;
            for (int t = 0; t < n_vocab; t++) {
                lo   = std::min(lo, (double) ref[i][t]);
                hi   = std::max(hi, (double) ref[i][t]);
                diff = std::max(diff, std::fabs((double) got[t] - ref[i][t]));
            }
            EXPECT_LT(diff / (hi - lo), r.tol) << "position " << i;
            if (r.same_pick) {
                EXPECT_EQ(qv_argmax(got, n_vocab), qv_argmax(ref[i].data(), n_vocab)) << "position " << i;
            }
        }
        llama_v3_free(ctx);
    }
}
