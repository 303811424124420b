// The failure report, the type map of file codes and the element operations
// of the version 100 runtime.

#include "rwkv_v2-impl.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>

// Holds the small functions the runtime rests on: the printer behind the check macros, the map
// from file codes to library types, and loops over rows of floats with wrappers that put them into
// a graph. A wrapper computes nothing itself: it records the row function in a node, and the
// library calls it when the graph runs.
void rwkv_v2_report(const char * source, int line, const char * condition, const char * fmt, ...) {
    if (fmt != NULL) {
        va_list args;
        va_start(args, fmt);
        vfprintf(stderr, fmt, args);
        va_end(args);
    }
    fprintf(stderr, "\n%s:%d: %s\n", source, line, condition);
}

enum ggml_v2_type rwkv_v2_type_of(int32_t data_type) {
    static const enum ggml_v2_type table[RWKV_V2_FORMAT_TYPE_COUNT] = {
        GGML_V2_TYPE_F32,  GGML_V2_TYPE_F16,     GGML_V2_TYPE_Q4_0, GGML_V2_TYPE_Q4_1, GGML_V2_TYPE_UNKNOWN,
        GGML_V2_TYPE_Q4_2, GGML_V2_TYPE_UNKNOWN, GGML_V2_TYPE_Q5_0, GGML_V2_TYPE_Q5_1, GGML_V2_TYPE_Q8_0,
    };
    // The position in the table is the file code, so 5 gives Q4_2. The range test comes before the
    // index, so -1 or 10 gives the unknown mark, as 4 and 6 do.
    return data_type >= 0 && data_type < RWKV_V2_FORMAT_TYPE_COUNT ? table[data_type] : GGML_V2_TYPE_UNKNOWN;
}

// ---------------------------------------------------------------------------
// Element operations

void rwkv_v2_1_minus_x_impl(int n, float * dst, float * src) {
    for (int i = 0; i < n; i++) {
        dst[i] = 1.0f - src[i];
    }
}

void rwkv_v2_exp_impl(int n, float * dst, float * src) {
    for (int i = 0; i < n; i++) {
        dst[i] = expf(src[i]);
    }
}

void rwkv_v2_sigmoid_impl(int n, float * dst, float * src) {
    for (int i = 0; i < n; i++) {
        // At 0 this gives 0.5. At -100 the exponential overflows to infinity, and the quotient is
        // 0.
        dst[i] = 1.0f / (1.0f + expf(-src[i]));
    }
}

void rwkv_v2_max_impl(int n, float * dst, float * src0, float * src1) {
    for (int i = 0; i < n; i++) {
        dst[i] = fmaxf(src0[i], src1[i]);
    }
}

struct ggml_v2_tensor * rwkv_v2_1_minus_x(struct ggml_v2_context * ctx, struct ggml_v2_tensor * x) {
    return ggml_v2_map_unary_f32(ctx, x, rwkv_v2_1_minus_x_impl);
}

struct ggml_v2_tensor * rwkv_v2_exp(struct ggml_v2_context * ctx, struct ggml_v2_tensor * x) {
    return ggml_v2_map_unary_f32(ctx, x, rwkv_v2_exp_impl);
}

struct ggml_v2_tensor * rwkv_v2_sigmoid(struct ggml_v2_context * ctx, struct ggml_v2_tensor * x) {
    return ggml_v2_map_unary_f32(ctx, x, rwkv_v2_sigmoid_impl);
}

struct ggml_v2_tensor * rwkv_v2_max(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a, struct ggml_v2_tensor * b) {
    return ggml_v2_map_binary_f32(ctx, a, b, rwkv_v2_max_impl);
}

struct ggml_v2_tensor * rwkv_v2_layer_norm(struct ggml_v2_context * ctx, struct ggml_v2_tensor * x,
                                           struct ggml_v2_tensor * weight, struct ggml_v2_tensor * bias) {
    // Each call adds three nodes, built from the inside out: normalise, scale by weight, shift by
    // bias.
    return ggml_v2_add(ctx, ggml_v2_mul(ctx, ggml_v2_norm(ctx, x), weight), bias);
}
