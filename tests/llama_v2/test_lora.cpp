// The LLaMA v2 LoRA applier: W + s * (A x B) on a tiny model against a
// hand-computed sum, pairs completed in file order, F16 factors, a base
// model's weights as the base of the sum, and the refusals (damaged records,
// mismatched factors, weights in a read-only mapping) that keep earlier pairs.

#include "v2-fixtures.h"
#include "llama_v2-context.h"

#include "adapter-state.h"
#include "expose.h"
#include "lora-writer.h"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

// Passed as the long extent of the factors, so it has to equal the width v2_model gives when its
// size arguments are left at their defaults, as model_path() does.
const int N = 64; // n_embd of the fixture model: wq and wk are N x N

// Both weights sit in layer 0 and have the same shape, so a factor made for one differs from the
// other's only in name and phase. The same string finds the tensor in the loaded context and in a
// generated base file.
const char * const W1 = "layers.0.attention.wq.weight";
const char * const W2 = "layers.0.attention.wk.weight";

using lora_record = qv_lora_record;
using lora_file   = qv_lora_file;

// Serializes the records, with the runtime's own half conversion for F16 values, and returns the
// path of the file written.
std::string write_lora(const lora_file & f) {
    return v2_write_bytes(qv_lora_bytes(f, ggml_v2_fp32_to_fp16));
}

// The A {r, n} or B {r, m} factor of the named weight; F16 values are those
// the half-precision record holds.
lora_record factor(const std::string & weight, char which, int r, int n, float phase, int32_t type = 0) {
    lora_record rec = qv_lora_factor(weight, which, r, n, phase);
    rec.type        = type;
    // The expected sum is computed from these values, so they must carry the file's rounding: 0.1
    // is held as about 0.099976 in half precision, and that gap of 2.4e-5 alone exceeds the 1e-5
    // that expect_close allows.
    if (type == 1) {
        for (float & v : rec.values) {
            v = ggml_v2_fp16_to_fp32(ggml_v2_fp32_to_fp16(v));
        }
    }
    return rec;
}

// Returns a copy, so a snapshot taken before an adapter is applied stays valid for comparison
// afterwards. The data is read as floats, which holds for F32 weights only; the test on a
// quantized model does not call it.
std::vector<float> weight_of(llama_v2_context * ctx, const std::string & name) {
    for (const auto & kv : llama_v2_internal_get_tensor_map(ctx)) {
        if (kv.first == name) {
            const float * d = (const float *) kv.second->data;
            return std::vector<float>(d, d + ggml_v2_nelements(kv.second));
        }
    }
    // Records the failure without ending the test; the empty result then fails the size check
    // against any real weight.
    ADD_FAILURE() << "no weight " << name;
    return {};
}

void expect_close(const std::vector<float> & got, const std::vector<float> & want) {
    // Guards the indexing below. An ASSERT in a helper returns from the helper alone, so a
    // mismatch ends this comparison at its first bad element and the calling test goes on.
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); i++) {
        ASSERT_NEAR(got[i], want[i], 1e-5f) << "element " << i;
    }
}

const std::string & model_path() {
    // Written on the first call and shared by the tests after it. Each case loads the file into a
    // context of its own, so a patch made in one case does not show in the next.
    static const std::string path = v2_write(v2_model(QV_GGJT_V3));
    return path;
}

struct apply_result {
    // Neither of the codes the tests expect (0 for applied, 1 for refused), so a result that was
    // never filled in cannot pass for one.
    int rc = -1;
    std::string err;
};

// A null base makes the model's own weights the base of the sum. GoogleTest allows one stderr
// capture at a time, so the capture is closed here before the result is returned, and callers must
// not hold one open around the call.
apply_result apply_adapter(llama_v2_context * ctx, const std::string & lora, const char * base = nullptr, int n_threads = 2) {
    apply_result res;
    testing::internal::CaptureStderr();
    res.rc  = llama_v2_apply_lora_from_file(ctx, lora.c_str(), base, n_threads);
    res.err = testing::internal::GetCapturedStderr();
    return res;
}

TEST(LlamaV2Lora, PairsPatchTheirWeightsAsTheyComplete) {
    const lora_record a1 = factor(W1, 'A', 2, N, 0.1f), b1 = factor(W1, 'B', 2, N, 0.7f);
    const lora_record a2 = factor(W2, 'A', 2, N, 1.3f), b2 = factor(W2, 'B', 2, N, 2.9f);
    struct Case {
        const char * what;
        std::vector<lora_record> records;
        // Whether each weight is expected to be patched; one marked false must still equal its
        // snapshot.
        bool w1, w2;
    };
    const Case cases[] = {
        { "no records", {}, false, false },
        { "A1 B1 A2 B2", { a1, b1, a2, b2 }, true, true },
        { "B2 A1 B1: the second weight waits", { b2, a1, b1 }, true, false },
        // A2 goes with the pool when weight 1 is patched; B2 never finds it
        { "A1 A2 B1 B2", { a1, a2, b1, b2 }, true, false },
        { "a third suffix is stored and pairs with nothing", { a1, factor(W1, 'C', 2, N, 0.3f) }, false, false },
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.what);
        v2_load l(model_path(), v2_params(false));
        ASSERT_NE(l.ctx, nullptr);
        const std::vector<float> w1 = weight_of(l.ctx, W1), w2 = weight_of(l.ctx, W2);
        lora_file f;
        f.records             = c.records;
        const apply_result res = apply_adapter(l.ctx, write_lora(f));
        EXPECT_EQ(res.rc, 0) << res.err;
        // The rank and alpha come from lora_file's defaults, as the case sets neither: 4 / 2 gives
        // the 2.0 used in the expected sums below.
        EXPECT_NE(res.err.find("llama_v2_apply_lora_from_file_internal: r = 2, alpha = 4, scaling = 2.00\n"),
                  std::string::npos);
        EXPECT_NE(res.err.find(" done ("), std::string::npos);
        // fewer than four patched weights print no progress dot
        const size_t done = res.err.find(" done (");
        ASSERT_NE(done, std::string::npos);
        // A progress dot would stand directly before " done (", so a newline there shows that none
        // was printed.
        EXPECT_EQ(res.err[done - 1], '\n');
        expect_close(weight_of(l.ctx, W1), c.w1 ? qv_lora_expected_sum(w1, a1, b1, 2.0f) : w1);
        expect_close(weight_of(l.ctx, W2), c.w2 ? qv_lora_expected_sum(w2, a2, b2, 2.0f) : w2);
    }
}

TEST(LlamaV2Lora, ScaleAndFactorTypes) {
    struct Case {
        int32_t r, alpha, type;
    };
    // The scales are 4/4 = 1, 2/4 = 0.5 and 4/2 = 2, covering a neutral, a shrinking and a growing
    // factor; the last case also stores its factors as F16.
    const Case cases[] = { { 4, 4, 0 }, { 4, 2, 0 }, { 2, 4, 1 } };
    for (const Case & c : cases) {
        SCOPED_TRACE(testing::Message() << "r " << c.r << ", alpha " << c.alpha << ", type " << c.type);
        v2_load l(model_path(), v2_params(false));
        ASSERT_NE(l.ctx, nullptr);
        const std::vector<float> w = weight_of(l.ctx, W1);
        lora_file f;
        f.r       = c.r;
        f.alpha   = c.alpha;
        const lora_record a = factor(W1, 'A', c.r, N, 0.5f, c.type), b = factor(W1, 'B', c.r, N, 1.5f, c.type);
        f.records = { a, b };
        const apply_result res = apply_adapter(l.ctx, write_lora(f));
        ASSERT_EQ(res.rc, 0) << res.err;
        // The casts come before the division: in integers, alpha 2 over r 4 would give 0 instead
        // of 0.5.
        expect_close(weight_of(l.ctx, W1), qv_lora_expected_sum(w, a, b, (float) c.alpha / (float) c.r));
    }
}

TEST(LlamaV2Lora, BaseModelWeightsAreTheBaseOfTheSum) {
    qv_ggml_file base = v2_model(QV_GGJT_V3);
    for (qv_ggml_tensor & t : base.tensors) {
        if (t.name == W1) {
            float * d = (float *) t.data.data();
            for (size_t i = 0; i < t.data.size() / 4; i++) {
                // Makes the base differ from the model's own weight, so the final comparison can
                // tell which of the two the sum started from.
                d[i] = 0.5f - d[i];
            }
        }
    }
    const std::string base_path = v2_write(base);
    std::vector<float> base_w1;
    for (const qv_ggml_tensor & t : base.tensors) {
        if (t.name == W1) {
            base_w1.assign((const float *) t.data.data(), (const float *) t.data.data() + t.data.size() / 4);
        }
    }

    // the same weight twice: the base's weight is fetched once
    const lora_record a = factor(W1, 'A', 2, N, 0.2f), b = factor(W1, 'B', 2, N, 0.9f);
    lora_file f;
    // The expected sum holds the product once, so the second pair must start again from the base
    // weight. Adding to the already patched weight would give base + 4 * (A x B) instead of base +
    // 2 * (A x B).
    f.records = { a, b, a, b };
    v2_load l(model_path(), v2_params(false));
    ASSERT_NE(l.ctx, nullptr);
    const apply_result res = apply_adapter(l.ctx, write_lora(f), base_path.c_str());
    ASSERT_EQ(res.rc, 0) << res.err;
    EXPECT_NE(res.err.find("llama_v2_apply_lora_from_file_internal: loading base model from '" + base_path + "'\n"),
              std::string::npos);
    expect_close(weight_of(l.ctx, W1), qv_lora_expected_sum(base_w1, a, b, 2.0f));
}

TEST(LlamaV2Lora, QuantizedWeightsWarnOnce) {
    // The block layout is global state, so it is set before the quantized file is generated and
    // loaded, whatever ran earlier.
    SetQuantsUnshuffled(0);
    const std::string path = v2_write(v2_model(QV_GGJT_V2, GGML_V2_TYPE_Q8_0));
    v2_load l(path, v2_params(false));
    ASSERT_NE(l.ctx, nullptr);
    lora_file f;
    // Two complete pairs on two weights give the warning two chances to appear, which is what
    // makes the check for a single one meaningful.
    f.records = { factor(W1, 'A', 2, N, 0.1f), factor(W1, 'B', 2, N, 0.2f), factor(W2, 'A', 2, N, 0.3f),
                  factor(W2, 'B', 2, N, 0.4f) };
    const apply_result res = apply_adapter(l.ctx, write_lora(f));
    EXPECT_EQ(res.rc, 0) << res.err;
    const std::string warning = "warning: using a lora adapter with a quantized model may result in poor quality";
    const size_t first        = res.err.find(warning);
    EXPECT_NE(first, std::string::npos);
    // Searching from one past the first hit finds a repeat. Had there been no hit, npos + 1 wraps
    // to 0 and the search simply covers the whole text again.
    EXPECT_EQ(res.err.find(warning, first + 1), std::string::npos);
}

TEST(LlamaV2Lora, RefusedAdaptersKeepTheWeightsPatchedBeforeThem) {
    const lora_record a1 = factor(W1, 'A', 2, N, 0.1f), b1 = factor(W1, 'B', 2, N, 0.7f);
    lora_record not_lora = factor(W2, 'A', 2, N, 0.0f);
    // Replaces the suffixed name with the bare weight name, leaving nothing that marks the record
    // as a factor.
    not_lora.name        = W2;
    lora_record unknown  = factor("layers.7.attention.wq.weight", 'A', 2, N, 0.0f);
    lora_record bad_type = factor(W2, 'A', 2, N, 0.0f);
    bad_type.type        = 2;
    lora_record three_d  = factor(W2, 'A', 2, N, 0.0f);
    three_d.n_dims       = 3;
    // The extent list grows along with n_dims, so the record's header stays consistent and the
    // count itself is what gets refused.
    three_d.ne.push_back(1);
    const lora_record wrong_rows = factor(W2, 'B', 2, N / 2, 0.0f);
    const lora_record rank3      = factor(W2, 'B', 3, N, 0.0f);

    struct Case {
        const char * what;
        uint32_t magic, version;
        std::vector<lora_record> records;
        const char * message;
        // Whether the first pair is patched before the refusal. A bad magic or version stops the
        // applier ahead of the records; in the other rows a1 and b1 complete before the bad record
        // is reached.
        bool w1;
    };
    const Case cases[] = {
        { "magic", 0x67676A74, 1, { a1, b1 }, "llama_v2_apply_lora_from_file_internal: bad file magic\n", false },
        { "version", 0x67676C61, 2, { a1, b1 }, "llama_v2_apply_lora_from_file_internal: unsupported file version\n",
          false },
        { "not a lora tensor", 0x67676C61, 1, { a1, b1, not_lora },
          "error: 'layers.0.attention.wk.weight' is not a lora tensor\n", true },
        { "unknown weight", 0x67676C61, 1, { a1, b1, unknown },
          "unknown tensor 'layers.7.attention.wq.weight.loraA' in lora adapter\n", true },
        { "type", 0x67676C61, 1, { a1, b1, bad_type }, "invalid tensor data type '2'\n", true },
        { "extent count", 0x67676C61, 1, { a1, b1, three_d }, "unsupported tensor dimension 3\n", true },
        { "outer extents", 0x67676C61, 1, { a1, b1, factor(W2, 'A', 2, N, 0.0f), wrong_rows },
          "incompatible tensor dimensions (64 and 64); are you sure that this adapter is for this model?\n", true },
        { "ranks", 0x67676C61, 1, { a1, b1, factor(W2, 'A', 2, N, 0.0f), rank3 }, "have ranks 2 and 3\n", true },
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.what);
        v2_load l(model_path(), v2_params(false));
        ASSERT_NE(l.ctx, nullptr);
        const std::vector<float> w1 = weight_of(l.ctx, W1), w2 = weight_of(l.ctx, W2);
        lora_file f;
        f.magic                = c.magic;
        f.version              = c.version;
        f.records              = c.records;
        const apply_result res = apply_adapter(l.ctx, write_lora(f));
        EXPECT_EQ(res.rc, 1);
        EXPECT_NE(res.err.find(c.message), std::string::npos) << res.err;
        expect_close(weight_of(l.ctx, W1), c.w1 ? qv_lora_expected_sum(w1, a1, b1, 2.0f) : w1);
        // No row completes a valid pair for the second weight, so it must be unchanged in all of
        // them.
        expect_close(weight_of(l.ctx, W2), w2);
    }
}

TEST(LlamaV2Lora, UnreachableFilesAndMappedWeightsAreRefused) {
    lora_file f;
    f.records = { factor(W1, 'A', 2, N, 0.1f), factor(W1, 'B', 2, N, 0.7f) };
    const std::string lora = write_lora(f);
    {
        v2_load l(model_path(), v2_params(true));
        ASSERT_NE(l.ctx, nullptr);
        // Confirms that the file really was mapped; otherwise the refusal below would not be
        // exercising the read-only case.
        ASSERT_NE(l.ctx->model.mapping, nullptr);
        const apply_result res = apply_adapter(l.ctx, lora);
        EXPECT_EQ(res.rc, 1);
        EXPECT_NE(res.err.find("lies in the model's read-only file mapping"), std::string::npos) << res.err;
    }
    // Loaded without mapping, so that the refusals below come from the missing files and not from
    // read-only weights.
    v2_load l(model_path(), v2_params(false));
    ASSERT_NE(l.ctx, nullptr);
    apply_result res = apply_adapter(l.ctx, "/nonexistent/adapter.bin");
    EXPECT_EQ(res.rc, 1);
    EXPECT_NE(res.err.find("llama_v2_apply_lora_from_file_internal: failed to open /nonexistent/adapter.bin: " +
                           std::string(strerror(ENOENT)) + "\n"),
              std::string::npos)
        << res.err;
    // The adapter itself is valid here and only the base is missing. This error is reported under
    // the outer function's name, unlike the adapter's own open failure above.
    res = apply_adapter(l.ctx, lora, "/nonexistent/base.bin");
    EXPECT_EQ(res.rc, 1);
    EXPECT_NE(res.err.find("llama_v2_apply_lora_from_file: failed to apply lora adapter: failed to open "
                           "/nonexistent/base.bin: "),
              std::string::npos)
        << res.err;
}

// The front end loads these formats without mapping when an adapter is
// named, so that the adapter can write into the weights.
TEST(LlamaV2Lora, TheFrontEndAppliesANamedAdapterToAMappableFile) {
    const lora_record a = factor(W1, 'A', 2, N, 0.4f), b = factor(W1, 'B', 2, N, 0.8f);
    lora_file f;
    f.records                  = { a, b };
    const std::string lora     = write_lora(f);
    const std::string model    = v2_write(v2_model(QV_GGJT_V1));
    std::vector<float> w1;
    {
        // The unpatched weight is taken from a separate load, because load_model returns with the
        // adapter already applied.
        v2_load plain(model, v2_params(false));
        ASSERT_NE(plain.ctx, nullptr);
        w1 = weight_of(plain.ctx, W1);
    }

    load_model_inputs in;
    // Clears the fields not set below. The path fields point into the local strings, which
    // therefore have to outlive the load_model call.
    memset(&in, 0, sizeof(in));
    in.threads            = 2;
    in.blas_threads       = 2;
    in.max_context_length = 64;
    in.executable_dir     = "";
    in.model_path         = model.c_str();
    in.lora_path          = lora.c_str();
    in.lora_base_path     = "";
    // Asks for mapping on purpose: the null mapping checked after the load then shows that naming
    // an adapter overrode the request.
    in.use_mmap           = true;
    // Replaces the null pointers left by memset with valid strings.
    for (auto & t : in.banned_tokens) {
        t = "";
    }
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const bool ok         = load_model(in);
    const std::string err = testing::internal::GetCapturedStderr();
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(ok) << err;
    EXPECT_NE(out.find("\nAttempting to apply LORA adapter: " + lora + "\n"), std::string::npos);
    ASSERT_NE(llama_v2_ctx, nullptr);
    EXPECT_EQ(llama_v2_ctx->model.mapping, nullptr);
    // Reads the weight through the front end's global context; the scale is again 4 / 2 from
    // lora_file's defaults.
    expect_close(weight_of(llama_v2_ctx, W1), qv_lora_expected_sum(w1, a, b, 2.0f));
}

} // namespace
