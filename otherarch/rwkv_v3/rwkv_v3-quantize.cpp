// Quantizing an FP32 or FP16 RWKV model file into a version 101 file whose
// matrices are in a quantized type, one record at a time through one buffer.

#include "rwkv_v3.h"
#include "rwkv_v3-error.h"
#include "rwkv_v3-file.h"
#include "rwkv_v3-context.h"
#include "rwkv_v3-instance.h"
#include "rwkv_v3-sizing.h"

#include "ggml.h"
#include "ggml-file.h"
#include "llama-quantize-impl.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <climits>
#include <cstring>
#include <deque>
#include <memory>
#include <new>
#include <string>
#include <utility>


#define RWKV_SOURCE "otherarch/rwkv_v3/rwkv_v3-quantize.cpp"

namespace {

struct rwkv_file {
    FILE * file;
    explicit rwkv_file(FILE * f) : file(f) {}
    ~rwkv_file() {
        if (file) {
            fclose(file);
        }
    }
    rwkv_file(const rwkv_file &) = delete;
    rwkv_file & operator=(const rwkv_file &) = delete;
};

const double MB = 1024.0 * 1024.0;

void rwkv_print(const char * fmt, ...) __attribute__((format(printf, 1, 2)));
void rwkv_print(const char * fmt, ...) {
    if (!global_print_errors) {
        return;
    }
    va_list args;
    va_start(args, fmt);
    vfprintf(stderr, fmt, args);
    va_end(args);
}

// The records that are quantized: FP32 and FP16 matrices but the embedding
// and the head.
bool rwkv_quantized(const struct rwkv_tensor_header & header, const std::string & name) {
    const enum ggml_type type = rwkv_type_to_ggml[header.data_type];
    return (type == GGML_TYPE_F32 || type == GGML_TYPE_F16) && header.dim_count == 2 && name != "emb.weight" &&
           name != "head.weight";
}

bool rwkv_quantize(const char * in_path, const char * out_path, const char * type_name) {
    global_last_error = RWKV_ERROR_NONE;

    // the tensor library's query, answering false for "no type" as well
    const auto ggml_is_quantized = [](enum ggml_type type) { return type < GGML_TYPE_COUNT && ::ggml_is_quantized(type); };

    const enum ggml_type out_type = rwkv_type_to_ggml[rwkv_type_from_string(type_name)];
    RWKV_ENSURE_MSG(RWKV_E_ARGS | RWKV_E_DATA_TYPE, ggml_is_quantized(out_type), "Unsupported output data type (%s)",
                    rwkv_type_to_string[rwkv_type_from_ggml[out_type]]);

    rwkv_print("Loading model from '%s'\n", in_path);

    const struct ggml_read_file opened = ggml_open_read_file(in_path);
    rwkv_file   in_file(opened.fp);
    RWKV_ENSURE_MSG(RWKV_E_FILE | RWKV_E_STAT, opened.status != GGML_FILE_NOT_REGULAR, "Input %s is not a regular file",
                    in_path);
    RWKV_ENSURE_MSG(RWKV_E_FILE | RWKV_E_OPEN, in_file.file, "Failed to open %s for reading: %s", in_path,
                    ggml_read_file_reason(&opened));
    // The output changes only once whole (quantize_out_file): a failed run
    // leaves nothing behind, and an output that is the input would have
    // destroyed the model before a record of it was read. No path is refused
    // as the system's open refuses it.
    RWKV_ENSURE_MSG(RWKV_E_FILE | RWKV_E_OPEN, out_path != NULL, "Failed to open %s for writing: %s", "(null)",
                    strerror(EFAULT));
    RWKV_ENSURE_MSG(RWKV_E_ARGS | RWKV_E_OPEN, !llama_quantize_same_file(in_path, out_path),
                    "Output file %s is the input file %s: refusing to overwrite the model being read", out_path,
                    in_path);
    const std::unique_ptr<quantize_out_file> out_owner = quantize_out_file_open(out_path);
    FILE * const out_file = out_owner ? out_owner->fp : NULL;
    RWKV_ENSURE_MSG(RWKV_E_FILE | RWKV_E_OPEN, out_file, "Failed to open %s for writing: %s", out_path,
                    strerror(errno));

    struct rwkv_file_header in_header;
    RWKV_ENSURE_MSG(RWKV_E_FILE, rwkv_fread_file_header(in_file.file, in_header), "Invalid file header");
    const enum ggml_type in_type = rwkv_type_to_ggml[in_header.data_type];
    RWKV_ENSURE_MSG(RWKV_E_FILE, in_type == GGML_TYPE_F32 || in_type == GGML_TYPE_F16,
                    "Unsupported input data type (%s); needs to be FP32 or FP16",
                    rwkv_type_to_string[in_header.data_type]);

    struct rwkv_file_header out_header = in_header;
    out_header.version   = 101;
    out_header.data_type = rwkv_type_from_ggml[out_type];
    RWKV_ENSURE_MSG(RWKV_E_FILE, rwkv_fwrite_file_header(out_file, out_header),
                    "Failed to write the file header to %s: %s", out_path, strerror(errno));

    // the half-precision tables are filled by the library's first context
    struct ggml_init_params params = { 0, NULL, true };
    ggml_free(ggml_init(params));

    // Size pass: the largest data area (a record's data, and an FP16
    // record's floats), the largest output area (an FP16 record's data, any
    // record in the out type) and the longest key; and each record of the
    // output as the loader will see it, a tensor of its extents and output
    // type that holds no data.
    const uint64_t           in_size = opened.size; // measured by the open
    struct rwkv_tensor_header header;
    uint64_t                 max_in = 0, max_out = 0;
    uint32_t                 max_key = 0;
    std::deque<struct ggml_tensor> described;
    rwkv_param_table               described_params;
    uint64_t                       ffn_key_size = 0;
    while ((uint64_t) ftello(in_file.file) < in_size) {
        struct rwkv_tensor record = { {}, std::string(), NULL };
        RWKV_ENSURE(RWKV_E_FILE, rwkv_fread_tensor_header(in_file.file, record.header) &&
                                     rwkv_fread_tensor_data(in_file.file, record, NULL));
        header                    = record.header;
        const enum ggml_type type = rwkv_type_to_ggml[header.data_type];
        const uint64_t       size = header.size();

        described.emplace_back();
        struct ggml_tensor & t = described.back();
        memset(&t, 0, sizeof(t));
        t.type  = rwkv_quantized(header, record.name) ? out_type : type;
        t.ne[0] = header.width;
        t.ne[1] = header.height;
        t.ne[2] = 1;
        t.ne[3] = 1;
        described_params[record.name] = &t;
        if (ffn_key_size == 0 && record.name == "blocks.0.ffn.key.weight") {
            ffn_key_size = header.height;
        }
        max_in                    = std::max(max_in, size);
        if (type == GGML_TYPE_F16) {
            max_in  = std::max(max_in, rwkv_future_tensor::size(GGML_TYPE_F32, header.width, header.height));
            max_out = std::max(max_out, size);
        }
        max_out = std::max(max_out, rwkv_future_tensor::size(out_type, header.width, header.height));
        max_key = std::max(max_key, header.key_length);
    }

    // What the loader would refuse of the output is refused before a record
    // is written, by its own checks and in its words.
    {
        struct rwkv_model model;
        model.header = out_header;
        if (!rwkv_check_layer_count(out_header) || !rwkv_check_ffn_key_size(ffn_key_size) ||
            !rwkv_check_model(model, described_params, ffn_key_size)) {
            return false;
        }
        // and what a context over it refuses
        struct rwkv_instance   instance;
        struct rwkv_future_ctx graph;
        instance.model        = std::move(model);
        instance.ffn_key_size = ffn_key_size;
        if (!rwkv_check_graph_depth(instance, 1, graph)) {
            return false;
        }
    }

    RWKV_ENSURE_MSG(RWKV_E_FILE | RWKV_E_READ, fseeko(in_file.file, sizeof(struct rwkv_file_header), 0) == 0,
                    "Failed to seek in file");

    std::unique_ptr<uint8_t[]> scratch(max_in + max_out <= SIZE_MAX ? new (std::nothrow) uint8_t[max_in + max_out] : NULL);
    RWKV_ENSURE_MSG(RWKV_E_ALLOC, scratch.get(), "Failed to allocate buffer");
    uint8_t * data_area = scratch.get();
    uint8_t * out_area  = scratch.get() + max_in;

    size_t  orig_total = 0, new_total = 0;
    int64_t hist_all[16] = { 0 };
    std::string name;

    while ((uint64_t) ftello(in_file.file) < in_size) {
        RWKV_ENSURE_MSG(RWKV_E_PARAMS, rwkv_fread_tensor_header(in_file.file, header), "Failed to read tensor header");
        RWKV_ENSURE_MSG(RWKV_E_PARAMS, rwkv_fread_string(in_file.file, header.key_length, name),
                        "Failed to read tensor name");

        const enum ggml_type type = rwkv_type_to_ggml[header.data_type];
        rwkv_print("%*s - [%5d, %5d], type = %6s ", (int) max_key, name.c_str(), (int) header.width,
                   (int) header.height, rwkv_type_to_string[header.data_type]);

        const size_t orig_size = header.size();
        uint8_t *    data      = type == GGML_TYPE_F16 ? out_area : data_area;
        RWKV_ENSURE_MSG(RWKV_E_PARAMS, rwkv_fread_data(in_file.file, orig_size, data), "\nFailed to read tensor data of %s",
                        name.c_str());

        size_t new_size = orig_size;
        if (rwkv_quantized(header, name)) {
            // the quantizer takes rows of whole blocks, and counts in int
            const uint64_t n = (uint64_t) header.width * header.height;
            RWKV_ENSURE_MSG(RWKV_E_PARAMS | RWKV_E_DIMENSION,
                            header.width % ggml_blck_size(out_type) == 0 && n <= (uint64_t) INT_MAX,
                            "\nTensor %s of [%u, %u] cannot be quantized into %s (rows of whole blocks of %d)",
                            name.c_str(), header.width, header.height, rwkv_type_to_string[out_header.data_type],
                            (int) ggml_blck_size(out_type));

            rwkv_print("quantizing... ");
            if (type == GGML_TYPE_F16) {
                ggml_fp16_to_fp32_row((const ggml_fp16_t *) out_area, (float *) data_area, (int) n);
            }
            int64_t hist_cur[16] = { 0 };
            new_size = ggml_quantize_chunk(out_type, (const float *) data_area, out_area, 0, (int) n, hist_cur);
            header.data_type = rwkv_type_from_ggml[out_type];
            data             = out_area;

            rwkv_print("size = %8.2f MB -> %8.2f MB | hist: ", orig_size / MB, new_size / MB);
            for (int i = 0; i < 16; i++) {
                rwkv_print("%5.3f ", hist_cur[i] / (float) n);
                hist_all[i] += hist_cur[i];
            }
            rwkv_print("\n");
        } else {
            rwkv_print("size = %8.3f MB\n", orig_size / MB);
        }

        struct rwkv_tensor tensor = { header, name, data };
        RWKV_ENSURE_MSG(RWKV_E_WRITE, rwkv_fwrite_tensor(out_file, tensor), "Failed to write tensor %s to %s: %s",
                        name.c_str(), out_path, strerror(errno));
        orig_total += orig_size;
        new_total += new_size;
    }

    // a full disk may show only when the buffered bytes go out
    RWKV_ENSURE_MSG(RWKV_E_FILE | RWKV_E_WRITE, quantize_out_file_finish(*out_owner), "Failed to %s %s: %s",
                    out_owner->failed_step(), out_path, strerror(errno));

    // a file of no records has no sizes and no codes: its figures are 0
    rwkv_print("original size     = %8.2f MB\n", orig_total / MB);
    rwkv_print("quantized size    = %8.2f MB\n", new_total / MB);
    rwkv_print("compression ratio = %8.2f\n", new_total > 0 ? (double) (orig_total / (float) new_total) : 0.0);
    rwkv_print("hist: ");

    int64_t sum_all = 0;
    for (int64_t h : hist_all) {
        sum_all += h;
    }
    for (int64_t h : hist_all) {
        printf("%5.3f ", sum_all > 0 ? h / (float) sum_all : 0.0f);
    }
    rwkv_print("\n");

    return true;
}

} // namespace

bool rwkv_quantize_model_file(const char * in_path, const char * out_path, const char * type_name) {
    try {
        return rwkv_quantize(in_path, out_path, type_name);
    } catch (...) {
        // only the key's string can throw, and only when memory runs out
        global_last_error |= RWKV_E_ALLOC;
        return false;
    }
}
