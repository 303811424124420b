// The GPU units of the second-generation library on a host without a usable
// CUDA device: they stay off, the library keeps working on the CPU, and the
// entry points that would do GPU work fail clearly instead of reaching CUDA.

#include "v2-test-util.h"
#include "ggml_v2-cuda.h"

#include <cstdlib>

namespace {

// The first context of a fresh process, made in the given layout; exits 0
// when it works on the CPU with the units off.
[[noreturn]] void first_context_in_layout(int layout) {
    SetQuantsUnshuffled(layout);
    struct ggml_v2_init_params p = { 1024, NULL, false };
    struct ggml_v2_context * ctx = ggml_v2_init(p);
    const bool ok = ctx != NULL && ggml_v2_new_tensor_1d(ctx, GGML_V2_TYPE_F32, 4) != NULL;
    ggml_v2_free(ctx);
    std::exit(ok && !ggml_v2_cuda_available() ? 0 : 1);
}

TEST(V2GpuOffDeathTest, TheFirstContextStartsNoUnitInEitherLayout) {
    for (int layout : { 0, 1 }) {
        SCOPED_TRACE(layout);
        EXPECT_EXIT(first_context_in_layout(layout), testing::ExitedWithCode(0), "^$");
    }
}

TEST(V2GpuOff, ProductsAreRefusedAndPinnedMemoryIsNotOffered) {
    v2_start_library();
    EXPECT_FALSE(ggml_v2_cuda_available());

    V2Context ctx(1 << 16, NULL, true);
    struct ggml_v2_tensor * w = ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_F32, 256, 256);
    struct ggml_v2_tensor * x = ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_F32, 256, 64);
    struct ggml_v2_tensor * y = ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_F32, 256, 64);
    EXPECT_FALSE(ggml_v2_cuda_can_mul_mat(w, x, y));
    w->backend = GGML_V2_BACKEND_CUDA; // even a weight marked as on the device
    EXPECT_FALSE(ggml_v2_cuda_can_mul_mat(w, x, y));

    for (bool no_pinned : { false, true }) {
        SCOPED_TRACE(no_pinned);
        if (no_pinned) {
            setenv("GGML_V2_CUDA_NO_PINNED", "", 1);
        }
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        EXPECT_EQ(ggml_v2_cuda_host_malloc(1 << 20), nullptr); // quietly
        ggml_v2_cuda_host_free(NULL);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    }
}

TEST(V2GpuOffDeathTest, GpuWorkWhileOffIsFatal) {
    const std::string off = "ggml_v2_cuda_available() && \"the GPU unit is off: no CUDA device\"";
    const std::string unshuffled = "otherarch/ggml_v2-cuda";
    const std::string old = "otherarch/ggml_v2-cuda-legacy";

    V2Context ctx(1 << 16);
    struct ggml_v2_tensor * w = ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_F32, 32, 32);
    struct ggml_v2_tensor * x = ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_F32, 32, 32);
    struct ggml_v2_tensor * y = ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_F32, 32, 32);

    EXPECT_DEATH(ggml_v2_init_cublas(), v2_assert_regex(off, unshuffled));
    EXPECT_DEATH(ggml_v2_init_cublas_legacy(), v2_assert_regex(off, old));
    EXPECT_DEATH(ggml_v2_cuda_transform_tensor(w), v2_assert_regex(off, unshuffled));
    EXPECT_DEATH(ggml_v2_cuda_mul_mat(w, x, y, NULL, 0), v2_assert_regex(off, unshuffled));
    EXPECT_DEATH(ggml_v2_cuda_mul_mat_legacy(w, x, y, NULL, 0), v2_assert_regex(off, old));
    EXPECT_EQ(w->backend, GGML_V2_BACKEND_CPU);

    int host = 0;
    EXPECT_DEATH(ggml_v2_cuda_host_free(&host),
                 v2_assert_regex("ptr == NULL && \"no pinned memory while the GPU unit is off\"", unshuffled));
}

} // namespace
