// The RWKV quantizer: every quantized type read back by the loader and
// evaluated close to the source, what it copies as it is, its refusals with
// their bits, its report, and the system information line.

#include "rwkv_v3-file.h"
#include "rwkv-fixtures.h"
#include "rwkv-reference.h"
#include "rwkv-writer.h"
#include "quantize-outputs.h"
#include "temp-files.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

// The two lists run in parallel: data[i] holds the bytes of records[i].
struct read_back {
    rwkv_file_header         header{};
    std::vector<rwkv_tensor> records;
    std::vector<std::vector<uint8_t>> data;
};

// The output file through the runtime's own readers.
read_back read_file(const std::string & path) {
    read_back out;
    FILE *    f = fopen(path.c_str(), "rb");
    // The header is read only if the file opened. Both failures are recorded without ending the
    // test, and the caller receives a result without records.
    if (f == NULL || !rwkv_fread_file_header(f, out.header)) {
        ADD_FAILURE() << "cannot read " << path;
        if (f) fclose(f);
        return out;
    }
    uint64_t left = 0;
    // The loop goes by the bytes that remain, not by a record count, so stray bytes after the last
    // record are taken for another record header and reported.
    while (rwkv_fbytes_left(f, left) && left > 0) {
        rwkv_tensor t{};
        if (!rwkv_fread_tensor_header(f, t.header)) {
            ADD_FAILURE() << "bad record in " << path;
            break;
        }
        // The header has to be read first, because the data size is computed from it. The data
        // call also fills in the record's name, which the tests compare with the source keys.
        std::vector<uint8_t> bytes(t.header.size());
        if (!rwkv_fread_tensor_data(f, t, bytes.data())) {
            ADD_FAILURE() << "bad record data in " << path;
            break;
        }
        // Both lists grow only after header and data were read, so a bad record cannot put them
        // out of step.
        out.records.push_back(t);
        out.data.push_back(bytes);
    }
    fclose(f);
    return out;
}

// Tests call this more than once and keep using the earlier files, so they depend on qv_temp_path
// giving a separate path for each call.
std::string written(const qv_rwkv_file & file) {
    const std::string path = qv_temp_path("in.bin");
    qv_write_rwkv_file(path, file);
    return path;
}

qv_rwkv_model_config config(uint32_t version, uint32_t matrix_type) {
    qv_rwkv_model_config cfg;
    cfg.version     = version;
    cfg.matrix_type = matrix_type;
    return cfg;
}

// Length of the difference divided by the length of the expected vector. For got {3, 5} and want
// {3, 4} that is sqrt(1 / 25) = 0.2. The expected vector must be at least as long as the other and
// not all zero; 0 / 0 would give NaN, which fails an EXPECT_LT.
double relative_error(const std::vector<float> & got, const std::vector<double> & want) {
    double diff = 0, norm = 0;
    for (size_t i = 0; i < got.size(); i++) {
        diff += (got[i] - want[i]) * (got[i] - want[i]);
        norm += want[i] * want[i];
    }
    return std::sqrt(diff / norm);
}

} // namespace

TEST(RwkvQuantize, EveryQuantizedTypeLoadsBackAndEvaluatesCloseToTheSource) {
    // The tolerance shrinks as the types get finer: 0.15 for the Q4 types, 0.08 for Q5 and 0.01
    // for Q8_0. The last row starts from FP16, so its 0.01 has to cover the rounding to half
    // precision as well.
    struct {
        const char * type;
        uint32_t     code, version, input_type;
        double       tolerance; // of the logits, relative to their size
    } cases[] = {
        { "Q4_0", 2, 101, QV_RWKV_FP32, 0.15 }, { "Q4_1", 3, 100, QV_RWKV_FP32, 0.15 },
        { "Q5_0", 7, 101, QV_RWKV_FP32, 0.08 }, { "Q5_1", 8, 101, QV_RWKV_FP32, 0.08 },
        { "Q8_0", 9, 101, QV_RWKV_FP32, 0.01 }, { "Q8_0", 9, 100, QV_RWKV_FP16, 0.01 },
    };
    // One reference, made from the FP32 model, serves all rows. Sources of version 100 or of FP16
    // are measured against the same numbers.
    const rwkv_reference ref(qv_rwkv_model(config(101, QV_RWKV_FP32)));

    for (const auto & c : cases) {
        SCOPED_TRACE(testing::Message() << c.type << " from type " << c.input_type);
        const qv_rwkv_file source = qv_rwkv_model(config(c.version, c.input_type));
        const std::string  in = written(source), out = qv_temp_path("out.bin");
        const rwkv_outcome q = rwkv_run([&] { return rwkv_quantize_model_file(in.c_str(), out.c_str(), c.type); });
        ASSERT_TRUE(q.ok) << q.err;
        EXPECT_EQ(q.bits, 0u);

        // version 101 of the type; the matrices in it, everything else as it was
        const read_back r = read_file(out);
        EXPECT_EQ(r.header.version, 101u);
        EXPECT_EQ(r.header.data_type, c.code);
        ASSERT_EQ(r.records.size(), source.records.size());
        for (size_t i = 0; i < r.records.size(); i++) {
            const qv_rwkv_record & s      = source.records[i];
            // Two dimensions alone do not make a record a target: the embedding and the head are
            // matrices too, yet they are expected to keep the type of the source.
            const bool             matrix = s.dim_count == 2 && s.key != "emb.weight" && s.key != "head.weight";
            EXPECT_EQ(r.records[i].name, s.key);
            EXPECT_EQ(r.records[i].header.width, s.width);
            EXPECT_EQ(r.records[i].header.height, s.height);
            EXPECT_EQ(r.records[i].header.data_type, matrix ? c.code : s.data_type) << s.key;
            // Records that are not quantized must match byte for byte. Quantized ones have no
            // simple expected bytes, so the evaluation below judges them through the logits.
            if (!matrix) {
                EXPECT_EQ(r.data[i], s.data) << s.key;
            }
        }

        rwkv_context * ctx = rwkv_init_from_file(out.c_str(), 2);
        ASSERT_NE(ctx, nullptr);
        std::vector<float>  state(rwkv_get_state_len(ctx)), logits(rwkv_get_logits_len(ctx));
        std::vector<double> ref_state = ref.fresh_state();
        // Token 3 comes first and occurs once, so only the first call passes a null state to start
        // afresh. The later calls read and write the same buffer, while the reference advances
        // ref_state alongside, so errors carried over in the state count against the tolerance
        // too.
        for (uint32_t token : { 3u, 9u, 0u, 12u }) {
            ASSERT_TRUE(rwkv_eval(ctx, 2, token, token == 3 ? nullptr : state.data(), state.data(), logits.data()));
            EXPECT_LT(relative_error(logits, ref.eval(token, ref_state)), c.tolerance) << "token " << token;
        }
        rwkv_free(ctx);
    }
}

TEST(RwkvQuantize, RecordsAlreadyQuantizedAreCopiedUnchanged) {
    qv_rwkv_file source = qv_rwkv_model(config(101, QV_RWKV_FP16));
    // A single Q5_1 record is placed in a file that is otherwise FP16. The file header still says
    // FP16, so the input as a whole is accepted and the decision to copy falls on the record.
    qv_rwkv_record & key = source.records[qv_rwkv_find(source, "blocks.1.att.key.weight")];
    key.data_type = QV_RWKV_Q5_1;
    key.data.clear(); // the writer's byte pattern

    const std::string in = written(source), out = qv_temp_path("out.bin");
    const rwkv_outcome q = rwkv_run([&] { return rwkv_quantize_model_file(in.c_str(), out.c_str(), "Q8_0"); });
    ASSERT_TRUE(q.ok) << q.err;
    const read_back r = read_file(out);
    // The output keeps the order of the records, so an index found in the source also fits the
    // output.
    const int       i = qv_rwkv_find(source, "blocks.1.att.key.weight");
    EXPECT_EQ(r.records[i].header.data_type, (uint32_t) QV_RWKV_Q5_1);
    // The source record's data was cleared and the writer takes the file as const, so the expected
    // bytes are rebuilt here with the writer's formula. They run 5, 18, 31 and so on, wrapping at
    // 256: byte 20 is 265 - 256 = 9. A change to the writer's pattern has to be made here too.
    std::vector<uint8_t> pattern(qv_rwkv_data_bytes(QV_RWKV_Q5_1, key.width, key.height));
    for (size_t b = 0; b < pattern.size(); b++) pattern[b] = (uint8_t) (b * 13 + 5);
    EXPECT_EQ(r.data[i], pattern);
    EXPECT_EQ(r.records[i + 1].header.data_type, 9u); // the next matrix is quantized
}

TEST(RwkvQuantize, RefusalsSetTheirBitsAndName) {
    const std::string fp16 = written(qv_rwkv_model(config(101, QV_RWKV_FP16)));
    const std::string q4   = written(qv_rwkv_model(config(101, QV_RWKV_Q4_0)));
    const std::string absent = qv_temp_path("absent.bin");
    // The rows separate the ways to fail. FP16 is a known type that is not allowed as output,
    // while Q4_2 and the lower-case q4_0 are not recognised at all, so names are matched by case.
    // These give 0x108; an input of the wrong type gives 0x200 and a file that does not open gives
    // 0x202.
    struct {
        const char *    name;
        std::string     input;
        const char *    type;
        rwkv_error_bits bits;
        std::string     message;
    } cases[] = {
        { "FP16 out", fp16, "FP16", 0x108, "Unsupported output data type (FP16)" },
        { "removed type", fp16, "Q4_2", 0x108, "Unsupported output data type (unknown)" },
        { "lower case", fp16, "q4_0", 0x108, "Unsupported output data type (unknown)" },
        { "quantized input", q4, "Q8_0", 0x200, "Unsupported input data type (Q4_0); needs to be FP32 or FP16" },
        { "no input", absent, "Q8_0", 0x202, "Failed to open " + absent + " for reading: No such file or directory\n" },
        { "no output path", fp16, "Q8_0", 0x202, "Failed to open (null) for writing: Bad address\n" },
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.name);
        const std::string  path = qv_temp_path("out.bin");
        // Only the row of this name passes a null output path. The name is compared because the
        // table has no column for it, so renaming the row would change what it tests.
        const char *       out  = strcmp(c.name, "no output path") == 0 ? nullptr : path.c_str();
        const rwkv_outcome q    = rwkv_run([&] { return rwkv_quantize_model_file(c.input.c_str(), out, c.type); });
        EXPECT_FALSE(q.ok);
        EXPECT_EQ(q.bits, c.bits);
        EXPECT_NE(q.err.find(c.message), std::string::npos) << q.err;
        // One location line means that the failure is reported where it is found, without further
        // lines from the levels above.
        EXPECT_EQ(rwkv_location_lines(q.err), 1) << q.err;
    }
}

TEST(RwkvQuantize, FailedRunsLeaveNoOutputAndTheInputIsNeverWritten) {
    const qv_rwkv_file model = qv_rwkv_model(config(101, QV_RWKV_FP16));
    // a last matrix whose rows are no whole blocks: refused after the others were written
    qv_rwkv_file odd = model;
    qv_rwkv_record extra;
    // With blocks of 32 values, a row of 33 is one block and one value over, so Q8_0 cannot hold
    // it. Standing last, the record is reached only once the output already has content that must
    // be removed.
    extra.key = "extra.weight", extra.dim_count = 2, extra.width = 33, extra.height = 2;
    odd.records.push_back(extra);

    // Fits the quantizer to the signature that the shared file checks expect. It also verifies on
    // each run they make that the result and the bits agree: success exactly when no bit is set.
    const qv_quantize_run run = [](const std::string & in, const std::string & out) {
        const rwkv_outcome q = rwkv_run([&] { return rwkv_quantize_model_file(in.c_str(), out.c_str(), "Q8_0"); });
        EXPECT_EQ(q.ok, q.bits == 0) << q.err;
        return qv_quantize_outcome{ q.ok, q.err };
    };
    // The helper gets a good input, an input that fails late, and the words by which it can
    // recognise the refusal to write over the input.
    qv_expect_safe_quantizer_files(run, written(model), written(odd), "is the input file");

    // The same path is given as input and output. The bits and the full message are checked here,
    // as the helper is only given a fragment of the text.
    const std::string  in = written(model);
    const rwkv_outcome q  = rwkv_run([&] { return rwkv_quantize_model_file(in.c_str(), in.c_str(), "Q8_0"); });
    EXPECT_EQ(q.bits, 0x102u);
    EXPECT_NE(q.err.find("Output file " + in + " is the input file " + in +
                         ": refusing to overwrite the model being read\n"),
              std::string::npos)
        << q.err;
}

TEST(RwkvQuantize, OutputsThatCannotBeWrittenAreRefusedWithThePathAndTheReason) {
    qv_rwkv_model_config cfg = config(101, QV_RWKV_FP32);
    // Both sizes are multiples of 32, so the Q8_0 rows are whole blocks and the model itself gives
    // no cause for refusal. What fails in these runs is then the output.
    cfg.n_embed              = 64;
    cfg.ffn_key_size         = 128;
    const qv_quantize_run run = [](const std::string & in, const std::string & out) {
        const rwkv_outcome q = rwkv_run([&] { return rwkv_quantize_model_file(in.c_str(), out.c_str(), "Q8_0"); });
        return qv_quantize_outcome{ q.ok, q.err };
    };
    qv_expect_output_failures_say_why(run, written(qv_rwkv_model(cfg)));
}

TEST(RwkvQuantize, TheBinsAlwaysGoToStandardOutput) {
    const std::string in = written(qv_rwkv_model(config(101, QV_RWKV_FP32))), out = qv_temp_path("out.bin");
    // The bins and the report take separate ways: the flag governs the report, while the bins must
    // appear on standard output with either setting.
    for (bool print : { true, false }) {
        SCOPED_TRACE(print);
        global_print_errors = print;
        testing::internal::CaptureStdout();
        const rwkv_outcome q = rwkv_run([&] { return rwkv_quantize_model_file(in.c_str(), out.c_str(), "Q4_1"); });
        // The capture is ended before the first assertion, so standard output is back in place
        // even if the ASSERT leaves the test.
        const std::string  bins = testing::internal::GetCapturedStdout();
        ASSERT_TRUE(q.ok) << q.err;
        // 16 bins of 6 characters each, 96 in all, with no line break or label among them.
        EXPECT_EQ(bins.size(), 16u * 6u) << bins;
        // Although the run succeeded, its report goes the same way as error texts and is switched
        // off with them.
        EXPECT_EQ(q.err.empty(), !print);
        if (print) {
            EXPECT_NE(q.err.find("compression ratio = "), std::string::npos);
            // The last 8 characters are the label with nothing after it, which shows that the bins
            // themselves are not part of the report.
            EXPECT_EQ(q.err.substr(q.err.size() - 8), "\nhist: \n");
        }
    }
    global_print_errors = true;
}

// A quantizer refuses, in its loader's words, what the loader refuses, and
// what it writes loads: each damaged input is loaded and quantized, and the
// two agree; every output that is written loads and evaluates.
TEST(RwkvQuantize, DamagedInputsAreRefusedAsTheLoaderRefusesThem) {
    typedef std::function<void(qv_rwkv_file &)> damage_fn;
    // Turns a change to one record into a change to a file. The key is captured as a pointer, so
    // it must outlive the table, as a string literal does. The change is a plain function pointer,
    // so only lambdas without captures fit. The key must exist, since the index is used unchecked.
    auto record = [](const char * key, void (*f)(qv_rwkv_record &)) {
        return damage_fn([key, f](qv_rwkv_file & m) { f(m.records[qv_rwkv_find(m, key)]); });
    };
    const struct {
        const char * what;
        damage_fn    damage;
        const char * reason;      // NULL: the output is written and loads
        bool         input_loads; // the runtime loads the input itself
    } rows[] = {
        { "as written", [](qv_rwkv_file &) {}, NULL, true },
        { "n_layer 1 of 2: the second block is not used", [](qv_rwkv_file & m) { m.n_layer = 1; }, NULL, true },
        { "n_layer 3 of 2", [](qv_rwkv_file & m) { m.n_layer = 3; }, "Model parameter blocks.2.ln1.weight not found",
          false },
        { "n_layer 0", [](qv_rwkv_file & m) { m.n_layer = 0; }, "Model has no layers (n_layer is 0)", false },
        { "n_embed 64 of 32", [](qv_rwkv_file & m) { m.n_embed = 64; }, "Unexpected dimension of embedding matrix 32",
          false },
        { "n_vocab 17 of 16", [](qv_rwkv_file & m) { m.n_vocab = 17; }, "Unexpected dimension of embedding matrix 16",
          false },
        { "cut to its header", [](qv_rwkv_file & m) { m.records.clear(); },
          "Model is missing parameter blocks.0.ffn.key.weight", false },
        { "no head", [](qv_rwkv_file & m) { m.records.pop_back(); }, "Model parameter head.weight not found", false },
        { "120 blocks",
          [](qv_rwkv_file & m) {
              // The whole model is replaced by one that really has 120 blocks. Raising n_layer
              // alone would be refused earlier for a missing parameter, as in the row for 3 of 2.
              qv_rwkv_model_config cfg = config(101, QV_RWKV_FP32);
              cfg.n_layer              = 120;
              m                        = qv_rwkv_model(cfg);
          },
          "Model of 120 blocks is too deep for the one-token graph", false },
        { "a vector in half precision",
          record("blocks.1.ln2.bias",
                 [](qv_rwkv_record & r) {
                     // The data is cleared so that the writer fills in the length for the new
                     // type, leaving the type as the only fault.
                     r.data_type = QV_RWKV_FP16;
                     r.data.clear();
                 }),
          "Parameter blocks.1.ln2.bias is of type FP16 instead of FP32", false },
        { "a channel-mixing value matrix of the wrong width",
          record("blocks.0.ffn.value.weight",
                 [](qv_rwkv_record & r) {
                     // The expected width is the ffn key size, 64. Cutting it to 32 keeps whole
                     // blocks, so the shape check is the one that has to object.
                     r.width = 32;
                     r.data.clear();
                 }),
          "Unexpected dimensions of blocks.0.ffn.value.weight: 32 x 32 instead of 64 x 32", false },
        // a vector stored with two dimensions loads, but the quantizer takes
        // it for a matrix: its blocks would not
        { "a vector stored as a 2-d record",
          record("blocks.0.ln1.weight", [](qv_rwkv_record & r) { r.dim_count = 2; }),
          "Parameter blocks.0.ln1.weight is of type Q8_0 instead of FP32", true },
    };
    for (const auto & r : rows) {
        SCOPED_TRACE(r.what);
        qv_rwkv_file m = qv_rwkv_model(config(101, QV_RWKV_FP32));
        r.damage(m);
        const std::string in = written(m), out = qv_temp_path("damaged-q.bin");

        std::string loader_line;
        {
            rwkv_context *     ctx = nullptr;
            // The context is assigned inside the lambda, so that rwkv_run sees a plain success
            // flag while the pointer remains available to be freed afterwards. It stays null for
            // the rows that are refused.
            const rwkv_outcome l   = rwkv_run([&] { return (ctx = rwkv_init_from_file(in.c_str(), 1)) != nullptr; });
            EXPECT_EQ(l.ok, r.input_loads) << l.err;
            // Only the first line is kept: it is the message itself, and the location lines after
            // it differ between loader and quantizer.
            loader_line = l.err.substr(0, l.err.find('\n'));
            rwkv_free(ctx);
        }
        testing::internal::CaptureStdout(); // the bins
        const rwkv_outcome q = rwkv_run([&] { return rwkv_quantize_model_file(in.c_str(), out.c_str(), "Q8_0"); });
        testing::internal::GetCapturedStdout();
        if (r.reason == NULL) {
            ASSERT_TRUE(q.ok) << q.err;
            // Success of the quantizer is not enough for these rows. The output must also load and
            // evaluate one token from a fresh state.
            rwkv_context * ctx = rwkv_init_from_file(out.c_str(), 1);
            ASSERT_NE(ctx, nullptr);
            std::vector<float> state(rwkv_get_state_len(ctx)), logits(rwkv_get_logits_len(ctx));
            EXPECT_TRUE(rwkv_eval(ctx, 1, 3, nullptr, state.data(), logits.data()));
            rwkv_free(ctx);
            continue;
        }
        EXPECT_FALSE(q.ok);
        EXPECT_NE(q.bits, 0u);
        // The size and the existence are both tested, because an empty file left behind would have
        // size 0 and pass the first check alone.
        EXPECT_FALSE(qv_file_size(out) > 0 || access(out.c_str(), F_OK) == 0) << "no output is left";
        // If the input was refused, the loader's own first line is what the quantizer must repeat,
        // and it is also compared with the table. If the input loads there is no such line, so the
        // table supplies the text. The final search wants it between two line breaks: a line of
        // its own, after some other text.
        const std::string reason = r.input_loads ? std::string(r.reason) : loader_line;
        EXPECT_EQ(reason, r.reason);
        // the quantizer's reason is the loader's
        EXPECT_NE(q.err.find("\n" + reason + "\n"), std::string::npos) << q.err << "\nthe loader said: " << reason;
    }
}

TEST(RwkvSystemInfo, NamesEveryFeatureWithoutATrailingBlank) {
    // The comparison is exact, so a blank at the end, a changed order or a new feature fails it.
    // The ones and zeros depend on how the library was built: this line fits an x86 build with
    // AVX2, FMA, F16C and BLAS but without AVX512.
    EXPECT_STREQ(rwkv_get_system_info_string(),
                 "AVX=1 AVX2=1 AVX512=0 FMA=1 NEON=0 ARM_FMA=0 F16C=1 FP16_VA=0 WASM_SIMD=0 BLAS=1 SSE3=1 VSX=0");
}
