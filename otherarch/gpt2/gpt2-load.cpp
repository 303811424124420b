// Loading a current-generation GPT-2 file: the container through the shared
// reader and record loop, the chat markers, the output-matrix fallback and the
// GPU offload of the first layers' matrices.

#include "ggml-cuda.h"
#include "gpt-offload.h"
#include "gpt-file.h"
#include "gpt-records.h"
#include "gpt2-impl.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

// Reads a GPT-2 file into a model and vocabulary in one pass, then hands the matrices of the first
// layers to the GPU if asked. Each step depends on the one before: the header gives the vocabulary
// size and weight type, the checks bound the sizes, the build creates the tensors, and the record
// loop fills them. Offloading comes last, when the matrices hold the file's data. A missing CUDA
// device does not fail the load.
static void gpt2_offload(gpt2_model & model, int gpu_layers, const char * func) {
    if (gpu_layers <= 0) {
        return;
    }
    const int n = std::min(gpu_layers, model.hparams.n_layer);
    if (!ggml_cublas_loaded()) {
        fprintf(stderr, "%s: [CUDA] no CUDA device: the %d layers stay on the CPU\n", func, n);
        return;
    }
    gpt_offload_layers(func, model.layers, n,
                       {&gpt2_layer::c_attn_attn_w, &gpt2_layer::c_attn_proj_w, &gpt2_layer::c_mlp_fc_w,
                        &gpt2_layer::c_mlp_proj_w});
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
    // On entry n_ctx carries the caller's requested length; it is saved here because reading the
    // header overwrites it.
    const int32_t n_ctx_req = hp.n_ctx;
    if (!gpt2_read_hparams(file, func, fname, hp, hp.ftype, &n_ctx_req)) {
        return MODEL_LOAD_FAILED;
    }
    hp.ftype = gpt_split_ftype(func, hp.ftype);

    if (!gpt_read_vocab(file, func, fname, vocab, hp.n_vocab, true)) {
        return MODEL_LOAD_FAILED;
    }
    // Only markers the file's vocabulary already contains become special tokens.
    for (const char * marker : gpt2_chat_markers) {
        if (vocab.token_to_id.count(marker) != 0) {
            vocab.add_special_token(marker);
        }
    }

    enum ggml_type wtype = GGML_TYPE_F32;
    if (!gpt_weight_type(hp.ftype, &wtype)) {
        fprintf(stderr, "%s: invalid model file '%s' (bad ftype value %d)\n", func, fname.c_str(), hp.ftype);
        return MODEL_LOAD_FAILED;
    }
    // Follows the weight type lookup because the row length is checked against that type's block
    // size.
    if (!gpt2_check_hparams(func, fname, hp.n_vocab, hp.n_ctx, hp.n_embd, hp.n_head, hp.n_layer, n_ctx_req,
                            ggml_blck_size(wtype), 1)) {
        return MODEL_LOAD_FAILED;
    }
    if (!gpt2_check_file_room(func, fname, hp.n_vocab, hp.n_ctx, hp.n_embd, hp.n_layer, gpt_policy_gpt2.codes, file.left())) {
        return MODEL_LOAD_FAILED;
    }

    if (!gpt2_model_build(model, wtype, n_ctx_req, func)) {
        return MODEL_LOAD_FAILED;
    }

    // a file without an output matrix gets the embedding's copy; one that has
    // it keeps its own, whichever of the two comes first
    bool has_lm_head = false;
    // The hook holds references to model and has_lm_head, so both must outlive the record loop.
    // wte and lm_head are created with the same type and shape, so the copy of wte's bytes fits
    // exactly.
    const gpt_record_hook fallback = gpt2_lm_head_fallback(model, ggml_nbytes(model.wte), has_lm_head);
    const ModelLoadOutcome records = gpt_read_tensor_records(file, fname, model.tensors, gpt_policy_gpt2, nullptr,
                                                             fallback);
    file.close();
    if (records != MODEL_LOAD_OK) {
        return MODEL_LOAD_FAILED;
    }

    gpt2_offload(model, gpu_layers, func);
    return MODEL_LOAD_OK;
}
