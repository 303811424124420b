// The CUDA backend on a host without a usable device: start-up leaves it off
// without a word, the settings behave as they do with no device, the backend
// objects refuse every device, and the failure report has its exact form.

#include "ggml-cuda-impl.h"

#include "death-tests.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

namespace {

bool have_device() {
    ggml_init_cublas();
    return ggml_cublas_loaded();
}

} // namespace

TEST(CudaStartup, NoDeviceLeavesTheBackendOffSilently) {
    testing::internal::CaptureStderr();
    ggml_init_cublas();
    const bool on = ggml_cublas_loaded();
    ggml_init_cublas(); // repeated start-up does nothing
    const std::string err = testing::internal::GetCapturedStderr();
    if (on) {
        GTEST_SKIP() << "a CUDA device is present";
    }
    EXPECT_EQ(err, "");
    EXPECT_EQ(ggml_cuda_get_device_count(), 0);
    EXPECT_EQ(g_device_count, 0);

    // nothing is placed on a GPU, and cuBLAS was never opened
    std::ifstream maps("/proc/self/maps");
    const std::string all((std::istreambuf_iterator<char>(maps)), std::istreambuf_iterator<char>());
    EXPECT_EQ(all.find("libcublas"), std::string::npos);
}

TEST(CudaStartup, MainDeviceOutsideTheTableWarnsAndStays) {
    if (have_device()) {
        GTEST_SKIP() << "a CUDA device is present";
    }
    for (int requested : { 0, 1, -1 }) {
        testing::internal::CaptureStderr();
        ggml_cuda_set_main_device(requested);
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "warning: cannot set main_device=" + std::to_string(requested) +
                      " because there are only 0 devices. Using device 0 instead.\n");
        EXPECT_EQ(g_main_device, 0);
    }
}

// The main-device choice as a table of two devices sees it; the cases here
// make no device call (a real change reads the new device's name).
TEST(CudaStartup, MainDeviceChoiceOnTwoDevices) {
    if (have_device()) {
        GTEST_SKIP() << "a CUDA device is present";
    }
    g_device_count = 2;
    g_main_device  = 1;
    testing::internal::CaptureStderr();
    ggml_cuda_set_main_device(2);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "warning: cannot set main_device=2 because there are only 2 devices. Using device 1 instead.\n");
    testing::internal::CaptureStderr();
    ggml_cuda_set_main_device(1); // the current one
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(g_main_device, 1);
    g_device_count = 0;
    g_main_device  = 0;
}

TEST(CudaStartup, BackendObjectsRefuseEveryDeviceWhileOff) {
    if (have_device()) {
        GTEST_SKIP() << "a CUDA device is present";
    }
    for (int device : { -1, 0 }) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(ggml_backend_cuda_init(device), nullptr);
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "ggml_backend_cuda_init: error: invalid device " + std::to_string(device) + "\n");
    }
    EXPECT_EQ(ggml_backend_cuda_reg_devices(), 0);
    EXPECT_EQ(ggml_backend_cuda_host_buffer_type(), ggml_backend_cpu_buffer_type());
    ggml_backend_t cpu = ggml_backend_cpu_init();
    EXPECT_FALSE(ggml_backend_is_cuda(cpu));
    ggml_backend_free(cpu);
    qv_no_debugger();
    EXPECT_DEATH(ggml_backend_cuda_buffer_type(0), "GGML_ASSERT.*device >= 0 && device < ggml_cuda_get_device_count\\(\\)");
    char name[4];
    EXPECT_DEATH(ggml_cuda_get_device_description(0, name, sizeof(name)), "GGML_ASSERT");
}

TEST(CudaStartupDeathTest, FailureReportNamesErrorDeviceFunctionLineAndStatement) {
    qv_no_debugger();
    EXPECT_DEATH(ggml_cuda_check_failed("cudaMalloc(&buf, size)", "ggml_cuda_transform_tensor", 123, "out of memory"),
                 "CUDA error: out of memory\n"
                 "  current device: -?[0-9]+, in function ggml_cuda_transform_tensor at ggml-cuda:123\n"
                 "  cudaMalloc\\(&buf, size\\)\n"
                 "(.|\n)*GGML_ASSERT: .*: !\"CUDA error\"");
}
