// Weight tensors per architecture and their placement: which members a file
// fills, which files are refused and with which text, and where weights go
// for a GPU layer count.

#include "ggml-impl.h"
#include "llama-impl.h"
#include "llama-model.h"
#include "model-factory.h"

#include "ggml-backend.h"
#include "ggml-cuda.h"
#include "log-capture.h"
#include "death-tests.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Tensors a crafted file holds beyond the factory's list; their bytes live
// until the file is written.
struct extra_tensors {
    struct shape {
        std::string          name;
        std::vector<int64_t> ne;
    };
    std::vector<shape> shapes;
    struct ggml_context * ctx = nullptr;

    ~extra_tensors() {
        if (ctx) {
            ggml_free(ctx);
        }
    }

    void install(qv_model_config & cfg) {
        cfg.edit_meta = [this](gguf_context * g) {
            struct ggml_init_params params = { 1 << 20, NULL, false };
            ctx = ggml_init(params);
            for (const shape & s : shapes) {
                struct ggml_tensor * t = ggml_new_tensor(ctx, GGML_TYPE_F32, (int) s.ne.size(), s.ne.data());
                memset(t->data, 0, ggml_nbytes(t));
                ggml_set_name(t, s.name.c_str());
                gguf_add_tensor(g, t);
            }
        };
    }
};

qv_model_config arch_config(const std::string & arch) {
    qv_model_config cfg;
    cfg.arch = arch;
    if (arch == "baichuan") {
        cfg.n_layer = 32; // the only sizes it runs
        cfg.n_embd  = 8;
        cfg.n_head  = 1;
        cfg.n_ff    = 8;
    }
    if (arch == "persimmon") {
        cfg.n_embd = 64; // its query/key norms are 64 wide: one head
        cfg.n_head = 1;
    }
    return cfg;
}

struct load_result {
    llama_model * model = nullptr;
    std::string   log;
    ~load_result() { llama_free_model(model); }
};

std::unique_ptr<load_result> load(const qv_model_config & cfg, int n_gpu_layers = 0, bool use_mmap = true) {
    auto r = std::make_unique<load_result>();
    const std::string path = qv_temp_path("model.gguf");
    if (!qv_write_model(path, cfg)) {
        return r;
    }
    captured_log log;
    llama_model_params p = llama_model_default_params();
    p.n_gpu_layers      = n_gpu_layers;
    p.use_mmap          = use_mmap;
    p.progress_callback = [](float, void *) { return true; };
    r->model = llama_load_model_from_file(path.c_str(), p);
    r->log   = log.text();
    return r;
}

// The text of the load's failure, "" when it loaded.
std::string failure_of(const qv_model_config & cfg) {
    auto r = load(cfg);
    if (r->model) {
        return "";
    }
    const std::string head = "error loading model: ";
    const size_t at = r->log.find(head);
    if (at == std::string::npos) {
        return "(no error line) " + r->log;
    }
    return r->log.substr(at + head.size(), r->log.find('\n', at) - at - head.size());
}

// Names of the non-null members of the model and of its block 0.
std::set<std::string> present_members(const llama_model & m) {
    std::set<std::string> out;
    const struct {
        const char *  name;
        ggml_tensor * t;
    } model_members[] = {
        { "tok_embd", m.tok_embd }, { "pos_embd", m.pos_embd }, { "tok_norm", m.tok_norm },
        { "tok_norm_b", m.tok_norm_b }, { "output_norm", m.output_norm }, { "output_norm_b", m.output_norm_b },
        { "output", m.output }, { "output_b", m.output_b },
    };
    for (const auto & e : model_members) {
        if (e.t) {
            out.insert(e.name);
        }
    }
    const llama_layer & l = m.layers.at(0);
    const struct {
        const char *  name;
        ggml_tensor * t;
    } layer_members[] = {
        { "attn_norm", l.attn_norm }, { "attn_norm_b", l.attn_norm_b }, { "attn_norm_2", l.attn_norm_2 },
        { "attn_norm_2_b", l.attn_norm_2_b }, { "attn_q_norm", l.attn_q_norm }, { "attn_q_norm_b", l.attn_q_norm_b },
        { "attn_k_norm", l.attn_k_norm }, { "attn_k_norm_b", l.attn_k_norm_b }, { "wq", l.wq }, { "wk", l.wk },
        { "wv", l.wv }, { "wo", l.wo }, { "wqkv", l.wqkv }, { "bq", l.bq }, { "bk", l.bk }, { "bv", l.bv },
        { "bo", l.bo }, { "bqkv", l.bqkv }, { "ffn_norm", l.ffn_norm }, { "ffn_norm_b", l.ffn_norm_b },
        { "ffn_gate", l.ffn_gate }, { "ffn_down", l.ffn_down }, { "ffn_up", l.ffn_up },
        { "ffn_gate_inp", l.ffn_gate_inp }, { "ffn_gate_exp0", l.ffn_gate_exp[0] },
        { "ffn_down_exp0", l.ffn_down_exp[0] }, { "ffn_up_exp0", l.ffn_up_exp[0] }, { "ffn_down_b", l.ffn_down_b },
        { "ffn_up_b", l.ffn_up_b }, { "ffn_act", l.ffn_act },
    };
    for (const auto & e : layer_members) {
        if (e.t) {
            out.insert("0." + std::string(e.name));
        }
    }
    return out;
}

} // namespace

TEST(ModelTensors, EachArchitectureFillsItsMembers) {
    const std::string basic = "tok_embd output_norm output 0.attn_norm";
    const std::string wqkvo = " 0.wq 0.wk 0.wv 0.wo";
    const std::string gated = " 0.ffn_gate 0.ffn_down 0.ffn_up";
    const std::string biased = " 0.attn_norm_b 0.wqkv 0.bqkv 0.wo 0.bo 0.ffn_down 0.ffn_down_b 0.ffn_up 0.ffn_up_b";
    const struct {
        const char * arch;
        std::string  members;
    } cases[] = {
        { "llama",     basic + wqkvo + " 0.ffn_norm" + gated },
        { "refact",    basic + wqkvo + " 0.ffn_norm" + gated },
        { "baichuan",  basic + wqkvo + " 0.ffn_norm" + gated },
        { "plamo",     basic + wqkvo + gated },
        { "stablelm",  basic + " output_norm_b 0.attn_norm_b" + wqkvo + " 0.ffn_norm 0.ffn_norm_b" + gated },
        { "falcon",    basic + " output_norm_b 0.attn_norm_b 0.wqkv 0.wo 0.ffn_down 0.ffn_up" },
        { "mpt",       basic + " 0.wqkv 0.wo 0.ffn_norm 0.ffn_down 0.ffn_up" },
        { "qwen",      basic + " 0.wqkv 0.bqkv 0.wo 0.ffn_norm" + gated },
        { "gpt2",      basic + " pos_embd output_norm_b 0.ffn_norm 0.ffn_norm_b" + biased },
        { "starcoder", basic + " pos_embd output_norm_b 0.ffn_norm 0.ffn_norm_b" + biased },
        { "bloom",     basic + " tok_norm tok_norm_b output_norm_b 0.ffn_norm 0.ffn_norm_b" + biased },
        { "phi2",      basic + " output_norm_b output_b" + biased },
        { "persimmon", basic + " output_norm_b 0.ffn_norm 0.ffn_norm_b 0.attn_q_norm 0.attn_q_norm_b 0.attn_k_norm"
                               " 0.attn_k_norm_b" + biased },
    };
    for (const auto & c : cases) {
        for (bool use_mmap : { true, false }) {
            SCOPED_TRACE(std::string(c.arch) + (use_mmap ? " mapped" : " read"));
            const qv_model_config cfg = arch_config(c.arch);
            auto r = load(cfg, 0, use_mmap);
            ASSERT_NE(r->model, nullptr) << r->log;
            const llama_model & m = *r->model;

            std::set<std::string> want;
            std::istringstream in(c.members);
            for (std::string s; in >> s;) {
                want.insert(s);
            }
            EXPECT_EQ(present_members(m), want);
            EXPECT_EQ(m.layers.size(), cfg.n_layer);

            // every weight of the file, in file order, on the CPU with its bytes
            const std::vector<qv_tensor_desc> list = qv_model_tensors(cfg);
            ASSERT_EQ(m.tensors_by_name.size(), list.size());
            for (size_t i = 0; i < list.size(); i++) {
                const ggml_tensor * t = m.tensors_by_name[i].second;
                EXPECT_EQ(m.tensors_by_name[i].first, list[i].name);
                ASSERT_NE(t, nullptr);
                EXPECT_EQ(t->backend, GGML_BACKEND_CPU);
                EXPECT_NE(t->data, nullptr);
                EXPECT_EQ(t->buffer, m.buf);
            }
        }
    }
}

TEST(ModelTensors, OptionalTensorsAreCreatedWhenPresent) {
    {
        // llama biases
        qv_model_config cfg = arch_config("llama");
        extra_tensors extra;
        const int64_t E = cfg.n_embd, G = cfg.n_embd; // n_head_kv defaults to n_head
        for (int i = 0; i < (int) cfg.n_layer; i++) {
            const std::string p = "blk." + std::to_string(i) + ".";
            extra.shapes.push_back({ p + "attn_q.bias", { E } });
            extra.shapes.push_back({ p + "attn_k.bias", { G } });
            extra.shapes.push_back({ p + "attn_v.bias", { G } });
            extra.shapes.push_back({ p + "attn_output.bias", { E } });
        }
        extra.install(cfg);
        auto r = load(cfg);
        ASSERT_NE(r->model, nullptr) << r->log;
        for (const llama_layer & l : r->model->layers) {
            ASSERT_TRUE(l.bq && l.bk && l.bv && l.bo);
            EXPECT_EQ(l.bq->ne[0], E);
            EXPECT_EQ(l.bk->ne[0], G);
        }
    }
    {
        // falcon's second norm is checked per block
        qv_model_config cfg = arch_config("falcon");
        extra_tensors extra;
        extra.shapes.push_back({ "blk.1.attn_norm_2.weight", { (int64_t) cfg.n_embd } });
        extra.shapes.push_back({ "blk.1.attn_norm_2.bias", { (int64_t) cfg.n_embd } });
        extra.install(cfg);
        auto r = load(cfg);
        ASSERT_NE(r->model, nullptr) << r->log;
        EXPECT_EQ(r->model->layers[0].attn_norm_2, nullptr);
        EXPECT_EQ(r->model->layers[0].attn_norm_2_b, nullptr);
        EXPECT_NE(r->model->layers[1].attn_norm_2, nullptr);
        EXPECT_NE(r->model->layers[1].attn_norm_2_b, nullptr);
    }
    {
        // mpt activation scales
        qv_model_config cfg = arch_config("mpt");
        extra_tensors extra;
        extra.shapes.push_back({ "blk.0.ffn.act.scales", { (int64_t) cfg.n_ff } });
        extra.install(cfg);
        auto r = load(cfg);
        ASSERT_NE(r->model, nullptr) << r->log;
        EXPECT_NE(r->model->layers[0].ffn_act, nullptr);
        EXPECT_EQ(r->model->layers[1].ffn_act, nullptr);
    }
}

TEST(ModelTensors, MixtureOfExpertsBlocks) {
    qv_model_config cfg = arch_config("llama");
    cfg.n_expert      = 3;
    cfg.n_expert_used = 2;
    {
        auto r = load(cfg);
        ASSERT_NE(r->model, nullptr) << r->log;
        for (const llama_layer & l : r->model->layers) {
            EXPECT_NE(l.ffn_gate_inp, nullptr);
            EXPECT_EQ(l.ffn_gate, nullptr);
            EXPECT_EQ(l.ffn_down, nullptr);
            EXPECT_EQ(l.ffn_up, nullptr);
            for (int x = 0; x < LLAMA_MAX_EXPERTS; x++) {
                const bool want = x < 3;
                EXPECT_EQ(l.ffn_gate_exp[x] != nullptr, want);
                EXPECT_EQ(l.ffn_down_exp[x] != nullptr, want);
                EXPECT_EQ(l.ffn_up_exp[x] != nullptr, want);
            }
        }
        EXPECT_STREQ(r->model->layers[1].ffn_down_exp[2]->name, "blk.1.ffn_down.2.weight");
    }
    // experts declared but no router in the file: a refusal, not an assertion
    qv_model_config no_router = cfg;
    no_router.omit_tensors = { "blk.0.ffn_gate_inp.weight", "blk.1.ffn_gate_inp.weight" };
    EXPECT_EQ(failure_of(no_router), "llm_load_tensors: block 0 has no expert router, but the model has 3 experts (2 used)");
}

TEST(ModelTensors, RefusedFilesAndTheirTexts) {
    const std::string qkv0 = "blk.0.attn_qkv.weight";
    struct {
        const char *             what;
        qv_model_config          cfg;
        std::vector<std::string> omit;
        extra_tensors::shape     extra;
        std::string              want;
    } cases[] = {
        { "missing required tensor", arch_config("llama"), { "blk.1.ffn_up.weight" }, {},
          "create_tensor: tensor 'blk.1.ffn_up.weight' not found" },
        { "extra tensor", arch_config("llama"), {}, { "blk.0.extra.weight", { 4 } },
          format("done_getting_tensors: wrong number of tensors; expected %d, got %d",
                 (int) qv_model_tensors(arch_config("llama")).size() + 1, (int) qv_model_tensors(arch_config("llama")).size()) },
        { "persimmon query norm of 128", arch_config("persimmon"), { "blk.0.attn_q_norm.weight" },
          { "blk.0.attn_q_norm.weight", { 128 } },
          "create_tensor: tensor 'blk.0.attn_q_norm.weight' has wrong shape; expected    64, got   128,     1,     1,     1" },
        { "fused projection of the wrong width", arch_config("bloom"), { qkv0 }, { qkv0, { 32, 32 } },
          "create_tensor: tensor 'blk.0.attn_qkv.weight' has wrong shape; expected    32,    96, got    32,    32,     1,     1" },
        { "no list for gptj", arch_config("gptj"), {}, {}, "unknown architecture" },
        { "no list for gptneox", arch_config("gptneox"), {}, {}, "unknown architecture" },
    };
    for (auto & c : cases) {
        SCOPED_TRACE(c.what);
        qv_model_config cfg = c.cfg;
        cfg.omit_tensors = c.omit;
        extra_tensors extra;
        if (!c.extra.name.empty()) {
            extra.shapes.push_back(c.extra);
            extra.install(cfg);
        }
        EXPECT_EQ(failure_of(cfg), c.want);
    }

    // a position embedding of another length than the context length
    qv_model_config gpt2 = arch_config("gpt2");
    gpt2.edit_meta = [](gguf_context * g) { gguf_set_val_u32(g, "gpt2.context_length", 128); };
    EXPECT_EQ(failure_of(gpt2),
              "create_tensor: tensor 'position_embd.weight' has wrong shape; expected    32,   128, got    32,    64,     1,     1");

    // a block count no file of this size can hold is refused before any block is sized
    qv_model_config huge = arch_config("llama");
    huge.edit_meta = [](gguf_context * g) { gguf_set_val_u32(g, "llama.block_count", 4000000000u); };
    EXPECT_EQ(failure_of(huge), format("llm_load_tensors: 4000000000 blocks, but the file holds only %d tensors",
                                       (int) qv_model_tensors(arch_config("llama")).size()));

    // a qwen feed-forward is half of n_ff wide
    qv_model_config qwen = arch_config("qwen");
    qwen.n_ff = 600;
    auto r = load(qwen);
    ASSERT_NE(r->model, nullptr) << r->log;
    EXPECT_EQ(r->model->layers[0].ffn_up->ne[1], 300);
}

TEST(ModelTensors, PlacementClasses) {
    using P = ggml_backend_type;
    const P C = GGML_BACKEND_CPU, G = GGML_BACKEND_GPU, S = GGML_BACKEND_GPU_SPLIT;
    // n_layer 4; per case: norm, out, then block 0..3 vector and matrix placements
    const struct {
        int32_t n_gpu_layers;
        P       norm, out;
        P       vec[4], mat[4];
    } cases[] = {
        { 0,        C, C, { C, C, C, C }, { C, C, C, C } },
        { 1,        C, C, { C, C, C, G }, { C, C, C, S } },
        { 4,        C, C, { G, G, G, G }, { S, S, S, S } },
        { 5,        G, S, { G, G, G, G }, { S, S, S, S } },
        { 99,       G, S, { G, G, G, G }, { S, S, S, S } },
        { -1,       C, C, { C, C, C, C }, { C, C, C, C } },
        { INT32_MIN, C, C, { C, C, C, C }, { C, C, C, C } },
        { INT32_MAX, G, S, { G, G, G, G }, { S, S, S, S } },
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.n_gpu_layers);
        const llm_placement on = llm_placement_make(4, c.n_gpu_layers, true);
        EXPECT_EQ(llm_placement_of(on, LLM_PLACE_CPU, -1), C);
        EXPECT_EQ(llm_placement_of(on, LLM_PLACE_NORM, -1), c.norm);
        EXPECT_EQ(llm_placement_of(on, LLM_PLACE_OUT, -1), c.out);
        const llm_placement off = llm_placement_make(4, c.n_gpu_layers, false);
        EXPECT_EQ(llm_placement_of(off, LLM_PLACE_NORM, -1), C);
        EXPECT_EQ(llm_placement_of(off, LLM_PLACE_OUT, -1), C);
        for (int il = 0; il < 4; il++) {
            EXPECT_EQ(llm_placement_of(on, LLM_PLACE_L, il), c.vec[il]) << il;
            EXPECT_EQ(llm_placement_of(on, LLM_PLACE_S, il), c.mat[il]) << il;
            EXPECT_EQ(llm_placement_of(off, LLM_PLACE_L, il), C);
            EXPECT_EQ(llm_placement_of(off, LLM_PLACE_S, il), C);
        }
    }
}

TEST(ModelTensors, GpuLayersWithTheBackendOffLoadOnTheCpu) {
    ASSERT_FALSE(ggml_cublas_loaded());
    const struct {
        int         n_gpu_layers;
        const char * lines;
    } cases[] = {
        { 99, "llm_load_tensors: offloading 2 repeating layers to GPU\n"
              "llm_load_tensors: offloading non-repeating layers to GPU\n"
              "llm_load_tensors: offloaded 3/3 layers to GPU\n" },
        { 2,  "llm_load_tensors: offloading 2 repeating layers to GPU\n"
              "llm_load_tensors: offloaded 2/3 layers to GPU\n" },
        { -3, "llm_load_tensors: offloading -3 repeating layers to GPU\n"
              "llm_load_tensors: offloaded -3/3 layers to GPU\n" },
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.n_gpu_layers);
        auto r = load(arch_config("phi2"), c.n_gpu_layers);
        ASSERT_NE(r->model, nullptr) << r->log;
        EXPECT_EQ(r->model->n_gpu_layers, c.n_gpu_layers);
        for (const auto & it : r->model->tensors_by_name) {
            EXPECT_EQ(it.second->backend, GGML_BACKEND_CPU) << it.first;
            EXPECT_EQ(it.second->buffer, r->model->buf) << it.first;
        }
        EXPECT_NE(r->log.find(c.lines), std::string::npos) << r->log;
        EXPECT_EQ(r->log.find("VRAM used"), std::string::npos);
        EXPECT_EQ(r->log.find("using CUDA"), std::string::npos);
    }
}

TEST(ModelTensors, CudaEntryPointsWithTheBackendOff) {
    struct ggml_init_params params = { 1 << 16, NULL, false };
    struct ggml_context * ctx = ggml_init(params);
    ASSERT_FALSE(ggml_cublas_loaded());
    EXPECT_EQ(ggml_backend_cuda_host_buffer_type(), ggml_backend_cpu_buffer_type());

    // settings and releases are accepted and change nothing
    const float split[LLAMA_MAX_DEVICES] = { 1.0f, 3.0f };
    ggml_cuda_set_tensor_split(nullptr);
    ggml_cuda_set_tensor_split(split);
    ggml_cuda_set_mul_mat_q(true);
    ggml_cuda_set_scratch_size(1 << 20);
    ggml_cuda_free_scratch();
    ggml_cuda_free_data(nullptr);

    struct ggml_tensor * t = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 8);
    ggml_cuda_free_data(t);
    ggml_cuda_assign_buffers(t);
    ggml_cuda_assign_buffers_no_scratch(t);
    ggml_cuda_assign_buffers_force_inplace(t);
    ggml_cuda_assign_buffers_no_alloc(t);
    ggml_cuda_assign_scratch_offset(t, 0);
    EXPECT_EQ(t->backend, GGML_BACKEND_CPU);
    EXPECT_EQ(t->extra, nullptr);

    // an upload is GPU work: never asked for, fatal when it is
    qv_no_debugger();
    EXPECT_DEATH(ggml_cuda_transform_tensor(t->data, t), "GGML_ASSERT");
    t->backend = GGML_BACKEND_GPU;
    EXPECT_DEATH(ggml_cuda_transform_tensor(t->data, t), "no CUDA device");
    ggml_free(ctx);
}
