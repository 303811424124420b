// LoRA adapters of the LLaMA v3 runtime: reads an adapter file ("ggla",
// version 1) pair by pair and adds alpha / r * (B x A) into the matching
// weights of a loaded model, optionally forming the sums from the weights of
// an unquantized base model file.
//
// Adapter file (little-endian 32-bit fields): magic, version, r, alpha; then
// records up to the end: extent count, name length, type (0 F32, 1 F16), the
// extents, the name (a weight's name and ".loraA" or ".loraB"), zero padding
// to a multiple of 32 from the start of the file, the data. For a weight of
// extents (n, m) the A factor has extents (r, n) and the B factor (r, m).
//
// The file is outside input. Before anything is applied every record is
// checked (counts, name length, type, rank, data inside the file, finite
// values), so a damaged adapter changes no weight.

#include "llama_v3.h"
#include "llama_v3-context.h"
#include "llama_v3-impl.h"
#include "llama_v3-loader.h"
#include "llama_v3-model.h"

#include "ggml-cuda.h"

#include <sys/mman.h>

#include <algorithm>
#include <cmath>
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

static const char * const LLAMA_V3_LORA_FN = "llama_v3_apply_lora_from_file_internal";

static const uint32_t LLAMA_V3_LORA_MAGIC    = 0x67676C61; // 'ggla'
static const uint32_t LLAMA_V3_LORA_VERSION  = 1;
static const int32_t  LLAMA_V3_LORA_MAX_NAME = 1024;
static const int32_t  LLAMA_V3_LORA_MAX_DIMS = 2;
static const size_t   LLAMA_V3_LORA_BUF_SIZE = (size_t) 1024 * 1024 * 1024;

static int32_t read_i32(const llama_v3_file & file) {
    int32_t v;
    file.read_raw(&v, sizeof(v));
    return v;
}

static size_t pad32(size_t n) {
    return (n + 31) / 32 * 32;
}

static void llama_v3_nop(struct ggml_tensor * tensor) {
    (void) tensor;
}

// Pool bytes of one tensor with nbytes of data in a context that allocates.
static size_t lora_tensor_cost(size_t nbytes) {
    return ggml_tensor_overhead() + GGML_PAD(nbytes, GGML_MEM_ALIGN);
}

// Walks every record from the current position without keeping anything and
// refuses, with a logged error, what cannot be applied: extent counts other
// than 2 (checked before any extent is read), names longer than 1,024 bytes,
// types other than 32-bit float (16-bit factors included), a rank other than
// the header's, data past the end of the file or larger than the temporary
// context, and values that are not finite. The file position is restored.
static bool lora_check_records(const llama_v3_file & fin, int32_t lora_r) {
    const size_t start = fin.position();
    std::vector<float> chunk;

    while (fin.size - fin.position() >= 3 * sizeof(int32_t)) {
        const int32_t n_dims   = read_i32(fin);
        const int32_t name_len = read_i32(fin);
        const int32_t ftype    = read_i32(fin);

        if (n_dims != LLAMA_V3_LORA_MAX_DIMS) {
            LLAMA_V3_LOG_ERROR("%s: unsupported tensor dimension %d\n", LLAMA_V3_LORA_FN, n_dims);
            return false;
        }
        if (name_len < 0 || name_len > LLAMA_V3_LORA_MAX_NAME) {
            LLAMA_V3_LOG_ERROR("%s: error: lora tensor name of %d bytes (at most %d)\n", LLAMA_V3_LORA_FN, name_len,
                               LLAMA_V3_LORA_MAX_NAME);
            return false;
        }
        if (fin.size - fin.position() < 2 * sizeof(int32_t) + (size_t) name_len) {
            LLAMA_V3_LOG_ERROR("%s: error: lora tensor record cut short by the end of the file\n", LLAMA_V3_LORA_FN);
            return false;
        }
        const int32_t ne0 = read_i32(fin);
        const int32_t ne1 = read_i32(fin);
        std::string name(name_len, '\0');
        fin.read_raw(&name[0], name_len);

        if (ftype == 1) {
            LLAMA_V3_LOG_ERROR("%s: error: lora tensor '%s' is stored as f16; only f32 factors can be applied\n",
                               LLAMA_V3_LORA_FN, name.c_str());
            return false;
        }
        if (ftype != 0) {
            LLAMA_V3_LOG_ERROR("%s: invalid tensor data type '%d'\n", LLAMA_V3_LORA_FN, ftype);
            return false;
        }
        if (ne0 != lora_r) {
            LLAMA_V3_LOG_ERROR("%s: error: lora tensor '%s' has rank %d, the adapter's is %d\n", LLAMA_V3_LORA_FN,
                               name.c_str(), ne0, lora_r);
            return false;
        }
        if (ne1 < 1) {
            LLAMA_V3_LOG_ERROR("%s: error: lora tensor '%s' has extent %d\n", LLAMA_V3_LORA_FN, name.c_str(), ne1);
            return false;
        }

        const size_t n_values = (size_t) ne0 * (size_t) ne1;
        const size_t data_at  = pad32(fin.position());
        if (data_at > fin.size || n_values > (fin.size - data_at) / sizeof(float)) {
            LLAMA_V3_LOG_ERROR("%s: error: data of lora tensor '%s' runs past the end of the file\n",
                               LLAMA_V3_LORA_FN, name.c_str());
            return false;
        }
        if (lora_tensor_cost(n_values * sizeof(float)) > LLAMA_V3_LORA_BUF_SIZE) {
            LLAMA_V3_LOG_ERROR("%s: error: lora tensor '%s' is larger than the temporary context\n",
                               LLAMA_V3_LORA_FN, name.c_str());
            return false;
        }

        fin.seek_to(data_at, SEEK_SET);
        for (size_t done = 0; done < n_values;) {
            const size_t n = std::min(n_values - done, (size_t) 1 << 16);
            chunk.resize(n);
            fin.read_raw(chunk.data(), n * sizeof(float));
            for (float v : chunk) {
                if (!std::isfinite(v)) {
                    LLAMA_V3_LOG_ERROR("%s: error: lora tensor '%s' holds values that are not finite\n",
                                       LLAMA_V3_LORA_FN, name.c_str());
                    return false;
                }
            }
            done += n;
        }
    }

    fin.seek_to(start, SEEK_SET);
    return true;
}

static bool lora_in_mapping(const llama_v3_model & model, const struct ggml_tensor * t) {
    if (!model.mapping || t->data == NULL) {
        return false;
    }
    const uint8_t * lo = (const uint8_t *) model.mapping->addr;
    const uint8_t * p  = (const uint8_t *) t->data;
    return p >= lo && p < lo + model.mapping->size;
}

namespace {

// The 1 GiB temporary pool and the tensor context over it, made afresh after
// every pair. The pool is a private anonymous mapping: its pages are zero and
// are committed only as they are touched, and a call that uses a few of them
// costs no more than that, under every allocator.
struct lora_scratch {
    uint8_t *             buf = NULL;
    struct ggml_context * ctx = NULL;

    lora_scratch() {
        void * p = mmap(NULL, LLAMA_V3_LORA_BUF_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) {
            throw std::runtime_error("failed to allocate the lora temporary buffer");
        }
        buf = (uint8_t *) p;
        try {
            reset();
        } catch (...) {
            munmap(buf, LLAMA_V3_LORA_BUF_SIZE);
            throw;
        }
    }
    ~lora_scratch() {
        if (ctx) {
            ggml_free(ctx);
        }
        munmap(buf, LLAMA_V3_LORA_BUF_SIZE);
    }
    lora_scratch(const lora_scratch &) = delete;
    lora_scratch & operator=(const lora_scratch &) = delete;

    void reset() {
        if (ctx) {
            ggml_free(ctx);
            ctx = NULL;
        }
        struct ggml_init_params params;
        params.mem_size   = LLAMA_V3_LORA_BUF_SIZE;
        params.mem_buffer = buf;
        params.no_alloc   = false;
        ctx = ggml_init(params);
        if (ctx == NULL) {
            throw std::runtime_error("failed to create the lora temporary context");
        }
    }
};

// The base model's loader with the tensor context it creates its tensors in.
struct lora_base_model {
    std::unique_ptr<llama_v3_model_loader> ml;
    std::vector<uint8_t>                   pool;
    struct ggml_context *                  ctx = NULL;
    std::map<std::string, struct ggml_tensor *> loaded; // each record is made once

    ~lora_base_model() {
        if (ctx) {
            ggml_free(ctx);
        }
    }

    // The record's tensor with its data in host memory; NULL when the base
    // model has no such record. Throws when its shape differs from ne.
    struct ggml_tensor * tensor(const std::string & name, const std::vector<uint32_t> & ne) {
        auto done = loaded.find(name);
        if (done != loaded.end()) {
            return done->second;
        }
        auto it = ml->tensors_map.index_by_name.find(name);
        if (it == ml->tensors_map.index_by_name.end()) {
            return NULL;
        }
        struct ggml_tensor * t  = ml->get_tensor(name, ne, GGML_BACKEND_CPU);
        llama_v3_load_tensor & lt = ml->tensors_map.tensors.at(it->second);
        lt.data = (uint8_t *) lt.ggml_tensor->data;
        ml->read_tensor_data(lt);
        lt.ggml_tensor->data = lt.data;
        loaded[name] = t;
        return t;
    }
};

} // namespace

static int llama_v3_apply_lora_from_file_internal(const llama_v3_model & model, const char * path_lora,
                                                  const char * path_base_model, int n_threads) {
    static const char * const fn = LLAMA_V3_LORA_FN;
    n_threads = std::max(n_threads, 1);

    LLAMA_V3_LOG_INFO("%s: applying lora adapter from '%s' - please wait ...\n", fn, path_lora);
    const int64_t t_start_lora_us = ggml_time_us();

    std::unique_ptr<llama_v3_file> fin_owner;
    try {
        fin_owner.reset(new llama_v3_file(path_lora, "rb"));
    } catch (const std::exception & e) {
        // "failed to open <path>: <reason>"
        LLAMA_V3_LOG_ERROR("%s: %s\n", fn, e.what());
        return 1;
    }
    const llama_v3_file & fin = *fin_owner;

    {
        const uint32_t magic = fin.read_word32();
        if (magic != LLAMA_V3_LORA_MAGIC) {
            LLAMA_V3_LOG_ERROR("%s: bad file magic\n", fn);
            return 1;
        }
        const uint32_t format_version = fin.read_word32();
        if (format_version != LLAMA_V3_LORA_VERSION) {
            LLAMA_V3_LOG_ERROR("%s: unsupported file version\n", fn);
            return 1;
        }
    }

    const int32_t lora_r     = read_i32(fin);
    const int32_t lora_alpha = read_i32(fin);
    const float   scaling    = (float) lora_alpha / (float) lora_r;
    LLAMA_V3_LOG_INFO("%s: r = %d, alpha = %d, scaling = %.2f\n", fn, lora_r, lora_alpha, scaling);

    if (lora_r <= 0) {
        LLAMA_V3_LOG_ERROR("%s: error: invalid lora rank %d\n", fn, lora_r);
        return 1;
    }
    if (!lora_check_records(fin, lora_r)) {
        return 1;
    }

    lora_scratch scratch;

    // the model's weights by name; on a repeated name the first record wins
    std::unordered_map<std::string, struct ggml_tensor *> model_tensors;
    for (const auto & kv : model.named_tensors) {
        model_tensors.emplace(kv.first, kv.second);
    }

    std::unique_ptr<lora_base_model> base;
    if (path_base_model) {
        LLAMA_V3_LOG_INFO("%s: loading base model from '%s'\n", fn, path_base_model);
        base.reset(new lora_base_model);
        base->ml.reset(new llama_v3_model_loader(path_base_model, /*map_file*/ true));

        size_t ctx_size     = 0;
        size_t mmapped_size = 0;
        base->ml->ctx_sizes(&ctx_size, &mmapped_size);
        base->pool.resize(ctx_size);

        struct ggml_init_params base_params;
        base_params.mem_size   = base->pool.size();
        base_params.mem_buffer = base->pool.data();
        base_params.no_alloc   = base->ml->map_file;
        base->ctx = ggml_init(base_params);
        if (base->ctx == NULL) {
            throw std::runtime_error("failed to create the base model's tensor context");
        }
        base->ml->ggml_ctx = base->ctx;

        if (base->ml->map_file) {
            base->ml->mapping.reset(new llama_v3_mmap(&base->ml->file_loader->file, /*prefetch*/ 0, ggml_is_numa()));
        }
    }

    std::map<std::string, struct ggml_tensor *> lora_tensors;
    std::vector<uint8_t> work_buffer;

    bool warned   = false;
    int  n_tensors = 0;

    while (true) {
        if (fin.size - fin.position() < 3 * sizeof(int32_t)) {
            break;
        }
        const int32_t n_dims   = read_i32(fin);
        const int32_t name_len = read_i32(fin);
        const int32_t ftype    = read_i32(fin);

        // the record checks above bound both counts
        int32_t ne[2] = { 1, 1 };
        for (int i = 0; i < n_dims; ++i) {
            const int32_t v = read_i32(fin);
            if (i < 2) {
                ne[i] = v;
            }
        }
        std::string name(name_len, '\0');
        fin.read_raw(&name[0], name_len);

        const std::string lora_suffix = ".lora";
        const size_t      pos         = name.rfind(lora_suffix);
        if (pos == std::string::npos) {
            LLAMA_V3_LOG_ERROR("%s: error: '%s' is not a lora tensor\n", fn, name.c_str());
            return 1;
        }
        const std::string base_name = name.substr(0, pos);

        if (model_tensors.find(base_name) == model_tensors.end()) {
            LLAMA_V3_LOG_ERROR("%s: unknown tensor '%s' in lora adapter\n", fn, name.c_str());
            return 1;
        }

        enum ggml_type wtype;
        switch (ftype) {
            case 0: wtype = GGML_TYPE_F32; break;
            case 1: wtype = GGML_TYPE_F16; break;
            default:
                LLAMA_V3_LOG_ERROR("%s: invalid tensor data type '%d'\n", fn, ftype);
                return 1;
        }
        if (n_dims != 2) {
            LLAMA_V3_LOG_ERROR("%s: unsupported tensor dimension %d\n", fn, n_dims);
            return 1;
        }

        struct ggml_tensor * lora_tensor = ggml_new_tensor_2d(scratch.ctx, wtype, ne[0], ne[1]);
        if (lora_tensor == NULL) {
            LLAMA_V3_LOG_ERROR("%s: error: no room in the lora temporary context for '%s'\n", fn, name.c_str());
            return 1;
        }
        ggml_set_name(lora_tensor, "lora_tensor");

        fin.seek_to(pad32(fin.position()), SEEK_SET);
        fin.read_raw(lora_tensor->data, ggml_nbytes(lora_tensor));

        lora_tensors[name] = lora_tensor;

        if (lora_tensors.find(base_name + ".loraA") == lora_tensors.end() ||
            lora_tensors.find(base_name + ".loraB") == lora_tensors.end()) {
            continue;
        }

        struct ggml_tensor * dest_t = model_tensors[base_name];

        void (*offload_func)(struct ggml_tensor * tensor)               = llama_v3_nop;
        void (*offload_func_force_inplace)(struct ggml_tensor * tensor) = llama_v3_nop;

        if (dest_t->backend == GGML_BACKEND_GPU || dest_t->backend == GGML_BACKEND_GPU_SPLIT) {
            if (dest_t->type != GGML_TYPE_F16) {
                printf("\nError: the simultaneous use of LoRAs and GPU acceleration is only supported for f16 models\n");
                throw std::runtime_error(format("%s: error: lora failed", fn));
            }
            offload_func               = ggml_cuda_assign_buffers;
            offload_func_force_inplace = ggml_cuda_assign_buffers_force_inplace;
        } else if (lora_in_mapping(model, dest_t)) {
            // the mapping is read-only: writing the sum into it would fault
            LLAMA_V3_LOG_ERROR("%s: error: tensor '%s' lies in the model's read-only file mapping; load the model "
                               "without mapping to apply a lora adapter\n", fn, base_name.c_str());
            return 1;
        }

        struct ggml_tensor * base_t = dest_t;
        if (base) {
            if (base->ml->tensors_map.index_by_name.find(base_name) == base->ml->tensors_map.index_by_name.end()) {
                LLAMA_V3_LOG_ERROR("%s: error: tensor '%s' not found in base model\n", fn, base_name.c_str());
                return 1;
            }
            base_t = base->tensor(base_name, { (uint32_t) dest_t->ne[0], (uint32_t) dest_t->ne[1] });
        }

        if (ggml_is_quantized(base_t->type)) {
            if (!warned) {
                LLAMA_V3_LOG_WARN("%s: warning: using a lora adapter with a quantized model may result in poor "
                                  "quality, use a f16 or f32 base model with --lora-base\n", fn);
                warned = true;
            }
        }

        struct ggml_tensor * loraA = lora_tensors[base_name + ".loraA"];
        struct ggml_tensor * loraB = lora_tensors[base_name + ".loraB"];
        LLAMA_V3_ASSERT(loraA->type == GGML_TYPE_F32);
        LLAMA_V3_ASSERT(loraB->type == GGML_TYPE_F32);
        ggml_set_name(loraA, "loraA");
        ggml_set_name(loraB, "loraB");

        if (base_t->ne[0] != loraA->ne[1] || base_t->ne[1] != loraB->ne[1]) {
            LLAMA_V3_LOG_ERROR("%s: incompatible tensor dimensions (%ld and %ld);"
                               " are you sure that this adapter is for this model?\n",
                               fn, (long) base_t->ne[0], (long) loraA->ne[1]);
            return 1;
        }
        if (!llama_lora_can_patch(base_t->type, dest_t->type)) {
            LLAMA_V3_LOG_ERROR("%s: error: cannot add a lora adapter to tensor '%s' of type %s\n", fn,
                               base_name.c_str(), ggml_type_name(base_t->type));
            return 1;
        }

        // the product, the sum outside the weight and the graph must fit
        // before the first node is made
        {
            const size_t ba    = (size_t) base_t->ne[0] * (size_t) base_t->ne[1] * sizeof(float);
            const size_t need  = lora_tensor_cost(ba) * (base_t == dest_t ? 1 : 2) + 4 * ggml_tensor_overhead() +
                                 ggml_graph_overhead();
            const size_t room  = ggml_get_mem_size(scratch.ctx) - ggml_used_mem(scratch.ctx);
            if (need > room) {
                LLAMA_V3_LOG_ERROR("%s: error: no room in the lora temporary context for the update of '%s'\n", fn,
                                   base_name.c_str());
                return 1;
            }
        }

        struct ggml_context * lora_ctx = scratch.ctx;

        struct ggml_tensor * BA = ggml_mul_mat(lora_ctx, loraA, loraB);
        offload_func(BA);
        ggml_set_name(BA, "BA");

        if (scaling != 1.0f) {
            BA = ggml_scale_inplace(lora_ctx, BA, scaling);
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
        if (gf == NULL) {
            throw std::runtime_error("lora temporary context too small for the graph");
        }
        ggml_build_forward_expand(gf, r);

        struct ggml_cplan plan = ggml_graph_plan(gf, n_threads);
        if (plan.work_size > 0) {
            work_buffer.resize(plan.work_size);
            plan.work_data = work_buffer.data();
        }
        if (ggml_graph_compute(gf, &plan) != GGML_EXIT_SUCCESS) {
            throw std::runtime_error(format("computing the lora update of '%s' failed", base_name.c_str()));
        }

        // the pending factors go with the context they live in
        scratch.reset();
        lora_tensors.clear();

        n_tensors++;
        if (n_tensors % 4 == 0) {
            LLAMA_V3_LOG_INFO(".");
        }
    }

    const int64_t t_lora_us = ggml_time_us() - t_start_lora_us;
    LLAMA_V3_LOG_INFO(" done (%.2f ms)\n", t_lora_us / 1000.0);

    return 0;
}

int llama_v3_apply_lora_from_file(struct llama_v3_context * ctx, const char * path_lora, const char * path_base_model,
                                  int n_threads) {
    if (ctx == NULL || path_lora == NULL) {
        LLAMA_V3_LOG_ERROR("%s: failed to apply lora adapter: %s\n", "llama_v3_apply_lora_from_file",
                           "no context or no adapter path");
        return 1;
    }
    try {
        return llama_v3_apply_lora_from_file_internal(ctx->model, path_lora, path_base_model, n_threads);
    } catch (const std::exception & err) {
        LLAMA_V3_LOG_ERROR("%s: failed to apply lora adapter: %s\n", "llama_v3_apply_lora_from_file", err.what());
    } catch (...) {
        LLAMA_V3_LOG_ERROR("%s: failed to apply lora adapter: %s\n", "llama_v3_apply_lora_from_file",
                           "unknown error");
    }
    return 1;
}

int llama_v3_model_apply_lora_from_file(const struct llama_v3_model * model, const char * path_lora,
                                        const char * path_base_model, int n_threads) {
    if (model == NULL || path_lora == NULL) {
        LLAMA_V3_LOG_ERROR("%s: failed to apply lora adapter: %s\n", "llama_v3_model_apply_lora_from_file",
                           "no model or no adapter path");
        return 1;
    }
    try {
        return llama_v3_apply_lora_from_file_internal(*model, path_lora, path_base_model, n_threads);
    } catch (const std::exception & err) {
        LLAMA_V3_LOG_ERROR("%s: failed to apply lora adapter: %s\n", "llama_v3_model_apply_lora_from_file",
                           err.what());
    } catch (...) {
        LLAMA_V3_LOG_ERROR("%s: failed to apply lora adapter: %s\n", "llama_v3_model_apply_lora_from_file",
                           "unknown error");
    }
    return 1;
}
