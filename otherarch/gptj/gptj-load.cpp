// The GPT-J loader of the current library (FileFormat 104), with the GPU
// offload of the first layers' matrices.

#include "gptj-load-impl.h"

#include "ggml-cuda.h"
#include "gpt-offload.h"

namespace {

// Loads a GPT-J model through the shared procedure with the current ggml library, then optionally
// hands layer matrices to the GPU. The adaptor supplies the library calls and the load policy;
// offloading is a separate step that runs only on a completely loaded model. If the backend is
// off, the model stays as loaded and the load still counts as successful.
struct gptj_adaptor {
    typedef struct ggml_tensor  Tensor;
    typedef struct ggml_context Context;
    typedef enum ggml_type      Type;
    typedef double              sizing_t;

    static constexpr const char * func = "gptj_model_load";
    static const gpt_family_policy & policy() { return gpt_policy_gptj; }
    static constexpr bool split_ftype                   = true;
    // The caller's n_ctx is saved before the file's overwrites it, and the larger one sizes the
    // key and value memory: 2048 in the file and 4096 from the caller give 4096.
    static constexpr bool ctx_larger_of_file_and_caller = true;
    static constexpr int  overhead_per_tensor           = 512;
    static constexpr int  head_multiple                 = 1;

    static bool weight_type(int32_t code, Type * type) { return gpt_weight_type(code, type); }
    static Type     f32() { return GGML_TYPE_F32; }
    static Type     f16() { return GGML_TYPE_F16; }
    static sizing_t sizef(Type t) { return ggml_type_sizef(t); }
    static int      blck_size(Type t) { return ggml_blck_size(t); }
    static bool     fits(int64_t n) { return n >= 0; }

    static Context * init(size_t bytes) {
        // The null buffer leaves the allocation to ggml, and no_alloc false gives tensors their
        // data at creation, which the record reader needs to fill them.
        struct ggml_init_params params = { bytes, nullptr, false };
        return ggml_init(params);
    }
    static void     free_ctx(Context * ctx) { ggml_free(ctx); }
    static Tensor * new_1d(Context * ctx, Type t, int64_t ne0) { return ggml_new_tensor_1d(ctx, t, ne0); }
    static Tensor * new_2d(Context * ctx, Type t, int64_t ne0, int64_t ne1) {
        return ggml_new_tensor_2d(ctx, t, ne0, ne1);
    }
    static size_t nbytes(const Tensor * t) { return ggml_nbytes(t); }

    static const char * bad_ftype_text() { return "%s: invalid model file '%s' (bad ftype value %d)\n"; }
    static const char * init_name() { return "ggml_init"; }
};

void gptj_offload(gptj_model & model, int gpu_layers) {
    const char * func = gptj_adaptor::func;
    // Caps the request at the layers that exist: with 28 layers, 10 stays 10 and 100 becomes 28.
    const int    n    = gpu_layers < model.hparams.n_layer ? gpu_layers : model.hparams.n_layer;
    // nothing can take the matrices while the backend is off
    if (!ggml_cublas_loaded()) {
        fprintf(stderr, "%s: the CUDA backend is off: no layers offloaded\n", func);
        return;
    }
    // The member pointers pick the matrices out of each layer; the normalisation tensors and
    // biases are not listed and so are not offloaded.
    gpt_offload_layers(func, model.layers, n,
                       { &gptj_layer::c_attn_q_w, &gptj_layer::c_attn_k_w, &gptj_layer::c_attn_v_w,
                         &gptj_layer::c_attn_proj_w, &gptj_layer::c_mlp_fc_w, &gptj_layer::c_mlp_proj_w });
}

} // namespace

ModelLoadOutcome gptj_model_load(const std::string & fname, gptj_model & model, gpt_vocab & vocab, int gpu_layers) {
    const ModelLoadOutcome outcome = gptj_load_with<gptj_adaptor>(fname, model, vocab, false);
    // After MODEL_LOAD_RETRY the context is already freed and the layer pointers dangle, so
    // offloading must wait for MODEL_LOAD_OK. A zero or negative gpu_layers skips it.
    if (outcome == MODEL_LOAD_OK && gpu_layers > 0) {
        gptj_offload(model, gpu_layers);
    }
    return outcome;
}
