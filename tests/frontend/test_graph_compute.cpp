// The shared graph computation: the work buffer follows each plan that needs
// one, and the graph is computed.

#include "graph-compute.h"

#include <gtest/gtest.h>

TEST(GraphCompute, WorkBufferFollowsThePlanAndTheGraphIsComputed) {
    ggml_init_params params = { 16 * 1024 * 1024, nullptr, false };
    ggml_context *   ctx    = ggml_init(params);
    ASSERT_NE(ctx, nullptr);

    // an F16 matrix times F32 columns needs room for the converted columns
    ggml_tensor * a = ggml_new_tensor_2d(ctx, GGML_TYPE_F16, 64, 8);
    ggml_tensor * b = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 64, 3);
    for (int i = 0; i < 64 * 8; i++) ((ggml_fp16_t *) a->data)[i] = ggml_fp32_to_fp16(i % 2 ? 1.0f : 0.5f);
    for (int i = 0; i < 64 * 3; i++) ((float *) b->data)[i] = 1.0f;
    ggml_tensor * c  = ggml_mul_mat(ctx, a, b);
    ggml_cgraph * gf = ggml_new_graph(ctx);
    ggml_build_forward_expand(gf, c);

    graph_work_buffer.assign(1 << 20, 0xAB);
    const ggml_cplan plan = ggml_graph_plan(gf, 2);
    ASSERT_GT(plan.work_size, 0u);
    ASSERT_TRUE(quorvane_graph_compute_helper(gf, 2));
    EXPECT_EQ(graph_work_buffer.size(), plan.work_size);
    EXPECT_GE(graph_work_buffer.capacity(), (size_t) 1 << 20); // shrinking keeps the allocation
    for (int i = 0; i < 8 * 3; i++) EXPECT_EQ(ggml_get_f32_1d(c, i), 48.0f) << i;

    // a graph without work leaves the buffer as it is
    ggml_tensor * d  = ggml_add(ctx, b, b);
    ggml_cgraph * g2 = ggml_new_graph(ctx);
    ggml_build_forward_expand(g2, d);
    ASSERT_EQ(ggml_graph_plan(g2, 1).work_size, 0u);
    const size_t before = graph_work_buffer.size();
    ASSERT_TRUE(quorvane_graph_compute_helper(g2, 1));
    EXPECT_EQ(graph_work_buffer.size(), before);
    EXPECT_EQ(ggml_get_f32_1d(d, 5), 2.0f);
    ggml_free(ctx);
}
