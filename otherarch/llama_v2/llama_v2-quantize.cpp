// The LLaMA v2 model quantizer: rewrites a GGML-family LLaMA file of any
// version (one file or its parts) as one "ggjt" version 3 file whose 2-d
// "...weight" matrices are in a 4-, 5- or 8-bit block type of the unshuffled
// layout, one tensor at a time. The chunked threading is the one the other
// quantizers share (llama-quantize-impl.h), so the bytes do not depend on
// the thread count.

#include "llama_v2-context.h"
#include "llama_v2-loader.h"
#include "llama_v2-impl.h"

#include "ggml_v2-quants.h"
#include "llama-quantize-impl.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

static const char * const LLAMA_V2_QUANTIZE_FN = "llama_v2_model_quantize_internal";

static const uint32_t LLAMA_V2_MAGIC_GGJT = 0x67676a74u;

// The block type of a requested file type; throws for codes without one.
static enum ggml_v2_type llama_v2_quantized_type(int ftype) {
    switch (ftype) {
        case LLAMA_V2_FTYPE_MOSTLY_Q4_0:
            return GGML_V2_TYPE_Q4_0;
        case LLAMA_V2_FTYPE_MOSTLY_Q4_1:
            return GGML_V2_TYPE_Q4_1;
        case LLAMA_V2_FTYPE_MOSTLY_Q8_0:
            return GGML_V2_TYPE_Q8_0;
        case LLAMA_V2_FTYPE_MOSTLY_Q5_0:
            return GGML_V2_TYPE_Q5_0;
        case LLAMA_V2_FTYPE_MOSTLY_Q5_1:
            return GGML_V2_TYPE_Q5_1;
        case LLAMA_V2_FTYPE_MOSTLY_Q4_2:
        case LLAMA_V2_FTYPE_MOSTLY_Q4_3:
            // the unshuffled layout this quantizer writes has no such blocks
            throw std::runtime_error(format("invalid output file type %d (%s has no unshuffled block layout)\n", ftype,
                                            ftype == LLAMA_V2_FTYPE_MOSTLY_Q4_2 ? "q4_2" : "q4_3"));
        default:
            throw std::runtime_error(format("invalid output file type %d\n", ftype));
    }
}

static bool ends_with_weight(const std::string & name) {
    return name.size() >= 6 && name.compare(name.size() - 6, 6, "weight") == 0;
}

static void print_hist(const int64_t * hist, int64_t total) {
    for (int i = 0; i < 16; i++) {
        // a histogram of nothing prints zeros, not the quotients of 0 / 0
        printf("%5.3f ", total > 0 ? hist[i] / (float) total : 0.0f);
    }
}

static void llama_v2_model_quantize_internal(const std::string & fname_inp, const std::string & fname_out, int ftype,
                                             int nthread) {
    const enum ggml_v2_type quantized_type = llama_v2_quantized_type(ftype);

    if (nthread <= 0) {
        nthread = std::max(1, (int) std::thread::hardware_concurrency());
    }

    // half-precision conversions read the tables the library's first
    // context fills
    {
        struct ggml_v2_init_params tables = { 16, NULL, true };
        struct ggml_v2_context * ctx      = ggml_v2_init(tables);
        if (ctx) {
            ggml_v2_free(ctx);
        }
    }

    std::unique_ptr<llama_v2_model_loader> model_loader(new llama_v2_model_loader(fname_inp, /*use_mmap*/ false,
                                                                                  /*vocab_only*/ false));
    const llama_v2_file_loader & inp = *model_loader->file_loaders.at(0);
    // What the runtime would refuse to load is refused before the output is
    // made, in the loader's words. The output holds the blocks of the
    // unshuffled layout and is computed in it.
    llama_v2_check_hparams(inp.hparams);
    llama_v2_check_tensors(*model_loader, inp.hparams, /*unshuffled*/ true);

    // every part is read while the output is written
    for (size_t i = 0; i < model_loader->file_loaders.size(); i++) {
        llama_quantize_refuse_same_file(i == 0 ? fname_inp : fname_inp + "." + std::to_string(i), fname_out);
    }

    quantize_out_file fout(fname_out);
    fprintf(stderr, "llama: saving model to %s\n", fname_out.c_str());

    quantize_ggjt_writer writer(fout);

    writer.put_head(LLAMA_V2_MAGIC_GGJT, 3, inp.hparams, (uint32_t) ftype);

    if (inp.file_version == LLAMA_V2_FILE_VERSION_GGML) {
        fprintf(stderr, "llama: WARNING: input is an old file that doesn't have scores; will add dummy scores\n");
    }
    for (uint32_t i = 0; i < inp.hparams.n_vocab; i++) {
        const llama_v2_vocab::token_score & token_score = inp.vocab.id_to_token.at(i);
        writer.put_u32((uint32_t) token_score.tok.size());
        writer.put(token_score.tok.data(), token_score.tok.size());
        writer.put(&token_score.score, sizeof(token_score.score));
    }

    size_t total_size_org = 0;
    size_t total_size_new = 0;
    int64_t hist_all[16]  = { 0 };

    std::vector<std::thread> workers;
    workers.reserve(nthread);
    std::mutex mutex;

    const size_t n_tensors = model_loader->tensors_map.tensors.size();
    size_t idx             = 0;
    for (llama_v2_load_tensor & tensor : model_loader->tensors_map.tensors) {
        std::vector<uint8_t> read_data(tensor.size);
        tensor.data = read_data.data();
        model_loader->load_data_for(tensor);

        printf("[%4zu/%4zu] %36s - %16s, type = %6s, ", ++idx, n_tensors, tensor.name.c_str(),
               llama_v3_format_tensor_shape(tensor.ne).c_str(), ggml_v2_type_name(tensor.type));

        const bool quantize = ends_with_weight(tensor.name) && tensor.ne.size() == 2;

        enum ggml_v2_type new_type;
        const void * new_data;
        size_t new_size;
        std::vector<uint8_t> work;

        if (!quantize) {
            new_type = tensor.type;
            new_data = tensor.data;
            new_size = tensor.size;
            printf("size = %8.3f MB\n", tensor.size / 1024.0 / 1024.0);
        } else {
            new_type = quantized_type;

            const int64_t nelements = (int64_t) tensor.ne.at(0) * (int64_t) tensor.ne.at(1);
            // a block never straddles two rows: the reader refuses such a tensor
            llama_v2_check_rows(tensor.name, tensor.ne.at(0), new_type);

            std::vector<float> f32_conv_buf;
            const float * f32_data;
            if (tensor.type == GGML_V2_TYPE_F32) {
                f32_data = (const float *) tensor.data;
            } else if (tensor.type == GGML_V2_TYPE_F16) {
                f32_conv_buf.resize(nelements);
                const ggml_v2_fp16_t * src = (const ggml_v2_fp16_t *) tensor.data;
                for (int64_t i = 0; i < nelements; i++) {
                    f32_conv_buf[i] = ggml_v2_fp16_to_fp32(src[i]);
                }
                f32_data = f32_conv_buf.data();
            } else {
                throw std::runtime_error(
                    format("type %s unsupported for integer quantization", ggml_v2_type_name(tensor.type)));
            }

            printf("quantizing .. ");
            fflush(stdout);

            work.resize((size_t) nelements * sizeof(float));
            new_data = work.data();

            uint8_t * out                  = work.data();
            const size_t block_bytes       = ggml_v2_type_size(new_type);
            const int64_t block_values     = ggml_v2_blck_size(new_type);
            const llama_quantize_span_fn span = [new_type, f32_data, out, block_bytes, block_values](
                                                    int64_t first, int64_t n, int64_t * h) {
                // the span's place in the output is fixed by its first value
                uint8_t * dst = out + (size_t) (first / block_values) * block_bytes;
                return ggml_v2_quantize_chunk(new_type, f32_data + first, dst, 0, (int) n, h);
            };
            int64_t hist_cur[16] = { 0 };
            new_size = llama_quantize_chunks_with(span, nelements, nthread, hist_cur, workers, mutex);

            printf("size = %8.2f MB -> %8.2f MB | hist: ", tensor.size / 1024.0 / 1024.0, new_size / 1024.0 / 1024.0);
            for (int i = 0; i < 16; i++) {
                hist_all[i] += hist_cur[i];
            }
            print_hist(hist_cur, nelements);
            printf("\n");
        }
        total_size_org += tensor.size;
        total_size_new += new_size;

        writer.put_record_head(tensor.ne, tensor.name, (uint32_t) new_type);
        LLAMA_V2_ASSERT(new_size == llama_v2_calc_tensor_size(tensor.ne, new_type));
        writer.put(new_data, new_size);
        tensor.data = NULL;
    }

    printf("%s: model size  = %8.2f MB\n", LLAMA_V2_QUANTIZE_FN, total_size_org / 1024.0 / 1024.0);
    printf("%s: quant size  = %8.2f MB\n", LLAMA_V2_QUANTIZE_FN, total_size_new / 1024.0 / 1024.0);
    {
        int64_t sum_all = 0;
        for (int i = 0; i < 16; i++) {
            sum_all += hist_all[i];
        }
        printf("%s: hist: ", LLAMA_V2_QUANTIZE_FN);
        print_hist(hist_all, sum_all);
        printf("\n");
    }

    // a full disk may show only when the buffered bytes go out: the close
    // is checked, and only a whole file takes the output's place
    fout.close();
}

int llama_v2_model_quantize(const char * fname_inp, const char * fname_out, enum llama_v2_ftype ftype, int nthread) {
    try {
        if (fname_inp == NULL || fname_out == NULL) {
            throw std::runtime_error("missing input or output path");
        }
        llama_quantize_refuse_empty_output(fname_out);
        llama_v2_model_quantize_internal(fname_inp, fname_out, (int) ftype, nthread);
        return 0;
    } catch (const std::exception & err) {
        fprintf(stderr, "%s: failed to quantize: %s\n", "llama_v2_model_quantize", err.what());
    }
    return 1;
}
