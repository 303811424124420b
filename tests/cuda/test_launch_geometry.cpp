// Launch decisions of the CUDA operation launchers: broadcast merging and
// geometry, operand strides, block sizes and grid caps.

#include "ops/geometry.h"

#include <gtest/gtest.h>

namespace {

struct Operand {
    int64_t ne[4];
    size_t  nb[4];
};

// packed float strides of the extents
Operand packed(int64_t ne0, int64_t ne1 = 1, int64_t ne2 = 1, int64_t ne3 = 1, size_t ts = 4) {
    Operand o = { { ne0, ne1, ne2, ne3 }, {} };
    o.nb[0] = ts;
    o.nb[1] = ts * ne0;
    o.nb[2] = o.nb[1] * ne1;
    o.nb[3] = o.nb[2] * ne2;
    return o;
}

ggml_cuda_bcast_plan plan_of(const Operand & dst, const Operand & src1, const Operand * src0 = nullptr) {
    ggml_cuda_bcast_plan p;
    ggml_cuda_bcast_plan_make(dst.ne, dst.nb, dst.nb[0], src0 ? src0->nb : nullptr, src0 ? src0->nb[0] : 4,
                              src1.ne, src1.nb, &p);
    return p;
}

void expect_dims(const ggml_cuda_dim3 & d, unsigned x, unsigned y, unsigned z) {
    EXPECT_EQ(d.x, x);
    EXPECT_EQ(d.y, y);
    EXPECT_EQ(d.z, z);
}

} // namespace

TEST(CudaLaunchGeometry, BroadcastPlans) {
    const struct {
        const char * what;
        Operand dst, src1;
        int64_t ne0;     // destination's first extent after merging
        unsigned block[3], grid[3];
        bool unravel;
    } cases[] = {
        { "identical shapes merge into one row", packed(4096, 7, 3, 2), packed(4096, 7, 3, 2), 172032,
          { 128, 1, 1 }, { 672, 1, 1 }, false },
        { "a row added to every row", packed(4096, 32), packed(4096), 4096, { 128, 1, 1 }, { 16, 32, 1 }, false },
        { "a scalar", packed(64, 8, 2), packed(1), 64, { 32, 4, 1 }, { 1, 2, 2 }, false },
        { "short rows", packed(3, 300), packed(3), 3, { 1, 128, 1 }, { 1, 3, 1 }, false },
        { "tall third dimension", packed(2, 1, 65536, 2), packed(1, 1, 65536, 2), 2, { 1, 1, 64 }, { 1, 1, 2048 }, false },
        { "too tall for the third grid dimension", packed(256, 1, 70000), packed(1, 1, 70000), 256,
          { 128, 1, 1 }, { 140000, 1, 1 }, true },
        { "more rows than the second grid dimension takes", packed(256, 9000000), packed(256), 256,
          { 128, 1, 1 }, { 1, 65535, 1 }, false },
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.what);
        const ggml_cuda_bcast_plan p = plan_of(c.dst, c.src1);
        EXPECT_FALSE(p.empty);
        EXPECT_EQ(p.ne[0], c.ne0);
        EXPECT_EQ(p.unravel, c.unravel);
        expect_dims(p.block, c.block[0], c.block[1], c.block[2]);
        expect_dims(p.grid, c.grid[0], c.grid[1], c.grid[2]);
    }
}

TEST(CudaLaunchGeometry, BroadcastMergesOnlyPackedDimensions) {
    // the second operand is a view with padded rows: nothing merges and its
    // row stride stays 16 floats
    Operand dst = packed(8, 4, 2);
    Operand view = packed(8, 4, 2);
    view.nb[1] = 64;
    view.nb[2] = 64 * 4;
    ggml_cuda_bcast_plan p = plan_of(dst, view);
    EXPECT_EQ(p.ne[0], 8);
    EXPECT_EQ(p.ne[1], 4);
    EXPECT_EQ(p.s1[1], 16);
    EXPECT_EQ(p.s1[2], 64);
    EXPECT_EQ(p.s[1], 8);

    // a padded first operand stops merging the same way
    Operand src0 = view;
    p = plan_of(dst, packed(8, 4, 2), &src0);
    EXPECT_EQ(p.ne[0], 8);
    EXPECT_EQ(p.s0[1], 16);

    // packed across dimensions 0 and 1 only: those two merge, the padded
    // third does not
    Operand d3 = packed(8, 4, 3);
    d3.nb[2] = 4 * 40;
    d3.nb[3] = d3.nb[2] * 3;
    p = plan_of(d3, d3);
    EXPECT_EQ(p.ne[0], 32);
    EXPECT_EQ(p.ne[1], 3);
    EXPECT_EQ(p.s[1], 40);
    EXPECT_EQ(p.s1[1], 40);

    // F16 destination strides count halves; the first operand keeps its own
    Operand h = packed(8, 4, 1, 1, 2);
    Operand f = packed(8, 4);
    {
        ggml_cuda_bcast_plan q;
        ggml_cuda_bcast_plan_make(h.ne, h.nb, 2, f.nb, 4, packed(8).ne, packed(8).nb, &q);
        EXPECT_EQ(q.s[1], 8);
        EXPECT_EQ(q.s0[1], 8);
        EXPECT_EQ(q.ne[0], 8);
    }

    // an empty destination launches nothing
    EXPECT_TRUE(plan_of(packed(0, 4), packed(1)).empty);
}

TEST(CudaLaunchGeometryDeathTest, BroadcastNeedsUnitElementStrides) {
    Operand dst = packed(8, 4);
    Operand t = packed(8, 4);
    t.nb[0] = 16; // a transposed second operand on the device
    t.nb[1] = 4;
    EXPECT_DEATH(plan_of(dst, t), "s10 == 1");
}

TEST(CudaLaunchGeometry, StagedOperandsAreReadWithPackedStrides) {
    struct ggml_init_params params = { 1 << 16, nullptr, true };
    struct ggml_context * ctx = ggml_init(params);
    struct ggml_tensor * a = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 3, 5);
    struct ggml_tensor * t = ggml_transpose(ctx, a); // 5 x 3, element stride 12 bytes
    size_t nb[4];
    ggml_cuda_operand_nb(t, nb);
    EXPECT_EQ(nb[0], 4u);
    EXPECT_EQ(nb[1], 20u);
    EXPECT_EQ(nb[2], 60u);
    EXPECT_EQ(nb[3], 60u);
    // on the device the tensor's own strides apply
    t->backend = GGML_BACKEND_GPU;
    ggml_cuda_operand_nb(t, nb);
    EXPECT_EQ(nb[0], 12u);
    EXPECT_EQ(nb[1], 4u);
    // quantized rows are packed by their row size
    struct ggml_tensor * q = ggml_new_tensor_2d(ctx, GGML_TYPE_Q8_0, 64, 2);
    ggml_cuda_operand_nb(q, nb);
    EXPECT_EQ(nb[0], 34u);
    EXPECT_EQ(nb[1], 68u);
    ggml_free(ctx);
}

TEST(CudaLaunchGeometry, BlockSizesAndGridCaps) {
    EXPECT_EQ(ggml_cuda_soft_max_threads(1), 32);
    EXPECT_EQ(ggml_cuda_soft_max_threads(10), 32);
    EXPECT_EQ(ggml_cuda_soft_max_threads(100), 128);
    EXPECT_EQ(ggml_cuda_soft_max_threads(1024), 1024);
    EXPECT_EQ(ggml_cuda_soft_max_threads(4096), 1024);

    EXPECT_EQ(ggml_cuda_norm_block_size(992), 32);
    EXPECT_EQ(ggml_cuda_norm_block_size(1024), 1024);

    EXPECT_EQ(ggml_cuda_grid_cap(1), 1u);
    EXPECT_EQ(ggml_cuda_grid_cap(65535), 65535u);
    EXPECT_EQ(ggml_cuda_grid_cap(100000), 65535u);

    // 10 channels in 4 groups of 3: the last group holds one channel
    const int64_t ne[4] = { 8, 8, 10, 2 };
    int64_t g, m;
    ggml_cuda_group_norm_sizes(ne, 4, &g, &m);
    EXPECT_EQ(g, 192);
    EXPECT_EQ(m, 640);
}
