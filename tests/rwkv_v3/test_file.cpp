// RWKV model files: the type tables and size rule, the header and record
// readers with their checks, and records written and read back.

#include "rwkv_v3-file.h"
#include "rwkv-fixtures.h"
#include "rwkv-writer.h"
#include "temp-files.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

// Lets a unique_ptr own a FILE. It is not called for a null pointer, so a file that failed to open
// needs no extra care here.
struct file_closer {
    void operator()(FILE * f) const { fclose(f); }
};
typedef std::unique_ptr<FILE, file_closer> file_ptr;

// Puts the bytes in a temporary file and hands back a stream opened for reading at its start. The
// writing stream is closed first, since buffered bytes may not be in the file until then.
file_ptr open_bytes(const std::vector<uint8_t> & bytes) {
    const std::string path = qv_temp_path("rwkv.bin");
    FILE * f = fopen(path.c_str(), "wb");
    if (!bytes.empty()) {
        fwrite(bytes.data(), bytes.size(), 1, f);
    }
    fclose(f);
    return file_ptr(fopen(path.c_str(), "rb"));
}

// A header only file, then records behind it as given.
qv_rwkv_file header_file(uint32_t version, uint32_t data_type) {
    // Small extents and no records. Callers set the magic or add records afterwards when a case
    // needs them.
    qv_rwkv_file f;
    f.version   = version;
    f.data_type = data_type;
    f.n_vocab   = 5;
    f.n_embed   = 4;
    f.n_layer   = 1;
    return f;
}

// Runs the header reader on the bytes of f inside rwkv_run, so the result comes with its error
// bits and printed report. The header is copied out on failure as well.
rwkv_outcome read_file_header(const qv_rwkv_file & f, rwkv_file_header * out = NULL) {
    file_ptr file = open_bytes(qv_rwkv_file_bytes(f));
    return rwkv_run([&] {
        rwkv_file_header h;
        const bool ok = rwkv_fread_file_header(file.get(), h);
        if (out) *out = h;
        return ok;
    });
}

// The bytes of one record after the file header are read with the record header reader.
rwkv_outcome read_record_header(const qv_rwkv_record & r, rwkv_tensor_header * out = NULL, long * pos = NULL) {
    qv_rwkv_file f = header_file(101, 0);
    f.records.push_back(r);
    file_ptr file = open_bytes(qv_rwkv_file_bytes(f));
    // The file header is six 32-bit fields, 24 bytes, so the record starts there. The later tests
    // seek to the same place.
    fseek(file.get(), 24, SEEK_SET);
    return rwkv_run([&] {
        rwkv_tensor_header h;
        // The fill makes a field that the reader leaves unset visible. A one-dimensional record
        // stores no height, so without an explicit 1 from the reader the test would see
        // 0xABABABAB.
        memset(&h, 0xAB, sizeof(h));
        const bool ok = rwkv_fread_tensor_header(file.get(), h);
        if (out) *out = h;
        if (pos) *pos = ftell(file.get()) - 24;
        return ok;
    });
}

// A height of 1 makes the record one-dimensional. The data and key_length are not set here; tests
// that need particular values for them overwrite the fields.
qv_rwkv_record record(const std::string & key, uint32_t type, uint32_t width, uint32_t height = 1) {
    qv_rwkv_record r;
    r.key       = key;
    r.data_type = type;
    r.dim_count = height == 1 ? 1 : 2;
    r.width     = width;
    r.height    = height;
    return r;
}

} // namespace

TEST(RwkvFile, TypeTables) {
    const char * names[] = { "FP32", "FP16", "Q4_0", "Q4_1", "Q4_1_O", "Q4_2", "Q4_3", "Q5_0", "Q5_1", "Q8_0", "unknown" };
    // 20 marks the types with no counterpart in the tensor library: Q4_1_O, Q4_2, Q4_3 and the
    // final unknown entry. The loop includes the index RWKV_TYPE_COUNT, because both tables have
    // that extra entry.
    const int to_ggml[] = { 0, 1, 2, 3, 20, 20, 20, 6, 7, 8, 20 };
    for (int i = 0; i <= RWKV_TYPE_COUNT; i++) {
        EXPECT_STREQ(rwkv_type_to_string[i], names[i]);
        EXPECT_EQ((int) rwkv_type_to_ggml[i], to_ggml[i]) << i;
    }
    // The reverse table is not an exact inverse: 4 and 5 still lead to Q4_2 and Q4_3, although
    // those two lead to 20 in the other direction. From 9 upwards everything is 10, the unknown
    // entry.
    const int from_ggml_low[] = { 0, 1, 2, 3, 5, 6, 7, 8, 9 };
    for (int g = 0; g <= GGML_TYPE_COUNT; g++) {
        EXPECT_EQ((int) rwkv_type_from_ggml[g], g < 9 ? from_ggml_low[g] : 10) << g;
    }

    EXPECT_EQ(rwkv_type_from_string("Q5_1"), RWKV_TYPE_Q5_1);
    EXPECT_EQ(rwkv_type_from_string("FP32"), RWKV_TYPE_FP32);
    // Names are matched with their case, and the unknown entry of the table is no valid name.
    EXPECT_EQ(rwkv_type_from_string("q5_1"), RWKV_TYPE_COUNT);
    EXPECT_EQ(rwkv_type_from_string("unknown"), RWKV_TYPE_COUNT);
}

TEST(RwkvFile, RecordSizeRule) {
    const struct {
        uint32_t type, width, height;
        uint64_t bytes;
    } cases[] = {
        { RWKV_TYPE_Q8_0, 64, 3, 204 },
        { RWKV_TYPE_FP16, 5, 1, 10 },
        { RWKV_TYPE_FP32, 7, 2, 56 },
        { RWKV_TYPE_Q4_0, 32, 2, 36 },
        { RWKV_TYPE_Q5_1, 64, 1, 48 },
        { RWKV_TYPE_Q4_1_O, 32, 1, 0 }, // no tensor-library type: nothing to size
    };
    for (const auto & c : cases) {
        // Quantized rows are counted in blocks of 32 elements. Q8_0 at 64 by 3 is two blocks of 34
        // bytes in each of three rows, 204 in all, while FP32 at 7 by 2 is 14 elements of 4 bytes.
        // The key length of 3 plays no part.
        rwkv_tensor_header h = { c.height == 1 ? 1u : 2u, 3, c.type, c.width, c.height };
        EXPECT_EQ(h.size(), c.bytes) << rwkv_type_to_string[c.type];
    }
}

TEST(RwkvFile, FileHeaderChecks) {
    const struct {
        const char * what;
        uint32_t     magic, version, data_type;
        bool         ok;
        const char * message; // "" for a report of the location line alone
        const char * condition;
    } cases[] = {
        { "ggml magic", 0x67676d6c, 101, 0, false, "", "header.magic == 0x67676d66" },
        { "ggjt magic", 0x67676a74, 101, 0, false, "", "header.magic == 0x67676d66" },
        { "version 102", QV_RWKV_MAGIC, 102, 0, false, "Unsupported file version 102", "rwkv_is_file_version_in_range(header.version)" },
        { "version 99", QV_RWKV_MAGIC, 99, 0, false, "Unsupported file version 99", "rwkv_is_file_version_in_range(header.version)" },
        { "type 10", QV_RWKV_MAGIC, 101, 10, false, "Model data type out of range (10 > 9)", "header.data_type < TYPE_COUNT" },
        { "Q4_2 in 100", QV_RWKV_MAGIC, 100, 5, false,
          "Models in Q4_2 format cannot be loaded anymore because the format was removed.\nYou need to quantize the "
          "model into another format or use an older version of this library.",
          "ggml_type != GGML_TYPE_COUNT" },
        { "Q4_2 in 101", QV_RWKV_MAGIC, 101, 5, false, "Models in Q4_2 format cannot", "ggml_type != GGML_TYPE_COUNT" },
        { "Q4_0 in 100", QV_RWKV_MAGIC, 100, 2, false,
          "The quantized model file in Q4_0 format was created with an old version of this library and can not be "
          "loaded anymore.\nYou need to requantize the model or use an older version of this library.",
          "(!ggml_is_quantized(ggml_type) || header.version == 101)" },
        { "Q4_0 in 101", QV_RWKV_MAGIC, 101, 2, true, "", "" },
        { "FP16 in 100", QV_RWKV_MAGIC, 100, 1, true, "", "" },
        { "Q8_0 in 101", QV_RWKV_MAGIC, 101, 9, true, "", "" },
    };
    for (const auto & c : cases) {
        qv_rwkv_file f = header_file(c.version, c.data_type);
        f.magic = c.magic;
        const rwkv_outcome out = read_file_header(f);
        EXPECT_EQ(out.ok, c.ok) << c.what;
        if (c.ok) {
            EXPECT_EQ(out.bits, 0u) << c.what;
            EXPECT_EQ(out.err, "") << c.what;
            continue;
        }
        // Each refused case is expected to stop at its first wrong field: magic, then version,
        // then data type. The whole bit value is compared, so a category bit added by the reader
        // would fail the test.
        const uint32_t detail = c.magic != QV_RWKV_MAGIC ? RWKV_E_MAGIC : c.version != 100 && c.version != 101 ? RWKV_E_VERSION : RWKV_E_DATA_TYPE;
        EXPECT_EQ(out.bits, detail) << c.what;
        // Calling rfind with position 0 asks whether the report starts with the message. An empty
        // message matches any report, which is why the next check looks for the leading newline
        // and path.
        EXPECT_EQ(out.err.rfind(c.message, 0), 0u) << c.what << ": " << out.err;
        if (c.message[0] == '\0') {
            EXPECT_EQ(out.err.rfind("\notherarch/rwkv_v3/rwkv_v3-file.cpp:", 0), 0u) << out.err;
        }
        EXPECT_NE(out.err.find(std::string(": ") + c.condition + "\n"), std::string::npos) << c.what << ": " << out.err;
        // One location line means the failure was reported once and not again further out.
        EXPECT_EQ(rwkv_location_lines(out.err), 1) << c.what;
    }
}

TEST(RwkvFile, ShortFileHeaderIsAReadFailure) {
    std::vector<uint8_t> bytes = qv_rwkv_file_bytes(header_file(101, 0));
    // One byte short of the 24 the header takes.
    bytes.resize(23);
    file_ptr file = open_bytes(bytes);
    const rwkv_outcome out = rwkv_run([&] {
        rwkv_file_header h;
        return rwkv_fread_file_header(file.get(), h);
    });
    EXPECT_FALSE(out.ok);
    EXPECT_EQ(out.bits, (uint32_t) RWKV_E_READ);
    EXPECT_NE(out.err.find(": rwkv_fread_data(file, sizeof(struct rwkv_file_header), &header)\n"), std::string::npos);
}

TEST(RwkvFile, FileHeaderWrittenAndReadBack) {
    const std::string path = qv_temp_path("header.bin");
    const rwkv_file_header written = { 0x67676d66, 100, 50277, 1024, 24, 1 };
    FILE * out = fopen(path.c_str(), "wb");
    ASSERT_TRUE(rwkv_fwrite_file_header(out, written));
    // Closing flushes the stream; measuring the file before that could give a smaller size.
    fclose(out);
    ASSERT_EQ(qv_file_size(path), 24u);

    FILE * in = fopen(path.c_str(), "rb");
    rwkv_file_header read;
    EXPECT_TRUE(rwkv_fread_file_header(in, read));
    fclose(in);
    // The struct is six 32-bit values without padding, so comparing its memory compares the fields
    // and nothing else.
    EXPECT_EQ(memcmp(&read, &written, sizeof(read)), 0);
}

TEST(RwkvFile, RecordHeaderChecks) {
    qv_rwkv_record three_dims = record("x", RWKV_TYPE_FP32, 4);
    // The record helper yields one or two dimensions, so the third has to be forced in.
    three_dims.dim_count = 3;
    const struct {
        const char *   what;
        qv_rwkv_record r;
        uint32_t       bits;
        const char *   message;
        const char *   condition;
    } cases[] = {
        { "3 dimensions", three_dims, RWKV_E_SHAPE, "Tensor has an invalid shape (3 dimensions)",
          "header.dim_count == 1 || header.dim_count == 2" },
        { "type 10", record("x", 10, 4), RWKV_E_DATA_TYPE, "Tensor data type out of range (10 > 9)",
          "header.data_type < TYPE_COUNT" },
        { "Q4_1_O", record("x", RWKV_TYPE_Q4_1_O, 32), RWKV_E_DATA_TYPE, "Tensor data type (Q4_1_O) is no longer supported",
          "rwkv_type_to_ggml[header.data_type] != GGML_TYPE_COUNT" },
        { "Q8_0 width of part of a block", record("x", RWKV_TYPE_Q8_0, 48, 2), RWKV_E_DIMENSION,
          "Tensor width 48 is not a multiple of the block size 32 of Q8_0",
          "header.width % ggml_blck_size(ggml_type) == 0" },
    };
    for (const auto & c : cases) {
        const rwkv_outcome out = read_record_header(c.r);
        EXPECT_FALSE(out.ok) << c.what;
        EXPECT_EQ(out.bits, c.bits) << c.what;
        EXPECT_EQ(out.err.rfind(c.message, 0), 0u) << c.what << ": " << out.err;
        EXPECT_NE(out.err.find(std::string(": ") + c.condition + "\n"), std::string::npos) << c.what << ": " << out.err;
    }
}

TEST(RwkvFile, RecordHeadersOfOneAndTwoDimensions) {
    rwkv_tensor_header h;
    long               pos = 0;
    ASSERT_TRUE(read_record_header(record("ln1", RWKV_TYPE_FP16, 5), &h, &pos).ok);
    // Four 32-bit fields are read for one dimension and a fifth, the height, for two, hence 16
    // here and 20 below. The reader stops in front of the key.
    EXPECT_EQ(pos, 16);
    EXPECT_EQ(h.dim_count, 1u);
    EXPECT_EQ(h.key_length, 3u);
    EXPECT_EQ(h.width, 5u);
    EXPECT_EQ(h.height, 1u);
    EXPECT_EQ(h.size(), 10u);

    ASSERT_TRUE(read_record_header(record("m", RWKV_TYPE_Q8_0, 64, 3), &h, &pos).ok);
    EXPECT_EQ(pos, 20);
    EXPECT_EQ(h.height, 3u);
    EXPECT_EQ(h.size(), 204u);
}

// Extents and key lengths come from the file: what they claim must be there
// before anything is sized by them.
TEST(RwkvFile, RecordsClaimingMoreThanTheFileHoldsAreRefused) {
    // Four bytes for each of nearly 2^64 elements does not fit in 64 bits, so a size product that
    // wrapped around must not slip past the check.
    qv_rwkv_record huge = record("w", RWKV_TYPE_FP32, 0xFFFFFFFFu, 0xFFFFFFFFu);
    huge.data = { 1, 2, 3, 4 };
    // 4 by 2 floats take 32 bytes, and one is missing.
    qv_rwkv_record cut = record("w", RWKV_TYPE_FP32, 4, 2);
    cut.data = std::vector<uint8_t>(31, 0);
    // The key is one character long, but its length field claims almost 4 GiB.
    qv_rwkv_record long_key = record("w", RWKV_TYPE_FP32, 1);
    long_key.key_length = 0xFFFFFFF0u;
    for (const qv_rwkv_record & r : { huge, cut, long_key }) {
        const rwkv_outcome out = read_record_header(r);
        EXPECT_FALSE(out.ok);
        EXPECT_EQ(out.bits, (uint32_t) RWKV_E_READ);
        EXPECT_NE(out.err.find("run past the end of the file"), std::string::npos) << out.err;
    }
    // exactly the bytes it needs is fine
    qv_rwkv_record exact = record("w", RWKV_TYPE_FP32, 4, 2);
    EXPECT_TRUE(read_record_header(exact).ok);
}

TEST(RwkvFile, KeyReadsAreBoundedAndNeverEmpty) {
    file_ptr file = open_bytes({ 'a', 'b', 'c' });
    std::string text = "before";
    // Only three bytes exist, so a request for four is refused. The refusals also leave the read
    // position alone, or the read of three further down could not return the whole text.
    EXPECT_FALSE(rwkv_fread_string(file.get(), 4, text));
    EXPECT_EQ(text, "before"); // refused before resizing
    EXPECT_FALSE(rwkv_fread_string(file.get(), 0, text));
    EXPECT_TRUE(rwkv_fread_string(file.get(), 3, text));
    EXPECT_EQ(text, "abc");

    uint8_t byte = 0;
    EXPECT_FALSE(rwkv_fread_data(file.get(), 0, &byte));
    EXPECT_FALSE(rwkv_fwrite_string(stdout, ""));
}

TEST(RwkvFile, RecordsWrittenAndReadBack) {
    qv_rwkv_file f = qv_rwkv_model({});
    // Leaves four records, the last of which becomes a Q8_0 one whose 204 bytes are three rows of
    // two 34-byte blocks.
    f.records.resize(4);
    f.records[3]            = record("blocks.0.att.key.weight", RWKV_TYPE_Q8_0, 64, 3);
    f.records[3].data.assign(204, 0x5A);

    const std::string path = qv_temp_path("records.bin");
    {
        FILE * out = fopen(path.c_str(), "wb");
        const rwkv_file_header header = { f.magic, f.version, f.n_vocab, f.n_embed, f.n_layer, f.data_type };
        ASSERT_TRUE(rwkv_fwrite_file_header(out, header));
        for (const qv_rwkv_record & r : f.records) {
            rwkv_tensor t;
            t.header = { r.dim_count, (uint32_t) r.key.size(), r.data_type, r.width, r.height };
            t.name   = r.key;
            t.data   = (void *) r.data.data();
            ASSERT_TRUE(rwkv_fwrite_tensor(out, t));
        }
        fclose(out);
    }
    // byte for byte what the test writer makes of the same records
    EXPECT_EQ(qv_file_bytes(path), qv_rwkv_file_bytes(f));

    FILE * in = fopen(path.c_str(), "rb");
    rwkv_file_header header;
    ASSERT_TRUE(rwkv_fread_file_header(in, header));
    for (size_t i = 0; i < f.records.size(); i++) {
        const qv_rwkv_record & r = f.records[i];
        rwkv_tensor t;
        if (i == 1) {
            // without a buffer the data are passed over and the next record follows
            ASSERT_TRUE(rwkv_fread_tensor(in, t, NULL));
            EXPECT_EQ(t.data, nullptr);
        } else {
            // The reader is given no buffer size, so the caller must provide room for all the data
            // of the record.
            std::vector<uint8_t> buffer(r.data.size());
            ASSERT_TRUE(rwkv_fread_tensor(in, t, buffer.data()));
            EXPECT_EQ(buffer, r.data) << r.key;
        }
        EXPECT_EQ(t.name, r.key);
        EXPECT_EQ(t.header.dim_count, r.dim_count);
        EXPECT_EQ(t.header.width, r.width);
        EXPECT_EQ(t.header.height, r.height);
        EXPECT_EQ(t.header.data_type, r.data_type);
    }
    // The last read has to end at the end of the file, so no bytes are left over.
    EXPECT_EQ(ftell(in), (long) qv_file_size(path));
    fclose(in);
}

TEST(RwkvFile, HeaderAndSkipPassesKeyAndData) {
    qv_rwkv_file f = header_file(101, 0);
    f.records = { record("first", RWKV_TYPE_FP16, 6, 2), record("second", RWKV_TYPE_FP32, 3) };
    qv_rwkv_layout layout;
    file_ptr file = open_bytes(qv_rwkv_file_bytes(f, &layout));
    fseek(file.get(), 24, SEEK_SET);
    rwkv_tensor_header h;
    ASSERT_TRUE(rwkv_fread_tensor_header_and_skip(file.get(), h));
    // The first record takes 20 header bytes, 5 of key and 24 of data, so the second starts at 24
    // + 49 = 73. That one takes 16 + 6 + 12 = 34, which puts the end at 107.
    EXPECT_EQ(ftell(file.get()), (long) layout.record_off[1]);
    ASSERT_TRUE(rwkv_fread_tensor_header_and_skip(file.get(), h));
    EXPECT_EQ(ftell(file.get()), (long) layout.size);
}

TEST(RwkvFile, RecordsReadIntoTensors) {
    qv_rwkv_file f = header_file(101, 0);
    f.records = { record("blocks.0.att.key.weight", RWKV_TYPE_Q8_0, 64, 3), record("ln", RWKV_TYPE_FP32, 3),
                  record(std::string(80, 'k'), RWKV_TYPE_FP16, 4) };
    qv_rwkv_layout layout;
    const std::vector<uint8_t> bytes = qv_rwkv_file_bytes(f, &layout);
    file_ptr file = open_bytes(bytes);
    fseek(file.get(), 24, SEEK_SET);

    // The last field is false so that the context also allocates the tensors' data, which the
    // memcmp below reads.
    ggml_init_params params = { 16 * 1024 * 1024, NULL, false };
    ggml_context * ctx = ggml_init(params);
    for (size_t i = 0; i < f.records.size(); i++) {
        std::string   name;
        ggml_tensor * t = NULL;
        ASSERT_TRUE(rwkv_fread_ggml_tensor(file.get(), ctx, name, t));
        EXPECT_EQ(name, f.records[i].key);
        // A tensor's own name field holds 63 characters and a terminator, so the 80-character key
        // is cut there while name keeps all of it.
        EXPECT_EQ(std::string(t->name), f.records[i].key.substr(0, 63));
        EXPECT_EQ(t->type, rwkv_type_to_ggml[f.records[i].data_type]);
        EXPECT_EQ(ggml_n_dims(t), (int) f.records[i].dim_count);
        EXPECT_EQ(t->ne[0], f.records[i].width);
        EXPECT_EQ(t->ne[1], f.records[i].height);
        EXPECT_EQ(memcmp(t->data, bytes.data() + layout.data_off[i], ggml_nbytes(t)), 0);
    }
    ggml_free(ctx);
}

TEST(RwkvFile, RecordReadFailures) {
    // One context serves all the cases; a tensor made before a failure stays in it until
    // ggml_free.
    ggml_init_params params = { 1024 * 1024, NULL, false };
    ggml_context * ctx = ggml_init(params);

    // an empty key
    {
        qv_rwkv_file f = header_file(101, 0);
        // The record header itself is accepted; the failure comes from the key read, which refuses
        // a length of 0.
        qv_rwkv_record r = record("", RWKV_TYPE_FP32, 2);
        f.records = { r };
        file_ptr file = open_bytes(qv_rwkv_file_bytes(f));
        fseek(file.get(), 24, SEEK_SET);
        const rwkv_outcome out = rwkv_run([&] {
            std::string name;
            ggml_tensor * t = NULL;
            return rwkv_fread_ggml_tensor(file.get(), ctx, name, t);
        });
        EXPECT_FALSE(out.ok);
        EXPECT_EQ(out.bits, (uint32_t) RWKV_E_READ);
        EXPECT_EQ(out.err.rfind("Failed to read tensor name\n", 0), 0u) << out.err;
        EXPECT_NE(out.err.find(": rwkv_fread_string(file, header.key_length, name)\n"), std::string::npos);
    }
    // data cut short under a header read earlier: the tensor is made, its data read fails
    {
        qv_rwkv_file f = header_file(101, 0);
        qv_rwkv_record r = record("cut", RWKV_TYPE_FP32, 2);
        r.data = { 1, 2, 3 };
        f.records = { r };
        file_ptr file = open_bytes(qv_rwkv_file_bytes(f));
        // Skips the file header and the 16 bytes of the record header, landing on the key. The
        // header is given by hand instead, because the header reader would refuse this record: it
        // needs 8 data bytes and only 3 exist.
        fseek(file.get(), 24 + 16, SEEK_SET);
        const rwkv_tensor_header h = { 1, 3, RWKV_TYPE_FP32, 2, 1 };
        ggml_tensor * t = NULL;
        const rwkv_outcome out = rwkv_run([&] {
            std::string name;
            return rwkv_fread_ggml_tensor_data(file.get(), h, ctx, name, t);
        });
        EXPECT_FALSE(out.ok);
        // The tensor pointer is set even though the call failed, so callers have to go by the
        // result and not by the pointer.
        EXPECT_NE(t, nullptr);
        EXPECT_EQ(out.bits, (uint32_t) RWKV_E_READ);
        EXPECT_EQ(out.err.rfind("Failed to read tensor data from cut\n", 0), 0u) << out.err;
    }
    // a header that never came through the checks, naming a removed type
    {
        file_ptr file = open_bytes({ 'k', 0, 0, 0, 0 });
        const rwkv_tensor_header h = { 1, 1, RWKV_TYPE_Q4_2, 32, 1 };
        const rwkv_outcome out = rwkv_run([&] {
            std::string name;
            ggml_tensor * t = NULL;
            return rwkv_fread_ggml_tensor_data(file.get(), h, ctx, name, t);
        });
        // The message names k, so the key is read before the type is turned down.
        EXPECT_EQ(out.bits, (uint32_t) RWKV_E_UNSUPPORTED);
        EXPECT_EQ(out.err.rfind("Unsupported tensor data type Q4_2 from k\n", 0), 0u) << out.err;
    }
    // a bad record header under the whole-record reader
    {
        qv_rwkv_file f = header_file(101, 0);
        f.records = { record("x", RWKV_TYPE_Q4_3, 32) };
        file_ptr file = open_bytes(qv_rwkv_file_bytes(f));
        fseek(file.get(), 24, SEEK_SET);
        const rwkv_outcome out = rwkv_run([&] {
            std::string name;
            ggml_tensor * t = NULL;
            return rwkv_fread_ggml_tensor(file.get(), ctx, name, t);
        });
        EXPECT_EQ(out.bits, (uint32_t) RWKV_E_DATA_TYPE);
        EXPECT_NE(out.err.find("Tensor data type (Q4_3) is no longer supported"), std::string::npos);
        // Both the header reader and the record reader around it print, but the bits still hold
        // just the detail set by the inner one.
        EXPECT_NE(out.err.find("Invalid tensor header\notherarch/rwkv_v3/rwkv_v3-file.cpp:"), std::string::npos);
    }
    ggml_free(ctx);
}

TEST(RwkvFile, WriteFailuresCarryTheWriteBit) {
    const std::string path = qv_temp_path("readonly.bin");
    // The file has to exist, or opening it for reading would give no stream to write to.
    qv_write_rwkv_file(path, header_file(101, 0));
    FILE * f = fopen(path.c_str(), "rb"); // writes to a read-only stream fail
    const rwkv_file_header header = { 0x67676d66, 101, 1, 1, 1, 0 };
    const rwkv_outcome file_header = rwkv_run([&] { return rwkv_fwrite_file_header(f, header); });
    EXPECT_FALSE(file_header.ok);
    EXPECT_EQ(file_header.bits, (uint32_t) RWKV_E_WRITE);
    EXPECT_NE(file_header.err.find(": rwkv_fwrite_data(file, &header, sizeof(struct rwkv_file_header))\n"), std::string::npos);

    const rwkv_tensor_header th = { 1, 1, 0, 1, 1 };
    const rwkv_outcome record_header = rwkv_run([&] { return rwkv_fwrite_tensor_header(f, th); });
    EXPECT_EQ(record_header.bits, (uint32_t) RWKV_E_WRITE);
    fclose(f);
}
