// Loading a first-generation GPT-2 file: the container through the shared
// reader and record loop; a listed matrix stored in the other orientation
// sends the front end to another version of the family.

#include "gpt-file.h"
#include "gpt-records.h"
#include "gpt2-impl.h"

#include <cstdio>

ModelLoadOutcome legacy_gpt2_model_load(const std::string & fname, gpt2_v1_model & model, gpt_vocab & vocab,
                                        FileFormat file_format) {
    (void) file_format;
    const char * func = __func__;

    gpt_file file;
    if (!gpt_open_model_file(file, func, fname, true)) {
        return MODEL_LOAD_FAILED;
    }

    gpt2_v1_hparams & hp = model.hparams;
    const int32_t n_ctx_req = hp.n_ctx;
    if (!gpt2_read_hparams(file, func, fname, hp, hp.f16, nullptr)) {
        return MODEL_LOAD_FAILED;
    }
    gpt_print_hparam(func, "f16", hp.f16);

    if (!gpt_read_vocab(file, func, fname, vocab, hp.n_vocab, true)) {
        return MODEL_LOAD_FAILED;
    }

    // the evaluator's transposed half-precision products (the values by head
    // among them) take only widths that are multiples of 32
    if (!gpt2_check_hparams(func, fname, hp.n_vocab, hp.n_ctx, hp.n_embd, hp.n_head, hp.n_layer, n_ctx_req, 1, 32)) {
        return MODEL_LOAD_FAILED;
    }
    if (!gpt2_check_file_room(func, fname, hp.n_vocab, hp.n_ctx, hp.n_embd, hp.n_layer, gpt_policy_gpt2_v1.codes, file.left())) {
        return MODEL_LOAD_FAILED;
    }

    if (!gpt2_v1_model_build(model, n_ctx_req, func)) {
        return MODEL_LOAD_FAILED;
    }

    const ModelLoadOutcome records = gpt_read_tensor_records(file, fname, model.tensors, gpt_policy_gpt2_v1);
    file.close();
    if (records == MODEL_LOAD_RETRY) {
        // the record's tensors go with the context
        ggml_v1_free(model.ctx);
        model.ctx = nullptr;
        model.tensors.clear();
        return MODEL_LOAD_RETRY;
    }
    return records;
}
