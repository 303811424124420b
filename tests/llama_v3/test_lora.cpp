// The LLaMA v3 LoRA applier: W + s * B x A on a tiny model against a
// hand-computed sum, with and without a base model, records in either order;
// damaged adapters refused before any weight changes, mapped weights refused,
// and the refusals that keep earlier pairs.

#include "llama_v3-context.h"
#include "v3-fixtures.h"

#include "lora-writer.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

struct context_deleter {
    // unique_ptr does not call its deleter on null, so a failed load can be held in a context_ptr
    // and tested with ASSERT_NE.
    void operator()(llama_v3_context * c) const { llama_v3_free(c); }
};
using context_ptr = std::unique_ptr<llama_v3_context, context_deleter>;

// Also the outer extent of every adapter factor in these tests; a pair of another width does not
// fit the weights.
const int N = 32; // n_embd of the tiny model: wq is N x N

using lora_record = qv_lora_record;
using lora_file   = qv_lora_file;

std::string write_lora(const lora_file & f) {
    const std::vector<uint8_t> out = qv_lora_bytes(f, ggml_fp32_to_fp16);
    const std::string path = qv_temp_path("v3-adapter.bin");
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // anyone opens the path.
    std::ofstream(path, std::ios::binary).write((const char *) out.data(), (std::streamsize) out.size());
    return path;
}

// Writes each model once per weight type and seed and hands out the same path after that. An empty
// string marks a model not yet written. The returned reference stays valid as more models are
// added, because std::map does not move its elements.
const std::string & model_path(enum ggml_type wtype = GGML_TYPE_F32, uint32_t seed = 1234) {
    static std::map<std::pair<int, uint32_t>, std::string> paths;
    std::string & p = paths[{ (int) wtype, seed }];
    if (p.empty()) {
        qv_ggml_model_config cfg;
        cfg.wtype = wtype;
        cfg.seed  = seed;
        p = v3_write(qv_ggml_llama_model(cfg), "v3-lora-model.bin");
    }
    return p;
}

// Mapping is off by default because the applier changes weights in place and refuses those in a
// file mapping. The log object lasts only for the load, so a test that checks messages makes its
// own afterwards. The result is null when the load fails.
context_ptr load(bool map_file = false, enum ggml_type wtype = GGML_TYPE_F32) {
    v3_log quiet;
    llama_v3_context_params p = v3_params();
    p.map_file = map_file;
    return context_ptr(llama_v3_init_from_file(model_path(wtype).c_str(), p));
}

// A linear search that gives null for an unknown name. Callers pass the result straight on to be
// dereferenced, so the name must be one the model has.
struct ggml_tensor * weight(llama_v3_context * ctx, const std::string & name) {
    for (const auto & kv : llama_v3_internal_get_tensor_map(ctx)) {
        if (kv.first == name) {
            return kv.second;
        }
    }
    return nullptr;
}

// Returns a copy, which keeps the old values once the weight is patched in place. It reads the
// data as plain floats, so it suits F32 tensors only; the quantized test decodes for itself.
std::vector<float> floats_of(const struct ggml_tensor * t) {
    const float * p = (const float *) t->data;
    return std::vector<float>(p, p + ggml_nelements(t));
}

// Joins the raw bytes of every tensor in map order, so one comparison before and after shows a
// change in any weight, not just those the adapter names. Both snapshots must come from the same
// context.
std::vector<uint8_t> bytes_of_all(llama_v3_context * ctx) {
    std::vector<uint8_t> all;
    for (const auto & kv : llama_v3_internal_get_tensor_map(ctx)) {
        const uint8_t * p = (const uint8_t *) kv.second->data;
        all.insert(all.end(), p, p + ggml_nbytes(kv.second));
    }
    return all;
}

void expect_near(const std::vector<float> & got, const std::vector<float> & want) {
    // A fatal failure leaves only this helper, and the test that called it runs on. The size check
    // keeps the loop within want.
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); i++) {
        ASSERT_NEAR(got[i], want[i], 1e-5f) << i;
    }
}

const std::string WQ = "layers.0.attention.wq.weight";
const std::string WO = "layers.1.attention.wo.weight";

} // namespace

TEST(LlamaV3Lora, AddsTheScaledProductToTheWeightForEitherRecordOrder) {
    struct row {
        int32_t r, alpha;
        bool    b_first;
        bool    scale_node;
    };
    // Rank 2 with alpha 4 gives a scale of 2, and rank 4 with alpha 4 a scale of 1, so both a real
    // scaling and a neutral one are covered, each with a different record order.
    for (const row & c : { row{ 2, 4, false, true }, row{ 4, 4, true, false } }) {
        SCOPED_TRACE(c.r);
        context_ptr ctx = load();
        ASSERT_NE(ctx, nullptr);
        // Taken before the adapter is applied, since the expected sum needs the original weights.
        const std::vector<float> wq = floats_of(weight(ctx.get(), WQ));
        const std::vector<float> wo = floats_of(weight(ctx.get(), WO));

        lora_file f;
        f.r = c.r;
        f.alpha = c.alpha;
        const lora_record a1 = qv_lora_factor(WQ, 'A', c.r, N, 0.1f), b1 = qv_lora_factor(WQ, 'B', c.r, N, 0.7f);
        const lora_record a2 = qv_lora_factor(WO, 'A', c.r, N, 1.3f), b2 = qv_lora_factor(WO, 'B', c.r, N, 2.9f);
        // The applier has to pair factors by name: in one row B arrives before its A, in the other
        // after it.
        f.records = c.b_first ? std::vector<lora_record>{ b1, a1, b2, a2 } : std::vector<lora_record>{ a1, b1, a2, b2 };

        v3_log log;
        ASSERT_EQ(llama_v3_apply_lora_from_file(ctx.get(), write_lora(f).c_str(), nullptr, 2), 0) << log.text();
        // The casts come first because integer division would lose the fraction for ranks that do
        // not divide alpha.
        const float s = (float) c.alpha / (float) c.r;
        expect_near(floats_of(weight(ctx.get(), WQ)), qv_lora_expected_sum(wq, a1, b1, s));
        expect_near(floats_of(weight(ctx.get(), WO)), qv_lora_expected_sum(wo, a2, b2, s));
        char line[128];
        // Formatted like the log line itself, so for the first row it ends in "r = 2, alpha = 4,
        // scaling = 2.00".
        snprintf(line, sizeof(line), "llama_v3_apply_lora_from_file_internal: r = %d, alpha = %d, scaling = %.2f\n",
                 c.r, c.alpha, s);
        EXPECT_TRUE(log.has_entry(line, LLAMA_V3_LOG_LEVEL_INFO)) << log.text();
        EXPECT_TRUE(log.has(" done ("));
    }
}

TEST(LlamaV3Lora, ABaseModelSuppliesTheUnpatchedWeights) {
    context_ptr ctx = load();
    ASSERT_NE(ctx, nullptr);
    const std::string base_path = model_path(GGML_TYPE_F32, 99); // other weights of the same shapes
    std::vector<float> base_wq;
    {
        // The base model is opened here only to copy its weights and is freed with the block; the
        // applier opens the file again by path.
        context_ptr base = context_ptr(llama_v3_init_from_file(base_path.c_str(), v3_params()));
        ASSERT_NE(base, nullptr);
        base_wq = floats_of(weight(base.get(), WQ));
    }
    const std::vector<float> own_wo = floats_of(weight(ctx.get(), WO));

    lora_file f;
    const lora_record a = qv_lora_factor(WQ, 'A', 2, N, 0.4f), b = qv_lora_factor(WQ, 'B', 2, N, 1.1f);
    f.records = { a, b, a, b }; // the same pair twice adds it twice
    v3_log log;
    ASSERT_EQ(llama_v3_model_apply_lora_from_file(&ctx->model, write_lora(f).c_str(), base_path.c_str(), 1), 0)
        << log.text();
    EXPECT_TRUE(log.has("llama_v3_apply_lora_from_file_internal: loading base model from '" + base_path + "'\n"));
    // The scale is the same 2 that a single pair gets in the later tests. With a base model each
    // pair starts again from the base weight, so the repeated pair gives base + 2 * B x A once
    // more and does not pile up.
    expect_near(floats_of(weight(ctx.get(), WQ)), qv_lora_expected_sum(base_wq, a, b, 2.0f));
    // The adapter does not name this weight, so it keeps the model's own values and takes none
    // from the base.
    EXPECT_EQ(floats_of(weight(ctx.get(), WO)), own_wo);
}

TEST(LlamaV3Lora, DamagedAdaptersChangeNoWeight) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const lora_record a = qv_lora_factor(WQ, 'A', 2, N, 0.1f), b = qv_lora_factor(WQ, 'B', 2, N, 0.7f);

    struct damage {
        const char *                        what;
        std::function<void(lora_file &)>    apply;
        const char *                        message;
    };
    // Most cases damage record 2 or 3, in the second pair, so a sound first pair precedes the
    // fault and unchanged weights show that the whole file is checked before any patching. In a
    // factor ne[0] is the rank and ne[1] the width, hence 3 * N values for rank 3. The long name
    // counts 2000 + 6 characters of ".loraB" = 2006, and the last case sets width 16 with 2 * 16 =
    // 32 values against the weight's 32.
    const std::vector<damage> cases = {
        { "bad magic", [](lora_file & f) { f.magic = 0x12345678; }, "bad file magic" },
        { "version 2", [](lora_file & f) { f.version = 2; }, "unsupported file version" },
        { "rank 0", [](lora_file & f) { f.r = 0; }, "invalid lora rank 0" },
        { "negative rank", [](lora_file & f) { f.r = -2; }, "invalid lora rank -2" },
        { "a record of another rank", [](lora_file & f) { f.records[3].ne[0] = 3; f.records[3].values.resize(3 * N); },
          "has rank 3, the adapter's is 2" },
        { "half-precision factors", [](lora_file & f) { f.records[3].type = 1; }, "is stored as f16" },
        { "an unknown type", [](lora_file & f) { f.records[3].type = 7; }, "invalid tensor data type '7'" },
        { "three extents", [](lora_file & f) { f.records[3].n_dims = 3; f.records[3].ne.push_back(1); },
          "unsupported tensor dimension 3" },
        { "an extent count far too large", [](lora_file & f) { f.records[3].n_dims = 1 << 30; },
          "unsupported tensor dimension 1073741824" },
        { "a name of 2000 bytes", [](lora_file & f) { f.records[3].name = std::string(2000, 'x') + ".loraB"; },
          "name of 2006 bytes" },
        { "a negative name length", [](lora_file & f) { f.records[3].name_len = -5; }, "name of -5 bytes" },
        { "data past the end", [](lora_file & f) { f.records[3].cut = true; }, "runs past the end of the file" },
        { "a NaN", [nan](lora_file & f) { f.records[3].values[5] = nan; }, "holds values that are not finite" },
        { "an infinity", [inf](lora_file & f) { f.records[2].values[0] = -inf; }, "holds values that are not finite" },
        { "a first pair of the wrong width", [](lora_file & f) { f.records[0].ne[1] = 16; f.records[0].values.resize(32); },
          "incompatible tensor dimensions (32 and 16)" },
    };
    for (const damage & d : cases) {
        SCOPED_TRACE(d.what);
        // Each case gets a fresh model, so a weight changed by one cannot hide in the next one's
        // snapshot.
        context_ptr ctx = load();
        ASSERT_NE(ctx, nullptr);
        const std::vector<uint8_t> before = bytes_of_all(ctx.get());

        lora_file f;
        f.records = { a, b, qv_lora_factor(WO, 'A', 2, N, 1.0f), qv_lora_factor(WO, 'B', 2, N, 2.0f) };
        // Runs after the records are filled in, because the edits reach them by index.
        d.apply(f);
        v3_log log;
        EXPECT_EQ(llama_v3_apply_lora_from_file(ctx.get(), write_lora(f).c_str(), nullptr, 1), 1);
        EXPECT_TRUE(log.has(d.message)) << log.text();
        // The refusal must be the last thing logged, with no "done" line after it.
        EXPECT_EQ(log.entries.back().level, LLAMA_V3_LOG_LEVEL_ERROR);
        EXPECT_EQ(bytes_of_all(ctx.get()), before);
    }

    context_ptr ctx = load();
    v3_log log;
    // Nothing writes this path, so opening it fails with ENOENT; the expected text takes its
    // reason from strerror, whose wording depends on the platform.
    const std::string absent = qv_temp_path("v3-no-adapter.bin");
    EXPECT_EQ(llama_v3_apply_lora_from_file(ctx.get(), absent.c_str(), nullptr, 1), 1);
    EXPECT_TRUE(log.has_entry("llama_v3_apply_lora_from_file_internal: failed to open " + absent + ": " +
                                  strerror(ENOENT) + "\n",
                              LLAMA_V3_LOG_LEVEL_ERROR))
        << log.text();
}

TEST(LlamaV3Lora, WeightsInTheFileMappingAreRefused) {
    // With mapping on, the weights lie in read-only pages: reading them for the comparison works,
    // but a write in place would fault, so the applier has to refuse first.
    context_ptr ctx = load(/*map_file*/ true);
    ASSERT_NE(ctx, nullptr);
    const std::vector<float> wq = floats_of(weight(ctx.get(), WQ));
    lora_file f;
    f.records = { qv_lora_factor(WQ, 'A', 2, N, 0.1f), qv_lora_factor(WQ, 'B', 2, N, 0.7f) };
    v3_log log;
    EXPECT_EQ(llama_v3_apply_lora_from_file(ctx.get(), write_lora(f).c_str(), nullptr, 1), 1);
    EXPECT_TRUE(log.has("lies in the model's read-only file mapping; load the model without mapping")) << log.text();
    // The adapter itself is valid, so the unchanged weight shows that the refusal came before any
    // write.
    EXPECT_EQ(floats_of(weight(ctx.get(), WQ)), wq);
}

TEST(LlamaV3Lora, LaterRefusalsKeepEarlierPairsAndALoneFactorIsIgnored) {
    const lora_record a = qv_lora_factor(WQ, 'A', 2, N, 0.1f), b = qv_lora_factor(WQ, 'B', 2, N, 0.7f);
    struct row {
        const char *             what;
        std::vector<lora_record> tail;
        int                      result;
        const char *             message;
    };
    // The test weights lie in layers 0 and 1; layer 9 does not exist in the model, though the
    // record is otherwise well formed.
    lora_record unknown = qv_lora_factor("layers.9.attention.wq.weight", 'A', 2, N, 0.0f);
    lora_record no_lora = qv_lora_factor(WO, 'A', 2, N, 0.0f);
    // The plain ".A" ending lacks the "lora" part by which the applier recognises a factor and
    // finds its weight.
    no_lora.name = "layers.1.attention.wo.weight.A";
    const std::vector<row> rows = {
        { "unknown tensor", { unknown }, 1,
          "llama_v3_apply_lora_from_file_internal: unknown tensor 'layers.9.attention.wq.weight.loraA' in lora adapter\n" },
        { "not a lora tensor", { no_lora }, 1,
          "llama_v3_apply_lora_from_file_internal: error: 'layers.1.attention.wo.weight.A' is not a lora tensor\n" },
        { "a lone factor", { qv_lora_factor(WO, 'A', 2, N, 0.0f) }, 0, " done (" },
    };
    for (const row & c : rows) {
        SCOPED_TRACE(c.what);
        context_ptr ctx = load();
        const std::vector<float> wq = floats_of(weight(ctx.get(), WQ));
        const std::vector<float> wo = floats_of(weight(ctx.get(), WO));
        lora_file f;
        f.records = { a, b };
        // The odd record comes after a complete pair, so that pair has already been added when the
        // applier reaches it.
        f.records.insert(f.records.end(), c.tail.begin(), c.tail.end());
        v3_log log;
        EXPECT_EQ(llama_v3_apply_lora_from_file(ctx.get(), write_lora(f).c_str(), nullptr, 1), c.result);
        EXPECT_TRUE(log.has(c.message)) << log.text();
        // Holds even for the rows that return 1. Unlike the damaged files above, these refusals
        // come during patching, so a nonzero result does not mean that the model is unchanged; a
        // caller who needs the old weights has to load it again.
        expect_near(floats_of(weight(ctx.get(), WQ)), qv_lora_expected_sum(wq, a, b, 2.0f));
        // No row completes a pair for this weight. A lone A is passed over without an error, and
        // the run still returns 0.
        EXPECT_EQ(floats_of(weight(ctx.get(), WO)), wo);
    }
}

TEST(LlamaV3Lora, AQuantizedModelIsWarnedOnce) {
    context_ptr ctx = load(false, GGML_TYPE_Q8_0);
    ASSERT_NE(ctx, nullptr);
    // The pointer is used again after the adapter is applied, which works because the weight is
    // rewritten in its own memory.
    const struct ggml_tensor * wq = weight(ctx.get(), WQ);
    std::vector<float> before(ggml_nelements(wq));
    // Decodes the Q8_0 blocks to floats, because the expected sum must start from what the stored
    // weight really holds, not from the values before quantization.
    ggml_internal_get_type_traits(GGML_TYPE_Q8_0).to_float(wq->data, before.data(), (int) before.size());

    lora_file f;
    const lora_record a = qv_lora_factor(WQ, 'A', 2, N, 0.1f), b = qv_lora_factor(WQ, 'B', 2, N, 0.7f);
    // Two pairs on two quantized weights: a warning given per tensor would be counted twice below.
    f.records = { a, b, qv_lora_factor(WO, 'A', 2, N, 1.0f), qv_lora_factor(WO, 'B', 2, N, 2.0f) };
    v3_log log;
    ASSERT_EQ(llama_v3_apply_lora_from_file(ctx.get(), write_lora(f).c_str(), nullptr, 1), 0) << log.text();
    int warnings = 0;
    for (const auto & e : log.entries) {
        // The comparison adds 1 for a matching entry and 0 otherwise.
        warnings += e.text.find("using a lora adapter with a quantized model may result in poor quality") !=
                    std::string::npos;
    }
    EXPECT_EQ(warnings, 1);

    std::vector<float> after(before.size());
    ggml_internal_get_type_traits(GGML_TYPE_Q8_0).to_float(wq->data, after.data(), (int) after.size());
    const std::vector<float> want = qv_lora_expected_sum(before, a, b, 2.0f);
    for (size_t i = 0; i < after.size(); i++) {
        // Looser than the 1e-5 used for F32, because the sum is stored as Q8_0 again and each
        // value is rounded to one of the 8-bit steps of its block.
        ASSERT_NEAR(after[i], want[i], 2e-3f) << i;
    }
}
