// GPT-NeoX loader of the current library (FileFormat 405 and 406).

#include "neox-impl.h"

#include "ggml-cuda.h"
#include "gpt-file.h"
#include "gpt-offload.h"
#include "gpt-records.h"

#include <algorithm>
#include <cstdio>

// The context size: every tensor at its exact byte size plus an allowance
// for the object records, summed in double precision with each partial sum
// cut to whole bytes.
static size_t neox_ctx_size(const gpt_neox_hparams & hp, ggml_type wtype) {
    // For quantized weights the bytes per value are fractional: a Q4_0 block packs 32 values into
    // 18 bytes, so s is 0.5625. That is why the sizes are worked out in floating point.
    const double  s  = ggml_type_sizef(wtype);
    const double  f  = ggml_type_sizef(GGML_TYPE_F32);
    const double  h  = ggml_type_sizef(GGML_TYPE_F16);
    const double  e  = hp.n_embd, v = hp.n_vocab, l = hp.n_layer, c = hp.n_ctx;
    // The first term covers the final norm's two vectors, the second wte and lm_head, the last
    // memory_k and memory_v; those between are the twelve tensors of each layer. With 16 layers,
    // n_ctx 4096 and n_embd 4096 the last term alone is 2 * 4096 * 16 * 4096 * 2 bytes, or 1 GiB.
    const double terms[] = {
        2 * e * f,
        2 * e * v * s,
        l * 4 * e * f, l * 3 * e * e * s, l * 3 * e * f, l * e * e * s, l * e * f,
        l * 4 * e * e * s, l * 4 * e * f, l * 4 * e * e * s, l * e * f,
        2 * c * l * e * h,
    };
    size_t size = 0;
    for (double t : terms) {
        size = (size_t) ((double) size + t);
    }
    // Six tensors sit outside the layers and a layer has twelve, so counting 16 a layer leaves
    // spare room. For 16 layers this adds 262 * 1024 = 268288 bytes.
    return size + (size_t) (6 + 16 * (int64_t) hp.n_layer) * 1024;
}

// The steps follow the order of the file: eight header words, the vocabulary, then the tensor
// records. Each part is checked before the next depends on it, and the context is created only
// once the sizes are known to be plausible.
ModelLoadOutcome gpt_neox_model_load(const std::string & fname, gpt_neox_model & model, gpt_vocab & vocab,
                                     FileFormat file_format, int gpu_layers) {
    (void) file_format; // 405 and 406 load alike
    const char * func = "gpt_neox_model_load";
    gpt_file file;
    if (!gpt_open_model_file(file, func, fname)) {
        return MODEL_LOAD_FAILED;
    }

    gpt_neox_hparams & hp = model.hparams;
    // Saved now because the header read below overwrites hp.n_ctx with the file's value.
    const int32_t caller_n_ctx = hp.n_ctx;
    // Fills n_vocab to ftype in one read, so these eight fields must stay adjacent and in this
    // order. The rope fields come after them and keep the caller's values.
    if (!gpt_read_hparam_words(file, func, fname, &hp.n_vocab, 8)) {
        return MODEL_LOAD_FAILED;
    }
    gpt_print_hparam(func, "n_vocab", hp.n_vocab);
    gpt_print_n_ctx_pair(func, hp.n_ctx, caller_n_ctx);
    const int32_t code = gpt_neox_print_hparams_tail(func, hp);
    // Has to precede the size computation, since the key and value memory is sized by the result:
    // a file with 2048 and a caller with 4096 give 4096.
    hp.n_ctx = std::max(hp.n_ctx, caller_n_ctx);
    hp.ftype = code;
    if (!gpt_check_hparams(func, fname, hp.n_vocab, hp.n_ctx, hp.n_embd, hp.n_head, hp.n_layer, hp.n_rot)) {
        return MODEL_LOAD_FAILED;
    }
    // the check above takes a negative n_rot for "none"; the rotation needs one
    if (hp.n_rot < 0) {
        fprintf(stderr, "%s: invalid model file '%s' (bad hyper-parameters: n_rot %d)\n", func, fname.c_str(), hp.n_rot);
        return MODEL_LOAD_FAILED;
    }

    if (!gpt_read_vocab(file, func, fname, vocab, hp.n_vocab, false)) {
        return MODEL_LOAD_FAILED;
    }

    // a code outside the numbering is no value of the enumeration: it is not converted
    const ggml_type wtype = hp.ftype >= 0 && hp.ftype <= GGML_FTYPE_MOSTLY_IQ2_XXS
                                ? ggml_ftype_to_ggml_type((ggml_ftype) hp.ftype)
                                : GGML_TYPE_COUNT;
    // Catches both a code outside the numbering and one inside it for which the library has no
    // single weight type.
    if (wtype == GGML_TYPE_COUNT) {
        fprintf(stderr, "%s: invalid model file '%s' (bad ftype value %d)\n", func, fname.c_str(), hp.ftype);
        return MODEL_LOAD_FAILED;
    }
    // Nothing is sized before the tensor library can make the weights and
    // the file could hold them.
    if (!gpt_neox_check_file_room(func, fname, hp, ggml_blck_size(wtype), gpt_policy_neox.codes, file.left())) {
        return MODEL_LOAD_FAILED;
    }

    const size_t ctx_size = neox_ctx_size(hp, wtype);
    printf("%s: ggml ctx size = %6.2f MB\n", func, ctx_size / (1024.0 * 1024.0));
    // With no buffer passed in, the library allocates the pool itself; the final false makes
    // tensor data live in that pool too.
    struct ggml_init_params params = { ctx_size, nullptr, false };
    model.ctx = ggml_init(params);
    if (model.ctx == nullptr) {
        gpt_report_context_failure(func, "ggml_init", ctx_size);
        return MODEL_LOAD_FAILED;
    }
    ggml_context * ctx = model.ctx;

    // The callback decides type and shape for each tensor: weight matrices take the file's type,
    // the others F32, and ne1 == 0 asks for a vector. If a creation fails, made is false and the
    // memory tensors below are skipped, so one message covers both cases.
    const bool made = gpt_neox_make_tensors<gpt_neox_model, ggml_tensor>(
        model, [&](bool weight, int64_t ne0, int64_t ne1) {
            const ggml_type t = weight ? wtype : GGML_TYPE_F32;
            return ne1 == 0 ? ggml_new_tensor_1d(ctx, t, ne0) : ggml_new_tensor_2d(ctx, t, ne0, ne1);
        });
    // Widened before multiplying: 16 layers of 4096 positions are 65536, and times n_embd 4096
    // already 268435456 elements, close enough to the int32 limit for a larger model to pass it.
    const int64_t n_mem      = (int64_t) hp.n_layer * hp.n_ctx;
    const int64_t n_elements = (int64_t) hp.n_embd * n_mem;
    model.memory_k = made ? ggml_new_tensor_1d(ctx, GGML_TYPE_F16, n_elements) : nullptr;
    model.memory_v = made ? ggml_new_tensor_1d(ctx, GGML_TYPE_F16, n_elements) : nullptr;
    if (model.memory_k == nullptr || model.memory_v == nullptr) {
        fprintf(stderr, "%s: the tensors do not fit the context\n", func);
        return MODEL_LOAD_FAILED;
    }
    printf("%s: memory_size = %8.2f MB, n_mem = %ld\n", func,
           (ggml_nbytes(model.memory_k) + ggml_nbytes(model.memory_v)) / 1024.0 / 1024.0, (long) n_mem);

    const ModelLoadOutcome records = gpt_read_tensor_records(file, fname, model.tensors, gpt_policy_neox);
    file.close();
    // The context is released and its pointer cleared so that the same record can be handed to
    // another attempt. The tensor pointers left in the record refer to freed memory until a new
    // load replaces them.
    if (records == MODEL_LOAD_RETRY) {
        ggml_free(model.ctx);
        model.ctx = nullptr;
        return MODEL_LOAD_RETRY;
    }
    if (records != MODEL_LOAD_OK) {
        return MODEL_LOAD_FAILED;
    }

    // Offloading comes last because it needs the weights already read. A missing GPU is reported
    // but does not fail the load.
    if (gpu_layers > 0) {
        if (!ggml_cublas_loaded()) {
            fprintf(stderr, "%s: [CUDA] no usable GPU: all %d layers stay on the CPU\n", func, hp.n_layer);
        } else {
            // A request beyond the model's depth is clipped: 40 layers asked of a 16-layer model
            // give 16.
            const int n_gpu = std::min(gpu_layers, hp.n_layer);
            gpt_offload_layers(func, model.layers, n_gpu,
                               { &gpt_neox_layer::c_attn_attn_w, &gpt_neox_layer::c_attn_proj_w,
                                 &gpt_neox_layer::c_mlp_fc_w, &gpt_neox_layer::c_mlp_proj_w });
        }
    }
    return MODEL_LOAD_OK;
}
