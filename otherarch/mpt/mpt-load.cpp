// Loading MPT model files into the current library.

#include "mpt.h"

#include "gpt-file.h"
#include "gpt-records.h"

#include "ggml-cuda.h"
#include "gpt-offload.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <utility>

namespace {

// Reads a model file strictly front to back: hyper-parameters, vocabulary, then tensor records.
// Each part is checked before anything is sized from it, and the tensors are all made in one ggml
// context before the records fill them by name. Uploading to the GPU comes last, when the matrices
// hold their data.
const char * const func = "mpt_model_load";

void mpt_offload(mpt_model & model, int gpu_layers) {
    // Asking for more layers than the model has means all of them: 40 requested of 32 gives 32.
    const int n = gpu_layers < model.hparams.n_layers ? gpu_layers : model.hparams.n_layers;
    // nothing can take the matrices while the backend is off
    if (!ggml_cublas_loaded()) {
        fprintf(stderr, "%s: the CUDA backend is off: no layers offloaded\n", func);
        return;
    }
    // The two norms of a layer are not in the list and stay in main memory.
    gpt_offload_layers(func, model.layers, n,
                       { &mpt_layer::ffn_up_proj, &mpt_layer::ffn_down_proj, &mpt_layer::c_attn_wqkv_weight,
                         &mpt_layer::c_attn_out_proj_weight });
}

} // namespace

bool mpt_model_load(const std::string & fname, mpt_model & model, gpt_vocab & vocab, int gpu_layers) {
    gpt_file file;
    if (!gpt_open_model_file(file, func, fname)) {
        return false;
    }

    mpt_hparams & hp = model.hparams;
    {
        // eight words read in place: two of them are floats
        int32_t words[8];
        // The words start from the record's present values, so a word that the read does not fill
        // goes back unchanged. memcpy moves the two floats bit for bit, where an assignment would
        // convert them to integers.
        memcpy(&words[0], &hp.d_model, 4);
        memcpy(&words[1], &hp.max_seq_len, 4);
        memcpy(&words[2], &hp.n_heads, 4);
        memcpy(&words[3], &hp.n_layers, 4);
        memcpy(&words[4], &hp.n_vocab, 4);
        memcpy(&words[5], &hp.alibi_bias_max, 4);
        memcpy(&words[6], &hp.clip_qkv, 4);
        memcpy(&words[7], &hp.ftype, 4);
        const bool ok = gpt_read_hparam_words(file, func, fname, words, 8);
        memcpy(&hp.d_model, &words[0], 4);
        memcpy(&hp.max_seq_len, &words[1], 4);
        memcpy(&hp.n_heads, &words[2], 4);
        memcpy(&hp.n_layers, &words[3], 4);
        memcpy(&hp.n_vocab, &words[4], 4);
        memcpy(&hp.alibi_bias_max, &words[5], 4);
        memcpy(&hp.clip_qkv, &words[6], 4);
        memcpy(&hp.ftype, &words[7], 4);
        if (!ok) {
            return false;
        }
    }
    // The reduced n_ctx sizes the key and value memory: 2048 requested of a max_seq_len of 65536
    // stays 2048. It is set before the check below, which therefore sees the final value.
    hp.n_ctx = hp.max_seq_len < hp.n_ctx ? hp.max_seq_len : hp.n_ctx;

    printf("%s: d_model        = %d\n", func, hp.d_model);
    printf("%s: max_seq_len    = %d\n", func, hp.max_seq_len);
    printf("%s: n_ctx          = %d\n", func, hp.n_ctx);
    printf("%s: n_heads        = %d\n", func, hp.n_heads);
    printf("%s: n_layers       = %d\n", func, hp.n_layers);
    printf("%s: n_vocab        = %d\n", func, hp.n_vocab);
    printf("%s: alibi_bias_max = %f\n", func, hp.alibi_bias_max);
    printf("%s: clip_qkv       = %f\n", func, hp.clip_qkv);
    printf("%s: ftype          = %d\n", func, hp.ftype);
    printf("%s: qntvr          = %d\n", func, hp.ftype / 1000);
    // The file packs two numbers into ftype: 2003 is qntvr 2 and weight code 3. The quotient is
    // printed first because this line discards it.
    hp.ftype %= 1000;

    if (!gpt_check_hparams(func, fname, hp.n_vocab, hp.n_ctx, hp.d_model, hp.n_heads, hp.n_layers)) {
        return false;
    }
    // the head slopes and the clamp bounds come from these two
    for (const auto & field : { std::make_pair("alibi_bias_max", hp.alibi_bias_max),
                                std::make_pair("clip_qkv", hp.clip_qkv) }) {
        // A NaN clip_qkv would compare false with zero in the evaluator and silently turn the
        // clamp off, so it is refused here.
        if (!std::isfinite(field.second)) {
            fprintf(stderr, "%s: invalid model file '%s' (bad hyper-parameters: %s %f)\n", func, fname.c_str(),
                    field.first, field.second);
            return false;
        }
    }

    if (!gpt_read_vocab(file, func, fname, vocab, hp.n_vocab, false)) {
        return false;
    }

    enum ggml_type wtype;
    // Only the code left after the division is looked up; the result is the type of the embedding
    // and of all the layer matrices.
    if (!gpt_weight_type(hp.ftype, &wtype)) {
        fprintf(stderr, "%s: invalid model file '%s' (bad ftype value %d)\n", func, fname.c_str(), hp.ftype);
        return false;
    }

    // The sizes are 64-bit because their products pass 32 bits: 4096 values, 32 layers and 65536
    // positions make 8589934592 elements.
    const int64_t d     = hp.d_model;
    const int64_t L     = hp.n_layers;
    const int64_t n_mem = L * hp.n_ctx;

    // nothing is sized before the tensor library can make the weights and the
    // file could hold them, with every record in the smallest type it may have
    if (!gpt_check_whole_blocks(func, fname, hp.d_model, ggml_blck_size(wtype))) {
        return false;
    }
    {
        // Doubles keep absurd hyper-parameters from wrapping round to a small total. The 12 is 3
        // for the fused matrix, 1 for the output projection and 4 for each feed-forward matrix.
        const double dd = (double) d, Ld = (double) L;
        // wte, norm_f; per layer the two norms and the four matrices
        const double values = dd * hp.n_vocab + dd + Ld * (2 * dd + 12 * dd * dd);
        // This is a lower bound: names and record headers are not counted, nor is the key and
        // value memory, which the file does not hold.
        if (values * gpt_record_min_value_bytes(gpt_policy_mpt.codes) > (double) file.left()) {
            fprintf(stderr, "%s: invalid model file '%s' (tensor data larger than the file)\n", func, fname.c_str());
            return false;
        }
    }

    size_t ctx_size = 0;
    {
        // Bytes per value, a fraction for quantized types.
        const double s  = ggml_type_sizef(wtype);
        const double dd = (double) d, Ld = (double) L;
        // In order: the embedding, the final norm, the layers, the F16 key and value memory, and a
        // fixed allowance beyond the data. For d 4096, 32 layers and n_ctx 2048 the memory term is
        // 1024 MiB. A tensor added below needs its bytes added here, since the context cannot
        // grow.
        const double terms[] = {
            dd * hp.n_vocab * s,
            dd * 4,
            Ld * (dd * 4 + 3 * dd * dd * s + dd * dd * s + dd * 4 + 4 * dd * dd * s + 4 * dd * dd * s),
            2.0 * hp.n_ctx * Ld * dd * 2,
            (3 + 3 * Ld) * 1024,
        };
        for (double t : terms) {
            ctx_size = (size_t) ((double) ctx_size + t);
        }
    }
    printf("%s: ggml ctx size = %6.2f MB\n", func, ctx_size / 1048576.0);

    // With no buffer given and no_alloc false, ggml allocates the pool itself and places tensor
    // data in it.
    struct ggml_init_params params = { ctx_size, nullptr, false };
    model.ctx = ggml_init(params);
    if (model.ctx == nullptr) {
        return gpt_report_context_failure(func, "ggml_init", ctx_size);
    }

    // nothing of an earlier load stays reachable from the record
    model.layers.assign((size_t) L, mpt_layer());
    model.tensors.clear();
    // If making the tensors fails, ctx is already set; the null memory pointers are then what
    // makes mpt_eval refuse the model.
    model.memory_k = nullptr;
    model.memory_v = nullptr;
    bool made = true;
    // An ne1 of 0 asks for a one-dimensional tensor. A failure clears made and enters nothing in
    // the map, so the map holds no null pointers.
    auto make = [&](const std::string & name, enum ggml_type type, int64_t ne0, int64_t ne1) {
        struct ggml_tensor * t =
            ne1 == 0 ? ggml_new_tensor_1d(model.ctx, type, ne0) : ggml_new_tensor_2d(model.ctx, type, ne0, ne1);
        if (t == nullptr) {
            made = false;
            return t;
        }
        model.tensors[name] = t;
        return t;
    };

    model.wte           = make("transformer.wte.weight", wtype, d, hp.n_vocab);
    model.norm_f_weight = make("transformer.norm_f.weight", GGML_TYPE_F32, d, 0);
    for (int i = 0; i < hp.n_layers && made; ++i) {
        mpt_layer & layer = model.layers[i];
        const std::string p = "transformer.blocks." + std::to_string(i);
        layer.norm_1_weight          = make(p + ".norm_1.weight", GGML_TYPE_F32, d, 0);
        // ne0 is the input width and ne1 the output width, as ggml_mul_mat expects; the 3 * d
        // outputs are the query, key and value that the evaluator slices apart.
        layer.c_attn_wqkv_weight     = make(p + ".attn.Wqkv.weight", wtype, d, 3 * d);
        layer.c_attn_out_proj_weight = make(p + ".attn.out_proj.weight", wtype, d, d);
        layer.norm_2_weight          = make(p + ".norm_2.weight", GGML_TYPE_F32, d, 0);
        layer.ffn_up_proj            = make(p + ".ffn.up_proj.weight", wtype, d, 4 * d);
        layer.ffn_down_proj          = make(p + ".ffn.down_proj.weight", wtype, 4 * d, d);
    }
    if (made) {
        // The memory is not entered in the name map, so no file record is matched to it. Its
        // layout, n_ctx rows of d per layer, must agree with the offsets in mpt_eval.
        model.memory_k = ggml_new_tensor_1d(model.ctx, GGML_TYPE_F16, d * n_mem);
        model.memory_v = ggml_new_tensor_1d(model.ctx, GGML_TYPE_F16, d * n_mem);
        made           = model.memory_k != nullptr && model.memory_v != nullptr;
    }
    if (!made) {
        fprintf(stderr, "%s: not enough room for the model's tensors in its context\n", func);
        return false;
    }
    printf("%s: memory_size = %8.2f MB, n_mem = %ld\n", func,
           (ggml_nbytes(model.memory_k) + ggml_nbytes(model.memory_v)) / 1048576.0, (long) n_mem);

    if (gpt_read_tensor_records(file, fname, model.tensors, gpt_policy_mpt) != MODEL_LOAD_OK) {
        return false;
    }
    file.close();

    if (gpu_layers > 0) {
        mpt_offload(model, gpu_layers);
    }
    return true;
}
