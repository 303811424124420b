// LoRA adapters: reads an adapter file pair by pair and adds scale * (B x A)
// into the matching weights of a loaded model, optionally forming the sums
// from the weights of an unquantized base model file.
//
// The adapter file is outside input. Every record is checked against the
// weight it names, and against the room left in the temporary context, before
// any tensor is made for it, so a damaged file ends in an error line and 1
// rather than in a fatal assertion half-way through a graph.

#include "llama-impl.h"
#include "llama-loader.h"
#include "llama-model.h"
#include "llama-offload.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

static const char * const LORA_FN = "llama_apply_lora_from_file_internal";

static const uint32_t LORA_MAGIC         = 0x67676C61; // "ggla"
static const uint32_t LORA_VERSION       = 1;
static const int32_t  LORA_MAX_NAME_LEN  = 1024;
static const size_t   LORA_DATA_ALIGN    = 32;
// Views and the graph of one pair: BA_scaled, r_add_inplace / r_cpy, and slack.
static const size_t   LORA_VIEW_TENSORS  = 4;

static int32_t read_i32(const llama_file & file) {
    int32_t v;
    file.read_raw(&v, sizeof(v));
    return v;
}

static size_t pad_to(size_t n, size_t align) {
    return (n + align - 1) / align * align;
}

// Looks through the records from the current position for a value that is
// not finite, before any pair is applied: one such value would make every
// later logit of the model non-finite. Records it cannot follow (damaged
// headers, data past the end) end the look; the main pass reports them. The
// file position is restored. True when every value seen is finite; otherwise
// name holds the record's name.
static bool lora_values_finite(llama_file & fin, std::string & name) {
    const size_t start = fin.tell();
    bool finite = true;
    std::vector<float> chunk;
    while (finite) {
        const size_t here = fin.tell();
        if (fin.size - here < 3 * sizeof(int32_t)) {
            break;
        }
        const int32_t n_dims   = read_i32(fin);
        const int32_t name_len = read_i32(fin);
        const int32_t ftype    = read_i32(fin);
        if ((n_dims != 1 && n_dims != 2) || name_len < 0 || name_len > LORA_MAX_NAME_LEN || ftype != 0) {
            break;
        }
        if (fin.size - fin.tell() < (size_t) n_dims * sizeof(int32_t) + (size_t) name_len) {
            break;
        }
        int32_t ne[2] = { 1, 1 };
        for (int i = 0; i < n_dims; ++i) {
            ne[i] = read_i32(fin);
        }
        std::string record_name(name_len, '\0');
        fin.read_raw(&record_name[0], name_len);
        if (ne[0] < 1 || ne[1] < 1) {
            break;
        }
        const size_t data_at = pad_to(fin.tell(), LORA_DATA_ALIGN);
        const size_t n_values = (size_t) ne[0] * (size_t) ne[1];
        if (data_at > fin.size || n_values > (fin.size - data_at) / sizeof(float)) {
            break;
        }
        fin.seek(data_at, SEEK_SET);
        for (size_t done = 0; done < n_values && finite;) {
            const size_t n = std::min(n_values - done, (size_t) 1 << 16);
            chunk.resize(n);
            fin.read_raw(chunk.data(), n * sizeof(float));
            for (float v : chunk) {
                if (!std::isfinite(v)) {
                    finite = false;
                    name   = record_name;
                    break;
                }
            }
            done += n;
        }
    }
    fin.seek(start, SEEK_SET);
    return finite;
}

// Pool bytes of one tensor with n data bytes in a context that allocates.
static size_t tensor_cost(size_t nbytes) {
    return ggml_tensor_overhead() + pad_to(nbytes, GGML_MEM_ALIGN);
}

// Room a pair needs besides its two matrices: the product BA in F32, the sum
// when it is formed outside the weight, the views and the graph.
static size_t pair_compute_cost(const struct ggml_tensor * w, bool with_base) {
    const size_t ba = (size_t) w->ne[0] * (size_t) w->ne[1] * sizeof(float);
    return tensor_cost(ba) * (with_base ? 2 : 1) + LORA_VIEW_TENSORS * ggml_tensor_overhead() + ggml_graph_overhead();
}

static bool lora_addable_type(enum ggml_type type) {
    if (type == GGML_TYPE_F32 || type == GGML_TYPE_F16) {
        return true;
    }
    if (!ggml_is_quantized(type)) {
        return false;
    }
    const ggml_type_traits_t tr = ggml_internal_get_type_traits(type);
    return tr.to_float != nullptr && tr.from_float != nullptr;
}

static bool lora_copyable(enum ggml_type src, enum ggml_type dst) {
    if (src == dst) {
        return true;
    }
    if (src != GGML_TYPE_F32 && src != GGML_TYPE_F16) {
        return false;
    }
    return dst == GGML_TYPE_F32 || dst == GGML_TYPE_F16 || ggml_internal_get_type_traits(dst).from_float != nullptr;
}

bool llama_lora_can_patch(enum ggml_type base, enum ggml_type dest) {
    return lora_addable_type(base) && lora_copyable(base, dest);
}

static bool in_mapping(const llama_model & model, const struct ggml_tensor * t) {
    if (!model.mapping || t->data == nullptr) {
        return false;
    }
    const uint8_t * lo = (const uint8_t *) model.mapping->addr;
    const uint8_t * p  = (const uint8_t *) t->data;
    return p >= lo && p < lo + model.mapping->size;
}

// The temporary pool: one buffer kept for the whole application, a fresh
// tensor context over it for every pair.
struct lora_scratch {
    std::vector<uint8_t>  buf;
    struct ggml_context * ctx = nullptr;

    explicit lora_scratch(size_t size) : buf(size, 0) {}
    ~lora_scratch() { ggml_free(ctx); }

    lora_scratch(const lora_scratch &) = delete;
    lora_scratch & operator=(const lora_scratch &) = delete;

    void reset() {
        struct ggml_init_params params;
        params.mem_size   = buf.size();
        params.mem_buffer = buf.data();
        params.no_alloc   = false;
        struct ggml_context * fresh = ggml_init(params);
        if (fresh == nullptr) {
            throw std::runtime_error("failed to create the lora temporary context");
        }
        ggml_free(ctx);
        ctx = fresh;
    }

    size_t room() const { return ggml_get_mem_size(ctx) - ggml_used_mem(ctx); }
};

// The matrices read so far for the weight whose pair is being collected.
struct lora_pending {
    std::string          base;
    std::string          name_a, name_b;
    struct ggml_tensor * a = nullptr;
    struct ggml_tensor * b = nullptr;

    bool empty() const { return a == nullptr && b == nullptr; }
    const std::string & first_name() const { return a ? name_a : name_b; }
    void clear() { *this = lora_pending(); }
};

struct lora_apply_state {
    llama_model &          model;
    float                  scaling;
    int                    n_threads;
    llama_model_loader *   base_ml; // null without a base model
    lora_scratch &         scratch;
    std::vector<uint8_t> & work_buffer; // kept across pairs
    bool &                 warned;      // the quantized-model warning was given
};

// Adds scale * BA into the weight of the pending pair. 0 applied, 1 refused
// after an error line; throws for the GPU type error and compute failures.
static int lora_apply_pair(lora_apply_state & st, const lora_pending & pair, struct ggml_tensor * dest_t) {
    llama_offload_func_t offload_func               = llama_offload_nop;
    llama_offload_func_t offload_func_force_inplace = llama_offload_nop;

    if (dest_t->backend == GGML_BACKEND_GPU || dest_t->backend == GGML_BACKEND_GPU_SPLIT) {
        if (dest_t->type != GGML_TYPE_F16) {
            printf("\nError: the simultaneous use of LoRAs and GPU acceleration is only supported for f16 models\n");
            throw std::runtime_error(format("%s: error: the simultaneous use of LoRAs and GPU acceleration is only "
                                            "supported for f16 models. dest_t->type: %d",
                                            LORA_FN, dest_t->type));
        }
        offload_func               = llama_offload_scratch;
        offload_func_force_inplace = llama_offload_inplace;
    } else if (in_mapping(st.model, dest_t)) {
        // the mapping is read-only: writing the sum into it would fault
        LLAMA_LOG_ERROR("%s: error: tensor '%s' lives in a read-only file mapping; load the model without mmap "
                        "to apply a lora adapter\n", LORA_FN, pair.base.c_str());
        return 1;
    }

    struct ggml_tensor * base_t = dest_t;
    if (st.base_ml != nullptr) {
        base_t = st.base_ml->get_tensor_meta(pair.base.c_str());
        if (base_t == nullptr) {
            LLAMA_LOG_ERROR("%s: error: tensor '%s' not found in base model\n", LORA_FN, pair.base.c_str());
            return 1;
        }
    }

    if (ggml_is_quantized(base_t->type) && !st.warned) {
        LLAMA_LOG_WARN("%s: warning: using a lora adapter with a quantized model may result in poor quality, "
                       "use a f16 or f32 base model with --lora-base\n", LORA_FN);
        st.warned = true;
    }

    struct ggml_tensor * loraA = pair.a;
    struct ggml_tensor * loraB = pair.b;
    ggml_set_name(loraA, "loraA");
    ggml_set_name(loraB, "loraB");

    if (!ggml_are_same_shape(base_t, dest_t) || base_t->ne[0] != loraA->ne[1] || base_t->ne[1] != loraB->ne[1]) {
        LLAMA_LOG_ERROR("%s: incompatible tensor dimensions (%ld and %ld);"
                        " are you sure that this adapter is for this model?\n",
                        LORA_FN, (long) base_t->ne[0], (long) loraA->ne[1]);
        return 1;
    }

    if (!llama_lora_can_patch(base_t->type, dest_t->type)) {
        LLAMA_LOG_ERROR("%s: error: cannot add a lora adapter to tensor '%s' of type %s\n", LORA_FN,
                        pair.base.c_str(), ggml_type_name(base_t->type));
        return 1;
    }

    // Only now is the base tensor's data needed; a weight named by a second
    // pair already points into the base mapping.
    if (base_t != dest_t && base_t->data == nullptr) {
        st.base_ml->load_data_for(base_t);
    }

    struct ggml_context * lora_ctx = st.scratch.ctx;

    struct ggml_tensor * BA = ggml_mul_mat(lora_ctx, loraA, loraB);
    offload_func(BA);
    ggml_set_name(BA, "BA");

    if (st.scaling != 1.0f) {
        BA = ggml_scale_inplace(lora_ctx, BA, st.scaling);
        offload_func(BA);
        ggml_set_name(BA, "BA_scaled");
    }

    struct ggml_tensor * r;
    if (base_t == dest_t) {
        r = ggml_add_inplace(lora_ctx, dest_t, BA);
        offload_func_force_inplace(r);
        ggml_set_name(r, "r_add_inplace");
    } else {
        r = ggml_add(lora_ctx, base_t, BA);
        offload_func(r);
        ggml_set_name(r, "r_add");

        r = ggml_cpy(lora_ctx, r, dest_t);
        offload_func(r);
        ggml_set_name(r, "r_cpy");
    }

    struct ggml_cgraph * gf = ggml_new_graph(lora_ctx);
    if (gf == nullptr) {
        throw std::runtime_error("lora temporary context too small for the graph");
    }
    ggml_build_forward_expand(gf, r);

    struct ggml_cplan plan = ggml_graph_plan(gf, st.n_threads);
    if (plan.work_size > 0) {
        st.work_buffer.resize(plan.work_size);
        plan.work_data = st.work_buffer.data();
    }
    if (ggml_graph_compute(gf, &plan) != GGML_EXIT_SUCCESS) {
        throw std::runtime_error(format("computing the lora update of '%s' failed", pair.base.c_str()));
    }
    return 0;
}

static int llama_apply_lora_from_file_internal(llama_model & model, const char * path_lora, float scale,
                                               const char * path_base_model, int n_threads) {
    if (path_lora == nullptr) {
        throw std::runtime_error("no adapter path given");
    }
    LLAMA_LOG_INFO("%s: applying lora adapter from '%s' - please wait ...\n", LORA_FN, path_lora);

    const int64_t t_start_lora_us = ggml_time_us();

    llama_file fin(path_lora, "rb");

    {
        const uint32_t magic = fin.read_u32();
        if (magic != LORA_MAGIC) {
            LLAMA_LOG_ERROR("%s: bad file magic\n", LORA_FN);
            return 1;
        }
        const uint32_t format_version = fin.read_u32();
        if (format_version != LORA_VERSION) {
            LLAMA_LOG_ERROR("%s: unsupported file version\n", LORA_FN);
            return 1;
        }
    }

    const int32_t lora_r     = read_i32(fin);
    const int32_t lora_alpha = read_i32(fin);
    if (lora_r < 1) {
        // the scaling divides by r
        LLAMA_LOG_ERROR("%s: error: invalid lora rank r = %d\n", LORA_FN, lora_r);
        return 1;
    }
    const float scaling = scale * (float) lora_alpha / (float) lora_r;

    LLAMA_LOG_INFO("%s: r = %d, alpha = %d, scaling = %.2f\n", LORA_FN, lora_r, lora_alpha, scaling);

    // A scaling or a matrix value that is not finite would spread into every
    // logit; such an adapter is refused before any weight changes.
    if (!std::isfinite(scaling)) {
        LLAMA_LOG_ERROR("%s: error: the lora scaling is not finite (scale %g, alpha %d, r %d)\n", LORA_FN,
                        (double) scale, lora_alpha, lora_r);
        return 1;
    }
    {
        std::string bad_name;
        if (!lora_values_finite(fin, bad_name)) {
            LLAMA_LOG_ERROR("%s: error: lora tensor '%s' holds values that are not finite\n", LORA_FN,
                            bad_name.c_str());
            return 1;
        }
    }

    std::unordered_map<std::string, struct ggml_tensor *> model_tensors;
    size_t max_tensor_size = 0;
    for (const auto & kv : model.tensors_by_name) {
        model_tensors.insert(kv);
        const size_t f32_size = (size_t) ggml_nelements(kv.second) * sizeof(float);
        max_tensor_size = std::max(max_tensor_size, f32_size);
    }

    const size_t scratch_size = max_tensor_size * 3;
    LLAMA_LOG_INFO("%s: allocating %.f MB for lora temporary buffer\n", LORA_FN, scratch_size / 1024.0 / 1024.0);
    // The records and the graph of a pair take pool room of their own on top
    // of the three F32 copies.
    lora_scratch scratch(scratch_size + ggml_graph_overhead() + 8 * ggml_tensor_overhead());
    scratch.reset();

    std::unique_ptr<llama_model_loader> base_ml;
    if (path_base_model != nullptr) {
        LLAMA_LOG_INFO("%s: loading base model from '%s'\n", LORA_FN, path_base_model);
        base_ml.reset(new llama_model_loader(path_base_model, /*use_mmap*/ true, /*kv_overrides*/ nullptr));
        base_ml->init_mapping(/*prefetch*/ false);
    }

    std::vector<uint8_t> work_buffer;
    bool warned = false;
    lora_apply_state st = { model, scaling, n_threads, base_ml.get(), scratch, work_buffer, warned };

    lora_pending pending;
    int n_tensors = 0;

    while (fin.tell() != fin.size) {
        const int32_t n_dims   = read_i32(fin);
        const int32_t name_len = read_i32(fin);
        const int32_t ftype    = read_i32(fin);

        if (n_dims != 1 && n_dims != 2) {
            LLAMA_LOG_ERROR("%s: unsupported tensor dimension %d\n", LORA_FN, n_dims);
            return 1;
        }

        int32_t ne[2] = { 1, 1 };
        for (int i = 0; i < n_dims; ++i) {
            ne[i] = read_i32(fin);
        }

        if (name_len < 0 || name_len > LORA_MAX_NAME_LEN) {
            LLAMA_LOG_ERROR("%s: error: invalid tensor name length %d\n", LORA_FN, name_len);
            return 1;
        }
        std::string name(name_len, '\0');
        fin.read_raw(&name[0], name_len);

        const size_t pos = name.rfind(".lora");
        if (pos == std::string::npos) {
            LLAMA_LOG_ERROR("%s: error: '%s' is not a lora tensor\n", LORA_FN, name.c_str());
            return 1;
        }

        const std::string base_name = name.substr(0, pos);
        const auto it = model_tensors.find(base_name);
        if (it == model_tensors.end()) {
            LLAMA_LOG_ERROR("%s: unknown tensor '%s' in lora adapter\n", LORA_FN, name.c_str());
            return 1;
        }
        struct ggml_tensor * dest_t = it->second;

        const std::string suffix = name.substr(pos);
        const bool is_a = suffix == ".loraA";
        if (!is_a && suffix != ".loraB") {
            LLAMA_LOG_ERROR("%s: error: '%s' is neither a .loraA nor a .loraB tensor\n", LORA_FN, name.c_str());
            return 1;
        }

        if (ftype == 1) {
            LLAMA_LOG_ERROR("%s: error: lora tensor '%s' holds 16-bit floats; only 32-bit float adapters can be "
                            "applied\n", LORA_FN, name.c_str());
            return 1;
        }
        if (ftype != 0) {
            LLAMA_LOG_ERROR("%s: invalid tensor data type '%d'\n", LORA_FN, ftype);
            return 1;
        }

        // The pool is reset after each pair, so a pair's two records must
        // follow each other.
        if (!pending.empty() && pending.base != base_name) {
            LLAMA_LOG_ERROR("%s: error: lora tensor '%s' has no partner\n", LORA_FN, pending.first_name().c_str());
            return 1;
        }
        if ((is_a && pending.a != nullptr) || (!is_a && pending.b != nullptr)) {
            LLAMA_LOG_ERROR("%s: error: duplicate lora tensor '%s'\n", LORA_FN, name.c_str());
            return 1;
        }

        if (dest_t->ne[2] != 1 || dest_t->ne[3] != 1) {
            LLAMA_LOG_ERROR("%s: error: tensor '%s' is not a matrix\n", LORA_FN, base_name.c_str());
            return 1;
        }
        const int64_t want_ne1 = is_a ? dest_t->ne[0] : dest_t->ne[1];
        if (ne[1] != want_ne1) {
            LLAMA_LOG_ERROR("%s: incompatible tensor dimensions (%ld and %ld);"
                            " are you sure that this adapter is for this model?\n",
                            LORA_FN, (long) want_ne1, (long) ne[1]);
            return 1;
        }
        if (ne[0] < 1 || ne[1] < 1) {
            LLAMA_LOG_ERROR("%s: error: invalid rank %d in lora tensor '%s'\n", LORA_FN, ne[0], name.c_str());
            return 1;
        }
        const struct ggml_tensor * partner = is_a ? pending.b : pending.a;
        if (partner != nullptr && partner->ne[0] != ne[0]) {
            LLAMA_LOG_ERROR("%s: error: rank mismatch in lora pair '%s' (%ld and %ld)\n", LORA_FN, base_name.c_str(),
                            (long) partner->ne[0], (long) ne[0]);
            return 1;
        }

        // ne[1] equals a weight extent here, so only the rank can make the
        // record large; compare by division so that no product overflows.
        const size_t reserve = pair_compute_cost(dest_t, base_ml != nullptr) + ggml_tensor_overhead() + GGML_MEM_ALIGN;
        const size_t room    = scratch.room();
        if (reserve > room || (size_t) ne[0] > (room - reserve) / sizeof(float) / (size_t) ne[1]) {
            LLAMA_LOG_ERROR("%s: error: lora tensor '%s' (%d x %d) does not fit in the temporary buffer\n", LORA_FN,
                            name.c_str(), ne[0], ne[1]);
            return 1;
        }

        struct ggml_tensor * lora_tensor = ggml_new_tensor_2d(scratch.ctx, GGML_TYPE_F32, ne[0], ne[1]);
        ggml_set_name(lora_tensor, name.c_str());

        const size_t offset = fin.tell();
        fin.seek(pad_to(offset, LORA_DATA_ALIGN), SEEK_SET);
        fin.read_raw(lora_tensor->data, ggml_nbytes(lora_tensor));

        pending.base = base_name;
        if (is_a) {
            pending.a      = lora_tensor;
            pending.name_a = name;
        } else {
            pending.b      = lora_tensor;
            pending.name_b = name;
        }

        if (pending.a == nullptr || pending.b == nullptr) {
            continue;
        }

        if (lora_apply_pair(st, pending, dest_t) != 0) {
            return 1;
        }

        scratch.reset();
        pending.clear();

        n_tensors++;
        if (n_tensors % 4 == 0) {
            LLAMA_LOG_INFO(".");
        }
    }

    if (!pending.empty()) {
        LLAMA_LOG_ERROR("%s: error: lora tensor '%s' has no partner\n", LORA_FN, pending.first_name().c_str());
        return 1;
    }

    const int64_t t_lora_us = ggml_time_us() - t_start_lora_us;
    LLAMA_LOG_INFO(" done (%.2f ms)\n", t_lora_us / 1000.0);

    return 0;
}

int32_t llama_model_apply_lora_from_file(struct llama_model * model, const char * path_lora, float scale,
                                         const char * path_base_model, int32_t n_threads) {
    try {
        if (model == nullptr) {
            throw std::runtime_error("no model given");
        }
        return llama_apply_lora_from_file_internal(*model, path_lora, scale, path_base_model, n_threads);
    } catch (const std::exception & err) {
        LLAMA_LOG_ERROR("%s: failed to apply lora adapter: %s\n", "llama_model_apply_lora_from_file", err.what());
        return 1;
    }
}

int32_t llama_apply_lora_from_file(struct llama_context * ctx, const char * path_lora, float scale,
                                   const char * path_base_model, int32_t n_threads) {
    try {
        if (ctx == nullptr) {
            throw std::runtime_error("no context given");
        }
        // The context only reads its model; the adapter is the one writer,
        // and the caller keeps decodes away while it runs.
        llama_model * model = const_cast<llama_model *>(llama_get_model(ctx));
        if (model == nullptr) {
            throw std::runtime_error("the context has no model");
        }
        return llama_apply_lora_from_file_internal(*model, path_lora, scale, path_base_model, n_threads);
    } catch (const std::exception & err) {
        LLAMA_LOG_ERROR("%s: failed to apply lora adapter: %s\n", "llama_apply_lora_from_file", err.what());
        return 1;
    }
}
