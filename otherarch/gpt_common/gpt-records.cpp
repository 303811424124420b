// The tensor-record loop shared by the GPT-family loaders, and the policies
// of the nine loaders.

#include "gpt-records.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <set>

//                                   func                       codes               shape            progress                retry  mismatch shape1st optional
const gpt_family_policy gpt_policy_gptj_v1   = { "legacy_gptj_model_load", GPT_CODES_V1_GPTJ, GPT_SHAPE_INT,   GPT_PROGRESS_DOTS,      true,  false,   false,   nullptr };
const gpt_family_policy gpt_policy_gptj_v2   = { "gptj_v2_model_load",     GPT_CODES_V2,      GPT_SHAPE_LONG,  GPT_PROGRESS_DOTS,      true,  false,   false,   nullptr };
const gpt_family_policy gpt_policy_gptj      = { "gptj_model_load",        GPT_CODES_CURRENT, GPT_SHAPE_LONG,  GPT_PROGRESS_DOTS,      true,  false,   false,   nullptr };
const gpt_family_policy gpt_policy_gpt2_v1   = { "legacy_gpt2_model_load", GPT_CODES_V1_GPT2, GPT_SHAPE_INT,   GPT_PROGRESS_SIZE_ONLY, true,  false,   false,   nullptr };
// The optional name may be absent from the file without failing the load. When its record is
// present, it is checked and read like the others.
const gpt_family_policy gpt_policy_gpt2_v2   = { "gpt2_v2_model_load",     GPT_CODES_V2,      GPT_SHAPE_LONG,  GPT_PROGRESS_SIZE_ONLY, false, false,   false,   "model/lm_head" };
// Checks the extents before the count, so a tensor wrong in both is reported by its shape.
const gpt_family_policy gpt_policy_gpt2      = { "gpt2_model_load",        GPT_CODES_CURRENT, GPT_SHAPE_INT,   GPT_PROGRESS_SIZE_ONLY, false, false,   true,    "model/lm_head" };
// A wrong byte size under this policy asks the caller for a retry, where a false in that column
// ends the load.
const gpt_family_policy gpt_policy_neox_v2   = { "gpt_neox_v2_model_load", GPT_CODES_V2,      GPT_SHAPE_WIDE5, GPT_PROGRESS_DOTS,      false, true,    false,   nullptr };
// Differs from gpt_policy_neox_v2 only in how the type codes are read; the printed name is the
// same, so messages do not tell the two apart.
const gpt_family_policy gpt_policy_neox_v2_old_codes
                                             = { "gpt_neox_v2_model_load", GPT_CODES_V2_OLD,  GPT_SHAPE_WIDE5, GPT_PROGRESS_DOTS,      false, true,    false,   nullptr };
const gpt_family_policy gpt_policy_neox      = { "gpt_neox_model_load",    GPT_CODES_CURRENT, GPT_SHAPE_WIDE5, GPT_PROGRESS_DOTS,      false, true,    false,   nullptr };
const gpt_family_policy gpt_policy_mpt       = { "mpt_model_load",         GPT_CODES_CURRENT, GPT_SHAPE_WIDE5, GPT_PROGRESS_DOTS,      false, false,   false,   nullptr };

// The extents and data of any generation's tensor, with the figures its
// library computes.
template <typename Tensor>
static gpt_tensor_info gpt_tensor_info_make(const Tensor * t, int64_t nelements, size_t nbytes, int blck_size) {
    gpt_tensor_info info;
    // Only the first two extents are kept, while nelements covers the whole tensor; the record
    // loop therefore compares both.
    info.ne0       = t->ne[0];
    info.ne1       = t->ne[1];
    info.nelements = nelements;
    info.nbytes    = nbytes;
    info.blck_size = blck_size;
    // This is the tensor's own memory, not a copy: the record loop reads the file straight into
    // it.
    info.data      = t->data;
    return info;
}

gpt_tensor_info gpt_tensor_info_of(const struct ggml_tensor * t) {
    return gpt_tensor_info_make(t, ggml_nelements(t), ggml_nbytes(t), ggml_blck_size(t->type));
}

gpt_tensor_info gpt_tensor_info_of(const struct ggml_v2_tensor * t) {
    return gpt_tensor_info_make(t, ggml_v2_nelements(t), ggml_v2_nbytes(t), ggml_v2_blck_size(t->type));
}

gpt_tensor_info gpt_tensor_info_of(const struct ggml_v1_tensor * t) {
    // Widening the first extent makes the whole product 64-bit.
    return gpt_tensor_info_make(t, (int64_t) t->ne[0] * t->ne[1] * t->ne[2] * t->ne[3], ggml_v1_nbytes(t),
                                ggml_v1_blck_size(t->type));
}

// Bytes per block of a record's type code, and the values of that block in
// the code's own type; false for a code the generation does not have.
static bool record_type_of(gpt_record_codes codes, int32_t code, size_t * size, int * blck) {
    switch (codes) {
        case GPT_CODES_V1_GPTJ: {
            static const ggml_v1_type types[] = { GGML_V1_TYPE_F32, GGML_V1_TYPE_F16, GGML_V1_TYPE_Q4_0,
                                                  GGML_V1_TYPE_Q4_1 };
            // The code indexes the table above, so the range has to be checked first.
            if (code < 0 || code > 3) {
                return false;
            }
            *size = ggml_v1_type_size(types[code]);
            *blck = ggml_v1_blck_size(types[code]);
            return true;
        }
        // Code 0 takes 4 bytes a value and any other code 2. No code is refused here, so an
        // unexpected one can only show up later, when the byte counts are compared.
        case GPT_CODES_V1_GPT2:
            *size = code == 0 ? 4 : 2;
            *blck = 1;
            return true;
        case GPT_CODES_V2:
            if (code < 0 || code >= GGML_V2_TYPE_COUNT) {
                return false;
            }
            *size = ggml_v2_type_size((ggml_v2_type) code);
            *blck = ggml_v2_blck_size((ggml_v2_type) code);
            // A size of 0 marks a code inside the range that has no usable type, and it is refused
            // like one outside.
            return *size > 0;
        case GPT_CODES_V2_OLD: {
            // The code is translated through the library's file-type mapping before use, while
            // GPT_CODES_V2 casts it directly to a tensor type. Codes without an entry in this list
            // are stopped before the mapping sees them.
            if (code != 0 && code != 1 && code != 2 && code != 3 && code != 5 && code != 6) {
                return false;
            }
            const ggml_v2_type type = ggml_v2_ftype_to_ggml_v2_type((ggml_v2_ftype) code);
            *size = ggml_v2_type_size(type);
            *blck = ggml_v2_blck_size(type);
            return true;
        }
        case GPT_CODES_CURRENT:
            // the retired codes 4 and 5 have no block size
            if (code < 0 || code >= GGML_TYPE_COUNT || ggml_blck_size((ggml_type) code) == 0) {
                return false;
            }
            *size = ggml_type_size((ggml_type) code);
            *blck = ggml_blck_size((ggml_type) code);
            return true;
    }
    return false;
}

// Finds the smallest storage per value by trying each code through record_type_of, so it follows
// the same acceptance rules as the record loop. A type of 18 bytes per 32 values gives 0.5625.
double gpt_record_min_value_bytes(gpt_record_codes codes) {
    // The larger of the two enum counts lets one loop serve every code set; codes a set does not
    // have are turned down by record_type_of.
    const int32_t n_codes = std::max((int32_t) GGML_TYPE_COUNT, (int32_t) GGML_V2_TYPE_COUNT);
    // Starting from 4 bytes, the size of a plain float, means the answer is never larger than
    // that.
    double fewest = 4.0;
    for (int32_t code = 0; code < n_codes; code++) {
        size_t size = 0;
        int    blck = 0;
        if (record_type_of(codes, code, &size, &blck) && size > 0 && blck > 0) {
            // The division has to be in double: in integers 18 / 32 would be 0.
            fewest = std::min(fewest, (double) size / blck);
        }
    }
    return fewest;
}

// The progress line of the records ("<func>: " and a dot every eight
// records) is ended before a refusal is printed, so that the reason (on
// standard error) does not land behind an unfinished line of standard output.
static bool g_progress_open = false;

static void end_progress_line() {
    if (g_progress_open) {
        printf("\n");
        // Standard output may be buffered, so the flush is what puts the newline ahead of the
        // message on standard error.
        fflush(stdout);
        g_progress_open = false;
    }
}

__attribute__((format(printf, 1, 2))) static void report(const char * fmt, ...) {
    end_progress_line();
    va_list args;
    va_start(args, fmt);
    vfprintf(stderr, fmt, args);
    va_end(args);
}

// gpt_report_short_file knows nothing of the progress line, so the record loop goes through this
// wrapper.
static void report_short_file(const char * func, const std::string & path) {
    end_progress_line();
    gpt_report_short_file(func, path);
}

static void print_wrong_shape(const gpt_family_policy & p, const std::string & name, const int64_t ne[2],
                              const gpt_tensor_info & t) {
    // The form changes only the text. The record's extents come from 32-bit words, so narrowing
    // them to int for printing loses nothing.
    switch (p.shape_form) {
        case GPT_SHAPE_LONG:
            report("%s: tensor '%s' has wrong shape in model file: got [%ld, %ld], expected [%d, %d]\n",
                    p.func, name.c_str(), (long) ne[0], (long) ne[1], (int) t.ne0, (int) t.ne1);
            break;
        case GPT_SHAPE_INT:
            report("%s: tensor '%s' has wrong shape in model file: got [%d, %d], expected [%d, %d]\n",
                    p.func, name.c_str(), (int) ne[0], (int) ne[1], (int) t.ne0, (int) t.ne1);
            break;
        case GPT_SHAPE_WIDE5:
            report(
                    "%s: tensor '%s' has wrong shape in model file: got [%5d, %5d], expected [%5d, %5d]\n",
                    p.func, name.c_str(), (int) ne[0], (int) ne[1], (int) t.ne0, (int) t.ne1);
            break;
    }
}

// The extents check; MODEL_LOAD_OK when they agree.
static ModelLoadOutcome check_extents(const gpt_family_policy & p, const std::string & name, const int64_t ne[2],
                                      const gpt_tensor_info & t) {
    // A square matrix matches here in either orientation, so it never leads to a retry.
    if (ne[0] == t.ne0 && ne[1] == t.ne1) {
        return MODEL_LOAD_OK;
    }
    // A retry needs all three: a policy that allows it, extents that are exactly swapped, and a
    // name should_transpose_layer accepts. A record of [50400, 4096] for a tensor of [4096, 50400]
    // qualifies; under any other name or policy it fails as a wrong shape.
    if (p.transposed_retry && ne[0] == t.ne1 && ne[1] == t.ne0 && should_transpose_layer(name)) {
        printf("\nFound a transposed tensor. This could be an older or newer model. Retrying load...");
        fflush(stdout);
        // The message began with its own newline on standard output, so the dotted line is already
        // ended and the flag is cleared by hand.
        g_progress_open = false;
        return MODEL_LOAD_RETRY;
    }
    print_wrong_shape(p, name, ne, t);
    return MODEL_LOAD_FAILED;
}

// Reads records until the file ends. Each is three words (dimensions, name length, type code),
// then the extents, the name and the data. The lookup turns the name into a destination, and the
// shape, count, type and byte size must all agree with it before any data is read. A failure or
// retry leaves the earlier tensors filled and the result counting only the records finished so
// far, so the caller cannot treat the model as loaded unless the answer is MODEL_LOAD_OK.
ModelLoadOutcome gpt_read_tensor_records_with(gpt_file & file, const std::string & path,
                                              const gpt_tensor_lookup & lookup,
                                              const std::vector<std::string> & names,
                                              const gpt_family_policy & policy, gpt_records_result * result,
                                              const gpt_record_hook & after_record) {
    const char * func = policy.func;
    *result           = gpt_records_result();
    // Holds names, not a count, so a record that appears twice cannot hide a missing one. A
    // repeated record overwrites the earlier data and is counted again in the result.
    std::set<std::string> seen;

    if (policy.progress == GPT_PROGRESS_DOTS) {
        printf("%s: ", func);
        fflush(stdout);
        g_progress_open = true;
    }

    std::string name;
    while (true) {
        // Only an end exactly between records is a proper end. With 1 to 11 bytes left over, the
        // three header words cannot be read and the file is reported as short.
        if (file.at_end()) {
            break;
        }
        int32_t n_dims = 0, length = 0, code = 0;
        if (!file.read_i32(n_dims) || !file.read_i32(length) || !file.read_i32(code)) {
            report_short_file(func, path);
            return MODEL_LOAD_FAILED;
        }
        // Also bounds the loop below, which writes into an array of two extents.
        if (n_dims < 1 || n_dims > 2) {
            report("%s: invalid model file '%s' (tensor record with %d dimensions)\n", func, path.c_str(),
                    n_dims);
            return MODEL_LOAD_FAILED;
        }
        // A record of one dimension keeps 1 as its second extent.
        int64_t ne[2] = { 1, 1 };
        for (int i = 0; i < n_dims; i++) {
            int32_t v = 0;
            if (!file.read_i32(v)) {
                report_short_file(func, path);
                return MODEL_LOAD_FAILED;
            }
            ne[i] = v;
        }
        // Two 32-bit values cannot overflow this product. Negative ones can still give a plausible
        // count, as -8 * -4 = 32 does, and the extents check is what refuses them.
        const int64_t nelements = ne[0] * ne[1];

        // Tested before the cast below, where -1 would become a huge unsigned number and be
        // reported as a short file.
        if (length < 0) {
            report("%s: invalid model file '%s' (tensor name length %d)\n", func, path.c_str(), length);
            return MODEL_LOAD_FAILED;
        }
        // Comes before the resize, so a false length cannot cause a large allocation.
        if ((uint64_t) length > file.left()) {
            report_short_file(func, path);
            return MODEL_LOAD_FAILED;
        }
        name.resize((size_t) length);
        if (!file.read(&name[0], (size_t) length)) {
            report_short_file(func, path);
            return MODEL_LOAD_FAILED;
        }

        gpt_tensor_info t;
        if (!lookup(name, &t)) {
            report("%s: unknown tensor '%s' in model file\n", func, name.c_str());
            return MODEL_LOAD_FAILED;
        }

        // Both branches make the same two checks, and the order decides which message or outcome
        // comes first. Swapped extents have the same product, so they pass the count check and can
        // still reach the retry in check_extents.
        if (policy.shape_before_count) {
            const ModelLoadOutcome shape = check_extents(policy, name, ne, t);
            if (shape != MODEL_LOAD_OK) {
                return shape;
            }
            if (nelements != t.nelements) {
                report("%s: tensor '%s' has wrong size in model file. got %d, expected %d\n", func,
                        name.c_str(), (int) nelements, (int) t.nelements);
                return MODEL_LOAD_FAILED;
            }
        } else {
            if (nelements != t.nelements) {
                report("%s: tensor '%s' has wrong size in model file\n", func, name.c_str());
                return MODEL_LOAD_FAILED;
            }
            const ModelLoadOutcome shape = check_extents(policy, name, ne, t);
            if (shape != MODEL_LOAD_OK) {
                return shape;
            }
        }

        size_t type_size = 0;
        int    code_blck = 0;
        if (!record_type_of(policy.codes, code, &type_size, &code_blck)) {
            report("%s: unknown ftype %d in model file\n", func, code);
            return MODEL_LOAD_FAILED;
        }
        // The counts agree with the model tensor here, so the product is
        // bounded by a real tensor's size.
        const size_t bytes = (size_t) nelements * type_size / (size_t) t.blck_size;
        // The division used the model tensor's block size, not the code's. For 4096 values in
        // blocks of 32 at 18 bytes, 4096 * 18 / 32 = 2304 matches, while a 2-byte code for the
        // same tensor gives 256 and is refused.
        if (bytes != t.nbytes) {
            report("%s: tensor '%s' has wrong size in model file: got %zu, expected %zu\n", func,
                    name.c_str(), bytes, t.nbytes);
            return policy.size_mismatch_retries ? MODEL_LOAD_RETRY : MODEL_LOAD_FAILED;
        }

        // A tensor without memory is refused unless it has no bytes to read, and it gets the
        // short-file message too. The bytes go directly into the model, with no conversion.
        if ((t.data == nullptr && t.nbytes > 0) || !file.read(t.data, t.nbytes)) {
            report_short_file(func, path);
            return MODEL_LOAD_FAILED;
        }
        // Marked only once the data is in place, so a name in the set stands for a completely read
        // tensor.
        seen.insert(name);
        result->total_bytes += t.nbytes;
        result->n_records++;
        if (after_record) {
            after_record(name);
        }
        // 20 records print two dots.
        if (policy.progress == GPT_PROGRESS_DOTS && result->n_records % 8 == 0) {
            printf(".");
            fflush(stdout);
        }
    }

    for (const std::string & n : names) {
        // Without this check a tensor the file leaves out would keep whatever its memory held. The
        // null test comes first because most policies name no optional tensor.
        if (seen.count(n) == 0 && !(policy.optional_tensor != nullptr && n == policy.optional_tensor)) {
            report("%s: tensor '%s' is missing from model file\n", func, n.c_str());
            return MODEL_LOAD_FAILED;
        }
    }

    if (policy.progress == GPT_PROGRESS_DOTS) {
        printf(" done\n");
        // The line was finished by the text just printed, so later reports must not add another
        // newline.
        g_progress_open = false;
        printf("%s: model size = %8.2f MB / num tensors = %d\n", func, result->total_bytes / 1024.0 / 1024.0,
               result->n_records);
    } else {
        printf("%s: model size  = %8.2f MB\n", func, result->total_bytes / 1024.0 / 1024.0);
    }
    return MODEL_LOAD_OK;
}
