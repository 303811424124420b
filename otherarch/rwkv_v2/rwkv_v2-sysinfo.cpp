// The feature line of the second-generation library as this runtime reports it.

#include "rwkv_v2.h"

#include <string>

const char * rwkv_v2_get_system_info_string(void) {
    static std::string s;

    struct feature {
        const char * label;
        int (*query)(void);
    };
    static const feature features[] = {
        { "AVX = ", ggml_v2_cpu_has_avx },         { "AVX2 = ", ggml_v2_cpu_has_avx2 },
        { "AVX512 = ", ggml_v2_cpu_has_avx512 },   { "FMA = ", ggml_v2_cpu_has_fma },
        { "NEON = ", ggml_v2_cpu_has_neon },       { "ARM_FMA = ", ggml_v2_cpu_has_arm_fma },
        { "F16C = ", ggml_v2_cpu_has_f16c },       { "FP16_VA = ", ggml_v2_cpu_has_fp16_va },
        { "WASM_SIMD = ", ggml_v2_cpu_has_wasm_simd }, { "BLAS = ", ggml_v2_cpu_has_blas },
        { "SSE3 = ", ggml_v2_cpu_has_sse3 },       { "VSX = ", ggml_v2_cpu_has_vsx },
    };

    // short texts: no allocation can fail here in practice, and none may escape
    try {
        s.clear();
        for (const feature & f : features) {
            s += f.label;
            s += std::to_string(f.query());
            s += " | ";
        }
    } catch (...) {
        s.clear();
    }
    return s.c_str();
}
