// The GPU units while no GPU code is built: there is no device to count, so
// both units stay off. Callers gate every GPU use on ggml_v2_cuda_available()
// or ggml_v2_cuda_can_mul_mat(); the entry points that would do GPU work fail
// an assertion instead of reaching CUDA, the rest answer quietly.

#include "ggml_v2-cuda.h"
#include "ggml_v2-impl.h"

// Assertions name the unit they belong to.
#define GGML_V2_UNIT_ASSERT(unit, x)                                           \
    do {                                                                       \
        if (!(x)) {                                                            \
            ggml_v2_assert_fail(unit, __LINE__, #x);                           \
        }                                                                      \
    } while (0)

#define UNIT_UNSHUFFLED "otherarch/ggml_v2-cuda"
#define UNIT_OLD        "otherarch/ggml_v2-cuda-legacy"

bool ggml_v2_cuda_available(void) {
    return false;
}

void ggml_v2_init_cublas(void) {
    GGML_V2_UNIT_ASSERT(UNIT_UNSHUFFLED, ggml_v2_cuda_available() && "the GPU unit is off: no CUDA device");
}

void ggml_v2_init_cublas_legacy(void) {
    GGML_V2_UNIT_ASSERT(UNIT_OLD, ggml_v2_cuda_available() && "the GPU unit is off: no CUDA device");
}

void * ggml_v2_cuda_host_malloc(size_t size) {
    (void) size;
    return NULL;
}

void ggml_v2_cuda_host_free(void * ptr) {
    // host_malloc never handed anything out
    GGML_V2_UNIT_ASSERT(UNIT_UNSHUFFLED, ptr == NULL && "no pinned memory while the GPU unit is off");
}

// The sizing functions are in cuda-plan.cpp, the same with or without a device.

bool ggml_v2_cuda_can_mul_mat(const struct ggml_v2_tensor * src0, const struct ggml_v2_tensor * src1,
                              struct ggml_v2_tensor * dst) {
    (void) src0;
    (void) src1;
    (void) dst;
    return false;
}

void ggml_v2_cuda_mul_mat(const struct ggml_v2_tensor * src0, const struct ggml_v2_tensor * src1,
                          struct ggml_v2_tensor * dst, void * wdata, size_t wsize) {
    (void) src0;
    (void) src1;
    (void) dst;
    (void) wdata;
    (void) wsize;
    GGML_V2_UNIT_ASSERT(UNIT_UNSHUFFLED, ggml_v2_cuda_available() && "the GPU unit is off: no CUDA device");
}

void ggml_v2_cuda_mul_mat_legacy(const struct ggml_v2_tensor * src0, const struct ggml_v2_tensor * src1,
                                 struct ggml_v2_tensor * dst, void * wdata, size_t wsize) {
    (void) src0;
    (void) src1;
    (void) dst;
    (void) wdata;
    (void) wsize;
    GGML_V2_UNIT_ASSERT(UNIT_OLD, ggml_v2_cuda_available() && "the GPU unit is off: no CUDA device");
}

void ggml_v2_cuda_transform_tensor(struct ggml_v2_tensor * tensor) {
    (void) tensor;
    GGML_V2_UNIT_ASSERT(UNIT_UNSHUFFLED, ggml_v2_cuda_available() && "the GPU unit is off: no CUDA device");
}
