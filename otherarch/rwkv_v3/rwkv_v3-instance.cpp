// Loading an RWKV model file into an instance: a size pass over the record
// headers, one scratch buffer of the exact total, a load pass that reads every
// record into it, then binding and checking the parameters.

#include "rwkv_v3-instance.h"
#include "rwkv_v3-error.h"

#include "ggml-file.h"

#include <cinttypes>
#include <new>
#include <string>
#include <unordered_map>
#include <utility>


#define RWKV_SOURCE "otherarch/rwkv_v3/rwkv_v3-instance.cpp"

const struct rwkv_layer_key rwkv_layer_keys[18] = {
    { "ln1.weight",            &rwkv_layer::ln1_weight },
    { "ln1.bias",              &rwkv_layer::ln1_bias },
    { "att.time_mix_k",        &rwkv_layer::att_time_mix_k },
    { "att.time_mix_v",        &rwkv_layer::att_time_mix_v },
    { "att.time_mix_r",        &rwkv_layer::att_time_mix_r },
    { "att.time_first",        &rwkv_layer::att_time_first },
    { "att.time_decay",        &rwkv_layer::att_time_decay },
    { "att.key.weight",        &rwkv_layer::att_key },
    { "att.value.weight",      &rwkv_layer::att_value },
    { "att.receptance.weight", &rwkv_layer::att_receptance },
    { "att.output.weight",     &rwkv_layer::att_output },
    { "ln2.weight",            &rwkv_layer::ln2_weight },
    { "ln2.bias",              &rwkv_layer::ln2_bias },
    { "ffn.time_mix_k",        &rwkv_layer::ffn_time_mix_k },
    { "ffn.time_mix_r",        &rwkv_layer::ffn_time_mix_r },
    { "ffn.key.weight",        &rwkv_layer::ffn_key },
    { "ffn.value.weight",      &rwkv_layer::ffn_value },
    { "ffn.receptance.weight", &rwkv_layer::ffn_receptance },
};

// ---------------------------------------------------------------------------
// Tensor contexts

rwkv_ggml_context::rwkv_ggml_context(const rwkv_future_ctx & future) {
    const uint64_t scratch_size = future.scratch_bytes + RWKV_SCRATCH_RESERVE;
    scratch.reset(new (std::nothrow) uint8_t[scratch_size]);
    if (!scratch) {
        return;
    }

    struct ggml_init_params params;
    params.mem_size   = future.record_bytes + rwkv_object_header_size() * future.object_count + RWKV_POOL_RESERVE;
    params.mem_buffer = NULL;
    params.no_alloc   = false;
    ctx = ggml_init(params);
    if (!ctx) {
        return;
    }

    struct ggml_scratch area;
    area.offs = 0;
    area.size = scratch_size;
    area.data = scratch.get();
    ggml_set_scratch(ctx, area);
}

rwkv_ggml_context::rwkv_ggml_context(rwkv_ggml_context && other) noexcept
    : scratch(std::move(other.scratch)), ctx(other.ctx) {
    other.ctx = NULL;
}

rwkv_ggml_context & rwkv_ggml_context::operator=(rwkv_ggml_context && other) noexcept {
    if (this != &other) {
        if (ctx) {
            ggml_free(ctx);
        }
        scratch.reset();
        ctx       = other.ctx;
        scratch   = std::move(other.scratch);
        other.ctx = NULL;
    }
    return *this;
}

rwkv_ggml_context::~rwkv_ggml_context() {
    if (ctx) {
        ggml_free(ctx);
    }
    // the scratch buffer goes after the context that points into it
}

// ---------------------------------------------------------------------------
// Binding and checking the parameters

namespace {

struct rwkv_file {
    FILE * file;
    explicit rwkv_file(FILE * f) : file(f) {}
    ~rwkv_file() { close(); }
    void close() {
        if (file) {
            fclose(file);
            file = NULL;
        }
    }
    rwkv_file(const rwkv_file &) = delete;
    rwkv_file & operator=(const rwkv_file &) = delete;
};

} // namespace

static bool rwkv_find_param(const rwkv_param_table & parameters, const char * key, struct ggml_tensor *& dest) {
    const auto it = parameters.find(key);
    struct ggml_tensor * tensor = it == parameters.end() ? NULL : it->second;
    RWKV_ENSURE_MSG(0, tensor, "Model parameter %s not found", key);
    dest = tensor;
    return true;
}

static bool rwkv_bind_params(struct rwkv_model & model, const rwkv_param_table & parameters) {
    RWKV_ENSURE(0, rwkv_find_param(parameters, "emb.weight", model.emb));
    RWKV_ENSURE(0, rwkv_find_param(parameters, "blocks.0.ln0.weight", model.ln0_weight));
    RWKV_ENSURE(0, rwkv_find_param(parameters, "blocks.0.ln0.bias", model.ln0_bias));

    // Each block has 18 keys of its own, so a block count beyond what the table
    // can hold is refused by its first missing key: those blocks are walked
    // without allocating a layer array of the header's count.
    const uint32_t n_layer = model.header.n_layer;
    const bool     fits    = (uint64_t) n_layer * 18 <= parameters.size();

    std::unique_ptr<struct rwkv_layer[]> layers;
    if (fits) {
        layers.reset(new (std::nothrow) struct rwkv_layer[n_layer]());
        RWKV_ENSURE_MSG(RWKV_E_ALLOC, layers.get(), "Failed to allocate model layers");
    }

    struct rwkv_layer probe = {};
    std::string       key;
    for (uint32_t i = 0; i < n_layer; i++) {
        struct rwkv_layer & layer = fits ? layers[i] : probe;
        for (const struct rwkv_layer_key & param : rwkv_layer_keys) {
            key = "blocks." + std::to_string(i) + "." + param.suffix;
            RWKV_ENSURE(0, rwkv_find_param(parameters, key.c_str(), layer.*param.member));
        }
    }

    RWKV_ENSURE(0, rwkv_find_param(parameters, "ln_out.weight", model.ln_out_weight));
    RWKV_ENSURE(0, rwkv_find_param(parameters, "ln_out.bias", model.ln_out_bias));
    RWKV_ENSURE(0, rwkv_find_param(parameters, "head.weight", model.head));

    model.layers = std::move(layers);
    return true;
}

// A parameter has the extents the graphs need: width x height, a vector when
// height is 1. A wrong number of dimensions and a wrong extent are told apart.
static bool rwkv_check_shape(const char * key, const struct ggml_tensor * tensor, uint64_t width, uint64_t height) {
    const bool is_matrix = tensor->ne[1] != 1;
    RWKV_ENSURE_MSG(RWKV_E_PARAMS | RWKV_E_SHAPE, is_matrix == (height != 1),
                    "Unexpected dimension count of %s %d", key, ggml_n_dims(tensor));
    RWKV_ENSURE_MSG(RWKV_E_PARAMS | RWKV_E_DIMENSION,
                    (uint64_t) tensor->ne[0] == width && (uint64_t) tensor->ne[1] == height,
                    "Unexpected dimensions of %s: %" PRId64 " x %" PRId64 " instead of %" PRIu64 " x %" PRIu64, key,
                    tensor->ne[0], tensor->ne[1], width, height);
    return true;
}

// The vectors enter element-wise operations, which the tensor library takes
// in single precision only.
static bool rwkv_check_vector(const char * key, const struct ggml_tensor * tensor, uint64_t n_embed) {
    RWKV_ENSURE(0, rwkv_check_shape(key, tensor, n_embed, 1));
    RWKV_ENSURE_MSG(RWKV_E_PARAMS | RWKV_E_DATA_TYPE, tensor->type == GGML_TYPE_F32,
                    "Parameter %s is of type %s instead of FP32", key, rwkv_type_to_string[rwkv_type_from_ggml[tensor->type]]);
    return true;
}

// Every parameter besides the embedding, so that no graph meets a shape or a
// type the tensor library refuses and no logits copy has the wrong size.
static bool rwkv_check_params(const struct rwkv_model & model, uint64_t ffn_key_size) {
    const uint64_t n_embed = model.header.n_embed;
    const uint64_t n_vocab = model.header.n_vocab;

    RWKV_ENSURE(0, rwkv_check_vector("blocks.0.ln0.weight", model.ln0_weight, n_embed));
    RWKV_ENSURE(0, rwkv_check_vector("blocks.0.ln0.bias", model.ln0_bias, n_embed));

    std::string key;
    for (uint32_t i = 0; i < model.header.n_layer; i++) {
        for (const struct rwkv_layer_key & param : rwkv_layer_keys) {
            const struct ggml_tensor * tensor = model.layers[i].*param.member;
            key = "blocks." + std::to_string(i) + "." + param.suffix;

            if (param.member == &rwkv_layer::ffn_key) {
                RWKV_ENSURE(0, rwkv_check_shape(key.c_str(), tensor, n_embed, ffn_key_size));
            } else if (param.member == &rwkv_layer::ffn_value) {
                RWKV_ENSURE(0, rwkv_check_shape(key.c_str(), tensor, ffn_key_size, n_embed));
            } else if (param.member == &rwkv_layer::att_key || param.member == &rwkv_layer::att_value ||
                       param.member == &rwkv_layer::att_receptance || param.member == &rwkv_layer::att_output ||
                       param.member == &rwkv_layer::ffn_receptance) {
                RWKV_ENSURE(0, rwkv_check_shape(key.c_str(), tensor, n_embed, n_embed));
            } else {
                RWKV_ENSURE(0, rwkv_check_vector(key.c_str(), tensor, n_embed));
            }
        }
    }

    RWKV_ENSURE(0, rwkv_check_vector("ln_out.weight", model.ln_out_weight, n_embed));
    RWKV_ENSURE(0, rwkv_check_vector("ln_out.bias", model.ln_out_bias, n_embed));
    RWKV_ENSURE(0, rwkv_check_shape("head.weight", model.head, n_embed, n_vocab));
    return true;
}

bool rwkv_check_layer_count(const struct rwkv_file_header & header) {
    // every graph and its sizing start from block 0
    RWKV_ENSURE_MSG(RWKV_E_FILE | RWKV_E_DIMENSION, header.n_layer > 0, "Model has no layers (n_layer is %u)",
                    header.n_layer);
    return true;
}

bool rwkv_check_ffn_key_size(uint64_t ffn_key_size) {
    RWKV_ENSURE_MSG(RWKV_E_PARAMS | RWKV_E_PARAM_MISSING, ffn_key_size,
                    "Model is missing parameter blocks.0.ffn.key.weight");
    return true;
}

bool rwkv_check_model(struct rwkv_model & model, const rwkv_param_table & parameters, uint64_t ffn_key_size) {
    RWKV_ENSURE(RWKV_E_PARAMS | RWKV_E_PARAM_MISSING, rwkv_bind_params(model, parameters));

    struct ggml_tensor * emb = model.emb;
    RWKV_ENSURE_MSG(RWKV_E_PARAMS | RWKV_E_SHAPE, ggml_n_dims(emb) == 2,
                    "Unexpected dimension count of embedding matrix %d", ggml_n_dims(emb));
    RWKV_ENSURE_MSG(RWKV_E_PARAMS | RWKV_E_DIMENSION, emb->ne[0] == model.header.n_embed,
                    "Unexpected dimension of embedding matrix %" PRId64, emb->ne[0]);
    RWKV_ENSURE_MSG(RWKV_E_PARAMS | RWKV_E_DIMENSION, emb->ne[1] == model.header.n_vocab,
                    "Unexpected dimension of embedding matrix %" PRId64, emb->ne[1]);

    RWKV_ENSURE(0, rwkv_check_params(model, ffn_key_size));
    return true;
}

// ---------------------------------------------------------------------------
// Loading

static bool rwkv_load_instance(const char * file_path, struct rwkv_instance & instance) {
    struct rwkv_model        model;
    struct rwkv_ggml_context ctx;
    rwkv_param_table         parameters;

    const struct ggml_read_file opened = ggml_open_read_file(file_path);
    rwkv_file file(opened.fp);
    RWKV_ENSURE_MSG(RWKV_E_FILE | RWKV_E_STAT, opened.status != GGML_FILE_NOT_REGULAR, "File %s is not a regular file",
                    file_path);
    RWKV_ENSURE_MSG(RWKV_E_FILE | RWKV_E_OPEN, file.file, "Failed to open file %s: %s", file_path,
                    ggml_read_file_reason(&opened));
    // The size measured by the open is the end of the records.
    const off_t file_size = (off_t) opened.size;
    RWKV_ENSURE_MSG(RWKV_E_FILE, rwkv_fread_file_header(file.file, model.header), "Invalid file header");
    if (!rwkv_check_layer_count(model.header)) {
        return false;
    }

    // Size pass: headers and keys only, the data are seeked over.
    struct rwkv_tensor_header tensor_header;
    std::string               name;
    struct rwkv_future_ctx    future_ctx;
    uint64_t                  ffn_key_size = 0;

    while (ftello(file.file) < file_size) {
        RWKV_ENSURE_MSG(RWKV_E_PARAMS, rwkv_fread_tensor_header(file.file, tensor_header), "Invalid tensor header");
        RWKV_ENSURE_MSG(RWKV_E_PARAMS, rwkv_fread_string(file.file, tensor_header.key_length, name),
                        "Failed to read tensor name");
        RWKV_ENSURE_MSG(RWKV_E_FILE | RWKV_E_READ, fseeko(file.file, tensor_header.size(), 1) == 0,
                        "Failed to read tensor data");

        future_ctx.alloc(rwkv_type_to_ggml[tensor_header.data_type], tensor_header.width, tensor_header.height);

        if (ffn_key_size == 0 && name == "blocks.0.ffn.key.weight") {
            ffn_key_size = tensor_header.height;
        }
    }

    if (!rwkv_check_ffn_key_size(ffn_key_size)) {
        return false;
    }
    RWKV_ENSURE_MSG(RWKV_E_FILE | RWKV_E_READ, fseeko(file.file, sizeof(struct rwkv_file_header), 0) == 0,
                    "Failed to seek in file");

    ctx = rwkv_ggml_context(future_ctx);
    RWKV_ENSURE_MSG(RWKV_E_CTX | RWKV_E_ALLOC, ctx.ctx, "Failed to allocate model context");

    // Load pass: a later record of the same key replaces the earlier one in
    // the table; both stay in the context.
    struct ggml_tensor * tensor;
    while (ftello(file.file) < file_size) {
        RWKV_ENSURE_MSG(RWKV_E_PARAMS, rwkv_fread_ggml_tensor(file.file, ctx.ctx, name, tensor),
                        "Failed to read model params");
        parameters[name] = tensor;
    }

    file.close();

    // the checks report for themselves, as the quantizer's calls of them do
    if (!rwkv_check_model(model, parameters, ffn_key_size)) {
        return false;
    }

    instance.ctx          = std::move(ctx);
    instance.model        = std::move(model);
    instance.ffn_key_size = ffn_key_size;
    return true;
}

bool rwkv_instance_from_file(const char * file_path, struct rwkv_instance & instance) {
    try {
        return rwkv_load_instance(file_path, instance);
    } catch (...) {
        // Only the tables and texts of the load allocate through the standard
        // library; none of it escapes.
        RWKV_ENSURE_MSG(RWKV_E_ALLOC, false, "Out of memory while loading %s", file_path);
    }
    return false;
}
