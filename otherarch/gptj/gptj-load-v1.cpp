// The GPT-J loader of the first-generation library (FileFormat 100 and 101).

#include "gptj-load-impl.h"

#include <climits>

namespace {

// Binds the shared GPT-J load procedure to the first-generation ggml calls. gptj_load_with takes
// its types, limits and allocation calls from this adaptor at compile time, so the struct holds no
// state and needs no instance. The entry point adds only the orientation of the feed-forward input
// matrix, chosen from the file format.
struct gptj_v1_adaptor {
    typedef struct ggml_v1_tensor  Tensor;
    typedef struct ggml_v1_context Context;
    typedef enum ggml_v1_type      Type;
    typedef float                  sizing_t;

    static constexpr const char * func = "legacy_gptj_model_load";
    static const gpt_family_policy & policy() { return gpt_policy_gptj_v1; }
    static constexpr bool split_ftype                   = false;
    static constexpr bool ctx_larger_of_file_and_caller = false;
    static constexpr int  overhead_per_tensor           = 256;
    // The value memory enters its product transposed, and the library's
    // transposed half-precision product takes only whole runs of 32 rows.
    static constexpr int  head_multiple                 = 32;

    // The code arrives unsplit, because split_ftype is false: 1002 is refused here, not reduced to
    // 2.
    static bool weight_type(int32_t code, Type * type) {
        switch (code) {
            case 0: *type = GGML_V1_TYPE_F32; return true;
            case 1: *type = GGML_V1_TYPE_F16; return true;
            case 2: *type = GGML_V1_TYPE_Q4_0; return true;
            case 3: *type = GGML_V1_TYPE_Q4_1; return true;
            default: return false;
        }
    }
    static Type     f32() { return GGML_V1_TYPE_F32; }
    static Type     f16() { return GGML_V1_TYPE_F16; }
    static sizing_t sizef(Type t) { return ggml_v1_type_sizef(t); }
    static int      blck_size(Type t) { return ggml_v1_blck_size(t); }
    // The constructors below narrow extents to int32_t, so the loader's products must stay within
    // INT_MAX: the default memory, 4096 * 28 * 2048 = 234881024 values, passes, while an n_ctx of
    // 32768 gives 3758096384 and is refused.
    static bool     fits(int64_t n) { return n >= 0 && n <= INT_MAX; }

    static Context * init(size_t bytes) {
        struct ggml_v1_init_params params = { bytes, nullptr };
        return ggml_v1_init(params);
    }
    static void     free_ctx(Context * ctx) { ggml_v1_free(ctx); }
    static Tensor * new_1d(Context * ctx, Type t, int64_t ne0) { return ggml_v1_new_tensor_1d(ctx, t, (int32_t) ne0); }
    static Tensor * new_2d(Context * ctx, Type t, int64_t ne0, int64_t ne1) {
        return ggml_v1_new_tensor_2d(ctx, t, (int32_t) ne0, (int32_t) ne1);
    }
    static size_t nbytes(const Tensor * t) { return ggml_v1_nbytes(t); }

    static const char * bad_ftype_text() { return "%s: invalid model file '%s' (bad f16 value %d)\n"; }
    static const char * init_name() { return "ggml_v1_init"; }
};

} // namespace

ModelLoadOutcome legacy_gptj_model_load(const std::string & fname, gptj_v1_model & model, gpt_vocab & vocab,
                                        FileFormat file_format) {
    // The flag changes one shape only: for n_embd 4096, fc_in becomes [16384, 4096] instead of
    // [4096, 16384]. The attention matrices are square, so their extents do not show the
    // orientation.
    return gptj_load_with<gptj_v1_adaptor>(fname, model, vocab, file_format == FF_GPTJ_1);
}
