// Graph building: the offload table, the tensor callback, the build context
// and the blocks every architecture's graph is made of.

#include "llama-graph.h"

#include "llama-impl.h"
#include "llama-model.h"
#include "llama-offload.h"

#include "ggml-alloc.h"
#include "ggml-backend.h"

#include <cmath>
#include <cstring>
#include <limits>

// ---------------------------------------------------------------------------
// Offload table

namespace {

// Builds the ggml compute graph for one batch. llama_build_graph opens a metadata-only context,
// picks a builder by architecture and hands it a callback to be told of the tensors as they are
// created. From the name it is given, the callback labels the tensor, allocates and fills the
// batch's inputs, and looks up in a byte trie whether the tensor goes to the GPU, so the names are
// keys and not just labels. Blocks such as llm_build_norm and llm_build_ffn leave their last
// tensor for the caller to name. Cache writes and key shifts are expanded into the graph at once,
// because later cache reads carry no data edge to them.
struct llm_offload_entry {
    const char *       name;
    llm_offload_func_e kind;
};

// Keys are the bare names given to the callback, without the "-<layer>" suffix. A name that is
// absent here, such as "v_cur_t", resolves to LLM_OFFLOAD_NONE and its tensor is left where it is,
// so renaming a tensor in a builder silently changes its placement unless the table follows. If a
// name were listed twice, the later entry would win.
const llm_offload_entry k_offload_map[] = {
    { "K_shifted",            LLM_OFFLOAD_LAYER  },
    { "norm",                 LLM_OFFLOAD_LAYER  },
    { "norm_w",               LLM_OFFLOAD_LAYER  },
    { "norm_wb",              LLM_OFFLOAD_LAYER  },
    { "attn_norm",            LLM_OFFLOAD_LAYER  },
    { "attn_norm_2",          LLM_OFFLOAD_LAYER  },
    { "ffn_inp",              LLM_OFFLOAD_LAYER  },
    { "ffn_norm",             LLM_OFFLOAD_LAYER  },
    { "ffn_up",               LLM_OFFLOAD_LAYER  },
    { "ffn_up_b",             LLM_OFFLOAD_LAYER  },
    { "ffn_gate",             LLM_OFFLOAD_LAYER  },
    { "ffn_gate_b",           LLM_OFFLOAD_LAYER  },
    { "ffn_gate_par",         LLM_OFFLOAD_LAYER  },
    { "ffn_act",              LLM_OFFLOAD_LAYER  },
    { "ffn_down",             LLM_OFFLOAD_LAYER  },
    { "ffn_down_b",           LLM_OFFLOAD_LAYER  },
    { "ffn_out",              LLM_OFFLOAD_LAYER  },
    { "ffn_silu",             LLM_OFFLOAD_LAYER  },
    { "ffn_gelu",             LLM_OFFLOAD_LAYER  },
    { "ffn_relu",             LLM_OFFLOAD_LAYER  },
    { "ffn_sqr(relu)",        LLM_OFFLOAD_LAYER  },
    { "ffn_moe_logits",       LLM_OFFLOAD_LAYER  },
    { "ffn_moe_probs",        LLM_OFFLOAD_LAYER  },
    { "ffn_moe_argsort",      LLM_OFFLOAD_LAYER  },
    { "ffn_moe_weights",      LLM_OFFLOAD_LAYER  },
    { "ffn_moe_weights_sum",  LLM_OFFLOAD_LAYER  },
    { "ffn_moe_weights_norm", LLM_OFFLOAD_LAYER  },
    { "ffn_moe_weighted",     LLM_OFFLOAD_LAYER  },
    { "ffn_moe_up",           LLM_OFFLOAD_LAYER  },
    { "ffn_moe_gate",         LLM_OFFLOAD_LAYER  },
    { "ffn_moe_silu",         LLM_OFFLOAD_LAYER  },
    { "ffn_moe_gate_par",     LLM_OFFLOAD_LAYER  },
    { "ffn_moe_down",         LLM_OFFLOAD_LAYER  },
    { "ffn_moe_out",          LLM_OFFLOAD_LAYER  },
    { "l_out",                LLM_OFFLOAD_LAYER  },

    { "inp_pos",              LLM_OFFLOAD_FRC    },
    { "KQ_mask",              LLM_OFFLOAD_FRC    },
    { "K_shift",              LLM_OFFLOAD_FRC    },

    { "wqkv",                 LLM_OFFLOAD_KQV    },
    { "bqkv",                 LLM_OFFLOAD_KQV    },
    { "wqkv_clamped",         LLM_OFFLOAD_KQV    },
    { "tmpk",                 LLM_OFFLOAD_KQV    },
    { "tmpq",                 LLM_OFFLOAD_KQV    },
    { "tmpv",                 LLM_OFFLOAD_KQV    },
    { "Kcur",                 LLM_OFFLOAD_KQV    },
    { "Qcur",                 LLM_OFFLOAD_KQV    },
    { "Vcur",                 LLM_OFFLOAD_KQV    },
    { "krot",                 LLM_OFFLOAD_KQV    },
    { "qrot",                 LLM_OFFLOAD_KQV    },
    { "kpass",                LLM_OFFLOAD_KQV    },
    { "qpass",                LLM_OFFLOAD_KQV    },
    { "krotated",             LLM_OFFLOAD_KQV    },
    { "qrotated",             LLM_OFFLOAD_KQV    },
    { "q",                    LLM_OFFLOAD_KQV    },
    { "k",                    LLM_OFFLOAD_KQV    },
    { "kq",                   LLM_OFFLOAD_KQV    },
    { "kq_scaled",            LLM_OFFLOAD_KQV    },
    { "kq_scaled_alibi",      LLM_OFFLOAD_KQV    },
    { "kq_masked",            LLM_OFFLOAD_KQV    },
    { "kq_soft_max",          LLM_OFFLOAD_KQV    },
    { "kq_soft_max_ext",      LLM_OFFLOAD_KQV    },
    { "v",                    LLM_OFFLOAD_KQV    },
    { "kqv",                  LLM_OFFLOAD_KQV    },
    { "kqv_merged",           LLM_OFFLOAD_KQV    },
    { "kqv_merged_cont",      LLM_OFFLOAD_KQV    },
    { "kqv_wo",               LLM_OFFLOAD_KQV    },
    { "kqv_out",              LLM_OFFLOAD_KQV    },

    { "pos_embd",             LLM_OFFLOAD_NR     },
    { "inp_norm",             LLM_OFFLOAD_NR     },
    { "inp_norm_w",           LLM_OFFLOAD_NR     },
    { "inp_norm_wb",          LLM_OFFLOAD_NR     },

    { "result_norm",          LLM_OFFLOAD_EMB    },
    { "result_output_no_bias", LLM_OFFLOAD_EMB   },

    { "result_output",        LLM_OFFLOAD_OUTPUT },
};

} // namespace

// A byte trie over the table: one pointer step per byte of a name.
struct llm_offload_trie {
    // One trie position. A node owns its children, and func stays LLM_OFFLOAD_NONE unless some
    // table name ends exactly here, which is how a mere prefix such as "ffn" is told from a listed
    // name.
    struct node {
        node * children[256] = {};
        llm_offload_func_e func = LLM_OFFLOAD_NONE;

        // Recursion frees the whole subtree. Its depth is bounded by the longest table name, and
        // deleting the null slots does nothing.
        ~node() {
            for (node * child : children) {
                delete child;
            }
        }
    };

    // Non-null from construction on, so find can start from it without a check.
    node * root;

    llm_offload_trie() : root(new node) {
        for (const llm_offload_entry & e : k_offload_map) {
            node * cur = root;
            // The bytes are read as unsigned char because they index a 256-entry array; a plain
            // char may be signed, and a byte of 0x80 or above would then give a negative index.
            for (const unsigned char * p = (const unsigned char *) e.name; *p; ++p) {
                if (!cur->children[*p]) {
                    cur->children[*p] = new node;
                }
                cur = cur->children[*p];
            }
            // Set on the node of the last byte only. "ffn_up" and "ffn_up_b" share a path: the
            // first marks the node after "p", the second goes on two bytes further and marks its
            // own.
            cur->func = e.kind;
        }
    }

    ~llm_offload_trie() { delete root; }

    // Copying is disabled because both copies would own the same root and delete it twice.
    llm_offload_trie(const llm_offload_trie &) = delete;
    llm_offload_trie & operator=(const llm_offload_trie &) = delete;

    // Walks one child per byte and gives up at the first missing one, so an unknown name costs no
    // more steps than the prefix it shares with the table. An empty name ends at the root, whose
    // kind is LLM_OFFLOAD_NONE.
    llm_offload_func_e find(const char * name) const {
        const node * cur = root;
        for (const unsigned char * p = (const unsigned char *) name; *p; ++p) {
            cur = cur->children[*p];
            if (!cur) {
                return LLM_OFFLOAD_NONE;
            }
        }
        return cur->func;
    }
};

// Built during static initialisation, read-only afterwards.
static const llm_offload_trie k_offload_trie;

// Matches the exact name, with no layer suffix; the layer number is weighed separately in
// llm_offload_wanted.
llm_offload_func_e llm_offload_lookup(const char * name) {
    return k_offload_trie.find(name);
}

// Turns a kind into a yes or no for one tensor. il is the layer index, or -1 for tensors outside
// the layers.
bool llm_offload_wanted(llm_offload_func_e kind, int il, int n_layer, int n_gpu_layers, bool offload_kqv,
                        bool extracts_embeddings) {
    // The last n_gpu_layers layers are the ones offloaded: with 32 layers and n_gpu_layers = 10,
    // layers 22 to 31 qualify. The second test matters for il = -1, as with the "norm" tensor of
    // llm_build_output: at n_gpu_layers = 32 the first test asks -1 >= 0 and fails, yet every
    // layer is offloaded, so the answer has to be true.
    const bool layer_on_gpu = il >= n_layer - n_gpu_layers || n_gpu_layers >= n_layer;
    switch (kind) {
        case LLM_OFFLOAD_NONE:   return false;
        case LLM_OFFLOAD_LAYER:  return layer_on_gpu;
        case LLM_OFFLOAD_FRC:    return offload_kqv;
        case LLM_OFFLOAD_KQV:    return offload_kqv && layer_on_gpu;
        // Strictly greater, unlike the other kinds: offloading exactly n_layer layers does not yet
        // move these tensors, it takes one more.
        case LLM_OFFLOAD_NR:     return n_gpu_layers > n_layer;
        // When the context collects embeddings, the tensors of this kind are not offloaded,
        // whatever the layer count.
        case LLM_OFFLOAD_EMB:    return !extracts_embeddings && n_gpu_layers >= n_layer;
        case LLM_OFFLOAD_OUTPUT: return false;
    }
    // The switch has no default, so only a value outside the handled kinds gets here.
    LLAMA_ASSERT(false);
    return false;
}

// ---------------------------------------------------------------------------
// Inputs

void llm_fill_kq_mask(float * dst, const struct llama_kv_cache & kv, const struct llama_batch & batch, int32_t n_kv) {
    const float neg_inf = -std::numeric_limits<float>::infinity();
    for (int32_t j = 0; j < batch.n_tokens; ++j) {
        const llama_pos    pos    = batch.pos[j];
        // Only the first sequence id of a token decides what it may see, even if the token belongs
        // to several sequences.
        const llama_seq_id seq_id = batch.seq_id[j][0];
        // The cast makes the product 64-bit on 64-bit hosts, so a large batch times a large
        // context does not overflow int32_t.
        float * row = dst + (size_t) j * n_kv;
        for (int32_t i = 0; i < n_kv; ++i) {
            const llama_kv_cell & cell = kv.cells[i];
            // A cell is visible when it belongs to the token's sequence and is not later than the
            // token. With cells at positions 0, 1, 2 of the same sequence and a token at position
            // 1, the row is 0, 0, -inf; a cell at position 0 of another sequence gives -inf too.
            row[i] = (cell.has_seq_id(seq_id) && cell.pos <= pos) ? 0.0f : neg_inf;
        }
    }
}

namespace {

// Per-build state of the tensor callback.
struct llm_graph_callback {
    llama_context     & lctx;
    const llama_batch & batch;
    // True when the allocator only measures sizes; inputs are then allocated, so that they count
    // towards the total, but not filled.
    const bool          measuring;

    // One flag per input, so that each input is allocated and filled at most once per build, and
    // so that a claimed input needs no further string comparison.
    bool done_tokens = false;
    bool done_embd   = false;
    bool done_pos    = false;
    bool done_mask   = false;
    bool done_shift  = false;

    // Counts the non-view tensors with an operation that passed through the callback;
    // llama_build_graph compares it with the nodes of the finished graph.
    int32_t n_processed = 0;

    llm_graph_callback(llama_context & lctx, const llama_batch & batch, bool measuring)
        : lctx(lctx), batch(batch), measuring(measuring) {}

    // Where host-computed input values go: straight into host memory, or
    // through the context's staging bytes into a buffer the host cannot write.
    void * input_target(struct ggml_tensor * cur) {
        // Reads cur->buffer, so the tensor must have been allocated first, which claim does.
        if (ggml_backend_buffer_is_host(cur->buffer)) {
            return cur->data;
        }
        // The staging bytes are shared by all inputs of the context. The returned pointer is good
        // until the next resize, so each input has to be committed before another one asks for a
        // target.
        lctx.input_staging.resize(ggml_nbytes(cur));
        return lctx.input_staging.data();
    }

    void input_commit(struct ggml_tensor * cur, void * target) {
        // A target that differs from cur->data means the values sit in the staging bytes and still
        // have to be uploaded; otherwise they were written in place.
        if (target != cur->data) {
            ggml_backend_tensor_set(cur, target, 0, ggml_nbytes(cur));
        }
    }

    // Returns true when the caller should now write the input's data. It returns false for another
    // name, for an input already claimed, and also while measuring, in which case the tensor has
    // still been allocated and the flag set.
    bool claim(bool & done, const char * name, const char * input, struct ggml_tensor * cur) {
        if (done || strcmp(name, input) != 0) {
            return false;
        }
        done = true;
        ggml_allocr_alloc(lctx.graph_alloc, cur);
        return !measuring;
    }

    // Runs while the graph is being built, not when it is computed. The batch and the cache cells
    // must therefore have their final values before llama_build_graph is called, since the mask
    // and the shifts are taken from them here.
    void fill_inputs(struct ggml_tensor * cur, const char * name) {
        if (claim(done_tokens, name, "inp_tokens", cur)) {
            if (batch.token) {
                ggml_backend_tensor_set(cur, batch.token, 0, cur->ne[0] * ggml_element_size(cur));
            }
        }
        // The name covers two cases of llm_build_inp_embd: a plain input tensor to be filled from
        // batch.embd, or the result of the token lookup, which is computed by the graph and needs
        // no data when batch.embd is null.
        if (claim(done_embd, name, "inp_embd", cur)) {
            if (batch.embd) {
                ggml_backend_tensor_set(cur, batch.embd, 0, cur->ne[0] * cur->ne[1] * ggml_element_size(cur));
            }
        }
        if (claim(done_pos, name, "inp_pos", cur)) {
            if (batch.pos) {
                ggml_backend_tensor_set(cur, batch.pos, 0, cur->ne[0] * ggml_element_size(cur));
            }
        }
        if (claim(done_mask, name, "KQ_mask", cur)) {
            float * data = (float *) input_target(cur);
            // ne[0] is the row length n_kv the mask tensor was created with, so the rows written
            // match its layout.
            llm_fill_kq_mask(data, lctx.kv_self, batch, (int32_t) cur->ne[0]);
            input_commit(cur, data);
        }
        if (claim(done_shift, name, "K_shift", cur)) {
            int32_t * data = (int32_t *) input_target(cur);
            for (int64_t i = 0; i < cur->ne[0]; ++i) {
                // One position change per cache cell. The tensor is created with n_ctx entries, so
                // the cell array must have at least that many.
                data[i] = lctx.kv_self.cells[i].delta;
            }
            input_commit(cur, data);
        }
    }

    // cur's name as "%s-%d" would print it (il >= 0), without the formatting
    // machinery: a token's graph names some thousand tensors.
    static void set_layer_name(struct ggml_tensor * cur, const char * name, int il) {
        // Room for the ten digits of the largest 32-bit int. The digits come out lowest first: 17
        // is stored as '7', '1' and copied backwards below, so "ffn_up" becomes "ffn_up-17".
        char digits[12];
        int nd = 0;
        // The body runs before the test so that layer 0 still yields one digit.
        do {
            digits[nd++] = (char) ('0' + il % 10);
            il /= 10;
        } while (il > 0);
        // One byte is kept back for the terminator. Each of the three copies below stops at this
        // bound, so an overlong name is cut rather than written past the array.
        const size_t cap = sizeof(cur->name) - 1;
        size_t n = 0;
        for (; name[n] != '\0' && n < cap; n++) {
            cur->name[n] = name[n];
        }
        if (n < cap) {
            cur->name[n++] = '-';
        }
        while (nd > 0 && n < cap) {
            cur->name[n++] = digits[--nd];
        }
        cur->name[n] = '\0';
    }

    // The steps depend on their order: inputs are filled before the early returns, because they
    // have no table entry that would lead further or no operation to count, and the lookup uses
    // the bare name argument rather than the suffixed cur->name.
    void operator()(struct ggml_tensor * cur, const char * name, int il) {
        if (il >= 0) {
            set_layer_name(cur, name, il);
        } else {
            ggml_set_name(cur, name);
        }

        fill_inputs(cur, name);

        // A view shares the memory of its source, so it is neither counted nor placed on its own.
        if (cur->view_src != nullptr) {
            return;
        }
        // Leaves such as the input tensors have no operation and do not appear among the graph's
        // nodes, so counting them would upset the comparison in llama_build_graph.
        if (cur->op != GGML_OP_NONE) {
            n_processed++;
        }

        const llm_offload_func_e kind = llm_offload_lookup(name);
        if (kind == LLM_OFFLOAD_NONE) {
            return;
        }
        const llama_model & model = *lctx.model;
        const bool wanted = llm_offload_wanted(kind, il, (int) model.hparams.n_layer, model.n_gpu_layers,
                                               lctx.cparams.offload_kqv, !lctx.embedding.empty());
        if (wanted) {
            llama_offload_graph_tensor(cur);
        }
    }
};

} // namespace

// ---------------------------------------------------------------------------
// Blocks

struct ggml_tensor * llm_build_inp_embd(struct ggml_context * ctx, int64_t n_embd, const struct llama_batch & batch,
                                        struct ggml_tensor * tok_embd, const llm_build_cb & cb) {
    struct ggml_tensor * inpL;
    if (batch.token) {
        struct ggml_tensor * inp_tokens = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, batch.n_tokens);
        cb(inp_tokens, "inp_tokens", -1);
        inpL = ggml_get_rows(ctx, tok_embd, inp_tokens);
    } else {
        inpL = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, n_embd, batch.n_tokens);
    }
    return inpL;
}

// Normalises, then applies the optional weight mw and bias mb. An intermediate result is reported
// only when another step follows; the last tensor is left to the caller, so that each one reaches
// the callback once and n_processed is not inflated.
struct ggml_tensor * llm_build_norm(struct ggml_context * ctx, struct ggml_tensor * cur, const struct llama_hparams & hparams,
                                    struct ggml_tensor * mw, struct ggml_tensor * mb, llm_norm_kind kind,
                                    const llm_build_cb & cb, int il) {
    switch (kind) {
        case LLM_NORM_KIND_LAYER: cur = ggml_norm(ctx, cur, hparams.f_norm_eps); break;
        case LLM_NORM_KIND_RMS:   cur = ggml_rms_norm(ctx, cur, hparams.f_norm_rms_eps); break;
    }
    if (mw || mb) {
        cb(cur, "norm", il);
    }
    if (mw) {
        cur = ggml_mul(ctx, cur, mw);
        if (mb) {
            cb(cur, "norm_w", il);
        }
    }
    if (mb) {
        cur = ggml_add(ctx, cur, mb);
    }
    return cur;
}

// Computes down(act(up(x))), with an optional gate. up_b, gate, down_b and act_scales may be null,
// and the result is left for the caller to name.
struct ggml_tensor * llm_build_ffn(struct ggml_context * ctx, struct ggml_tensor * cur, struct ggml_tensor * up,
                                   struct ggml_tensor * up_b, struct ggml_tensor * gate, struct ggml_tensor * down,
                                   struct ggml_tensor * down_b, struct ggml_tensor * act_scales, llm_ffn_act act,
                                   llm_ffn_gate_mode gate_mode, const llm_build_cb & cb, int il) {
    struct ggml_tensor * tmp = ggml_mul_mat(ctx, up, cur);
    cb(tmp, "ffn_up", il);

    if (up_b) {
        tmp = ggml_add(ctx, tmp, up_b);
        cb(tmp, "ffn_up_b", il);
    }

    if (gate) {
        switch (gate_mode) {
            // In sequence mode the gate is applied to the up projection; in parallel mode it takes
            // the original input, and tmp is kept aside to be multiplied in after the activation.
            case LLM_FFN_GATE_SEQ: cur = ggml_mul_mat(ctx, gate, tmp); break;
            case LLM_FFN_GATE_PAR: cur = ggml_mul_mat(ctx, gate, cur); break;
        }
        cb(cur, "ffn_gate", il);
    } else {
        cur = tmp;
    }

    switch (act) {
        case LLM_FFN_ACT_SILU:
            cur = ggml_silu(ctx, cur);
            cb(cur, "ffn_silu", il);
            break;
        case LLM_FFN_ACT_GELU:
            cur = ggml_gelu(ctx, cur);
            cb(cur, "ffn_gelu", il);
            // The scales are used with GELU only; the other activations ignore act_scales.
            if (act_scales) {
                cur = ggml_div(ctx, cur, act_scales);
                cb(cur, "ffn_act", il);
            }
            break;
        case LLM_FFN_ACT_RELU:
            cur = ggml_relu(ctx, cur);
            cb(cur, "ffn_relu", il);
            break;
        case LLM_FFN_ACT_RELU_SQR:
            cur = ggml_relu(ctx, cur);
            cb(cur, "ffn_relu", il);
            cur = ggml_sqr(ctx, cur);
            cb(cur, "ffn_sqr(relu)", il);
            break;
    }

    // Without a gate, cur already came from tmp, so multiplying again would square the signal;
    // hence the test on gate as well as on the mode.
    if (gate && gate_mode == LLM_FFN_GATE_PAR) {
        cur = ggml_mul(ctx, cur, tmp);
        cb(cur, "ffn_gate_par", il);
    }

    cur = ggml_mul_mat(ctx, down, cur);
    // Reported as "ffn_down" only when a bias follows, for otherwise this is the result that the
    // caller names.
    if (down_b) {
        cb(cur, "ffn_down", il);
        cur = ggml_add(ctx, cur, down_b);
    }
    return cur;
}

struct ggml_tensor * llm_build_ffn_residual(struct ggml_context * ctx, const struct llama_hparams & hparams,
                                            const struct llama_layer & layer, struct ggml_tensor * attn_out,
                                            struct ggml_tensor * inp_sa, llm_norm_kind kind, llm_ffn_act act,
                                            const llm_build_cb & cb, int il) {
    struct ggml_tensor * ffn_inp = ggml_add(ctx, attn_out, inp_sa);
    cb(ffn_inp, "ffn_inp", il);

    struct ggml_tensor * cur = llm_build_norm(ctx, ffn_inp, hparams, layer.ffn_norm, layer.ffn_norm_b, kind, cb, il);
    cb(cur, "ffn_norm", il);

    cur = llm_build_ffn(ctx, cur, layer.ffn_up, layer.ffn_up_b, layer.ffn_gate, layer.ffn_down, layer.ffn_down_b,
                        layer.ffn_act, act, LLM_FFN_GATE_PAR, cb, il);
    cb(cur, "ffn_out", il);

    // The second residual adds ffn_inp as it was before normalisation, so the normalised copy
    // feeds the feed-forward branch alone.
    cur = ggml_add(ctx, cur, ffn_inp);
    cb(cur, "l_out", il);
    return cur;
}

// Writes the batch's keys and values into cells kv_head to kv_head + n_tokens - 1 of layer il. The
// caller must make sure that this range fits in n_ctx.
void llm_build_kv_store(struct ggml_context * ctx, const struct llama_hparams & hparams, const struct llama_kv_cache & kv,
                        struct ggml_cgraph * graph, struct ggml_tensor * k_cur, struct ggml_tensor * v_cur, int64_t n_ctx,
                        int32_t n_tokens, int32_t kv_head, const llm_build_cb & cb, int64_t il) {
    const int64_t n_embd_k_gqa = hparams.n_embd_k_gqa();
    const int64_t n_embd_v_gqa = hparams.n_embd_v_gqa();

    // Values are cached transposed: each embedding component has a row of n_ctx cells.
    // llm_build_kqv can then multiply the cached values with the attention weights without
    // transposing the cache.
    struct ggml_tensor * v_cur_t = ggml_transpose(ctx, ggml_reshape_2d(ctx, v_cur, n_embd_v_gqa, n_tokens));
    cb(v_cur_t, "v_cur_t", (int) il);

    // Keys are stored cell after cell, so the batch is one contiguous run. With n_embd_k_gqa =
    // 4096 in half precision and kv_head = 100, it starts at byte 100 * 8192 = 819200.
    struct ggml_tensor * k_cache_view = ggml_view_1d(ctx, kv.k_layers[il], n_tokens * n_embd_k_gqa,
                                                     ggml_row_size(kv.k_layers[il]->type, n_embd_k_gqa) * kv_head);
    cb(k_cache_view, "k_cache_view", (int) il);

    // In the transposed layout the batch is a narrow column: with n_ctx = 512, kv_head = 100 and 8
    // tokens, each row of 512 gets its entries 100 to 107. The offset steps by single elements, so
    // the value cache needs a type that is not stored in blocks.
    struct ggml_tensor * v_cache_view = ggml_view_2d(ctx, kv.v_layers[il], n_tokens, n_embd_v_gqa,
                                                     n_ctx * ggml_element_size(kv.v_layers[il]),
                                                     kv_head * ggml_element_size(kv.v_layers[il]));
    cb(v_cache_view, "v_cache_view", (int) il);

    // The copies have to be expanded here. No later tensor uses their results, so they would
    // otherwise be missing from the graph, and the cache reads, being plain views of the cache
    // tensors, run after them only because of node order.
    ggml_build_forward_expand(graph, ggml_cpy(ctx, k_cur, k_cache_view));
    ggml_build_forward_expand(graph, ggml_cpy(ctx, v_cur_t, v_cache_view));
}

// Attends from q_cur to the first n_kv cached cells and projects the merged heads with wo. It
// takes keys and values from the cache, so llm_build_kv_store has to come first for the batch to
// see itself. The result is left for the caller to name.
struct ggml_tensor * llm_build_kqv(struct ggml_context * ctx, const struct llama_model & model,
                                   const struct llama_hparams & hparams, const struct llama_kv_cache & kv,
                                   struct ggml_tensor * wo, struct ggml_tensor * wo_b, struct ggml_tensor * q_cur,
                                   struct ggml_tensor * kq_mask, int64_t n_ctx, int32_t n_tokens, int32_t n_kv,
                                   float kq_scale, float max_alibi_bias, const llm_build_cb & cb, int il) {
    const int64_t n_head        = hparams.n_head;
    const int64_t n_head_kv     = hparams.n_head_kv;
    const int64_t n_embd_head_k = hparams.n_embd_head_k;
    const int64_t n_embd_k_gqa  = hparams.n_embd_k_gqa();
    const int64_t n_embd_head_v = hparams.n_embd_head_v;

    // Swaps the head and token dimensions, giving head width by n_tokens by n_head, so that the
    // matrix product below runs per head.
    struct ggml_tensor * q = ggml_permute(ctx, q_cur, 0, 2, 1, 3);
    cb(q, "q", il);

    // Splits each cached cell into heads without copying: one step along n_kv skips a whole cell
    // row, one step along the heads skips one head width.
    struct ggml_tensor * k = ggml_view_3d(ctx, kv.k_layers[il], n_embd_head_k, n_kv, n_head_kv,
                                          ggml_row_size(kv.k_layers[il]->type, n_embd_k_gqa),
                                          ggml_row_size(kv.k_layers[il]->type, n_embd_head_k), 0);
    cb(k, "k", il);

    // Gives n_kv by n_tokens by n_head scores. With fewer key heads than query heads, ggml repeats
    // the key heads, which requires n_head to be a multiple of n_head_kv: 32 and 8 let four query
    // heads share each key head.
    struct ggml_tensor * kq = ggml_mul_mat(ctx, k, q);
    cb(kq, "kq", il);

    if (model.arch == LLM_ARCH_PHI2) {
        // the scores of this architecture overflow half precision
        ggml_mul_mat_set_prec(kq, GGML_PREC_F32);
    }

    // A positive bias limit selects ALiBi, whose position bias must go in after scaling and before
    // the softmax, so the steps are kept apart. Otherwise a single operation scales, adds the mask
    // and takes the softmax.
    if (max_alibi_bias > 0.0f) {
        kq = ggml_scale(ctx, kq, kq_scale);
        cb(kq, "kq_scaled", il);
        kq = ggml_alibi(ctx, kq, 0, (int) n_head, max_alibi_bias);
        cb(kq, "kq_scaled_alibi", il);
        kq = ggml_add(ctx, kq, kq_mask);
        cb(kq, "kq_masked", il);
        kq = ggml_soft_max(ctx, kq);
        cb(kq, "kq_soft_max", il);
    } else {
        kq = ggml_soft_max_ext(ctx, kq, kq_mask, kq_scale);
        cb(kq, "kq_soft_max_ext", il);
    }

    // Reads the transposed layout written by llm_build_kv_store: the row stride is n_ctx elements
    // although only the first n_kv of each row are used.
    struct ggml_tensor * v = ggml_view_3d(ctx, kv.v_layers[il], n_kv, n_embd_head_v, n_head_kv,
                                          ggml_element_size(kv.v_layers[il]) * n_ctx,
                                          ggml_element_size(kv.v_layers[il]) * n_ctx * n_embd_head_v, 0);
    cb(v, "v", il);

    struct ggml_tensor * kqv = ggml_mul_mat(ctx, v, kq);
    cb(kqv, "kqv", il);

    struct ggml_tensor * kqv_merged = ggml_permute(ctx, kqv, 0, 2, 1, 3);
    cb(kqv_merged, "kqv_merged", il);

    // The permuted tensor is not contiguous, so it is copied while the heads are joined. The width
    // is computed from n_embd_head_k although the data has value heads, which holds because
    // llm_graph_supported demands equal widths.
    struct ggml_tensor * cur = ggml_cont_2d(ctx, kqv_merged, n_embd_head_k * n_head, n_tokens);
    cb(cur, "kqv_merged_cont", il);

    cur = ggml_mul_mat(ctx, wo, cur);
    if (wo_b) {
        cb(cur, "kqv_wo", il);
        cur = ggml_add(ctx, cur, wo_b);
    }
    return cur;
}

// ---------------------------------------------------------------------------
// Build context and dispatch

llm_build_context::llm_build_context(const llama_context & lctx, const llama_batch & batch, const llm_build_cb & cb,
                                     bool worst_case, struct ggml_context * ctx0)
    : model(*lctx.model),
      hparams(lctx.model->hparams),
      cparams(lctx.cparams),
      batch(batch),
      kv_self(lctx.kv_self),
      n_embd(hparams.n_embd),
      n_layer(hparams.n_layer),
      n_ctx(cparams.n_ctx),
      n_head(hparams.n_head),
      n_head_kv(hparams.n_head_kv),
      n_embd_head_k(hparams.n_embd_head_k),
      n_embd_k_gqa(hparams.n_embd_k_gqa()),
      n_embd_head_v(hparams.n_embd_head_v),
      n_embd_v_gqa(hparams.n_embd_v_gqa()),
      n_expert(hparams.n_expert),
      n_expert_used(hparams.n_expert_used),
      freq_base(cparams.rope_freq_base),
      freq_scale(cparams.rope_freq_scale),
      ext_factor(cparams.yarn_ext_factor),
      attn_factor(cparams.yarn_attn_factor),
      beta_fast(cparams.yarn_beta_fast),
      beta_slow(cparams.yarn_beta_slow),
      norm_eps(hparams.f_norm_eps),
      norm_rms_eps(hparams.f_norm_rms_eps),
      n_tokens(batch.n_tokens),
      n_kv(worst_case ? (int32_t) n_ctx : (int32_t) kv_self.n),
      kv_head(worst_case ? (int32_t) (n_ctx - n_tokens) : (int32_t) kv_self.head),
      n_orig_ctx((int32_t) cparams.n_yarn_orig_ctx),
      do_rope_shift(worst_case || kv_self.has_shift),
      cb(cb),
      ctx0(ctx0) {}

// ---------------------------------------------------------------------------
// Steps the builders share

llm_qkv llm_build_split_qkv(struct ggml_context * ctx, struct ggml_tensor * qkv, int64_t n_embd, int64_t n_embd_gqa,
                            int32_t n_tokens, const llm_build_cb & cb, int il) {
    const size_t f = sizeof(float);
    llm_qkv r;
    // The slices keep the stride of the wide row; ggml_cont packs them so that they can be
    // reshaped into heads later.
    r.q = ggml_cont(ctx, ggml_view_2d(ctx, qkv, n_embd, n_tokens, qkv->nb[1], 0));
    cb(r.q, "Qcur", il);
    r.k = ggml_cont(ctx, ggml_view_2d(ctx, qkv, n_embd_gqa, n_tokens, qkv->nb[1], f * n_embd));
    cb(r.k, "Kcur", il);
    r.v = ggml_cont(ctx, ggml_view_2d(ctx, qkv, n_embd_gqa, n_tokens, qkv->nb[1], f * (n_embd + n_embd_gqa)));
    cb(r.v, "Vcur", il);
    return r;
}

// Creates the inputs and reports each to the callback at once, which is what allocates and fills
// them. A builder that passes with_pos = false gets a null inp_pos and must not use it.
llm_graph_inputs llm_build_inputs(const llm_build_context & b, bool with_pos) {
    llm_graph_inputs in;
    in.inpL = llm_build_inp_embd(b.ctx0, b.n_embd, b.batch, b.model.tok_embd, b.cb);
    b.cb(in.inpL, "inp_embd", -1);

    in.inp_pos = nullptr;
    if (with_pos) {
        in.inp_pos = ggml_new_tensor_1d(b.ctx0, GGML_TYPE_I32, b.n_tokens);
        b.cb(in.inp_pos, "inp_pos", -1);
    }

    // One row of n_kv entries per token; the last dimension of 1 lets the same mask serve every
    // head.
    in.kq_mask = ggml_new_tensor_3d(b.ctx0, GGML_TYPE_F32, b.n_kv, b.n_tokens, 1);
    b.cb(in.kq_mask, "KQ_mask", -1);
    return in;
}

// Layer index -1 leaves these names without a suffix and makes their placement depend on the total
// number of offloaded layers.
void llm_build_output(const llm_build_context & b, struct ggml_cgraph * gf, struct ggml_tensor * inpL, llm_norm_kind kind) {
    struct ggml_tensor * cur = llm_build_norm(b.ctx0, inpL, b.hparams, b.model.output_norm, b.model.output_norm_b, kind,
                                              b.cb, -1);
    b.cb(cur, "result_norm", -1);

    cur = ggml_mul_mat(b.ctx0, b.model.output, cur);
    if (b.model.output_b) {
        b.cb(cur, "result_output_no_bias", -1);
        cur = ggml_add(b.ctx0, cur, b.model.output_b);
    }
    b.cb(cur, "result_output", -1);

    // Expanding the final tensor pulls in everything it depends on, placed after whatever was
    // expanded earlier, such as the cache writes.
    ggml_build_forward_expand(gf, cur);
}

struct ggml_tensor * llm_build_attn_norm(const llm_build_context & b, const llama_layer & layer, struct ggml_tensor * inpL,
                                         llm_norm_kind kind, int il) {
    struct ggml_tensor * cur = llm_build_norm(b.ctx0, inpL, b.hparams, layer.attn_norm, layer.attn_norm_b, kind, b.cb, il);
    b.cb(cur, "attn_norm", il);
    return cur;
}

// One projection of cur, plus its bias when asked for and present.
static struct ggml_tensor * llm_build_proj(const llm_build_context & b, struct ggml_tensor * w, struct ggml_tensor * bias,
                                           struct ggml_tensor * cur, const char * name, int il) {
    // The product and the biased sum are different tensors reported under one name, so they share
    // an offload kind.
    cur = ggml_mul_mat(b.ctx0, w, cur);
    b.cb(cur, name, il);
    if (bias) {
        cur = ggml_add(b.ctx0, cur, bias);
        b.cb(cur, name, il);
    }
    return cur;
}

// With with_bias = false the layer's biases are left out even if the model has them.
llm_qkv llm_build_qkv(const llm_build_context & b, const llama_layer & layer, struct ggml_tensor * cur, bool with_bias,
                      int il) {
    llm_qkv r;
    r.q = llm_build_proj(b, layer.wq, with_bias ? layer.bq : nullptr, cur, "Qcur", il);
    r.k = llm_build_proj(b, layer.wk, with_bias ? layer.bk : nullptr, cur, "Kcur", il);
    r.v = llm_build_proj(b, layer.wv, with_bias ? layer.bv : nullptr, cur, "Vcur", il);
    return r;
}

struct ggml_tensor * llm_build_wqkv(const llm_build_context & b, const llama_layer & layer, struct ggml_tensor * cur,
                                    int il) {
    cur = ggml_mul_mat(b.ctx0, layer.wqkv, cur);
    b.cb(cur, "wqkv", il);
    if (layer.bqkv) {
        cur = ggml_add(b.ctx0, cur, layer.bqkv);
        b.cb(cur, "bqkv", il);
    }
    return cur;
}

// Splits x into heads and rotates the first n_dims components of each by the token's position. The
// reshape uses n_embd_head_v for queries and keys alike, which relies on the equal head widths
// that llm_graph_supported checks. inp_pos must hold n_tokens entries.
struct ggml_tensor * llm_build_rope(const llm_build_context & b, struct ggml_tensor * x, int64_t n_heads, int n_dims,
                                    int mode, struct ggml_tensor * inp_pos) {
    x = ggml_reshape_3d(b.ctx0, x, b.n_embd_head_v, n_heads, b.n_tokens);
    return ggml_rope_custom(b.ctx0, x, inp_pos, n_dims, mode, 0, b.n_orig_ctx, b.freq_base, b.freq_scale, b.ext_factor,
                            b.attn_factor, b.beta_fast, b.beta_slow);
}

// Replaces q and k through the references with their rotated forms. Keys are split by n_head_kv,
// which may be smaller than n_head; values are not rotated.
void llm_build_rope_qk(const llm_build_context & b, struct ggml_tensor *& q, struct ggml_tensor *& k, int n_dims, int mode,
                       struct ggml_tensor * inp_pos, int il) {
    q = llm_build_rope(b, q, b.n_head, n_dims, mode, inp_pos);
    b.cb(q, "Qcur", il);
    k = llm_build_rope(b, k, b.n_head_kv, n_dims, mode, inp_pos);
    b.cb(k, "Kcur", il);
}

struct ggml_tensor * llm_build_attn(const llm_build_context & b, struct ggml_cgraph * gf, struct ggml_tensor * wo,
                                    struct ggml_tensor * wo_b, struct ggml_tensor * q, struct ggml_tensor * k,
                                    struct ggml_tensor * v, struct ggml_tensor * kq_mask, float kq_scale,
                                    float max_alibi_bias, int il) {
    // Stored before anything is read: k and v are not passed on to llm_build_kqv, which sees them
    // only through the cache.
    llm_build_kv_store(b.ctx0, b.hparams, b.kv_self, gf, k, v, b.n_ctx, b.n_tokens, b.kv_head, b.cb, il);

    struct ggml_tensor * cur = llm_build_kqv(b.ctx0, b.model, b.hparams, b.kv_self, wo, wo_b, q, kq_mask, b.n_ctx,
                                             b.n_tokens, b.n_kv, kq_scale, max_alibi_bias, b.cb, il);
    b.cb(cur, "kqv_out", il);
    return cur;
}

// For layers whose two branches both start from the same input: adds the branches, then the
// untouched layer input. Both sums are reported, so both are placed with the layer.
struct ggml_tensor * llm_build_parallel_residual(const llm_build_context & b, struct ggml_tensor * first,
                                                 struct ggml_tensor * second, struct ggml_tensor * inpL, int il) {
    struct ggml_tensor * cur = ggml_add(b.ctx0, first, second);
    b.cb(cur, "l_out", il);
    cur = ggml_add(b.ctx0, cur, inpL);
    b.cb(cur, "l_out", il);
    return cur;
}

// Rotates the cached keys of all n_ctx cells in place by each cell's change of position. Rotations
// add up, so a key stored for position 10 and turned by -4 matches one computed for position 6; a
// change of 0 leaves a key as it was. The frequency and YaRN settings must be those of
// llm_build_rope, or old and new keys would no longer agree.
static void llm_build_k_shift_rows(const llm_build_context & b, struct ggml_cgraph * gf, int rope_mode, int n_rot) {
    struct ggml_tensor * K_shift = ggml_new_tensor_1d(b.ctx0, GGML_TYPE_I32, b.n_ctx);
    b.cb(K_shift, "K_shift", -1);

    for (int il = 0; il < b.n_layer; ++il) {
        struct ggml_tensor * k = b.kv_self.k_layers[il];
        struct ggml_tensor * view = ggml_view_3d(b.ctx0, k, b.n_embd_head_k, b.n_head_kv, b.n_ctx,
                                                 ggml_row_size(k->type, b.n_embd_head_k),
                                                 ggml_row_size(k->type, b.n_embd_k_gqa), 0);
        struct ggml_tensor * tmp = ggml_rope_custom_inplace(b.ctx0, view, K_shift, n_rot, rope_mode, 0,
                                                            (int) b.cparams.n_yarn_orig_ctx, b.freq_base, b.freq_scale,
                                                            b.cparams.yarn_ext_factor, b.cparams.yarn_attn_factor,
                                                            b.cparams.yarn_beta_fast, b.cparams.yarn_beta_slow);
        b.cb(tmp, "K_shifted", il);
        // Expanded at once because the attention's views of the cache have no edge to this result.
        // The shift therefore has to be built before any layer's cache writes or reads are
        // expanded, so that the reads see shifted keys and new ones are not turned.
        ggml_build_forward_expand(gf, tmp);
    }
}

void llm_build_k_shift(const llm_build_context & b, struct ggml_cgraph * gf, llm_rope_kind kind, int n_rot) {
    if (!b.do_rope_shift) {
        return;
    }
    // n_rot must divide the head width, and must not be zero. A 128-wide head with n_rot = 128
    // passes; an 80-wide head with n_rot = 32 leaves 16 over and stops here.
    LLAMA_ASSERT(b.n_embd_head_k % n_rot == 0);
    llm_build_k_shift_rows(b, gf, kind == LLM_ROPE_KIND_NEOX ? 2 : 0, n_rot);
}

// For models that rotate only part of each head, so there is no divisibility check as in
// llm_build_k_shift, and the rope mode is fixed at 2, the one used for NEOX.
void llm_build_k_shift_partial(const llm_build_context & b, struct ggml_cgraph * gf, int n_rot) {
    if (b.do_rope_shift) {
        llm_build_k_shift_rows(b, gf, 2, n_rot);
    }
}

// Shape rules of the builders here; a model that breaks one cannot be run.
static bool llm_graph_supported(const llama_model & model, const char ** why) {
    const llama_hparams & hp = model.hparams;
    // the other twelve builders' shape rules are checked at load (llama-hparams.cpp)
    if (model.arch == LLM_ARCH_GPTJ || model.arch == LLM_ARCH_GPTNEOX || model.arch == LLM_ARCH_UNKNOWN) {
        *why = "no graph builder for this architecture";
        return false;
    }
    // llm_build_rope and the merge in llm_build_kqv use one width in place of the other, so they
    // have to be equal.
    if (hp.n_embd_head_v != hp.n_embd_head_k) {
        *why = "key and value head widths differ";
        return false;
    }
    if (model.arch == LLM_ARCH_LLAMA && hp.n_embd_head_k != hp.n_rot) {
        *why = "the rotated width is not the head width";
        return false;
    }
    // The zero test comes first because the remainder would otherwise divide by zero. 32 heads
    // with 8 key/value heads pass; 32 with 5 do not.
    if (hp.n_head_kv == 0 || hp.n_head % hp.n_head_kv != 0) {
        *why = "the head count is not a multiple of the key/value head count";
        return false;
    }
    return true;
}

// Tells whether a graph can be built for the model, and logs the reason when it cannot.
bool llama_graph_check_model(const struct llama_model & model) {
    const char * why = nullptr;
    if (!llm_graph_supported(model, &why)) {
        LLAMA_LOG_ERROR("%s: cannot evaluate this model: %s\n", __func__, why);
        return false;
    }
    return true;
}

// Returns null when the context cannot be opened or no builder exists. With a measuring allocator
// the same code builds a worst-case graph, used to size memory.
struct ggml_cgraph * llama_build_graph(struct llama_context & lctx, const struct llama_batch & batch) {
    const llama_model & model = *lctx.model;

    const bool measuring = ggml_allocr_is_measure(lctx.graph_alloc);

    llm_graph_callback state(lctx, batch, measuring);
    // Captures state by reference, so the counts end up in the object read at the end of this
    // function; the callback must not be kept beyond this call.
    const llm_build_cb cb = [&state](struct ggml_tensor * cur, const char * name, int il) { state(cur, name, il); };

    LLAMA_ASSERT(!!lctx.kv_self.ctx);

    struct ggml_init_params params;
    params.mem_size   = lctx.graph_meta_buf.size();
    params.mem_buffer = lctx.graph_meta_buf.data();
    // The context holds only tensor and graph descriptions; the data is placed by the graph
    // allocator, so graph_meta_buf need not have room for it.
    params.no_alloc   = true;
    struct ggml_context * ctx0 = ggml_init(params);
    if (!ctx0) {
        LLAMA_LOG_ERROR("%s: failed to open the graph context\n", __func__);
        return nullptr;
    }

    // Passing measuring as worst_case makes the build assume n_kv = n_ctx, the batch in the last
    // cells and a pending key shift, so that the measured size covers later real builds of the
    // same batch size.
    llm_build_context llm(lctx, batch, cb, measuring, ctx0);

    struct ggml_cgraph * result = nullptr;
    switch (model.arch) {
        case LLM_ARCH_LLAMA: result = llm.build_llama(); break;
        case LLM_ARCH_FALCON:    result = llm.build_falcon();    break;
        case LLM_ARCH_BAICHUAN:  result = llm.build_baichuan();  break;
        case LLM_ARCH_GPT2:      result = llm.build_gpt2();      break;
        case LLM_ARCH_MPT:       result = llm.build_mpt();       break;
        case LLM_ARCH_STARCODER: result = llm.build_starcoder(); break;
        case LLM_ARCH_PERSIMMON: result = llm.build_persimmon(); break;
        case LLM_ARCH_REFACT:    result = llm.build_refact();    break;
        case LLM_ARCH_BLOOM:     result = llm.build_bloom();     break;
        case LLM_ARCH_STABLELM:  result = llm.build_stablelm();  break;
        case LLM_ARCH_QWEN:      result = llm.build_qwen();      break;
        case LLM_ARCH_PHI2:      result = llm.build_phi2();      break;
        case LLM_ARCH_PLAMO:     result = llm.build_plamo();     break;
        default:
            LLAMA_LOG_ERROR("%s: no graph builder for architecture %d\n", __func__, (int) model.arch);
            break;
    }

    // The memory came from lctx.graph_meta_buf, which ggml_free does not release, so the tensors
    // stay readable until the next build reuses the buffer.
    ggml_free(ctx0);

    if (result && measuring) {
        int n_non_view = 0;
        for (int i = 0; i < result->n_nodes; ++i) {
            if (result->nodes[i]->view_src == nullptr) {
                n_non_view++;
            }
        }
        LLAMA_LOG_INFO("%s: non-view tensors processed: %d/%d\n", "llama_build_graph", state.n_processed, n_non_view);
        // A difference means that some node never went through the callback, and so got no name or
        // placement from it. It is only reported, the graph is returned all the same, and the
        // check is confined to measuring builds.
        if (state.n_processed != n_non_view) {
            LLAMA_LOG_WARN("%s: ****************************************************************\n", "llama_build_graph");
            LLAMA_LOG_WARN("%s: not all non-view tensors have been processed with a callback\n", "llama_build_graph");
            LLAMA_LOG_WARN("%s: this can indicate an inefficiency in the graph implementation\n", "llama_build_graph");
            LLAMA_LOG_WARN("%s: build with LLAMA_OFFLOAD_DEBUG for more info\n", "llama_build_graph");
            LLAMA_LOG_WARN("%s: ****************************************************************\n", "llama_build_graph");
        }
    }
    return result;
}
