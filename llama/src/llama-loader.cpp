// The GGUF model loader: metadata, typed key reads with overrides, weight
// tensor creation with shape checks, and the loading of tensor data.

#include "llama-loader.h"
#include "llama-impl.h"
#include "llama-offload.h"

#include "ggml-backend.h"

#include <algorithm>
#include <cinttypes>
#include <cstring>
#include <stdexcept>
#include <unordered_set>


// Gives back string literals, so the text can go straight into a log call and has no owner to free
// it.
const char * llama_file_version_name(int32_t version) {
    switch (version) {
        case GGUF_FILE_VERSION_V1: return "GGUF V1 (support until nov 2023)";
        case GGUF_FILE_VERSION_V2: return "GGUF V2";
        case GGUF_FILE_VERSION_V3: return "GGUF V3 (latest)";
    }
    return "unknown";
}

// Each extent is padded to five characters: {4096, 32000} becomes " 4096, 32000". The at() call is
// what turns an empty list into an exception instead of a read past its end.
std::string llama_format_tensor_shape(const std::vector<int64_t> & ne) {
    std::string s = format("%5" PRId64, ne.at(0));
    for (size_t i = 1; i < ne.size(); i++) {
        s += format(", %5" PRId64, ne[i]);
    }
    return s;
}

// ggml sets unused extents to 1, so a 4096 x 32000 matrix prints as " 4096, 32000,     1,     1".
// In a shape error the "got" part can therefore be longer than the "expected" part, which lists
// just the extents asked for.
std::string llama_format_tensor_shape(const struct ggml_tensor * t) {
    std::string s = format("%5" PRId64, t->ne[0]);
    for (int i = 1; i < GGML_MAX_DIMS; i++) {
        s += format(", %5" PRId64, t->ne[i]);
    }
    return s;
}

// The index counts elements of the given type, not bytes, and is not checked: the caller must keep
// i within the data. Strings and arrays are not scalars and end in the default branch.
std::string gguf_data_to_str(enum gguf_type type, const void * data, int i) {
    switch (type) {
        case GGUF_TYPE_UINT8:   return std::to_string(((const uint8_t  *) data)[i]);
        case GGUF_TYPE_INT8:    return std::to_string(((const int8_t   *) data)[i]);
        case GGUF_TYPE_UINT16:  return std::to_string(((const uint16_t *) data)[i]);
        case GGUF_TYPE_INT16:   return std::to_string(((const int16_t  *) data)[i]);
        case GGUF_TYPE_UINT32:  return std::to_string(((const uint32_t *) data)[i]);
        case GGUF_TYPE_INT32:   return std::to_string(((const int32_t  *) data)[i]);
        case GGUF_TYPE_UINT64:  return std::to_string(((const uint64_t *) data)[i]);
        case GGUF_TYPE_INT64:   return std::to_string(((const int64_t  *) data)[i]);
        case GGUF_TYPE_FLOAT32: return format("%f", ((const float  *) data)[i]);
        case GGUF_TYPE_FLOAT64: return format("%f", ((const double *) data)[i]);
        case GGUF_TYPE_BOOL:    return ((const bool *) data)[i] ? "true" : "false";
        default:                return format("unknown type %d", type);
    }
}

static const char * override_type_name(int tag) {
    switch (tag) {
        case LLAMA_KV_OVERRIDE_INT:   return "int";
        case LLAMA_KV_OVERRIDE_FLOAT: return "float";
        case LLAMA_KV_OVERRIDE_BOOL:  return "bool";
    }
    return "unknown";
}

// The range is tested before gguf is asked for a name, so a type code outside the enumeration
// still gives printable text for the error messages that use this.
static const char * type_name_or_unknown(enum gguf_type type) {
    return (int) type >= 0 && type < GGUF_TYPE_COUNT ? gguf_type_name(type) : "unknown";
}

// The file type most of the weights have, for files that do not state one.
static llama_ftype guess_ftype(struct ggml_context * ctx_meta) {
    // Counts tensors, not bytes: many small tensors outweigh a few large ones.
    int n_type[GGML_TYPE_COUNT] = { 0 };
    int n_max     = 0;
    int type_max  = GGML_TYPE_F32;
    for (struct ggml_tensor * t = ggml_get_first_tensor(ctx_meta); t; t = ggml_get_next_tensor(ctx_meta, t)) {
        const int type = t->type;
        // The type serves as an index into n_type, so a value outside the table is skipped.
        if (type < 0 || type >= GGML_TYPE_COUNT) {
            continue;
        }
        // The comparison is strict, so on a tie the type that reached the count first stays. With
        // F32, Q4_0, Q4_0, F32 the second Q4_0 takes the lead with 2, and the last F32 only draws
        // level, so Q4_0 is the result.
        if (++n_type[type] > n_max) {
            n_max    = n_type[type];
            type_max = type;
        }
    }

    int ftype;
    // A tensor type does not tell the mixes of a K quantization apart, so Q3_K, Q4_K and Q5_K are
    // reported as their M variant. Types without a case here, and a file without tensors, come out
    // as all F32.
    switch (type_max) {
        case GGML_TYPE_F32:     ftype = LLAMA_FTYPE_ALL_F32;        break;
        case GGML_TYPE_F16:     ftype = LLAMA_FTYPE_MOSTLY_F16;     break;
        case GGML_TYPE_Q4_0:    ftype = LLAMA_FTYPE_MOSTLY_Q4_0;    break;
        case GGML_TYPE_Q4_1:    ftype = LLAMA_FTYPE_MOSTLY_Q4_1;    break;
        case GGML_TYPE_Q5_0:    ftype = LLAMA_FTYPE_MOSTLY_Q5_0;    break;
        case GGML_TYPE_Q5_1:    ftype = LLAMA_FTYPE_MOSTLY_Q5_1;    break;
        case GGML_TYPE_Q8_0:    ftype = LLAMA_FTYPE_MOSTLY_Q8_0;    break;
        case GGML_TYPE_Q2_K:    ftype = LLAMA_FTYPE_MOSTLY_Q2_K;    break;
        case GGML_TYPE_Q3_K:    ftype = LLAMA_FTYPE_MOSTLY_Q3_K_M;  break;
        case GGML_TYPE_Q4_K:    ftype = LLAMA_FTYPE_MOSTLY_Q4_K_M;  break;
        case GGML_TYPE_Q5_K:    ftype = LLAMA_FTYPE_MOSTLY_Q5_K_M;  break;
        case GGML_TYPE_Q6_K:    ftype = LLAMA_FTYPE_MOSTLY_Q6_K;    break;
        case GGML_TYPE_IQ2_XXS: ftype = LLAMA_FTYPE_MOSTLY_IQ2_XXS; break;
        default:                ftype = LLAMA_FTYPE_ALL_F32;        break;
    }
    // The flag lets a reader of ftype tell a guess from a type the file stated.
    return (llama_ftype) (ftype | LLAMA_FTYPE_GUESSED);
}

// The codes a file may state as its type: the retired 5 and 6, the guessed
// flag and anything past the last type are not among them.
static bool is_known_ftype(uint32_t code) {
    // Two ranges with a gap between them: 4 is the last code of the first and 7 opens the second,
    // so 5 and 6 fail both tests. A new file type added after the last one is refused until the
    // upper bound is moved.
    return code <= LLAMA_FTYPE_MOSTLY_Q4_1_SOME_F16 || (code >= LLAMA_FTYPE_MOSTLY_Q8_0 && code <= LLAMA_FTYPE_MOSTLY_IQ2_XXS);
}

// A tensor's bytes must lie inside the file: a truncated or crafted file
// would otherwise be read past the end of its mapping.
static void check_tensor_range(const char * who, const char * name, size_t data_offset, size_t tensor_offset,
                               size_t n_size, size_t file_size) {
    // Each sum is tested by subtraction before it is formed. The second test may add the two
    // offsets because || reaches it only when the first has shown that they do not wrap.
    const bool overflow = tensor_offset > SIZE_MAX - data_offset || n_size > SIZE_MAX - (data_offset + tensor_offset);
    // Ending exactly at the file's end is allowed: offsets 1000 + 200 with 300 bytes fit a file of
    // 1500 bytes, while 301 bytes do not.
    if (overflow || data_offset + tensor_offset + n_size > file_size) {
        throw std::runtime_error(format("%s: tensor '%s' data is not within the file bounds "
                                        "(offset %zu + %zu, %zu bytes, file size %zu); the file is truncated or corrupted",
                                        who, name, data_offset, tensor_offset, n_size, file_size));
    }
}

// Mapped weights are used where they lie in the file, so their position must
// suit both the file's alignment and the element type (a float at an odd
// address is no float the kernels may read).
static void check_tensor_alignment(const char * who, const char * name, enum ggml_type type, size_t file_offset,
                                   size_t alignment) {
    // Finds the largest power of two, up to 4, that divides the type's block size. F32 with 4
    // bytes gives 4; a Q4_0 block of 18 bytes is divisible by 2 but not by 4 and gives 2.
    size_t natural = 1;
    while (natural < 4 && ggml_type_size(type) % (2 * natural) == 0) {
        natural *= 2;
    }
    // The element type decides only when the file's alignment is smaller: alignment 1 with F32
    // weights still requires 4.
    const size_t required = std::max(alignment, natural);
    // Testing the file offset is enough for the later address, because a mapping that begins at
    // the start of the file begins on a page boundary.
    if (file_offset % required != 0) {
        throw std::runtime_error(format("%s: tensor '%s' data at file offset %zu is not aligned to %zu bytes "
                                        "(file alignment %zu, %s elements)",
                                        who, name, file_offset, required, alignment, ggml_type_name(type)));
    }
}

// Opens the file, parses the container, then checks each tensor record before anything can use its
// offset. The file is opened in the initializer list because the range checks need its size.
// Nothing is mapped here: use_mmap is only remembered for init_mapping.
llama_model_loader::llama_model_loader(const std::string & fname, bool use_mmap,
                                       const struct llama_model_kv_override * param_overrides_p)
    : file(fname.c_str(), "rb") {
    if (param_overrides_p != nullptr) {
        for (const struct llama_model_kv_override * p = param_overrides_p; p->key[0] != 0; p++) {
            // emplace keeps the first entry of a repeated key
            kv_overrides.emplace(std::string(p->key, strnlen(p->key, sizeof(p->key))), *p);
        }
    }

    // With no_alloc set, ctx_meta receives records with type, shape and name but no memory for the
    // weights.
    struct gguf_init_params params = {
        /*.no_alloc = */ true,
        /*.ctx      = */ &ctx_meta,
    };
    ctx_gguf = gguf_init_from_file(fname.c_str(), params);
    if (!ctx_gguf) {
        ctx_meta = NULL;
        throw std::runtime_error(format("%s: failed to load model from %s\n", "llama_model_loader", fname.c_str()));
    }

    // The destructor does not run for a constructor that throws.
    try {
        // The architecture must be read first, because the names of other keys depend on it. This
        // lookup still runs with the unknown architecture that llm_kv starts with; the next line
        // rebuilds llm_kv for the real one. The key is optional here, so a file without it does
        // not fail at this point.
        get_key(LLM_KV_GENERAL_ARCHITECTURE, arch_name, false);
        llm_kv = LLM_KV(llm_arch_from_string(arch_name));

        n_kv      = gguf_get_n_kv(ctx_gguf);
        n_tensors = gguf_get_n_tensors(ctx_gguf);
        fver      = gguf_get_version(ctx_gguf);

        // Tensor offsets in the container count from the start of the data section, so this has to
        // be added to get a position in the file.
        const size_t data_offset = gguf_get_data_offset(ctx_gguf);
        std::unordered_set<std::string> names;
        for (int i = 0; i < n_tensors; i++) {
            const char * name = gguf_get_tensor_name(ctx_gguf, i);
            // Tensor records keep at most GGML_MAX_NAME - 1 characters; a
            // longer name would silently stand for another tensor.
            if (strlen(name) >= GGML_MAX_NAME) {
                throw std::runtime_error(format("%s: tensor name '%s' is longer than %d characters",
                                                "llama_model_loader", name, GGML_MAX_NAME - 1));
            }
            // Later lookups go by name, so two tensors sharing one could not be told apart.
            if (!names.insert(name).second) {
                throw std::runtime_error(format("%s: tensor '%s' appears more than once in the file", "llama_model_loader", name));
            }
            struct ggml_tensor * t = ggml_get_tensor(ctx_meta, name);
            if (t == NULL) {
                throw std::runtime_error(format("%s: tensor '%s' has no record in the file's metadata", "llama_model_loader", name));
            }
            // These totals cover every tensor of the file, whether or not create_tensor is later
            // asked for it.
            n_elements += ggml_nelements(t);
            n_bytes    += ggml_nbytes(t);
            check_tensor_range("llama_model_loader", name, data_offset, gguf_get_tensor_offset(ctx_gguf, i),
                               ggml_nbytes(t), file.size);
            // The range check just passed, so this sum cannot wrap. Taking the maximum makes the
            // result independent of the order of the records: ends at 900 and then 500 leave 900.
            data_end = std::max(data_end, data_offset + gguf_get_tensor_offset(ctx_gguf, i) + ggml_nbytes(t));
            check_tensor_alignment("llama_model_loader", name, t->type, data_offset + gguf_get_tensor_offset(ctx_gguf, i),
                                   gguf_get_alignment(ctx_gguf));
        }

        // The guess comes first so that ftype has a value on every path; a known stated code then
        // replaces it. The key is looked up directly in the container, so an override of it has no
        // effect here, and a value of another type is ignored, where get_key would throw.
        ftype = guess_ftype(ctx_meta);
        const int kid = gguf_find_key(ctx_gguf, "general.file_type");
        if (kid >= 0 && gguf_get_kv_type(ctx_gguf, kid) == GGUF_TYPE_UINT32) {
            // only a code of the enumeration may become one
            const uint32_t stated = gguf_get_val_u32(ctx_gguf, kid);
            if (is_known_ftype(stated)) {
                ftype = (llama_ftype) stated;
            } else {
                LLAMA_LOG_WARN("%s: general.file_type %u is not a known file type; guessing it from the tensor types\n",
                               "llama_model_loader", stated);
            }
        }
    } catch (...) {
        // Only the two raw pointers need this. Members already constructed, such as file, are
        // destroyed by the language when the exception leaves the constructor.
        gguf_free(ctx_gguf);
        ggml_free(ctx_meta);
        ctx_gguf = NULL;
        ctx_meta = NULL;
        throw;
    }

    LLAMA_LOG_INFO("%s: loaded meta data with %d key-value pairs and %d tensors from %s (version %s)\n",
                   "llama_model_loader", n_kv, n_tensors, fname.c_str(), llama_file_version_name(fver));

    // The parameter hides the member of the same name, hence the explicit this.
    this->use_mmap = use_mmap;
}

// Frees the two contexts; mapping and file follow as members, in that order, since they are
// destroyed in reverse order of declaration. Tensors pointing into the mapping lose their data
// with it, unless the caller has moved the mapping out of the loader.
llama_model_loader::~llama_model_loader() {
    if (ctx_gguf) {
        gguf_free(ctx_gguf);
    }
    if (ctx_meta) {
        ggml_free(ctx_meta);
    }
}

// ---------------------------------------------------------------------------
// Metadata

namespace {

// Ties a C++ type to its override tag, its GGUF type and the functions that read either source, so
// get_scalar can be written once. The general template has no body: calling get_scalar with a type
// that has no specialization fails to compile.
template <typename T> struct gk_traits;

template <> struct gk_traits<bool> {
    static constexpr llama_model_kv_override_type tag  = LLAMA_KV_OVERRIDE_BOOL;
    static constexpr gguf_type                    gtype = GGUF_TYPE_BOOL;
    static bool from_override(const llama_model_kv_override & o) { return o.bool_value; }
    static void print(const llama_model_kv_override & o) { printf("%s\n", o.bool_value ? "true" : "false"); }
    static bool get(const gguf_context * ctx, int kid) { return gguf_get_val_bool(ctx, kid); }
};

template <> struct gk_traits<uint32_t> {
    static constexpr llama_model_kv_override_type tag  = LLAMA_KV_OVERRIDE_INT;
    static constexpr gguf_type                    gtype = GGUF_TYPE_UINT32;
    static uint32_t from_override(const llama_model_kv_override & o) { return (uint32_t) o.int_value; }
    static void print(const llama_model_kv_override & o) { printf("%" PRId64 "\n", o.int_value); }
    static uint32_t get(const gguf_context * ctx, int kid) { return gguf_get_val_u32(ctx, kid); }
};

// Only FLOAT32 counts as a match in the file: a key stored as FLOAT64 is refused by get_scalar,
// not narrowed.
template <> struct gk_traits<float> {
    static constexpr llama_model_kv_override_type tag  = LLAMA_KV_OVERRIDE_FLOAT;
    static constexpr gguf_type                    gtype = GGUF_TYPE_FLOAT32;
    static float from_override(const llama_model_kv_override & o) { return (float) o.float_value; }
    static void print(const llama_model_kv_override & o) { printf("%.6f\n", o.float_value); }
    static float get(const gguf_context * ctx, int kid) { return gguf_get_val_f32(ctx, kid); }
};

} // namespace

// Looks at the overrides first and at the file second, so an override also supplies a key the file
// lacks. The template is defined in this source file and is used only by the three get_key
// overloads below; another scalar type needs a gk_traits specialization and an overload of its
// own.
template <typename T>
bool llama_model_loader::get_scalar(const std::string & key, T & result, bool required) {
    using tr = gk_traits<T>;

    const auto it = kv_overrides.find(key);
    if (it != kv_overrides.end()) {
        const llama_model_kv_override & o = it->second;
        if (o.tag == tr::tag) {
            // The message is left without a line end; print adds the value and the newline.
            LLAMA_LOG_INFO("%s: Using metadata override (%5s) '%s' = ", "validate_override", override_type_name(o.tag), key.c_str());
            tr::print(o);
            result = tr::from_override(o);
            return true;
        }
        // An override of the wrong type is not fatal: after the warning the lookup goes on in the
        // file as if there were no override.
        LLAMA_LOG_WARN("%s: Warning: Bad metadata override type for key '%s', expected %s but got %s\n",
                       "validate_override", key.c_str(), override_type_name(tr::tag), override_type_name(o.tag));
    }

    const int kid = gguf_find_key(ctx_gguf, key.c_str());
    // On a false return the result is left untouched, so a caller can set a default beforehand and
    // read an optional key over it.
    if (kid < 0) {
        if (required) {
            throw std::runtime_error(format("key not found in model: %s", key.c_str()));
        }
        return false;
    }
    const enum gguf_type type = gguf_get_kv_type(ctx_gguf, kid);
    // The type must match exactly, with no conversion between integer widths or signs. This throws
    // even when the key is optional: required covers absence only.
    if (type != tr::gtype) {
        throw std::runtime_error(format("key %s has wrong type %s but expected type %s",
                                        gguf_get_key(ctx_gguf, kid), type_name_or_unknown(type), gguf_type_name(tr::gtype)));
    }
    result = tr::get(ctx_gguf, kid);
    return true;
}

bool llama_model_loader::get_key(const std::string & key, bool & result, bool required)     { return get_scalar(key, result, required); }
bool llama_model_loader::get_key(const std::string & key, uint32_t & result, bool required) { return get_scalar(key, result, required); }
bool llama_model_loader::get_key(const std::string & key, float & result, bool required)    { return get_scalar(key, result, required); }

bool llama_model_loader::get_key(const std::string & key, std::string & result, bool required) {
    // The override table is consulted only to refuse. The test comes before the file lookup, so it
    // throws for an optional or absent key as well.
    const auto it = kv_overrides.find(key);
    if (it != kv_overrides.end()) {
        throw std::runtime_error(format("Unsupported attempt to override string type for metadata key %s\n", key.c_str()));
    }

    const int kid = gguf_find_key(ctx_gguf, key.c_str());
    if (kid < 0) {
        if (required) {
            throw std::runtime_error(format("key not found in model: %s", key.c_str()));
        }
        return false;
    }
    const enum gguf_type type = gguf_get_kv_type(ctx_gguf, kid);
    if (type != GGUF_TYPE_STRING) {
        throw std::runtime_error(format("key %s has wrong type %s but expected type %s",
                                        gguf_get_key(ctx_gguf, kid), type_name_or_unknown(type), gguf_type_name(GGUF_TYPE_STRING)));
    }
    // The assignment copies the text, so the result stays valid after the loader is gone.
    result = gguf_get_val_str(ctx_gguf, kid);
    return true;
}

// These overloads let the member llm_kv build the key text for the id and leave the rest to the
// string versions. The member hides the enumeration of the same name inside the struct, so the
// parameter type has to be written as "enum llm_kv".
bool llama_model_loader::get_key(enum llm_kv kid, bool & result, bool required)        { return get_key(llm_kv(kid), result, required); }
bool llama_model_loader::get_key(enum llm_kv kid, uint32_t & result, bool required)    { return get_key(llm_kv(kid), result, required); }
bool llama_model_loader::get_key(enum llm_kv kid, float & result, bool required)       { return get_key(llm_kv(kid), result, required); }
bool llama_model_loader::get_key(enum llm_kv kid, std::string & result, bool required) { return get_key(llm_kv(kid), result, required); }

bool llama_model_loader::get_arr_n(const std::string & key, uint32_t & result, bool required) {
    const int kid = gguf_find_key(ctx_gguf, key.c_str());
    if (kid < 0) {
        if (required) {
            throw std::runtime_error(format("key not found in model: %s", key.c_str()));
        }
        return false;
    }
    const enum gguf_type type = gguf_get_kv_type(ctx_gguf, kid);
    if (type != GGUF_TYPE_ARRAY) {
        throw std::runtime_error(format("key %s has wrong type %s but expected type %s",
                                        gguf_get_key(ctx_gguf, kid), type_name_or_unknown(type), gguf_type_name(GGUF_TYPE_ARRAY)));
    }
    // Only the value being an array is checked, not the type of its elements.
    result = (uint32_t) gguf_get_arr_n(ctx_gguf, kid);
    return true;
}

bool llama_model_loader::get_arr_n(enum llm_kv kid, uint32_t & result, bool required) {
    return get_arr_n(llm_kv(kid), result, required);
}

// ---------------------------------------------------------------------------
// Tensors

const char * llama_model_loader::get_tensor_name(int i) const {
    // The index is passed on unchecked and must lie in 0 .. n_tensors - 1.
    return gguf_get_tensor_name(ctx_gguf, i);
}

struct ggml_tensor * llama_model_loader::get_tensor_meta(const char * name) const {
    // NULL when the file has no tensor of this name. The record belongs to ctx_meta and carries no
    // data.
    return ggml_get_tensor(ctx_meta, name);
}

struct ggml_tensor * llama_model_loader::get_tensor_meta(int i) const {
    // Goes through the name, so i is the container's index and not a position in ctx_meta.
    return get_tensor_meta(get_tensor_name(i));
}

// Checks the caller's expected shape against the file's record and then makes the tensor in the
// caller's context. It gets memory and data later, from load_all_data or load_data_for, which find
// its bytes by name.
struct ggml_tensor * llama_model_loader::create_tensor(struct ggml_context * ctx, const std::string & name,
                                                       const std::vector<int64_t> & ne, ggml_backend_type backend,
                                                       bool required) {
    struct ggml_tensor * cur = ggml_get_tensor(ctx_meta, name.c_str());
    if (cur == NULL) {
        // Returns before n_created is raised, so an absent optional tensor does not upset the
        // count in done_getting_tensors.
        if (!required) {
            return NULL;
        }
        throw std::runtime_error(format("%s: tensor '%s' not found", "create_tensor", name.c_str()));
    }

    if (backend == GGML_BACKEND_GPU_SPLIT && ne.size() == 1) {
        throw std::runtime_error(format("%s: 1-dimensional tensor '%s' cannot be split on the GPU", "create_tensor", name.c_str()));
    }

    LLAMA_ASSERT(ne.size() <= GGML_MAX_DIMS);
    for (size_t i = 0; i < ne.size(); ++i) {
        // Unused extents in the record are 1, so asking for {4096, 1} matches a one-dimensional
        // tensor of 4096 elements.
        if (ne[i] != cur->ne[i]) {
            throw std::runtime_error(format("%s: tensor '%s' has wrong shape; expected %s, got %s", "create_tensor",
                                            name.c_str(), llama_format_tensor_shape(ne).c_str(),
                                            llama_format_tensor_shape(cur).c_str()));
        }
    }

    struct ggml_tensor * tensor = ggml_dup_tensor(ctx, cur);
    if (tensor == NULL) {
        throw std::runtime_error(format("%s: no room for tensor '%s' in the weight context", "create_tensor", name.c_str()));
    }
    tensor->backend = backend;
    // ggml_dup_tensor takes over type and shape but not the name, and without the name the tensor
    // could not be matched to its bytes in the file.
    ggml_set_name(tensor, ggml_get_name(cur));

    n_created++;

    return tensor;
}

void llama_model_loader::done_getting_tensors() const {
    // Catches tensors in the file that the model code never asked for: with 291 in the file and
    // 290 created, loading stops here. Call it after the last create_tensor.
    if (n_created != n_tensors) {
        throw std::runtime_error(format("%s: wrong number of tensors; expected %d, got %d", "done_getting_tensors", n_tensors, n_created));
    }
}

size_t llama_model_loader::file_offset(const char * name) const {
    const int idx = gguf_find_tensor(ctx_gguf, name);
    if (idx < 0) {
        throw std::runtime_error(format("%s: tensor '%s' not found in the file", "file_offset", name));
    }
    // The constructor has checked this sum for every tensor of the file, so it does not wrap.
    return gguf_get_data_offset(ctx_gguf) + gguf_get_tensor_offset(ctx_gguf, idx);
}

// ---------------------------------------------------------------------------
// Tensor data

void llama_model_loader::init_mapping(bool prefetch) {
    if (!use_mmap) {
        return;
    }
    // The old mapping is released before a new one is made, so tensors still pointing into it
    // become invalid. If there are no tensor bytes, the pointer stays empty and the loading
    // functions fall back to reading the file.
    mapping.reset();
    if (data_end > 0) {
        mapping.reset(new llama_mmap(&file, prefetch ? (size_t) -1 : 0, ggml_is_numa(), data_end));
    }
}

// The caller's tensor may differ from the file's record (an adapter's, say):
// its byte size is what gets read, so that is what must fit in the file, or
// in the mapping when the bytes are taken from there.
static size_t checked_offset(const llama_model_loader & ml, const struct ggml_tensor * cur) {
    const size_t offs  = ml.file_offset(ggml_get_name(cur));
    const size_t bound = ml.use_mmap && ml.mapping ? ml.mapping->size : ml.file.size;
    // The offset is already absolute, so the tensor offset is passed as 0. If an adapter's tensor
    // needs 400 bytes at offset 1000 and the bound is 1300, it throws here, even though the file's
    // own record may have been smaller.
    check_tensor_range("load_data", ggml_get_name(cur), offs, 0, ggml_nbytes(cur), bound);
    return offs;
}

void llama_model_loader::load_data_for(struct ggml_tensor * cur) const {
    const size_t offs = checked_offset(*this, cur);

    if (use_mmap && mapping) {
        // In the mapped case the tensor must come without memory, since its pointer is set here;
        // it then stays valid only as long as the mapping. Without a mapping the caller must have
        // provided at least ggml_nbytes(cur) bytes.
        LLAMA_ASSERT(cur->data == nullptr);
        cur->data = (uint8_t *) mapping->addr + offs;
    } else {
        LLAMA_ASSERT(cur->data != nullptr);
        file.seek(offs, SEEK_SET);
        file.read_raw(cur->data, ggml_nbytes(cur));
    }
}

// CPU tensors may come placed in a backend buffer (the model's weights) or
// with plain memory or none (adapters, tools). In the mapping, a tensor
// without memory is used in place: inside buf_mmap when one is given, else by
// pointer. A tensor with memory gets its bytes copied or read into it, through
// the scratch buffer when its buffer is not host memory.
bool llama_model_loader::load_all_data(struct ggml_context * ctx, llama_progress_callback progress_callback,
                                       void * progress_callback_user_data, struct ggml_backend_buffer * buf_mmap,
                                       llama_mlock * lmlock) {
    // A first pass adds up the bytes so that progress can be given as a fraction. It also asserts
    // that ctx holds every tensor of the file before any data is moved.
    size_t size_data = 0;
    for (int i = 0; i < gguf_get_n_tensors(ctx_gguf); i++) {
        struct ggml_tensor * cur = ggml_get_tensor(ctx, gguf_get_tensor_name(ctx_gguf, i));
        LLAMA_ASSERT(cur);
        size_data += ggml_nbytes(cur);
    }

    const bool mapped = use_mmap && mapping;
    if (mapped && lmlock) {
        lmlock->init(mapping->addr);
    }

    // Kept outside the loop so that its capacity is reused from one tensor to the next.
    std::vector<uint8_t> read_buf;
    // Start values of an empty range: the first weight used in place replaces both through min and
    // max.
    size_t mmap_first = (size_t) -1;
    size_t mmap_last  = 0;
    size_t size_done  = 0;

    for (int i = 0; i < gguf_get_n_tensors(ctx_gguf); i++) {
        struct ggml_tensor * cur = ggml_get_tensor(ctx, gguf_get_tensor_name(ctx_gguf, i));
        LLAMA_ASSERT(cur);

        if (progress_callback) {
            // Reports the bytes finished before this tensor, so the first call gets 0. A stop
            // leaves the earlier tensors loaded and skips the unmapping at the end.
            if (!progress_callback((float) size_done / (float) size_data, progress_callback_user_data)) {
                return false;
            }
        }

        const size_t offs   = checked_offset(*this, cur);
        const size_t n_size = ggml_nbytes(cur);
        const uint8_t * in_map = mapped ? (const uint8_t *) mapping->addr + offs : nullptr;

        if (cur->backend == GGML_BACKEND_GPU || cur->backend == GGML_BACKEND_GPU_SPLIT) {
            // placement is gated on the backend; a stray GPU tensor is a
            // refusal, not a fatal upload
            if (!llama_offload_enabled()) {
                throw std::runtime_error(format("%s: tensor '%s' is placed on the GPU, but no GPU upload is built in",
                                                "load_all_data", ggml_get_name(cur)));
            }
            void * src;
            if (mapped) {
                src = (void *) in_map;
            } else {
                // The next tensor that needs the scratch buffer overwrites it, so the upload must
                // be done with src when it returns.
                read_buf.resize(n_size);
                file.seek(offs, SEEK_SET);
                file.read_raw(read_buf.data(), n_size);
                src = read_buf.data();
            }
            cur->data = (void *) 1; // the bytes live on the device only
            llama_offload_upload_weight(src, cur);
        } else if (mapped) {
            if (cur->data == nullptr) {
                if (buf_mmap) {
                    // Places the tensor at its address in the mapping, as part of buf_mmap; no
                    // bytes are copied. That address therefore has to lie within buf_mmap.
                    ggml_backend_tensor_alloc(buf_mmap, cur, (void *) in_map);
                } else {
                    cur->data = (void *) in_map;
                }
                if (lmlock) {
                    // The size counts from the start of the mapping, the address given to init, so
                    // it includes everything ahead of this tensor.
                    lmlock->grow_to(offs + n_size);
                }
                // Only weights used in place widen the range that must stay mapped; copied and
                // uploaded ones need the mapping just during this loop.
                mmap_first = std::min(mmap_first, offs);
                mmap_last  = std::max(mmap_last, offs + n_size);
            } else if (cur->buffer) {
                // A tensor in a backend buffer is written through the backend, since its memory
                // need not be reachable by memcpy; the plain copy below is for tensors without a
                // buffer.
                ggml_backend_tensor_set(cur, in_map, 0, n_size);
            } else {
                memcpy(cur->data, in_map, n_size);
            }
        } else {
            // Without a mapping there is nothing to point at, so the caller must have given the
            // tensor memory.
            if (cur->data == nullptr) {
                throw std::runtime_error(format("%s: tensor '%s' has no memory to load into", "load_all_data", ggml_get_name(cur)));
            }
            file.seek(offs, SEEK_SET);
            // Host memory is read into directly, which saves a copy; other buffers get the bytes
            // by way of read_buf.
            if (cur->buffer == nullptr || ggml_backend_buffer_is_host(cur->buffer)) {
                file.read_raw(cur->data, n_size);
            } else {
                read_buf.resize(n_size);
                file.read_raw(read_buf.data(), n_size);
                ggml_backend_tensor_set(cur, read_buf.data(), 0, n_size);
            }
        }

        size_done += n_size;
    }

    // Pages before the first and after the last in-place weight hold only
    // metadata or weights that were copied elsewhere.
    if (mapped) {
        // This must wait until the loop is over, since copies and uploads also read from the
        // mapping. With weights in place at 1000 to 1400 and 3000 to 3500, the parts before 1000
        // and after 3500 are given up, while the gap between them stays mapped.
        mapping->unmap_fragment(0, mmap_first);
        mapping->unmap_fragment(mmap_last, mapping->size);
    }

    if (progress_callback) {
        // The loop reports only before each tensor, so completion is reported here. The answer
        // still counts: a callback that returns false now makes the load report a stop although
        // all data is in place.
        return progress_callback(1.0f, progress_callback_user_data);
    }
    return true;
}
