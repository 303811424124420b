// GPT-NeoX loader of the second-generation library (FileFormat 400 to 404).

#include "neox-impl.h"

#include "gpt-file.h"
#include "gpt-records.h"

#include <cstdio>
#include <cstdlib>

// The context size as the current loader sums it, but in single precision
// (each partial sum cut to whole bytes) and with 512 bytes a tensor record.
static size_t neox_v2_ctx_size(const gpt_neox_hparams & hp, ggml_v2_type wtype) {
    const float  s = ggml_v2_type_sizef(wtype);
    const float  f = ggml_v2_type_sizef(GGML_V2_TYPE_F32);
    const float  h = ggml_v2_type_sizef(GGML_V2_TYPE_F16);
    const int64_t e = hp.n_embd, v = hp.n_vocab, l = hp.n_layer, c = hp.n_ctx;
    const float terms[] = {
        (float) (2 * e) * f,
        (float) (2 * e * v) * s,
        (float) (l * 4 * e) * f, (float) (l * 3 * e * e) * s, (float) (l * 3 * e) * f, (float) (l * e * e) * s,
        (float) (l * e) * f, (float) (l * 4 * e * e) * s, (float) (l * 4 * e) * f, (float) (l * 4 * e * e) * s,
        (float) (l * e) * f,
        (float) (2 * c * l * e) * h,
    };
    size_t size = 0;
    for (float t : terms) {
        // A float carries 24 significant bits, so between 1 and 2 GiB the running sum moves in
        // steps of 128 bytes.
        size = (size_t) ((float) size + t);
    }
    // Added in integers after the float sum, so it is exact: 16 layers give 262 * 512 = 134144
    // bytes.
    return size + (size_t) (6 + 16 * l) * 512;
}

// Reads header, vocabulary and records in file order, as the current loader does. The FileFormat
// decides three things on the way: whether a par_res word is present, whether par_res is forced,
// and which record type codes apply.
ModelLoadOutcome gpt_neox_v2_model_load(const std::string & fname, gpt_neox_v2_model & model, gpt_vocab & vocab,
                                        FileFormat file_format) {
    const char * func = "gpt_neox_v2_model_load";
    gpt_file file;
    if (!gpt_open_model_file(file, func, fname)) {
        return MODEL_LOAD_FAILED;
    }

    gpt_neox_hparams & hp = model.hparams;
    // Set before reading, because 400 and 401 files have no such word and must end up with the
    // parallel form whatever the record held earlier.
    hp.par_res = 1;
    const bool has_par_res = file_format != FF_NEOX_1 && file_format != FF_NEOX_2 && file_format != FF_NEOX_3;
    // Read in three pieces so that a file without par_res does not put its ftype word into that
    // field. The short-circuit keeps the reads in file order and stops at the first failure.
    if (!gpt_read_hparam_words(file, func, fname, &hp.n_vocab, 6) ||
        (has_par_res && !gpt_read_hparam_words(file, func, fname, &hp.par_res, 1)) ||
        !gpt_read_hparam_words(file, func, fname, &hp.ftype, 1)) {
        return MODEL_LOAD_FAILED;
    }
    // Makes gpt_neox_v2_eval take its sequential branch for these files.
    if (file_format == FF_NEOX_3) {
        hp.par_res = 0;
    }
    gpt_print_hparam(func, "n_vocab", hp.n_vocab);
    gpt_print_hparam(func, "n_ctx", hp.n_ctx);
    // From here ftype holds the bare weight code, which the switch below depends on. n_ctx stays
    // the file's value, unlike in the current loader, and sizes the key and value memory.
    hp.ftype = gpt_neox_print_hparams_tail(func, hp);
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

    ggml_v2_type wtype;
    // The accepted codes are listed one by one, so an unlisted number is never cast to the
    // enumeration: 4 or 10 ends in the default branch with an error. Past the switch, wtype is
    // therefore always set.
    switch (hp.ftype) {
        case 0: case 1: case 2: case 3: case 5: case 6: case 7: case 8: case 9:
            wtype = ggml_v2_ftype_to_ggml_v2_type((ggml_v2_ftype) hp.ftype);
            break;
        default:
            fprintf(stderr, "%s: invalid model file '%s' (bad ftype value %d)\n", func, fname.c_str(), hp.ftype);
            return MODEL_LOAD_FAILED;
    }
    // Chosen before the room check because that check and the record reader must use the same
    // table of type codes.
    const gpt_family_policy & policy = file_format == FF_NEOX_1 ? gpt_policy_neox_v2_old_codes : gpt_policy_neox_v2;
    if (!gpt_neox_check_file_room(func, fname, hp, ggml_v2_blck_size(wtype), policy.codes, file.left())) {
        return MODEL_LOAD_FAILED;
    }

    const size_t ctx_size = neox_v2_ctx_size(hp, wtype);
    printf("%s: ggml ctx size = %6.2f MB\n", func, ctx_size / (1024.0 * 1024.0));
    // The library treats a pool it cannot allocate as fatal: a size the
    // machine cannot give (the key and value memory follows the file's n_ctx)
    // is refused here instead.
    if (!gpt_pool_available(ctx_size)) {
        gpt_report_context_failure(func, "ggml_v2_init", ctx_size);
        return MODEL_LOAD_FAILED;
    }
    // The null buffer leaves the allocation to the library, which is why the availability check
    // has to come first.
    struct ggml_v2_init_params params = { ctx_size, nullptr, false };
    model.ctx = ggml_v2_init(params);
    if (model.ctx == nullptr) {
        gpt_report_context_failure(func, "ggml_v2_init", ctx_size);
        return MODEL_LOAD_FAILED;
    }
    ggml_v2_context * ctx = model.ctx;

    // The shared template fills the layers and the name map that the record reader later uses;
    // this callback only supplies tensors of the second-generation library. A failure skips the
    // memory tensors and ends in the message below.
    const bool made = gpt_neox_make_tensors<gpt_neox_v2_model, ggml_v2_tensor>(
        model, [&](bool weight, int64_t ne0, int64_t ne1) {
            const ggml_v2_type t = weight ? wtype : GGML_V2_TYPE_F32;
            return ne1 == 0 ? ggml_v2_new_tensor_1d(ctx, t, ne0) : ggml_v2_new_tensor_2d(ctx, t, ne0, ne1);
        });
    // 64-bit arithmetic throughout, since layers * positions * n_embd can exceed an int32 for
    // large models.
    const int64_t n_mem      = (int64_t) hp.n_layer * hp.n_ctx;
    const int64_t n_elements = (int64_t) hp.n_embd * n_mem;
    model.memory_k = made ? ggml_v2_new_tensor_1d(ctx, GGML_V2_TYPE_F16, n_elements) : nullptr;
    model.memory_v = made ? ggml_v2_new_tensor_1d(ctx, GGML_V2_TYPE_F16, n_elements) : nullptr;
    if (model.memory_k == nullptr || model.memory_v == nullptr) {
        fprintf(stderr, "%s: the tensors do not fit the context\n", func);
        return MODEL_LOAD_FAILED;
    }
    printf("%s: memory_size = %8.2f MB, n_mem = %ld\n", func,
           (ggml_v2_nbytes(model.memory_k) + ggml_v2_nbytes(model.memory_v)) / 1024.0 / 1024.0, (long) n_mem);

    const ModelLoadOutcome records = gpt_read_tensor_records(file, fname, model.tensors, policy);
    file.close();
    // Only a size mismatch frees the context here. Clearing the pointer also makes the evaluator
    // refuse the record until another load succeeds in creating one.
    if (records == MODEL_LOAD_RETRY) {
        ggml_v2_free(model.ctx);
        model.ctx = nullptr;
        return MODEL_LOAD_RETRY;
    }
    // The retry case has already returned, so every remaining outcome other than success becomes a
    // plain failure, with the context still held by the record.
    return records == MODEL_LOAD_OK ? MODEL_LOAD_OK : MODEL_LOAD_FAILED;
}
