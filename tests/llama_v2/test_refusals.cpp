// Files that a LLaMA v2 context must refuse: unknown headers, bad
// hyper-parameters, damaged records, wrong or missing weights, inconsistent
// parts and cut files. Each refusal prints its reason, answers NULL and
// leaves no pool slot, mapping or open file behind; a file is refused before
// anything is sized or allocated for its model.

#include "v2-fixtures.h"
#include "lora-writer.h"
#include "nonregular-paths.h"

#include <dirent.h>

#include <fstream>
#include <functional>
#include <memory>

namespace {

size_t open_descriptors() {
    size_t n  = 0;
    DIR * dir = opendir("/proc/self/fd");
    while (dir && readdir(dir)) {
        n++;
    }
    if (dir) {
        closedir(dir);
    }
    return n;
}

qv_ggml_tensor * find_tensor(qv_ggml_file & f, const std::string & name) {
    for (qv_ggml_tensor & t : f.tensors) {
        if (t.name == name) {
            return &t;
        }
    }
    ADD_FAILURE() << "no tensor " << name;
    return &f.tensors[0];
}

void expect_refused(const std::string & path, const std::string & reason, bool use_mmap = true) {
    v2_load l(path, v2_params(use_mmap));
    EXPECT_EQ(l.ctx, nullptr);
    EXPECT_TRUE(l.err_has("error loading model: " + reason + "\n")) << l.err;
    EXPECT_TRUE(l.err_has("llama_v2_init_from_file: failed to load model\n")) << l.err;
    EXPECT_FALSE(l.err_has(": mem required  = ")) << l.err;
}

struct refusal_case {
    const char * what;
    std::function<void(qv_ggml_file &)> damage;
    std::string reason;
};

TEST(LlamaV2Refusals, DamagedFilesAreRefusedWithTheirReason) {
    SetQuantsUnshuffled(0);
    const std::vector<refusal_case> cases = {
        { "ggmf version 2",
          [](qv_ggml_file & f) {
              f.container = QV_GGMF_V1;
              f.version   = 2;
          },
          "unknown (magic, version) combination: 67676d66, 00000002; is this really a GGML file?" },
        { "ggjt version 4", [](qv_ggml_file & f) { f.version = 4; },
          "unknown (magic, version) combination: 67676a74, 00000004; is this really a GGML file?" },
        { "n_mult 0", [](qv_ggml_file & f) { f.hparams.n_mult = 0; }, "llama: bad hyper-parameters: n_mult is 0" },
        { "n_head 0", [](qv_ggml_file & f) { f.hparams.n_head = 0; }, "llama: bad hyper-parameters: n_head is 0" },
        { "n_embd not a multiple of n_head", [](qv_ggml_file & f) { f.hparams.n_head = 5; },
          "llama: bad hyper-parameters: n_embd 64 is not a multiple of n_head 5" },
        { "negative n_layer", [](qv_ggml_file & f) { f.hparams.n_layer = 0x80000000u; },
          "llama: bad hyper-parameters: n_layer 2147483648 is out of range" },
        { "n_layer beyond the tensors", [](qv_ggml_file & f) { f.hparams.n_layer = 100000; },
          "llama: tensor 'layers.1.attention_norm.weight' is missing from model" },
        { "negative n_vocab", [](qv_ggml_file & f) { f.hparams.n_vocab = 0xfffffff0u; },
          "llama: bad hyper-parameters: n_vocab 4294967280 is out of range" },
        { "n_vocab beyond the file", [](qv_ggml_file & f) { f.hparams.n_vocab = 100000000; },
          "unexpectedly reached end of file" },
        { "token length beyond the file",
          [](qv_ggml_file & f) {
              f.vocab[7].text.clear();
              f.vocab.resize(8);
              f.tensors.clear();
              f.hparams.n_vocab = 9;
          },
          "unexpectedly reached end of file" },
        { "3 extents",
          [](qv_ggml_file & f) {
              f.tensors.push_back({ "extra", 0, { 1, 1, 1 }, {} });
          },
          "llama: tensor 'extra' should not be 3-dimensional" },
        { "no extent",
          [](qv_ggml_file & f) {
              f.tensors.push_back({ "extra", 0, {}, {} });
          },
          "llama: tensor 'extra' should not be 0-dimensional" },
        { "type code 9",
          [](qv_ggml_file & f) {
              f.tensors.push_back({ "extra", 9, { 4 }, std::vector<uint8_t>(16) });
          },
          "unrecognized tensor type 9\n" },
        { "extent product overflows",
          [](qv_ggml_file & f) {
              f.tensors.push_back({ "extra", 0, { 0x80000000u, 0x80000000u }, std::vector<uint8_t>(4) });
          },
          "overflow multiplying 8589934592 * 2147483648" },
        { "rows not whole blocks",
          [](qv_ggml_file & f) {
              f.tensors.push_back({ "odd.weight", 2, { 16, 2 }, std::vector<uint8_t>(20) });
          },
          "llama: tensor 'odd.weight' has rows of 16 values, not whole blocks of its type q4_0" },
        { "no embeddings", [](qv_ggml_file & f) { f.tensors.erase(f.tensors.begin()); },
          "missing tok_embeddings.weight" },
        { "embedding rows of 0 values",
          [](qv_ggml_file & f) {
              qv_ggml_tensor * t = find_tensor(f, "tok_embeddings.weight");
              t->ne[0]           = 0;
              t->data.clear();
          },
          "llama: tok_embeddings.weight has rows of 0 values; cannot tell the number of parts" },
        { "missing weight", [](qv_ggml_file & f) { f.tensors.erase(f.tensors.begin() + 1); },
          "llama: tensor 'norm.weight' is missing from model" },
        { "wrong shape",
          [](qv_ggml_file & f) {
              qv_ggml_tensor * t = find_tensor(f, "output.weight");
              t->ne[1]           = 39;
              t->data.resize(64 * 39 * 4);
          },
          "llama: tensor 'output.weight' has wrong shape; expected    64 x    40, got    64 x    39" },
        { "extra weight",
          [](qv_ggml_file & f) {
              f.tensors.push_back({ "extra.weight", 0, { 64 }, {} });
          },
          "llama: file contained more tensors than expected" },
        { "half-width embeddings without a second part",
          [](qv_ggml_file & f) {
              qv_ggml_tensor * t = find_tensor(f, "tok_embeddings.weight");
              t->ne[0]           = 32;
              t->data.resize(32 * 40 * 4);
          },
          "failed to open %PATH%.1: No such file or directory" },
    };
    const size_t fds = open_descriptors();
    for (const refusal_case & rc : cases) {
        SCOPED_TRACE(rc.what);
        qv_ggml_file f = v2_model(QV_GGJT_V3);
        rc.damage(f);
        const std::string path = v2_write(f);
        std::string reason     = rc.reason;
        const size_t at        = reason.find("%PATH%");
        if (at != std::string::npos) {
            reason.replace(at, 6, path);
        }
        expect_refused(path, reason);
    }
    EXPECT_EQ(open_descriptors(), fds);
}

TEST(LlamaV2Refusals, InconsistentPartsAreRefused) {
    SetQuantsUnshuffled(0);
    struct part_case {
        const char * what;
        std::function<void(std::vector<qv_ggml_file> &)> damage;
        std::string reason;
    };
    const std::vector<part_case> cases = {
        { "other hyper-parameters", [](std::vector<qv_ggml_file> & p) { p[1].hparams.n_rot = 8; },
          "llama: hparams inconsistent between files" },
        { "other shard type",
          [](std::vector<qv_ggml_file> & p) {
              qv_ggml_tensor * t       = find_tensor(p[1], "norm.weight");
              t->type                  = 1;
              t->data.resize(64 * 2);
          },
          "inconsistent tensor shard type in 'norm.weight'" },
        { "other shard shape",
          [](std::vector<qv_ggml_file> & p) {
              qv_ggml_tensor * t       = find_tensor(p[1], "layers.0.attention.wq.weight");
              t->ne[1]                 = 16;
              t->data.resize(64 * 16 * 4);
          },
          "inconsistent tensor shard shape in 'layers.0.attention.wq.weight': first was    64 x    32, other was    64 "
          "x    16" },
        { "second part cut", [](std::vector<qv_ggml_file> & p) { p[1].tensors.back().data.resize(8); },
          "unexpectedly reached end of file" },
    };
    const size_t fds = open_descriptors();
    for (const part_case & pc : cases) {
        SCOPED_TRACE(pc.what);
        std::vector<qv_ggml_file> parts = qv_ggml_split_parts(v2_model(QV_GGJT_V1), 2);
        pc.damage(parts);
        const std::string path = qv_temp_path("v2-parts.bin");
        ASSERT_TRUE(qv_write_ggml_parts(path, parts));
        expect_refused(path, pc.reason);
    }
    EXPECT_EQ(open_descriptors(), fds);
}

TEST(LlamaV2Refusals, CutFilesAreRefusedReadOrMapped) {
    SetQuantsUnshuffled(0);
    for (int c : { QV_GGML, QV_GGJT_V3 }) {
        qv_ggml_layout lay;
        const std::vector<uint8_t> bytes = qv_ggml_file_bytes(v2_model((qv_ggml_container) c), &lay);
        const size_t cuts[]              = { 2,
                                             lay.hparams_off + 10,
                                             lay.vocab_off + 5,
                                             lay.record_off[3] + 6,
                                             lay.name_end[4] - 1,
                                             lay.data_off[5] + 3,
                                             bytes.size() - 1 };
        for (size_t cut : cuts) {
            for (bool use_mmap : { false, true }) {
                SCOPED_TRACE(testing::Message() << "container " << c << ", cut at " << cut << ", mmap " << use_mmap);
                const std::string path = v2_write_bytes(std::vector<uint8_t>(bytes.begin(), bytes.begin() + cut));
                expect_refused(path, "unexpectedly reached end of file", use_mmap);
            }
        }
    }
    // lengths and counts a stranger's file claims, bounded by the bytes left
    qv_ggml_layout lay;
    const std::vector<uint8_t> bytes = qv_ggml_file_bytes(v2_model(QV_GGJT_V3), &lay);
    const size_t fields[]            = { lay.vocab_off, lay.record_off[2],
                                         lay.record_off[2] + 4 }; // token length, n_dims, name_len
    for (size_t field : fields) {
        for (bool use_mmap : { false, true }) {
            SCOPED_TRACE(testing::Message() << "word at " << field << ", mmap " << use_mmap);
            std::vector<uint8_t> patched = bytes;
            const uint32_t huge          = 0xfffffff0u;
            memcpy(&patched[field], &huge, sizeof(huge));
            expect_refused(v2_write_bytes(patched), "unexpectedly reached end of file", use_mmap);
        }
    }
    expect_refused(v2_write_bytes({}), "unexpectedly reached end of file");
    const std::string dir = qv_temp_subdir("v2-dir");
    expect_refused(dir, "failed to open " + dir + ": not a regular file");
    const std::string missing = qv_temp_path("v2-missing.bin");
    expect_refused(missing, "failed to open " + missing + ": No such file or directory");
}

TEST(LlamaV2Refusals, UnshuffledLayoutRefusesQ4_2AndQ4_3) {
    for (enum ggml_v2_type type : { GGML_V2_TYPE_Q4_2, GGML_V2_TYPE_Q4_3 }) {
        SCOPED_TRACE(ggml_v2_type_name(type));
        const std::string path = v2_write(v2_model(QV_GGJT_V2, type, false));
        SetQuantsUnshuffled(1);
        expect_refused(path, std::string("llama: tensor 'tok_embeddings.weight' is of type ") +
                                 ggml_v2_type_name(type) + ", which the unshuffled block layout cannot compute");
        SetQuantsUnshuffled(0);
        v2_load l(path, v2_params());
        EXPECT_NE(l.ctx, nullptr) << l.err;
    }
}

TEST(LlamaV2Refusals, ContextLengthsThatCannotBeServedAreRefused) {
    SetQuantsUnshuffled(0);
    const std::string path = v2_write(v2_model(QV_GGJT_V3));
    const char * const kv_refused = "kv_cache_init: failed to allocate memory for kv cache\n"
                                    "llama_v2_init_from_file: kv_cache_init() failed for self-attention cache\n";
    const struct {
        int          n_ctx;
        std::string  err;
    } rows[] = {
        // below 1: refused with the value before anything is sized by it
        { 0, "error loading model: llama: invalid context length 0; it must be at least 1\n" },
        { -1, "error loading model: llama: invalid context length -1; it must be at least 1\n" },
        { INT32_MIN, "error loading model: llama: invalid context length -2147483648; it must be at least 1\n" },
        // a cache larger than the machine
        { INT32_MAX, kv_refused },
    };
    for (const auto & r : rows) {
        SCOPED_TRACE(r.n_ctx);
        llama_v2_context_params p = v2_params();
        p.n_ctx                   = r.n_ctx;
        {
            v2_load l(path, p);
            EXPECT_EQ(l.ctx, nullptr);
            EXPECT_TRUE(l.err_has(r.err)) << l.err;
        }
        // a vocabulary-only load builds no cache: any length serves it
        p.vocab_only = true;
        v2_load l(path, p);
        ASSERT_NE(l.ctx, nullptr) << l.err;
        EXPECT_EQ(llama_v2_n_vocab(l.ctx), 40);
    }
}

TEST(LlamaV2Refusals, RefusedLoadsGiveBackEveryPoolSlot) {
    SetQuantsUnshuffled(0);
    const std::string path = v2_write(v2_model(QV_GGJT_V3));
    for (int i = 0; i < 70; i++) {
        // a cache larger than the machine: refused after the weight pool exists
        llama_v2_context_params p = v2_params(i % 2 == 0);
        p.n_ctx                   = INT32_MAX;
        v2_load l(path, p);
        ASSERT_EQ(l.ctx, nullptr);
    }
    // all 64 slots are free again
    std::vector<ggml_v2_context *> held;
    for (int i = 0; i < 64; i++) {
        ggml_v2_init_params ip = { 1024, NULL, false };
        held.push_back(ggml_v2_init(ip));
        EXPECT_NE(held.back(), nullptr) << i;
    }
    for (ggml_v2_context * c : held) {
        ggml_v2_free(c);
    }
}

} // namespace

// Reading opens only a regular file. A FIFO would keep the open waiting for
// a writer, and a pipe or a FIFO with a writer opens but cannot be measured
// or seeked; a directory opens but holds nothing. Every reader of the
// runtime (model, adapter, base model, session, quantizer input) refuses
// them at once with the path and the reason, and goes on living.
TEST(LlamaV2Refusals, PathsThatAreNotRegularFilesAreRefusedByEveryReader) {
    const std::string model = v2_write(v2_model(QV_GGJT_V2));
    const std::string adapter = qv_temp_path("v2-no-records.ggla");
    {
        const std::vector<uint8_t> bytes = qv_lora_bytes(qv_lora_file(), ggml_v2_fp32_to_fp16);
        std::ofstream(adapter, std::ios::binary).write((const char *) bytes.data(), (std::streamsize) bytes.size());
    }
    const std::string out = qv_temp_path("v2-quantized.bin");
    using context_ptr = std::unique_ptr<llama_v2_context, void (*)(llama_v2_context *)>;
    const auto load = [](const std::string & path) {
        return context_ptr(llama_v2_init_from_file(path.c_str(), v2_params(false)), llama_v2_free);
    };
    const std::vector<qv_nonregular_reader> readers = {
        { "model", [&](const std::string & path) { return load(path) == nullptr ? 0 : 1; } },
        { "adapter",
          [&](const std::string & path) {
              context_ptr ctx = load(model);
              return ctx && llama_v2_apply_lora_from_file(ctx.get(), path.c_str(), nullptr, 1) == 1 ? 0 : 1;
          } },
        { "base model",
          [&](const std::string & path) {
              context_ptr ctx = load(model);
              return ctx && llama_v2_apply_lora_from_file(ctx.get(), adapter.c_str(), path.c_str(), 1) == 1 ? 0 : 1;
          } },
        { "session",
          [&](const std::string & path) {
              context_ptr ctx = load(model);
              llama_v2_token tokens[64];
              size_t n = 0;
              return ctx && !llama_v2_load_session_file(ctx.get(), path.c_str(), tokens, 64, &n) ? 0 : 1;
          } },
        { "quantizer input",
          [&](const std::string & path) {
              return llama_v2_model_quantize(path.c_str(), out.c_str(), LLAMA_V2_FTYPE_MOSTLY_Q8_0, 1) != 0 &&
                             qv_file_size(out) == 0
                         ? 0
                         : 1;
          } },
    };
    qv_expect_nonregular_paths_refused(readers, qv_file_bytes(model));
}
