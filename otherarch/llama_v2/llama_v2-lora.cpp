// LoRA adapters of the LLaMA v2 runtime: reads an adapter file ("ggla",
// version 1) record by record and, as soon as both factors of a weight are
// read, adds alpha / r * (A x B) into that weight of the loaded model,
// optionally forming the sum from the weight of a base model file.
//
// Adapter file (little-endian 32-bit fields): magic, version, r, alpha; then
// records up to the end: extent count, name length, type (0 F32, 1 F16), the
// extents, the name (a weight's name and ".loraA" or ".loraB"), padding to a
// multiple of 32 from the start of the file, the data. For a weight of
// extents {m, n} the A factor has extents {k, m} and the B factor {k, n}.
//
// Weights are patched one after the other, each in a fresh context over one
// 1 GiB pool; a failed record leaves the weights patched before it.

#include "llama_v2-context.h"
#include "llama_v2-impl.h"

#include <sys/mman.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

static const char * const LLAMA_V2_LORA_FN = "llama_v2_apply_lora_from_file_internal";

static const uint32_t LLAMA_V2_LORA_MAGIC   = 0x67676C61; // 'ggla'
static const uint32_t LLAMA_V2_LORA_VERSION = 1;
static const size_t LLAMA_V2_LORA_BUF_SIZE  = (size_t) 1024 * 1024 * 1024;

static int32_t read_i32(const llama_v2_file & file) {
    int32_t v;
    file.read_raw(&v, sizeof(v));
    return v;
}

// Whether the tensor library can form the sum in the base's type and bring it
// into the destination's type: F32, F16 and the block types whose rows the
// layout in force can both decode and encode take a sum; a sum of another
// type than the destination's must come from F32 or F16.
static bool llama_v2_lora_can_patch(enum ggml_v2_type base, enum ggml_v2_type dest) {
    const auto encodes = [](enum ggml_v2_type t) {
        return ggml_v2_is_quantized(t) && ggml_v2_select_quantize_fns(t).quantize_row_q != NULL;
    };
    const auto addable = [&](enum ggml_v2_type t) {
        return t == GGML_V2_TYPE_F32 || t == GGML_V2_TYPE_F16 ||
               (encodes(t) && ggml_v2_select_quantize_fns(t).dequantize_row_q != NULL);
    };
    if (!addable(base)) {
        return false;
    }
    if (base == dest) {
        return true;
    }
    return (base == GGML_V2_TYPE_F32 || base == GGML_V2_TYPE_F16) &&
           (dest == GGML_V2_TYPE_F32 || dest == GGML_V2_TYPE_F16 || encodes(dest));
}

static bool llama_v2_lora_in_mapping(const llama_v2_model & model, const struct ggml_v2_tensor * t) {
    if (!model.mapping || t->data == NULL) {
        return false;
    }
    const uint8_t * lo = (const uint8_t *) model.mapping->addr;
    const uint8_t * p  = (const uint8_t *) t->data;
    return p >= lo && p < lo + model.mapping->size;
}

namespace {

// The adapter pool and the tensor context over it, made afresh after every
// patched weight. The pool is a private anonymous mapping: its pages are zero
// and are committed only as they are touched, and a call that uses a few of
// them costs no more than that, under every allocator.
struct lora_pool {
    void * buf                   = NULL;
    struct ggml_v2_context * ctx = NULL;

    lora_pool() {
        buf = mmap(NULL, LLAMA_V2_LORA_BUF_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (buf == MAP_FAILED) {
            buf = NULL;
            throw std::runtime_error("failed to allocate the 1 GiB lora adapter pool");
        }
        try {
            reset();
        } catch (...) {
            munmap(buf, LLAMA_V2_LORA_BUF_SIZE);
            throw;
        }
    }
    ~lora_pool() {
        if (ctx) {
            ggml_v2_free(ctx);
        }
        munmap(buf, LLAMA_V2_LORA_BUF_SIZE);
    }
    lora_pool(const lora_pool &)             = delete;
    lora_pool & operator=(const lora_pool &) = delete;

    void reset() {
        if (ctx) {
            ggml_v2_free(ctx);
            ctx = NULL;
        }
        struct ggml_v2_init_params params;
        params.mem_size   = LLAMA_V2_LORA_BUF_SIZE;
        params.mem_buffer = buf;
        params.no_alloc   = false;
        ctx               = ggml_v2_init(params);
        if (ctx == NULL) {
            throw std::runtime_error("no tensor-library context is free for the lora adapter");
        }
    }
};

// The base model: its loader, the pool its tensors live in, and each weight
// fetched once (the loader creates a tensor only once).
struct lora_base_model {
    std::unique_ptr<llama_v2_model_loader> ml;
    std::vector<uint8_t> pool;
    struct ggml_v2_context * ctx = NULL;
    std::map<std::string, struct ggml_v2_tensor *> fetched;

    ~lora_base_model() {
        if (ctx) {
            ggml_v2_free(ctx);
        }
    }

    explicit lora_base_model(const char * path) {
        ml.reset(new llama_v2_model_loader(path, /*use_mmap*/ true, /*vocab_only*/ false));

        size_t ctx_size     = 0;
        size_t mmapped_size = 0;
        ml->calc_sizes(&ctx_size, &mmapped_size);
        pool.resize(ctx_size + GGML_V2_MEM_ALIGN);

        struct ggml_v2_init_params params;
        params.mem_size   = pool.size();
        params.mem_buffer = pool.data();
        params.no_alloc   = ml->use_mmap;
        ctx               = ggml_v2_init(params);
        if (ctx == NULL) {
            throw std::runtime_error("no tensor-library context is free for the base model");
        }
        ml->ggml_ctx = ctx;
        if (ml->use_mmap) {
            ml->mapping.reset(new llama_v2_mmap(&ml->file_loaders.at(0)->file, /*prefetch*/ 0, /*numa*/ false));
        }
    }

    bool has(const std::string & name) const { return ml->tensors_map.name_to_idx.count(name) != 0; }

    // The named weight with its data; the loader's shape check applies.
    struct ggml_v2_tensor * tensor(const std::string & name, const std::vector<uint32_t> & ne) {
        auto done = fetched.find(name);
        if (done != fetched.end()) {
            return done->second;
        }
        struct ggml_v2_tensor * t = ml->get_tensor(name, ne);
        llama_v2_load_tensor & lt = ml->tensors_map.tensors.at(ml->tensors_map.name_to_idx.at(name));
        lt.data                   = (uint8_t *) t->data;
        ml->load_data_for(lt);
        t->data        = lt.data;
        fetched[name] = t;
        return t;
    }
};

} // namespace

static int llama_v2_apply_lora_from_file_internal(struct llama_v2_context * ctx, const char * path_lora,
                                                  const char * path_base_model, int n_threads) {
    static const char * const fn = LLAMA_V2_LORA_FN;
    n_threads                    = std::max(n_threads, 1);
    llama_v2_model & model       = ctx->model;

    fprintf(stderr, "%s: applying lora adapter from '%s' - please wait ...\n", fn, path_lora);
    const int64_t t_start_lora_us = ggml_v2_time_us();

    std::unique_ptr<llama_v2_file> fin_owner;
    try {
        fin_owner.reset(new llama_v2_file(path_lora, "rb"));
    } catch (const std::exception & e) {
        // "failed to open <path>: <reason>"
        fprintf(stderr, "%s: %s\n", fn, e.what());
        return 1;
    }
    const llama_v2_file & fin = *fin_owner;

    {
        const uint32_t magic = fin.read_word32();
        if (magic != LLAMA_V2_LORA_MAGIC) {
            fprintf(stderr, "%s: bad file magic\n", fn);
            return 1;
        }
        const uint32_t format_version = fin.read_word32();
        if (format_version != LLAMA_V2_LORA_VERSION) {
            fprintf(stderr, "%s: unsupported file version\n", fn);
            return 1;
        }
    }

    const int32_t lora_r     = read_i32(fin);
    const int32_t lora_alpha = read_i32(fin);
    const float scaling      = (float) lora_alpha / (float) lora_r;
    fprintf(stderr, "%s: r = %d, alpha = %d, scaling = %.2f\n", fn, lora_r, lora_alpha, scaling);
    if (lora_r <= 0) {
        // the scale would not be a number, and every patched weight with it
        fprintf(stderr, "%s: error: invalid lora rank %d\n", fn, lora_r);
        return 1;
    }

    lora_pool adapter;

    // the model's weights by name; on a repeated name the first record wins
    std::unordered_map<std::string, struct ggml_v2_tensor *> model_tensors;
    for (const auto & kv : model.tensors_by_name) {
        model_tensors.emplace(kv.first, kv.second);
    }

    std::unique_ptr<lora_base_model> base;
    if (path_base_model) {
        fprintf(stderr, "%s: loading base model from '%s'\n", fn, path_base_model);
        base.reset(new lora_base_model(path_base_model));
    }

    std::map<std::string, struct ggml_v2_tensor *> lora_tensors;
    std::unique_ptr<ggml_v2_cgraph> gf(new ggml_v2_cgraph());

    bool warned   = false;
    int n_tensors = 0;

    while (true) {
        // a record head cut by the end of the file ends the adapter
        if (fin.size - fin.position() < 3 * sizeof(int32_t)) {
            break;
        }
        const int32_t n_dims   = read_i32(fin);
        const int32_t name_len = read_i32(fin);
        const int32_t ftype    = read_i32(fin);

        int32_t ne[2] = { 1, 1 };
        for (int32_t i = 0; i < n_dims; ++i) {
            const int32_t v = read_i32(fin);
            if (i < 2) {
                ne[i] = v;
            }
        }
        if (name_len < 0 || (size_t) name_len > fin.size - fin.position()) {
            throw std::runtime_error("unexpectedly reached end of file");
        }
        std::string name(name_len, '\0');
        fin.read_raw(&name[0], name_len);

        const size_t pos = name.rfind(".lora");
        if (pos == std::string::npos) {
            fprintf(stderr, "%s: error: '%s' is not a lora tensor\n", fn, name.c_str());
            return 1;
        }
        const std::string base_name = name.substr(0, pos);

        if (model_tensors.find(base_name) == model_tensors.end()) {
            fprintf(stderr, "%s: unknown tensor '%s' in lora adapter\n", fn, name.c_str());
            return 1;
        }

        enum ggml_v2_type wtype;
        switch (ftype) {
            case 0:
                wtype = GGML_V2_TYPE_F32;
                break;
            case 1:
                wtype = GGML_V2_TYPE_F16;
                break;
            default:
                fprintf(stderr, "%s: invalid tensor data type '%d'\n", fn, ftype);
                return 1;
        }
        if (n_dims != 2) {
            fprintf(stderr, "%s: unsupported tensor dimension %d\n", fn, n_dims);
            return 1;
        }
        if (ne[0] < 1 || ne[1] < 1) {
            fprintf(stderr, "%s: error: lora tensor '%s' has extents %d x %d\n", fn, name.c_str(), ne[0], ne[1]);
            return 1;
        }
        const uint64_t nbytes = (uint64_t) ne[0] * (uint64_t) ne[1] * ggml_v2_type_size(wtype);
        struct ggml_v2_tensor * lora_tensor =
            nbytes < LLAMA_V2_LORA_BUF_SIZE ? ggml_v2_new_tensor_2d(adapter.ctx, wtype, ne[0], ne[1]) : NULL;
        if (lora_tensor == NULL) {
            fprintf(stderr, "%s: error: lora tensor '%s' does not fit in the adapter pool\n", fn, name.c_str());
            return 1;
        }

        fin.seek_to(-fin.position() & 31, SEEK_CUR);
        fin.read_raw(lora_tensor->data, ggml_v2_nbytes(lora_tensor));

        lora_tensors[name] = lora_tensor;

        if (lora_tensors.find(base_name + ".loraA") == lora_tensors.end() ||
            lora_tensors.find(base_name + ".loraB") == lora_tensors.end()) {
            continue;
        }

        struct ggml_v2_tensor * dest_t = model_tensors[base_name];
        if (dest_t->backend != GGML_V2_BACKEND_CPU) {
            fprintf(stderr, "%s: error: tensor '%s' lies in GPU memory; load the model without GPU layers to apply "
                            "a lora adapter\n", fn, base_name.c_str());
            return 1;
        }
        if (llama_v2_lora_in_mapping(model, dest_t)) {
            // the mapping is read-only: writing the sum into it would fault
            fprintf(stderr, "%s: error: tensor '%s' lies in the model's read-only file mapping; load the model "
                            "without mapping to apply a lora adapter\n", fn, base_name.c_str());
            return 1;
        }

        struct ggml_v2_tensor * base_t = dest_t;
        if (base) {
            if (!base->has(base_name)) {
                fprintf(stderr, "%s: error: tensor '%s' not found in base model\n", fn, base_name.c_str());
                return 1;
            }
            std::vector<uint32_t> ne_dest = { (uint32_t) dest_t->ne[0] };
            if (dest_t->n_dims > 1) {
                ne_dest.push_back((uint32_t) dest_t->ne[1]);
            }
            base_t = base->tensor(base_name, ne_dest);
        }

        if (ggml_v2_is_quantized(base_t->type) && !warned) {
            fprintf(stderr, "%s: warning: using a lora adapter with a quantized model may result in poor quality, "
                            "use a f16 or f32 base model with --lora-base\n", fn);
            warned = true;
        }

        struct ggml_v2_tensor * loraA = lora_tensors[base_name + ".loraA"];
        struct ggml_v2_tensor * loraB = lora_tensors[base_name + ".loraB"];

        if (base_t->ne[0] != loraA->ne[1] || base_t->ne[1] != loraB->ne[1]) {
            fprintf(stderr, "%s: incompatible tensor dimensions (%ld and %ld);"
                            " are you sure that this adapter is for this model?\n",
                    fn, (long) base_t->ne[0], (long) loraA->ne[1]);
            return 1;
        }
        if (loraA->ne[0] != loraB->ne[0]) {
            fprintf(stderr, "%s: error: the factors of '%s' have ranks %ld and %ld\n", fn, base_name.c_str(),
                    (long) loraA->ne[0], (long) loraB->ne[0]);
            return 1;
        }
        if (!llama_v2_lora_can_patch(base_t->type, dest_t->type)) {
            fprintf(stderr, "%s: error: cannot add a lora adapter to tensor '%s' of type %s\n", fn,
                    base_name.c_str(), ggml_v2_type_name(base_t->type));
            return 1;
        }

        struct ggml_v2_context * lora_ctx = adapter.ctx;

        // the product reads its second operand as F32
        struct ggml_v2_tensor * B = loraB;
        if (B->type != GGML_V2_TYPE_F32) {
            B = ggml_v2_cpy(lora_ctx, B, ggml_v2_new_tensor_2d(lora_ctx, GGML_V2_TYPE_F32, B->ne[0], B->ne[1]));
        }
        // every constructor answers NULL once the pool is full, and so does
        // every op made from a NULL operand
        struct ggml_v2_tensor * BA = ggml_v2_mul_mat(lora_ctx, loraA, B);
        if (scaling != 1.0f) {
            BA = ggml_v2_scale_inplace(lora_ctx, BA, ggml_v2_new_f32(lora_ctx, scaling));
        }
        struct ggml_v2_tensor * r;
        if (base_t == dest_t) {
            r = ggml_v2_add_inplace(lora_ctx, dest_t, BA);
        } else {
            r = ggml_v2_cpy(lora_ctx, ggml_v2_add(lora_ctx, base_t, BA), dest_t);
        }
        if (r == NULL) {
            fprintf(stderr, "%s: error: the update of '%s' does not fit in the adapter pool\n", fn,
                    base_name.c_str());
            return 1;
        }

        memset(gf.get(), 0, sizeof(ggml_v2_cgraph));
        gf->n_threads = n_threads;
        ggml_v2_build_forward_expand(gf.get(), r);
        if (!ggml_v2_graph_compute(lora_ctx, gf.get())) {
            fprintf(stderr, "%s: error: the update of '%s' does not fit in the adapter pool\n", fn,
                    base_name.c_str());
            return 1;
        }

        // the unpaired factors go with the context they live in
        adapter.reset();
        lora_tensors.clear();

        n_tensors++;
        if (n_tensors % 4 == 0) {
            fprintf(stderr, ".");
        }
    }

    const int64_t t_lora_us = ggml_v2_time_us() - t_start_lora_us;
    fprintf(stderr, " done (%.2f ms)\n", t_lora_us / 1000.0);

    return 0;
}

int llama_v2_apply_lora_from_file(struct llama_v2_context * ctx, const char * path_lora, const char * path_base_model,
                                  int n_threads) {
    try {
        if (ctx == NULL || path_lora == NULL) {
            throw std::runtime_error("no context or no adapter path");
        }
        return llama_v2_apply_lora_from_file_internal(ctx, path_lora, path_base_model, n_threads);
    } catch (const std::exception & err) {
        fprintf(stderr, "%s: failed to apply lora adapter: %s\n", "llama_v2_apply_lora_from_file", err.what());
    }
    return 1;
}
