// Quantizing a version 100 FP32 or FP16 model file into a version 100 file
// whose matrices (all two-dimensional records but the embedding and the
// head) are blocks of the older layout, record by record, with a report on
// standard output.

#include "rwkv_v2-impl.h"
#include "rwkv_v3-file.h"

#include "ggml-file.h"
#include "ggml_v2-quants.h"
#include "llama-quantize-impl.h"

#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstring>
#include <deque>
#include <memory>
#include <new>
#include <string>
#include <vector>

#define RWKV_V2_SOURCE "otherarch/rwkv_v2/rwkv_v2-quantize.cpp"

namespace {

struct file_closer {
    void operator()(FILE * file) const { fclose(file); }
};
using file_ptr = std::unique_ptr<FILE, file_closer>;

typedef size_t (*rwkv_v2_quantize_fn)(const float * src, void * dst, int n, int k, int64_t * hist);

struct rwkv_v2_format {
    const char *        name;
    int32_t             code; // the RWKV data type written
    enum ggml_v2_type   type;
    rwkv_v2_quantize_fn quantize;
};

const rwkv_v2_format k_formats[] = {
    { "Q4_0", 2, GGML_V2_TYPE_Q4_0, ggml_v2_quantize_q4_0_v2 },
    { "Q4_1", 3, GGML_V2_TYPE_Q4_1, ggml_v2_quantize_q4_1_v2 },
    { "Q4_2", 5, GGML_V2_TYPE_Q4_2, ggml_v2_quantize_q4_2_v2 },
    { "Q5_0", 7, GGML_V2_TYPE_Q5_0, ggml_v2_quantize_q5_0_v2 },
    { "Q5_1", 8, GGML_V2_TYPE_Q5_1, ggml_v2_quantize_q5_1_v2 },
    { "Q8_0", 9, GGML_V2_TYPE_Q8_0, ggml_v2_quantize_q8_0_v2 },
};

const double MB = 1024.0 * 1024.0;

bool read_word(FILE * file, int32_t & value) {
    uint32_t raw = 0;
    RWKV_V2_ASSERT_MSG(false, rwkv_fread_uint32(file, raw), "Failed to read an int32 value from a file");
    value = (int32_t) raw;
    return true;
}

bool write_bytes(quantize_out_file & out, const void * data, size_t size) {
    RWKV_V2_ASSERT_MSG(false, size == 0 || rwkv_fwrite_data(out.fp, data, size), "Failed to write %s: %s",
                       out.path.c_str(), strerror(errno));
    return true;
}

bool write_word(quantize_out_file & out, int32_t value) {
    return write_bytes(out, &value, sizeof(value));
}

struct rwkv_v2_totals {
    size_t  size_orig = 0;
    size_t  size_new  = 0;
    int64_t hist[16]  = { 0 };
};

// A record's head, extents and key as read and checked.
struct rwkv_v2_record_head {
    int32_t           dim_count  = 0;
    int32_t           key_length = 0;
    int32_t           data_type  = 0;
    int32_t           ne[2]      = { 1, 1 };
    enum ggml_v2_type type       = GGML_V2_TYPE_F32;
    uint64_t          nelements  = 0;
    size_t            data_size  = 0; // at the true size of its type, the input's own blocks included
    std::string       name;
};

// Reads and checks one record up to its data; done becomes true, with
// nothing read, at the end of the input.
bool read_record_head(FILE * finp, rwkv_v2_record_head & head, bool & done) {
    uint64_t left = 0;
    done = rwkv_fbytes_left(finp, left) && left == 0;
    if (done) {
        return true;
    }

    int32_t & dim_count = head.dim_count;
    int32_t & key_length = head.key_length;
    int32_t & parameter_data_type = head.data_type;
    if (!read_word(finp, dim_count) || !read_word(finp, key_length) || !read_word(finp, parameter_data_type)) {
        return false;
    }
    RWKV_V2_ASSERT_MSG(false, parameter_data_type >= 0 && parameter_data_type < RWKV_V2_FORMAT_TYPE_COUNT,
                       "Invalid parameter data type %d", parameter_data_type);
    const enum ggml_v2_type parameter_ggml_v2_type = rwkv_v2_type_of(parameter_data_type);
    RWKV_V2_ASSERT_MSG(false, parameter_ggml_v2_type != GGML_V2_TYPE_UNKNOWN, "Invalid parameter data type %d",
                       parameter_data_type);
    // two extent slots: more dimensions are refused before any extent is read
    RWKV_V2_ASSERT_MSG(false, dim_count == 1 || dim_count == 2, "Unsupported dimension count %d", dim_count);
    RWKV_V2_ASSERT_MSG(false, key_length > 0, "Non-positive key length %d", key_length);

    int32_t * ne = head.ne;
    ne[0] = ne[1] = 1;
    for (int32_t i = 0; i < dim_count; i++) {
        if (!read_word(finp, ne[i])) {
            return false;
        }
    }
    const int block_size = ggml_v2_blck_size(parameter_ggml_v2_type);
    RWKV_V2_ASSERT_MSG(false, ne[0] > 0 && ne[1] > 0 && ne[0] % block_size == 0,
                       "Unsupported parameter extents [%d, %d] of data type %d (rows of whole blocks of %d)", ne[0],
                       ne[1], parameter_data_type, block_size);

    const uint64_t nelements = (uint64_t) ne[0] * (uint64_t) ne[1];
    const uint64_t n_blocks  = nelements / block_size;
    const size_t   type_size = ggml_v2_type_size(parameter_ggml_v2_type);
    RWKV_V2_ASSERT_MSG(false, rwkv_frecord_fits(finp, key_length, n_blocks, type_size, left),
                       "Parameter key and data of [%d, %d] run past the end of the input (%" PRIu64 " bytes left)",
                       ne[0], ne[1], left);
    head.type      = parameter_ggml_v2_type;
    head.nelements = nelements;
    head.data_size = (size_t) (n_blocks * type_size);

    head.name.assign(key_length, '\0');
    RWKV_V2_ASSERT_MSG(false, rwkv_fread_data(finp, head.name.size(), &head.name[0]), "Failed to read parameter key");
    return true;
}

// The records that are quantized: matrices but the embedding and the head.
bool quantized(const rwkv_v2_record_head & head) {
    return head.dim_count == 2 && head.name != "emb.weight" && head.name != "head.weight";
}

// Reads the records up to the end of the input and checks the output they
// make as the loader would check it, by its own functions: each record
// described by a tensor of its extents and output type, holding no data.
// The input is left at the end of its records.
bool check_output(FILE * finp, const rwkv_v2_format & format, rwkv_v2_model & model) {
    std::deque<struct ggml_v2_tensor> described;
    rwkv_v2_parameter_table           parameters;
    rwkv_v2_record_head               head;
    uint64_t                          out_size = 6 * sizeof(int32_t); // the header
    for (bool done = false;;) {
        if (!read_record_head(finp, head, done)) {
            return false;
        }
        if (done) {
            break;
        }
        RWKV_V2_ASSERT_MSG(false, fseeko(finp, (off_t) head.data_size, SEEK_CUR) == 0, "Failed to read parameter data");
        described.emplace_back();
        struct ggml_v2_tensor & t = described.back();
        memset(&t, 0, sizeof(t));
        t.type   = quantized(head) ? format.type : head.type;
        t.n_dims = head.dim_count;
        t.ne[0]  = head.ne[0];
        t.ne[1]  = head.ne[1];
        t.ne[2]  = 1;
        t.ne[3]  = 1;
        ggml_v2_set_name(&t, head.name.c_str());
        parameters[head.name] = &t;
        // the record as written: head, extents, key and data in its output type
        out_size += (3 + (uint64_t) head.dim_count) * sizeof(int32_t) + (uint64_t) head.key_length +
                    head.nelements / ggml_v2_blck_size(t.type) * ggml_v2_type_size(t.type);
    }
    uint64_t pool_size = 0;
    return rwkv_v2_check_header(model, NULL) && rwkv_v2_check_sizes(model, out_size, pool_size) &&
           rwkv_v2_bind_parameters(model, parameters) && rwkv_v2_check_graph(model.n_layer);
}

// Converts one record, its head not yet read; done becomes true, with
// nothing read, at the end of the input.
bool quantize_record(FILE * finp, quantize_out_file & fout, const rwkv_v2_format & format, rwkv_v2_totals & totals,
                     bool & done) {
    rwkv_v2_record_head head;
    if (!read_record_head(finp, head, done)) {
        return false;
    }
    if (done) {
        return true;
    }
    const int32_t           dim_count              = head.dim_count;
    const int32_t           key_length             = head.key_length;
    int32_t                 parameter_data_type    = head.data_type;
    const enum ggml_v2_type parameter_ggml_v2_type = head.type;
    const int32_t *         ne                     = head.ne;
    const uint64_t          nelements              = head.nelements;
    const size_t            data_size              = head.data_size;
    const std::string &     name                   = head.name;

    printf("%48s - [%5d, %5d], type = %6s ", name.c_str(), ne[0], ne[1], ggml_v2_type_name(parameter_ggml_v2_type));
    totals.size_orig += (size_t) (nelements * ggml_v2_type_sizef(parameter_ggml_v2_type));

    const bool quantize = quantized(head);

    std::vector<uint8_t> data(data_size);
    RWKV_V2_ASSERT_MSG(false, rwkv_fread_data(finp, data_size, data.data()), "Failed to read parameter data");

    std::vector<float> floats;
    if (quantize) {
        RWKV_V2_ASSERT_MSG(false, parameter_data_type == 0 || parameter_data_type == 1,
                           "Unsupported parameter data type %d, only FP32 and FP16 can be quantized",
                           parameter_data_type);
        const int out_block = ggml_v2_blck_size(format.type);
        RWKV_V2_ASSERT_MSG(false, ne[0] % out_block == 0 && nelements <= (uint64_t) INT_MAX,
                           "Parameter %s of [%d, %d] cannot be quantized into %s (rows of whole blocks of %d)",
                           name.c_str(), ne[0], ne[1], format.name, out_block);
        floats.resize(nelements);
        if (parameter_data_type == 0) {
            memcpy(floats.data(), data.data(), data_size);
        } else {
            const ggml_v2_fp16_t * half = (const ggml_v2_fp16_t *) data.data();
            for (size_t i = 0; i < nelements; i++) {
                floats[i] = ggml_v2_fp16_to_fp32(half[i]);
            }
        }
        parameter_data_type = format.code;
    }

    if (!write_word(fout, dim_count) || !write_word(fout, key_length) || !write_word(fout, parameter_data_type)) {
        return false;
    }
    for (int32_t i = 0; i < dim_count; i++) {
        if (!write_word(fout, ne[i])) {
            return false;
        }
    }
    if (!write_bytes(fout, name.data(), name.size())) {
        return false;
    }

    if (quantize) {
        printf("quantizing... ");
        std::vector<uint8_t> work(nelements * sizeof(float));
        int64_t              hist_cur[16] = { 0 };
        const size_t cur_size = format.quantize(floats.data(), work.data(), (int) nelements, ne[0], hist_cur);
        if (!write_bytes(fout, work.data(), cur_size)) {
            return false;
        }
        totals.size_new += cur_size;

        printf("size = %8.2f MB -> %8.2f MB | hist: ", (double) (nelements * sizeof(float)) / MB, cur_size / MB);
        for (int i = 0; i < 16; i++) {
            totals.hist[i] += hist_cur[i];
            printf("%5.3f ", (double) hist_cur[i] / (double) nelements);
        }
        printf("\n");
    } else {
        printf("size = %8.3f MB\n", data_size / MB);
        if (!write_bytes(fout, data.data(), data_size)) {
            return false;
        }
        totals.size_new += data_size;
    }
    return true;
}

bool quantize_file(const char * input_path, const char * output_path, const char * format_name) {
    const rwkv_v2_format * format      = NULL;
    int                    format_type = -1;
    for (const rwkv_v2_format & f : k_formats) {
        if (strcmp(format_name, f.name) == 0) {
            format      = &f;
            format_type = f.type;
            break;
        }
    }
    RWKV_V2_ASSERT_MSG(false, format_type != -1, "Unsupported format \"%s\"", format_name);

    // the half-precision table is filled by the library's first context
    struct ggml_v2_context * ctx = ggml_v2_init({ 0, NULL, false });
    if (ctx != NULL) {
        ggml_v2_free(ctx);
    }

    printf("Loading model from '%s'\n", input_path);

    const struct ggml_read_file opened = ggml_open_read_file(input_path);
    file_ptr finp_owner(opened.fp);
    FILE *   finp = finp_owner.get();
    RWKV_V2_ASSERT_MSG(false, opened.status != GGML_FILE_NOT_REGULAR, "Input %s is not a regular file", input_path);
    RWKV_V2_ASSERT_MSG(false, finp, "Failed to open %s for reading: %s", input_path, ggml_read_file_reason(&opened));
    // The output changes only once whole (quantize_out_file): a failed run
    // leaves nothing behind, and an output that is the input would have
    // destroyed the model before a record of it was read. No path is refused
    // as the system's open refuses it.
    RWKV_V2_ASSERT_MSG(false, output_path != NULL, "Failed to open %s for writing: %s", "(null)", strerror(EFAULT));
    RWKV_V2_ASSERT_MSG(false, !llama_quantize_same_file(input_path, output_path),
                       "Output file %s is the input file %s: refusing to overwrite the model being read", output_path,
                       input_path);
    const std::unique_ptr<quantize_out_file> fout_owner = quantize_out_file_open(output_path);
    RWKV_V2_ASSERT_AS(false, fout_owner, "fout", "Failed to open %s for writing: %s", output_path, strerror(errno));
    quantize_out_file & fout = *fout_owner;

    int32_t magic = 0, format_version = 0;
    if (!read_word(finp, magic)) {
        return false;
    }
    RWKV_V2_ASSERT_MSG(false, magic == RWKV_V2_FILE_MAGIC, "Unexpected magic value %d", magic);
    if (!write_word(fout, magic) || !read_word(finp, format_version)) {
        return false;
    }
    RWKV_V2_ASSERT_MSG(false, format_version == RWKV_V2_FILE_VERSION, "Unsupported file version %d", format_version);
    if (!write_word(fout, format_version)) {
        return false;
    }

    int32_t n_vocab = 0, n_embed = 0, n_layer = 0, data_type = 0;
    if (!read_word(finp, n_vocab) || !read_word(finp, n_embed) || !read_word(finp, n_layer) ||
        !read_word(finp, data_type)) {
        return false;
    }
    RWKV_V2_ASSERT_MSG(false, data_type == 0 || data_type == 1,
                       "Unsupported data type %d, only FP32 and FP16 can be quantized", data_type);
    if (!write_word(fout, n_vocab) || !write_word(fout, n_embed) || !write_word(fout, n_layer) ||
        !write_word(fout, format->code)) {
        return false;
    }

    // What the loader would refuse of the output is refused before a record
    // is written, by its own checks and in its words.
    {
        rwkv_v2_model model{};
        model.n_vocab   = n_vocab;
        model.n_embed   = n_embed;
        model.n_layer   = n_layer;
        model.data_type = format->code;
        if (!check_output(finp, *format, model)) {
            return false;
        }
        RWKV_V2_ASSERT_MSG(false, fseeko(finp, 6 * sizeof(int32_t), SEEK_SET) == 0, "Failed to seek in the input");
    }

    rwkv_v2_totals totals;
    for (bool done = false; !done;) {
        if (!quantize_record(finp, fout, *format, totals, done)) {
            return false;
        }
    }

    // a file of no records has no sizes and no codes: its figures are 0
    int64_t sum_all = 0;
    for (int64_t h : totals.hist) {
        sum_all += h;
    }
    printf("original size     = %8.2f MB\n", totals.size_orig / MB);
    printf("quantized size    = %8.2f MB\n", totals.size_new / MB);
    printf("compression ratio = %8.2f\n",
           totals.size_new > 0 ? (double) totals.size_orig / (double) totals.size_new : 0.0);
    printf("hist: ");
    for (int64_t h : totals.hist) {
        printf("%5.3f ", sum_all > 0 ? (double) h / (double) sum_all : 0.0);
    }
    printf("\n");

    // a full disk may show only when the buffered bytes go out
    RWKV_V2_ASSERT_MSG(false, quantize_out_file_finish(fout), "Failed to %s %s: %s", fout.failed_step(), output_path,
                       strerror(errno));
    return true;
}

} // namespace

bool rwkv_v2_quantize_model_file(const char * input_path, const char * output_path, const char * format_name) {
    try {
        return quantize_file(input_path, output_path, format_name);
    } catch (const std::bad_alloc &) {
        rwkv_v2_report(RWKV_V2_SOURCE, __LINE__, "std::bad_alloc", "Out of memory while quantizing %s", input_path);
    } catch (...) {
        rwkv_v2_report(RWKV_V2_SOURCE, __LINE__, "exception", "Failed to quantize %s", input_path);
    }
    return false;
}
