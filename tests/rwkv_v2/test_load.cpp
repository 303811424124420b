// Loading version 100 model files: the header, record and parameter checks
// with their reports, the types the header may name, extra records, and the
// refusals that keep a strange file from reaching a fatal assertion.

#include "rwkv-v2-fixtures.h"
#include "nonregular-paths.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

// The file of an FP32 model of n_layer layers after damage.
qv_rwkv_file damaged(const std::function<void(qv_rwkv_file &)> & damage, uint32_t n_layer = 2) {
    // Each call builds a new model, so damage from one case cannot reach the next.
    qv_rwkv_file file = qv_rwkv_model(rwkv_v2_config(n_layer));
    damage(file);
    return file;
}

// The reference points into file.records, so it holds only until records are added or removed. An
// unknown key is reported as a test failure and the first record is returned in its place, which
// lets the test run on but needs at least one record.
qv_rwkv_record & record(qv_rwkv_file & file, const std::string & key) {
    const int i = qv_rwkv_find(file, key);
    EXPECT_GE(i, 0) << key;
    return file.records[i < 0 ? 0 : i];
}

// A report: the message, then the location line of the named condition.
void expect_report(const std::string & err, const std::string & message, const std::string & condition) {
    // The message must open the output and be followed at once by a source path. The file name and
    // line number are left open, so moving a check within the loader's sources does not break the
    // tests.
    EXPECT_EQ(err.rfind(message + "\notherarch/rwkv_v2/", 0), 0u) << err;
    EXPECT_NE(err.find(".cpp:"), std::string::npos) << err;
    EXPECT_NE(err.find(": " + condition + "\n"), std::string::npos) << err;
}

} // namespace

TEST(RwkvV2Load, HeaderAndRecordChecksReportInTheirWords) {
    // Record codes 4 and 6 lie inside this range, so they pass it and are refused by the later
    // check for an unknown type, while 12 fails here. The header refuses the same two codes with a
    // message of its own.
    const std::string range = "data_type >= 0 && data_type < RWKV_V2_FORMAT_TYPE_COUNT";
    // Each row damages an otherwise good file and names both the message and the condition that
    // must report it. Numbers are printed as signed decimals: the magic 0x67676d6c reads
    // 1734831468, and a width of 0xFFFFFFFF reads -1 and so counts as non-positive.
    struct {
        const char *                             name;
        std::function<void(qv_rwkv_file &)>      damage;
        std::string                              message;
        std::string                              condition;
    } cases[] = {
        { "ggml magic", [](qv_rwkv_file & f) { f.magic = 0x67676d6c; }, "Unexpected magic value 1734831468",
          "magic == RWKV_V2_FILE_MAGIC" },
        { "version 101", [](qv_rwkv_file & f) { f.version = 101; }, "Unsupported file version 101",
          "version == RWKV_V2_FILE_VERSION" },
        { "no tokens", [](qv_rwkv_file & f) { f.n_vocab = 0; }, "Non-positive n_vocab 0", "model->n_vocab > 0" },
        { "negative width", [](qv_rwkv_file & f) { f.n_embed = 0xFFFFFFFFu; }, "Non-positive n_embed -1",
          "model->n_embed > 0" },
        { "no layers", [](qv_rwkv_file & f) { f.n_layer = 0; }, "Non-positive n_layer 0", "model->n_layer > 0" },
        { "header type 10", [](qv_rwkv_file & f) { f.data_type = 10; }, "Unsupported model data type 10",
          "model->data_type >= 0 && model->data_type < RWKV_V2_FORMAT_TYPE_COUNT" },
        { "header Q4_1_O", [](qv_rwkv_file & f) { f.data_type = 4; },
          "Models in Q4_1_O format cannot be loaded anymore because the format was removed. You need to quantize "
          "the model into another format",
          "model->data_type != 4" },
        { "header Q4_3", [](qv_rwkv_file & f) { f.data_type = 6; },
          "Models in Q4_3 format cannot be loaded anymore because the format was removed. You need to quantize "
          "the model into another format",
          "model->data_type != 6" },
        { "three dimensions", [](qv_rwkv_file & f) { record(f, "ln_out.bias").dim_count = 3; },
          "Unsupported dimension count 3", "dim_count == 1 || dim_count == 2" },
        { "empty key", [](qv_rwkv_file & f) { record(f, "ln_out.bias").key_length = 0; }, "Non-positive key length 0",
          "key_length > 0" },
        { "record type 12", [](qv_rwkv_file & f) { record(f, "ln_out.bias").data_type = 12; },
          "Unsupported parameter data type 12", range },
        { "record Q4_1_O", [](qv_rwkv_file & f) { record(f, "ln_out.bias").data_type = 4; },
          "Unsupported parameter data type 4", "ggml_v2_data_type != GGML_V2_TYPE_UNKNOWN" },
        { "record Q4_3", [](qv_rwkv_file & f) { record(f, "ln_out.bias").data_type = 6; },
          "Unsupported parameter data type 6", "ggml_v2_data_type != GGML_V2_TYPE_UNKNOWN" },
        { "no layer 1 key", [](qv_rwkv_file & f) { record(f, "blocks.1.att.key.weight").key = "blocks.1.att.kex.weight"; },
          "Parameter blocks.1.att.key.weight not found in model file", "parameter != NULL" },
        { "no head", [](qv_rwkv_file & f) { f.records.pop_back(); }, "Parameter head.weight not found in model file",
          "parameter != NULL" },
        { "flat embedding", [](qv_rwkv_file & f) {
              // 32 by 16 becomes 512 by 1. The number of elements stays the same, so the record
              // reads as a whole and the dimension count is what is refused.
              qv_rwkv_record & r = record(f, "emb.weight");
              r.dim_count = 1;
              r.width *= r.height;
              r.height = 1;
          },
          "Unexpected dimension count of embedding matrix 1", "emb->n_dims == 2" },
        { "narrow embedding", [](qv_rwkv_file & f) {
              // Swapping the extents keeps 512 elements, so the data still fits the record and the
              // first extent, 16 instead of 32, is what fails.
              qv_rwkv_record & r = record(f, "emb.weight");
              r.width = 16;
              r.height = 32;
          },
          "Unexpected dimension of embedding matrix 16", "emb->ne[0] == model->n_embed" },
        { "one more embedding row", [](qv_rwkv_file & f) {
              // The data grows with the height to 32 * 17 * 4 = 2176 bytes. Without that the
              // record would be short of data and could be refused for its length before its shape
              // was looked at.
              qv_rwkv_record & r = record(f, "emb.weight");
              r.height = 17;
              r.data.resize(32 * 17 * 4);
          },
          "Unexpected dimension of embedding matrix 17", "emb->ne[1] == model->n_vocab" },
        // header sizes no file of this length holds are refused before the pool is sized by them
        { "huge layer count", [](qv_rwkv_file & f) { f.n_layer = 0x7FFFFFFF; },
          "A model of 2147483647 layers of 32 and 16 tokens is too large", "pool_size_fits" },
        { "huge vocabulary", [](qv_rwkv_file & f) { f.n_vocab = 0x7FFFFFFF; },
          "A model of 2 layers of 32 and 2147483647 tokens is too large", "pool_size_fits" },
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.name);
        rwkv_v2_loaded m(damaged(c.damage));
        EXPECT_EQ(m.ctx, nullptr);
        expect_report(m.err, c.message, c.condition);
    }
}

TEST(RwkvV2Load, MissingAndCutFilesAreRefused) {
    // The string constructor loads the path without writing a file there, so the open itself
    // fails.
    rwkv_v2_loaded none(qv_temp_path("absent.bin"));
    EXPECT_EQ(none.ctx, nullptr);
    EXPECT_EQ(none.err.rfind("Failed to open file " + none.path + ": No such file or directory\n", 0), 0u) << none.err;

    // Filled by the writer with the offset of each record and its data, so the cuts below can be
    // placed by structure and not by counted bytes.
    qv_rwkv_layout     layout;
    const qv_rwkv_file file  = qv_rwkv_model(rwkv_v2_config());
    const std::string  path  = qv_temp_path("cut.bin");
    ASSERT_TRUE(qv_write_rwkv_file(path, file, &layout));
    // The whole file is held in memory before the loop, so each cut is taken from the full bytes
    // even if it is written over the same path.
    const std::vector<uint8_t> bytes = qv_file_bytes(path);

    // The header is six 4-byte words, so 14 bytes end inside the fourth. In record 3, 2 bytes end
    // inside the dimension count and 9 inside the data type, which starts at byte 8. Five bytes
    // into its data, the 24 bytes left are a 19-byte key and those 5, against the 128 bytes that
    // 32 floats need. The last cut takes a single byte from the final record.
    struct {
        size_t      size;
        std::string message, condition;
    } cuts[] = {
        { 14, "Failed to read an int32 value from a file", "fread(dest, 4, 1, file) == 1" },
        { layout.record_off[3] + 2, "Failed to read dimension count", "elements_read == 1" },
        { layout.record_off[3] + 9, "Failed to read an int32 value from a file", "fread(dest, 4, 1, file) == 1" },
        { layout.data_off[3] + 5, "Parameter key and data of [32, 1] run past the end of the file (24 bytes left)",
          "rwkv_frecord_fits(file, key_length, n_blocks, ggml_v2_type_size(ggml_v2_data_type), left)" },
        { layout.size - 1, "Parameter key and data of [32, 16] run past the end of the file", "rwkv_frecord_fits(" },
    };
    for (const auto & c : cuts) {
        SCOPED_TRACE(c.size);
        const std::string cut = qv_temp_path("cut.bin");
        FILE * f = fopen(cut.c_str(), "wb");
        fwrite(bytes.data(), c.size, 1, f);
        // Closing flushes the buffered bytes, so it must happen before the loader opens the path.
        fclose(f);
        rwkv_v2_loaded m(cut);
        EXPECT_EQ(m.ctx, nullptr);
        EXPECT_EQ(m.err.rfind(c.message, 0), 0u) << m.err;
        // No newline is asked for after the condition, because the last row gives only its
        // beginning.
        EXPECT_NE(m.err.find(": " + c.condition), std::string::npos) << m.err;
    }
}

TEST(RwkvV2Load, HeaderTypesOfQuantizedModelsAndExtraRecordsLoad) {
    // The records stay FP32 while the header names another format. The load succeeds because each
    // record carries its own type, and the header's type does not decide how the data is read.
    for (uint32_t header_type : { 1u, 2u, 5u, 9u }) {
        SCOPED_TRACE(header_type);
        rwkv_v2_loaded m(damaged([&](qv_rwkv_file & f) { f.data_type = header_type; }));
        EXPECT_NE(m.ctx, nullptr) << m.err;
    }

    // a record no parameter names is loaded and takes its room in the pool
    rwkv_v2_loaded plain(qv_rwkv_model(rwkv_v2_config()));
    rwkv_v2_loaded extra(damaged([](qv_rwkv_file & f) {
        qv_rwkv_record r;
        r.key = "extra.weight";
        r.dim_count = 2;
        r.width = 32;
        r.height = 64;
        // Placed among the used records and not at the end, so the loader has to step over it
        // correctly to find the parameters that follow.
        f.records.insert(f.records.begin() + 5, r);
    }));
    ASSERT_NE(plain.ctx, nullptr) << plain.err;
    ASSERT_NE(extra.ctx, nullptr) << extra.err;
    // 32 * 64 floats of 4 bytes are 8192 bytes more than the plain model takes.
    EXPECT_GE(ggml_v2_used_mem(extra.ctx->ctx), ggml_v2_used_mem(plain.ctx->ctx) + 32 * 64 * 4);

    // a later record of a key replaces the earlier one
    std::vector<float> l1(16), l2(16), s(plain.n_state());
    rwkv_v2_loaded twice(damaged([](qv_rwkv_file & f) {
        qv_rwkv_record head = f.records.back();
        // The good head is copied first, then the earlier record is zeroed and the copy appended.
        // If the first record won, the logits would come from a zero matrix and differ from those
        // of the plain model.
        for (uint8_t & b : f.records.back().data) b = 0;
        f.records.push_back(head);
    }));
    ASSERT_NE(twice.ctx, nullptr) << twice.err;
    // Both models start from a null input state, so s is only written here and can be shared by
    // the two calls.
    ASSERT_TRUE(rwkv_v2_eval(plain.ctx, 3, nullptr, s.data(), l1.data()));
    ASSERT_TRUE(rwkv_v2_eval(twice.ctx, 3, nullptr, s.data(), l2.data()));
    EXPECT_EQ(l1, l2);
}

TEST(RwkvV2Load, ParametersTheGraphCannotTakeAreRefusedBeforeItIsBuilt) {
    struct {
        const char *                        name;
        std::function<void(qv_rwkv_file &)> damage;
        std::string                         message;
    } cases[] = {
        // more logits than the caller's buffer of n_vocab floats holds
        { "taller head", [](qv_rwkv_file & f) {
              // With 17 rows the model would produce 17 logits for a buffer of 16. The data is
              // resized to match, so the record itself is consistent and only its extents are
              // wrong.
              qv_rwkv_record & r = record(f, "head.weight");
              r.height = 17;
              r.data.resize(32 * 17 * 4);
          },
          "Unexpected extents of parameter head.weight: [32, 17] instead of [32, 16]" },
        { "short mixing vector", [](qv_rwkv_file & f) {
              // 16 floats with 64 bytes of data form a valid record, so the refusal has to come
              // from comparing the extents with the model's width.
              qv_rwkv_record & r = record(f, "blocks.1.att.time_mix_v");
              r.width = 16;
              r.data.resize(16 * 4);
          },
          "Unexpected extents of parameter blocks.1.att.time_mix_v: [16, 1] instead of [32, 1]" },
        { "value matrix of another width", [](qv_rwkv_file & f) {
              // The 64 by 32 matrix is turned to 32 by 64. Both hold 2048 elements, so a check of
              // the size alone would accept it.
              qv_rwkv_record & r = record(f, "blocks.0.ffn.value.weight");
              r.width = 32;
              r.height = 64;
          },
          "Unexpected extents of parameter blocks.0.ffn.value.weight: [32, 64] instead of [64, 32]" },
        { "half-precision vector", [](qv_rwkv_file & f) {
              // Two bytes per element keep the record whole and its extents right, which leaves
              // the type as the reason for the refusal.
              qv_rwkv_record & r = record(f, "blocks.0.ln1.bias");
              r.data_type = QV_RWKV_FP16;
              r.data.resize(32 * 2);
          },
          "Parameter blocks.0.ln1.bias of type f16 cannot be evaluated here" },
        { "partial block", [](qv_rwkv_file & f) {
              // 24 * 32 = 768 values would make 24 whole blocks in total, so the check has to look
              // at each row: a row of 24 does not fill one block of 32.
              qv_rwkv_record & r = record(f, "blocks.0.att.key.weight");
              r.data_type = QV_RWKV_Q8_0;
              r.width = 24;
              r.height = 32;
              r.data.clear();
          },
          "Unsupported parameter extents [24, 32] of data type 9 (rows of whole blocks of 32)" },
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.name);
        rwkv_v2_loaded m(damaged(c.damage));
        EXPECT_EQ(m.ctx, nullptr);
        // The newline makes the expected text the complete first line of the output, not just its
        // beginning.
        EXPECT_EQ(m.err.rfind(c.message + "\n", 0), 0u) << m.err;
    }
}

TEST(RwkvV2Load, AGraphBeyondTheNodeLimitIsRefused) {
    // 69 nodes per layer and 8 besides: 59 layers are the most the library's
    // 4096 nodes hold
    qv_rwkv_model_config cfg = rwkv_v2_config(60);
    // The default is twice n_embed. The smaller key size only shrinks the two files; the node
    // count depends on the number of layers.
    cfg.ffn_key_size = 32;
    rwkv_v2_loaded m(qv_rwkv_model(cfg));
    EXPECT_EQ(m.ctx, nullptr);
    // 69 * 60 + 8 = 4148 nodes, 52 over the limit.
    EXPECT_EQ(m.err.rfind("The graph of 60 layers has 4148 nodes and ", 0), 0u) << m.err;
    EXPECT_NE(m.err.find("more than the 4096 the library allows\n"), std::string::npos) << m.err;

    cfg.n_layer = 59;
    rwkv_v2_loaded fits(qv_rwkv_model(cfg));
    ASSERT_NE(fits.ctx, nullptr) << fits.err;
    // 69 * 59 + 8 = 4079, which leaves 17 nodes to spare. One more node per layer would bring this
    // model to 4138 and past the limit, so a change to the graph must revisit both numbers here.
    EXPECT_EQ(fits.ctx->graph->n_nodes, 4079);
    std::vector<float> state(fits.n_state()), logits(fits.n_logits());
    EXPECT_TRUE(rwkv_v2_eval(fits.ctx, 2, nullptr, state.data(), logits.data()));
}

// A FIFO would keep the open waiting for a writer; a pipe, a FIFO with a
// writer and a directory have no size to size the pool with. The loader and
// the quantizer refuse each at once, with the path and the reason.
TEST(RwkvV2Load, PathsThatAreNotRegularFilesAreRefusedAtOnce) {
    const std::string out = qv_temp_path("rwkv-v2-special-q.bin");
    struct reader {
        const char * name;
        std::function<bool(const std::string &)> read; // true when it succeeded
        const char * message;                          // %PATH% for the path
    };
    // The two readers share the checks below. Each returns true for a call that went through,
    // which is the failure this test looks for.
    const std::vector<reader> readers = {
        { "loader", [](const std::string & path) { return rwkv_v2_init_from_file(path.c_str(), 1) != nullptr; },
          "File %PATH% is not a regular file" },
        { "quantizer input",
          [&out](const std::string & path) {
              // A refused call that still leaves bytes in the output counts as a success here, so
              // it fails the test as well.
              return rwkv_v2_quantize_model_file(path.c_str(), out.c_str(), "Q8_0") || qv_file_size(out) != 0;
          },
          "Input %PATH% is not a regular file" },
    };
    // The bytes of a good model, so the content gives no reason to refuse and only the kind of
    // path does.
    const std::vector<uint8_t> bytes = qv_rwkv_file_bytes(qv_rwkv_model(rwkv_v2_config()));
    for (const reader & r : readers) {
        for (const qv_nonregular_path & p : qv_nonregular_paths()) {
            SCOPED_TRACE(std::string(r.name) + " from " + p.name);
            // The reader's result is turned into the child's exit code: 1 when the path was
            // accepted, 0 when it was refused. A child that does not exit by itself fails on
            // got.exited.
            const qv_child_outcome got =
                qv_run_on_nonregular_path(p.kind, bytes, [&r](const std::string & path) { return r.read(path) ? 1 : 0; });
            EXPECT_TRUE(got.exited && got.code == 0) << got.describe();
            std::string message = r.message;
            // 6 is the length of the placeholder. The real path is known only once the run has
            // returned it in got.path.
            message.replace(message.find("%PATH%"), 6, got.path);
            // Other text may come before the report in the child's output, while expect_report
            // wants the message at the very start, so the output is cut at the message first.
            const size_t at = got.output.find(message + "\n");
            EXPECT_NE(at, std::string::npos) << got.describe();
            if (at != std::string::npos) {
                expect_report(got.output.substr(at), message, "opened.status != GGML_FILE_NOT_REGULAR");
            }
        }
    }
}
