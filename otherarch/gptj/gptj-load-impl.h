#pragma once

// The one GPT-J load procedure, written over a small adaptor per
// tensor-library generation (gptj-load-v1.cpp, gptj-load-v2.cpp,
// gptj-load.cpp). An adaptor supplies:
//
//   typedef Tensor, Context, Type; typedef sizing_t (float or double)
//   static const char * const func;                 the loader's name
//   static const gpt_family_policy & policy();
//   static const bool split_ftype;                  ftype / 1000 printed as qntvr, % 1000 kept
//   static const bool ctx_larger_of_file_and_caller;
//   static const int  overhead_per_tensor;          bytes of the records' allowance
//   static const int  head_multiple;                1, or the row multiple the library needs
//   static bool   weight_type(int32_t code, Type * type);
//   static Type   f32(), f16();
//   static sizing_t sizef(Type); static int blck_size(Type);
//   static bool   fits(int64_t nelements);          the library's element counts
//   static Context * init(size_t bytes);            NULL when it cannot be made
//   static void   free_ctx(Context *);
//   static Tensor * new_1d(Context *, Type, int64_t), * new_2d(Context *, Type, int64_t, int64_t);
//   static size_t nbytes(const Tensor *);
//   static const char * bad_ftype_text();           the whole format of the bad weight code line
//   static const char * init_name();                "ggml_init", "ggml_v2_init" or "ggml_v1_init"

#include "gptj-layout.h"

#include "gpt-file.h"
#include "gpt-records.h"

#include <cstdio>

template <typename A>
ModelLoadOutcome gptj_load_with(const std::string & fname, gptj_model_of<typename A::Tensor, typename A::Context> & model,
                                gpt_vocab & vocab, bool fc_in_transposed) {
    typedef typename A::sizing_t sizing_t;
    const char * func = A::func;

    gpt_file file;
    if (!gpt_open_model_file(file, func, fname)) {
        return MODEL_LOAD_FAILED;
    }

    gptj_hparams & hp = model.hparams;
    const int32_t caller_n_ctx = hp.n_ctx;
    if (!gpt_read_hparam_fields(file, func, fname,
                                { &hp.n_vocab, &hp.n_ctx, &hp.n_embd, &hp.n_head, &hp.n_layer, &hp.n_rot, &hp.ftype })) {
        return MODEL_LOAD_FAILED;
    }

    gpt_print_hparam(func, "n_vocab", hp.n_vocab);
    if (A::ctx_larger_of_file_and_caller) {
        gpt_print_n_ctx_pair(func, hp.n_ctx, caller_n_ctx);
        hp.n_ctx = hp.n_ctx > caller_n_ctx ? hp.n_ctx : caller_n_ctx;
    } else {
        gpt_print_hparam(func, "n_ctx", hp.n_ctx);
    }
    gpt_print_hparam(func, "n_embd", hp.n_embd);
    gpt_print_hparam(func, "n_head", hp.n_head);
    gpt_print_hparam(func, "n_layer", hp.n_layer);
    gpt_print_hparam(func, "n_rot", hp.n_rot);
    if (A::split_ftype) {
        hp.ftype = gpt_split_ftype(func, hp.ftype);
    } else {
        gpt_print_hparam(func, "f16", hp.ftype);
    }

    if (hp.n_rot < 0) {
        fprintf(stderr, "%s: invalid model file '%s' (bad hyper-parameters: n_rot %d)\n", func, fname.c_str(),
                hp.n_rot);
        return MODEL_LOAD_FAILED;
    }
    if (!gptj_check_hparams(func, fname, hp, A::head_multiple)) {
        return MODEL_LOAD_FAILED;
    }

    if (!gpt_read_vocab(file, func, fname, vocab, hp.n_vocab, true)) {
        return MODEL_LOAD_FAILED;
    }

    typename A::Type wtype;
    if (!A::weight_type(hp.ftype, &wtype)) {
        fprintf(stderr, A::bad_ftype_text(), func, fname.c_str(), hp.ftype);
        return MODEL_LOAD_FAILED;
    }

    // nothing is listed or sized before the file is known to be able to hold
    // every tensor, so a small hostile file cannot ask for a huge context
    if (!gptj_check_file_room(func, fname, hp, A::blck_size(wtype), A::policy().codes, file.left())) {
        return MODEL_LOAD_FAILED;
    }
    const std::vector<gptj_tensor_def> defs = gptj_tensor_defs(hp, fc_in_transposed);
    const int64_t n_mem      = (int64_t) hp.n_layer * hp.n_ctx;
    const int64_t n_elements = (int64_t) hp.n_embd * n_mem;
    bool fits = A::fits(n_elements);
    for (const gptj_tensor_def & s : defs) {
        fits = fits && A::fits(s.ne0 * s.ne1);
    }
    if (!fits) {
        fprintf(stderr, "%s: invalid model file '%s' (tensors too large for this library)\n", func, fname.c_str());
        return MODEL_LOAD_FAILED;
    }

    // the context's size: each term in the generation's precision, the
    // running total cut to whole bytes after every addition, then the
    // allowance for the tensor records
    size_t ctx_size = 0;
    {
        const sizing_t L = (sizing_t) hp.n_layer, E = (sizing_t) hp.n_embd, V = (sizing_t) hp.n_vocab;
        const sizing_t s32 = A::sizef(A::f32()), s16 = A::sizef(A::f16()), sw = A::sizef(wtype);
        const sizing_t C = (sizing_t) hp.n_ctx;
        const sizing_t terms[] = {
            E * s32, E * s32, V * E * sw, V * E * sw, V * s32, L * E * s32, L * E * s32,
            4 * L * E * E * sw, L * 4 * E * E * sw, L * 4 * E * s32, L * 4 * E * E * sw, L * E * s32,
            2 * C * L * E * s16,
        };
        for (sizing_t t : terms) {
            ctx_size = (size_t) ((sizing_t) ctx_size + t);
        }
        ctx_size += (size_t) (5 + 10 * (size_t) hp.n_layer) * A::overhead_per_tensor;
    }
    printf("%s: ggml ctx size = %6.2f MB\n", func, ctx_size / (1024.0 * 1024.0));

    model.ctx = A::init(ctx_size);
    if (model.ctx == nullptr) {
        gpt_report_context_failure(func, A::init_name(), ctx_size);
        return MODEL_LOAD_FAILED;
    }

    // nothing of an earlier load stays reachable from the record
    model.layers.assign((size_t) hp.n_layer, gptj_layer_of<typename A::Tensor>());
    model.tensors.clear();
    model.memory_k = nullptr;
    model.memory_v = nullptr;
    for (const gptj_tensor_def & s : defs) {
        const typename A::Type type = s.weight ? wtype : A::f32();
        typename A::Tensor * t = s.ne1 == 1 && !s.weight ? A::new_1d(model.ctx, type, s.ne0)
                                                         : A::new_2d(model.ctx, type, s.ne0, s.ne1);
        if (t == nullptr) {
            fprintf(stderr, "%s: not enough room for tensor '%s' in the model's context\n", func, s.name.c_str());
            return MODEL_LOAD_FAILED;
        }
        gptj_tensor_field(model, s) = t;
        model.tensors[s.name]        = t;
    }

    model.memory_k = A::new_1d(model.ctx, A::f16(), n_elements);
    model.memory_v = A::new_1d(model.ctx, A::f16(), n_elements);
    if (model.memory_k == nullptr || model.memory_v == nullptr) {
        fprintf(stderr, "%s: not enough room for the key and value memory in the model's context\n", func);
        return MODEL_LOAD_FAILED;
    }
    printf("%s: memory_size = %8.2f MB, n_mem = %d\n", func,
           (A::nbytes(model.memory_k) + A::nbytes(model.memory_v)) / 1024.0 / 1024.0, (int) n_mem);

    const ModelLoadOutcome outcome = gpt_read_tensor_records(file, fname, model.tensors, A::policy());
    if (outcome == MODEL_LOAD_RETRY) {
        A::free_ctx(model.ctx);
        model.ctx      = nullptr;
        model.memory_k = nullptr;
        model.memory_v = nullptr;
        model.tensors.clear();
    }
    return outcome;
}
