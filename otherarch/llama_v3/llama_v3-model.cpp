// Load options, the model record, the size tables and the model load of the
// LLaMA v3 runtime, with the model-level API.

#include "llama_v3-model.h"
#include "llama_v3-impl.h"

#include "ggml-cuda.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>

// Turns a LLaMA model file into a filled model record, and holds the lookups that name, classify
// and size it. A load opens the file through the loader and settles the header into a size class,
// a key/value head count and a feed-forward width. It then checks the tensor list against those
// values, places each weight on the CPU or GPU, and reads the data last. The size class links the
// steps: it picks the rows of the size tables, so it must be settled before any table is read. The
// exported entry points wrap this load, turn its exceptions into a NULL result and read simple
// facts back from the finished record.
#define LLAMA_V3_MiB ((size_t) 1024 * 1024)
// The cast applies to the first factor, so products such as 1360 * LLAMA_V3_KiB are computed as
// size_t rather than int.
#define LLAMA_V3_KiB ((size_t) 1024)

// ---------------------------------------------------------------------------
// Names and classes

const char * llama_v3_model_type_name(enum e_model3 type) {
    // A NULL result must not reach a %s. The load prints the name only after
    // llama_v3_settle_hparams has refused MODEL3_UNKNOWN, and llama_v3_model_type substitutes a
    // text of its own.
    switch (type) {
        case MODEL3_3B:  return "3B";
        case MODEL3_7B:  return "7B";
        case MODEL3_13B: return "13B";
        case MODEL3_30B: return "30B";
        case MODEL3_34B: return "34B";
        case MODEL3_65B: return "65B";
        case MODEL3_70B: return "70B";
        default:         return NULL;
    }
}

const char * llama_v3_ftype_name(enum llama_v3_ftype ftype) {
    switch (ftype) {
        case LLAMA_V3_FTYPE_ALL_F32:              return "all F32";
        case LLAMA_V3_FTYPE_MOSTLY_F16:           return "mostly F16";
        case LLAMA_V3_FTYPE_MOSTLY_Q4_0:          return "mostly Q4_0";
        case LLAMA_V3_FTYPE_MOSTLY_Q4_1:          return "mostly Q4_1";
        case LLAMA_V3_FTYPE_MOSTLY_Q4_1_SOME_F16: return "mostly Q4_1, some F16";
        case LLAMA_V3_FTYPE_MOSTLY_Q8_0:          return "mostly Q8_0";
        case LLAMA_V3_FTYPE_MOSTLY_Q5_0:          return "mostly Q5_0";
        case LLAMA_V3_FTYPE_MOSTLY_Q5_1:          return "mostly Q5_1";
        case LLAMA_V3_FTYPE_MOSTLY_Q2_K:          return "mostly Q2_K";
        case LLAMA_V3_FTYPE_MOSTLY_Q3_K_S:        return "mostly Q3_K - Small";
        case LLAMA_V3_FTYPE_MOSTLY_Q3_K_M:        return "mostly Q3_K - Medium";
        case LLAMA_V3_FTYPE_MOSTLY_Q3_K_L:        return "mostly Q3_K - Large";
        case LLAMA_V3_FTYPE_MOSTLY_Q4_K_S:        return "mostly Q4_K - Small";
        case LLAMA_V3_FTYPE_MOSTLY_Q4_K_M:        return "mostly Q4_K - Medium";
        case LLAMA_V3_FTYPE_MOSTLY_Q5_K_S:        return "mostly Q5_K - Small";
        case LLAMA_V3_FTYPE_MOSTLY_Q5_K_M:        return "mostly Q5_K - Medium";
        case LLAMA_V3_FTYPE_MOSTLY_Q6_K:          return "mostly Q6_K";
        default:                                  return "unknown, may not work";
    }
}

// The switch has no default, which lets a compiler warn when an enumerator lacks a case; values
// outside the enum reach the final return.
static const char * llama_v3_file_version_name(llama_v3_file_version version) {
    switch (version) {
        case LLAMA_V3_FILE_VERSION_GGML:    return "'ggml' (old version with low tokenizer quality and no mmap support)";
        case LLAMA_V3_FILE_VERSION_GGMF_V1: return "ggmf v1 (old version with no mmap support)";
        case LLAMA_V3_FILE_VERSION_GGJT_V1: return "ggjt v1 (pre #1405)";
        case LLAMA_V3_FILE_VERSION_GGJT_V2: return "ggjt v2 (pre #1508)";
        case LLAMA_V3_FILE_VERSION_GGJT_V3: return "ggjt v3 (latest)";
    }
    return "unknown";
}

// The layer count alone cannot tell a 70B model from a 65B one, since 80 layers gives MODEL3_65B
// here. Only llama_v3_settle_hparams assigns MODEL3_70B, after it has looked at the query
// grouping.
enum e_model3 llama_v3_model_size_class(uint32_t n_layer) {
    switch (n_layer) {
        case 26: return MODEL3_3B;
        case 40: return MODEL3_13B;
        case 48: return MODEL3_34B;
        case 60: return MODEL3_30B;
        case 80: return MODEL3_65B;
    }
    // Unlisted counts up to 32 are treated as 7B, so a small model borrows the buffer sizes of
    // that class. A larger unlisted count, such as 33, becomes MODEL3_UNKNOWN and the load refuses
    // it.
    return n_layer <= 32 ? MODEL3_7B : MODEL3_UNKNOWN;
}

// The factor scales only the host-side figures of the memory estimate; the VRAM scratch size
// multiplies by n_batch itself. It stops growing at 4, so batches of 2048 and 4096 get the same
// value.
int get_blas_batch_mul3(int n_batch) {
    return n_batch <= 512 ? 1 : (n_batch <= 1024 ? 2 : 4);
}

// ---------------------------------------------------------------------------
// Size tables

std::map<enum e_model3, size_t> llama_v3_scratch0_size_table(uint64_t n_ctx) {
    // The sum in each row is in MiB, and the integer division drops the remainder. For n_ctx = 512
    // the 7B row is 512 / 16 + 164 = 196 MiB, and the 13B row is 42 + 184 = 226 MiB.
    return {
        { MODEL3_3B,  (size_t) (n_ctx / 16 + 156) * LLAMA_V3_MiB },
        { MODEL3_7B,  (size_t) (n_ctx / 16 + 164) * LLAMA_V3_MiB },
        { MODEL3_13B, (size_t) (n_ctx / 12 + 184) * LLAMA_V3_MiB },
        { MODEL3_30B, (size_t) (n_ctx / 9 + 224) * LLAMA_V3_MiB },
        { MODEL3_34B, (size_t) (n_ctx / 8 + 256) * LLAMA_V3_MiB },
        { MODEL3_65B, (size_t) (n_ctx / 6 + 320) * LLAMA_V3_MiB },
        { MODEL3_70B, (size_t) (n_ctx / 7 + 320) * LLAMA_V3_MiB },
    };
}

const std::map<enum e_model3, size_t> & llama_v3_scratch1_size_table() {
    // A function-local static is built on the first call, with thread-safe initialisation, and
    // lives until the process exits, so callers may keep the returned reference.
    static const std::map<enum e_model3, size_t> table = {
        { MODEL3_3B, 192 * LLAMA_V3_MiB },  { MODEL3_7B, 224 * LLAMA_V3_MiB },  { MODEL3_13B, 256 * LLAMA_V3_MiB },
        { MODEL3_30B, 320 * LLAMA_V3_MiB }, { MODEL3_34B, 380 * LLAMA_V3_MiB }, { MODEL3_65B, 448 * LLAMA_V3_MiB },
        { MODEL3_70B, 448 * LLAMA_V3_MiB },
    };
    return table;
}

// These sizes do not depend on the context length; the load multiplies them by the batch factor
// together with both scratch sizes.
const std::map<enum e_model3, size_t> & llama_v3_eval_size_table() {
    static const std::map<enum e_model3, size_t> table = {
        { MODEL3_3B, 16 * LLAMA_V3_MiB },  { MODEL3_7B, 20 * LLAMA_V3_MiB },  { MODEL3_13B, 24 * LLAMA_V3_MiB },
        { MODEL3_30B, 32 * LLAMA_V3_MiB }, { MODEL3_34B, 38 * LLAMA_V3_MiB }, { MODEL3_65B, 48 * LLAMA_V3_MiB },
        { MODEL3_70B, 48 * LLAMA_V3_MiB },
    };
    return table;
}

// Bytes for each unit of n_batch, before the part that grows with the context. A row here needs a
// matching row in llama_v3_vram_scratch_per_ctx_table, because the load looks up both with the
// same class.
const std::map<enum e_model3, size_t> & llama_v3_vram_scratch_base_table() {
    static const std::map<enum e_model3, size_t> table = {
        { MODEL3_3B, 512 * LLAMA_V3_KiB },  { MODEL3_7B, 512 * LLAMA_V3_KiB },   { MODEL3_13B, 640 * LLAMA_V3_KiB },
        { MODEL3_30B, 768 * LLAMA_V3_KiB }, { MODEL3_34B, 960 * LLAMA_V3_KiB },  { MODEL3_65B, 1360 * LLAMA_V3_KiB },
        { MODEL3_70B, 1360 * LLAMA_V3_KiB },
    };
    return table;
}

// Plain bytes, not KiB, for each unit of n_batch and each context position.
const std::map<enum e_model3, size_t> & llama_v3_vram_scratch_per_ctx_table() {
    static const std::map<enum e_model3, size_t> table = {
        { MODEL3_3B, 128 },  { MODEL3_7B, 128 },  { MODEL3_13B, 160 }, { MODEL3_30B, 208 },
        { MODEL3_34B, 256 }, { MODEL3_65B, 320 }, { MODEL3_70B, 320 },
    };
    return table;
}

// ---------------------------------------------------------------------------
// Model record

llama_v3_model::~llama_v3_model() {
    // The context was created over the pool's memory, so ggml_free does not release that memory.
    // The tensor structs that named_tensors points to therefore stay readable in the loop below,
    // because the pool is a member and is destroyed only after this body ends. After a
    // vocabulary-only load ctx is NULL and the list is empty.
    if (ctx) {
        ggml_free(ctx);
    }
    for (auto & named : named_tensors) {
        ggml_cuda_free_data(named.second);
    }
    ggml_cuda_free_scratch();
}

// ---------------------------------------------------------------------------
// Load

void llama_v3_check_context_length(int n_ctx) {
    // The cache and the buffers are sized by the context length: 0 leaves no
    // position to evaluate, and a negative value would become billions. A
    // vocabulary-only load sizes nothing by it.
    if (n_ctx < 1) {
        throw std::runtime_error(format("llama: invalid context length %d; it must be at least 1", n_ctx));
    }
}

// Header values that later steps divide by or size tables with; a file that
// breaks one is refused before any of them is used.
static void llama_v3_check_hparams(const llama_v3_hparams & hp, enum e_model3 type, int n_gqa) {
    // Tested first because an unknown class has no row in the size tables; here the error can name
    // the layer count, where a later at() would throw a bare out_of_range.
    if (type == MODEL3_UNKNOWN) {
        throw std::runtime_error(format("llama: unsupported layer count %u: no model size has it", hp.n_layer));
    }
    if (hp.n_vocab == 0) {
        throw std::runtime_error("llama: invalid hyper-parameters: n_vocab is 0");
    }
    // Must precede the tests below, which take remainders and quotients by n_head.
    if (hp.n_head == 0) {
        throw std::runtime_error("llama: invalid hyper-parameters: n_head is 0");
    }
    // llama_v3_settle_hparams divides by n_mult when it rounds the feed-forward width.
    if (hp.n_mult == 0) {
        throw std::runtime_error("llama: invalid hyper-parameters: n_mult is 0");
    }
    // The signed test comes first, so the cast and the remainder never see zero or a negative
    // number. With n_head already known to be non-zero, an exact division also means n_gqa <=
    // n_head, hence n_head_kv is at least 1 and later code can divide by it. 64 heads with n_gqa =
    // 8 pass; 32 heads with n_gqa = 3 are refused.
    if (n_gqa < 1 || hp.n_head % (uint32_t) n_gqa != 0) {
        throw std::runtime_error(format("llama: n_gqa = %d does not divide n_head = %u (hparams.n_head %% n_gqa == 0)",
                                        n_gqa, hp.n_head));
    }
    // Each head takes an equal slice of the embedding: 4096 over 32 heads gives 128, which is also
    // the n_rot that the next test demands.
    if (hp.n_embd % hp.n_head != 0) {
        throw std::runtime_error(format("llama: invalid hyper-parameters: n_embd = %u is not a multiple of n_head = %u",
                                        hp.n_embd, hp.n_head));
    }
    if (hp.n_rot != hp.n_embd / hp.n_head) {
        throw std::runtime_error(format("llama: invalid hyper-parameters: n_rot = %u, expected n_embd / n_head = %u",
                                        hp.n_rot, hp.n_embd / hp.n_head));
    }
}

uint32_t llama_v3_settle_hparams(llama_v3_hparams & hparams, enum e_model3 & type, int n_gqa, bool log) {
    static const char * const fn = "llama_v3_model_load_internal";

    type = llama_v3_model_size_class(hparams.n_layer);

    // The class overrides the caller's n_gqa. The parameter is a local copy, so the caller's
    // variable keeps its old value and the settled grouping survives only through n_head_kv.
    if (type == MODEL3_34B) {
        if (log) {
            fprintf(stderr, "%s: Applying Quorvane Patch for 34B model, setting GQA to 8\n", fn);
        }
        n_gqa = 8;
    }
    // An 80-layer file is taken for the grouped-query variant by its n_mult: 4096 triggers the
    // patch, while 256 and the excepted 5504 leave the caller's n_gqa in force.
    if (type == MODEL3_65B && hparams.n_mult != 5504 && hparams.n_mult > 4095) {
        if (log) {
            fprintf(stderr, "%s: Applying Quorvane Patch for 70B model, setting GQA to 8\n", fn);
        }
        n_gqa = 8;
    }

    // Runs after the patches so that the grouping tested is the one really used, and before the
    // divisions below, which rely on its guarantees.
    llama_v3_check_hparams(hparams, type, n_gqa);
    hparams.n_head_kv = hparams.n_head / (uint32_t) n_gqa;

    // Reached through the patch above or because the caller passed n_gqa = 8 for an 80-layer
    // model. The new class selects other table rows, and ffn_mult has to be set before the width
    // is computed from it.
    if (type == MODEL3_65B && n_gqa == 8) {
        if (log) {
            LLAMA_V3_LOG_WARN("%s: warning: assuming 70B model based on GQA == %d\n", fn, n_gqa);
        }
        type             = MODEL3_70B;
        hparams.ffn_mult = 1.3f;
    }

    // The width is 8/3 of n_embd, scaled by ffn_mult and rounded up to a multiple of n_mult. For
    // n_embd = 8192, ffn_mult = 1.3 and n_mult = 4096: 65536 / 3 = 21845, scaled to 28398, then
    // (28398 + 4095) / 4096 = 7, giving 28672. The steps truncate, so their order matters: the
    // result must equal the width stored in the file's feed_forward tensors or the shape check
    // fails.
    const uint32_t n_ff_raw  = (8 * hparams.n_embd) / 3;
    const uint32_t n_ff_mult = (uint32_t) (hparams.ffn_mult * (float) n_ff_raw);
    return ((n_ff_mult + hparams.n_mult - 1) / hparams.n_mult) * hparams.n_mult;
}

void llama_v3_check_tensors(const llama_v3_model_loader & ml, const llama_v3_hparams & hparams, uint32_t n_ff) {
    const uint32_t n_embd = hparams.n_embd;
    // The inner quotient is the query grouping, so keys and values are narrower than queries by
    // that factor: n_embd = 8192 with 64 heads and 8 key/value heads gives 8192 / 8 = 1024. Needs
    // n_head_kv from llama_v3_settle_hparams.
    const uint32_t n_kv   = n_embd / (hparams.n_head / hparams.n_head_kv);

    // in the order the load asks for them
    uint64_t n_expected = 0;
    // Names and shapes here must stay in step with the get_tensor calls in
    // llama_v3_model_load_internal; a tensor added to one list only makes valid files fail.
    auto need = [&](const std::string & name, const std::vector<uint32_t> & ne) {
        ml.check_tensor(name, ne);
        n_expected++;
    };
    need("tok_embeddings.weight", { n_embd, hparams.n_vocab });
    need("norm.weight", { n_embd });
    need("output.weight", { n_embd, hparams.n_vocab });
    for (uint32_t i = 0; i < hparams.n_layer; ++i) {
        const std::string layers_i = "layers." + std::to_string(i);
        need(layers_i + ".attention_norm.weight", { n_embd });
        need(layers_i + ".attention.wq.weight", { n_embd, n_embd });
        need(layers_i + ".attention.wk.weight", { n_embd, n_kv });
        need(layers_i + ".attention.wv.weight", { n_embd, n_kv });
        need(layers_i + ".attention.wo.weight", { n_embd, n_embd });
        need(layers_i + ".ffn_norm.weight", { n_embd });
        need(layers_i + ".feed_forward.w1.weight", { n_embd, n_ff });
        need(layers_i + ".feed_forward.w2.weight", { n_ff, n_embd });
        need(layers_i + ".feed_forward.w3.weight", { n_embd, n_ff });
    }
    // the names asked for are distinct: any record beyond them is one no
    // tensor claims (the same message as check_all_claimed)
    if (ml.tensors_map.tensors.size() != n_expected) {
        throw std::runtime_error("llama: file contained more tensors than expected");
    }
}

void llama_v3_model_load_internal(const std::string & fname, llama_v3_model & model, llama_v3_vocab & vocab,
                                  int n_ctx, int n_batch, int n_gqa, float rnorm_eps, float rope_freq_base,
                                  float rope_freq_scale, int n_gpu_layers, int main_gpu, const float * tensor_split,
                                  bool mul_mat_q, bool low_vram, enum ggml_type memory_type, bool map_file,
                                  bool lock_memory, bool vocab_load_only,
                                  llama_v3_progress_callback progress_callback, void * progress_callback_user_data) {
    static const char * const fn = "llama_v3_model_load_internal";

    // Base for t_load_us, which is set at the very end; a vocabulary-only load returns earlier and
    // leaves that field at 0.
    model.t_start_us = ggml_time_us();
    const size_t batch_mul = (size_t) get_blas_batch_mul3(n_batch);

    std::unique_ptr<llama_v3_model_loader> ml(new llama_v3_model_loader(fname, map_file));

    if (!vocab_load_only) {
        llama_v3_check_context_length(n_ctx);
    }

    // The vocabulary is moved out, so the loader's copy must not be used after this line, whereas
    // the header values are copied.
    vocab = std::move(ml->file_loader->vocab);
    model.hparams = ml->file_loader->hparams;
    // Nothing can be placed on a GPU while the CUDA backend is off: the load
    // and every context over the model then count no GPU layer.
    if (!ggml_cublas_loaded()) {
        n_gpu_layers = 0;
    }
    model.n_gpu_layers = n_gpu_layers;
    llama_v3_file_version file_version = ml->file_loader->file_version;

    // A reference, so the head count and ffn_mult that llama_v3_settle_hparams writes land
    // directly in the model.
    auto & hparams = model.hparams;
    hparams.rnorm_eps = rnorm_eps;
    hparams.n_ctx     = (uint32_t) n_ctx;

    // Also runs for a vocabulary-only load, so a header with bad values is refused there too.
    const uint32_t n_ff = llama_v3_settle_hparams(hparams, model.type, n_gqa, true);

    hparams.rope_freq_base  = rope_freq_base;
    hparams.rope_freq_scale = rope_freq_scale;

    LLAMA_V3_LOG_INFO("%s: format     = %s\n", fn, llama_v3_file_version_name(file_version));
    LLAMA_V3_LOG_INFO("%s: n_vocab    = %u\n", fn, hparams.n_vocab);
    LLAMA_V3_LOG_INFO("%s: n_ctx      = %u\n", fn, hparams.n_ctx);
    LLAMA_V3_LOG_INFO("%s: n_embd     = %u\n", fn, hparams.n_embd);
    LLAMA_V3_LOG_INFO("%s: n_mult     = %u\n", fn, hparams.n_mult);
    LLAMA_V3_LOG_INFO("%s: n_head     = %u\n", fn, hparams.n_head);
    LLAMA_V3_LOG_INFO("%s: n_head_kv  = %u\n", fn, hparams.n_head_kv);
    LLAMA_V3_LOG_INFO("%s: n_layer    = %u\n", fn, hparams.n_layer);
    LLAMA_V3_LOG_INFO("%s: n_rot      = %u\n", fn, hparams.n_rot);
    // Recomputed from the head counts, so it shows the grouping in force after the patches, which
    // can differ from the n_gqa argument.
    LLAMA_V3_LOG_INFO("%s: n_gqa      = %u\n", fn, hparams.n_head / hparams.n_head_kv);
    LLAMA_V3_LOG_INFO("%s: rnorm_eps  = %.1e\n", fn, hparams.rnorm_eps);
    LLAMA_V3_LOG_INFO("%s: n_ff       = %u\n", fn, n_ff);
    LLAMA_V3_LOG_INFO("%s: freq_base  = %.1f\n", fn, hparams.rope_freq_base);
    LLAMA_V3_LOG_INFO("%s: freq_scale = %g\n", fn, hparams.rope_freq_scale);
    LLAMA_V3_LOG_INFO("%s: ftype      = %u (%s)\n", fn, (uint32_t) hparams.ftype, llama_v3_ftype_name(hparams.ftype));
    LLAMA_V3_LOG_INFO("%s: model size = %s\n", fn, llama_v3_model_type_name(model.type));

    if (file_version < LLAMA_V3_FILE_VERSION_GGJT_V2) {
        if (hparams.ftype != LLAMA_V3_FTYPE_ALL_F32 && hparams.ftype != LLAMA_V3_FTYPE_MOSTLY_F16 &&
            hparams.ftype != LLAMA_V3_FTYPE_MOSTLY_Q8_0) {
            printf("\nthis format is no longer supported");
        }
    }
    if (file_version < LLAMA_V3_FILE_VERSION_GGJT_V3) {
        if (hparams.ftype == LLAMA_V3_FTYPE_MOSTLY_Q4_0 || hparams.ftype == LLAMA_V3_FTYPE_MOSTLY_Q4_1 ||
            hparams.ftype == LLAMA_V3_FTYPE_MOSTLY_Q8_0) {
            printf("\nthis format is no longer supported");
        }
    }

    // The vocabulary, header values and size class are in place by now. No weights, pool or
    // context exist on this path, and the destructor copes with that.
    if (vocab_load_only) {
        return;
    }

    // Done before the pool is allocated, so a file with wrong tensors fails without costing that
    // memory.
    llama_v3_check_tensors(*ml, hparams, n_ff);

    size_t ctx_size     = 0;
    size_t mmapped_size = 0;
    // ctx_size sets the size of the pool; mmapped_size enters only the memory estimate printed
    // later.
    ml->ctx_sizes(&ctx_size, &mmapped_size);
    LLAMA_V3_LOG_INFO("%s: ggml ctx size = %7.2f MB\n", fn, ctx_size / 1024.0 / 1024.0);

    // Must come before the lock and ggml_init, which both take the pool's address. The pool must
    // not be resized afterwards, as the context and its tensors live inside it.
    model.pool.resize(ctx_size);
    if (lock_memory) {
        model.pool_lock.attach(model.pool.addr);
        model.pool_lock.extend_to(model.pool.size);
    }

    {
        // With a mapped file no_alloc is true, so ggml places only the tensor structs in the pool
        // and reserves no room for their data. Without mapping the data takes pool space as well.
        struct ggml_init_params params = {
            /*.mem_size   =*/ model.pool.size,
            /*.mem_buffer =*/ model.pool.addr,
            /*.no_alloc   =*/ ml->map_file,
        };
        model.ctx = ggml_init(params);
        if (!model.ctx) {
            throw std::runtime_error(format("ggml_init() failed"));
        }
    }

    if (ggml_cublas_loaded()) {
        LLAMA_V3_LOG_INFO("%s: using CUDA for GPU acceleration\n", fn);
        ggml_cuda_set_main_device(main_gpu);
    }
    ggml_cuda_set_mul_mat_q(mul_mat_q);

    const int    n_layer    = (int) hparams.n_layer;
    // Held as size_t so that the cache size products below are computed in that type, not in 32
    // bits.
    const size_t n_embd_gqa = hparams.n_embd / (hparams.n_head / hparams.n_head_kv);

    size_t vram_weights = 0;
    {
        const uint32_t n_embd  = hparams.n_embd;
        const uint32_t n_vocab = hparams.n_vocab;
        const uint32_t n_kv    = (uint32_t) n_embd_gqa;

        // The loader creates tensors in this context, so it has to be set before the first
        // get_tensor call.
        ml->ggml_ctx = model.ctx;

        model.tok_embeddings = ml->get_tensor("tok_embeddings.weight", { n_embd, n_vocab }, GGML_BACKEND_CPU);

        // A count above n_layer asks for the non-repeating part as well. With low_vram the norm
        // stays on the CPU while the output matrix still goes to the GPU.
        const enum ggml_backend_type backend_norm =
            n_gpu_layers > n_layer && !low_vram ? GGML_BACKEND_GPU : GGML_BACKEND_CPU;
        const enum ggml_backend_type backend_output =
            n_gpu_layers > n_layer ? GGML_BACKEND_GPU_SPLIT : GGML_BACKEND_CPU;

        model.norm   = ml->get_tensor("norm.weight", { n_embd }, backend_norm);
        model.output = ml->get_tensor("output.weight", { n_embd, n_vocab }, backend_output);
        if (backend_norm == GGML_BACKEND_GPU) {
            vram_weights += ggml_nbytes(model.norm);
        }
        if (backend_output == GGML_BACKEND_GPU_SPLIT) {
            vram_weights += ggml_nbytes(model.output);
        }

        // The last layers are the ones offloaded. With 32 layers and n_gpu_layers = 10 the start
        // is 22, so layers 22 to 31 go to the GPU; with 35 the start is -3 and every layer goes.
        const int i_gpu_start = n_layer - n_gpu_layers;

        model.layers.resize(n_layer);
        for (int i = 0; i < n_layer; ++i) {
            const bool gpu = i >= i_gpu_start;
            // The norm vectors use the plain GPU backend, the matrices the split one, whose rows
            // can be divided between several devices.
            const enum ggml_backend_type backend       = gpu ? GGML_BACKEND_GPU : GGML_BACKEND_CPU;
            const enum ggml_backend_type backend_split = gpu ? GGML_BACKEND_GPU_SPLIT : GGML_BACKEND_CPU;

            llama_v3_layer & layer = model.layers[i];
            const std::string layers_i = "layers." + std::to_string(i);

            layer.attention_norm = ml->get_tensor(layers_i + ".attention_norm.weight", { n_embd }, backend);

            layer.wq = ml->get_tensor(layers_i + ".attention.wq.weight", { n_embd, n_embd }, backend_split);
            layer.wk = ml->get_tensor(layers_i + ".attention.wk.weight", { n_embd, n_kv }, backend_split);
            layer.wv = ml->get_tensor(layers_i + ".attention.wv.weight", { n_embd, n_kv }, backend_split);
            layer.wo = ml->get_tensor(layers_i + ".attention.wo.weight", { n_embd, n_embd }, backend_split);

            layer.ffn_norm = ml->get_tensor(layers_i + ".ffn_norm.weight", { n_embd }, backend);

            layer.w1 = ml->get_tensor(layers_i + ".feed_forward.w1.weight", { n_embd, n_ff }, backend_split);
            layer.w2 = ml->get_tensor(layers_i + ".feed_forward.w2.weight", { n_ff, n_embd }, backend_split);
            layer.w3 = ml->get_tensor(layers_i + ".feed_forward.w3.weight", { n_embd, n_ff }, backend_split);

            // Adds up sizes only, as no weight data has been read yet. The sum is later taken off
            // the host estimate and added to the VRAM total.
            if (gpu) {
                vram_weights += ggml_nbytes(layer.attention_norm) + ggml_nbytes(layer.wq) + ggml_nbytes(layer.wk) +
                                ggml_nbytes(layer.wv) + ggml_nbytes(layer.wo) + ggml_nbytes(layer.ffn_norm) +
                                ggml_nbytes(layer.w1) + ggml_nbytes(layer.w2) + ggml_nbytes(layer.w3);
            }
        }
    }

    // Belongs after the last get_tensor call, since a record counts as claimed only once it has
    // been asked for.
    ml->check_all_claimed();

    {
        // The state formula below counts 4 bytes for each element pair, a key and a value in F16;
        // F32 doubles that.
        const size_t scale = memory_type == GGML_TYPE_F32 ? 2 : 1;

        // Used for the log line only. For a 7B model with n_ctx = 512 the three tables add 196 +
        // 224 + 20 = 440 MiB, times 1 for a batch of 512 or times 2 for 1024.
        const size_t mem_required = ctx_size + mmapped_size - vram_weights +
                                    (llama_v3_scratch0_size_table(hparams.n_ctx).at(model.type) +
                                     llama_v3_scratch1_size_table().at(model.type) +
                                     llama_v3_eval_size_table().at(model.type)) *
                                        batch_mul;

        // With n_embd_gqa = 4096, n_ctx = 512 and 32 layers this is 256 MiB in F16 and 512 MiB in
        // F32.
        const size_t mem_required_state = n_embd_gqa * hparams.n_ctx * hparams.n_layer * 4 * scale;

        LLAMA_V3_LOG_INFO("%s: mem required  = %7.2f MB (+ %7.2f MB per state)\n", fn,
                          mem_required / 1024.0 / 1024.0, mem_required_state / 1024.0 / 1024.0);

        size_t vram_scratch = 0;
        if (low_vram) {
            LLAMA_V3_LOG_INFO("%s: not allocating a VRAM scratch buffer due to low VRAM option\n", fn);
            ggml_cuda_set_scratch_size(0);
        } else {
            const size_t vram_scratch_base    = llama_v3_vram_scratch_base_table().at(model.type);
            const size_t vram_scratch_per_ctx = llama_v3_vram_scratch_per_ctx_table().at(model.type);
            // For 7B with n_batch = 512 and n_ctx = 512: 512 * (512 KiB + 128 * 512 B) = 512 * 576
            // KiB = 288 MiB.
            vram_scratch = (size_t) n_batch * (vram_scratch_base + vram_scratch_per_ctx * hparams.n_ctx);
            ggml_cuda_set_scratch_size(vram_scratch);
            if (n_gpu_layers > 0) {
                LLAMA_V3_LOG_INFO("%s: allocating batch_size x (%zd kB + n_ctx x %zd B) = %zd MB VRAM for the "
                                  "scratch buffer\n",
                                  fn, vram_scratch_base / 1024, vram_scratch_per_ctx,
                                  (vram_scratch + LLAMA_V3_MiB - 1) / LLAMA_V3_MiB);
            }
        }

        // Counts beyond n_layer stand for the non-repeating parts, so they are cut off here.
        const int n_gpu = std::min(n_gpu_layers, n_layer);
        LLAMA_V3_LOG_INFO("%s: offloading %d repeating layers to GPU\n", fn, n_gpu);
        if (n_gpu_layers > n_layer) {
            LLAMA_V3_LOG_INFO("%s: offloading non-repeating layers to GPU\n", fn);
        }

        // one of the two caches in F16
        const size_t vram_kv_half = n_embd_gqa * hparams.n_ctx * hparams.n_layer * 2;
        size_t       vram_kv      = 0;

        // Each step past n_layer adds one item: +1 the norm and output, +2 the v cache, +3 the k
        // cache. For 32 layers the full total is 35. A request of 99 is reported as 35/35, or as
        // 33/35 with low_vram, where neither cache can be offloaded.
        int max_backend_supported_layers = n_layer + 1;
        const int max_offloadable_layers = n_layer + 3;
        if (low_vram) {
            if (n_gpu_layers > n_layer + 1) {
                LLAMA_V3_LOG_INFO("%s: cannot offload v cache to GPU due to low VRAM option\n", fn);
                if (n_gpu_layers > n_layer + 2) {
                    LLAMA_V3_LOG_WARN("%s: cannot offload k cache to GPU due to low VRAM option\n", fn);
                }
            }
        } else {
            max_backend_supported_layers = n_layer + 3;
            if (n_gpu_layers > n_layer + 1) {
                LLAMA_V3_LOG_INFO("%s: offloading v cache to GPU\n", fn);
                vram_kv += vram_kv_half;
            }
            if (n_gpu_layers > n_layer + 2) {
                LLAMA_V3_LOG_INFO("%s: offloading k cache to GPU\n", fn);
                vram_kv += vram_kv_half;
            }
        }

        LLAMA_V3_LOG_INFO("%s: offloaded %d/%d layers to GPU\n", fn,
                          std::min(n_gpu_layers, max_backend_supported_layers), max_offloadable_layers);
        LLAMA_V3_LOG_INFO("%s: total VRAM used: %zu MB\n", fn,
                          (vram_weights + vram_scratch + vram_kv + LLAMA_V3_MiB - 1) / LLAMA_V3_MiB);
    }

    // The list outlives the loader, which is destroyed on return. Filling it before the data is
    // read means that, if reading throws, the destructor can still release whatever had already
    // reached the GPU.
    for (llama_v3_load_tensor & lt : ml->tensors_map.tensors) {
        model.named_tensors.emplace_back(lt.name, lt.ggml_tensor);
    }

    // Set ahead of load_all_data so that the split is in force when the weight data is brought in.
    ggml_cuda_set_tensor_split(tensor_split);

    // A non-NULL lock asks for the mapped weights to be pinned too; the pool was already locked
    // above.
    ml->load_all_data(progress_callback, progress_callback_user_data, lock_memory ? &model.mapping_lock : NULL);
    if (progress_callback) {
        progress_callback(1.0f, progress_callback_user_data);
    }

    // Must follow load_all_data, which still works through the loader. The model takes ownership
    // because mapped weights are read from this memory for as long as the model lives; left with
    // the loader, it would be unmapped on return.
    model.mapping = std::move(ml->mapping);

    model.t_load_us = ggml_time_us() - model.t_start_us;
}

// ---------------------------------------------------------------------------
// Model API

struct llama_v3_context_params llama_v3_context_default_params(void) {
    // The initialisers are positional and the names beside them are only comments, so their order
    // must match the declaration of the struct; a field inserted there shifts every later value.
    struct llama_v3_context_params result = {
        /*.seed                   =*/ LLAMA_V3_DEFAULT_SEED,
        /*.n_ctx                  =*/ 512,
        /*.n_batch                =*/ 512,
        /*.n_gqa                  =*/ 1,
        /*.rnorm_eps              =*/ 5e-6f,
        /*.n_gpu_layers           =*/ 0,
        /*.main_gpu               =*/ 0,
        /*.tensor_split           =*/ NULL,
        /*.rope_freq_base         =*/ 10000.0f,
        /*.rope_freq_scale        =*/ 1.0f,
        /*.progress_callback      =*/ NULL,
        /*.progress_callback_data =*/ NULL,
        /*.low_vram               =*/ false,
        /*.mul_mat_q              =*/ false,
        /*.kv_f16                 =*/ true,
        /*.logits_all_rows        =*/ false,
        /*.vocab_load_only        =*/ false,
        /*.map_file               =*/ true,
        /*.lock_memory            =*/ false,
        /*.keep_embedding         =*/ false,
    };
    return result;
}

struct llama_v3_model * llama_v3_load_model_from_file(const char * path_model, struct llama_v3_context_params params) {
    // Declared outside the try block so that the cleanup after the handlers can reach a partly
    // filled model.
    llama_v3_model * model = NULL;
    try {
        // Has to run before the load takes its first timestamp, since ggml's clock needs this
        // setup on some platforms.
        ggml_time_init();

        model = new llama_v3_model;

        // During the load this type affects only the printed size per state; no cache is allocated
        // here.
        const enum ggml_type memory_type = params.kv_f16 ? GGML_TYPE_F16 : GGML_TYPE_F32;

        llama_v3_model_load_internal(path_model, *model, model->vocab, params.n_ctx, params.n_batch, params.n_gqa,
                                     params.rnorm_eps, params.rope_freq_base, params.rope_freq_scale,
                                     params.n_gpu_layers, params.main_gpu, params.tensor_split, params.mul_mat_q,
                                     params.low_vram, memory_type, params.map_file, params.lock_memory,
                                     params.vocab_load_only, params.progress_callback,
                                     params.progress_callback_data);
        return model;
    } catch (const std::exception & err) {
        LLAMA_V3_LOG_ERROR("error loading model: %s\n", err.what());
    } catch (...) {
        LLAMA_V3_LOG_ERROR("error loading model: %s\n", "unknown error");
    }
    // Reached only after one of the handlers, as success returns inside the try block. If the
    // allocation itself threw, model is still NULL and the delete does nothing.
    LLAMA_V3_LOG_ERROR("%s: failed to load model\n", "llama_v3_load_model_from_file");
    delete model;
    return NULL;
}

void llama_v3_free_model(struct llama_v3_model * model) {
    // Accepts NULL. Contexts read the model they were made over, so they must be finished with it
    // first.
    delete model;
}

int llama_v3_model_type(const struct llama_v3_model * model, char * buf, size_t buf_size) {
    const char * size_name = llama_v3_model_type_name(model->type);
    // Returns the length of the full text without the terminator, even when it does not fit.
    // "LLaMA 7B mostly Q4_0" returns 20; a 10-byte buffer then holds its first 9 characters and a
    // terminator. A result of buf_size or more means the text was cut.
    return snprintf(buf, buf_size, "LLaMA %s %s", size_name ? size_name : "unknown",
                    llama_v3_ftype_name(model->hparams.ftype));
}

int llama_v3_n_vocab_from_model(const struct llama_v3_model * model) {
    // Counts the tokens actually held by the vocabulary rather than repeating the header's
    // n_vocab, and works after a vocabulary-only load.
    return (int) model->vocab.id_to_token.size();
}

int llama_v3_n_ctx_from_model(const struct llama_v3_model * model) {
    // The context length passed to the load, not a limit stored in the file; a vocabulary-only
    // load stores it without the range check.
    return (int) model->hparams.n_ctx;
}

int llama_v3_n_embd_from_model(const struct llama_v3_model * model) {
    return (int) model->hparams.n_embd;
}
