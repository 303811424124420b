// Where graph tensors go on the GPU: in their source's memory, at a copy's
// destination, in the scratch buffer or in memory of their own; and the ring
// of temporary GPU records.

#include "ggml-cuda-impl.h"

#include "death-tests.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

class CudaPlacement : public testing::Test {
protected:
    void SetUp() override {
        struct ggml_init_params params = { 1 << 20, nullptr, false };
        ctx = ggml_init(params);
        g_scratch_size   = 0;
        g_scratch_offset = 0;
    }
    void TearDown() override { ggml_free(ctx); }

    struct ggml_tensor * f32(int64_t n) { return ggml_new_tensor_1d(ctx, GGML_TYPE_F32, n); }

    struct ggml_context * ctx = nullptr;
};

} // namespace

TEST_F(CudaPlacement, ScratchOffsetsAdvanceAndWrapWhenATensorNoLongerFits) {
    g_scratch_size = 100;
    const size_t expected[] = { 0, 40, 0 };
    for (size_t want : expected) {
        const struct ggml_cuda_place_choice c = ggml_cuda_place_choose(f32(10), true, false);
        EXPECT_EQ(c.kind, GGML_CUDA_PLACE_SCRATCH);
        EXPECT_EQ(c.offset, want);
    }
    EXPECT_EQ(g_scratch_offset, 40u);
}

TEST_F(CudaPlacement, ChoiceFollowsSourceCopyScratchOwn) {
    g_scratch_size = 1 << 16;
    struct ggml_tensor * src = f32(256);
    src->backend = GGML_BACKEND_GPU;

    // a VIEW sits in its source at the view's byte offset
    struct ggml_tensor * view = ggml_view_1d(ctx, src, 64, 256);
    struct ggml_cuda_place_choice c = ggml_cuda_place_choose(view, true, false);
    EXPECT_EQ(c.kind, GGML_CUDA_PLACE_IN_SOURCE);
    EXPECT_EQ(c.offset, 256u);
    EXPECT_EQ(ggml_cuda_view_offset(view), 256u);

    // forced in place, or sharing the source's data, at offset 0
    struct ggml_tensor * scaled = ggml_scale_inplace(ctx, src, 2.0f);
    EXPECT_EQ(ggml_cuda_place_choose(scaled, false, false).kind, GGML_CUDA_PLACE_IN_SOURCE);
    struct ggml_tensor * sq = ggml_sqr(ctx, src);
    EXPECT_EQ(ggml_cuda_place_choose(sq, true, false).kind, GGML_CUDA_PLACE_SCRATCH);
    c = ggml_cuda_place_choose(sq, false, true);
    EXPECT_EQ(c.kind, GGML_CUDA_PLACE_IN_SOURCE);
    EXPECT_EQ(c.offset, 0u);

    // a source on the CPU gives no memory to share
    src->backend = GGML_BACKEND_CPU;
    EXPECT_EQ(ggml_cuda_place_choose(view, false, false).kind, GGML_CUDA_PLACE_OWN);
    EXPECT_EQ(ggml_cuda_place_choose(sq, true, false).kind, GGML_CUDA_PLACE_SCRATCH);
    EXPECT_EQ(ggml_cuda_place_choose(sq, false, false).kind, GGML_CUDA_PLACE_OWN);

    // a copy writes into its destination
    struct ggml_tensor * cpy = ggml_cpy(ctx, sq, f32(256));
    EXPECT_EQ(ggml_cuda_place_choose(cpy, true, false).kind, GGML_CUDA_PLACE_IN_CPY_DST);
}

TEST_F(CudaPlacement, ScratchTooSmallAndInPlaceWithoutSourceAreFatal) {
    g_scratch_size = 16;
    struct ggml_tensor * big = f32(5);
    qv_no_debugger();
    EXPECT_DEATH(ggml_cuda_place_choose(big, true, false), "GGML_ASSERT.*size <= g_scratch_size");
    EXPECT_DEATH(ggml_cuda_place_choose(f32(1), false, true), "GGML_ASSERT.*in-place placement needs a first source");
}

TEST(CudaPlacementRing, RecordsComeZeroedAndWrapAfter8192) {
    struct ggml_cuda_tensor_extra * first = ggml_cuda_alloc_temp_tensor_extra();
    first->data_device[0] = (void *) 0x1234;
    first->events[3][7] = (struct CUevent_st *) 0x99;
    for (int i = 1; i < GGML_CUDA_TEMP_EXTRAS; ++i) {
        struct ggml_cuda_tensor_extra * e = ggml_cuda_alloc_temp_tensor_extra();
        ASSERT_NE(e, first);
    }
    struct ggml_cuda_tensor_extra * again = ggml_cuda_alloc_temp_tensor_extra();
    EXPECT_EQ(again, first);
    const struct ggml_cuda_tensor_extra zero = {};
    EXPECT_EQ(memcmp(again, &zero, sizeof(zero)), 0);
}
