// Stand-ins for the kernels of their own families until those are built: the
// dispatcher already routes to their final names. Reaching one is fatal.

#include "ggml_v2-compute.h"

// Defines functions that stop the program with the kernel's name, so that the dispatcher's
// references link. This macro builds the failing call, and the three below wrap it in a function
// with one, two or three source operands. The message is joined at compile time from the
// stringised name, and the reported line is where the stub is instantiated.
#define GGML_V2_KERNEL_PENDING(name) ggml_v2_assert_fail(GGML_V2_ASSERT_FILE, __LINE__, #name ": kernel not built yet")

// The signature must match the declaration the dispatcher calls; parameters are unnamed because
// the body uses none.
#define GGML_V2_PENDING_UNARY(name)                                                                                    \
    void name(const struct ggml_v2_compute_params *, const struct ggml_v2_tensor *, struct ggml_v2_tensor *) {         \
        GGML_V2_KERNEL_PENDING(name);                                                                                  \
    }
// For ops with two sources, as in the two gradient kernels below.
#define GGML_V2_PENDING_BINARY(name)                                                                                   \
    void name(const struct ggml_v2_compute_params *, const struct ggml_v2_tensor *, const struct ggml_v2_tensor *,     \
              struct ggml_v2_tensor *) {                                                                               \
        GGML_V2_KERNEL_PENDING(name);                                                                                  \
    }
// For ops with a third source tensor before dst.
#define GGML_V2_PENDING_TERNARY(name)                                                                                  \
    void name(const struct ggml_v2_compute_params *, const struct ggml_v2_tensor *, const struct ggml_v2_tensor *,     \
              const struct ggml_v2_tensor *, struct ggml_v2_tensor *) {                                                \
        GGML_V2_KERNEL_PENDING(name);                                                                                  \
    }

// gradients
GGML_V2_PENDING_BINARY(ggml_v2_compute_forward_silu_back_f32)
GGML_V2_PENDING_BINARY(ggml_v2_compute_forward_rms_norm_back_f32)
GGML_V2_PENDING_TERNARY(ggml_v2_compute_forward_get_rows_back)
