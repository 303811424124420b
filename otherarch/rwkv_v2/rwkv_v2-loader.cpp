// Loading a version 100 model file: the header and its checks, the records
// into tensors of one pool, the binding and checking of the parameters, and
// the one-token graph built once.

#include "rwkv_v2-impl.h"
#include "rwkv_v3-file.h"

#include "ggml-file.h"

#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <unordered_map>

// Turns a model file into a ready context in a fixed order: header words, pool, records, binding,
// graph. The header and the file's length size the pool, the records fill it with tensors and a
// table by key, and binding copies the table's pointers into the model, which therefore owns no
// tensor memory. The graph comes last because it is built in the same pool over parameters already
// checked. Until the new context takes them over, the pieces belong to local owners, so a failed
// check just returns NULL.
#define RWKV_V2_SOURCE "otherarch/rwkv_v2/rwkv_v2-loader.cpp"

namespace {

struct file_closer {
    void operator()(FILE * file) const { fclose(file); }
};
using file_ptr = std::unique_ptr<FILE, file_closer>;

// What a load has made so far; released unless the load hands it on.
struct rwkv_v2_load {
    std::unique_ptr<rwkv_v2_model> model;
    void *                         pool = NULL;
    struct ggml_v2_context *       ctx  = NULL;

    // The context goes first because its tensors lie in the pool, which was lent to it and is
    // therefore freed here by hand. Either may still be NULL after an early failure, and free
    // accepts that. The model record follows through its unique_ptr.
    ~rwkv_v2_load() {
        if (ctx != NULL) {
            ggml_v2_free(ctx);
        }
        free(pool);
    }
};

// Reads the word as unsigned and keeps its bits, so four bytes of ff become -1 and are left to the
// callers' checks. On a failed read dest keeps its old value.
bool rwkv_v2_read_int32(FILE * file, int32_t * dest) {
    uint32_t value = 0;
    RWKV_V2_ASSERT_AS(false, rwkv_fread_uint32(file, value), "fread(dest, 4, 1, file) == 1",
                      "Failed to read an int32 value from a file");
    *dest = (int32_t) value;
    return true;
}

// Pool bytes: the file, the model's own sizes and a reserve of 256 MiB for
// the graph; false when the sum passes 64 bits.
bool rwkv_v2_pool_size(uint64_t file_size, const rwkv_v2_model & model, uint64_t & size) {
    uint64_t per_embed = 0, embed_bytes = 0;
    // The sum is (40 x n_layer + 400) x n_embed, plus the file, 4 x n_vocab and the reserve. With
    // 12 layers of 768 the first term is 880 x 768 = 675840 bytes. The inner sum of 4 x n_vocab
    // and the reserve stays below 2^34 for a positive int32, so it needs no check of its own. The
    // SIZE_MAX test matters where size_t has 32 bits, since the loader casts the result for the
    // allocator.
    return !__builtin_mul_overflow((uint64_t) model.n_layer, 40, &per_embed) &&
           !__builtin_add_overflow(per_embed, 400, &per_embed) &&
           !__builtin_mul_overflow(per_embed, (uint64_t) model.n_embed, &embed_bytes) &&
           !__builtin_add_overflow(file_size, embed_bytes, &size) &&
           !__builtin_add_overflow(size, 4 * (uint64_t) model.n_vocab + 268435456ull, &size) && size <= SIZE_MAX;
}

// Reads one record into a new tensor of ctx and enters it under its key.
// done becomes true, with nothing read, at the end of the file.
bool rwkv_v2_read_record(FILE * file, struct ggml_v2_context * ctx, rwkv_v2_parameter_table & parameters, bool & done) {
    uint64_t left = 0;
    // If rwkv_fbytes_left answers false, done is false too and the reads below settle the matter.
    // A single byte left already counts as a record, so a torn tail fails instead of ending the
    // load quietly.
    done = rwkv_fbytes_left(file, left) && left == 0;
    if (done) {
        return true;
    }

    uint32_t     raw           = 0;
    const size_t elements_read = rwkv_fread_uint32(file, raw) ? 1 : 0;
    RWKV_V2_ASSERT_MSG(false, elements_read == 1, "Failed to read dimension count");
    const int32_t dim_count = (int32_t) raw;
    RWKV_V2_ASSERT_MSG(false, dim_count == 1 || dim_count == 2, "Unsupported dimension count %d", dim_count);

    int32_t key_length = 0;
    if (!rwkv_v2_read_int32(file, &key_length)) {
        return false;
    }
    RWKV_V2_ASSERT_MSG(false, key_length > 0, "Non-positive key length %d", key_length);

    int32_t data_type = 0;
    if (!rwkv_v2_read_int32(file, &data_type)) {
        return false;
    }
    RWKV_V2_ASSERT_MSG(false, data_type >= 0 && data_type < RWKV_V2_FORMAT_TYPE_COUNT,
                       "Unsupported parameter data type %d", data_type);
    const enum ggml_v2_type ggml_v2_data_type = rwkv_v2_type_of(data_type);
    RWKV_V2_ASSERT_MSG(false, ggml_v2_data_type != GGML_V2_TYPE_UNKNOWN, "Unsupported parameter data type %d",
                       data_type);

    int32_t width = 0, height = 1;
    if (!rwkv_v2_read_int32(file, &width) || (dim_count == 2 && !rwkv_v2_read_int32(file, &height))) {
        return false;
    }

    // The library takes rows of whole blocks only, and no extent a file
    // claims may size more than the file holds.
    const int block_size = ggml_v2_blck_size(ggml_v2_data_type);
    RWKV_V2_ASSERT_MSG(false, width > 0 && height > 0 && width % block_size == 0,
                       "Unsupported parameter extents [%d, %d] of data type %d (rows of whole blocks of %d)", width,
                       height, data_type, block_size);
    // Both extents are positive int32 values, so their product stays under 2^62. A matrix of 1024
    // x 1024 in blocks of 32 values gives 32768 blocks.
    const uint64_t n_blocks = (uint64_t) width * (uint64_t) height / block_size;
    // Nothing has been allocated for this record yet: the claimed key length and extents are held
    // against the remaining bytes first, so a short file cannot ask for a huge string or tensor.
    RWKV_V2_ASSERT_MSG(false, rwkv_frecord_fits(file, key_length, n_blocks, ggml_v2_type_size(ggml_v2_data_type), left),
                       "Parameter key and data of [%d, %d] run past the end of the file (%" PRIu64 " bytes left)",
                       width, height, left);

    struct ggml_v2_tensor * tensor = dim_count == 1 ? ggml_v2_new_tensor_1d(ctx, ggml_v2_data_type, width)
                                                    : ggml_v2_new_tensor_2d(ctx, ggml_v2_data_type, width, height);
    RWKV_V2_ASSERT_MSG(false, tensor != NULL, "Failed to allocate a parameter of [%d, %d]", width, height);

    std::string key(key_length, '\0');
    RWKV_V2_ASSERT_MSG(false, fread(&key[0], 1, key_length, file) == uint32_t(key_length), "Failed to read parameter key");
    RWKV_V2_ASSERT_MSG(false, fread(tensor->data, 1, ggml_v2_nbytes(tensor), file) == ggml_v2_nbytes(tensor),
                       "Failed to read parameter data");

    ggml_v2_set_name(tensor, key.c_str());
    // A replaced tensor keeps its place in the pool until the pool is freed; the pool is sized by
    // the whole file, so repeated data is counted in.
    parameters[key] = tensor;
    return true;
}

// dest is written only when the key is found, so a failed lookup leaves it as it was.
bool rwkv_v2_set_parameter(const rwkv_v2_parameter_table & parameters, const char * key, struct ggml_v2_tensor *& dest) {
    const auto                    it        = parameters.find(key);
    const struct ggml_v2_tensor * parameter = it == parameters.end() ? NULL : it->second;
    RWKV_V2_ASSERT_MSG(false, parameter != NULL, "Parameter %s not found in model file", key);
    dest = it->second;
    return true;
}

bool rwkv_v2_set_block_parameter(const rwkv_v2_parameter_table & parameters, int32_t block, const char * suffix,
                                 struct ggml_v2_tensor *& dest) {
    // Block 3 with ln1.weight gives blocks.3.ln1.weight. The longest key, a ten-digit block with
    // att.receptance.weight, takes 39 characters, well inside the buffer.
    char key[128];
    snprintf(key, sizeof(key), "blocks.%d.%s", block, suffix);
    return rwkv_v2_set_parameter(parameters, key, dest);
}

// What the graph does with a parameter, which fixes the types it may have.
enum parameter_use { USE_VECTOR, USE_MATRIX, USE_ROWS };

// The kernels the graph needs exist for the type in the block layout in force.
bool rwkv_v2_type_fits(enum ggml_v2_type type, enum parameter_use use) {
    if (use == USE_VECTOR) {
        return type == GGML_V2_TYPE_F32;
    }
    if (type == GGML_V2_TYPE_F32 || type == GGML_V2_TYPE_F16) {
        return true;
    }
    // A quantized matrix is multiplied through a dot product, which also needs the other operand
    // converted to a matching format; fetching rows needs just the unpacking function. A type can
    // thus pass for the embedding and fail for a matrix.
    const ggml_v2_quantize_fns_t fns = ggml_v2_select_quantize_fns(type);
    return use == USE_ROWS ? fns.dequantize_row_q != NULL : fns.vec_dot_q != NULL && fns.quantize_row_q_dot != NULL;
}

// A parameter of the graph has the extents and a type its ops take: every
// op's shape rule is then met, and no product writes more than it is given.
bool rwkv_v2_check_parameter(const struct ggml_v2_tensor * parameter, int64_t ne0, int64_t ne1, enum parameter_use use) {
    RWKV_V2_ASSERT_MSG(false, parameter->ne[0] == ne0 && parameter->ne[1] == ne1,
                       "Unexpected extents of parameter %s: [%" PRId64 ", %" PRId64 "] instead of [%" PRId64
                       ", %" PRId64 "]",
                       parameter->name, parameter->ne[0], parameter->ne[1], ne0, ne1);
    RWKV_V2_ASSERT_MSG(false, rwkv_v2_type_fits(parameter->type, use),
                       "Parameter %s of type %s cannot be evaluated here", parameter->name,
                       ggml_v2_type_name(parameter->type));
    return true;
}

// Needs every pointer bound, and stops at the first failure, so one report is printed. The height
// of ffn_key is compared with itself, which leaves it free, and ffn_value must then match it: with
// e = 768, a key of [768, 3072] needs a value of [3072, 768].
bool rwkv_v2_check_parameters(const rwkv_v2_model & model) {
    const int64_t e = model.n_embed;

    bool ok = rwkv_v2_check_parameter(model.emb, e, model.n_vocab, USE_ROWS) &&
              rwkv_v2_check_parameter(model.ln0_weight, e, 1, USE_VECTOR) &&
              rwkv_v2_check_parameter(model.ln0_bias, e, 1, USE_VECTOR);
    for (const rwkv_v2_layer & l : model.layers) {
        if (!ok) {
            break;
        }
        for (const struct ggml_v2_tensor * v : { l.ln1_weight, l.ln1_bias, l.att_time_mix_k, l.att_time_mix_v,
                                                 l.att_time_mix_r, l.att_time_first, l.att_time_decay, l.ln2_weight,
                                                 l.ln2_bias, l.ffn_time_mix_k, l.ffn_time_mix_r }) {
            ok = ok && rwkv_v2_check_parameter(v, e, 1, USE_VECTOR);
        }
        for (const struct ggml_v2_tensor * m : { l.att_key, l.att_value, l.att_receptance, l.att_output,
                                                 l.ffn_receptance }) {
            ok = ok && rwkv_v2_check_parameter(m, e, e, USE_MATRIX);
        }
        // the channel-mixing width is the key matrix's height
        ok = ok && rwkv_v2_check_parameter(l.ffn_key, e, l.ffn_key->ne[1], USE_MATRIX) &&
             rwkv_v2_check_parameter(l.ffn_value, l.ffn_key->ne[1], e, USE_MATRIX);
    }
    return ok && rwkv_v2_check_parameter(model.ln_out_weight, e, 1, USE_VECTOR) &&
           rwkv_v2_check_parameter(model.ln_out_bias, e, 1, USE_VECTOR) &&
           rwkv_v2_check_parameter(model.head, e, model.n_vocab, USE_MATRIX);
}

} // namespace

// Expects the header sizes to be set in model. A false answer can leave the model partly bound, so
// it must not be used then. The tensors stay with the context that made them.
bool rwkv_v2_bind_parameters(rwkv_v2_model & model, const rwkv_v2_parameter_table & parameters) {
    // Bound in file-key order; layers are added as they are bound, so a
    // header's layer count sizes nothing the file does not hold.
    model.layers.clear();
    if (!rwkv_v2_set_parameter(parameters, "emb.weight", model.emb) ||
        !rwkv_v2_set_parameter(parameters, "blocks.0.ln0.weight", model.ln0_weight) ||
        !rwkv_v2_set_parameter(parameters, "blocks.0.ln0.bias", model.ln0_bias)) {
        return false;
    }
    for (int32_t i = 0; i < model.n_layer; i++) {
        rwkv_v2_layer l{};
        // The chain stops at the first missing key and names that one, and a layer is added once
        // all eighteen pointers are set. A header claiming a million layers over twelve stored
        // blocks ends at blocks.12.ln1.weight, after twelve additions.
        const bool    found = rwkv_v2_set_block_parameter(parameters, i, "ln1.weight", l.ln1_weight) &&
                           rwkv_v2_set_block_parameter(parameters, i, "ln1.bias", l.ln1_bias) &&
                           rwkv_v2_set_block_parameter(parameters, i, "att.time_mix_k", l.att_time_mix_k) &&
                           rwkv_v2_set_block_parameter(parameters, i, "att.time_mix_v", l.att_time_mix_v) &&
                           rwkv_v2_set_block_parameter(parameters, i, "att.time_mix_r", l.att_time_mix_r) &&
                           rwkv_v2_set_block_parameter(parameters, i, "att.time_first", l.att_time_first) &&
                           rwkv_v2_set_block_parameter(parameters, i, "att.time_decay", l.att_time_decay) &&
                           rwkv_v2_set_block_parameter(parameters, i, "att.key.weight", l.att_key) &&
                           rwkv_v2_set_block_parameter(parameters, i, "att.value.weight", l.att_value) &&
                           rwkv_v2_set_block_parameter(parameters, i, "att.receptance.weight", l.att_receptance) &&
                           rwkv_v2_set_block_parameter(parameters, i, "att.output.weight", l.att_output) &&
                           rwkv_v2_set_block_parameter(parameters, i, "ln2.weight", l.ln2_weight) &&
                           rwkv_v2_set_block_parameter(parameters, i, "ln2.bias", l.ln2_bias) &&
                           rwkv_v2_set_block_parameter(parameters, i, "ffn.time_mix_k", l.ffn_time_mix_k) &&
                           rwkv_v2_set_block_parameter(parameters, i, "ffn.time_mix_r", l.ffn_time_mix_r) &&
                           rwkv_v2_set_block_parameter(parameters, i, "ffn.key.weight", l.ffn_key) &&
                           rwkv_v2_set_block_parameter(parameters, i, "ffn.value.weight", l.ffn_value) &&
                           rwkv_v2_set_block_parameter(parameters, i, "ffn.receptance.weight", l.ffn_receptance);
        if (!found) {
            return false;
        }
        model.layers.push_back(l);
    }
    if (!rwkv_v2_set_parameter(parameters, "ln_out.weight", model.ln_out_weight) ||
        !rwkv_v2_set_parameter(parameters, "ln_out.bias", model.ln_out_bias) ||
        !rwkv_v2_set_parameter(parameters, "head.weight", model.head)) {
        return false;
    }

    const struct ggml_v2_tensor * emb = model.emb;
    // The extents alone would not tell a one-dimensional embedding from a matrix when n_vocab is
    // 1.
    RWKV_V2_ASSERT_AS(false, emb->n_dims == 2, "emb->n_dims == 2", "Unexpected dimension count of embedding matrix %d",
                      emb->n_dims);
    RWKV_V2_ASSERT_AS(false, emb->ne[0] == model.n_embed, "emb->ne[0] == model->n_embed",
                      "Unexpected dimension of embedding matrix %ld", (long) emb->ne[0]);
    RWKV_V2_ASSERT_AS(false, emb->ne[1] == model.n_vocab, "emb->ne[1] == model->n_vocab",
                      "Unexpected dimension of embedding matrix %ld", (long) emb->ne[1]);
    return rwkv_v2_check_parameters(model);
}

// The header check must have passed first, since a negative count would turn huge in the casts;
// products of two positive int32 values fit in 64 bits. For 50000 tokens of 768 values, 38400000
// in all, the file must have at least 19200000 bytes.
bool rwkv_v2_check_sizes(const rwkv_v2_model & model, uint64_t file_size, uint64_t & pool_size) {
    // A file holds at least eleven vectors of n_embed values per layer and
    // the n_vocab x n_embed embedding at no less than half a byte per value:
    // header sizes beyond that would size the pool for data that is not there.
    const bool sizes_held = (uint64_t) model.n_layer * (uint64_t) model.n_embed <= file_size &&
                            (uint64_t) model.n_vocab * (uint64_t) model.n_embed <= 2 * file_size;
    pool_size                 = 0;
    const bool pool_size_fits = sizes_held && rwkv_v2_pool_size(file_size, model, pool_size);
    RWKV_V2_ASSERT_AS(false, pool_size_fits, "pool_size_fits", "A model of %d layers of %d and %d tokens is too large",
                      model.n_layer, model.n_embed, model.n_vocab);
    return true;
}

// word is compared by address, so it has to point into this very model; any other address matches
// no field and passes. The loader asks word by word because later fields are still 0: passing NULL
// after the first read would refuse n_embed.
bool rwkv_v2_check_header(const rwkv_v2_model & model, const int32_t * word) {
    if (word == NULL || word == &model.n_vocab) {
        RWKV_V2_ASSERT_AS(false, model.n_vocab > 0, "model->n_vocab > 0", "Non-positive n_vocab %d", model.n_vocab);
    }
    if (word == NULL || word == &model.n_embed) {
        RWKV_V2_ASSERT_AS(false, model.n_embed > 0, "model->n_embed > 0", "Non-positive n_embed %d", model.n_embed);
    }
    if (word == NULL || word == &model.n_layer) {
        RWKV_V2_ASSERT_AS(false, model.n_layer > 0, "model->n_layer > 0", "Non-positive n_layer %d", model.n_layer);
    }
    if (word == NULL || word == &model.data_type) {
        RWKV_V2_ASSERT_AS(false, model.data_type >= 0 && model.data_type < RWKV_V2_FORMAT_TYPE_COUNT,
                          "model->data_type >= 0 && model->data_type < RWKV_V2_FORMAT_TYPE_COUNT",
                          "Unsupported model data type %d", model.data_type);
        // Codes 4 and 6 lie inside the range just tested, so they need tests of their own. Passing
        // here does not settle the tensors' types: each record brings its own code.
        RWKV_V2_ASSERT_AS(false, model.data_type != 4, "model->data_type != 4",
                          "Models in Q4_1_O format cannot be loaded anymore because the format was removed. You "
                          "need to quantize the model into another format");
        RWKV_V2_ASSERT_AS(false, model.data_type != 6, "model->data_type != 6",
                          "Models in Q4_3 format cannot be loaded anymore because the format was removed. You need "
                          "to quantize the model into another format");
    }
    return true;
}

namespace {

struct rwkv_v2_context * rwkv_v2_load_file(const char * path, int n_threads) {
    // the pool is sized by the whole file, measured when it is opened
    const struct ggml_read_file opened = ggml_open_read_file(path);
    file_ptr file_owner(opened.fp);
    FILE *   file = file_owner.get();
    RWKV_V2_ASSERT_MSG(NULL, opened.status != GGML_FILE_NOT_REGULAR, "File %s is not a regular file", path);
    RWKV_V2_ASSERT_MSG(NULL, file != NULL, "Failed to open file %s: %s", path, ggml_read_file_reason(&opened));

    int32_t magic = 0, version = 0;
    if (!rwkv_v2_read_int32(file, &magic)) {
        return NULL;
    }
    RWKV_V2_ASSERT_MSG(NULL, magic == RWKV_V2_FILE_MAGIC, "Unexpected magic value %d", magic);
    if (!rwkv_v2_read_int32(file, &version)) {
        return NULL;
    }
    RWKV_V2_ASSERT_MSG(NULL, version == RWKV_V2_FILE_VERSION, "Unsupported file version %d", version);

    rwkv_v2_load load;
    load.model.reset(new rwkv_v2_model());
    rwkv_v2_model * model = load.model.get();

    // each word is checked as soon as it is read
    for (int32_t * word : { &model->n_vocab, &model->n_embed, &model->n_layer, &model->data_type }) {
        if (!rwkv_v2_read_int32(file, word) || !rwkv_v2_check_header(*model, word)) {
            return NULL;
        }
    }

    const uint64_t file_size = opened.size;

    uint64_t pool_size = 0;
    if (!rwkv_v2_check_sizes(*model, file_size, pool_size)) {
        return NULL;
    }
    // posix_memalign leaves the pointer unspecified on failure, so it is set to NULL before the
    // destructor could hand it to free. The cast loses nothing, as the size was held to SIZE_MAX.
    if (posix_memalign(&load.pool, GGML_V2_MEM_ALIGN, (size_t) pool_size) != 0) {
        load.pool = NULL;
    }
    RWKV_V2_ASSERT_MSG(NULL, load.pool != NULL, "Failed to allocate %.2f MB of model memory",
                       (double) pool_size / (1024.0 * 1024.0));
    // The false asks the library to place tensor data in the pool along with the tensor records,
    // which gives the record reader a data pointer to fill.
    load.ctx = ggml_v2_init({ (size_t) pool_size, load.pool, false });
    RWKV_V2_ASSERT_MSG(NULL, load.ctx != NULL, "Failed to create a tensor context");

    rwkv_v2_parameter_table parameters;
    for (bool done = false; !done;) {
        if (!rwkv_v2_read_record(file, load.ctx, parameters, done)) {
            return NULL;
        }
    }
    file_owner.reset();

    if (!rwkv_v2_bind_parameters(*model, parameters)) {
        return NULL;
    }

    // The cast comes before the product, which would leave the range of int from 429496730 layers
    // on. The trailing () starts each entry at NULL.
    std::unique_ptr<struct ggml_v2_tensor *[]> state_parts(new struct ggml_v2_tensor *[(size_t) 5 * model->n_layer]());
    std::unique_ptr<struct ggml_v2_cgraph>     graph(new struct ggml_v2_cgraph);
    rwkv_v2_graph_parts                        parts = { NULL, NULL, state_parts.get(), NULL };
    // A thread count of 0 or less becomes 1. The graph's tensors draw on what the records left of
    // the pool, the reserve included.
    if (!rwkv_v2_build_graph(load.ctx, *model, n_threads > 0 ? n_threads : 1, parts, graph.get())) {
        return NULL;
    }

    // This last allocation that can throw comes before any owner lets go. After it only pointers
    // change hands, so nothing is leaked or freed twice.
    struct rwkv_v2_context * ctx = new rwkv_v2_context();
    ctx->model       = load.model.release();
    ctx->token_index = parts.token_index;
    ctx->state       = parts.state;
    ctx->state_parts = state_parts.release();
    ctx->logits      = parts.logits;
    ctx->ctx         = load.ctx;
    ctx->graph       = graph.release();
    ctx->pool        = load.pool;
    load.ctx         = NULL;
    load.pool        = NULL;
    return ctx;
}

} // namespace

// Exceptions end here: when a handler runs, unwinding has already destroyed the locals and so
// released the file, pool and tensor context. The caller sees NULL, just as after a failed check.
struct rwkv_v2_context * rwkv_v2_init_from_file(const char * path, int n_threads) {
    try {
        return rwkv_v2_load_file(path, n_threads);
    } catch (const std::bad_alloc &) {
        rwkv_v2_report(RWKV_V2_SOURCE, __LINE__, "std::bad_alloc", "Out of memory while loading %s", path);
    } catch (...) {
        rwkv_v2_report(RWKV_V2_SOURCE, __LINE__, "exception", "Failed to load %s", path);
    }
    return NULL;
}
