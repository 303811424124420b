// Damaged model files that the GGUF reader accepts but the runtime could not
// run: weights of element types their use cannot take, tensors placed off the
// file's alignment, type and version codes outside their enumerations, and
// bytes after the last tensor. Each is refused at load (NULL, with the reason
// in the log) or read safely.

#include "llama-impl.h"
#include "llama-loader.h"
#include "model-factory.h"
#include "shared-files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

struct captured_log {
    std::string text;
    captured_log() {
        llama_log_set([](enum llama_log_level, const char * t, void * ud) { static_cast<captured_log *>(ud)->text += t; },
                      this);
    }
    ~captured_log() { llama_log_set(nullptr, nullptr); }
};

// With QV_MODEL_SEED_DIR set, a copy of every file loaded here is kept
// there: scripts/fuzz.sh starts the model loader's fuzzer from them.
void keep_seed(const std::string & path) {
    const char * dir = getenv("QV_MODEL_SEED_DIR");
    if (dir == nullptr || dir[0] == '\0') {
        return;
    }
    static int counter = 0;
    const std::string name = std::string(dir) + "/" + testing::UnitTest::GetInstance()->current_test_info()->name() +
                             "_" + std::to_string(getpid()) + "_" + std::to_string(counter++) + ".gguf";
    std::filesystem::copy_file(path, name, std::filesystem::copy_options::overwrite_existing);
}

// The load's error text through the exported entry point; "" when it loaded.
std::string load_failure(const std::string & path, bool vocab_only = false) {
    keep_seed(path);
    captured_log log;
    llama_model_params p = llama_model_default_params();
    p.vocab_only        = vocab_only;
    p.progress_callback = [](float, void *) { return true; };
    llama_model * model = llama_load_model_from_file(path.c_str(), p);
    if (model != nullptr) {
        llama_free_model(model);
        return "";
    }
    const std::string head = "error loading model: ";
    const size_t at = log.text.find(head);
    if (at == std::string::npos) {
        return "(no error line) " + log.text;
    }
    return log.text.substr(at + head.size(), log.text.find('\n', at) - at - head.size());
}

// A factory model in which one tensor is stored with another element type
// (zero bytes, same shape).
struct retyped_model {
    struct ggml_context * ctx = nullptr;
    ~retyped_model() {
        if (ctx) {
            ggml_free(ctx);
        }
    }

    std::string write(qv_model_config cfg, const std::string & name, enum ggml_type type) {
        std::vector<int64_t> ne;
        for (const qv_tensor_desc & d : qv_model_tensors(cfg)) {
            if (d.name == name) {
                ne = d.ne;
            }
        }
        EXPECT_FALSE(ne.empty()) << name;
        cfg.omit_tensors.push_back(name);
        cfg.edit_meta = [&](gguf_context * g) {
            struct ggml_init_params params = { 1 << 20, NULL, false };
            ctx = ggml_init(params);
            struct ggml_tensor * t = ggml_new_tensor(ctx, type, (int) ne.size(), ne.data());
            memset(t->data, 0, ggml_nbytes(t));
            ggml_set_name(t, name.c_str());
            gguf_add_tensor(g, t);
        };
        const std::string path = qv_temp_path("retyped.gguf");
        EXPECT_TRUE(qv_write_model(path, cfg));
        return path;
    }
};

std::vector<uint8_t> read_file(const std::string & path) {
    std::vector<uint8_t> bytes(qv_file_size(path));
    FILE * f = fopen(path.c_str(), "rb");
    EXPECT_NE(f, nullptr);
    EXPECT_EQ(fread(bytes.data(), 1, bytes.size(), f), bytes.size());
    fclose(f);
    return bytes;
}

void write_file(const std::string & path, const std::vector<uint8_t> & bytes) {
    FILE * f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
    fclose(f);
}

// The peak resident size of this process in KiB (VmHWM); -1 when unknown.
long peak_rss_kib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) {
            return std::stol(line.substr(6));
        }
    }
    return -1;
}

// Lowers the peak to what is resident now; false when the kernel refuses.
bool reset_peak_rss() {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
    clear.flush();
    return clear.good();
}

} // namespace

TEST(HostileModel, BytesAfterTheLastTensorAreNeverRead) {
    // The real model and the same model followed by a hole of 2 GiB: the
    // mapping (prefetched whole) ends with the last tensor, so the tail costs
    // no memory at all.
    const size_t model_size = qv_file_size(qv_stories_path());
    ASSERT_GT(model_size, 0u);
    const struct {
        const char * what;
        size_t       tail;
    } cases[] = {
        { "model alone", 0 },
        { "model and a sparse 2 GiB tail", (size_t) 2 << 30 },
    };
    long peak_kib[2] = { 0, 0 };
    for (size_t i = 0; i < 2; i++) {
        SCOPED_TRACE(cases[i].what);
        const std::string path = qv_temp_path("tail.gguf");
        std::filesystem::copy_file(qv_stories_path(), path);
        ASSERT_TRUE(qv_resize_file(path, model_size + cases[i].tail));
        {
            captured_log quiet;
            llama_model_loader ml(path, true, nullptr);
            ml.init_mapping(true);
            ASSERT_NE(ml.mapping, nullptr);
            EXPECT_LE(ml.data_end, model_size);
            EXPECT_EQ(ml.mapping->size, ml.data_end);
        }

        if (!reset_peak_rss()) {
            GTEST_SKIP() << "the peak resident size cannot be reset here";
        }
        const long before = peak_rss_kib();
        captured_log quiet;
        llama_model * model = llama_load_model_from_file(path.c_str(), llama_model_default_params());
        ASSERT_NE(model, nullptr) << quiet.text;
        peak_kib[i] = peak_rss_kib() - before;
        llama_free_model(model);
        std::filesystem::remove(path);
    }
    EXPECT_LT(peak_kib[1], peak_kib[0] + 16 * 1024)
        << "model alone: " << peak_kib[0] << " KiB, with the tail: " << peak_kib[1] << " KiB";
}

TEST(HostileModel, WeightTypesMustSuitTheirUse) {
    qv_model_config moe;
    moe.n_expert      = 2;
    moe.n_expert_used = 1;
    const struct {
        const char *    what;
        qv_model_config cfg;
        const char *    tensor;
        enum ggml_type  type;
        std::string     want;
    } cases[] = {
        // i32 has the size of f32, so the file's sizes all add up
        { "i32 matrix", qv_model_config(), "blk.0.attn_q.weight", GGML_TYPE_I32,
          "llm_load_tensors: tensor 'blk.0.attn_q.weight' has type i32, which has no dot product for a matrix product" },
        { "i16 output matrix", qv_model_config(), "output.weight", GGML_TYPE_I16,
          "llm_load_tensors: tensor 'output.weight' has type i16, which has no dot product for a matrix product" },
        { "i32 expert router", moe, "blk.1.ffn_gate_inp.weight", GGML_TYPE_I32,
          "llm_load_tensors: tensor 'blk.1.ffn_gate_inp.weight' has type i32, which has no dot product for a matrix product" },
        { "i32 embedding", qv_model_config(), "token_embd.weight", GGML_TYPE_I32,
          "llm_load_tensors: tensor 'token_embd.weight' has type i32, whose rows cannot be read as f32" },
        { "f16 norm", qv_model_config(), "blk.1.ffn_norm.weight", GGML_TYPE_F16,
          "llm_load_tensors: tensor 'blk.1.ffn_norm.weight' has type f16; norms, biases and scales must be f32" },
        { "i32 output norm", qv_model_config(), "output_norm.weight", GGML_TYPE_I32,
          "llm_load_tensors: tensor 'output_norm.weight' has type i32; norms, biases and scales must be f32" },
        // types the graphs can use
        { "f16 matrix", qv_model_config(), "blk.0.ffn_down.weight", GGML_TYPE_F16, "" },
        { "q8_0 matrix", qv_model_config(), "blk.0.attn_k.weight", GGML_TYPE_Q8_0, "" },
        { "f16 embedding", qv_model_config(), "token_embd.weight", GGML_TYPE_F16, "" },
        { "q4_0 embedding", qv_model_config(), "token_embd.weight", GGML_TYPE_Q4_0, "" },
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.what);
        retyped_model m;
        const std::string path = m.write(c.cfg, c.tensor, c.type);
        EXPECT_EQ(load_failure(path), c.want);
        // the vocabulary alone does not look at the weights
        EXPECT_EQ(load_failure(path, true), "");
    }

    // a bias of a biased architecture
    qv_model_config gpt2;
    gpt2.arch = "gpt2";
    retyped_model m;
    EXPECT_EQ(load_failure(m.write(gpt2, "blk.0.attn_qkv.bias", GGML_TYPE_I32)),
              "llm_load_tensors: tensor 'blk.0.attn_qkv.bias' has type i32; norms, biases and scales must be f32");
}

TEST(HostileModel, TensorsOffTheFilesAlignmentAreRefused) {
    // the first tensor's offset moved by one float: still inside the file
    const std::string path = qv_temp_path("misaligned.gguf");
    ASSERT_TRUE(qv_write_model(path, qv_model_config()));
    size_t data_offset = 0;
    {
        captured_log quiet;
        llama_model_loader ml(path, false, nullptr);
        ASSERT_STREQ(ml.get_tensor_name(0), "token_embd.weight");
        ASSERT_EQ(gguf_get_tensor_offset(ml.ctx_gguf, 0), 0u);
        data_offset = gguf_get_data_offset(ml.ctx_gguf);
    }
    std::vector<uint8_t> bytes = read_file(path);
    const std::string name = "token_embd.weight";
    const auto at = std::search(bytes.begin(), bytes.end(), name.begin(), name.end());
    ASSERT_NE(at, bytes.end());
    // name, n_dims (u32), two extents (u64), type (i32), then the offset (u64)
    const size_t offset_field = (size_t) (at - bytes.begin()) + name.size() + 4 + 2 * 8 + 4;
    const uint64_t moved = 4;
    memcpy(&bytes[offset_field], &moved, sizeof(moved));
    write_file(path, bytes);
    EXPECT_EQ(load_failure(path), format("llama_model_loader: tensor 'token_embd.weight' data at file offset %zu is not "
                                         "aligned to 32 bytes (file alignment 32, f32 elements)",
                                         data_offset + 4));

    // A file alignment of 1 lets the data section start anywhere; floats at an
    // address that is not a multiple of 4 are still refused. The padding key's
    // length moves the start through every remainder.
    bool refused_once = false;
    for (int pad = 0; pad < 4; pad++) {
        qv_model_config cfg;
        cfg.edit_meta = [pad](gguf_context * g) {
            gguf_set_val_u32(g, "general.alignment", 1);
            gguf_set_val_str(g, "test.pad", std::string((size_t) pad, 'x').c_str());
        };
        const std::string p = qv_temp_path("align1.gguf");
        ASSERT_TRUE(qv_write_model(p, cfg));
        struct gguf_init_params params = { true, nullptr };
        testing::internal::CaptureStderr();
        struct gguf_context * g = gguf_init_from_file(p.c_str(), params);
        testing::internal::GetCapturedStderr();
        ASSERT_NE(g, nullptr);
        const size_t start = gguf_get_data_offset(g);
        gguf_free(g);
        if (start % 4 != 0) {
            refused_once = true;
            EXPECT_EQ(load_failure(p), format("llama_model_loader: tensor 'token_embd.weight' data at file offset %zu is not "
                                              "aligned to 4 bytes (file alignment 1, f32 elements)",
                                              start));
        }
    }
    EXPECT_TRUE(refused_once);
}

TEST(HostileModel, FileTypeAndVersionCodesOutsideTheirEnumerations) {
    // a stated file type the enumeration has no code for is replaced by the guess
    const struct { uint32_t stated; int32_t want; bool warned; } cases[] = {
        { 15,          LLAMA_FTYPE_MOSTLY_Q4_K_M,                    false },
        { 5,           LLAMA_FTYPE_MOSTLY_Q8_0 | LLAMA_FTYPE_GUESSED, true  },
        { 20,          LLAMA_FTYPE_MOSTLY_Q8_0 | LLAMA_FTYPE_GUESSED, true  },
        { 0x40F,       LLAMA_FTYPE_MOSTLY_Q8_0 | LLAMA_FTYPE_GUESSED, true  },
        { 4000000000u, LLAMA_FTYPE_MOSTLY_Q8_0 | LLAMA_FTYPE_GUESSED, true  },
    };
    for (const auto & c : cases) {
        qv_model_config cfg;
        cfg.wtype = GGML_TYPE_Q8_0;
        cfg.edit_meta = [&](gguf_context * g) { gguf_set_val_u32(g, "general.file_type", c.stated); };
        const std::string path = qv_temp_path("ftype.gguf");
        ASSERT_TRUE(qv_write_model(path, cfg));
        captured_log log;
        llama_model_loader ml(path, false, nullptr);
        EXPECT_EQ((int32_t) ml.ftype, c.want) << c.stated;
        EXPECT_EQ(log.text.find(format("general.file_type %u is not a known file type", c.stated)) != std::string::npos,
                  c.warned)
            << c.stated;
    }

    // the reader takes any version number; the loader keeps it as a number
    const std::string path = qv_temp_path("version.gguf");
    ASSERT_TRUE(qv_write_model(path, qv_model_config()));
    std::vector<uint8_t> bytes = read_file(path);
    const uint32_t version = 7;
    memcpy(&bytes[4], &version, sizeof(version));
    write_file(path, bytes);
    {
        captured_log log;
        llama_model_loader ml(path, false, nullptr);
        EXPECT_EQ(ml.fver, 7);
        EXPECT_STREQ(llama_file_version_name(ml.fver), "unknown");
    }
    EXPECT_EQ(load_failure(path), "");
}
