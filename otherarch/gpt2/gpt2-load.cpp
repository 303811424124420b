// Loading a current-generation GPT-2 file: the container through the shared
// reader and record loop, the chat markers, the output-matrix fallback and the
// GPU offload of the first layers' matrices.

#include "ggml-cuda.h"
#include "gpt-file.h"
#include "gpt-records.h"
#include "gpt2-impl.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

// The weight codes of the current generation.
static bool gpt2_weight_type(int32_t code, enum ggml_type * type) {
    switch (code) {
        case 0: case 1: case 2: case 3: case 7: case 8: case 9:
        case 10: case 11: case 12: case 13: case 14: case 15:
            *type = ggml_ftype_to_ggml_type((enum ggml_ftype) code);
            return true;
        default:
            return false;
    }
}

static void gpt2_offload(gpt2_model & model, int gpu_layers, const char * func) {
    if (gpu_layers <= 0) {
        return;
    }
    const int n = std::min(gpu_layers, model.hparams.n_layer);
    if (!ggml_cublas_loaded()) {
        fprintf(stderr, "%s: [CUDA] no CUDA device: the %d layers stay on the CPU\n", func, n);
        return;
    }
    fprintf(stderr, "%s: [CUDA] offloading %d layers to GPU\n", func, n);
    size_t vram_total = 0;
    for (int i = 0; i < n; ++i) {
        const gpt2_layer & layer = model.layers[i];
        struct ggml_tensor * const matrices[] = {layer.c_attn_attn_w, layer.c_attn_proj_w, layer.c_mlp_fc_w,
                                                 layer.c_mlp_proj_w};
        for (struct ggml_tensor * t : matrices) {
            t->backend = GGML_BACKEND_GPU;
        }
        for (struct ggml_tensor * t : matrices) {
            ggml_cuda_transform_tensor(t->data, t);
            vram_total += ggml_nbytes(t);
        }
    }
    fprintf(stderr, "%s: [CUDA] total VRAM used: %zu MB\n", func, vram_total >> 20);
}

ModelLoadOutcome gpt2_model_load(const std::string & fname, gpt2_model & model, gpt_vocab & vocab,
                                 FileFormat file_format, int gpu_layers) {
    (void) file_format;
    const char * func = __func__;

    gpt_file file;
    if (!gpt_open_model_file(file, func, fname, true)) {
        return MODEL_LOAD_FAILED;
    }

    gpt2_hparams & hp = model.hparams;
    const int32_t n_ctx_req = hp.n_ctx;
    int32_t words[6] = {hp.n_vocab, hp.n_ctx, hp.n_embd, hp.n_head, hp.n_layer, hp.ftype};
    const bool read = gpt_read_hparam_words(file, func, fname, words, 6);
    hp.n_vocab = words[0];
    hp.n_ctx   = words[1];
    hp.n_embd  = words[2];
    hp.n_head  = words[3];
    hp.n_layer = words[4];
    hp.ftype   = words[5];
    if (!read) {
        return MODEL_LOAD_FAILED;
    }

    gpt_print_hparam(func, "n_vocab", hp.n_vocab);
    gpt_print_n_ctx_pair(func, hp.n_ctx, n_ctx_req);
    gpt_print_hparam(func, "n_embd", hp.n_embd);
    gpt_print_hparam(func, "n_head", hp.n_head);
    gpt_print_hparam(func, "n_layer", hp.n_layer);
    hp.ftype = gpt_split_ftype(func, hp.ftype);

    if (!gpt_read_vocab(file, func, fname, vocab, hp.n_vocab, true)) {
        return MODEL_LOAD_FAILED;
    }
    for (const char * marker : gpt2_chat_markers) {
        if (vocab.token_to_id.count(marker) != 0) {
            vocab.add_special_token(marker);
        }
    }

    enum ggml_type wtype = GGML_TYPE_F32;
    if (!gpt2_weight_type(hp.ftype, &wtype)) {
        fprintf(stderr, "%s: invalid model file '%s' (bad ftype value %d)\n", func, fname.c_str(), hp.ftype);
        return MODEL_LOAD_FAILED;
    }
    if (!gpt2_check_hparams(func, fname, hp.n_vocab, hp.n_ctx, hp.n_embd, hp.n_head, hp.n_layer, n_ctx_req,
                            ggml_blck_size(wtype), 1)) {
        return MODEL_LOAD_FAILED;
    }
    if (!gpt2_check_file_room(func, fname, hp.n_vocab, hp.n_ctx, hp.n_embd, hp.n_layer, ggml_type_sizef(wtype), file.left())) {
        return MODEL_LOAD_FAILED;
    }

    if (!gpt2_model_build(model, wtype, n_ctx_req, func)) {
        return MODEL_LOAD_FAILED;
    }

    // a file without an output matrix gets the embedding's copy; one that has
    // it keeps its own, whichever of the two comes first
    bool has_lm_head = false;
    const gpt_record_hook fallback = [&model, &has_lm_head](const std::string & name) {
        if (name == "model/wte" && !has_lm_head) {
            memcpy(model.lm_head->data, model.wte->data, ggml_nbytes(model.wte));
        } else if (name == "model/lm_head") {
            has_lm_head = true;
        }
    };
    const ModelLoadOutcome records = gpt_read_tensor_records(file, fname, model.tensors, gpt_policy_gpt2, nullptr,
                                                             fallback);
    file.close();
    if (records != MODEL_LOAD_OK) {
        return MODEL_LOAD_FAILED;
    }

    gpt2_offload(model, gpu_layers, func);
    return MODEL_LOAD_OK;
}
