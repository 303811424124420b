// Which processor features the tensor library was built with, as one line.

#include "rwkv_v3.h"

#include <string>

const char * rwkv_get_system_info_string(void) {
    static std::string s;

    struct feature {
        const char * name;
        int (*query)(void);
    };
    static const feature features[] = {
        { "AVX=", ggml_cpu_has_avx },         { "AVX2=", ggml_cpu_has_avx2 },       { "AVX512=", ggml_cpu_has_avx512 },
        { "FMA=", ggml_cpu_has_fma },         { "NEON=", ggml_cpu_has_neon },       { "ARM_FMA=", ggml_cpu_has_arm_fma },
        { "F16C=", ggml_cpu_has_f16c },       { "FP16_VA=", ggml_cpu_has_fp16_va }, { "WASM_SIMD=", ggml_cpu_has_wasm_simd },
        { "BLAS=", ggml_cpu_has_blas },       { "SSE3=", ggml_cpu_has_sse3 },       { "VSX=", ggml_cpu_has_vsx },
    };

    // short texts: no allocation can fail here in practice, and none may escape
    try {
        s.clear();
        for (const feature & f : features) {
            if (!s.empty()) {
                s += ' ';
            }
            s += f.name;
            s += std::to_string(f.query());
        }
    } catch (...) {
        s.clear();
    }
    return s.c_str();
}
