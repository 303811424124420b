// Graph building of the first-generation library: nodes in post-order of the
// source walk, leafs in the order first reached, repeated expansion, the
// gradients recorded with the nodes, and the limits.

#include "v1-test-util.h"

#include <memory>
#include <string.h>
#include <vector>

namespace {

// Builds graphs without computing them and checks the node, leaf and gradient arrays that the
// expansion fills. Tensors are linked through their source slots, and ggml_v1_build_forward_expand
// walks these links from an output and appends what it has not listed before. The tests compare
// the arrays by pointer and in order, because a node must come after the sources it depends on.
class V1Graph : public testing::Test {
protected:
    V1Context ctx{ 4 << 20 };
    // about 96 KiB: on the heap, zeroed
    std::unique_ptr<struct ggml_v1_cgraph> g{ new struct ggml_v1_cgraph() };

    struct ggml_v1_tensor * data(int32_t n = 4) { return ggml_v1_new_tensor_1d(ctx, GGML_V1_TYPE_F32, n); }

    // Copies just the filled part of the array, so one vector comparison covers the count as well
    // as the order.
    std::vector<struct ggml_v1_tensor *> nodes() const { return { g->nodes, g->nodes + g->n_nodes }; }
    std::vector<struct ggml_v1_tensor *> leafs() const { return { g->leafs, g->leafs + g->n_leafs }; }
};

using list = std::vector<struct ggml_v1_tensor *>;

TEST_F(V1Graph, APlainTensorIsOneLeafAndNoNode) {
    struct ggml_v1_tensor * a = data();
    ggml_v1_build_forward_expand(g.get(), a);
    EXPECT_EQ(nodes(), list{});
    EXPECT_EQ(leafs(), list{ a });
}

TEST_F(V1Graph, NodesFollowTheirSourcesAndASharedSourceIsListedOnce) {
    struct ggml_v1_tensor * a = data();
    struct ggml_v1_tensor * b = data();
    struct ggml_v1_tensor * c = ggml_v1_add(ctx, a, b);
    // Names c in both source slots, so the walk reaches it twice within one node.
    struct ggml_v1_tensor * d = ggml_v1_mul(ctx, c, c);
    struct ggml_v1_tensor * e = ggml_v1_sub(ctx, ggml_v1_sqr(ctx, b), a);
    struct ggml_v1_tensor * f = ggml_v1_div(ctx, d, e);

    ggml_v1_build_forward_expand(g.get(), f);
    // From f the walk goes down through d to c, which lists the leafs a and b, and then through e
    // to the square of b. By then b and a are known, so e adds no leaf.
    EXPECT_EQ(nodes(), (list{ c, d, e->src0, e, f })); // src0's subtree, then src1's, then the tensor
    EXPECT_EQ(leafs(), (list{ a, b }));
    for (int i = 0; i < g->n_nodes; i++) {
        // No tensor here was marked as a parameter, so there are no gradients to record.
        EXPECT_EQ(g->grads[i], nullptr);
    }

    // expanding again adds nothing; a second output appends only what is new
    ggml_v1_build_forward_expand(g.get(), f);
    EXPECT_EQ(g->n_nodes, 5);
    struct ggml_v1_tensor * memory = ggml_v1_new_tensor_1d(ctx, GGML_V1_TYPE_F16, 4);
    // The source c is already listed, so only the destination and the copy itself are new.
    struct ggml_v1_tensor * store  = ggml_v1_cpy(ctx, c, memory);
    ggml_v1_build_forward_expand(g.get(), store);
    EXPECT_EQ(nodes(), (list{ c, d, e->src0, e, f, store }));
    EXPECT_EQ(leafs(), (list{ a, b, memory }));
}

TEST_F(V1Graph, ParameterTensorsInTheSourceSlotsBecomeLeafsAfterTheirSubtrees) {
    struct ggml_v1_tensor * a = data(8);
    struct ggml_v1_tensor * b = data(8);
    struct ggml_v1_tensor * x = ggml_v1_reshape_2d(ctx, ggml_v1_add(ctx, a, b), 4, 2);
    struct ggml_v1_tensor * r = ggml_v1_rope(ctx, x, 0, 4, 0);
    ggml_v1_build_forward_expand(g.get(), r);
    // The rotation keeps its settings in a tensor in src1. It is reached after the subtree of x in
    // src0, which puts it behind a and b.
    EXPECT_EQ(nodes(), (list{ x->src0, x, r }));
    EXPECT_EQ(leafs(), (list{ a, b, r->src1 }));

    struct ggml_v1_tensor * q = ggml_v1_new_tensor_2d(ctx, GGML_V1_TYPE_F32, 4, 3);
    struct ggml_v1_tensor * k = ggml_v1_new_tensor_2d(ctx, GGML_V1_TYPE_F32, 4, 5);
    struct ggml_v1_tensor * v = ggml_v1_new_tensor_2d(ctx, GGML_V1_TYPE_F32, 5, 4);
    // Attention uses the optional slots too: the values and the mask flag follow q and k, and
    // opt[1] is the flag.
    struct ggml_v1_tensor * fa = ggml_v1_flash_attn(ctx, q, k, v, true);
    *g = ggml_v1_build_forward(fa);
    EXPECT_EQ(nodes(), (list{ fa }));
    EXPECT_EQ(leafs(), (list{ q, k, v, fa->opt[1] }));
    EXPECT_EQ(g->n_threads, 0);
    EXPECT_EQ(g->work, nullptr);
    EXPECT_EQ(g->work_size, 0u);
}

TEST_F(V1Graph, AParameterIsANodeAndTheGradientsAreRecordedAndReset) {
    struct ggml_v1_tensor * w = data();
    struct ggml_v1_tensor * b = data();
    ggml_v1_set_param(ctx, w);
    struct ggml_v1_tensor * y = ggml_v1_sum(ctx, ggml_v1_mul(ctx, w, b));
    ggml_v1_build_forward_expand(g.get(), y);
    // w has no operation, but its gradient makes it a node, while b, which has none, becomes a
    // leaf.
    EXPECT_EQ(nodes(), (list{ w, y->src0, y }));
    EXPECT_EQ(leafs(), (list{ b }));
    // grads runs parallel to nodes: entry i belongs to node i.
    EXPECT_EQ(g->grads[0], w->grad);
    EXPECT_EQ(g->grads[1], y->src0->grad);
    EXPECT_EQ(g->grads[2], y->grad);

    for (int i = 0; i < 3; i++) {
        ggml_v1_set_f32(g->grads[i], 3.0f);
    }
    // b is not in the gradient array, so its 5 has to survive the reset.
    ggml_v1_set_f32(b, 5.0f);
    // only the recorded gradients are reset, whatever the nodes point at now
    struct ggml_v1_tensor * recorded = y->grad;
    y->grad = NULL;
    ggml_v1_graph_reset(g.get());
    EXPECT_EQ(ggml_v1_get_f32_1d(recorded, 0), 0.0f);
    EXPECT_EQ(ggml_v1_get_f32_1d(w->grad, 3), 0.0f);
    EXPECT_EQ(ggml_v1_get_f32_1d(b, 3), 5.0f);
}

TEST_F(V1Graph, ResetOfAGraphWithoutGradientsChangesNothing) {
    struct ggml_v1_tensor * a = ggml_v1_set_f32(data(), 2.0f);
    // Overwrites the result by hand. The graph is never computed, so the 7 would change only if
    // the reset touched it.
    struct ggml_v1_tensor * c = ggml_v1_set_f32(ggml_v1_neg(ctx, a), 7.0f);
    ggml_v1_build_forward_expand(g.get(), c);
    ggml_v1_graph_reset(g.get());
    EXPECT_EQ(ggml_v1_get_f32_1d(a, 0), 2.0f);
    EXPECT_EQ(ggml_v1_get_f32_1d(c, 0), 7.0f);
}

using V1GraphDeathTest = V1Graph;

TEST_F(V1GraphDeathTest, The4097thNodeIsFatal) {
    struct ggml_v1_tensor * t = data(1);
    // A chain of negations adds one node per step and a single leaf, so it fills the node array
    // exactly. Tensors of one element keep the data small.
    for (int i = 0; i < GGML_V1_MAX_NODES; i++) {
        t = ggml_v1_neg(ctx, t);
    }
    ggml_v1_build_forward_expand(g.get(), t);
    EXPECT_EQ(g->n_nodes, GGML_V1_MAX_NODES);
    EXPECT_DEATH(ggml_v1_build_forward_expand(g.get(), ggml_v1_neg(ctx, t)),
                 v1_assert_regex("cgraph->n_nodes < GGML_V1_MAX_NODES"));
}

TEST_F(V1GraphDeathTest, ATensorThatEndsAsALeafAfterNewNodesIsFatal) {
    // a data tensor that names a computed source: its source becomes the last node
    struct ggml_v1_tensor * x = ggml_v1_neg(ctx, data());
    struct ggml_v1_tensor * t = data();
    // t has a source but no operation, so it is listed as a leaf. The walk still adds x as a node,
    // and the last node is then x instead of the tensor that was expanded.
    t->src0 = x;
    EXPECT_DEATH(ggml_v1_build_forward_expand(g.get(), t), v1_assert_regex("cgraph->nodes[cgraph->n_nodes - 1] == tensor"));
}

} // namespace
