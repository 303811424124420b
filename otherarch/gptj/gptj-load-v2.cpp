// The GPT-J loader of the second-generation library (FileFormat 102 and 103).

#include "gptj-load-impl.h"

namespace {

// Binds the shared GPT-J load procedure to the second-generation ggml calls. The procedure reads
// the file, asks this adaptor for the weight type and sizes, and then has it create the context
// and tensors that the records are read into. The adaptor is static throughout, so whatever a load
// produces is kept in the caller's model and vocabulary.
struct gptj_v2_adaptor {
    typedef struct ggml_v2_tensor  Tensor;
    typedef struct ggml_v2_context Context;
    typedef enum ggml_v2_type      Type;
    typedef float                  sizing_t;

    static constexpr const char * func = "gptj_v2_model_load";
    static const gpt_family_policy & policy() { return gpt_policy_gptj_v2; }
    static constexpr bool split_ftype                   = true;
    static constexpr bool ctx_larger_of_file_and_caller = false;
    // With the 5 + 10 * n_layer tensors of a 28-layer model, this adds 285 * 512 = 145920 bytes to
    // the context.
    static constexpr int  overhead_per_tensor           = 512;
    // A multiple of 1 switches off the head width check, which acts only above 1.
    static constexpr int  head_multiple                 = 1;

    static bool weight_type(int32_t code, Type * type) {
        switch (code) {
            // The loader has already split the code, so a file value of 2003 arrives as 3. Code 4
            // is refused along with the unlisted ones, before the cast to the library's enum.
            case 0: case 1: case 2: case 3: case 5: case 6: case 7: case 8: case 9:
                *type = ggml_v2_ftype_to_ggml_v2_type((enum ggml_v2_ftype) code);
                return true;
            default:
                return false;
        }
    }
    static Type     f32() { return GGML_V2_TYPE_F32; }
    static Type     f16() { return GGML_V2_TYPE_F16; }
    static sizing_t sizef(Type t) { return ggml_v2_type_sizef(t); }
    static int      blck_size(Type t) { return ggml_v2_blck_size(t); }
    // Extents are passed on as int64_t without narrowing, so only a negative count is turned down.
    static bool     fits(int64_t n) { return n >= 0; }

    static Context * init(size_t bytes) {
        // the library treats a pool it cannot allocate as fatal: ask first
        if (!gpt_pool_available(bytes)) {
            return nullptr;
        }
        struct ggml_v2_init_params params = { bytes, nullptr, false };
        return ggml_v2_init(params);
    }
    static void     free_ctx(Context * ctx) { ggml_v2_free(ctx); }
    static Tensor * new_1d(Context * ctx, Type t, int64_t ne0) { return ggml_v2_new_tensor_1d(ctx, t, ne0); }
    static Tensor * new_2d(Context * ctx, Type t, int64_t ne0, int64_t ne1) {
        return ggml_v2_new_tensor_2d(ctx, t, ne0, ne1);
    }
    static size_t nbytes(const Tensor * t) { return ggml_v2_nbytes(t); }

    static const char * bad_ftype_text() { return "%s: invalid model file '%s' (bad ftype value %d)\n"; }
    static const char * init_name() { return "ggml_v2_init"; }
};

} // namespace

ModelLoadOutcome gptj_v2_model_load(const std::string & fname, gptj_v2_model & model, gpt_vocab & vocab,
                                    int gpu_layers) {
    (void) gpu_layers;
    return gptj_load_with<gptj_v2_adaptor>(fname, model, vocab, false);
}
