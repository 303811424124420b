// Stand-ins for the row functions of the block formats until those are built:
// the row-function tables already point at their final names, and nothing in
// the library calls a row function yet. Reaching one is fatal.

#include "ggml_v2-impl.h"
#include "ggml_v2-quants.h"

#define GGML_V2_PENDING(name) ggml_v2_assert_fail(GGML_V2_ASSERT_FILE, __LINE__, #name ": block format not built yet")

#define GGML_V2_DEFINE_DEQUANTIZE(name) \
    void name(const void *, float *, int) { GGML_V2_PENDING(name); }
#define GGML_V2_DEFINE_QUANTIZE(name) \
    void name(const float *, void *, int) { GGML_V2_PENDING(name); }
#define GGML_V2_DEFINE_VEC_DOT(name) \
    void name(const int, float *, const void *, const void *) { GGML_V2_PENDING(name); }

GGML_V2_ROW_FNS_DEQUANTIZE(GGML_V2_DEFINE_DEQUANTIZE)
GGML_V2_ROW_FNS_QUANTIZE(GGML_V2_DEFINE_QUANTIZE)
GGML_V2_ROW_FNS_VEC_DOT(GGML_V2_DEFINE_VEC_DOT)
