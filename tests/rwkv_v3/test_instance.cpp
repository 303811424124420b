// Loading RWKV model files into an instance: binding, the dry-run sizing of
// its tensor context, and the refusal of damaged files with their bits.

#include "rwkv_v3-context.h"
#include "rwkv_v3-instance.h"
#include "rwkv-fixtures.h"
#include "rwkv-writer.h"
#include "nonregular-paths.h"
#include "temp-files.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

// Writes the described file to disk and loads it through rwkv_run, which hands back the result,
// the error bits and the report as one outcome. The model then comes from real file bytes, so the
// tests below exercise reading as well as binding.
rwkv_outcome load(const qv_rwkv_file & f, rwkv_instance & instance, std::string * path_out = NULL) {
    const std::string path = qv_temp_path("model.bin");
    qv_write_rwkv_file(path, f);
    if (path_out) *path_out = path;
    return rwkv_run([&] { return rwkv_instance_from_file(path.c_str(), instance); });
}

// A missing key is a non-fatal failure, so the function still has to return something: it falls
// back to record 0 rather than index with a negative number. The list must therefore not be empty.
// The result refers into f.records, and a push_back can invalidate it; tests that add records take
// a copy first.
qv_rwkv_record & rec(qv_rwkv_file & f, const std::string & key) {
    const int i = qv_rwkv_find(f, key);
    EXPECT_GE(i, 0) << key;
    return f.records[i < 0 ? 0 : i];
}

// Gives a record a new shape while keeping the file itself well formed. The dimension count
// follows from the height: 32 x 1 becomes a one-dimensional record, 32 x 2 a two-dimensional one.
// The old data has to go because its length fits the old shape only.
void reshape(qv_rwkv_file & f, const std::string & key, uint32_t width, uint32_t height) {
    qv_rwkv_record & r = rec(f, key);
    r.width     = width;
    r.height    = height;
    r.dim_count = height == 1 ? 1 : 2;
    r.data.clear(); // the writer's pattern of the new size
}

} // namespace

TEST(RwkvInstance, LoadsEveryParameterByKey) {
    const qv_rwkv_file f = qv_rwkv_model({});
    rwkv_instance      instance;
    const rwkv_outcome out = load(f, instance);
    ASSERT_TRUE(out.ok) << out.err;
    EXPECT_EQ(out.bits, 0u);
    EXPECT_EQ(out.err, "");

    const rwkv_model & m = instance.model;
    EXPECT_EQ(m.header.version, 101u);
    EXPECT_EQ(m.header.n_vocab, 16u);
    EXPECT_EQ(m.header.n_embed, 32u);
    EXPECT_EQ(m.header.n_layer, 2u);
    EXPECT_EQ(instance.ffn_key_size, 64u);
    ASSERT_NE(m.layers, nullptr);

    // Compares one bound tensor with the record of the same key: name, both extents, byte count
    // and contents. The byte count is asserted before memcmp so that the comparison cannot run
    // past the shorter buffer. An ASSERT in here leaves only the lambda, so the remaining
    // parameters are still checked.
    auto expect_param = [&](const std::string & key, const ggml_tensor * t) {
        ASSERT_NE(t, nullptr) << key;
        const qv_rwkv_record & r = f.records[qv_rwkv_find(f, key)];
        EXPECT_EQ(std::string(t->name), key);
        EXPECT_EQ(t->ne[0], r.width) << key;
        EXPECT_EQ(t->ne[1], r.height) << key;
        ASSERT_EQ(ggml_nbytes(t), r.data.size()) << key;
        EXPECT_EQ(memcmp(t->data, r.data.data(), r.data.size()), 0) << key;
    };
    expect_param("emb.weight", m.emb);
    expect_param("blocks.0.ln0.weight", m.ln0_weight);
    expect_param("blocks.0.ln0.bias", m.ln0_bias);
    // The bound of 2 is the n_layer checked above. The loop walks the key table that pairs a name
    // suffix with a member pointer, so a parameter added to that table is covered here without a
    // change to the test.
    for (uint32_t i = 0; i < 2; i++) {
        for (const rwkv_layer_key & k : rwkv_layer_keys) {
            expect_param("blocks." + std::to_string(i) + "." + k.suffix, m.layers[i].*k.member);
        }
    }
    expect_param("ln_out.weight", m.ln_out_weight);
    expect_param("ln_out.bias", m.ln_out_bias);
    expect_param("head.weight", m.head);
}

TEST(RwkvInstance, LoadsEachVersionWithItsTypes) {
    const struct {
        uint32_t version, type;
    } cases[] = { { 100, QV_RWKV_FP32 }, { 100, QV_RWKV_FP16 }, { 101, QV_RWKV_FP16 }, { 101, QV_RWKV_Q8_0 },
                  { 101, QV_RWKV_Q4_0 }, { 101, QV_RWKV_Q5_1 } };
    // The matrix type is read from the head, which has the type chosen in the configuration. The
    // layer norm is expected to stay F32 in each case, even where the matrices are quantized.
    for (const auto & c : cases) {
        qv_rwkv_model_config cfg;
        cfg.version     = c.version;
        cfg.matrix_type = c.type;
        rwkv_instance      instance;
        const rwkv_outcome out = load(qv_rwkv_model(cfg), instance);
        EXPECT_TRUE(out.ok) << c.version << " " << rwkv_type_to_string[c.type] << ": " << out.err;
        // This must be fatal: the next line reads through the head pointer, which is null when the
        // load above failed.
        ASSERT_NE(instance.model.head, nullptr);
        EXPECT_EQ(instance.model.head->type, rwkv_type_to_ggml[c.type]);
        EXPECT_EQ(instance.model.ln0_weight->type, GGML_TYPE_F32);
    }
}

TEST(RwkvInstance, DryRunCountsRecordsAndRoundedData) {
    const uint64_t R = rwkv_tensor_record_size();
    EXPECT_EQ(R, sizeof(struct ggml_tensor));
    EXPECT_EQ(rwkv_object_header_size(), sizeof(struct ggml_object));

    rwkv_future_ctx future;
    // Declaring a tensor only describes it. Its size is 7 * 2 values of 2 bytes, 28 in all, and
    // the object count stays 0 until something is allocated.
    const rwkv_future_tensor declared = future.declare(GGML_TYPE_F16, 7, 2);
    EXPECT_EQ(declared.size(), 28u);
    EXPECT_EQ(future.object_count, 0u);

    // Data sizes are rounded up to 16 bytes, so 60 counts as 64 in scratch. The Q8_0 tensor has 64
    // * 3 / 32 = 6 blocks of 34 bytes, 204 in all, which counts as 208. Passing false moves those
    // bytes from the scratch total to the record total, next to the two tensor records.
    future.alloc(GGML_TYPE_F32, 5, 3);               // 60 bytes of data, in scratch
    future.alloc(GGML_TYPE_Q8_0, 64, 3, false);      // 204 bytes, in the pool
    EXPECT_EQ(future.object_count, 2u);
    EXPECT_EQ(future.scratch_bytes, 64u);
    EXPECT_EQ(future.record_bytes, 2 * R + 208);

    // The expected sums below list their terms in the order of these four calls. Together they
    // come to 9 objects and 9 * R + 272 record bytes. Scratch grows by 32, which is the declared
    // tensor's 28 bytes rounded up to 16.
    future.add_in_place();
    future.add_view();
    future.add_set_1d_inplace();
    future.add_custom(declared);
    EXPECT_EQ(future.object_count, 2u + 1 + 2 + 2 + 2);
    EXPECT_EQ(future.record_bytes, 2 * R + 208 + R + (2 * R + 16) + (2 * R + 32) + (2 * R + 16));
    EXPECT_EQ(future.scratch_bytes, 64u + 32);
}

TEST(RwkvInstance, ParametersLiveInTheScratchOfTheSizedContext) {
    const qv_rwkv_file f = qv_rwkv_model({});
    rwkv_instance      instance;
    ASSERT_TRUE(load(f, instance).ok);

    // Two totals are kept: the plain sum of the data sizes, and the sum with each size rounded up
    // to 16, so that 60 would count as 64. The first is compared with what was used, the second
    // bounds where the data may lie.
    uint64_t data = 0, padded = 0;
    for (const qv_rwkv_record & r : f.records) {
        data += r.data.size();
        padded += (r.data.size() + 15) / 16 * 16;
    }
    const uint64_t records = f.records.size();
    ggml_context * ctx     = instance.ctx.ctx;
    // The pool is sized from the number of records alone: one tensor record and one object header
    // for each, plus the fixed reserve. The size of the parameter data does not enter, so a large
    // model needs no larger pool than a small one with as many records.
    EXPECT_EQ(ggml_get_mem_size(ctx), records * (rwkv_tensor_record_size() + rwkv_object_header_size()) + RWKV_POOL_RESERVE);
    // the pool holds the records only; every byte of data went to the scratch buffer
    EXPECT_EQ(ggml_used_mem(ctx), records * ggml_tensor_overhead());
    const uint8_t * scratch = instance.ctx.scratch.get();
    // The head is the last record of the fixture, so its data start must lie before the end of the
    // rounded total plus the reserve.
    EXPECT_GE((const uint8_t *) instance.model.emb->data, scratch);
    EXPECT_LT((const uint8_t *) instance.model.head->data, scratch + padded + RWKV_SCRATCH_RESERVE);
    const ggml_scratch none = { 0, 0, NULL };
    // ggml_set_scratch returns how many bytes of the previous scratch buffer were in use.
    // Replacing it with an empty one therefore reads the counter, which must equal the summed
    // record data. It also detaches the buffer from the context, so it comes last.
    EXPECT_EQ(ggml_set_scratch(ctx, none), data);
}

TEST(RwkvInstance, RepeatedAndExtraRecords) {
    qv_rwkv_file f = qv_rwkv_model({});
    // A copy, not a reference, because the push_back below may move the records. The copy's bytes
    // become the ramp 0, 1, 2 and so on, which lets the memcmp at the end tell the later record
    // from the earlier one: the later one has to win.
    qv_rwkv_record again = rec(f, "ln_out.bias");
    for (size_t i = 0; i < again.data.size(); i++) {
        again.data[i] = (uint8_t) i;
    }
    f.records.push_back(again);
    qv_rwkv_record extra = rec(f, "ln_out.weight");
    extra.key = "unused.extra";
    f.records.push_back(extra);
    // a later record of block 0's ffn key does not change the model's size
    qv_rwkv_record other_ffn = rec(f, "blocks.0.ffn.key.weight");
    // The record keeps the shape of an ffn key but has a name that no parameter uses, so it must
    // not be mistaken for the source of ffn_key_size.
    other_ffn.key = "blocks.1.unrelated";
    f.records.push_back(other_ffn);

    rwkv_instance      instance;
    const rwkv_outcome out = load(f, instance);
    ASSERT_TRUE(out.ok) << out.err;
    EXPECT_EQ(memcmp(instance.model.ln_out_bias->data, again.data.data(), again.data.size()), 0);
    // A record that no model member refers to is still a named tensor in the context, so it also
    // takes up room in the sizing.
    EXPECT_NE(ggml_get_tensor(instance.ctx.ctx, "unused.extra"), nullptr);
    EXPECT_EQ(instance.ffn_key_size, 64u);
}

TEST(RwkvInstance, DamagedFilesAreRefused) {
    // Each row damages a good file in one way and gives the exact bits and a piece of the report.
    // Among these rows, a low byte of 0x08 goes with a wrong type, 0x0A with a wrong number of
    // dimensions, 0x0B with a wrong size and 0x0E with a missing parameter. Rows with 0x2xx are
    // refused on the header, rows with 0x4xx on a record or parameter.
    const struct {
        const char * what;
        std::function<void(qv_rwkv_file &)> damage;
        uint32_t     bits;
        const char * message; // contained in the report
    } cases[] = {
        { "wrong magic", [](qv_rwkv_file & f) { f.magic = 0x67676d6c; }, 0x206, "Invalid file header" },
        { "quantized version 100", [](qv_rwkv_file & f) { f.version = 100; f.data_type = QV_RWKV_Q8_0; }, 0x208,
          "created with an old version" },
        { "removed record type", [](qv_rwkv_file & f) { rec(f, "ln_out.bias").data_type = QV_RWKV_Q4_1_O; }, 0x408,
          "Tensor data type (Q4_1_O) is no longer supported" },
        { "empty key", [](qv_rwkv_file & f) { rec(f, "blocks.1.ln1.bias").key = ""; }, 0x400,
          "Failed to read tensor name" },
        { "key longer than the file", [](qv_rwkv_file & f) { rec(f, "head.weight").key_length = 0x7FFFFFFF; }, 0x404,
          "Invalid tensor header" },
        { "last record cut short", [](qv_rwkv_file & f) { f.records.back().data.resize(f.records.back().data.size() - 1); },
          0x404, "run past the end of the file" },
        { "record without data", [](qv_rwkv_file & f) {
              // A width of 0 leaves the record with no data bytes. It is inserted in front of
              // other records, so plenty of file follows it and the refusal cannot come from
              // reaching the end.
              qv_rwkv_record r = f.records.back(); r.key = "empty"; r.width = 0; r.data.clear();
              f.records.insert(f.records.begin() + 3, r); },
          0x404, "Failed to read tensor data from empty\n" },
        { "no ffn key of block 0", [](qv_rwkv_file & f) { rec(f, "blocks.0.ffn.key.weight").key = "blocks.0.ffn.key.weigh"; },
          0x40E, "Model is missing parameter blocks.0.ffn.key.weight\n" },
        { "no head", [](qv_rwkv_file & f) { f.records.pop_back(); }, 0x40E, "Model parameter head.weight not found\n" },
        { "block 1 incomplete", [](qv_rwkv_file & f) { rec(f, "blocks.1.att.time_decay").key = "x"; }, 0x40E,
          "Model parameter blocks.1.att.time_decay not found\n" },
        { "block count beyond the records", [](qv_rwkv_file & f) { f.n_layer = 0xFFFFFFFFu; }, 0x40E,
          "Model parameter blocks.2.ln1.weight not found\n" },
        { "no blocks", [](qv_rwkv_file & f) { f.n_layer = 0; }, 0x20B, "Model has no layers (n_layer is 0)\n" },
        { "matrix rows of part of a block", [](qv_rwkv_file & f) {
              // A row of 48 values is one block of 32 and half of another. The message shows that
              // the block rule is applied before the shape is compared with the model, which would
              // have reported unexpected dimensions instead.
              qv_rwkv_record & r = rec(f, "blocks.1.att.value.weight");
              r.data_type = QV_RWKV_Q5_1, r.width = 48, r.data.clear(); },
          0x40B, "Tensor width 48 is not a multiple of the block size 32 of Q5_1" },
        { "embedding of one dimension", [](qv_rwkv_file & f) { reshape(f, "emb.weight", 32 * 16, 1); }, 0x40A,
          "Unexpected dimension count of embedding matrix 1\n" },
        { "embedding width", [](qv_rwkv_file & f) { reshape(f, "emb.weight", 16, 32); }, 0x40B,
          "Unexpected dimension of embedding matrix 16\n" },
        { "embedding height", [](qv_rwkv_file & f) { reshape(f, "emb.weight", 32, 17); }, 0x40B,
          "Unexpected dimension of embedding matrix 17\n" },
        { "ln0 as a matrix", [](qv_rwkv_file & f) { reshape(f, "blocks.0.ln0.bias", 32, 2); }, 0x40A,
          "Unexpected dimension count of blocks.0.ln0.bias 2\n" },
        { "time decay too short", [](qv_rwkv_file & f) { reshape(f, "blocks.1.att.time_decay", 31, 1); }, 0x40B,
          "Unexpected dimensions of blocks.1.att.time_decay: 31 x 1 instead of 32 x 1\n" },
        { "key matrix as a vector", [](qv_rwkv_file & f) { reshape(f, "blocks.0.att.key.weight", 32, 1); }, 0x40A,
          "Unexpected dimension count of blocks.0.att.key.weight 1\n" },
        { "output matrix not square", [](qv_rwkv_file & f) { reshape(f, "blocks.1.att.output.weight", 32, 33); }, 0x40B,
          "Unexpected dimensions of blocks.1.att.output.weight: 32 x 33 instead of 32 x 32\n" },
        { "ffn key of block 1 taller", [](qv_rwkv_file & f) { reshape(f, "blocks.1.ffn.key.weight", 32, 65); }, 0x40B,
          "Unexpected dimensions of blocks.1.ffn.key.weight: 32 x 65 instead of 32 x 64\n" },
        { "ffn value transposed", [](qv_rwkv_file & f) { reshape(f, "blocks.0.ffn.value.weight", 32, 64); }, 0x40B,
          "Unexpected dimensions of blocks.0.ffn.value.weight: 32 x 64 instead of 64 x 32\n" },
        { "head of another vocabulary", [](qv_rwkv_file & f) { reshape(f, "head.weight", 32, 15); }, 0x40B,
          "Unexpected dimensions of head.weight: 32 x 15 instead of 32 x 16\n" },
        { "half-precision layer norm", [](qv_rwkv_file & f) {
              // Clearing the data lets the writer produce the number of bytes that the new type
              // needs. Without that the record's length would disagree with its header, and the
              // file could be refused for a reason other than the type.
              qv_rwkv_record & r = rec(f, "blocks.1.ln2.weight"); r.data_type = QV_RWKV_FP16; r.data.clear(); },
          0x408, "Parameter blocks.1.ln2.weight is of type FP16 instead of FP32\n" },
        { "quantized mixing weights", [](qv_rwkv_file & f) {
              // Same approach as for the layer norm: the data is regenerated for Q8_0, so the type
              // is the only thing wrong with the parameter.
              qv_rwkv_record & r = rec(f, "blocks.0.ffn.time_mix_r"); r.data_type = QV_RWKV_Q8_0; r.data.clear(); },
          0x408, "Parameter blocks.0.ffn.time_mix_r is of type Q8_0 instead of FP32\n" },
        { "ln_out too wide", [](qv_rwkv_file & f) { reshape(f, "ln_out.weight", 64, 1); }, 0x40B,
          "Unexpected dimensions of ln_out.weight: 64 x 1 instead of 32 x 1\n" },
    };
    for (const auto & c : cases) {
        // The model is rebuilt for each row, so damage does not add up from one case to the next.
        qv_rwkv_file f = qv_rwkv_model({});
        c.damage(f);
        rwkv_instance      instance;
        const rwkv_outcome out = load(f, instance);
        EXPECT_FALSE(out.ok) << c.what;
        EXPECT_EQ(out.bits, c.bits) << c.what << ": " << out.err;
        // The message is searched for anywhere in the report, since location lines are written
        // around it. The bits, in contrast, must match exactly.
        EXPECT_NE(out.err.find(c.message), std::string::npos) << c.what << ": " << out.err;
        // Files refused late, such as one whose head has the wrong shape, must leave a new
        // instance just as empty as files refused at the header.
        EXPECT_EQ(instance.ctx.ctx, nullptr) << c.what;
        EXPECT_EQ(instance.model.emb, nullptr) << c.what;
    }
}

TEST(RwkvInstance, MissingParameterIsLocatedThreeTimes) {
    qv_rwkv_file f = qv_rwkv_model({});
    f.records.pop_back();
    rwkv_instance      instance;
    const rwkv_outcome out = load(f, instance);
    // The report gains one location line at each level the failure passes through, three for a
    // parameter that cannot be found. Adding or removing a checked call on that path changes this
    // count.
    EXPECT_EQ(rwkv_location_lines(out.err), 3) << out.err;
    // rfind with position 0 only matches at the very start, so this demands that the message comes
    // first and is followed directly by a location line. The two checks after it look for the
    // failed expressions quoted in such lines.
    EXPECT_EQ(out.err.rfind("Model parameter head.weight not found\notherarch/rwkv_v3/rwkv_v3-instance.cpp:", 0), 0u);
    EXPECT_NE(out.err.find(": tensor\n"), std::string::npos);
    EXPECT_NE(out.err.find(": rwkv_bind_params(model, parameters)\n"), std::string::npos);
}

TEST(RwkvInstance, MissingFileAndQuietFailures) {
    rwkv_instance      instance;
    const std::string  path = qv_temp_path("absent.bin");
    const rwkv_outcome out  = rwkv_run([&] { return rwkv_instance_from_file(path.c_str(), instance); });
    EXPECT_EQ(out.bits, 0x202u);
    EXPECT_EQ(out.err.rfind("Failed to open file " + path + ": No such file or directory\n", 0), 0u) << out.err;
    EXPECT_NE(out.err.find(": file.file\n"), std::string::npos);

    // Switching the printing off must silence the text only: the bits are the same 0x202 as in the
    // first run. The flag is global and shared with the other tests, so it is set back right after
    // the call.
    global_print_errors = false;
    const rwkv_outcome quiet = rwkv_run([&] { return rwkv_instance_from_file(path.c_str(), instance); });
    global_print_errors = true;
    EXPECT_EQ(quiet.bits, 0x202u);
    EXPECT_EQ(quiet.err, "");
}

TEST(RwkvInstance, FailedLoadLeavesTheInstanceAsItWas) {
    rwkv_instance instance;
    ASSERT_TRUE(load(qv_rwkv_model({}), instance).ok);
    // The two pointers are remembered so that the failed load can be checked for identity. Equal
    // contents would not be enough, as callers may hold these pointers.
    ggml_tensor * const emb = instance.model.emb;
    ggml_context * const ctx = instance.ctx.ctx;

    qv_rwkv_file bad = qv_rwkv_model({});
    bad.records.pop_back();
    EXPECT_FALSE(load(bad, instance).ok);
    EXPECT_EQ(instance.model.emb, emb);
    EXPECT_EQ(instance.ctx.ctx, ctx);
    EXPECT_EQ(instance.ffn_key_size, 64u);

    // a second good load replaces everything
    qv_rwkv_model_config cfg;
    // 96 is a multiple of 32 but differs from the first model's 64, so values left over from the
    // first load would show. The ffn value matrix takes its width from this size, which checks a
    // tensor's shape as well as the stored number.
    cfg.ffn_key_size = 96;
    ASSERT_TRUE(load(qv_rwkv_model(cfg), instance).ok);
    EXPECT_EQ(instance.ffn_key_size, 96u);
    EXPECT_EQ(instance.model.layers[1].ffn_value->ne[0], 96);
}

// Any header word of a stranger's file, set to an extreme, is either harmless
// or refused with bits: never a crash, an assertion or a giant allocation.
TEST(RwkvInstance, SurvivesAnyHeaderWordOverwritten) {
    qv_rwkv_model_config cfg;
    // One block is enough to have each kind of layer parameter and keeps the number of files down,
    // since each word is tried with eight values.
    cfg.n_layer = 1;
    const qv_rwkv_file   f = qv_rwkv_model(cfg);
    qv_rwkv_layout       layout;
    const std::vector<uint8_t> bytes = qv_rwkv_file_bytes(f, &layout);

    // These are the offsets of the six words of the file header. The loop then adds the words of
    // the record headers, at the offsets that the writer noted in layout.
    std::vector<size_t> words = { 0, 4, 8, 12, 16, 20 };
    for (size_t i = 0; i < f.records.size(); i++) {
        // A two-dimensional record stores one word more than a vector. Its fifth word lies 16
        // bytes after the start of the record; for a vector that position is already past the
        // header words.
        const size_t n = f.records[i].dim_count == 2 ? 5 : 4;
        for (size_t w = 0; w < n; w++) {
            words.push_back(layout.record_off[i] + 4 * w);
        }
    }

    const std::string path = qv_temp_path("overwritten.bin");
    global_print_errors = false;
    for (size_t at : words) {
        // The values cover small counts and type codes, 31 as one less than the embedding width of
        // 32, both sides of the signed 32-bit limit, and the largest unsigned value, which reads
        // as -1 when signed.
        for (uint32_t value : { 0u, 1u, 2u, 3u, 31u, 0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFFu }) {
            // Starting again from the intact bytes keeps the damage to a single word per file.
            std::vector<uint8_t> damaged = bytes;
            memcpy(&damaged[at], &value, 4);
            FILE * out = fopen(path.c_str(), "wb");
            fwrite(damaged.data(), damaged.size(), 1, out);
            fclose(out);

            // The loader is called directly here, not through rwkv_run, so the bits have to be
            // cleared by hand. Otherwise those of the previous file would break the rule checked
            // below: success exactly when no bit is set.
            global_last_error = 0;
            const auto instance = std::make_shared<rwkv_instance>();
            const bool ok = rwkv_instance_from_file(path.c_str(), *instance);
            EXPECT_EQ(ok, global_last_error == 0) << "word at " << at << " = " << value;
            if (ok) {
                // what loads also makes a context: its sizing reads what the load accepted
                rwkv_context * ctx = rwkv_new_context_impl(instance, 1);
                EXPECT_NE(ctx, nullptr) << "word at " << at << " = " << value;
                rwkv_free(ctx);
            }
        }
    }
    global_print_errors = true;
    global_last_error   = 0;
}

// A FIFO would keep the open waiting for a writer; a pipe, a FIFO with a
// writer and a directory have no size to bound the records with. The loader
// and the quantizer refuse each at once as a file that cannot be measured,
// with the path and the reason.
TEST(RwkvInstance, PathsThatAreNotRegularFilesAreRefusedAtOnce) {
    const std::string out = qv_temp_path("rwkv-special-q.bin");
    struct reader {
        const char * name;
        std::function<bool(const std::string &)> read; // true when it succeeded
        const char * line;                             // the report's message, before its location line
    };
    const std::vector<reader> readers = {
        { "loader", [](const std::string & path) { return rwkv_init_from_file(path.c_str(), 1) != nullptr; },
          "File %PATH% is not a regular file\n" },
        { "quantizer input",
          [&out](const std::string & path) {
              // A run counts as a success if the quantizer says so or if it left any bytes in the
              // output, so a refusal that still wrote something fails the test too.
              return rwkv_quantize_model_file(path.c_str(), out.c_str(), "Q8_0") || qv_file_size(out) != 0;
          },
          "Input %PATH% is not a regular file\n" },
    };
    const std::vector<uint8_t> bytes = qv_rwkv_file_bytes(qv_rwkv_model(qv_rwkv_model_config()));
    for (const reader & r : readers) {
        for (const qv_nonregular_path & p : qv_nonregular_paths()) {
            SCOPED_TRACE(std::string(r.name) + " from " + p.name);
            // The read happens in a child process, whose exit code is the value returned here. A
            // crash then appears as an outcome that did not exit, and the remaining paths are
            // still tried.
            const qv_child_outcome got = qv_run_on_nonregular_path(p.kind, bytes, [&r](const std::string & path) {
                global_last_error = 0;
                const bool ok = r.read(path);
                // The conditional applies to the whole conjunction: the code is 0 only if the read
                // failed and the bits are exactly these two. Any further bit gives 1.
                return !ok && global_last_error == (RWKV_E_FILE | RWKV_E_STAT) ? 0 : 1;
            });
            EXPECT_TRUE(got.exited && got.code == 0) << got.describe();
            // The path is known only once the child has run, so the placeholder, 6 characters
            // long, is replaced here. The search then joins the message to the start of its
            // location line, which proves that nothing stands between them.
            std::string line = r.line;
            line.replace(line.find("%PATH%"), 6, got.path);
            EXPECT_NE(got.output.find(line + "otherarch/rwkv_v3/"), std::string::npos) << got.describe();
            EXPECT_NE(got.output.find(": opened.status != GGML_FILE_NOT_REGULAR\n"), std::string::npos) << got.describe();
        }
    }
}
