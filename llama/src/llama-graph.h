#pragma once

// Graph building for one decode step: the build context every architecture's
// builder runs in, the blocks they are composed from, and the tensor callback
// that names graph tensors, fills the graph inputs and decides GPU placement.

#include "llama.h"
#include "llama-context.h"
#include "llama-kv-cache.h"

#include <cstdint>
#include <functional>

struct llama_model;
struct llama_hparams;
struct llama_layer;

enum llm_norm_kind {
    LLM_NORM_KIND_LAYER = 0, // mean and variance, f_norm_eps
    LLM_NORM_KIND_RMS   = 1, // root mean square, f_norm_rms_eps
};

enum llm_ffn_act {
    LLM_FFN_ACT_SILU     = 0,
    LLM_FFN_ACT_GELU     = 1,
    LLM_FFN_ACT_RELU     = 2,
    LLM_FFN_ACT_RELU_SQR = 3,
};

enum llm_ffn_gate_mode {
    LLM_FFN_GATE_SEQ = 0, // the gate takes the up projection
    LLM_FFN_GATE_PAR = 1, // the gate takes the block input; its activation scales the up projection
};

// Cache rotation kinds; the rotation mode passed on is twice the kind.
enum llm_rope_kind {
    LLM_ROPE_KIND_NORM = 0,
    LLM_ROPE_KIND_NEOX = 1,
};

enum llm_offload_func_e {
    LLM_OFFLOAD_NONE   = 0,
    LLM_OFFLOAD_LAYER  = 1,
    LLM_OFFLOAD_FRC    = 2,
    LLM_OFFLOAD_KQV    = 3,
    LLM_OFFLOAD_NR     = 4,
    LLM_OFFLOAD_EMB    = 5,
    LLM_OFFLOAD_OUTPUT = 6,
};

// Offload kind of a graph tensor's base name (without the layer suffix);
// LLM_OFFLOAD_NONE for names outside the table. Lock-free, no allocation.
llm_offload_func_e llm_offload_lookup(const char * name);

// Whether a tensor of this kind in layer il (-1 outside the layer loop) goes to
// the GPU, given the model's layer and offloaded-layer counts. The callback
// acts on the answer only while the CUDA backend is on.
bool llm_offload_wanted(llm_offload_func_e kind, int il, int n_layer, int n_gpu_layers, bool offload_kqv,
                        bool extracts_embeddings);

// The callback the builders hand each tensor to: (tensor, base name, layer or -1).
typedef std::function<void(struct ggml_tensor * cur, const char * name, int il)> llm_build_cb;

// Attention mask: row j (token j of the batch), column i (KV cell i) is 0 when
// cell i holds token j's first sequence at a position not after token j's,
// otherwise minus infinity. dst holds n_kv * n_tokens floats; the batch's pos
// and seq_id must be set.
void llm_fill_kq_mask(float * dst, const struct llama_kv_cache & kv, const struct llama_batch & batch, int32_t n_kv);

// ---------------------------------------------------------------------------
// Shared blocks (shapes innermost extent first)

// F32 [n_embd, n_tokens]: rows of tok_embd for the batch's tokens, or the batch's own embeddings.
struct ggml_tensor * llm_build_inp_embd(struct ggml_context * ctx, int64_t n_embd, const struct llama_batch & batch,
                                        struct ggml_tensor * tok_embd, const llm_build_cb & cb);

struct ggml_tensor * llm_build_norm(struct ggml_context * ctx, struct ggml_tensor * cur, const struct llama_hparams & hparams,
                                    struct ggml_tensor * mw, struct ggml_tensor * mb, llm_norm_kind kind,
                                    const llm_build_cb & cb, int il);

struct ggml_tensor * llm_build_ffn(struct ggml_context * ctx, struct ggml_tensor * cur, struct ggml_tensor * up,
                                   struct ggml_tensor * up_b, struct ggml_tensor * gate, struct ggml_tensor * down,
                                   struct ggml_tensor * down_b, struct ggml_tensor * act_scales, llm_ffn_act act,
                                   llm_ffn_gate_mode gate_mode, const llm_build_cb & cb, int il);

// The sequential feed-forward half of a block: ffn_inp = attn_out + inp_sa, the
// layer's ffn_norm, its feed-forward with activation act, and the residual add;
// returns "l_out". Norm and projection biases, the gate (taking the block input)
// and activation scales enter where the layer has them.
struct ggml_tensor * llm_build_ffn_residual(struct ggml_context * ctx, const struct llama_hparams & hparams,
                                            const struct llama_layer & layer, struct ggml_tensor * attn_out,
                                            struct ggml_tensor * inp_sa, llm_norm_kind kind, llm_ffn_act act,
                                            const llm_build_cb & cb, int il);

// Copies this batch's (rotated) keys and values into the cache cells from kv_head on.
void llm_build_kv_store(struct ggml_context * ctx, const struct llama_hparams & hparams, const struct llama_kv_cache & kv,
                        struct ggml_cgraph * graph, struct ggml_tensor * k_cur, struct ggml_tensor * v_cur, int64_t n_ctx,
                        int32_t n_tokens, int32_t kv_head, const llm_build_cb & cb, int64_t il);

// Attention of q_cur over the first n_kv cells, then the output projection.
struct ggml_tensor * llm_build_kqv(struct ggml_context * ctx, const struct llama_model & model,
                                   const struct llama_hparams & hparams, const struct llama_kv_cache & kv,
                                   struct ggml_tensor * wo, struct ggml_tensor * wo_b, struct ggml_tensor * q_cur,
                                   struct ggml_tensor * kq_mask, int64_t n_ctx, int32_t n_tokens, int32_t n_kv,
                                   float kq_scale, float max_alibi_bias, const llm_build_cb & cb, int il);

// ---------------------------------------------------------------------------
// Build context

struct llm_build_context {
    const llama_model            & model;
    const llama_hparams          & hparams;
    const llama_context_settings & cparams;
    const llama_batch            & batch;
    const llama_kv_cache         & kv_self;

    const int64_t n_embd;
    const int64_t n_layer;
    const int64_t n_ctx;
    const int64_t n_head;
    const int64_t n_head_kv;
    const int64_t n_embd_head_k;
    const int64_t n_embd_k_gqa;
    const int64_t n_embd_head_v;
    const int64_t n_embd_v_gqa;
    const int64_t n_expert;
    const int64_t n_expert_used;

    const float freq_base;
    const float freq_scale;
    const float ext_factor;
    const float attn_factor;
    const float beta_fast;
    const float beta_slow;
    const float norm_eps;
    const float norm_rms_eps;

    const int32_t n_tokens;
    const int32_t n_kv;      // KV cells attended (mask columns)
    const int32_t kv_head;   // first cell receiving this batch
    const int32_t n_orig_ctx;

    const bool do_rope_shift;

    const llm_build_cb & cb;

    struct ggml_context * ctx0; // graph records only, over the context's graph_meta_buf

    // worst_case: the measuring pass (full window, write head at the end, rotation included).
    llm_build_context(const llama_context & lctx, const llama_batch & batch, const llm_build_cb & cb, bool worst_case,
                      struct ggml_context * ctx0);

    struct ggml_cgraph * build_llama();

    // Builders of the other architectures (llama-graph-rotary.cpp, llama-graph-alibi.cpp);
    // each returns this step's graph (their shape rules are checked at load). NULL,
    // after an error line, only from gpt2/starcoder for a position past the learned table.
    struct ggml_cgraph * build_falcon();
    struct ggml_cgraph * build_baichuan();
    struct ggml_cgraph * build_persimmon();
    struct ggml_cgraph * build_stablelm();
    struct ggml_cgraph * build_qwen();
    struct ggml_cgraph * build_phi2();
    struct ggml_cgraph * build_plamo();
    struct ggml_cgraph * build_gpt2();
    struct ggml_cgraph * build_starcoder();
    struct ggml_cgraph * build_refact();
    struct ggml_cgraph * build_bloom();
    struct ggml_cgraph * build_mpt();
};

// ---------------------------------------------------------------------------
// Steps the architectures' builders share

struct llm_qkv {
    struct ggml_tensor * q; // [n_embd, n_tokens]
    struct ggml_tensor * k; // [n_embd_gqa, n_tokens]
    struct ggml_tensor * v; // [n_embd_gqa, n_tokens]
};

// Contiguous copies of the query, key and value parts of qkv
// ([n_embd + 2 n_embd_gqa, n_tokens], F32), named "Qcur", "Kcur", "Vcur".
llm_qkv llm_build_split_qkv(struct ggml_context * ctx, struct ggml_tensor * qkv, int64_t n_embd, int64_t n_embd_gqa,
                            int32_t n_tokens, const llm_build_cb & cb, int il);

// The graph inputs: embeddings ("inp_embd"), with_pos the batch's positions
// ("inp_pos", else NULL), and the attention mask ("KQ_mask"), in this order.
struct llm_graph_inputs {
    struct ggml_tensor * inpL;
    struct ggml_tensor * inp_pos;
    struct ggml_tensor * kq_mask;
};
llm_graph_inputs llm_build_inputs(const llm_build_context & b, bool with_pos);

// Output norm (with the model's bias, if any) and vocabulary projection (a
// model's output bias comes after "result_output_no_bias"); the last node is
// "result_output".
void llm_build_output(const llm_build_context & b, struct ggml_cgraph * gf, struct ggml_tensor * inpL, llm_norm_kind kind);

// The layer's attention norm of inpL (with its bias, if any), named "attn_norm".
struct ggml_tensor * llm_build_attn_norm(const llm_build_context & b, const llama_layer & layer, struct ggml_tensor * inpL,
                                         llm_norm_kind kind, int il);

// The separate query, key and value projections of cur, named "Qcur", "Kcur",
// "Vcur"; with_bias adds the layer's projection biases where it has them.
llm_qkv llm_build_qkv(const llm_build_context & b, const llama_layer & layer, struct ggml_tensor * cur, bool with_bias,
                      int il);

// The fused projection of cur ("wqkv"), plus the layer's bias if it has one ("bqkv").
struct ggml_tensor * llm_build_wqkv(const llm_build_context & b, const llama_layer & layer, struct ggml_tensor * cur,
                                    int il);

// The first n_dims elements of each of n_heads heads of x, rotated by the
// batch's positions; mode 0 pairs adjacent elements, mode 2 element i with i + n_dims/2.
struct ggml_tensor * llm_build_rope(const llm_build_context & b, struct ggml_tensor * x, int64_t n_heads, int n_dims,
                                    int mode, struct ggml_tensor * inp_pos);

// Rotates the layer's query (n_head heads) and key (n_head_kv heads) in place
// of q and k, named "Qcur" then "Kcur".
void llm_build_rope_qk(const llm_build_context & b, struct ggml_tensor *& q, struct ggml_tensor *& k, int n_dims, int mode,
                       struct ggml_tensor * inp_pos, int il);

// Stores k and v in the cache, attends q over the first n_kv cells and applies
// the output projection wo (and wo_b); returns "kqv_out".
struct ggml_tensor * llm_build_attn(const llm_build_context & b, struct ggml_cgraph * gf, struct ggml_tensor * wo,
                                    struct ggml_tensor * wo_b, struct ggml_tensor * q, struct ggml_tensor * k,
                                    struct ggml_tensor * v, struct ggml_tensor * kq_mask, float kq_scale,
                                    float max_alibi_bias, int il);

// The end of a block whose attention and feed-forward both read the block's
// input: "l_out" = (first + second) + inpL.
struct ggml_tensor * llm_build_parallel_residual(const llm_build_context & b, struct ggml_tensor * first,
                                                 struct ggml_tensor * second, struct ggml_tensor * inpL, int il);

// When the build has a cache shift pending: rotates the leading n_rot
// elements of every cached key head by its cell's delta, in place. n_rot must
// divide the head width.
void llm_build_k_shift(const llm_build_context & b, struct ggml_cgraph * gf, llm_rope_kind kind, int n_rot);

// The same for a partial rotation whose width need not divide the head width
// (rotation mode 2): only the leading n_rot elements of a head were rotated.
void llm_build_k_shift_partial(const llm_build_context & b, struct ggml_cgraph * gf, int n_rot);

// Whether the graphs here can run this model (architecture and shape rules);
// false after an error line naming the reason.
bool llama_graph_check_model(const struct llama_model & model);

// The graph of this batch for the context's model (worst case when the
// context's allocator is measuring). The graph lives in the context's
// graph_meta_buf until the next build. NULL after a log line when the
// architecture has no builder here or the model breaks a builder's shape rule.
struct ggml_cgraph * llama_build_graph(struct llama_context & lctx, const struct llama_batch & batch);
