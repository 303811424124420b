// Pieces shared by the two GPT-NeoX loaders.

#include "neox-impl.h"

#include "gpt-file.h"

double gpt_neox_value_count(const gpt_neox_hparams & hp) {
    const double e = hp.n_embd, v = hp.n_vocab, l = hp.n_layer;
    // the final norm, wte and lm_head; per layer four matrices of 12 e^2
    // values in all, and norms and biases of 13 e
    return 2 * e + 2 * e * v + l * (12 * e * e + 13 * e);
}

bool gpt_neox_check_file_room(const char * func, const std::string & fname, const gpt_neox_hparams & hp, int blck,
                              gpt_record_codes codes, uint64_t bytes_left) {
    if (!gpt_check_whole_blocks(func, fname, hp.n_embd, blck)) {
        return false;
    }
    if (gpt_neox_value_count(hp) * gpt_record_min_value_bytes(codes) > (double) bytes_left) {
        return gpt_report_short_file(func, fname);
    }
    return true;
}

int32_t gpt_neox_print_hparams_tail(const char * func, const gpt_neox_hparams & hp) {
    gpt_print_hparam(func, "n_embd", hp.n_embd);
    gpt_print_hparam(func, "n_head", hp.n_head);
    gpt_print_hparam(func, "n_layer", hp.n_layer);
    gpt_print_hparam(func, "n_rot", hp.n_rot);
    gpt_print_hparam(func, "par_res", hp.par_res);
    return gpt_split_ftype(func, hp.ftype);
}
