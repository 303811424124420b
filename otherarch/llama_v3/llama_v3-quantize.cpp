// The LLaMA v3 model quantizer: rewrites a GGML-family LLaMA file of any
// version as "ggjt" version 3 with its matrices in a chosen block type (with
// the per-tensor exceptions of the k-quant mixes), one tensor at a time.

#include "llama_v3.h"
#include "llama_v3-impl.h"
#include "llama_v3-loader.h"
#include "llama_v3-model.h"
#include "llama_v3-util.h"

#include "llama-quantize-impl.h"
#include "llama-quantize.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

// Turns one model file into another in a single pass. llama_v3_model_quantize reports failures as
// a return code, while the internal function checks the input, opens the output, writes header and
// vocabulary, then reads, converts and writes one tensor after another. For a tensor that is to
// change, llama_v3_quantize_tensor_type picks the target from file type, name and shape, and
// llama_v3_convert_tensor_internal supplies 32-bit floats where the input holds another type. Two
// counters run through the loop, so tensors must be taken one at a time and in order.
static const char * const LLAMA_V3_QUANTIZE_FN = "llama_v3_model_quantize_internal";

// Both dimensions of a matrix are tested against this before a k-quant type is given. A width of
// 4096 passes (16 x 256); a vocabulary of 32001 does not, since it leaves a remainder of 1.
static const uint32_t LLAMA_V3_K_BLOCK = 256;

static bool llama_v3_is_k_quant(enum ggml_type type) {
    return type == GGML_TYPE_Q2_K || type == GGML_TYPE_Q3_K || type == GGML_TYPE_Q4_K || type == GGML_TYPE_Q5_K ||
           type == GGML_TYPE_Q6_K;
}

// The tensor type most matrices of a file type get; throws for codes without one.
static enum ggml_type llama_v3_base_type(enum llama_v3_ftype ftype) {
    switch (ftype) {
        case LLAMA_V3_FTYPE_ALL_F32:       return GGML_TYPE_F32;
        case LLAMA_V3_FTYPE_MOSTLY_F16:    return GGML_TYPE_F16;
        case LLAMA_V3_FTYPE_MOSTLY_Q4_0:   return GGML_TYPE_Q4_0;
        case LLAMA_V3_FTYPE_MOSTLY_Q4_1:   return GGML_TYPE_Q4_1;
        case LLAMA_V3_FTYPE_MOSTLY_Q5_0:   return GGML_TYPE_Q5_0;
        case LLAMA_V3_FTYPE_MOSTLY_Q5_1:   return GGML_TYPE_Q5_1;
        case LLAMA_V3_FTYPE_MOSTLY_Q8_0:   return GGML_TYPE_Q8_0;
        case LLAMA_V3_FTYPE_MOSTLY_Q2_K:   return GGML_TYPE_Q2_K;
        // The S, M and L mixes share one base type. They differ only in the exceptions that
        // llama_v3_quantize_tensor_type makes by tensor name, so that function needs the file type
        // as well as the base.
        case LLAMA_V3_FTYPE_MOSTLY_Q3_K_S:
        case LLAMA_V3_FTYPE_MOSTLY_Q3_K_M:
        case LLAMA_V3_FTYPE_MOSTLY_Q3_K_L: return GGML_TYPE_Q3_K;
        case LLAMA_V3_FTYPE_MOSTLY_Q4_K_S:
        case LLAMA_V3_FTYPE_MOSTLY_Q4_K_M: return GGML_TYPE_Q4_K;
        case LLAMA_V3_FTYPE_MOSTLY_Q5_K_S:
        case LLAMA_V3_FTYPE_MOSTLY_Q5_K_M: return GGML_TYPE_Q5_K;
        case LLAMA_V3_FTYPE_MOSTLY_Q6_K:   return GGML_TYPE_Q6_K;
        // The caller asks for the base type before it opens anything, so an unknown code ends the
        // run with the output path untouched.
        default:
            throw std::runtime_error(format("invalid output file type %d\n", (int) ftype));
    }
}

static bool has(const std::string & name, const char * part) {
    return name.find(part) != std::string::npos;
}

// The type of one matrix that is to be quantized; advances the counter of
// the value and second feed-forward matrices.
static enum ggml_type llama_v3_quantize_tensor_type(enum ggml_type base, enum llama_v3_ftype ftype,
                                                    const llama_v3_load_tensor & tensor, int & i_wv, int n_wv,
                                                    int & i_w2, int n_w2) {
    const std::string & name = tensor.name;
    // Both dimensions are read with at(), so the tensor must have two of them; the caller sends
    // only 2-d tensors here.
    const uint32_t      ne0  = tensor.ne.at(0);
    const uint32_t      ne1  = tensor.ne.at(1);

    enum ggml_type type = base;
    // The output matrix gets Q6_K whatever the base type is, even for a plain Q4_0 file, as long
    // as both dimensions divide by 256. With 4096 x 32000 it becomes Q6_K (32000 = 125 x 256);
    // with 4096 x 32001 it keeps the base type for now.
    if (name == "output.weight") {
        if (ne0 % LLAMA_V3_K_BLOCK == 0 && ne1 % LLAMA_V3_K_BLOCK == 0) {
            type = GGML_TYPE_Q6_K;
        }
    } else if (has(name, "attention.wv.weight") || has(name, "feed_forward.w2.weight")) {
        const bool wv = has(name, "attention.wv.weight");
        // A reference to the caller's counter, so that the increment below lasts from one tensor
        // to the next. The value matrices and the w2 matrices are counted apart.
        int &      i  = wv ? i_wv : i_w2;
        const int  n  = wv ? n_wv : n_w2;
        if (ftype == LLAMA_V3_FTYPE_MOSTLY_Q2_K || ftype == LLAMA_V3_FTYPE_MOSTLY_Q3_K_M) {
            type = GGML_TYPE_Q4_K;
        } else if (ftype == LLAMA_V3_FTYPE_MOSTLY_Q3_K_L) {
            type = GGML_TYPE_Q5_K;
        } else if ((ftype == LLAMA_V3_FTYPE_MOSTLY_Q4_K_M || ftype == LLAMA_V3_FTYPE_MOSTLY_Q5_K_M) &&
                   llama_quantize_is_sensitive(i, n)) {
            // Only the M mixes of Q4_K and Q5_K come here, and only for some layers: the choice
            // rests on the matrix's position i, counted from 0, among the n of its kind. The other
            // layers keep the base type.
            type = GGML_TYPE_Q6_K;
        }
        // Advances whether or not the type was changed, and only after the position was used.
        // Moving it up or into one of the branches would shift the choice of layers.
        ++i;
    } else if (has(name, "attention.wo.weight")) {
        if (ftype == LLAMA_V3_FTYPE_MOSTLY_Q2_K || ftype == LLAMA_V3_FTYPE_MOSTLY_Q3_K_M) {
            type = GGML_TYPE_Q4_K;
        } else if (ftype == LLAMA_V3_FTYPE_MOSTLY_Q3_K_L) {
            type = GGML_TYPE_Q5_K;
        }
    }

    // The test is on the base type, not on the type chosen above, so a Q4_0 or Q8_0 file passes by
    // it. For a k-quant file of 4096 x 32001 matrices, the output matrix falls back to F16 and the
    // token embeddings to Q4_0, whose blocks need no multiple of 256. Any other matrix with such a
    // shape ends the run.
    if (llama_v3_is_k_quant(base) && (ne0 % LLAMA_V3_K_BLOCK != 0 || ne1 % LLAMA_V3_K_BLOCK != 0)) {
        LLAMA_V3_LOG_WARN("\n\nTensor sizes %d x %d are not divisible by %d, required for k-quants.\n", (int) ne0,
                          (int) ne1, (int) LLAMA_V3_K_BLOCK);
        if (name == "output.weight") {
            type = GGML_TYPE_F16;
            LLAMA_V3_LOG_WARN("F16 will be used for this tensor instead.\n");
        } else if (name == "tok_embeddings.weight") {
            type = GGML_TYPE_Q4_0;
            LLAMA_V3_LOG_WARN("Q4_0 will be used for this tensor instead.\n");
        } else {
            throw std::runtime_error("Unsupported tensor size encountered\n");
        }
    }

    // a block never straddles two rows: the reader refuses such a tensor
    llama_v3_check_rows(name, ne0, type);
    return type;
}

// The record's values as 32-bit floats in output (grown to fit), on nthread
// threads when there are two or more.
static void llama_v3_convert_tensor_internal(const llama_v3_load_tensor & tensor, llama_v3_buffer & output,
                                      const int64_t nelements, const int nthread) {
    // The buffer is only ever enlarged, so its size can exceed what this tensor needs; nelements,
    // not output.size, says how many floats are valid afterwards.
    if (output.size < (size_t) nelements * sizeof(float)) {
        output.resize((size_t) nelements * sizeof(float));
    }
    float * f32_output = (float *) output.addr;

    const enum ggml_type type = tensor.type;
    ggml_type_traits_t   qtype = {};
    // For F16 the traits stay zeroed, because the lambda below calls the half-precision routine
    // instead. F32 input is refused here; the caller uses such data in place and does not call
    // this function for it.
    if (ggml_is_quantized(type)) {
        qtype = ggml_internal_get_type_traits(type);
        if (qtype.to_float == NULL) {
            throw std::runtime_error(format("type %s unsupported for integer quantization: no dequantization available",
                                            ggml_type_name(type)));
        }
    } else if (type != GGML_TYPE_F16) {
        throw std::runtime_error(format("cannot dequantize/convert tensor type %s", ggml_type_name(type)));
    }

    // the row functions count in int: long tensors go in pieces of whole blocks
    const auto convert = [type, qtype](const uint8_t * in, float * out, int64_t n) {
        const int64_t blck  = type == GGML_TYPE_F16 ? 1 : ggml_blck_size(type);
        const size_t  bsize = ggml_type_size(type);
        // The largest multiple of 1024 that an int can hold: 2147483647 / 1024 gives 2097151,
        // times 1024 is 2147482624. Since 1024 is a multiple of the block lengths 32 and 256, each
        // new piece starts on a block boundary and the division done / blck below is exact.
        const int64_t piece = (INT32_MAX / 1024) * 1024;
        for (int64_t done = 0; done < n;) {
            const int64_t k = std::min(piece, n - done);
            const uint8_t * src = in + (size_t) (done / blck) * bsize;
            if (type == GGML_TYPE_F16) {
                ggml_fp16_to_fp32_row((const ggml_fp16_t *) src, out + done, (int) k);
            } else {
                qtype.to_float(src, out + done, (int) k);
            }
            done += k;
        }
    };

    // With fewer than two threads the work stays on the calling thread, and no split has to be
    // worked out.
    if (nthread < 2) {
        convert(tensor.data, f32_output, nelements);
        return;
    }

    const int64_t block_size       = type == GGML_TYPE_F16 ? 1 : ggml_blck_size(type);
    const size_t  block_size_bytes = ggml_type_size(type);

    // The split below hands out whole blocks, so a remainder would be dropped from the end of the
    // tensor.
    LLAMA_V3_ASSERT(nelements % block_size == 0);
    const int64_t nblocks           = nelements / block_size;
    // The division rounds down and the last thread takes the rest: 1000 blocks on 3 threads give
    // 333, 333 and 334. With 5 blocks on 8 threads the share is 0, so seven threads have nothing
    // to do and the last converts all 5.
    const int64_t blocks_per_thread = nblocks / nthread;
    const int64_t spare_blocks      = nblocks - blocks_per_thread * nthread;

    std::vector<std::thread> workers;
    workers.reserve(nthread);
    size_t  in_buff_offs = 0;
    int64_t out_buff_offs = 0;
    try {
        for (int tnum = 0; tnum < nthread; tnum++) {
            const int64_t thr_blocks = blocks_per_thread + (tnum == nthread - 1 ? spare_blocks : 0);
            const int64_t thr_elems  = thr_blocks * block_size;
            // Input advances in bytes and output in floats. The ranges do not overlap, so the
            // workers need no lock.
            workers.emplace_back(convert, tensor.data + in_buff_offs, f32_output + out_buff_offs, thr_elems);
            in_buff_offs  += (size_t) thr_blocks * block_size_bytes;
            out_buff_offs += thr_elems;
        }
    } catch (...) {
        // Starting a thread can fail after others are already running. Destroying a joinable
        // std::thread ends the program, and the running ones still use the caller's buffers, so
        // they are joined before the exception goes on.
        llama_quantize_join_all(workers);
        throw;
    }
    llama_quantize_join_all(workers);
}

// The query heads per key/value head that the load needs for this file: the
// width of the first layer's key matrix against n_embd (1 when that says
// nothing). The load takes it as an option; the header does not carry it.
static int llama_v3_file_gqa(const llama_v3_model_loader & ml) {
    const uint32_t n_embd = ml.file_loader->hparams.n_embd;
    const auto     it     = ml.tensors_map.index_by_name.find("layers.0.attention.wk.weight");
    if (it == ml.tensors_map.index_by_name.end()) {
        return 1;
    }
    const std::vector<uint32_t> & ne = ml.tensors_map.tensors.at(it->second).ne;
    // The zero test has to come before the remainder, which would otherwise divide by zero. A key
    // width of 1024 against an n_embd of 8192 gives 8; equal widths give 1. A width that does not
    // divide n_embd also falls back to 1.
    if (ne.size() != 2 || ne[1] == 0 || ne[1] > n_embd || n_embd % ne[1] != 0 || n_embd / ne[1] > (uint32_t) INT32_MAX) {
        return 1;
    }
    return (int) (n_embd / ne[1]);
}

// Runs the whole conversion and throws on any failure. The order matters: file type, paths, header
// and tensor shapes are all checked before the output is opened.
static void llama_v3_model_quantize_internal(const std::string & fname_inp, const std::string & fname_out,
                                             const llama_v3_model_quantize_params * params) {
    const enum llama_v3_ftype ftype      = params->ftype;
    const enum ggml_type      quantized_type = llama_v3_base_type(ftype);

    int nthread = params->n_threads;
    if (nthread <= 0) {
        // hardware_concurrency may return 0 when the count is unknown, so the result is raised to
        // at least 1.
        nthread = (int) std::thread::hardware_concurrency();
        nthread = std::max(nthread, 1);
    }

    // half-precision conversions read the tables the library's first
    // context fills
    {
        // A tiny context without tensor storage is enough, because only the side effect of
        // creating it is wanted; it is freed at once.
        struct ggml_init_params tables = { 1024, NULL, true };
        struct ggml_context *   ctx    = ggml_init(tables);
        if (ctx == NULL) {
            throw std::runtime_error("ggml_init() failed");
        }
        ggml_free(ctx);
    }

    // Input tensors are still being read while earlier ones are written out, so both paths must
    // not lead to one file.
    llama_quantize_refuse_same_file(fname_inp, fname_out);

    std::unique_ptr<llama_v3_model_loader> model_loader(new llama_v3_model_loader(fname_inp, /*map_file*/ false));
    const llama_v3_file_loader & inp = *model_loader->file_loader;

    // What the runtime would refuse to load is refused before the output is
    // made, by the load's own checks and in its words: the output has the
    // input's header and shapes. The first part of a model split over several
    // files is one of them (its matrices are slices), and so nothing replaces
    // another part either.
    {
        // The checks work on a copy, because settling fills in values for the load. The header
        // written below takes the input's own hyper-parameters.
        llama_v3_hparams hparams = inp.hparams;
        enum e_model3    type;
        const uint32_t   n_ff = llama_v3_settle_hparams(hparams, type, llama_v3_file_gqa(*model_loader), false);
        llama_v3_check_tensors(*model_loader, hparams, n_ff);
    }

    quantize_out_file fout(fname_out);
    LLAMA_V3_LOG_INFO("llama: saving model to %s\n", fname_out.c_str());

    quantize_ggjt_writer writer(fout);

    writer.put_head(LLAMA_V3_FILE_MAGIC_GGJT, LLAMA_V3_FILE_VERSION_GGJT_LAST, inp.hparams, (uint32_t) ftype);

    if (inp.file_version == LLAMA_V3_FILE_VERSION_GGML) {
        LLAMA_V3_LOG_WARN("llama: WARNING: input is an old file that doesn't have scores; will add dummy scores\n");
    }
    for (uint32_t i = 0; i < inp.hparams.n_vocab; i++) {
        // Each vocabulary entry is the text length, the text without a terminator, and the score.
        // The length has to come first, or a reader could not tell where the text ends.
        const llama_v3_vocab::token_score & token_score = inp.vocab.id_to_token.at(i);
        writer.put_u32((uint32_t) token_score.text.size());
        writer.put(token_score.text.data(), token_score.text.size());
        writer.put(&token_score.score, sizeof(token_score.score));
    }

    // The totals need a pass of their own, since the choice for the first value matrix already
    // depends on how many there are. The name tests match those in llama_v3_quantize_tensor_type.
    int n_attention_wv    = 0;
    int n_feed_forward_w2 = 0;
    for (const llama_v3_load_tensor & tensor : model_loader->tensors_map.tensors) {
        if (has(tensor.name, "attention.wv.weight")) {
            ++n_attention_wv;
        } else if (has(tensor.name, "feed_forward.w2.weight")) {
            ++n_feed_forward_w2;
        }
    }
    int i_attention_wv    = 0;
    int i_feed_forward_w2 = 0;

    size_t  total_size_org = 0;
    size_t  total_size_new = 0;
    int64_t hist_all[16]   = { 0 };

    std::vector<std::thread> workers;
    workers.reserve(nthread);
    std::mutex mutex;

    const size_t n_records = model_loader->tensors_map.tensors.size();
    size_t       idx       = 0;
    for (llama_v3_load_tensor & tensor : model_loader->tensors_map.tensors) {
        // Lives for one turn of the loop, so only one input tensor's data is held at a time.
        // tensor.data has to point at it before read_tensor_data is called.
        llama_v3_buffer read_data;
        read_data.resize(tensor.size);
        tensor.data = read_data.addr;
        model_loader->read_tensor_data(tensor);

        LLAMA_V3_LOG_INFO("[%4zu/%4zu] %36s - %16s, type = %6s, ", ++idx, n_records, tensor.name.c_str(),
                          llama_v3_format_tensor_shape(tensor.ne).c_str(), ggml_type_name(tensor.type));

        // only 2-d matrices whose names end in "weight"
        bool quantize = tensor.name.size() >= 6 &&
                        tensor.name.compare(tensor.name.size() - 6, 6, "weight") == 0;
        quantize &= tensor.ne.size() == 2;
        quantize &= params->quantize_output || tensor.name != "output.weight";
        // Compares with the base type, not with what the mix would choose: in a Q4_K_M run a
        // matrix that is already Q4_K is copied as it is.
        quantize &= quantized_type != tensor.type;

        enum ggml_type  new_type;
        const void *    new_data;
        size_t          new_size;
        llama_v3_buffer work;

        // Copied tensors keep type and bytes, and new_data points straight into read_data.
        // One-dimensional tensors come this way.
        if (!quantize) {
            new_type = tensor.type;
            new_data = tensor.data;
            new_size = tensor.size;
            LLAMA_V3_LOG_INFO("size = %8.3f MB\n", tensor.size / 1024.0 / 1024.0);
        } else {
            new_type = llama_v3_quantize_tensor_type(quantized_type, ftype, tensor, i_attention_wv, n_attention_wv,
                                                     i_feed_forward_w2, n_feed_forward_w2);

            // Widened before multiplying, because two 32-bit dimensions can overflow their
            // product: 65536 x 65536 would wrap to 0.
            const int64_t   nelements = (int64_t) tensor.ne.at(0) * (int64_t) tensor.ne.at(1);
            const float *   f32_data;
            llama_v3_buffer f32_conv_buf;

            // Three cases: F32 data is used where it lies, already quantized data is refused
            // unless requantize_allowed is set, and the rest is converted into f32_conv_buf, which
            // must outlive the quantization below.
            if (tensor.type == GGML_TYPE_F32) {
                f32_data = (const float *) tensor.data;
            } else if (ggml_is_quantized(tensor.type) && !params->requantize_allowed) {
                throw std::runtime_error(format("requantizing from type %s is disabled", ggml_type_name(tensor.type)));
            } else {
                llama_v3_convert_tensor_internal(tensor, f32_conv_buf, nelements, nthread);
                f32_data = (const float *) f32_conv_buf.addr;
            }

            LLAMA_V3_LOG_INFO("quantizing to %s .. ", ggml_type_name(new_type));
            fflush(stdout);

            // Four bytes per value is an upper bound, since no target type takes more room than
            // F32. Only the first new_size bytes are meaningful afterwards.
            work.resize((size_t) nelements * sizeof(float));
            new_data = work.addr;

            int64_t hist_cur[16] = { 0 };
            new_size = llama_quantize_chunks(new_type, f32_data, work.addr, nelements, nthread, hist_cur, workers,
                                             mutex);

            LLAMA_V3_LOG_INFO("size = %8.2f MB -> %8.2f MB | hist: ", tensor.size / 1024.0 / 1024.0,
                              new_size / 1024.0 / 1024.0);
            int64_t tot_count = 0;
            for (size_t i = 0; i < 16; i++) {
                hist_all[i] += hist_cur[i];
                tot_count += hist_cur[i];
            }
            // Types that report no histogram leave all 16 buckets at 0, and then no shares are
            // printed.
            if (tot_count > 0) {
                for (size_t i = 0; i < 16; i++) {
                    LLAMA_V3_LOG_INFO("%5.3f ", hist_cur[i] / float(nelements));
                }
            }
            LLAMA_V3_LOG_INFO("\n");
        }
        total_size_org += tensor.size;
        total_size_new += new_size;

        // the record, laid out as the reader expects it
        switch (new_type) {
            case GGML_TYPE_F32:
            case GGML_TYPE_F16:
            case GGML_TYPE_Q4_0:
            case GGML_TYPE_Q4_1:
            case GGML_TYPE_Q5_0:
            case GGML_TYPE_Q5_1:
            case GGML_TYPE_Q8_0:
            case GGML_TYPE_Q2_K:
            case GGML_TYPE_Q3_K:
            case GGML_TYPE_Q4_K:
            case GGML_TYPE_Q5_K:
            case GGML_TYPE_Q6_K:
                break;
            default:
                LLAMA_V3_ASSERT(false);
        }
        writer.put_record_head(tensor.ne, tensor.name, (uint32_t) new_type);
        // The record head is given shape, name and type but no byte count. The data must therefore
        // be exactly as long as those imply, or each later record would be looked for at the wrong
        // place.
        LLAMA_V3_ASSERT(new_size == llama_v3_calc_tensor_size(tensor.ne, new_type));
        writer.put(new_data, new_size);
        // read_data is freed at the end of this turn, so the pointer is cleared rather than left
        // dangling in the tensor list.
        tensor.data = NULL;
    }

    LLAMA_V3_LOG_INFO("%s: model size  = %8.2f MB\n", LLAMA_V3_QUANTIZE_FN, total_size_org / 1024.0 / 1024.0);
    LLAMA_V3_LOG_INFO("%s: quant size  = %8.2f MB\n", LLAMA_V3_QUANTIZE_FN, total_size_new / 1024.0 / 1024.0);

    {
        int64_t sum_all = 0;
        for (size_t i = 0; i < 16; i++) {
            sum_all += hist_all[i];
        }
        // The sum stays 0 when every tensor was copied; the test also keeps the division below
        // from running on 0.
        if (sum_all > 0) {
            LLAMA_V3_LOG_INFO("%s: hist: ", LLAMA_V3_QUANTIZE_FN);
            for (size_t i = 0; i < 16; i++) {
                LLAMA_V3_LOG_INFO("%5.3f ", hist_all[i] / float(sum_all));
            }
            LLAMA_V3_LOG_INFO("\n");
        }
    }

    // Reached only after all records are written; an exception on the way leaves the function
    // without this call.
    fout.close();
}

// The values are matched to the fields by position, so they have to follow the order of the
// struct's declaration. A thread count of 0 means that the hardware decides.
struct llama_v3_model_quantize_params llama_v3_model_quantize_default_params(void) {
    struct llama_v3_model_quantize_params result = {
        /*.n_threads          =*/ 0,
        /*.ftype              =*/ LLAMA_V3_FTYPE_MOSTLY_Q5_1,
        /*.requantize_allowed =*/ false,
        /*.quantize_output    =*/ true,
    };
    return result;
}

// Returns 0 on success and 1 on failure. Exceptions end here as a log line, so none reaches a C
// caller.
int llama_v3_model_quantize(const char * fname_inp, const char * fname_out,
                            const llama_v3_model_quantize_params * params) {
    try {
        // Tested before the paths become std::string arguments, since building a string from a
        // null pointer is undefined.
        if (fname_inp == NULL || fname_out == NULL || params == NULL) {
            throw std::runtime_error("missing input path, output path or options");
        }
        llama_quantize_refuse_empty_output(fname_out);
        llama_v3_model_quantize_internal(fname_inp, fname_out, params);
        return 0;
    } catch (const std::exception & err) {
        LLAMA_V3_LOG_ERROR("%s: failed to quantize: %s\n", "llama_v3_model_quantize", err.what());
    } catch (...) {
        LLAMA_V3_LOG_ERROR("%s: failed to quantize: %s\n", "llama_v3_model_quantize", "unknown error");
    }
    return 1;
}
