// Node handlers of the handler table: each runs its operation launcher
// through the single-device driver.

#include "ops/ops.cuh"

#define FLATTEN_HANDLER(name)                                                                                       \
    void ggml_cuda_##name(const struct ggml_tensor * src0, const struct ggml_tensor * src1, struct ggml_tensor * dst) { \
        ggml_cuda_op_flatten(src0, src1, dst, ggml_cuda_op_##name);                                                  \
    }

#define CONTIGUOUS_FLATTEN_HANDLER(name)                                                                            \
    void ggml_cuda_##name(const struct ggml_tensor * src0, const struct ggml_tensor * src1, struct ggml_tensor * dst) { \
        GGML_ASSERT(ggml_is_contiguous(src0));                                                                       \
        ggml_cuda_op_flatten(src0, src1, dst, ggml_cuda_op_##name);                                                  \
    }

FLATTEN_HANDLER(get_rows)
FLATTEN_HANDLER(acc)
FLATTEN_HANDLER(alibi)
CONTIGUOUS_FLATTEN_HANDLER(rope)
FLATTEN_HANDLER(add)
FLATTEN_HANDLER(mul)
FLATTEN_HANDLER(div)
FLATTEN_HANDLER(repeat)
FLATTEN_HANDLER(norm)
FLATTEN_HANDLER(rms_norm)
FLATTEN_HANDLER(group_norm)
FLATTEN_HANDLER(sqr)
FLATTEN_HANDLER(relu)
FLATTEN_HANDLER(tanh)
FLATTEN_HANDLER(gelu)
FLATTEN_HANDLER(gelu_quick)
FLATTEN_HANDLER(silu)
FLATTEN_HANDLER(leaky_relu)
FLATTEN_HANDLER(scale)
FLATTEN_HANDLER(clamp)
FLATTEN_HANDLER(soft_max)
FLATTEN_HANDLER(im2col)
FLATTEN_HANDLER(pad)
FLATTEN_HANDLER(upscale)
FLATTEN_HANDLER(concat)
CONTIGUOUS_FLATTEN_HANDLER(sum_rows)
FLATTEN_HANDLER(diag_mask_inf)
CONTIGUOUS_FLATTEN_HANDLER(argsort)
