// Weight tensors of a model: which ones each architecture holds, where each
// one lives (host memory, whole on the main GPU, split over the GPUs), the
// host memory behind them, and the loading of their data.

#include "llama-model.h"

#include "llama-impl.h"
#include "llama-loader.h"
#include "llama-offload.h"

#include "ggml-alloc.h"
#include "ggml-backend.h"

#include <algorithm>
#include <stdexcept>

// ---------------------------------------------------------------------------
// Placement

llm_placement llm_placement_make(int32_t n_layer, int32_t n_gpu_layers, bool cuda_on) {
    // Without CUDA both GPU choices become the CPU backend, so llm_placement_of can pick p.offload
    // or p.offload_split without testing for CUDA again.
    llm_placement p;
    p.n_layer       = n_layer;
    p.n_gpu_layers  = n_gpu_layers;
    p.offload       = cuda_on ? GGML_BACKEND_GPU       : GGML_BACKEND_CPU;
    p.offload_split = cuda_on ? GGML_BACKEND_GPU_SPLIT : GGML_BACKEND_CPU;
    return p;
}

// The last n_gpu_layers blocks go to the GPU, and the output weights follow only when the count
// exceeds the number of blocks. With 32 blocks and a count of 10 the start is 22, so blocks 22 to
// 31 are offloaded. A count of 32 takes every block but leaves the output on the CPU; 33 takes
// both.
ggml_backend_type llm_placement_of(const llm_placement & p, llm_place_class cls, int il) {
    // 64-bit: a layer count of INT32_MIN must not wrap the start into range
    const bool    output_on_gpu = p.n_gpu_layers > p.n_layer;
    // A negative count puts the start past the last block: 32 blocks and a count of -1 give 33, so
    // no block is offloaded.
    const int64_t i_gpu_start   = (int64_t) p.n_layer - (int64_t) p.n_gpu_layers;
    switch (cls) {
        case LLM_PLACE_CPU:  return GGML_BACKEND_CPU;
        // This class and LLM_PLACE_OUT ignore il. They differ only in whether the weight is kept
        // whole on the main GPU or split over the GPUs.
        case LLM_PLACE_NORM: return output_on_gpu ? p.offload : GGML_BACKEND_CPU;
        case LLM_PLACE_OUT:  return output_on_gpu ? p.offload_split : GGML_BACKEND_CPU;
        case LLM_PLACE_L:    return il >= i_gpu_start ? p.offload : GGML_BACKEND_CPU;
        case LLM_PLACE_S:    return il >= i_gpu_start ? p.offload_split : GGML_BACKEND_CPU;
    }
    return GGML_BACKEND_CPU;
}

// ---------------------------------------------------------------------------
// Per-architecture weight lists

namespace {

// Never returns normally. Callers rely on that and carry on without a return of their own after a
// refused check.
void refuse(const std::string & why) {
    throw std::runtime_error(format("%s: %s", "llm_load_tensors", why.c_str()));
}

// What the graphs do with a weight decides the element types it may have: a
// matrix is the first operand of matrix products (a dot product with the row
// type the inputs are converted to), an embedding table gives rows that must
// come out as F32, and norms, biases and scales are added or multiplied in F32.
enum llm_weight_role {
    LLM_WEIGHT_MATRIX,
    LLM_WEIGHT_ROWS,
    LLM_WEIGHT_VECTOR,
};

// The role comes from the kind first and only then from the number of listed dimensions. Embedding
// tables are tested before the rest because they are listed as { E, V } or { E, T } and would
// otherwise count as matrices.
llm_weight_role llm_weight_role_of(llm_tensor kind, size_t n_dims_listed) {
    if (kind == LLM_TENSOR_TOKEN_EMBD || kind == LLM_TENSOR_POS_EMBD) {
        return LLM_WEIGHT_ROWS;
    }
    // the router is listed by its row length only
    if (kind == LLM_TENSOR_FFN_GATE_INP || n_dims_listed >= 2) {
        // Without the test for the router, its single listed dimension would make it a vector, and
        // a router stored in any type but F32 would be refused.
        return LLM_WEIGHT_MATRIX;
    }
    return LLM_WEIGHT_VECTOR;
}

// Throws through refuse when the element type does not suit the role. A null tensor passes, which
// lets optional weights that are absent go through the same check.
void check_weight_type(const struct ggml_tensor * t, llm_weight_role role) {
    if (t == nullptr) {
        return;
    }
    const ggml_type_traits_t tr = ggml_internal_get_type_traits(t->type);
    switch (role) {
        case LLM_WEIGHT_MATRIX: {
            // The other operand starts as F32 and must reach the type that the dot product
            // expects. If that type is F32 nothing has to be converted; otherwise it needs a
            // from_float routine. The range test comes first because the type is then used to look
            // up its traits.
            const bool converts = tr.vec_dot_type == GGML_TYPE_F32 ||
                                  (tr.vec_dot_type < GGML_TYPE_COUNT &&
                                   ggml_internal_get_type_traits(tr.vec_dot_type).from_float != nullptr);
            if (tr.vec_dot == nullptr || !converts) {
                refuse(format("tensor '%s' has type %s, which has no dot product for a matrix product", t->name,
                              ggml_type_name(t->type)));
            }
            break;
        }
        case LLM_WEIGHT_ROWS:
            // F32 rows are usable as they are, so they pass without a to_float routine.
            if (t->type != GGML_TYPE_F32 && tr.to_float == nullptr) {
                refuse(format("tensor '%s' has type %s, whose rows cannot be read as f32", t->name, ggml_type_name(t->type)));
            }
            break;
        case LLM_WEIGHT_VECTOR:
            // Strict on purpose of the role: even F16 is refused here, although it can serve as a
            // matrix or an embedding table.
            if (t->type != GGML_TYPE_F32) {
                refuse(format("tensor '%s' has type %s; norms, biases and scales must be f32", t->name,
                              ggml_type_name(t->type)));
            }
            break;
    }
}

// Creates the weights of one model through the loader, naming them by the
// architecture's table and placing them by class; each one's element type
// must suit its use.
struct llm_weights {
    // The loader and the placement are held by reference, so this helper must not outlive the call
    // that builds it. The tensors it creates belong to ctx.
    llama_model_loader  & ml;
    struct ggml_context * ctx;
    LLM_TN                tn;
    const llm_placement & place;

    using ne_t = std::vector<int64_t>;

    // Returns its argument so that each creator can wrap its create_tensor call. The check needs
    // the created tensor, because the element type comes from there and not from the listed shape.
    static struct ggml_tensor * checked(struct ggml_tensor * t, llm_tensor kind, const ne_t & ne) {
        check_weight_type(t, llm_weight_role_of(kind, ne.size()));
        return t;
    }

    // For weights outside the blocks. The block index is passed as -1, which is harmless for the
    // CPU, NORM and OUT classes since they ignore it. LLM_PLACE_L and LLM_PLACE_S compare the
    // index with the first offloaded block and belong in block.
    struct ggml_tensor * model(llm_tensor kind, const char * suffix, const ne_t & ne, llm_place_class cls) {
        return checked(ml.create_tensor(ctx, tn(kind, suffix), ne, llm_placement_of(place, cls, -1)), kind, ne);
    }

    // The same index il goes into the tensor name and into the placement, so a block's weights
    // land on the side chosen for that block.
    struct ggml_tensor * block(llm_tensor kind, const char * suffix, int il, const ne_t & ne, llm_place_class cls) {
        return checked(ml.create_tensor(ctx, tn(kind, suffix, il), ne, llm_placement_of(place, cls, il)), kind, ne);
    }

    // x only selects the name. Placement uses the block index, so all experts of a block are
    // placed alike.
    struct ggml_tensor * expert(llm_tensor kind, int il, int x, const ne_t & ne, llm_place_class cls) {
        return checked(ml.create_tensor(ctx, tn(kind, "weight", il, x), ne, llm_placement_of(place, cls, il)), kind, ne);
    }

    // Absent from the file, or a kind the architecture's table lacks: null.
    struct ggml_tensor * block_opt(llm_tensor kind, const char * suffix, int il, const ne_t & ne, llm_place_class cls) {
        std::string name;
        // Only the name lookup sits inside the try. An out_of_range thrown while the tensor is
        // being created would therefore not be mistaken for a kind the table lacks.
        try {
            name = tn(kind, suffix, il);
        } catch (const std::out_of_range &) {
            return nullptr;
        }
        // The final false marks the tensor as optional. When it is present, its type is checked
        // just like that of a required weight.
        return checked(ml.create_tensor(ctx, name, ne, llm_placement_of(place, cls, il), false), kind, ne);
    }

    // Asks the file's tensor list without creating anything; gguf_find_tensor gives a negative
    // index when the name is not found. Unlike block_opt, it does not catch the exception for a
    // kind missing from the architecture's table.
    bool file_has(llm_tensor kind, const char * suffix, int il) const {
        return gguf_find_tensor(ml.ctx_gguf, tn(kind, suffix, il).c_str()) >= 0;
    }

    // Groups of tensors several architectures hold, created in this order.

    // Output norm (bias: with its bias) and the vocabulary projection.
    void output(llama_model & model, int64_t E, int64_t V, bool bias) {
        // The parameter named model hides the method of the same name, hence this->model for the
        // calls.
        model.output_norm = this->model(LLM_TENSOR_OUTPUT_NORM, "weight", { E }, LLM_PLACE_NORM);
        if (bias) {
            model.output_norm_b = this->model(LLM_TENSOR_OUTPUT_NORM, "bias", { E }, LLM_PLACE_NORM);
        }
        // Shapes put the row length first, as ggml does: V rows of E values, one row for each
        // vocabulary entry.
        model.output = this->model(LLM_TENSOR_OUTPUT, "weight", { E, V }, LLM_PLACE_OUT);
    }

    // A block's norm of width n (bias: with its bias).
    void norm(llm_tensor kind, int il, int64_t n, bool bias, struct ggml_tensor *& mw, struct ggml_tensor *& mb) {
        // mw and mb refer to the layer's own pointers. Without a bias, mb is not written and keeps
        // the value it had.
        mw = block(kind, "weight", il, { n }, LLM_PLACE_L);
        if (bias) {
            mb = block(kind, "bias", il, { n }, LLM_PLACE_L);
        }
    }

    // Separate query, key, value and output projections.
    void attn_separate(llama_layer & l, int il, int64_t E, int64_t G) {
        // Keys and values are G wide, which is less than E when several query heads share one
        // key/value head. With E = 4096 and groups of 4 heads, G is 1024, so wk and wv are { 4096,
        // 1024 } while wq and wo stay square.
        l.wq = block(LLM_TENSOR_ATTN_Q,   "weight", il, { E, E }, LLM_PLACE_S);
        l.wk = block(LLM_TENSOR_ATTN_K,   "weight", il, { E, G }, LLM_PLACE_S);
        l.wv = block(LLM_TENSOR_ATTN_V,   "weight", il, { E, G }, LLM_PLACE_S);
        l.wo = block(LLM_TENSOR_ATTN_OUT, "weight", il, { E, E }, LLM_PLACE_S);
    }

    // Fused projection n_qkv wide and output projection (bias: each with its bias).
    void attn_fused(llama_layer & l, int il, int64_t E, int64_t n_qkv, bool bias) {
        l.wqkv = block(LLM_TENSOR_ATTN_QKV, "weight", il, { E, n_qkv }, LLM_PLACE_S);
        if (bias) {
            // A bias is as long as the projection's output, here n_qkv. Biases use the
            // whole-tensor class even where their matrix may be split over the GPUs.
            l.bqkv = block(LLM_TENSOR_ATTN_QKV, "bias", il, { n_qkv }, LLM_PLACE_L);
        }
        l.wo = block(LLM_TENSOR_ATTN_OUT, "weight", il, { E, E }, LLM_PLACE_S);
        if (bias) {
            l.bo = block(LLM_TENSOR_ATTN_OUT, "bias", il, { E }, LLM_PLACE_L);
        }
    }

    // Down and up projections of an F-wide feed-forward (bias: each with its bias).
    void ffn(llama_layer & l, int il, int64_t E, int64_t F, bool bias) {
        // The down projection maps F values to E, so its bias has E entries; the up projection
        // runs the other way and its bias has F.
        l.ffn_down = block(LLM_TENSOR_FFN_DOWN, "weight", il, { F, E }, LLM_PLACE_S);
        if (bias) {
            l.ffn_down_b = block(LLM_TENSOR_FFN_DOWN, "bias", il, { E }, LLM_PLACE_L);
        }
        l.ffn_up = block(LLM_TENSOR_FFN_UP, "weight", il, { E, F }, LLM_PLACE_S);
        if (bias) {
            l.ffn_up_b = block(LLM_TENSOR_FFN_UP, "bias", il, { F }, LLM_PLACE_L);
        }
    }

    // Gate, down and up projections of an F-wide gated feed-forward.
    void ffn_gated(llama_layer & l, int il, int64_t E, int64_t F) {
        // Gate and up share one shape because their outputs are multiplied element by element
        // before the down projection.
        l.ffn_gate = block(LLM_TENSOR_FFN_GATE, "weight", il, { E, F }, LLM_PLACE_S);
        l.ffn_down = block(LLM_TENSOR_FFN_DOWN, "weight", il, { F, E }, LLM_PLACE_S);
        l.ffn_up   = block(LLM_TENSOR_FFN_UP,   "weight", il, { E, F }, LLM_PLACE_S);
    }
};

// The key/value projection width must agree with the head counts.
void check_kv_width(const llama_hparams & hp) {
    // Guards the G that the creators use for their key/value shapes. It throws before
    // create_layers sizes the blocks.
    const int64_t n_embd     = hp.n_embd;
    const int64_t n_embd_gqa = hp.n_embd_v_gqa();
    // The order matters: the head counts are tested before n_gqa() is called, and n_gqa() is
    // tested before it serves as a divisor below.
    if (hp.n_head == 0 || hp.n_head_kv == 0 || hp.n_gqa() == 0) {
        refuse(format("n_head %u and n_head_kv %u do not form key/value groups", hp.n_head, hp.n_head_kv));
    }
    // Both the key and the value width must equal n_embd divided by the group size. With n_embd
    // 4096 and a group size of 4 only 1024 passes for either one, because the creators use a
    // single G for both.
    if (n_embd / hp.n_gqa() != n_embd_gqa || (int64_t) hp.n_embd_k_gqa() != n_embd_gqa) {
        refuse(format("key/value width %lld does not match n_embd %u with %u heads and %u key/value heads",
                      (long long) n_embd_gqa, hp.n_embd, hp.n_head, hp.n_head_kv));
    }
}

// Sizes the blocks and creates each one's tensors; check_width: the key/value
// width must first agree with the head counts.
template <typename F>
void create_layers(llama_model & model, bool check_width, F && create_layer) {
    if (check_width) {
        check_kv_width(model.hparams);
    }
    // The blocks are sized once before the loop, so the references handed to create_layer stay
    // valid. llm_create_arch_tensors has already bounded n_layer by the number of tensors in the
    // file.
    model.layers.resize(model.hparams.n_layer);
    for (int i = 0; i < (int) model.hparams.n_layer; ++i) {
        create_layer(model.layers[i], i);
    }
}

// Serves dense models and mixtures of experts. Which one a block is gets decided by whether the
// file holds a router for it, and the expert counts in the hyperparameters must then agree.
void create_llama(llm_weights & w, llama_model & model) {
    const llama_hparams & hp = model.hparams;
    const int64_t E = hp.n_embd, V = hp.n_vocab, F = hp.n_ff, G = hp.n_embd_v_gqa();

    // The embedding table stays on the CPU at any offload count, as it does for the other
    // architectures here.
    model.tok_embd = w.model(LLM_TENSOR_TOKEN_EMBD, "weight", { E, V }, LLM_PLACE_CPU);
    w.output(model, E, V, false);

    create_layers(model, true, [&](llama_layer & l, int i) {
        l.attn_norm = w.block(LLM_TENSOR_ATTN_NORM, "weight", i, { E }, LLM_PLACE_L);
        w.attn_separate(l, i, E, G);

        // Not every file has these biases. Each length equals the output width of its projection:
        // E for query and output, G for key and value.
        l.bq = w.block_opt(LLM_TENSOR_ATTN_Q,   "bias", i, { E }, LLM_PLACE_L);
        l.bk = w.block_opt(LLM_TENSOR_ATTN_K,   "bias", i, { G }, LLM_PLACE_L);
        l.bv = w.block_opt(LLM_TENSOR_ATTN_V,   "bias", i, { G }, LLM_PLACE_L);
        l.bo = w.block_opt(LLM_TENSOR_ATTN_OUT, "bias", i, { E }, LLM_PLACE_L);

        l.ffn_norm = w.block(LLM_TENSOR_FFN_NORM, "weight", i, { E }, LLM_PLACE_L);

        l.ffn_gate_inp = w.block_opt(LLM_TENSOR_FFN_GATE_INP, "weight", i, { E }, LLM_PLACE_L);

        if (l.ffn_gate_inp == nullptr) {
            // Either count being nonzero without a router is a contradiction, and building a dense
            // block would hide it.
            if (hp.n_expert != 0 || hp.n_expert_used != 0) {
                refuse(format("block %d has no expert router, but the model has %u experts (%u used)", i, hp.n_expert,
                              hp.n_expert_used));
            }
            w.ffn_gated(l, i, E, F);
        } else {
            // The upper bound must be tested before the loop below, since x indexes the layer's
            // per-expert arrays.
            if (hp.n_expert == 0 || hp.n_expert_used == 0 || hp.n_expert > LLAMA_MAX_EXPERTS) {
                refuse(format("block %d has an expert router, but the model has %u experts (%u used)", i, hp.n_expert,
                              hp.n_expert_used));
            }
            for (uint32_t x = 0; x < hp.n_expert; ++x) {
                // Each expert is a full gated feed-forward with the same shapes as in ffn_gated,
                // but with its own set of three matrices.
                l.ffn_gate_exp[x] = w.expert(LLM_TENSOR_FFN_GATE_EXP, i, (int) x, { E, F }, LLM_PLACE_S);
                l.ffn_down_exp[x] = w.expert(LLM_TENSOR_FFN_DOWN_EXP, i, (int) x, { F, E }, LLM_PLACE_S);
                l.ffn_up_exp[x]   = w.expert(LLM_TENSOR_FFN_UP_EXP,   i, (int) x, { E, F }, LLM_PLACE_S);
            }
        }
    });
}

void create_falcon(llm_weights & w, llama_model & model) {
    const llama_hparams & hp = model.hparams;
    const int64_t E = hp.n_embd, V = hp.n_vocab, F = hp.n_ff, G = hp.n_embd_v_gqa();

    model.tok_embd = w.model(LLM_TENSOR_TOKEN_EMBD, "weight", { E, V }, LLM_PLACE_CPU);
    w.output(model, E, V, true);

    create_layers(model, true, [&](llama_layer & l, int i) {
        w.norm(LLM_TENSOR_ATTN_NORM, i, E, true, l.attn_norm, l.attn_norm_b);
        // The second norm is optional and is recognised by its weight alone. Once that is found,
        // the bias is required too, because norm creates both as mandatory tensors.
        if (w.file_has(LLM_TENSOR_ATTN_NORM_2, "weight", i)) {
            w.norm(LLM_TENSOR_ATTN_NORM_2, i, E, true, l.attn_norm_2, l.attn_norm_2_b);
        }
        // One matrix yields query, key and value together: E for the query plus G each for key and
        // value. With E = 4544 and G = 64 that makes 4672 output values.
        w.attn_fused(l, i, E, E + 2 * G, false);
        w.ffn(l, i, E, F, false);
    });
}

// baichuan, stablelm and plamo: separate projections and a gated feed-forward.
void create_separate_qkv(llm_weights & w, llama_model & model) {
    const llama_hparams & hp = model.hparams;
    const int64_t E = hp.n_embd, V = hp.n_vocab, F = hp.n_ff, G = hp.n_embd_v_gqa();
    const bool stablelm = model.arch == LLM_ARCH_STABLELM;
    const bool plamo    = model.arch == LLM_ARCH_PLAMO;

    model.tok_embd = w.model(LLM_TENSOR_TOKEN_EMBD, "weight", { E, V }, LLM_PLACE_CPU);
    // Only stablelm has this bias. It is created here because output is called below with bias
    // false for all three architectures.
    if (stablelm) {
        model.output_norm_b = w.model(LLM_TENSOR_OUTPUT_NORM, "bias", { E }, LLM_PLACE_NORM);
    }
    w.output(model, E, V, false);

    create_layers(model, true, [&](llama_layer & l, int i) {
        w.norm(LLM_TENSOR_ATTN_NORM, i, E, stablelm, l.attn_norm, l.attn_norm_b);
        w.attn_separate(l, i, E, G);
        // For plamo no feed-forward norm is created, and the layer's ffn_norm fields are left
        // untouched.
        if (!plamo) {
            w.norm(LLM_TENSOR_FFN_NORM, i, E, stablelm, l.ffn_norm, l.ffn_norm_b);
        }
        w.ffn_gated(l, i, E, F);
    });
}

// gpt2, starcoder and bloom: layer norms with biases, a fused projection and
// a plain feed-forward, all with biases.
void create_fused_biased(llm_weights & w, llama_model & model) {
    const llama_hparams & hp = model.hparams;
    const int64_t E = hp.n_embd, V = hp.n_vocab, F = hp.n_ff, G = hp.n_embd_v_gqa(), T = hp.n_ctx_train;

    model.tok_embd = w.model(LLM_TENSOR_TOKEN_EMBD, "weight", { E, V }, LLM_PLACE_CPU);
    // bloom normalises its token embeddings and has no position table. The other two have a table
    // with one row of E values for each of the T training positions.
    if (model.arch == LLM_ARCH_BLOOM) {
        model.tok_norm   = w.model(LLM_TENSOR_TOKEN_EMBD_NORM, "weight", { E }, LLM_PLACE_CPU);
        model.tok_norm_b = w.model(LLM_TENSOR_TOKEN_EMBD_NORM, "bias",   { E }, LLM_PLACE_CPU);
    } else {
        model.pos_embd = w.model(LLM_TENSOR_POS_EMBD, "weight", { E, T }, LLM_PLACE_CPU);
    }
    w.output(model, E, V, true);

    create_layers(model, true, [&](llama_layer & l, int i) {
        w.norm(LLM_TENSOR_ATTN_NORM, i, E, true, l.attn_norm, l.attn_norm_b);
        // With the bias flag set, the fused bias is E + 2 * G long, and the output projection gets
        // a bias of length E.
        w.attn_fused(l, i, E, E + 2 * G, true);
        w.norm(LLM_TENSOR_FFN_NORM, i, E, true, l.ffn_norm, l.ffn_norm_b);
        w.ffn(l, i, E, F, true);
    });
}

void create_mpt(llm_weights & w, llama_model & model) {
    const llama_hparams & hp = model.hparams;
    const int64_t E = hp.n_embd, V = hp.n_vocab, F = hp.n_ff, G = hp.n_embd_v_gqa();

    model.tok_embd = w.model(LLM_TENSOR_TOKEN_EMBD, "weight", { E, V }, LLM_PLACE_CPU);
    w.output(model, E, V, false);

    create_layers(model, true, [&](llama_layer & l, int i) {
        l.attn_norm = w.block(LLM_TENSOR_ATTN_NORM, "weight", i, { E }, LLM_PLACE_L);
        w.attn_fused(l, i, E, E + 2 * G, false);
        l.ffn_norm = w.block(LLM_TENSOR_FFN_NORM, "weight", i, { E }, LLM_PLACE_L);
        w.ffn(l, i, E, F, false);
        // Optional scales, one for each of the F feed-forward values; the pointer is null when the
        // file has none. As a one-dimensional weight they must be F32.
        l.ffn_act = w.block_opt(LLM_TENSOR_FFN_ACT, "scales", i, { F }, LLM_PLACE_L);
    });
}

void create_persimmon(llm_weights & w, llama_model & model) {
    const llama_hparams & hp = model.hparams;
    const int64_t E = hp.n_embd, V = hp.n_vocab, F = hp.n_ff, G = hp.n_embd_v_gqa();

    model.tok_embd = w.model(LLM_TENSOR_TOKEN_EMBD, "weight", { E, V }, LLM_PLACE_CPU);
    w.output(model, E, V, true);

    create_layers(model, true, [&](llama_layer & l, int i) {
        w.norm(LLM_TENSOR_ATTN_NORM, i, E, true, l.attn_norm, l.attn_norm_b);
        w.attn_fused(l, i, E, E + 2 * G, true);
        w.ffn(l, i, E, F, true);
        w.norm(LLM_TENSOR_FFN_NORM, i, E, true, l.ffn_norm, l.ffn_norm_b);
        // The query and key norms have a fixed width of 64 that is not computed from the head
        // counts.
        w.norm(LLM_TENSOR_ATTN_Q_NORM, i, 64, true, l.attn_q_norm, l.attn_q_norm_b);
        w.norm(LLM_TENSOR_ATTN_K_NORM, i, 64, true, l.attn_k_norm, l.attn_k_norm_b);
    });
}

void create_qwen(llm_weights & w, llama_model & model) {
    const llama_hparams & hp = model.hparams;
    // The feed-forward matrices are half as wide as n_ff says: an n_ff of 22016 gives matrices
    // 11008 wide. Passing n_ff itself to ffn_gated would ask for the wrong shapes.
    const int64_t E = hp.n_embd, V = hp.n_vocab, F2 = hp.n_ff / 2;

    model.tok_embd = w.model(LLM_TENSOR_TOKEN_EMBD, "weight", { E, V }, LLM_PLACE_CPU);
    w.output(model, E, V, false);

    // the fused projection is 3 x n_embd wide whatever the head counts say
    create_layers(model, false, [&](llama_layer & l, int i) {
        l.attn_norm = w.block(LLM_TENSOR_ATTN_NORM, "weight", i, { E },        LLM_PLACE_L);
        l.wqkv      = w.block(LLM_TENSOR_ATTN_QKV,  "weight", i, { E, 3 * E }, LLM_PLACE_S);
        l.bqkv      = w.block(LLM_TENSOR_ATTN_QKV,  "bias",   i, { 3 * E },    LLM_PLACE_L);
        l.wo        = w.block(LLM_TENSOR_ATTN_OUT,  "weight", i, { E, E },     LLM_PLACE_S);
        l.ffn_norm  = w.block(LLM_TENSOR_FFN_NORM,  "weight", i, { E },        LLM_PLACE_L);
        w.ffn_gated(l, i, E, F2);
    });
}

void create_phi2(llm_weights & w, llama_model & model) {
    const llama_hparams & hp = model.hparams;
    const int64_t E = hp.n_embd, V = hp.n_vocab, F = hp.n_ff, G = hp.n_embd_v_gqa();

    // the output projection and its bias go with the output norm, whole
    model.tok_embd      = w.model(LLM_TENSOR_TOKEN_EMBD,  "weight", { E, V }, LLM_PLACE_CPU);
    model.output_norm   = w.model(LLM_TENSOR_OUTPUT_NORM, "weight", { E },    LLM_PLACE_NORM);
    model.output_norm_b = w.model(LLM_TENSOR_OUTPUT_NORM, "bias",   { E },    LLM_PLACE_NORM);
    model.output        = w.model(LLM_TENSOR_OUTPUT,      "weight", { E, V }, LLM_PLACE_NORM);
    // One bias value for each vocabulary entry, so its length is V and not E.
    model.output_b      = w.model(LLM_TENSOR_OUTPUT,      "bias",   { V },    LLM_PLACE_NORM);

    // No feed-forward norm is created for these blocks; attn_norm is the only norm they get.
    create_layers(model, true, [&](llama_layer & l, int i) {
        w.norm(LLM_TENSOR_ATTN_NORM, i, E, true, l.attn_norm, l.attn_norm_b);
        w.attn_fused(l, i, E, E + 2 * G, true);
        w.ffn(l, i, E, F, true);
    });
}

} // namespace

// Picks the creator for the architecture, checks the block count and then runs it. model.ctx must
// already exist and have room for the tensor records, and both checks come before any tensor is
// created.
void llm_create_arch_tensors(llama_model_loader & ml, llama_model & model, const llm_placement & place) {
    // Stays null only until the switch: every listed architecture sets it and the default case
    // throws, so the call at the end needs no test.
    void (*create)(llm_weights &, llama_model &) = nullptr;
    switch (model.arch) {
        case LLM_ARCH_LLAMA:
        case LLM_ARCH_REFACT:    create = create_llama;        break;
        case LLM_ARCH_FALCON:    create = create_falcon;       break;
        case LLM_ARCH_BAICHUAN:
        case LLM_ARCH_STABLELM:
        case LLM_ARCH_PLAMO:     create = create_separate_qkv; break;
        case LLM_ARCH_GPT2:
        case LLM_ARCH_STARCODER:
        case LLM_ARCH_BLOOM:     create = create_fused_biased; break;
        case LLM_ARCH_MPT:       create = create_mpt;          break;
        case LLM_ARCH_PERSIMMON: create = create_persimmon;    break;
        case LLM_ARCH_QWEN:      create = create_qwen;         break;
        case LLM_ARCH_PHI2:      create = create_phi2;         break;
        default:
            throw std::runtime_error("unknown architecture");
    }

    // Every block has at least one tensor in every list: a larger block count
    // is a broken file, and sizing the blocks by it would only exhaust memory.
    if ((int64_t) model.hparams.n_layer > (int64_t) ml.n_tensors) {
        refuse(format("%u blocks, but the file holds only %d tensors", model.hparams.n_layer, ml.n_tensors));
    }

    llm_weights w = { ml, model.ctx, LLM_TN(model.arch), place };
    create(w, model);
}

// ---------------------------------------------------------------------------
// The tensor step of a model load

bool llm_load_tensors(llama_model_loader & ml, llama_model & model, int n_gpu_layers, int main_gpu,
                      const float * tensor_split, bool use_mlock, llama_progress_callback progress_callback,
                      void * progress_callback_user_data) {
    const char * fn = "llm_load_tensors";

    model.t_start_us   = ggml_time_us();
    model.n_gpu_layers = n_gpu_layers;

    // Room for one tensor record per tensor in the file and no data, since no_alloc is set below.
    // A creator that made more tensors than the file holds would run out of this pool.
    const size_t ctx_size = ggml_tensor_overhead() * (size_t) ml.n_tensors;
    LLAMA_LOG_INFO("%s: ggml ctx size       = %7.2f MiB\n", fn, ctx_size / 1024.0 / 1024.0);

    struct ggml_init_params params = {
        /*.mem_size   =*/ ctx_size,
        /*.mem_buffer =*/ NULL,
        /*.no_alloc   =*/ true,
    };
    model.ctx = ggml_init(params);
    if (!model.ctx) {
        throw std::runtime_error("ggml_init() failed");
    }

    // Without the CUDA backend every weight stays on the CPU whatever count was asked.
    const bool cuda_on = llama_offload_enabled();
    if (cuda_on) {
        LLAMA_LOG_INFO("%s: using CUDA for GPU acceleration\n", fn);
        llama_offload_set_main_device(main_gpu);
    }

    // The count is unsigned in the hyperparameters. Clamping before the cast keeps it from turning
    // negative: 4000000000 becomes 2147483647.
    const int32_t n_layer = (int32_t) std::min<uint32_t>(model.hparams.n_layer, INT32_MAX);
    const llm_placement place = llm_placement_make(n_layer, n_gpu_layers, cuda_on);

    // Must come before the size loop below, which walks the tensors of model.ctx and reads the
    // backend set here.
    llm_create_arch_tensors(ml, model, place);

    ml.done_getting_tensors();

    // The choice of buffer further down tests ml.mapping, so the mapping has to be set up first.
    ml.init_mapping(true);

    ggml_backend_buffer_type_t buft = cuda_on ? llama_offload_host_buffer_type() : nullptr;
    // Covers both a run without CUDA and an offload layer that offers no host buffer type.
    if (buft == nullptr) {
        buft = ggml_backend_cpu_buffer_type();
    }

    size_t size_host = 0;
    size_t size_gpu  = 0;
    const size_t alignment = ggml_backend_buft_get_alignment(buft);
    for (struct ggml_tensor * t = ggml_get_first_tensor(model.ctx); t; t = ggml_get_next_tensor(model.ctx, t)) {
        if (t->backend == GGML_BACKEND_CPU) {
            // Each size is rounded up to the alignment because the allocator starts every tensor
            // on an aligned offset. With an alignment of 32, a tensor of 100 bytes counts as 128.
            // Summing the bare sizes could make the buffer too small.
            size_host += GGML_PAD(ggml_backend_buft_get_alloc_size(buft, t), alignment);
        } else {
            // Used for the log line only; no memory is reserved from this sum.
            size_gpu += ggml_nbytes(t);
        }
    }

    // Stays null unless the weights are used from the file mapping. load_all_data receives it and
    // can tell the two cases apart by it.
    struct ggml_backend_buffer * buf_mmap = nullptr;
    if (ml.use_mmap && ml.mapping) {
        // Wraps the whole mapping as a buffer without copying, so it is valid only while the
        // mapping exists. size_host plays no part in this buffer's size.
        model.buf = ggml_backend_cpu_buffer_from_ptr(ml.mapping->addr, ml.mapping->size);
        buf_mmap  = model.buf;
    } else {
        model.buf = ggml_backend_buft_alloc_buffer(buft, size_host);
        ggml_tallocr_t alloc = ggml_tallocr_new_from_buffer(model.buf);
        for (struct ggml_tensor * t = ggml_get_first_tensor(model.ctx); t; t = ggml_get_next_tensor(model.ctx, t)) {
            // The filter must match the one in the size loop. Allocating a tensor that was not
            // counted there would overrun the buffer.
            if (t->backend == GGML_BACKEND_CPU) {
                ggml_tallocr_alloc(alloc, t);
            }
        }
        // Releases only the allocator's bookkeeping; the buffer with the tensors stays in
        // model.buf.
        ggml_tallocr_free(alloc);
    }

    // Locking needs memory the CPU can address, hence the host test. The whole buffer is covered,
    // which with a mapping means the full file range.
    if (use_mlock && ggml_backend_buffer_is_host(model.buf)) {
        model.mlock_buf.init(ggml_backend_buffer_get_base(model.buf));
        model.mlock_buf.grow_to(ggml_backend_buffer_get_size(model.buf));
    }

    if (size_host + ctx_size != 0) {
        LLAMA_LOG_INFO("%s: system memory used  = %7.2f MiB\n", fn, (size_host + ctx_size) / 1024.0 / 1024.0);
    }
    if (size_gpu != 0) {
        LLAMA_LOG_INFO("%s: VRAM used           = %7.2f MiB\n", fn, size_gpu / 1024.0 / 1024.0);
    }

    // The asked numbers, also with the CUDA backend off.
    LLAMA_LOG_INFO("%s: offloading %d repeating layers to GPU\n", fn, std::min(n_gpu_layers, n_layer));
    // The same condition that moves the output norm and projection to the GPU in llm_placement_of.
    if (n_gpu_layers > n_layer) {
        LLAMA_LOG_INFO("%s: offloading non-repeating layers to GPU\n", fn);
    }
    // The output counts as one extra layer, and the sum saturates rather than overflow. With 32
    // blocks a count of 99 is logged as 33/33 and a count of 10 as 10/33.
    const int32_t n_layer_all = n_layer == INT32_MAX ? INT32_MAX : n_layer + 1;
    LLAMA_LOG_INFO("%s: offloaded %d/%d layers to GPU\n", fn, std::min(n_gpu_layers, n_layer_all), n_layer_all);

    llama_offload_set_tensor_split(tensor_split);

    // Filled in the file's order with pointers into model.ctx, which keeps ownership. The lora
    // code builds its name lookup from this list and writes through these pointers.
    model.tensors_by_name.reserve(ml.n_tensors);
    for (int i = 0; i < ml.n_tensors; i++) {
        const char * name = ml.get_tensor_name(i);
        model.tensors_by_name.emplace_back(name, ggml_get_tensor(model.ctx, name));
    }

    const bool loaded = ml.load_all_data(model.ctx, progress_callback, progress_callback_user_data, buf_mmap,
                                         use_mlock ? &model.mlock_mmap : nullptr);

    // Taken also when cancelled: the buffer and the locks lie over the
    // mapping, so it must outlive them in the model's release.
    model.mapping = std::move(ml.mapping);
    // Cancelling is not an error: it returns false instead of throwing, and t_load_us is not set.
    if (!loaded) {
        return false;
    }

    // Counted from the entry of this function, so it includes creating the tensors and setting up
    // the memory as well as reading the data.
    model.t_load_us = ggml_time_us() - model.t_start_us;
    return true;
}
