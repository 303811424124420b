// Reading GGML-family LLaMA files: headers of every container, hyper-
// parameters, vocabulary and the tensor table, and the refusal of cut-short
// and damaged files.

#include "llama_v3-loader.h"
#include "ggml-llama-writer.h"
#include "model-factory.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

// Tests that cover the formats loop over this list, so a new container is exercised only once it
// stands here; without a case in container_name its traces would read "?".
const qv_ggml_container k_containers[] = { QV_GGML, QV_GGMF_V1, QV_GGJT_V1, QV_GGJT_V2, QV_GGJT_V3 };

const char * container_name(qv_ggml_container c) {
    switch (c) {
        case QV_GGML:    return "ggml";
        case QV_GGMF_V1: return "ggmf v1";
        case QV_GGJT_V1: return "ggjt v1";
        case QV_GGJT_V2: return "ggjt v2";
        case QV_GGJT_V3: return "ggjt v3";
    }
    return "?";
}

// Turns a throw into a comparable string. The text "(no error)" stands for a normal return, so a
// test that expects a refusal fails visibly when nothing is thrown. An exception not derived from
// std::exception passes through to the test framework.
std::string error_of(const std::function<void()> & f) {
    try {
        f();
    } catch (const std::exception & e) {
        return e.what();
    }
    return "(no error)";
}

std::string write_file(const qv_ggml_file & file, qv_ggml_layout * layout = nullptr) {
    const std::string path = qv_temp_path("v3-model.bin");
    // EXPECT rather than ASSERT, because a fatal gtest assertion cannot be used in a function that
    // returns a value. After a failed write the path is still returned and the caller goes on.
    EXPECT_TRUE(qv_write_ggml_file(path, file, layout));
    return path;
}

std::string load_error(const std::string & path) {
    // The loader reads headers, vocabulary and tensor table in its constructor, so building it is
    // enough to bring out a refusal; it is destroyed again before the text is returned.
    return error_of([&] { llama_v3_model_loader ml(path, false); });
}

// A few tokens and two small tensors whose data sizes are not multiples of 16.
qv_ggml_file tiny_file(qv_ggml_container c) {
    qv_ggml_file f;
    f.container       = c;
    // The count is set by hand and must match the entries in vocab below; a test that adds a token
    // has to raise it too, since the reader goes by the count.
    f.hparams.n_vocab = 3;
    f.vocab           = { { "a", -1.0f }, { "bc", -2.5f }, { "", 0.25f } };
    // Three F32 values take 12 bytes and four F16 values take 8.
    f.tensors         = { { "t1", GGML_TYPE_F32, { 3 }, {} }, { "t2.weight", GGML_TYPE_F16, { 2, 2 }, {} } };
    return f;
}

void quiet_log() {
    // A callback that does nothing is needed for silence, because a null callback brings back the
    // default writer to stderr. The setting is global and stays in force after the test that made
    // it.
    llama_v3_log_set([](enum llama_v3_log_level, const char *, void *) {}, nullptr);
}

} // namespace

TEST(LlamaV3FileLoader, ReadsEveryContainer) {
    quiet_log();
    for (qv_ggml_container c : k_containers) {
        SCOPED_TRACE(container_name(c));
        qv_ggml_model_config cfg;
        cfg.container      = c;
        // In order: vocabulary size, n_embd, n_mult, n_head, n_layer, n_rot and ftype, as the
        // checks below read them back. The 0 for the vocabulary size is filled in when the model
        // is built, and ftype 2 is mostly Q4_0.
        cfg.hparams        = { 0, 32, 16, 4, 1, 8, 2 };
        cfg.n_extra_tokens = 5;
        const qv_ggml_file file = qv_ggml_llama_model(cfg);
        qv_ggml_layout layout;
        const std::string path = write_file(file, &layout);

        llama_v3_model_loader ml(path, false);
        const llama_v3_file_loader & fl = *ml.file_loader;
        // The cast compares plain numbers, so the writer's and the reader's enums must list the
        // containers with the same values.
        EXPECT_EQ(fl.file_version, (llama_v3_file_version) c);

        const llama_v3_hparams & hp = fl.hparams;
        // 264 is 3 special tokens, 256 byte tokens and the 5 extra tokens asked for above.
        EXPECT_EQ(hp.n_vocab, 264u);
        EXPECT_EQ(hp.n_embd, 32u);
        EXPECT_EQ(hp.n_mult, 16u);
        EXPECT_EQ(hp.n_head, 4u);
        // The config gives only n_head; the reader is expected to use the same 4 for the key and
        // value heads.
        EXPECT_EQ(hp.n_head_kv, 4u);
        EXPECT_EQ(hp.n_layer, 1u);
        EXPECT_EQ(hp.n_rot, 8u);
        EXPECT_EQ(hp.ftype, LLAMA_V3_FTYPE_MOSTLY_Q4_0);
        // not in the file: the reader's own values
        EXPECT_EQ(hp.n_ctx, 512u);
        EXPECT_EQ(hp.ffn_mult, 1.0f);
        EXPECT_EQ(hp.rnorm_eps, 5e-6f);
        EXPECT_EQ(hp.rope_freq_base, 10000.0f);
        EXPECT_EQ(hp.rope_freq_scale, 1.0f);

        ASSERT_EQ(fl.vocab.id_to_token.size(), file.vocab.size());
        for (size_t i = 0; i < file.vocab.size(); i++) {
            EXPECT_EQ(fl.vocab.id_to_token[i].text, file.vocab[i].text);
            // A plain ggml file holds no scores, so the reader has to supply 0 there even though
            // the vocabulary in memory has others.
            EXPECT_EQ(fl.vocab.id_to_token[i].score, c == QV_GGML ? 0.0f : file.vocab[i].score);
        }
        // Byte tokens start after the three special ones, so byte 0x41 has id 3 + 65 = 68.
        EXPECT_EQ(fl.vocab.token_to_id.at("<0x41>"), 3 + 0x41);
        EXPECT_EQ(fl.vocab.token_to_id.at("</s>"), 2);

        const auto & tensors = ml.tensors_map.tensors;
        // Fatal on purpose: the loop below indexes both lists with the same i.
        ASSERT_EQ(tensors.size(), file.tensors.size());
        for (size_t i = 0; i < tensors.size(); i++) {
            EXPECT_EQ(tensors[i].name, file.tensors[i].name);
            EXPECT_EQ((uint32_t) tensors[i].type, file.tensors[i].type);
            EXPECT_EQ(tensors[i].ne, file.tensors[i].ne);
            // The writer noted where it put each tensor's data; agreement here shows that the
            // reader skipped the same padding, or none, in every record.
            EXPECT_EQ(tensors[i].file_off, layout.data_off[i]);
            EXPECT_EQ(tensors[i].size, file.tensors[i].data.size());
            EXPECT_EQ(ml.tensors_map.index_by_name.at(tensors[i].name), i);
        }
        // Construction only reads the table. Tensors are counted as created when get_tensor is
        // called, and with map_file false there is no mapping.
        EXPECT_EQ(ml.n_created, 0u);
        EXPECT_EQ(ml.mapping, nullptr);
    }
}

TEST(LlamaV3FileLoader, AlignsDataOnlyInGgjtFiles) {
    quiet_log();
    // a name that ends at offset 1000: a ggjt file has the data at 1024, the
    // others straight after the name
    for (qv_ggml_container c : k_containers) {
        SCOPED_TRACE(container_name(c));
        qv_ggml_file f = tiny_file(c);
        // One record is enough, and with a single tensor index 0 of the layout is the name that
        // gets lengthened.
        f.tensors.resize(1);
        qv_ggml_layout layout;
        // A first pass in memory, run only to learn where the short name ends. Each character
        // added to the name moves that end by one byte, so padding by the difference lands on 1000
        // in every container, whatever its header size.
        qv_ggml_file_bytes(f, &layout);
        f.tensors[0].name += std::string(1000 - layout.name_end[0], 'n');

        const std::string path = write_file(f, &layout);
        // Guards the premise: if the name ended elsewhere, the two offsets expected below would
        // mean nothing.
        ASSERT_EQ(layout.name_end[0], 1000u);
        llama_v3_model_loader ml(path, false);
        ASSERT_EQ(ml.tensors_map.tensors.size(), 1u);
        const bool aligned = c == QV_GGJT_V1 || c == QV_GGJT_V2 || c == QV_GGJT_V3;
        // 1000 is not a multiple of 32, and the next one is 1024. Rounding to 16 would give 1008,
        // so this offset also tells the right alignment from a smaller one.
        EXPECT_EQ(ml.tensors_map.tensors[0].file_off, aligned ? 1024u : 1000u);
    }
}

TEST(LlamaV3FileLoader, LogsTheFileItOpens) {
    std::vector<std::pair<int, std::string>> lines;
    // A lambda without captures converts to the plain function pointer the log takes, so the
    // vector has to travel through the user data pointer.
    llama_v3_log_set([](enum llama_v3_log_level level, const char * text, void * ud) {
        ((std::vector<std::pair<int, std::string>> *) ud)->emplace_back(level, text);
    }, &lines);
    const std::string path = write_file(tiny_file(QV_GGJT_V3));
    llama_v3_model_loader ml(path, true);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].first, LLAMA_V3_LOG_LEVEL_INFO);
    EXPECT_EQ(lines[0].second, "llama: loading model from " + path + "\n");
    EXPECT_TRUE(ml.map_file);
    // Puts the default writer back before lines goes out of scope, since the installed callback
    // holds its address.
    llama_v3_log_set(nullptr, nullptr);
}

TEST(LlamaV3FileLoader, RepeatedNamesKeepTheLaterEntry) {
    quiet_log();
    qv_ggml_file f = tiny_file(QV_GGJT_V3);
    f.vocab.push_back({ "a", 3.0f });
    // Raised along with the extra token, or the reader would take the fourth entry for the start
    // of the tensor table.
    f.hparams.n_vocab = 4;
    f.tensors.push_back({ "t1", GGML_TYPE_F32, { 5 }, {} });
    llama_v3_model_loader ml(write_file(f), false);

    // Both entries stay reachable by id, 0 and 3, while the lookup by text gives only the later
    // id.
    const llama_v3_vocab & vocab = ml.file_loader->vocab;
    EXPECT_EQ(vocab.token_to_id.at("a"), 3);
    ASSERT_EQ(vocab.id_to_token.size(), 4u);
    EXPECT_EQ(vocab.id_to_token[0].text, "a");
    EXPECT_EQ(vocab.id_to_token[3].text, "a");

    // No record is dropped: the first "t1" keeps its place at index 0, but the name now leads to
    // index 2, the record with 5 values.
    ASSERT_EQ(ml.tensors_map.tensors.size(), 3u);
    EXPECT_EQ(ml.tensors_map.index_by_name.at("t1"), 2u);
}

TEST(LlamaV3FileLoader, RefusesUnknownHeaders) {
    quiet_log();
    const struct {
        uint32_t    magic;
        uint32_t    version;
        // The magic and version as the message prints them, each as eight hex digits: version 0x10
        // must appear as 00000010, not as 16.
        const char *words;
    } cases[] = {
        { QV_GGML_MAGIC_GGMF, 2, "67676d66, 00000002" },
        { QV_GGML_MAGIC_GGMF, 0xFFFFFFFFu, "67676d66, ffffffff" },
        { QV_GGML_MAGIC_GGJT, 4, "67676a74, 00000004" },
        { QV_GGML_MAGIC_GGJT, 0x10, "67676a74, 00000010" },
        { 0x46554747u, 3, "46554747, 00000003" }, // "GGUF"
    };
    for (const auto & c : cases) {
        qv_ggml_file f = tiny_file(QV_GGJT_V3);
        // Both words replace those the container would imply, while the rest of the file stays a
        // valid ggjt v3 one, so the header alone can cause the refusal.
        f.magic   = c.magic;
        f.version = c.version;
        EXPECT_EQ(load_error(write_file(f)),
                  std::string("unknown (magic, version) combination: ") + c.words + "; is this really a GGML file?");
    }
}

TEST(LlamaV3FileLoader, RefusesEveryCutShortFile) {
    quiet_log();
    // Cut after every byte: only a cut between two tensor records leaves a
    // valid file (with the records before it); every other cut is refused.
    for (qv_ggml_container c : k_containers) {
        SCOPED_TRACE(container_name(c));
        qv_ggml_layout layout;
        const std::vector<uint8_t> whole = qv_ggml_file_bytes(tiny_file(c), &layout);
        const std::string path = qv_temp_path("v3-cut.bin");
        // Starts at 0, an empty file, and stops one byte short of the whole.
        for (size_t cut = 0; cut < whole.size(); cut++) {
            FILE * out = fopen(path.c_str(), "wb");
            ASSERT_NE(out, nullptr);
            fwrite(whole.data(), 1, cut, out);
            fclose(out);

            size_t records = 0;
            bool   at_boundary = false;
            // A cut at the start of record i leaves exactly i whole records. A cut at
            // record_off[0] therefore leaves a file without tensors, which still loads, and one at
            // record_off[1] leaves a single tensor.
            for (size_t i = 0; i < layout.record_off.size(); i++) {
                if (cut == layout.record_off[i]) {
                    at_boundary = true;
                    records     = i;
                }
            }
            // Held outside the lambda so that the loader outlives error_of and its tensor table
            // can be counted afterwards.
            std::unique_ptr<llama_v3_model_loader> ml;
            const std::string err = error_of([&] { ml.reset(new llama_v3_model_loader(path, false)); });
            if (at_boundary) {
                // Fatal because ml stays null when the constructor throws, and the next line
                // dereferences it.
                ASSERT_EQ(err, "(no error)") << "cut at " << cut;
                EXPECT_EQ(ml->tensors_map.tensors.size(), records);
            } else {
                ASSERT_EQ(err, "unexpectedly reached end of file") << "cut at " << cut;
            }
        }
    }
}

void put_word(std::vector<uint8_t> & bytes, size_t off, uint32_t v) {
    // Copied bytewise because off need not be a multiple of 4. The caller must keep off + 4 within
    // the vector; nothing here checks it.
    memcpy(bytes.data() + off, &v, sizeof(v));
}

TEST(LlamaV3FileLoader, RefusesDamagedRecordsWithTheirTexts) {
    quiet_log();
    using edit_fn  = std::function<void(qv_ggml_file &)>;
    using patch_fn = std::function<void(std::vector<uint8_t> &, const qv_ggml_layout &)>;
    // Both steps run for every case, and calling an empty std::function would throw, so a case
    // without one names a function that does nothing.
    const edit_fn  no_edit  = [](qv_ggml_file &) {};
    const patch_fn no_patch = [](std::vector<uint8_t> &, const qv_ggml_layout &) {};
    const std::string eof = "unexpectedly reached end of file";

    // Edits suit what the writer takes from the record; patches reach lengths it works out itself.
    // A record starts with its dimension count, followed 4 bytes later by its name length. "Data
    // past the end" claims 32 * 2^30 halves, 64 GiB, with 4 bytes present. In the last case 4
    // bytes * 4294967295 = 17179869180 still fits 64 bits, but the second multiplication gives
    // about 7.4e19, above 2^64 (about 1.8e19), so the message names those two factors.
    const struct {
        const char * what;
        edit_fn      edit;  // on the record before writing
        patch_fn     patch; // on the written bytes
        std::string  error;
    } cases[] = {
        // counts and lengths beyond the bytes left: refused before anything is sized by them
        { "vocabulary count", [](qv_ggml_file & f) { f.hparams.n_vocab = 0xFFFFFFFFu; }, no_patch, eof },
        { "vocabulary count past the tensors", [](qv_ggml_file & f) { f.hparams.n_vocab = 40; }, no_patch, eof },
        { "token length", no_edit,
          [](std::vector<uint8_t> & b, const qv_ggml_layout & l) { put_word(b, l.vocab_off, 0xFFFFFFF0u); }, eof },
        { "dimension count", no_edit,
          [](std::vector<uint8_t> & b, const qv_ggml_layout & l) { put_word(b, l.record_off[1], 0xFFFFFFFFu); }, eof },
        { "name length", no_edit,
          [](std::vector<uint8_t> & b, const qv_ggml_layout & l) { put_word(b, l.record_off[1] + 4, 0x7FFFFFFFu); },
          eof },
        { "data past the end",
          [](qv_ggml_file & f) { f.tensors[1].ne = { 32, 1u << 30 }; f.tensors[1].data = { 0, 0, 0, 0 }; }, no_patch,
          eof },
        // the dimension rule names the tensor, however many extents the record has
        { "three dimensions", [](qv_ggml_file & f) { f.tensors[1].ne = { 2, 2, 2 }; }, no_patch,
          "llama: tensor 't2.weight' should not be 3-dimensional" },
        { "no dimension", [](qv_ggml_file & f) { f.tensors[0].ne = {}; f.tensors[0].data = { 1, 2, 3, 4 }; },
          no_patch, "llama: tensor 't1' should not be 0-dimensional" },
        { "a thousand dimensions", [](qv_ggml_file & f) { f.tensors[0].ne.assign(1000, 1); }, no_patch,
          "llama: tensor 't1' should not be 1000-dimensional" },
        { "type Q8_K", [](qv_ggml_file & f) { f.tensors[0].type = 15; }, no_patch, "unrecognized tensor type 15\n" },
        { "a retired type", [](qv_ggml_file & f) { f.tensors[0].type = 4; f.tensors[0].data = { 0 }; }, no_patch,
          "unrecognized tensor type 4\n" },
        { "an unknown type", [](qv_ggml_file & f) { f.tensors[1].type = 99; f.tensors[1].data = { 0 }; }, no_patch,
          "unrecognized tensor type 99\n" },
        { "a row of part of a block",
          [](qv_ggml_file & f) { f.tensors[1].type = GGML_TYPE_Q4_0; f.tensors[1].ne = { 33, 2 }; }, no_patch,
          "llama: tensor 't2.weight' has 33 values per row, not a multiple of the 32 of a q4_0 block" },
        { "a size past 64 bits",
          [](qv_ggml_file & f) { f.tensors[0].ne = { 4294967295u, 4294967295u }; f.tensors[0].data = { 0 }; },
          no_patch, "overflow multiplying 17179869180 * 4294967295" },
    };
    for (qv_ggml_container c : k_containers) {
        for (const auto & k : cases) {
            SCOPED_TRACE(std::string(container_name(c)) + ": " + k.what);
            qv_ggml_file f = tiny_file(c);
            k.edit(f);
            qv_ggml_layout layout;
            // Written after the edit, so the offsets handed to the patch belong to the edited
            // file.
            std::vector<uint8_t> bytes = qv_ggml_file_bytes(f, &layout);
            k.patch(bytes, layout);

            const std::string path = qv_temp_path("v3-damaged.bin");
            FILE * out = fopen(path.c_str(), "wb");
            ASSERT_NE(out, nullptr);
            fwrite(bytes.data(), 1, bytes.size(), out);
            fclose(out);
            // Compares the whole text, including the newline that ends the messages about
            // unrecognized types.
            EXPECT_EQ(load_error(path), k.error);
        }
    }
}

TEST(LlamaV3FileLoader, SurvivesAnyWordOverwritten) {
    quiet_log();
    // Every offset of a small file overwritten with telling values: the file
    // either loads whole (tensors created and read) or is refused with an
    // error; nothing crashes or asserts.
    const uint32_t values[] = { 0, 1, 2, 3, 33, 0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFFu };
    const std::string path = qv_temp_path("v3-overwritten.bin");
    for (qv_ggml_container c : k_containers) {
        SCOPED_TRACE(container_name(c));
        const std::vector<uint8_t> whole = qv_ggml_file_bytes(tiny_file(c));
        size_t loaded = 0;
        // Moves one byte at a time, so the word also straddles neighbouring fields. Adding 4 on
        // the left avoids the wrap-around that size() - 4 could give.
        for (size_t off = 0; off + 4 <= whole.size(); off++) {
            for (uint32_t v : values) {
                // A fresh copy each time, so just one word differs from the valid file.
                std::vector<uint8_t> bytes = whole;
                put_word(bytes, off, v);
                FILE * out = fopen(path.c_str(), "wb");
                ASSERT_NE(out, nullptr);
                fwrite(bytes.data(), 1, bytes.size(), out);
                fclose(out);

                // Only std::runtime_error counts as a refusal. Anything else, such as
                // std::bad_alloc from a huge count that got through, escapes and fails the test.
                try {
                    llama_v3_model_loader ml(path, false);
                    size_t ctx_size = 0, mapped = 0;
                    // The order matters: the sizes come from the table, the context is made with
                    // them, the tensors are created in that context, and only then is data read
                    // into them.
                    ml.ctx_sizes(&ctx_size, &mapped);
                    struct ggml_init_params params = { ctx_size, nullptr, false };
                    // Owned here because the loader gets just a bare pointer; a throw from any
                    // later step still frees the context.
                    std::unique_ptr<struct ggml_context, void (*)(struct ggml_context *)> ctx(ggml_init(params),
                                                                                             ggml_free);
                    ml.ggml_ctx = ctx.get();
                    // Walks the name index, so if an overwritten name repeats another, it is asked
                    // for once, as its later entry.
                    for (const auto & it : ml.tensors_map.index_by_name) {
                        const llama_v3_load_tensor & lt = ml.tensors_map.tensors[it.second];
                        // Hands the table's own extents back, so a shape check cannot be what
                        // refuses the file.
                        ml.get_tensor(lt.name, lt.ne, GGML_BACKEND_CPU);
                    }
                    ml.load_all_data(nullptr, nullptr, nullptr);
                    loaded++;
                } catch (const std::runtime_error &) {
                }
            }
        }
        // Guards against a loop that passes only because every variant was refused.
        EXPECT_GT(loaded, 0u); // e.g. token texts and scores take any value
    }
}
