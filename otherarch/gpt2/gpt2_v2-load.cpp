// Loading a second-generation GPT-2 file (either block layout; the front end
// has set the library's switch): the container through the shared reader and
// record loop, and the output-matrix fallback.

#include "gpt-file.h"
#include "gpt-records.h"
#include "gpt2-impl.h"

#include <cstdio>
#include <cstring>

// The weight codes of the second generation.
static bool gpt2_v2_weight_type(int32_t code, enum ggml_v2_type * type) {
    switch (code) {
        // Code 4 is missing from the list and falls to the default, which leaves *type untouched
        // and makes the loader refuse the file.
        case 0: case 1: case 2: case 3: case 5: case 6: case 7: case 8: case 9:
            *type = ggml_v2_ftype_to_ggml_v2_type((enum ggml_v2_ftype) code);
            return true;
        default:
            return false;
    }
}

ModelLoadOutcome gpt2_v2_model_load(const std::string & fname, gpt2_v2_model & model, gpt_vocab & vocab,
                                    FileFormat file_format, int gpu_layers) {
    (void) file_format;
    (void) gpu_layers;
    const char * func = __func__;

    gpt_file file;
    if (!gpt_open_model_file(file, func, fname, true)) {
        return MODEL_LOAD_FAILED;
    }

    gpt2_v2_hparams & hp = model.hparams;
    if (!gpt2_read_hparams(file, func, fname, hp, hp.ftype, nullptr)) {
        return MODEL_LOAD_FAILED;
    }
    // Has to precede gpt2_v2_weight_type, whose switch knows only bare weight codes.
    hp.ftype = gpt_split_ftype(func, hp.ftype);

    if (!gpt_read_vocab(file, func, fname, vocab, hp.n_vocab, true)) {
        return MODEL_LOAD_FAILED;
    }

    enum ggml_v2_type wtype = GGML_V2_TYPE_F32;
    if (!gpt2_v2_weight_type(hp.ftype, &wtype)) {
        fprintf(stderr, "%s: invalid model file '%s' (bad ftype value %d)\n", func, fname.c_str(), hp.ftype);
        return MODEL_LOAD_FAILED;
    }
    // The file's own n_ctx stands in for the requested length, because the memory is sized from it
    // alone. The block size is that of the weight type just chosen.
    if (!gpt2_check_hparams(func, fname, hp.n_vocab, hp.n_ctx, hp.n_embd, hp.n_head, hp.n_layer, hp.n_ctx,
                            ggml_v2_blck_size(wtype), 1)) {
        return MODEL_LOAD_FAILED;
    }
    // Done before the build, so that sizes the file cannot back are refused before a context is
    // allocated for them.
    if (!gpt2_check_file_room(func, fname, hp.n_vocab, hp.n_ctx, hp.n_embd, hp.n_layer, gpt_policy_gpt2_v2.codes, file.left())) {
        return MODEL_LOAD_FAILED;
    }

    if (!gpt2_v2_model_build(model, wtype, func)) {
        return MODEL_LOAD_FAILED;
    }

    bool has_lm_head = false;
    // wte and lm_head are created with the same type and extents, so wte's byte count holds for
    // both.
    const gpt_record_hook fallback = gpt2_lm_head_fallback(model, ggml_v2_nbytes(model.wte), has_lm_head);
    const ModelLoadOutcome records = gpt_read_tensor_records(file, fname, model.tensors, gpt_policy_gpt2_v2, nullptr,
                                                             fallback);
    file.close();
    // A retry answer from the record loop is turned into a failure too; unlike the
    // first-generation loader, this one sends the front end to no other version.
    return records == MODEL_LOAD_OK ? MODEL_LOAD_OK : MODEL_LOAD_FAILED;
}
