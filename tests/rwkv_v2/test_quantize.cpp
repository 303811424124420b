// Quantizing version 100 files: every format read back by the loader and
// evaluated close to the source, what is copied as it is, the refusals, the
// report, and the system information line.

#include "../rwkv_v3/rwkv-reference.h"
#include "rwkv-v2-fixtures.h"
#include "rwkv_v2-impl.h"
#include "quantize-outputs.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Quantizes small generated files and examines what comes out in three ways: parse walks the bytes
// of the output, rwkv_v2_loaded loads it as the runtime does, and its logits are compared with
// rwkv_reference. written puts a model on disk, and quantize runs the call with both output
// streams captured, so a test can match the report as well as the result. SetQuantsUnshuffled
// takes no context, so tests that depend on the block layout set it before they load. The refusal
// tests damage a good model and match the start of the error output.
struct parsed_record {
    uint32_t             dim_count, data_type, width, height;
    std::string          key;
    std::vector<uint8_t> data;
};

struct parsed_file {
    uint32_t                   words[6];
    std::vector<parsed_record> records;
};

// Copied bytewise because keys have arbitrary lengths, so the words after them may sit at odd
// addresses. The value is taken in the byte order of the machine.
uint32_t word_at(const std::vector<uint8_t> & b, size_t at) {
    uint32_t v = 0;
    memcpy(&v, b.data() + at, 4);
    return v;
}

// Reads a file of this format with the second-generation sizes of the types.
parsed_file parse(const std::string & path) {
    const std::vector<uint8_t> b = qv_file_bytes(path);
    // Zeroed, so a file that is too short gives back words of 0 and no records along with the test
    // failure.
    parsed_file                out{};
    if (b.size() < 24) {
        ADD_FAILURE() << path << " has no header";
        return out;
    }
    for (int i = 0; i < 6; i++) out.words[i] = word_at(b, 4 * i);
    // at moves from record to record. The fixed part is 20 bytes with a height and 16 without,
    // then come the key and the data: a two-dimensional record with a 10-byte key has its data 30
    // bytes after its start.
    for (size_t at = 24; at < b.size();) {
        parsed_record r{};
        r.dim_count = word_at(b, at);
        const uint32_t key_length = word_at(b, at + 4);
        r.data_type = word_at(b, at + 8);
        r.width     = word_at(b, at + 12);
        // A vector stores no height; taking 1 lets one size formula serve both shapes.
        r.height    = r.dim_count == 2 ? word_at(b, at + 16) : 1;
        at += r.dim_count == 2 ? 20 : 16;
        r.key.assign((const char *) b.data() + at, key_length);
        at += key_length;
        const enum ggml_v2_type t = rwkv_v2_type_of((int32_t) r.data_type);
        // Values to blocks to bytes: a 32 by 32 matrix in Q8_0 is 1024 / 32 * 36 = 1152 bytes. For
        // the unquantized types a block is a single value.
        const size_t n = (size_t) r.width * r.height / ggml_v2_blck_size(t) * ggml_v2_type_size(t);
        // Stops before copying past the buffer; the records read so far are still returned.
        if (at + n > b.size()) {
            ADD_FAILURE() << "record " << r.key << " runs past the end";
            break;
        }
        r.data.assign(b.begin() + at, b.begin() + at + n);
        at += n;
        out.records.push_back(r);
    }
    return out;
}

struct quantized {
    bool        ok;
    std::string out, err; // standard output and error of the call
};

// out "" stands for no output path at all
quantized quantize(const std::string & in, const std::string & out, const char * format) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const bool ok = rwkv_v2_quantize_model_file(in.c_str(), out.empty() ? nullptr : out.c_str(), format);
    // Braced initializers run in order, and both captures end here, so a later capture can start
    // afresh.
    quantized  q{ ok, testing::internal::GetCapturedStdout(), testing::internal::GetCapturedStderr() };
    return q;
}

std::string written(const qv_rwkv_file & file) {
    const std::string path = qv_temp_path("in.bin");
    qv_write_rwkv_file(path, file);
    return path;
}

// Restates which records the quantizer converts, so the tests can predict each record's type: two
// dimensions, but neither the embedding nor the head.
bool is_matrix(const qv_rwkv_record & r) {
    return r.dim_count == 2 && r.key != "emb.weight" && r.key != "head.weight";
}

} // namespace

TEST(RwkvV2Quantize, EveryFormatLoadsBackAndEvaluatesCloseToTheSource) {
    // code is the number expected in the header and in each converted record. The tolerance
    // narrows as the bits grow, from 0.15 for 4 bits to 0.01 for 8. Q8_0 appears twice to cover
    // both input types.
    struct {
        const char * format;
        uint32_t     code, input_type;
        double       tolerance; // of the logits, relative to their size
    } cases[] = {
        { "Q4_0", 2, QV_RWKV_FP32, 0.15 }, { "Q4_1", 3, QV_RWKV_FP32, 0.15 }, { "Q4_2", 5, QV_RWKV_FP32, 0.15 },
        { "Q5_0", 7, QV_RWKV_FP32, 0.08 }, { "Q5_1", 8, QV_RWKV_FP32, 0.08 }, { "Q8_0", 9, QV_RWKV_FP32, 0.01 },
        { "Q8_0", 9, QV_RWKV_FP16, 0.01 },
    };
    const qv_rwkv_file   exact = qv_rwkv_model(rwkv_v2_config(2, QV_RWKV_FP32, 64));
    const rwkv_reference ref(exact);
    // Set before the loop because the Q4_2 output loads only in this layout.
    SetQuantsUnshuffled(0);

    for (const auto & c : cases) {
        SCOPED_TRACE(testing::Message() << c.format << " from type " << c.input_type);
        const qv_rwkv_file source = qv_rwkv_model(rwkv_v2_config(2, c.input_type, 64));
        const std::string  out    = qv_temp_path("out.bin");
        const quantized    q      = quantize(written(source), out, c.format);
        ASSERT_TRUE(q.ok) << q.err;

        // the same header with the format's code, the same records in order:
        // the matrices in the format, everything else byte for byte
        const parsed_file p = parse(out);
        EXPECT_EQ(p.words[0], QV_RWKV_MAGIC);
        EXPECT_EQ(p.words[1], 100u);
        EXPECT_EQ(p.words[5], c.code);
        // An assertion and not an expectation, since the loop below indexes both lists with the
        // same i.
        ASSERT_EQ(p.records.size(), source.records.size());
        for (size_t i = 0; i < p.records.size(); i++) {
            const qv_rwkv_record & s = source.records[i];
            const parsed_record &  r = p.records[i];
            EXPECT_EQ(r.key, s.key);
            EXPECT_EQ(r.dim_count, s.dim_count);
            EXPECT_EQ(r.width, s.width);
            EXPECT_EQ(r.height, s.height);
            EXPECT_EQ(r.data_type, is_matrix(s) ? c.code : s.data_type) << s.key;
            if (!is_matrix(s)) {
                EXPECT_EQ(r.data, s.data) << s.key;
            }
        }
        // The matrix is 128 wide because ffn_key_size is twice the n_embed of 64. The report pads
        // each extent to five characters.
        EXPECT_NE(q.out.find("blocks.1.ffn.value.weight - [  128,    64], type = "), std::string::npos) << q.out;

        rwkv_v2_loaded m(out);
        ASSERT_NE(m.ctx, nullptr) << m.err;
        std::vector<float>  state(m.n_state()), logits(m.n_logits());
        // Started anew for each format; ref.eval then advances it in step with the model's own
        // state.
        std::vector<double> ref_state = ref.fresh_state();
        for (int32_t token : { 3, 9, 0, 12 }) {
            // Token 3 stands first and occurs once in the list, so comparing with it marks the
            // start of the sequence. Repeating it later would reset the model's state but not the
            // reference's.
            ASSERT_TRUE(rwkv_v2_eval(m.ctx, token, token == 3 ? nullptr : state.data(), state.data(), logits.data()));
            const std::vector<double> want = ref.eval((uint32_t) token, ref_state);
            EXPECT_LT(rwkv_v2_relative_error(logits, want), c.tolerance) << "token " << token;
        }
    }
}

TEST(RwkvV2Quantize, BlocksWithoutKernelsInTheLayoutInForceAreRefusedAtLoad) {
    // the 16-value 4-bit blocks exist in the older layout only
    const std::string out = qv_temp_path("out.bin");
    const quantized   q   = quantize(written(qv_rwkv_model(rwkv_v2_config())), out, "Q4_2");
    ASSERT_TRUE(q.ok) << q.err;

    // The layout counts at load time: one and the same file is refused under 1 and accepted under
    // 0.
    SetQuantsUnshuffled(1);
    rwkv_v2_loaded unshuffled(out);
    EXPECT_EQ(unshuffled.ctx, nullptr);
    EXPECT_EQ(unshuffled.err.rfind("Parameter blocks.0.att.key.weight of type q4_2 cannot be evaluated here\n", 0), 0u)
        << unshuffled.err;

    // Also leaves the older layout in force for whatever loads next in this process.
    SetQuantsUnshuffled(0);
    rwkv_v2_loaded old(out);
    EXPECT_NE(old.ctx, nullptr) << old.err;
}

TEST(RwkvV2Quantize, RecordsNotQuantizedAreCopiedAtTheirOwnSize) {
    // an FP16 model with records the model does not use: half, single and
    // 8-bit block records pass through as they are, and so do the vectors,
    // the embedding and the head
    qv_rwkv_file f = qv_rwkv_model(rwkv_v2_config(1, QV_RWKV_FP16));
    auto add = [&](const char * key, uint32_t dims, uint32_t type, uint32_t width, uint32_t height, size_t bytes) {
        qv_rwkv_record r;
        r.key = key, r.dim_count = dims, r.data_type = type, r.width = width, r.height = height;
        // A running pattern of 1, 8, 15 and so on, wrapping at 256, so data copied from a shifted
        // position does not compare equal.
        for (size_t i = 0; i < bytes; i++) r.data.push_back((uint8_t) (i * 7 + 1));
        f.records.push_back(r);
    };
    add("half.vector", 1, QV_RWKV_FP16, 6, 1, 12);
    // 64 values are two blocks of 36 bytes, 72 in all. With one dimension the record is not a
    // matrix, so it keeps its type although the target format is Q5_1.
    add("blocks.0.q8.vector", 1, QV_RWKV_Q8_0, 64, 1, 2 * 36);
    // Gives the head a type unlike the matrices, so copying has to use the size of each record's
    // own type.
    f.records[qv_rwkv_find(f, "head.weight")].data_type = QV_RWKV_FP32;
    f.records[qv_rwkv_find(f, "head.weight")].data.clear();

    const std::string in = written(f), out = qv_temp_path("out.bin");
    const quantized   q  = quantize(in, out, "Q5_1");
    ASSERT_TRUE(q.ok) << q.err;
    // The two files are compared with each other and not with f, whose head had its data cleared
    // above.
    const parsed_file src = parse(in), got = parse(out);
    EXPECT_EQ(got.words[5], 8u); // the header names the format
    ASSERT_EQ(got.records.size(), src.records.size());
    for (size_t i = 0; i < src.records.size(); i++) {
        SCOPED_TRACE(src.records[i].key);
        // The quantizer keeps the order of the records, so index i names the same record in f, src
        // and got.
        if (is_matrix(f.records[i])) {
            EXPECT_EQ(got.records[i].data_type, 8u);
            continue;
        }
        EXPECT_EQ(got.records[i].data_type, src.records[i].data_type);
        EXPECT_EQ(got.records[i].data, src.records[i].data);
    }
}

// A quantizer refuses, in its loader's words, what the loader refuses, and
// what it writes loads: each damaged input is loaded and quantized, and the
// two agree; every output that is written loads and evaluates.
TEST(RwkvV2Quantize, DamagedInputsAreRefusedAsTheLoaderRefusesThem) {
    SetQuantsUnshuffled(0);
    typedef std::function<void(qv_rwkv_file &)> damage_fn;
    // Turns an edit of one record into an edit of a whole file. The key must exist in the model,
    // since the index found is used as it is.
    auto record = [](const char * key, void (*f)(qv_rwkv_record &)) {
        return damage_fn([key, f](qv_rwkv_file & m) { f(m.records[qv_rwkv_find(m, key)]); });
    };
    // Three kinds of row. Without a reason, the output must load and evaluate. With a reason and
    // an input the loader refuses, the quantizer must repeat the loader's first line. With a
    // reason and an input that loads, the loader has no line to repeat, so the reason itself is
    // the full expected line. The 62108 nodes of 900 layers are 69 * 900 + 8.
    const struct {
        const char * what;
        damage_fn    damage;
        const char * reason;      // NULL: the output is written and loads
        bool         input_loads; // the runtime loads the input itself
    } rows[] = {
        { "as written", [](qv_rwkv_file &) {}, NULL, true },
        { "n_layer 1 of 2: the second block is not used", [](qv_rwkv_file & m) { m.n_layer = 1; }, NULL, true },
        { "n_layer 3 of 2", [](qv_rwkv_file & m) { m.n_layer = 3; },
          "Parameter blocks.2.ln1.weight not found in model file", false },
        { "n_layer 0", [](qv_rwkv_file & m) { m.n_layer = 0; }, "Non-positive n_layer 0", false },
        { "n_vocab 0", [](qv_rwkv_file & m) { m.n_vocab = 0; }, "Non-positive n_vocab 0", false },
        { "n_embed 64 of 32", [](qv_rwkv_file & m) { m.n_embed = 64; }, "Unexpected dimension of embedding matrix 32",
          false },
        { "n_vocab 17 of 16", [](qv_rwkv_file & m) { m.n_vocab = 17; }, "Unexpected dimension of embedding matrix 16",
          false },
        { "cut to its header", [](qv_rwkv_file & m) { m.records.clear(); },
          "A model of 2 layers of 32 and 16 tokens is too large", false },
        { "a graph of 100 layers",
          [](qv_rwkv_file & m) { m = qv_rwkv_model(rwkv_v2_config(100)); },
          "The graph of 100 layers has ", false },
        // deeper than the layers whose state parts alone pass the node limit
        { "a graph of 900 layers",
          [](qv_rwkv_file & m) { m = qv_rwkv_model(rwkv_v2_config(900, QV_RWKV_FP32, 1)); },
          "The graph of 900 layers has 62108 nodes and ", false },
        { "no head", [](qv_rwkv_file & m) { m.records.pop_back(); }, "Parameter head.weight not found in model file",
          false },
        { "a vector in half precision",
          record("blocks.1.ln2.bias",
                 [](qv_rwkv_record & r) {
                     // The extents stay as they were, so only the type of this vector stands in
                     // the way of evaluating it.
                     r.data_type = QV_RWKV_FP16;
                     r.data.clear();
                 }),
          "Parameter blocks.1.ln2.bias of type f16 cannot be evaluated here", false },
        { "a channel-mixing value matrix of the wrong width",
          record("blocks.0.ffn.value.weight",
                 [](qv_rwkv_record & r) {
                     r.width = 32;
                     r.data.clear();
                 }),
          "Unexpected extents of parameter blocks.0.ffn.value.weight: [32, 32] instead of [64, 32]", false },
        // a vector stored with two dimensions loads, but the quantizer takes
        // it for a matrix: its blocks would not
        { "a vector stored as a 2-d record",
          record("blocks.0.ln1.weight", [](qv_rwkv_record & r) { r.dim_count = 2; }),
          "Parameter blocks.0.ln1.weight of type q8_0 cannot be evaluated here", true },
    };
    for (const auto & r : rows) {
        SCOPED_TRACE(r.what);
        qv_rwkv_file m = qv_rwkv_model(rwkv_v2_config());
        r.damage(m);
        const std::string in = written(m), out = qv_temp_path("damaged-q.bin");

        std::string loader_line;
        {
            // The inner scope frees the loaded model before the quantizer runs on the same file;
            // only the first line of the report is kept.
            rwkv_v2_loaded l(in);
            EXPECT_EQ(l.ctx != nullptr, r.input_loads) << l.err;
            loader_line = l.err.substr(0, l.err.find('\n'));
        }
        const quantized q = quantize(in, out, "Q8_0");
        if (r.reason == NULL) {
            ASSERT_TRUE(q.ok) << q.err;
            rwkv_v2_loaded l(out);
            ASSERT_NE(l.ctx, nullptr) << l.err;
            std::vector<float> state(l.n_state()), logits(l.n_logits());
            EXPECT_TRUE(rwkv_v2_eval(l.ctx, 3, nullptr, state.data(), logits.data()));
            continue;
        }
        EXPECT_FALSE(q.ok);
        EXPECT_EQ(access(out.c_str(), F_OK), -1) << "no output is left";
        // The table may give just the beginning of a line, as in the row of 100 layers. That
        // beginning is checked against the loader's line, and the quantizer must then match the
        // line in full.
        const std::string reason = r.input_loads ? std::string(r.reason) : loader_line;
        EXPECT_EQ(reason.rfind(r.reason, 0), 0u) << reason;
        // the quantizer's reason is the loader's
        EXPECT_EQ(q.err.substr(0, q.err.find('\n')), reason) << q.err << "\nthe loader said: " << reason;
    }
}

TEST(RwkvV2Quantize, RefusalsReportTheirCause) {
    const qv_rwkv_file model = qv_rwkv_model(rwkv_v2_config(1));
    auto damaged = [&](const std::function<void(qv_rwkv_file &)> & damage) {
        // A copy, so the rows do not add up their damage.
        qv_rwkv_file f = model;
        damage(f);
        return written(f);
    };
    // The explicit return type matters: without it the lambda would return a copy, and changes
    // made through it would not reach the file.
    auto key_record = [](qv_rwkv_file & f) -> qv_rwkv_record & {
        return f.records[qv_rwkv_find(f, "blocks.0.att.key.weight")];
    };
    const std::string good = written(model);
    const std::string absent = qv_temp_path("absent.bin");
    std::vector<uint8_t> bytes = qv_file_bytes(good);
    const std::string cut = qv_temp_path("cut.bin");
    {
        FILE * c = fopen(cut.c_str(), "wb");
        // Three bytes short, so the data of the last record, the 32 by 16 head, runs past the end
        // while everything before it is whole.
        fwrite(bytes.data(), bytes.size() - 3, 1, c);
        fclose(c);
    }

    // The damaged inputs are all written while this table is built, before the first case runs, so
    // each of them needs a path of its own.
    struct {
        const char * name;
        std::string  input;
        const char * format;
        std::string  message, condition;
    } cases[] = {
        { "removed format", good, "Q4_3", "Unsupported format \"Q4_3\"", "format_type != -1" },
        { "lower-case name", good, "q8_0", "Unsupported format \"q8_0\"", "format_type != -1" },
        { "no input", absent, "Q8_0", "Failed to open " + absent + " for reading: No such file or directory\n", "finp" },
        { "no output path", good, "Q8_0", "Failed to open (null) for writing: Bad address\n", "output_path != NULL" },
        { "version 101", damaged([](qv_rwkv_file & f) { f.version = 101; }), "Q8_0", "Unsupported file version 101",
          "format_version == RWKV_V2_FILE_VERSION" },
        { "quantized model", damaged([](qv_rwkv_file & f) { f.data_type = QV_RWKV_Q4_0; }), "Q8_0",
          "Unsupported data type 2, only FP32 and FP16 can be quantized", "data_type == 0 || data_type == 1" },
        { "quantized matrix", damaged([&](qv_rwkv_file & f) {
              qv_rwkv_record & r = key_record(f);
              r.data_type = QV_RWKV_Q8_0;
              // 32 rows of 32 values take one 36-byte block each, so the record has the right
              // length and its type is the cause of the refusal.
              r.data.assign(32 * 36, 0);
          }),
          "Q4_0", "Unsupported parameter data type 9, only FP32 and FP16 can be quantized",
          "parameter_data_type == 0 || parameter_data_type == 1" },
        { "record of Q4_1_O", damaged([&](qv_rwkv_file & f) { key_record(f).data_type = QV_RWKV_Q4_1_O; }), "Q8_0",
          "Invalid parameter data type 4", "parameter_ggml_v2_type != GGML_V2_TYPE_UNKNOWN" },
        { "three dimensions", damaged([&](qv_rwkv_file & f) { key_record(f).dim_count = 3; }), "Q8_0",
          "Unsupported dimension count 3", "dim_count == 1 || dim_count == 2" },
        { "cut input", cut, "Q8_0", "Parameter key and data of [32, 16] run past the end of the input",
          "rwkv_frecord_fits(" },
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.name);
        // The case name selects the null output path, so renaming that row changes what it tests.
        const quantized q = quantize(c.input, strcmp(c.name, "no output path") == 0 ? "" : qv_temp_path("out.bin"), c.format);
        EXPECT_FALSE(q.ok);
        EXPECT_EQ(q.err.rfind(c.message, 0), 0u) << q.err;
        EXPECT_NE(q.err.find("\notherarch/rwkv_v2/rwkv_v2-quantize.cpp:"), std::string::npos) << q.err;
        // Checked without a trailing newline, because the row of the cut input gives only the
        // start of its condition.
        EXPECT_NE(q.err.find(": " + c.condition), std::string::npos) << q.err;
    }
}

TEST(RwkvV2Quantize, FailedRunsLeaveNoOutputAndTheInputIsNeverWritten) {
    const qv_rwkv_file model = qv_rwkv_model(rwkv_v2_config(1, QV_RWKV_FP16));
    // a last matrix whose rows are no whole blocks: refused after the others were written
    qv_rwkv_file   odd = model;
    qv_rwkv_record extra;
    // Rows of 33 values make one block of 32 and leave one value over.
    extra.key = "extra.weight", extra.dim_count = 2, extra.width = 33, extra.height = 2;
    odd.records.push_back(extra);

    // Fits quantize to the call the shared checks expect. They receive the result and the error
    // output; the report on standard output is dropped.
    const qv_quantize_run run = [](const std::string & in, const std::string & out) {
        const quantized q = quantize(in, out, "Q8_0");
        return qv_quantize_outcome{ q.ok, q.err };
    };
    qv_expect_safe_quantizer_files(run, written(model), written(odd), "is the input file");

    const std::string in = written(model);
    // The same path as input and output must be refused before the output is opened for writing,
    // since opening it would truncate the model being read.
    const quantized   q  = quantize(in, in, "Q8_0");
    EXPECT_EQ(q.err.rfind("Output file " + in + " is the input file " + in +
                              ": refusing to overwrite the model being read\notherarch/rwkv_v2/rwkv_v2-quantize.cpp:",
                          0),
              0u)
        << q.err;
}

// The probe that counts a graph's nodes before the quantizer writes takes a
// pool of its own; when none can be had it says so, with the bytes, instead
// of the library's assertion ending the process.
TEST(RwkvV2Quantize, TheGraphProbeRefusesAPoolItCannotHaveWithItsBytes) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer's allocator does not run under a limit of the address space";
#endif
    // Carries the child's error output back to the parent. The limit and the used-up heap must not
    // touch the test process, so the probe runs in a child.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // fork copies buffered text along with everything else; flushing first keeps the child from
    // holding a second copy of it.
    fflush(stdout);
    fflush(stderr);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // After this the probe's report goes into the pipe. The two original descriptors are no
        // longer needed, and fd 2 alone keeps the write end open until the child ends.
        dup2(fds[1], STDERR_FILENO);
        close(fds[0]);
        close(fds[1]);
        // no more address space than the child has, and then no heap left
        // in it either
        size_t pages = 0;
        // The first number in statm is the size of the address space in pages. Exit code 2 marks a
        // failed setup, which the parent can tell from a refusal, 1, and from an accepted graph,
        // 0.
        FILE * statm = fopen("/proc/self/statm", "r");
        if (statm == nullptr || fscanf(statm, "%zu", &pages) != 1) {
            _exit(2);
        }
        fclose(statm);
        // Pages times page size is what the process already has, for example 10000 * 4096 =
        // 40960000 bytes, so any further mapping exceeds the limit and fails.
        const struct rlimit lim = { (rlim_t) pages * (rlim_t) sysconf(_SC_PAGESIZE), RLIM_INFINITY };
        if (setrlimit(RLIMIT_AS, &lim) != 0) {
            _exit(2);
        }
        // The limit does not touch free memory already inside the heap. Requests from 1 MiB down
        // to 16 bytes, each size repeated until it fails, use that up too. Nothing is freed,
        // because the child ends right after the probe.
        for (size_t size = (size_t) 1 << 20; size >= 16; size /= 2) {
            while (malloc(size) != nullptr) {
            }
        }
        // _exit leaves without running the exit handlers and the test framework's teardown, which
        // belong to the parent.
        _exit(rwkv_v2_check_graph(900) ? 0 : 1);
    }
    // While the parent holds a write end of its own, read would never report the end of the data
    // and the loop below would not finish.
    close(fds[1]);
    std::string err;
    char        buf[4096];
    // Reading to the end comes before waitpid, so the child cannot block on a full pipe while the
    // parent waits for it.
    for (ssize_t n; (n = read(fds[0], buf, sizeof(buf))) > 0;) {
        err.append(buf, (size_t) n);
    }
    close(fds[0]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // An assertion that aborts ends the child by a signal, so WIFEXITED is false and the test
    // fails with the status and the captured text.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << "status " << status << "\n" << err;
    EXPECT_EQ(err.rfind("Failed to allocate ", 0), 0u) << err;
    EXPECT_NE(err.find(" bytes to count the graph of 900 layers\notherarch/rwkv_v2/rwkv_v2-graph.cpp:"),
              std::string::npos)
        << err;
}

TEST(RwkvV2Quantize, OutputsThatCannotBeWrittenAreRefusedWithThePathAndTheReason) {
    const qv_quantize_run run = [](const std::string & in, const std::string & out) {
        const quantized q = quantize(in, out, "Q8_0");
        return qv_quantize_outcome{ q.ok, q.err };
    };
    qv_expect_output_failures_say_why(run, written(qv_rwkv_model(rwkv_v2_config(2, QV_RWKV_FP32, 64))));
}

TEST(RwkvV2Quantize, TheReportCountsFloatsAsFourBytes) {
    const qv_rwkv_file f   = qv_rwkv_model(rwkv_v2_config(1, QV_RWKV_FP16, 512));
    const std::string  one = written(f);

    const quantized q = quantize(one, qv_temp_path("out.bin"), "Q8_0");
    ASSERT_TRUE(q.ok) << q.err;
    EXPECT_NE(q.out.find("Loading model from '" + one + "'\n"), std::string::npos) << q.out;
    // The 512 * 512 = 262144 values are counted at 4 bytes, giving 1.00 MB, although half
    // precision stores them in 2. In Q8_0 they take 262144 / 32 * 36 = 294912 bytes, or 0.28 MB.
    EXPECT_NE(q.out.find("         blocks.0.att.key.weight - [  512,   512], type =    f16 quantizing... "
                         "size =     1.00 MB ->     0.28 MB | hist: "),
              std::string::npos)
        << q.out;
    // the totals count each record at its own size
    double orig = 0;
    for (const qv_rwkv_record & r : f.records) {
        orig += r.data.size();
    }
    char want[64];
    // Rounded by the same kind of format as the report, so the comparison is of text and needs no
    // tolerance.
    snprintf(want, sizeof(want), "original size     = %8.2f MB\n", orig / (1024.0 * 1024.0));
    EXPECT_NE(q.out.find(want), std::string::npos) << q.out;
}

TEST(RwkvV2SystemInfo, NamesEveryFeatureOfTheBuild) {
    // Compared as a whole, including the order of the names and the separator at the end. The
    // digits describe one set of build options on x86, so a build with other options needs another
    // string.
    EXPECT_STREQ(rwkv_v2_get_system_info_string(),
                 "AVX = 1 | AVX2 = 1 | AVX512 = 0 | FMA = 1 | NEON = 0 | ARM_FMA = 0 | F16C = 1 | FP16_VA = 0 | "
                 "WASM_SIMD = 0 | BLAS = 1 | SSE3 = 1 | VSX = 0 | ");
}
