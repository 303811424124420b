#pragma once

// The tensor-record loop of every GPT-family loader (GPT-J, GPT-2 and
// GPT-NeoX of all three tensor-library generations, and MPT), with the few
// points where the families differ given as a policy record.
//
// A record is: int32 dimension count (1 or 2), int32 name length, int32 type
// code, the int32 extents (ne[0] first; a missing ne[1] counts as 1), the
// name, then the data, exactly the byte size of the model's tensor of that
// name, read straight into it. Records repeat to the end of the file.
//
// Checks, in order: the name is a tensor of the model; its element count;
// its two extents (a swapped pair of an orientable weight can ask for a
// retry in the other orientation); the record's type code is one of the
// generation's; the byte size of the record's elements in its type code
// equals the tensor's. Every read is checked against the bytes left, and at
// the end every tensor of the map must have been read (except the one the
// policy names as optional). Failures print one line on standard error
// beginning with policy.func; the transposed notice goes to standard output.
//
// Not thread-safe; runs on the loader's thread.

#include "gpt-file.h"
#include "model_adapter.h"

#include "ggml.h"
#include "ggml_v1.h"
#include "ggml_v2.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

// How a record's type code gives the bytes of its elements.
enum gpt_record_codes {
    GPT_CODES_V1_GPTJ,  // 0 F32, 1 F16, 2 Q4_0, 3 Q4_1 of the first generation; others unknown
    GPT_CODES_V1_GPT2,  // 0: 4 bytes per element, any other value: 2
    GPT_CODES_V2,       // ggml_v2_type numbers
    GPT_CODES_V2_OLD,   // the weight codes 0, 1, 2, 3, 5, 6 (f32, f16, q4_0, q4_1, q4_2, q4_3)
    GPT_CODES_CURRENT,  // ggml_type numbers
};

// The printed form of the wrong-shape message's extents.
enum gpt_shape_form {
    GPT_SHAPE_LONG,   // "got [%ld, %ld], expected [%d, %d]"
    GPT_SHAPE_INT,    // "got [%d, %d], expected [%d, %d]"
    GPT_SHAPE_WIDE5,  // "got [%5d, %5d], expected [%5d, %5d]"
};

// Progress output around the records.
enum gpt_progress_form {
    GPT_PROGRESS_DOTS,      // "%s: " first, "." after every 8th record, " done\n" and
                            // "%s: model size = %8.2f MB / num tensors = %d\n"
    GPT_PROGRESS_SIZE_ONLY, // only "%s: model size  = %8.2f MB\n" at the end
};

struct gpt_family_policy {
    const char *      func;                     // the loader's name, first in every message
    gpt_record_codes  codes;
    gpt_shape_form    shape_form;
    gpt_progress_form progress;
    bool              transposed_retry;         // swapped extents of an orientable weight answer retry
    bool              size_mismatch_retries;    // a byte-size mismatch answers retry instead of failure
    bool              shape_before_count;       // extents checked first, then the count with its own
                                                // message "... wrong size in model file. got %d, expected %d"
    const char *      optional_tensor;          // a tensor the file may lack (NULL: none)
};

// The fewest bytes one value takes in any record type code of the
// generation. A file may store a tensor in a smaller type than the model's,
// and only the record's byte-size check answers that (with a retry, for
// GPT-NeoX); so a loader that bounds the model by the bytes the file has left
// counts every value at this size, never at its weight type's.
double gpt_record_min_value_bytes(gpt_record_codes codes);

// The policies of the nine loaders.
extern const gpt_family_policy gpt_policy_gptj_v1;   // legacy_gptj_model_load
extern const gpt_family_policy gpt_policy_gptj_v2;   // gptj_v2_model_load
extern const gpt_family_policy gpt_policy_gptj;      // gptj_model_load
extern const gpt_family_policy gpt_policy_gpt2_v1;   // legacy_gpt2_model_load
extern const gpt_family_policy gpt_policy_gpt2_v2;   // gpt2_v2_model_load
extern const gpt_family_policy gpt_policy_gpt2;      // gpt2_model_load
extern const gpt_family_policy gpt_policy_neox_v2;   // gpt_neox_v2_model_load (any code but 400)
extern const gpt_family_policy gpt_policy_neox_v2_old_codes; // gpt_neox_v2_model_load, FileFormat 400
extern const gpt_family_policy gpt_policy_neox;      // gpt_neox_model_load
extern const gpt_family_policy gpt_policy_mpt;       // mpt_model_load

// What the loop needs of a model tensor, whatever its library generation.
struct gpt_tensor_info {
    int64_t ne0       = 0;
    int64_t ne1       = 0;
    int64_t nelements = 0;
    size_t  nbytes    = 0;
    int     blck_size = 1; // values per block of the tensor's element type
    void *  data      = nullptr;
};

gpt_tensor_info gpt_tensor_info_of(const struct ggml_tensor * t);
gpt_tensor_info gpt_tensor_info_of(const struct ggml_v2_tensor * t);
gpt_tensor_info gpt_tensor_info_of(const struct ggml_v1_tensor * t);

// Totals of a finished loop.
struct gpt_records_result {
    size_t total_bytes = 0; // data bytes read
    int    n_records   = 0; // records read
};

// Called after a record's data was read, with its name (GPT-2's output
// matrix fallback).
typedef std::function<void(const std::string & name)> gpt_record_hook;

// Looks a tensor up by name; false when the model has none of that name.
typedef std::function<bool(const std::string & name, gpt_tensor_info * info)> gpt_tensor_lookup;

// The loop over a lookup; names lists every tensor the file must provide.
// Answers MODEL_LOAD_OK at the end of the file, MODEL_LOAD_FAILED after a
// failure message, MODEL_LOAD_RETRY for a transposed orientable weight or (as
// the policy says) a byte-size mismatch: the caller then frees its context.
ModelLoadOutcome gpt_read_tensor_records_with(gpt_file & file, const std::string & path,
                                              const gpt_tensor_lookup & lookup,
                                              const std::vector<std::string> & names,
                                              const gpt_family_policy & policy, gpt_records_result * result,
                                              const gpt_record_hook & after_record = nullptr);

// The loop over a model's name-to-tensor map, of any library generation.
template <typename Tensor>
ModelLoadOutcome gpt_read_tensor_records(gpt_file & file, const std::string & path,
                                         const std::map<std::string, Tensor *> & tensors,
                                         const gpt_family_policy & policy, gpt_records_result * result = nullptr,
                                         const gpt_record_hook & after_record = nullptr) {
    std::vector<std::string> names;
    names.reserve(tensors.size());
    for (const auto & kv : tensors) {
        names.push_back(kv.first);
    }
    const gpt_tensor_lookup lookup = [&tensors](const std::string & name, gpt_tensor_info * info) {
        const auto it = tensors.find(name);
        if (it == tensors.end() || it->second == nullptr) {
            return false;
        }
        *info = gpt_tensor_info_of(it->second);
        return true;
    };
    gpt_records_result local;
    return gpt_read_tensor_records_with(file, path, lookup, names, policy, result != nullptr ? result : &local,
                                        after_record);
}
