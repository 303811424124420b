// LoRA adapters applied to loaded models: the weights become W + scaling *
// (B x A) exactly as a naive loop computes it, damaged adapter files are
// refused with their error line and leave the weights alone, a quantized
// model takes its sums from an F32 base model, and a zero adapter leaves a
// trained model's greedy text as it was.

#include "llama-impl.h"
#include "llama-model.h"
#include "model-factory.h"
#include "handles.h"
#include "log-capture.h"
#include "shared-files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

// The default is a read load because pairs are written into the weights in place, and an adapter
// on weights in a read-only mapping is refused. Only the mapping test passes true.
model_ptr load(const std::string & path, bool use_mmap = false) {
    llama_model_params p = llama_model_default_params();
    p.use_mmap = use_mmap;
    // Returning true lets the load go on. With no callback set, a load prints its progress as
    // dots.
    p.progress_callback = [](float, void *) { return true; };
    // A failed load gives a null pointer, which callers catch with ASSERT_TRUE before touching the
    // model.
    return model_ptr(llama_load_model_from_file(path.c_str(), p));
}

// ffn_up is {n_embd, n_ff} = {32, 64}: not square, so a swapped A and B or a
// transposed product cannot pass.
std::string write_factory(const std::string & stem, enum ggml_type wtype,
                          std::vector<std::string> omit_tensors = {}) {
    qv_model_config cfg;
    cfg.wtype        = wtype;
    // The named tensors are left out of the written file. The quantized test uses this to make a
    // base model that lacks UP.
    cfg.omit_tensors = std::move(omit_tensors);
    const std::string path = qv_temp_path(stem);
    // ASSERT_TRUE would not compile in a function that returns a value, so a failed write is
    // recorded here and the path is still returned.
    EXPECT_TRUE(qv_write_model(path, cfg));
    return path;
}

// Copies the named weight out as floats whatever its stored type, so results can be held against
// naive_apply. Since it is a copy, one taken before an adapter is applied keeps the old values. An
// unknown name records a failure and gives an empty vector, whose size then fails the comparison
// in expect_near_all.
std::vector<float> weight_f32(llama_model * model, const char * name) {
    const ggml_tensor * t = llama_get_model_tensor(model, name);
    EXPECT_NE(t, nullptr) << name;
    if (t == nullptr) {
        return {};
    }
    // The size is in elements, not bytes: UP is {32, 64}, so 2048 floats even when the model
    // stores it as Q8_0.
    std::vector<float> out((size_t) ggml_nelements(t));
    if (t->type == GGML_TYPE_F32) {
        memcpy(out.data(), t->data, out.size() * sizeof(float));
    } else {
        // Quantized data cannot be copied as floats. The type's own converter expands it, and its
        // count is in elements too.
        ggml_internal_get_type_traits(t->type).to_float(t->data, out.data(), (int) out.size());
    }
    return out;
}

// Takes the stored bytes with no conversion, so comparing two results shows any change at all,
// even one that a float tolerance would let through. The name must be one the model has, since the
// tensor is read without a null check.
std::vector<uint8_t> weight_bytes(llama_model * model, const char * name) {
    const ggml_tensor * t = llama_get_model_tensor(model, name);
    const uint8_t * p = (const uint8_t *) t->data;
    return std::vector<uint8_t>(p, p + ggml_nbytes(t));
}

// ---------------------------------------------------------------------------
// Adapter files

struct lora_record {
    std::string          name;
    std::vector<int32_t> ne;       // as written; n_dims is its length unless set
    // Its size is independent of ne, so a case can change an extent and keep the old data behind
    // it.
    std::vector<float>   data;     // written as is (may be short or long on purpose)
    // The good records use 0. The damaged cases write 1, refused as 16-bit floats, and 2, refused
    // as an invalid type.
    int32_t              ftype    = 0;
    int32_t              n_dims   = -1;
    // Wider than the int32 in the file, and only -1 means unset, so other negative lengths such as
    // INT32_MIN can still be written.
    int64_t              name_len = -1; // -1: the name's length; else written as int32
};

struct lora_file {
    uint32_t magic   = 0x67676C61;
    uint32_t version = 1;
    // With the defaults and a scale of 1 the scaling is 1 * 4 / 4 = 1, so tests that leave both
    // alone expect the plain product B x A.
    int32_t  r       = 4;
    int32_t  alpha   = 4;
    std::vector<lora_record> records;
};

// Appends the value's bytes in the host's own order, with no padding between values. It suits
// plain scalars only, since the object representation is what gets written.
template <typename T> void put(std::vector<uint8_t> & out, T v) {
    const uint8_t * p = (const uint8_t *) &v;
    out.insert(out.end(), p, p + sizeof(T));
}

// Lays out a 16-byte header, then for each record three int32 values, the extents, the name
// without a terminator, zero padding and the data. Nothing is validated, which is what lets the
// damaged cases write contradictory records.
std::vector<uint8_t> serialize(const lora_file & f) {
    std::vector<uint8_t> out;
    put(out, f.magic);
    put(out, f.version);
    put(out, f.r);
    put(out, f.alpha);
    for (const lora_record & rec : f.records) {
        // Derived from ne unless set, so pushing a third extent onto a record is enough to make
        // the file claim three dimensions.
        put<int32_t>(out, rec.n_dims >= 0 ? rec.n_dims : (int32_t) rec.ne.size());
        // The test is != -1 and not >= 0 as for n_dims, so that a negative length reaches the
        // file. Only the length field changes, and the name bytes written below stay as they are.
        put<int32_t>(out, rec.name_len != -1 ? (int32_t) rec.name_len : (int32_t) rec.name.size());
        put<int32_t>(out, rec.ftype);
        for (int32_t e : rec.ne) {
            put(out, e);
        }
        out.insert(out.end(), rec.name.begin(), rec.name.end());
        // Pads to the next multiple of 32 counted from the start of the file, not of the record. A
        // first record for UP at rank 4 ends its name at 16 + 12 + 8 + 25 = 61, so 3 zero bytes
        // bring the data to offset 64. A position that is already a multiple of 32 gets none.
        out.resize((out.size() + 31) / 32 * 32, 0);
        const uint8_t * p = (const uint8_t *) rec.data.data();
        // Writes what data holds, whatever the extents say.
        out.insert(out.end(), p, p + rec.data.size() * sizeof(float));
    }
    return out;
}

std::string write_bytes(const std::string & stem, const std::vector<uint8_t> & bytes) {
    const std::string path = qv_temp_path(stem);
    // Binary mode keeps the bytes as built, and "w" empties a file left at the same path.
    FILE * fp = fopen(path.c_str(), "wb");
    EXPECT_NE(fp, nullptr);
    // The expectation above does not stop the function, so the null check is what keeps fwrite off
    // a file that failed to open.
    if (fp) {
        fwrite(bytes.data(), 1, bytes.size(), fp);
        fclose(fp);
    }
    return path;
}

std::string write_lora(const std::string & stem, const lora_file & f) { return write_bytes(stem, serialize(f)); }

// Repeatable values without a random generator. Since 7 and 11 share no factor, any 11 entries in
// a row take each of -5 to 5 once, times seed / 8. Entry 0 gives 3 - 5 = -2 and entry 1 gives 10 -
// 5 = 5. A seed of 0 gives only zeros, which the greedy text test relies on.
std::vector<float> pattern(size_t n, float seed) {
    std::vector<float> v(n);
    for (size_t i = 0; i < n; i++) {
        // The remainder becomes an int before 5 is taken off. In size_t, 3 - 5 would wrap round to
        // a huge number.
        v[i] = seed * (float) ((int) ((i * 7 + 3) % 11) - 5) / 8.0f;
    }
    return v;
}

// The pair for weight `base` of extents {n_in, n_out} at rank r.
lora_record rec_a(const std::string & base, int32_t r, int32_t n_in, float seed) {
    // The rank is the first extent, so the r values for one input index lie next to each other,
    // which is how naive_apply indexes them. The fields not listed keep their defaults.
    return { base + ".loraA", { r, n_in }, pattern((size_t) r * n_in, seed) };
}
lora_record rec_b(const std::string & base, int32_t r, int32_t n_out, float seed) {
    return { base + ".loraB", { r, n_out }, pattern((size_t) r * n_out, seed) };
}

// W[i1][i0] + scaling * sum_k A[i0][k] * B[i1][k], in double.
std::vector<float> naive_apply(const std::vector<float> & w, const lora_record & a, const lora_record & b, double scaling) {
    // The rank is read from A alone, so both records must have been built with the same r. The
    // weight must hold n * m values.
    const int64_t r = a.ne[0], n = a.ne[1], m = b.ne[1];
    std::vector<float> out(w);
    for (int64_t i1 = 0; i1 < m; i1++) {
        for (int64_t i0 = 0; i0 < n; i0++) {
            double s = 0.0;
            for (int64_t k = 0; k < r; k++) {
                // With r = 4 and n = 32, the new value of W at i1 = 1, i0 = 2 is out[34]. It takes
                // A's entries 8 to 11 against B's entries 4 to 7. Swapping the roles of A and B
                // would read other entries and give a different sum.
                s += (double) a.data[i0 * r + k] * (double) b.data[i1 * r + k];
            }
            // The sum stays in double until here, so the reference is rounded to float once and
            // the tolerance is left for the code under test.
            out[i1 * n + i0] = (float) ((double) w[i1 * n + i0] + scaling * s);
        }
    }
    return out;
}

void expect_near_all(const std::vector<float> & got, const std::vector<float> & want, float tol, const char * what) {
    // A size mismatch leaves this helper before any indexing. It returns only from the helper, and
    // the calling test goes on.
    ASSERT_EQ(got.size(), want.size()) << what;
    int bad = 0;
    // Stops after five failures, so one wrong weight does not print thousands of lines.
    for (size_t i = 0; i < got.size() && bad < 5; i++) {
        // Written as not-within rather than greater-than: a NaN makes the comparison false, and
        // the negation then reports it.
        if (!(std::fabs(got[i] - want[i]) <= tol)) {
            ADD_FAILURE() << what << "[" << i << "]: " << got[i] << " vs " << want[i];
            bad++;
        }
    }
}

const char * const UP = "blk.0.ffn_up.weight"; // {32, 64}
const char * const Q  = "blk.1.attn_output.weight"; // {32, 32}; a name of another length

} // namespace

// ---------------------------------------------------------------------------

TEST(LoraApply, WeightsBecomeWPlusScaledProductOfEachPair) {
    const std::string model_path = write_factory("lora-f32.gguf", GGML_TYPE_F32);

    struct scale_case {
        float   scale;
        int32_t alpha;
        int32_t r;
        bool    expect_scaled_node; // scaling exactly 1 skips the scale step
    };
    // The scaling is scale * alpha / r, so the three cases give 1 * 4 / 4 = 1, 0.5 * 16 / 4 = 2
    // and -2 * 3 / 2 = -3. They cover the plain sum, a scaled one and a subtraction at another
    // rank.
    const scale_case cases[] = {
        { 1.0f, 4, 4, false },
        { 0.5f, 16, 4, true },
        { -2.0f, 3, 2, true },
    };
    for (const scale_case & c : cases) {
        SCOPED_TRACE("scale " + std::to_string(c.scale) + " alpha " + std::to_string(c.alpha));
        // Loaded afresh for each case, because an applied adapter stays in the weights and would
        // be added to the next case's starting values.
        model_ptr model = load(model_path);
        ASSERT_TRUE(model);
        // The originals are copied before the adapter is applied, as the model afterwards holds
        // only the sums.
        const std::vector<float> up0 = weight_f32(model.get(), UP);
        const std::vector<float> q0  = weight_f32(model.get(), Q);
        const std::vector<float> other0 = weight_f32(model.get(), "blk.0.ffn_down.weight");

        lora_file f;
        f.r     = c.r;
        f.alpha = c.alpha;
        // ffn_up with B first: the pair is applied when A arrives. The
        // name lengths differ, so the data padding differs too.
        const lora_record up_a = rec_a(UP, c.r, 32, 0.11f), up_b = rec_b(UP, c.r, 64, -0.07f);
        const lora_record q_a  = rec_a(Q, c.r, 32, 0.05f),  q_b  = rec_b(Q, c.r, 32, 0.13f);
        // The first pair has B ahead of A and the second A ahead of B, so both orders are covered
        // in one file.
        f.records = { up_b, up_a, q_a, q_b };

        // Created after the load, so the counts below see only the messages of applying the
        // adapter.
        captured_log log;
        ASSERT_EQ(llama_model_apply_lora_from_file(model.get(), write_lora("ok.ggla", f).c_str(), c.scale, nullptr, 2), 0)
            << log.text();

        // Computed in float first and widened afterwards. The values here, 1, 2 and -3, are exact
        // in both types.
        const double scaling = (double) (c.scale * (float) c.alpha / (float) c.r);
        expect_near_all(weight_f32(model.get(), UP), naive_apply(up0, up_a, up_b, scaling), 1e-6f, UP);
        expect_near_all(weight_f32(model.get(), Q), naive_apply(q0, q_a, q_b, scaling), 1e-6f, Q);
        // Exact equality, without a tolerance: the adapter has no pair for ffn_down, so not a bit
        // of it should move.
        EXPECT_EQ(weight_f32(model.get(), "blk.0.ffn_down.weight"), other0) << "weights outside the adapter stay";

        EXPECT_EQ(log.count("applying lora adapter from", LLAMA_LOG_LEVEL_INFO), 1);
        EXPECT_EQ(log.count(" done (", LLAMA_LOG_LEVEL_INFO), 1);
        EXPECT_EQ(log.count("warning", LLAMA_LOG_LEVEL_WARN), 0) << "an F32 model draws no quality warning";
    }
}

TEST(LoraApply, ApplyingTwiceAddsTwiceAndTheContextFormReachesTheModel) {
    model_ptr model = load(write_factory("lora-twice.gguf", GGML_TYPE_F32));
    ASSERT_TRUE(model);
    llama_context_params cp = llama_context_default_params();
    cp.n_ctx = 32;
    // The context works on the model's weights, so it is declared after the model and therefore
    // destroyed before it.
    context_ptr ctx(llama_new_context_with_model(model.get(), cp));
    ASSERT_TRUE(ctx);

    const std::vector<float> up0 = weight_f32(model.get(), UP);
    lora_file f;
    const lora_record a = rec_a(UP, 4, 32, 0.2f), b = rec_b(UP, 4, 64, 0.3f);
    f.records = { a, b };
    const std::string path = write_lora("twice.ggla", f);

    // One application goes through the context and one through the model, both onto the same
    // weights. If the context form worked on a copy, the weight read below would hold only one of
    // the two sums.
    ASSERT_EQ(llama_apply_lora_from_file(ctx.get(), path.c_str(), 1.0f, nullptr, 1), 0);
    ASSERT_EQ(llama_model_apply_lora_from_file(model.get(), path.c_str(), 1.0f, nullptr, 1), 0);
    // Two applications at scaling 1 * 4 / 4 = 1 add up to a scaling of 2.
    expect_near_all(weight_f32(model.get(), UP), naive_apply(up0, a, b, 2.0), 1e-6f, UP);
}

TEST(LoraApply, HeaderOnlyAdapterChangesNothingAndSucceeds) {
    model_ptr model = load(write_factory("lora-empty.gguf", GGML_TYPE_F32));
    ASSERT_TRUE(model);
    const std::vector<uint8_t> before = weight_bytes(model.get(), UP);
    captured_log log;
    // A default lora_file has no records, so the file is just the 16-byte header. Running out of
    // data right there counts as a normal end, whereas one byte more makes it a truncated record
    // in the damaged cases below.
    EXPECT_EQ(llama_model_apply_lora_from_file(model.get(), write_lora("empty.ggla", lora_file()).c_str(), 1.0f,
                                               nullptr, 1), 0);
    EXPECT_EQ(weight_bytes(model.get(), UP), before);
    EXPECT_EQ(log.count("r = 4, alpha = 4, scaling = 1.00", LLAMA_LOG_LEVEL_INFO), 1);
    EXPECT_EQ(log.count(" done (", LLAMA_LOG_LEVEL_INFO), 1);
}

// Every damaged file fails with 1 and its error line, before any weight changes.
TEST(LoraApply, DamagedAdapterFilesAreRefusedWithTheirErrorLine) {
    // One model serves the whole table. That works only because each refusal must leave it
    // untouched: a case that changed a weight would also fail the byte comparisons of the cases
    // after it.
    model_ptr model = load(write_factory("lora-damaged.gguf", GGML_TYPE_F32));
    ASSERT_TRUE(model);
    const std::vector<uint8_t> up0 = weight_bytes(model.get(), UP);
    const std::vector<uint8_t> q0  = weight_bytes(model.get(), Q);

    // A valid pair with A at index 0 and B at index 1. The cases count on these positions when
    // they damage one of the two.
    const auto good = [] {
        lora_file f;
        f.records = { rec_a(UP, 4, 32, 0.1f), rec_b(UP, 4, 64, 0.1f) };
        return f;
    };

    struct damaged_case {
        const char * what;
        // Called inside the loop, so each case serializes its own fresh copy of the good adapter.
        std::function<std::vector<uint8_t>()> bytes;
        // Where it ends in a line break, the text must also be the end of the line.
        const char * error; // part of the error line
        // Only the last three cases set it. Two leave the adapter file valid, so the scale alone
        // causes the refusal.
        float        scale = 1.0f;
    };
    // Most cases alter one field of the good file. The truncated one has 64 + 512 bytes up to the
    // end of A and 1664 in total, so losing 10 cuts B's data and leaves A whole. In the last case
    // 1e30 * 2147483647 is about 2.1e39, beyond the largest float of about 3.4e38, though scale
    // and alpha are finite by themselves.
    const damaged_case cases[] = {
        { "bad magic", [&] { lora_file f = good(); f.magic = 0x67676C62; return serialize(f); }, "bad file magic\n" },
        { "version 2", [&] { lora_file f = good(); f.version = 2; return serialize(f); }, "unsupported file version\n" },
        { "header rank 0", [&] { lora_file f = good(); f.r = 0; return serialize(f); }, "invalid lora rank r = 0" },
        { "three dimensions",
          [&] { lora_file f = good(); f.records[0].ne.push_back(1); return serialize(f); },
          "unsupported tensor dimension 3\n" },
        { "A does not match the weight's input extent",
          [&] { lora_file f = good(); f.records[0] = rec_a(UP, 4, 64, 0.1f); return serialize(f); },
          "incompatible tensor dimensions (32 and 64); are you sure that this adapter is for this model?\n" },
        { "B does not match the weight's output extent",
          [&] { lora_file f = good(); f.records[1] = rec_b(UP, 4, 32, 0.1f); return serialize(f); },
          "incompatible tensor dimensions (64 and 32)" },
        { "ranks of the pair differ",
          [&] { lora_file f = good(); f.records[1] = rec_b(UP, 2, 64, 0.1f); return serialize(f); },
          "rank mismatch in lora pair 'blk.0.ffn_up.weight' (4 and 2)" },
        { "missing partner at the end",
          [&] { lora_file f = good(); f.records.pop_back(); return serialize(f); },
          "lora tensor 'blk.0.ffn_up.weight.loraA' has no partner\n" },
        { "pairs interleaved",
          [&] {
              lora_file f;
              // UP's B is in the file, but Q's A comes between. The partner has to be the very
              // next record, so the error names the first A.
              f.records = { rec_a(UP, 4, 32, 0.1f), rec_a(Q, 4, 32, 0.1f), rec_b(UP, 4, 64, 0.1f), rec_b(Q, 4, 32, 0.1f) };
              return serialize(f);
          },
          "lora tensor 'blk.0.ffn_up.weight.loraA' has no partner\n" },
        { "the same matrix twice",
          [&] { lora_file f = good(); f.records.insert(f.records.begin(), f.records[0]); return serialize(f); },
          "duplicate lora tensor 'blk.0.ffn_up.weight.loraA'" },
        { "truncated data",
          [&] { std::vector<uint8_t> b = serialize(good()); b.resize(b.size() - 10); return b; },
          "llama_model_apply_lora_from_file: failed to apply lora adapter: unexpectedly reached end of file\n" },
        { "truncated record header",
          [&] { std::vector<uint8_t> b = serialize(lora_file()); b.push_back(2); return b; },
          "failed to apply lora adapter: unexpectedly reached end of file\n" },
        { "name without .lora",
          [&] { lora_file f = good(); f.records[0].name = Q; return serialize(f); },
          "error: 'blk.1.attn_output.weight' is not a lora tensor\n" },
        { "weight the model lacks",
          [&] { lora_file f = good(); f.records[0].name = "blk.7.ffn_up.weight.loraA"; return serialize(f); },
          "unknown tensor 'blk.7.ffn_up.weight.loraA' in lora adapter\n" },
        { "suffix other than A or B",
          [&] { lora_file f = good(); f.records[0].name = std::string(UP) + ".loraC"; return serialize(f); },
          "'blk.0.ffn_up.weight.loraC' is neither a .loraA nor a .loraB tensor" },
        { "ftype 2",
          [&] { lora_file f = good(); f.records[0].ftype = 2; return serialize(f); },
          "invalid tensor data type '2'\n" },
        { "16-bit float matrices",
          [&] { lora_file f = good(); f.records[0].ftype = 1; return serialize(f); },
          "holds 16-bit floats" },
        { "negative rank extent",
          [&] { lora_file f = good(); f.records[0].ne[0] = -4; return serialize(f); },
          "invalid rank -4 in lora tensor 'blk.0.ffn_up.weight.loraA'" },
        { "negative second extent",
          [&] { lora_file f = good(); f.records[0].ne[1] = -32; return serialize(f); },
          "incompatible tensor dimensions (32 and -32)" },
        { "rank larger than the temporary buffer",
          [&] { lora_file f = good(); f.records[0].ne[0] = 0x7fffffff; return serialize(f); },
          "does not fit in the temporary buffer" },
        { "name longer than 1024 bytes",
          [&] { lora_file f = good(); f.records[0].name_len = 5000; return serialize(f); },
          "invalid tensor name length 5000" },
        { "negative name length",
          [&] { lora_file f = good(); f.records[0].name_len = INT32_MIN; return serialize(f); },
          "invalid tensor name length" },
        // Values that are not finite refuse the whole adapter, even when they
        // sit in a later pair.
        { "NaN in B",
          [&] { lora_file f = good(); f.records[1].data[5] = NAN; return serialize(f); },
          "lora tensor 'blk.0.ffn_up.weight.loraB' holds values that are not finite" },
        { "infinity in a later pair",
          [&] {
              lora_file f = good();
              f.records.push_back(rec_a(Q, 4, 32, 0.1f));
              f.records.push_back(rec_b(Q, 4, 32, 0.1f));
              // Index 2 is Q's A, the first of the two records just added. The UP pair ahead of it
              // is valid and must still not be applied, which the comparison with up0 checks.
              f.records[2].data.back() = -INFINITY;
              return serialize(f);
          },
          "lora tensor 'blk.1.attn_output.weight.loraA' holds values that are not finite" },
        { "scale NaN", [&] { return serialize(good()); }, "the lora scaling is not finite", NAN },
        { "scale infinite", [&] { return serialize(good()); }, "the lora scaling is not finite", INFINITY },
        { "alpha times scale past the float range",
          [&] { lora_file f = good(); f.r = 1; f.alpha = INT32_MAX; return serialize(f); },
          "the lora scaling is not finite (scale 1e+30, alpha 2147483647, r 1)", 1e30f },
    };

    for (const damaged_case & c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = write_bytes("damaged.ggla", c.bytes());
        // A new capture per case, so a count of 1 cannot be met by an earlier case's line.
        captured_log log;
        EXPECT_EQ(llama_model_apply_lora_from_file(model.get(), path.c_str(), c.scale, nullptr, 1), 1);
        EXPECT_EQ(log.count(c.error, LLAMA_LOG_LEVEL_ERROR), 1) << log.text();
        EXPECT_EQ(weight_bytes(model.get(), UP), up0);
        EXPECT_EQ(weight_bytes(model.get(), Q), q0);
    }

    captured_log log;
    EXPECT_EQ(llama_model_apply_lora_from_file(model.get(), qv_temp_path("absent.ggla").c_str(), 1.0f, nullptr, 1), 1);
    EXPECT_EQ(log.count("llama_model_apply_lora_from_file: failed to apply lora adapter: failed to open ",
                        LLAMA_LOG_LEVEL_ERROR), 1);
    // Null arguments are answered with the same 1 as a damaged file, instead of being
    // dereferenced.
    EXPECT_EQ(llama_model_apply_lora_from_file(nullptr, "x", 1.0f, nullptr, 1), 1);
    EXPECT_EQ(llama_apply_lora_from_file(nullptr, "x", 1.0f, nullptr, 1), 1);
    EXPECT_EQ(llama_model_apply_lora_from_file(model.get(), nullptr, 1.0f, nullptr, 1), 1);
}

// Fixes the limit of the refusals above: pairs are applied as they are completed, and a later
// structural error does not undo them. A caller that gets 1 back may therefore hold a partly
// changed model.
TEST(LoraApply, PairsBeforeAFailureStayApplied) {
    model_ptr model = load(write_factory("lora-partial.gguf", GGML_TYPE_F32));
    ASSERT_TRUE(model);
    const std::vector<float> up0 = weight_f32(model.get(), UP);
    const std::vector<uint8_t> q0 = weight_bytes(model.get(), Q);

    lora_file f;
    const lora_record a = rec_a(UP, 4, 32, 0.1f), b = rec_b(UP, 4, 64, 0.2f);
    lora_record bad = rec_a(Q, 4, 32, 0.1f);
    // A third extent makes the record malformed. As it stands third in the file, the UP pair is
    // already complete when it is reached.
    bad.ne.push_back(1);
    f.records = { a, b, bad };
    EXPECT_EQ(llama_model_apply_lora_from_file(model.get(), write_lora("partial.ggla", f).c_str(), 1.0f, nullptr, 1), 1);
    expect_near_all(weight_f32(model.get(), UP), naive_apply(up0, a, b, 1.0), 1e-6f, UP);
    EXPECT_EQ(weight_bytes(model.get(), Q), q0);
}

TEST(LoraApply, WeightsInAReadOnlyMappingAreRefused) {
    model_ptr model = load(write_factory("lora-mmap.gguf", GGML_TYPE_F32), /*use_mmap*/ true);
    ASSERT_TRUE(model);
    // Without this, a load that fell back to reading the file would leave nothing for the refusal
    // to be tested on.
    ASSERT_TRUE(model->mapping) << "the load must have used the mapping for this test to mean anything";
    const std::vector<uint8_t> up0 = weight_bytes(model.get(), UP);

    lora_file f;
    f.records = { rec_a(UP, 4, 32, 0.1f), rec_b(UP, 4, 64, 0.1f) };
    captured_log log;
    EXPECT_EQ(llama_model_apply_lora_from_file(model.get(), write_lora("mmap.ggla", f).c_str(), 1.0f, nullptr, 1), 1);
    EXPECT_EQ(log.count("'blk.0.ffn_up.weight' lives in a read-only file mapping", LLAMA_LOG_LEVEL_ERROR), 1);
    EXPECT_EQ(weight_bytes(model.get(), UP), up0);
}

// The factory derives both files from the same random values, so the F32 file
// is the unquantized original of the Q8_0 one.
TEST(LoraApply, QuantizedModelTakesItsSumsFromAnF32BaseModel) {
    // Two files with the same weights, one in F32 and one in Q8_0. The first serves both as the
    // base model and as the source of the expected sums.
    const std::string f32_path = write_factory("lora-base.gguf", GGML_TYPE_F32);
    const std::string q8_path  = write_factory("lora-q8.gguf", GGML_TYPE_Q8_0);

    // Loaded only to copy the unquantized weights. It is never given the adapter.
    model_ptr reference = load(f32_path);
    ASSERT_TRUE(reference);
    const std::vector<float> up_f32 = weight_f32(reference.get(), UP);
    const std::vector<float> q_f32  = weight_f32(reference.get(), Q);

    lora_file f;
    const lora_record up_a = rec_a(UP, 4, 32, 0.3f), up_b = rec_b(UP, 4, 64, 0.2f);
    const lora_record q_a  = rec_a(Q, 4, 32, -0.2f), q_b  = rec_b(Q, 4, 32, 0.25f);
    f.records = { up_a, up_b, q_a, q_b };
    const std::string adapter = write_lora("q8.ggla", f);

    // Q8_0 keeps each value within half a step (its block's largest / 127) of
    // the input, plus what storing the step in 16 bits costs.
    const auto check_q8 = [](const std::vector<float> & got, const std::vector<float> & want, const char * what) {
        ASSERT_EQ(got.size(), want.size());
        // Goes block by block, since each run of 32 values has its own step. Both weights checked
        // here, 2048 and 1024 values, divide evenly into blocks.
        for (size_t blk = 0; blk < want.size(); blk += 32) {
            float amax = 0.0f;
            for (size_t i = blk; i < blk + 32; i++) {
                amax = std::max(amax, std::fabs(want[i]));
            }
            for (size_t i = blk; i < blk + 32; i++) {
                // A block whose largest value is 1.0 may differ by 1 / 254 + 1 / 1024, about
                // 0.0049. A block of zeros gets a tolerance of 0 and must match exactly. The bound
                // comes from the wanted values, so a wrong result cannot widen its own tolerance.
                ASSERT_NEAR(got[i], want[i], amax / 127.0f * 0.5f + amax / 1024.0f) << what << "[" << i << "]";
            }
        }
    };

    {
        model_ptr q8 = load(q8_path);
        ASSERT_TRUE(q8);
        captured_log log;
        ASSERT_EQ(llama_model_apply_lora_from_file(q8.get(), adapter.c_str(), 1.0f, f32_path.c_str(), 2), 0) << log.text();
        EXPECT_EQ(log.count("loading base model from '" + f32_path + "'", LLAMA_LOG_LEVEL_INFO), 1);
        EXPECT_EQ(log.count("warning", LLAMA_LOG_LEVEL_WARN), 0) << "the sums came from F32 weights";
        // The expected sums start from the F32 weights. Had the base been ignored, the rounding of
        // the stored Q8_0 weights would come on top of the one rounding the tolerance allows for.
        check_q8(weight_f32(q8.get(), UP), naive_apply(up_f32, up_a, up_b, 1.0), UP);
        check_q8(weight_f32(q8.get(), Q), naive_apply(q_f32, q_a, q_b, 1.0), Q);
    }
    {
        // Without a base the sums start from the quantized weights, and the
        // quality warning comes once however many pairs are applied.
        model_ptr q8 = load(q8_path);
        ASSERT_TRUE(q8);
        // Taken before the adapter is applied, because here the expanded quantized weights are the
        // starting point of the sums.
        const std::vector<float> up_q = weight_f32(q8.get(), UP);
        captured_log log;
        ASSERT_EQ(llama_model_apply_lora_from_file(q8.get(), adapter.c_str(), 1.0f, nullptr, 2), 0) << log.text();
        EXPECT_EQ(log.count("warning: using a lora adapter with a quantized model may result in poor quality, "
                            "use a f16 or f32 base model with --lora-base\n", LLAMA_LOG_LEVEL_WARN), 1);
        check_q8(weight_f32(q8.get(), UP), naive_apply(up_q, up_a, up_b, 1.0), UP);
    }
    {
        // The base model opens normally but lacks UP, which the first pair needs, so the failure
        // comes from the lookup and not from the file.
        const std::string thin_base = write_factory("lora-thin-base.gguf", GGML_TYPE_F32, { UP });
        model_ptr q8 = load(q8_path);
        ASSERT_TRUE(q8);
        captured_log log;
        EXPECT_EQ(llama_model_apply_lora_from_file(q8.get(), adapter.c_str(), 1.0f, thin_base.c_str(), 1), 1);
        EXPECT_EQ(log.count("error: tensor 'blk.0.ffn_up.weight' not found in base model\n", LLAMA_LOG_LEVEL_ERROR), 1);

        // The adapter is the good one, so the failure to open is about the base path.
        EXPECT_EQ(llama_model_apply_lora_from_file(q8.get(), adapter.c_str(), 1.0f,
                                                   qv_temp_path("no-base.gguf").c_str(), 1), 1);
        EXPECT_EQ(log.count("failed to apply lora adapter: failed to open ", LLAMA_LOG_LEVEL_ERROR), 1);
    }
}

TEST(LoraApply, ZeroAdapterLeavesTheGreedyStoryUnchanged) {
    model_ptr model = load(qv_stories_path());
    ASSERT_TRUE(model);
    llama_context_params cp = llama_context_default_params();
    cp.n_ctx = 128;
    context_ptr ctx(llama_new_context_with_model(model.get(), cp));
    ASSERT_TRUE(ctx);

    // Decodes from the start token and takes the likeliest token at each step. No sampling is
    // involved, so two runs on equal weights give the same text.
    const auto greedy = [&](int n) {
        // Both runs use one context and start at position 0, so the entries of the previous run
        // have to go first.
        llama_kv_cache_clear(ctx.get());
        llama_token tok = llama_token_bos(model.get());
        std::string text;
        for (int pos = 0; pos < n; pos++) {
            EXPECT_EQ(llama_decode(ctx.get(), llama_batch_get_one(&tok, 1, pos, 0)), 0);
            const float * logits = llama_get_logits(ctx.get());
            // max_element returns the first of equal maxima, so a tie is settled the same way in
            // each run.
            tok = (llama_token) (std::max_element(logits, logits + llama_n_vocab(model.get())) - logits);
            char buf[64];
            const int len = llama_token_to_piece(model.get(), tok, buf, sizeof(buf));
            // A negative length means no piece was written, and nothing is appended.
            text.append(buf, len > 0 ? len : 0);
        }
        return text;
    };
    const std::string before = greedy(24);
    // Makes sure the model tells a real story. Two equal runs of garbage would otherwise satisfy
    // the final comparison.
    ASSERT_NE(before.find("Once upon a time"), std::string::npos) << before;

    // Every attention and feed-forward matrix of every block gets a zero pair.
    lora_file f;
    // The scaling is 1 * 8 / 2 = 4 and not 1, so the zero product also passes through the scaling.
    f.r = 2;
    f.alpha = 8;
    // Five blocks with seven matrices each make 35 pairs, or 70 records.
    for (int il = 0; il < 5; il++) {
        for (const char * w : { "attn_q", "attn_k", "attn_v", "attn_output", "ffn_gate", "ffn_down", "ffn_up" }) {
            const std::string name = "blk." + std::to_string(il) + "." + w + ".weight";
            const ggml_tensor * t = llama_get_model_tensor(model.get(), name.c_str());
            ASSERT_NE(t, nullptr) << name;
            // The extents come from the loaded tensor, because these matrices are not all square:
            // ne[0] is the input side that A must match, ne[1] the output side for B.
            lora_record a = rec_a(name, 2, (int32_t) t->ne[0], 0.0f);
            lora_record b = rec_b(name, 2, (int32_t) t->ne[1], 0.0f);
            f.records.push_back(a);
            f.records.push_back(b);
        }
    }
    captured_log log;
    ASSERT_EQ(llama_apply_lora_from_file(ctx.get(), write_lora("zero.ggla", f).c_str(), 1.0f, nullptr, 2), 0) << log.text();
    // The same context runs again after the adapter went into its model, so the text is produced
    // from the updated weights without a reload.
    EXPECT_EQ(greedy(24), before);
}
