// The GPT-family container as the loaders read it: hyper-parameter words,
// the vocabulary and the tensor-record loop with each family's policy, on
// tensors of all three library generations.

#include "gpt-file.h"
#include "gpt-records.h"
#include "gpt-writer.h"
#include "nonregular-paths.h"
#include "temp-files.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

namespace {

// A small model of the current library: a vector, an orientable non-square
// weight and a plain matrix.
struct current_model {
    // Owns the memory of every tensor in the map, so the pointers are valid only while the struct
    // lives. Each instance stays a plain local that is never copied, because a copy would free the
    // same context twice.
    ggml_context * ctx = nullptr;
    std::map<std::string, ggml_tensor *> tensors;

    current_model() {
        // The null buffer makes the library allocate the 1 MiB pool itself, and the last field,
        // false, gives each tensor real data behind it. The record loop writes into that data and
        // the tests compare it.
        ggml_init_params p = { 1 << 20, nullptr, false };
        ctx = ggml_init(p);
        // The sizes are small enough to check by hand: 4 floats are 16 bytes, 4 x 8 floats are
        // 128, and 4 x 2 half floats are 16. Both matrices are non-square, so swapped extents
        // always show up as a different shape.
        tensors["norm.bias"] = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 4);
        tensors["transformer.h.0.mlp.fc_in.weight"] = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 4, 8);
        tensors["out.weight"] = ggml_new_tensor_2d(ctx, GGML_TYPE_F16, 4, 2);
    }
    ~current_model() { ggml_free(ctx); }
};

// The first arguments match the element counts in current_model: 4, 4 * 8 and 4 * 2. The values
// are kept as floats at namespace scope so that a test can compare a tensor with exactly what
// fitting_file() put in the file.
const std::vector<float> norm_values = qv_gpt_random(4, 1);
const std::vector<float> fc_values   = qv_gpt_random(32, 2);
const std::vector<float> out_values  = qv_gpt_random(8, 3);

// The file that fits current_model, with a vocabulary of two entries.
qv_gpt_file fitting_file() {
    qv_gpt_file f;
    // The first word must equal the number of vocabulary entries, since read_file() passes it on
    // as the expected count. The second is only read past.
    f.hparams = { 2, 7 };
    f.vocab   = { "a", "b" };
    f.records.push_back(qv_gpt_make_record("norm.bias", GGML_TYPE_F32, { 4 }, qv_gpt_f32_bytes(norm_values)));
    f.records.push_back(qv_gpt_make_record("transformer.h.0.mlp.fc_in.weight", GGML_TYPE_F32, { 4, 8 },
                                           qv_gpt_f32_bytes(fc_values)));
    // The values are converted to half floats here, so a comparison with the loaded tensor has to
    // convert out_values the same way first.
    f.records.push_back(qv_gpt_make_record("out.weight", GGML_TYPE_F16, { 4, 2 }, qv_gpt_f16_bytes(out_values)));
    return f;
}

struct run_result {
    // Starts as a failure because the record loop is not reached when the magic, the words or the
    // vocabulary are refused. In that case the value stands and totals keeps its initial state.
    ModelLoadOutcome   outcome = MODEL_LOAD_FAILED;
    gpt_records_result totals;
    std::string        out, err;
};

// Opens path and reads the magic, two words, the vocabulary and the records
// as a loader with that policy would, capturing both output streams.
template <typename Tensor>
run_result read_file(const std::string & path, const std::map<std::string, Tensor *> & tensors,
                     const gpt_family_policy & policy, bool count_word = true, gpt_vocab * vocab_out = nullptr) {
    run_result r;
    gpt_vocab  local;
    // Callers that do not look at the vocabulary leave vocab_out null, and the entries then go
    // into a local that is dropped on return.
    gpt_vocab & vocab = vocab_out != nullptr ? *vocab_out : local;
    // Capturing starts before the open because the open already prints its loading line.
    // GoogleTest allows one capture per stream at a time, so a caller must not have one running
    // when it calls this function.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    {
        // The inner block ends the reader's life before the captured text is collected, so the
        // streams are still captured while it is destroyed.
        gpt_file file;
        int32_t  words[2] = { 0, 0 };
        // The order is that of the file, each step going on where the one before stopped. The &&
        // also guarantees that words[0] has been filled before it serves as the vocabulary size,
        // and that a refusal ends the reading with just its own message.
        if (gpt_open_model_file(file, policy.func, path) && gpt_read_hparam_words(file, policy.func, path, words, 2) &&
            gpt_read_vocab(file, policy.func, path, vocab, words[0], count_word)) {
            r.outcome = gpt_read_tensor_records(file, path, tensors, policy, &r.totals);
        }
    }
    r.out = testing::internal::GetCapturedStdout();
    r.err = testing::internal::GetCapturedStderr();
    return r;
}

// Writes f to a temporary path and returns that path. When layout is given, it receives the
// offsets that tests use to cut or patch the file. A failed write is reported but does not stop
// the test, as a fatal assertion cannot be used in a function that returns a value.
std::string write_temp(const qv_gpt_file & f, qv_gpt_layout * layout = nullptr) {
    const std::string path = qv_temp_path("gpt.bin");
    EXPECT_TRUE(qv_write_gpt_file(path, f, layout));
    return path;
}

} // namespace

TEST(GptRecords, FittingFileFillsEveryTensorAndPrintsTheTotals) {
    current_model m;
    const run_result r = read_file(write_temp(fitting_file()), m.tensors, gpt_policy_gptj);
    EXPECT_EQ(r.outcome, MODEL_LOAD_OK) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.totals.n_records, 3);
    // The terms are the three tensors in file order, 4 * 4, 32 * 4 and 8 * 2 bytes, 160 together.
    // That is why the printed size below rounds to 0.00 MB.
    EXPECT_EQ(r.totals.total_bytes, (size_t) (16 + 128 + 16));
    EXPECT_EQ(memcmp(m.tensors["norm.bias"]->data, norm_values.data(), 16), 0);
    EXPECT_EQ(memcmp(m.tensors["transformer.h.0.mlp.fc_in.weight"]->data, fc_values.data(), 128), 0);
    // The tensor's 16 bytes are compared with the converted source values, since the file and the
    // tensor both hold half floats.
    EXPECT_EQ(qv_gpt_f16_bytes(out_values),
              std::vector<uint8_t>((uint8_t *) m.tensors["out.weight"]->data, (uint8_t *) m.tensors["out.weight"]->data + 16));
    EXPECT_NE(r.out.find("gptj_model_load: loading model from '"), std::string::npos);
    // The two blanks before "done" have no dots between them, because three records do not reach
    // the eighth, where the first dot is printed.
    EXPECT_NE(r.out.find("gptj_model_load:  done\ngptj_model_load: model size =     0.00 MB / num tensors = 3\n"),
              std::string::npos)
        << r.out;
}

TEST(GptRecords, ProgressFormsFollowTheFamily) {
    // nine records: a dot after the eighth only
    current_model m;
    qv_gpt_file f = fitting_file();
    for (int i = 0; i < 6; i++) {
        // Repeats the record of norm.bias, giving 3 + 6 = 9 records for three tensors. A repeated
        // name is accepted, and the total counts records rather than distinct tensors, hence the 9
        // expected below.
        f.records.push_back(f.records[0]);
    }
    const run_result dots = read_file(write_temp(f), m.tensors, gpt_policy_neox);
    EXPECT_EQ(dots.outcome, MODEL_LOAD_OK) << dots.err;
    EXPECT_NE(dots.out.find("gpt_neox_model_load: . done\n"), std::string::npos) << dots.out;
    EXPECT_NE(dots.out.find("num tensors = 9\n"), std::string::npos);

    // The same content under the GPT-2 policy succeeds without any progress text. Its size line
    // has a second blank before the equals sign and ends after MB, with no tensor count.
    const run_result plain = read_file(write_temp(f), m.tensors, gpt_policy_gpt2);
    EXPECT_EQ(plain.outcome, MODEL_LOAD_OK) << plain.err;
    EXPECT_EQ(plain.out.find(" done"), std::string::npos);
    EXPECT_NE(plain.out.find("gpt2_model_load: model size  =     0.00 MB\n"), std::string::npos) << plain.out;
}

// Each broken file against a policy: the answer and the one line on standard error.
TEST(GptRecords, BrokenRecordsAreRefusedWithTheirMessage) {
    // One row damages an otherwise fitting file in a single way, so the refusal can only come from
    // that damage. The policy is part of the row because the same damage can fail under one family
    // and ask for a retry under another.
    struct broken_case {
        const char *                               what;
        std::function<void(qv_gpt_file &)>         damage;
        const gpt_family_policy *                  policy;
        ModelLoadOutcome                           outcome;
        const char *                               message; // "" = nothing on standard error
    };
    // The byte figures follow from norm.bias with its 4 elements: as F16 they take 4 * 2 = 8 bytes
    // against the tensor's 16, and as Q8_0 the message shows 4 times the 34 bytes of one block,
    // 136. Shapes such as [2, 4] and [8, 1] keep the 8 elements of out.weight, so only a
    // comparison of extents can refuse them. [4, 3] is wrong in both respects and shows which
    // check comes first.
    const broken_case cases[] = {
        { "unknown name", [](qv_gpt_file & f) { f.records[0].name = "norm.bisa"; }, &gpt_policy_gptj, MODEL_LOAD_FAILED,
          "gptj_model_load: unknown tensor 'norm.bisa' in model file\n" },
        { "element count", [](qv_gpt_file & f) { f.records[0].ne = { 5 }; }, &gpt_policy_gptj, MODEL_LOAD_FAILED,
          "gptj_model_load: tensor 'norm.bias' has wrong size in model file\n" },
        { "other shape, long form", [](qv_gpt_file & f) { f.records[2].ne = { 2, 4 }; }, &gpt_policy_gptj_v2,
          MODEL_LOAD_FAILED,
          "gptj_v2_model_load: tensor 'out.weight' has wrong shape in model file: got [2, 4], expected [4, 2]\n" },
        { "other shape, int form", [](qv_gpt_file & f) { f.records[2].ne = { 8, 1 }; }, &gpt_policy_gpt2_v1,
          MODEL_LOAD_FAILED,
          "legacy_gpt2_model_load: tensor 'out.weight' has wrong shape in model file: got [8, 1], expected [4, 2]\n" },
        { "other shape, wide form", [](qv_gpt_file & f) { f.records[2].ne = { 2, 4 }; }, &gpt_policy_neox,
          MODEL_LOAD_FAILED,
          "gpt_neox_model_load: tensor 'out.weight' has wrong shape in model file: got [    2,     4], expected [    4,     2]\n" },
        { "shape checked before count", [](qv_gpt_file & f) { f.records[2].ne = { 4, 3 }; }, &gpt_policy_gpt2,
          MODEL_LOAD_FAILED,
          "gpt2_model_load: tensor 'out.weight' has wrong shape in model file: got [4, 3], expected [4, 2]\n" },
        { "transposed orientable weight retries", [](qv_gpt_file & f) { f.records[1].ne = { 8, 4 }; },
          &gpt_policy_gptj, MODEL_LOAD_RETRY, "" },
        { "transposed weight without retry", [](qv_gpt_file & f) { f.records[1].ne = { 8, 4 }; }, &gpt_policy_gpt2_v2,
          MODEL_LOAD_FAILED,
          "gpt2_v2_model_load: tensor 'transformer.h.0.mlp.fc_in.weight' has wrong shape in model file: got [8, 4], "
          "expected [4, 8]\n" },
        { "swapped non-orientable weight", [](qv_gpt_file & f) { f.records[2].ne = { 2, 4 }; }, &gpt_policy_gptj,
          MODEL_LOAD_FAILED,
          "gptj_model_load: tensor 'out.weight' has wrong shape in model file: got [2, 4], expected [4, 2]\n" },
        { "byte size", [](qv_gpt_file & f) { f.records[0].type = GGML_TYPE_F16; }, &gpt_policy_gptj, MODEL_LOAD_FAILED,
          "gptj_model_load: tensor 'norm.bias' has wrong size in model file: got 8, expected 16\n" },
        { "byte size retries for NeoX", [](qv_gpt_file & f) { f.records[0].type = GGML_TYPE_Q8_0; }, &gpt_policy_neox,
          MODEL_LOAD_RETRY, "gpt_neox_model_load: tensor 'norm.bias' has wrong size in model file: got 136, expected 16\n" },
        { "byte size fails for MPT", [](qv_gpt_file & f) { f.records[0].type = GGML_TYPE_F16; }, &gpt_policy_mpt,
          MODEL_LOAD_FAILED, "mpt_model_load: tensor 'norm.bias' has wrong size in model file: got 8, expected 16\n" },
        { "type code past the enumeration", [](qv_gpt_file & f) { f.records[0].type = 20; }, &gpt_policy_gptj,
          MODEL_LOAD_FAILED, "gptj_model_load: unknown ftype 20 in model file\n" },
        { "retired type code", [](qv_gpt_file & f) { f.records[0].type = 4; }, &gpt_policy_gptj, MODEL_LOAD_FAILED,
          "gptj_model_load: unknown ftype 4 in model file\n" },
        { "negative type code", [](qv_gpt_file & f) { f.records[0].type = -1; }, &gpt_policy_mpt, MODEL_LOAD_FAILED,
          "mpt_model_load: unknown ftype -1 in model file\n" },
        { "three extents", [](qv_gpt_file & f) { f.records[0].ne = { 4, 1, 1 }; }, &gpt_policy_gptj, MODEL_LOAD_FAILED,
          "(tensor record with 3 dimensions)\n" },
        { "no extents", [](qv_gpt_file & f) { f.records[0].ne = {}; }, &gpt_policy_gptj, MODEL_LOAD_FAILED,
          "(tensor record with 0 dimensions)\n" },
        { "negative name length", [](qv_gpt_file & f) { f.records[0].name_length = -3; }, &gpt_policy_gptj,
          MODEL_LOAD_FAILED, "(tensor name length -3)\n" },
        { "name length past the file", [](qv_gpt_file & f) { f.records[2].name_length = 1 << 30; }, &gpt_policy_gptj,
          MODEL_LOAD_FAILED, "(unexpected end of file)\n" },
        { "data cut short", [](qv_gpt_file & f) { f.records[2].data.resize(15); }, &gpt_policy_gptj, MODEL_LOAD_FAILED,
          "(unexpected end of file)\n" },
        { "header words cut short", [](qv_gpt_file & f) { f.records.push_back(qv_gpt_make_record("", 0, { 4 }, {})); },
          &gpt_policy_gptj, MODEL_LOAD_FAILED, "(unexpected end of file)\n" },
        { "a tensor never provided", [](qv_gpt_file & f) { f.records.erase(f.records.begin()); }, &gpt_policy_gptj,
          MODEL_LOAD_FAILED, "gptj_model_load: tensor 'norm.bias' is missing from model file\n" },
    };
    for (const broken_case & c : cases) {
        SCOPED_TRACE(c.what);
        // Each row gets its own model and file, so neither data loaded by an earlier row nor its
        // damage can carry over.
        current_model m;
        qv_gpt_file   f = fitting_file();
        c.damage(f);
        qv_gpt_layout lay;
        std::string   path = write_temp(f, &lay);
        // This cut falls inside a record's header, which the damage function cannot express
        // because it edits the file's description before it is written. The row is recognised by
        // its text, so both strings have to change together. The 8 bytes kept are two 32-bit
        // words, and the read of the next header word meets the end of the file.
        if (std::string(c.what) == "header words cut short") {
            // the last record stops after its dimension count and name length
            ASSERT_TRUE(qv_resize_file(path, lay.record_off.back() + 8));
        }
        const run_result r = read_file(path, m.tensors, *c.policy);
        EXPECT_EQ(r.outcome, c.outcome);
        // An empty message has to be handled apart, since a search for an empty string succeeds on
        // any text and would prove nothing.
        if (*c.message == '\0') {
            EXPECT_EQ(r.err, "");
        } else {
            // The container errors carry the temporary path ahead of the reason, so the rows give
            // only the tail of the line and it is searched for rather than compared whole.
            EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
            // Searching backwards from position 0 can match only at the very start, so this tests
            // that the line begins with the policy's function name.
            EXPECT_EQ(r.err.rfind(c.policy->func, 0), 0u) << r.err;
            // Exactly one newline means that the loop stopped at the first problem and that no
            // caller-level message was added.
            EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        }
        // A retry can also come from a wrong byte size, as in the NeoX row, which reports on
        // standard error instead. The notice on standard output is therefore required only for
        // policies that retry on transposed tensors.
        if (c.outcome == MODEL_LOAD_RETRY && c.policy->transposed_retry) {
            EXPECT_NE(r.out.find("\nFound a transposed tensor. This could be an older or newer model. Retrying load..."),
                      std::string::npos);
        }
    }
}

TEST(GptRecords, OptionalTensorMayBeAbsent) {
    ggml_init_params p = { 1 << 16, nullptr, false };
    ggml_context * ctx = ggml_init(p);
    std::map<std::string, ggml_tensor *> tensors;
    tensors["model/wte"]     = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 2, 2);
    tensors["model/lm_head"] = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 2, 2);
    qv_gpt_file f;
    // Zero as the first word means an empty vocabulary, so the records follow with no token
    // entries between.
    f.hparams = { 0, 0 };
    f.records.push_back(qv_gpt_make_record("model/wte", GGML_TYPE_F32, { 2, 2 }, qv_gpt_f32_bytes(qv_gpt_random(4, 5))));
    const std::string path = write_temp(f);
    // One file and one tensor map serve all three reads, so only the policy decides whether the
    // absent model/lm_head matters. Both GPT-2 policies let it pass and the GPT-J policy refuses
    // it.
    EXPECT_EQ(read_file(path, tensors, gpt_policy_gpt2).outcome, MODEL_LOAD_OK);
    EXPECT_EQ(read_file(path, tensors, gpt_policy_gpt2_v2).outcome, MODEL_LOAD_OK);
    const run_result strict = read_file(path, tensors, gpt_policy_gptj);
    EXPECT_EQ(strict.outcome, MODEL_LOAD_FAILED);
    EXPECT_NE(strict.err.find("tensor 'model/lm_head' is missing"), std::string::npos);
    ggml_free(ctx);
}

// The record type codes of each generation against an F16 tensor and a
// Q4_0 (or the generation's 4-bit) tensor.
TEST(GptRecords, TypeCodesFollowTheGeneration) {
    struct code_case {
        int32_t          code;
        ModelLoadOutcome outcome;
        const char *     message;
    };
    // 64 elements make whole blocks in the 4-bit type and exactly 128 bytes as F16. A record that
    // claims 4 bytes per element comes to 256, which is the mismatch expected further down.
    const int32_t n = 64;
    const std::vector<uint8_t> half(n * 2, 0x11);

    {   // second generation: the type numbers, or FileFormat 400's weight codes
        ggml_v2_init_params p = { 1 << 16, nullptr, false };
        ggml_v2_context * ctx = ggml_v2_init(p);
        std::map<std::string, ggml_v2_tensor *> tensors;
        tensors["w"] = ggml_v2_new_tensor_1d(ctx, GGML_V2_TYPE_F16, n);
        tensors["q"] = ggml_v2_new_tensor_1d(ctx, GGML_V2_TYPE_Q4_2, n);
        // The size is taken from the tensor itself, so the data always fits and the outcome
        // depends on how the policy reads the record's code.
        const size_t q_bytes = ggml_v2_nbytes(tensors["q"]);
        // The code for the 4-bit tensor varies with the policy, while w holds the code under test
        // and the expected result. The record of q comes first in the file, so a wrong q_code ends
        // the load before w is looked at. In the last row, 5 fits q under the old codes, but read
        // as a type number it gives another byte size and asks for a retry.
        struct v2_case { const gpt_family_policy * policy; int32_t q_code; code_case w; };
        const v2_case cases[] = {
            { &gpt_policy_neox_v2, GGML_V2_TYPE_Q4_2, { 1, MODEL_LOAD_OK, "" } },
            { &gpt_policy_neox_v2, GGML_V2_TYPE_Q4_2, { 14, MODEL_LOAD_FAILED, "unknown ftype 14 in model file" } },
            { &gpt_policy_neox_v2_old_codes, 5, { 1, MODEL_LOAD_OK, "" } },
            { &gpt_policy_neox_v2_old_codes, 5, { 4, MODEL_LOAD_FAILED, "unknown ftype 4 in model file" } },
            { &gpt_policy_neox_v2_old_codes, 5, { 7, MODEL_LOAD_FAILED, "unknown ftype 7 in model file" } },
            { &gpt_policy_neox_v2, 5, { 1, MODEL_LOAD_RETRY, "tensor 'q' has wrong size in model file" } },
        };
        for (const v2_case & c : cases) {
            SCOPED_TRACE(std::string(c.policy == &gpt_policy_neox_v2 ? "v2 " : "old ") + std::to_string(c.w.code));
            qv_gpt_file f;
            f.hparams    = { 0, 0 };
            // Must agree with the false passed to read_file() below. If only one side had the
            // count word, the reader would be four bytes out of step when it reached the first
            // record.
            f.count_word = false;
            f.records.push_back(qv_gpt_make_record("q", c.q_code, { n }, std::vector<uint8_t>(q_bytes, 0x22)));
            f.records.push_back(qv_gpt_make_record("w", c.w.code, { n }, half));
            const run_result r = read_file(write_temp(f), tensors, *c.policy, false);
            EXPECT_EQ(r.outcome, c.w.outcome);
            // Rows that succeed have an empty message, which is found in any text, so for them the
            // outcome is the real check.
            EXPECT_NE(r.err.find(c.w.message), std::string::npos) << r.err;
        }
        // The context is shared by all rows, as a load only writes into the tensors' data, and it
        // can go only after the last row has used the map.
        ggml_v2_free(ctx);
    }
    {   // first generation: GPT-J's four codes; GPT-2's 0 = 4 bytes, other = 2
        ggml_v1_init_params p = { 1 << 16, nullptr };
        ggml_v1_context * ctx = ggml_v1_init(p);
        std::map<std::string, ggml_v1_tensor *> tensors;
        // F16 needs 128 bytes for 64 elements. GPT-J's code 1 and GPT-2's code 7 both come to 2
        // bytes per element and fit, while code 0 means 4 bytes under either policy and gives 256.
        tensors["w"] = ggml_v1_new_tensor_1d(ctx, GGML_V1_TYPE_F16, n);
        struct v1_case { const gpt_family_policy * policy; code_case w; };
        const v1_case cases[] = {
            { &gpt_policy_gptj_v1, { 1, MODEL_LOAD_OK, "" } },
            { &gpt_policy_gptj_v1, { 0, MODEL_LOAD_FAILED, "got 256, expected 128" } },
            { &gpt_policy_gptj_v1, { 4, MODEL_LOAD_FAILED, "legacy_gptj_model_load: unknown ftype 4 in model file" } },
            { &gpt_policy_gpt2_v1, { 7, MODEL_LOAD_OK, "" } },
            { &gpt_policy_gpt2_v1, { 0, MODEL_LOAD_FAILED, "got 256, expected 128" } },
        };
        for (const v1_case & c : cases) {
            SCOPED_TRACE(std::string(c.policy->func) + " " + std::to_string(c.w.code));
            qv_gpt_file f;
            f.hparams = { 0, 0 };
            f.records.push_back(qv_gpt_make_record("w", c.w.code, { n }, half));
            const run_result r = read_file(write_temp(f), tensors, *c.policy);
            EXPECT_EQ(r.outcome, c.w.outcome);
            EXPECT_NE(r.err.find(c.w.message), std::string::npos) << r.err;
            // The bytes are compared only after a successful load, because a refused record
            // promises nothing about the tensor's contents.
            if (c.w.outcome == MODEL_LOAD_OK) {
                EXPECT_EQ(memcmp(tensors["w"]->data, half.data(), half.size()), 0);
            }
        }
        ggml_v1_free(ctx);
    }
}

TEST(GptVocabRead, EntriesCountAndBounds) {
    // With no tensors to fill, none can be missing, so a file that ends after its vocabulary loads
    // successfully and the outcome reflects the vocabulary alone.
    std::map<std::string, ggml_tensor *> none;
    {   // duplicates keep the later id; an empty token is a token
        qv_gpt_file f;
        f.hparams = { 3, 0 };
        f.vocab   = { "x", "", "x" };
        gpt_vocab v;
        const run_result r = read_file(write_temp(f), none, gpt_policy_gptj, true, &v);
        EXPECT_EQ(r.outcome, MODEL_LOAD_OK) << r.err;
        // The two maps treat a repeated token differently: entry 2 replaces entry 0 as the id of
        // "x", while looking up id 0 or id 2 still gives "x".
        EXPECT_EQ(v.token_to_id.at("x"), 2);
        EXPECT_EQ(v.token_to_id.at(""), 1);
        EXPECT_EQ(v.id_to_token.at(0), "x");
        EXPECT_EQ(v.id_to_token.at(2), "x");
    }
    {   // without the count word the entries start at once
        qv_gpt_file f;
        f.hparams    = { 2, 0 };
        // The file and the false passed to read_file() have to match here too, otherwise a token
        // length would be taken for the count or the reverse.
        f.count_word = false;
        f.vocab      = { "p", "q" };
        gpt_vocab v;
        EXPECT_EQ(read_file(write_temp(f), none, gpt_policy_neox, false, &v).outcome, MODEL_LOAD_OK);
        EXPECT_EQ(v.token_to_id.at("q"), 1);
    }
    struct vocab_case {
        const char *                       what;
        std::function<void(qv_gpt_file &)> damage;
        const char *                       message;
    };
    // In the first row the count word says 5 while the hyper-parameter says 2. In the second row
    // both say 2 but only one entry is written, so reading the second entry runs into the end of
    // the file.
    const vocab_case cases[] = {
        { "count differs", [](qv_gpt_file & f) { f.vocab_count = 5; },
          "gptj_model_load: invalid model file '%PATH%' (bad vocab size 5 != 2)\n" },
        { "token past the file", [](qv_gpt_file & f) { f.vocab.pop_back(); f.vocab_count = 2; },
          "gptj_model_load: invalid model file '%PATH%' (unexpected end of file)\n" },
    };
    for (const vocab_case & c : cases) {
        SCOPED_TRACE(c.what);
        qv_gpt_file f;
        f.hparams = { 2, 0 };
        f.vocab   = { "a", "b" };
        c.damage(f);
        const std::string path = write_temp(f);
        const run_result  r    = read_file(path, none, gpt_policy_gptj);
        std::string expected   = c.message;
        // The path is known only at run time, so the rows carry a placeholder of 6 characters.
        // Every message needs it, because replace() throws when find() comes back with no
        // position.
        expected.replace(expected.find("%PATH%"), 6, path);
        EXPECT_EQ(r.err, expected);
    }
    {   // a huge token length is refused before anything is allocated
        qv_gpt_file f;
        f.hparams = { 1, 0 };
        f.vocab   = { "abc" };
        qv_gpt_layout lay;
        std::vector<uint8_t> bytes = qv_gpt_file_bytes(f, &lay);
        // The file is patched as bytes because the length is normally derived from the token. Four
        // bytes past vocab_off lies the first entry's length, behind the count word. A value of -1
        // sets all 32 bits, which read as unsigned is 4,294,967,295, far beyond the end of this
        // small file.
        qv_patch_i32(bytes, lay.vocab_off + 4, -1);
        const std::string path = qv_temp_path("gpt.bin");
        ASSERT_TRUE(qv_write_bytes(path, bytes));
        EXPECT_NE(read_file(path, none, gpt_policy_gptj).err.find("(unexpected end of file)"), std::string::npos);
    }
}

TEST(GptFileHeader, MagicOpenAndWeightWord) {
    // This only produces a name. Nothing is written there, so the open has to fail with the
    // system's "No such file or directory".
    const std::string missing = qv_temp_path("none.bin");
    // Both captures stay open across two opens and the split of the weight word, so the expected
    // texts below are the concatenated lines of all three calls in call order.
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    gpt_file f1;
    // With the last argument true, the loading line ends after the quoted path. Without it the
    // line goes on with "- please wait ...", as the test of non-regular paths expects.
    EXPECT_FALSE(gpt_open_model_file(f1, "gpt2_model_load", missing, true));
    qv_gpt_file bad;
    bad.magic = 0x67676a74;
    const std::string bad_path = write_temp(bad);
    gpt_file f2;
    EXPECT_FALSE(gpt_open_model_file(f2, "gpt2_model_load", bad_path, true));
    // The word combines two numbers as version * 1000 + code, so 2001 splits into version 2 and
    // the returned code 1. The first line printed still shows the whole word.
    const int32_t code = gpt_split_ftype("f", 2001);
    std::string out = testing::internal::GetCapturedStdout();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(code, 1);
    EXPECT_EQ(err, "gpt2_model_load: failed to open '" + missing + "': No such file or directory\ngpt2_model_load: "
                   "invalid model file '" + bad_path + "' (bad magic)\n");
    EXPECT_EQ(out, "gpt2_model_load: loading model from '" + missing + "'\ngpt2_model_load: loading model from '" +
                       bad_path + "'\nf: ftype   = 2001\nf: qntvr   = 2\n");
}

// A FIFO would keep the open waiting for a writer; a pipe, a FIFO with a
// writer and a directory have no size to bound the reads with. The reader of
// every GPT-family loader refuses each at once, with the path and the reason.
TEST(GptFileHeader, PathsThatAreNotRegularFilesAreRefusedAtOnce) {
    // The content offered through each path is that of a file that loads, so a refusal can be due
    // only to the kind of path.
    const std::vector<uint8_t> bytes = qv_gpt_file_bytes(fitting_file());
    for (const qv_nonregular_path & p : qv_nonregular_paths()) {
        SCOPED_TRACE(p.name);
        // The attempt runs in a child process, and its result comes back as the exit code: 0 when
        // the open was refused and left no file handle behind, 1 otherwise. The conditional
        // applies to the whole && expression.
        const qv_child_outcome got = qv_run_on_nonregular_path(p.kind, bytes, [](const std::string & path) {
            gpt_file f;
            return !gpt_open_model_file(f, "gptj_model_load", path) && f.fp == nullptr ? 0 : 1;
        });
        EXPECT_TRUE(got.exited && got.code == 0) << got.describe();
        EXPECT_EQ(got.output, "gptj_model_load: loading model from '" + got.path + "' - please wait ...\n" +
                                  "gptj_model_load: '" + got.path + "' is not a regular file\n")
            << got.describe();
    }
}

TEST(GptFileHeader, AttentionGeometryIsChecked) {
    struct geometry_case {
        int32_t n_vocab, n_ctx, n_embd, n_head, n_layer, n_rot;
        const char * reason; // NULL: accepted
    };
    // 32 / 4 gives heads of 8, so n_rot 8 is the largest accepted value here, 10 exceeds the head
    // and 7 is odd. A zero n_layer and an n_rot of -1 are accepted. A zero n_head has to be
    // reported before the test for a multiple, which would otherwise divide by zero.
    const geometry_case cases[] = {
        { 16, 8, 32, 4, 2, 8, nullptr },
        { 16, 8, 32, 4, 0, -1, nullptr },
        { 16, 8, 32, 0, 2, 8, "n_head 0" },
        { 16, 8, 30, 4, 2, 8, "n_embd 30 is not a multiple of n_head 4" },
        { 16, 8, 32, 4, 2, 7, "n_rot 7 for heads of 8" },
        { 16, 8, 32, 4, 2, 10, "n_rot 10 for heads of 8" },
        { 0, 8, 32, 4, 2, 8, "n_vocab 0" },
        { 16, -1, 32, 4, 2, 8, "n_ctx -1" },
        { 16, 8, 32, 4, -2, 8, "n_layer -2" },
    };
    for (const geometry_case & c : cases) {
        testing::internal::CaptureStderr();
        const bool ok = gpt_check_hparams("l", "p", c.n_vocab, c.n_ctx, c.n_embd, c.n_head, c.n_layer, c.n_rot);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(ok, c.reason == nullptr);
        if (c.reason != nullptr) {
            // The whole line is compared, so it must name exactly one reason, in the caller's name
            // and with the path it passed.
            EXPECT_EQ(err, std::string("l: invalid model file 'p' (bad hyper-parameters: ") + c.reason + ")\n");
        }
    }
}
