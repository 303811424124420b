// Prints what the library was built for and exercises a context: a first
// check that the shared library loads and works on this machine.

#include "ggml.h"

#include <stdio.h>

int main(void) {
    printf("AVX = %d | AVX2 = %d | FMA = %d | F16C = %d | SSE3 = %d | SSSE3 = %d | CUBLAS = %d\n",
           ggml_cpu_has_avx(), ggml_cpu_has_avx2(), ggml_cpu_has_fma(), ggml_cpu_has_f16c(),
           ggml_cpu_has_sse3(), ggml_cpu_has_ssse3(), ggml_cpu_has_cublas());

    struct ggml_init_params params = { 16*1024*1024, NULL, false };
    struct ggml_context * ctx = ggml_init(params);
    if (ctx == NULL) {
        fprintf(stderr, "sysinfo: failed to create a context\n");
        return 1;
    }

    struct ggml_tensor * t = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 4, 3);
    ggml_set_name(t, "x");
    float * x = ggml_get_data_f32(t);
    for (int i = 0; i < 12; i++) {
        x[i] = ggml_fp16_to_fp32(ggml_fp32_to_fp16(0.1f*i));
    }
    printf("tensor %s: %s %lld x %lld, %zu bytes, context uses %zu bytes\n", ggml_get_name(t),
           ggml_type_name(t->type), (long long) t->ne[0], (long long) t->ne[1], ggml_nbytes(t), ggml_used_mem(ctx));

    ggml_free(ctx);
    return 0;
}
