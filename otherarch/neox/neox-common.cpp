// Pieces shared by the two GPT-NeoX loaders.

#include "neox-impl.h"

#include "gpt-file.h"

double gpt_neox_weight_bytes(const gpt_neox_hparams & hp, double s) {
    const double e = hp.n_embd, v = hp.n_vocab, l = hp.n_layer;
    return 2 * e * 4 + 2 * e * v * s + l * (4 * e * 4 + 3 * e * e * s + 3 * e * 4 + e * e * s + e * 4 + 4 * e * e * s +
                                            4 * e * 4 + 4 * e * e * s + e * 4);
}

int32_t gpt_neox_print_hparams_tail(const char * func, const gpt_neox_hparams & hp) {
    gpt_print_hparam(func, "n_embd", hp.n_embd);
    gpt_print_hparam(func, "n_head", hp.n_head);
    gpt_print_hparam(func, "n_layer", hp.n_layer);
    gpt_print_hparam(func, "n_rot", hp.n_rot);
    gpt_print_hparam(func, "par_res", hp.par_res);
    return gpt_split_ftype(func, hp.ftype);
}
