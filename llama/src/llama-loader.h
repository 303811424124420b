#pragma once

// The GGUF model loader: everything of a model file is read through it. It
// owns the open file, the parsed container, a context of data-less tensor
// records (one per tensor of the file) and, once made, the file mapping. One
// thread uses it from construction to destruction; every failure throws a
// std::runtime_error whose text names the problem.

#include "llama.h"
#include "llama-file.h"
#include "llama-names.h"

#include "ggml.h"
#include "gguf.h"

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

struct ggml_backend_buffer;

enum llama_fver {
    GGUF_FILE_VERSION_V1 = 1,
    GGUF_FILE_VERSION_V2 = 2,
    GGUF_FILE_VERSION_V3 = 3,
};

// Display name of a GGUF version; any value outside the three is "unknown".
const char * llama_file_version_name(int32_t version);

// "%5ld" of the first extent, then ", %5ld" for each further one.
std::string llama_format_tensor_shape(const std::vector<int64_t> & ne); // empty list: std::out_of_range
std::string llama_format_tensor_shape(const struct ggml_tensor * t);    // always four extents

// Text of the i-th value of a scalar GGUF type; "unknown type %d" otherwise.
std::string gguf_data_to_str(enum gguf_type type, const void * data, int i);

struct llama_model_loader {
    int     n_kv      = 0;
    int     n_tensors = 0;
    int     n_created = 0;
    int64_t n_elements = 0;
    size_t  n_bytes    = 0;

    bool use_mmap = false;

    // End of the last tensor's bytes in the file: the mapping covers no more,
    // so whatever follows the tensors is never read.
    size_t data_end = 0;

    llama_file file;
    // A stated "general.file_type" is kept only when it names a file type;
    // otherwise the type is guessed from the tensors.
    llama_ftype ftype;
    int32_t     fver; // as the file states it: any number may be there

    std::unique_ptr<llama_mmap> mapping;

    std::unordered_map<std::string, struct llama_model_kv_override> kv_overrides;

    struct gguf_context * ctx_gguf = NULL;
    struct ggml_context * ctx_meta = NULL;

    std::string arch_name;
    LLM_KV      llm_kv = LLM_KV(LLM_ARCH_UNKNOWN);

    // Parses the metadata only (no tensor data is read). param_overrides_p: an
    // array ended by an entry with an empty key, or NULL; the first entry of a
    // repeated key wins.
    llama_model_loader(const std::string & fname, bool use_mmap, const struct llama_model_kv_override * param_overrides_p);
    ~llama_model_loader();

    llama_model_loader(const llama_model_loader &) = delete;
    llama_model_loader & operator=(const llama_model_loader &) = delete;

    llm_arch get_arch() const { return llm_kv.arch; }
    std::string get_arch_name() const { return arch_name; }

    // Typed metadata reads with overrides. True when a value was stored; a
    // missing required key, a wrongly typed key, or any override of a string
    // key throws.
    bool get_key(enum llm_kv kid, bool & result, bool required = true);
    bool get_key(enum llm_kv kid, uint32_t & result, bool required = true);
    bool get_key(enum llm_kv kid, float & result, bool required = true);
    bool get_key(enum llm_kv kid, std::string & result, bool required = true);
    bool get_key(const std::string & key, bool & result, bool required = true);
    bool get_key(const std::string & key, uint32_t & result, bool required = true);
    bool get_key(const std::string & key, float & result, bool required = true);
    bool get_key(const std::string & key, std::string & result, bool required = true);

    // Element count of an array value (no overrides).
    bool get_arr_n(enum llm_kv kid, uint32_t & result, bool required = true);
    bool get_arr_n(const std::string & key, uint32_t & result, bool required = true);

    const char * get_tensor_name(int i) const;
    struct ggml_tensor * get_tensor_meta(const char * name) const;
    struct ggml_tensor * get_tensor_meta(int i) const;

    // A data-less copy of the file tensor in ctx with the given placement;
    // only as many extents as listed are compared. NULL for a missing tensor
    // that is not required.
    struct ggml_tensor * create_tensor(struct ggml_context * ctx, const std::string & name, const std::vector<int64_t> & ne,
                                       ggml_backend_type backend, bool required = true);

    // Throws when the number of created tensors differs from the file's.
    void done_getting_tensors() const;

    // Absolute file offset of the tensor's bytes.
    size_t file_offset(const char * name) const;

    // Maps the file up to data_end when use_mmap is set (prefetch of all of
    // it or none); a file without tensor bytes gets no mapping.
    void init_mapping(bool prefetch = true);

    // One tensor (by name) in place in the mapping, or read into its memory.
    void load_data_for(struct ggml_tensor * cur) const;

    // Fills every tensor of ctx from the file. False when the progress
    // callback asked to stop. See the definition for the backend seam.
    bool load_all_data(struct ggml_context * ctx, llama_progress_callback progress_callback, void * progress_callback_user_data,
                       struct ggml_backend_buffer * buf_mmap, llama_mlock * lmlock);

private:
    template <typename T>
    bool get_scalar(const std::string & key, T & result, bool required);
};
