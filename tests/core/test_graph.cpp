// Hash sets and computation graphs: sizes, the one-object layout, post-order
// expansion in both source orders, views, copies, resets and lookups.

#include "ggml-impl.h"
#include "death-tests.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Fatal checks print their line and abort at once: no debugger per death test.
const bool k_quiet_asserts = (qv_no_debugger(), true);

// Each test gets a fresh 8 MiB pool that holds its tensors and graphs. One ggml_free in TearDown
// releases them together, and no pointer into the pool may be used after it.
class Graph : public testing::Test {
protected:
    void SetUp() override {
        struct ggml_init_params p = { 8 << 20, NULL, false };
        ctx = ggml_init(p);
        ASSERT_NE(ctx, nullptr);
    }
    void TearDown() override { ggml_free(ctx); }
    struct ggml_tensor * vec(int64_t n = 4) { return ggml_new_tensor_1d(ctx, GGML_TYPE_F32, n); }
    struct ggml_context * ctx = nullptr;
};

TEST(HashSet, SizesComeFromThePrimeTable) {
    // A request rounds up to the smallest table entry that is large enough: 12 gives 17 because 13
    // is not in the table. Past the last prime, 2147483659, the lowest bit is set instead, so
    // 2147483660 becomes 2147483661, which is odd but divisible by 3, and an odd 5000000001 stays
    // as it is.
    const struct { size_t n, expect; } cases[] = {
        { 0, 2 }, { 1, 2 }, { 2, 2 }, { 3, 3 }, { 4, 5 }, { 12, 17 }, { 4096, 4099 }, { 4099, 4099 },
        { 2147483659u, 2147483659u }, { 2147483660u, 2147483661u }, { 5000000001u, 5000000001u },
    };
    for (const auto & c : cases) {
        EXPECT_EQ(ggml_hash_size(c.n), c.expect) << c.n;
    }
}

TEST(HashSet, InsertFindAndFull) {
    struct ggml_tensor * keys[3] = { nullptr, nullptr, nullptr };
    struct ggml_hash_set set = { 3, keys };
    // addresses chosen so that all three probe from slot 1 (k % 3 == 1)
    struct ggml_tensor * a = (struct ggml_tensor *) (uintptr_t) 301;
    // Only the address values count. These pointers refer to no memory and must not be
    // dereferenced.
    struct ggml_tensor * b = (struct ggml_tensor *) (uintptr_t) 304;
    struct ggml_tensor * c = (struct ggml_tensor *) (uintptr_t) 307;
    struct ggml_tensor * d = (struct ggml_tensor *) (uintptr_t) 310;

    EXPECT_FALSE(ggml_hash_contains(set, a));
    EXPECT_EQ(ggml_hash_insert(set, a), 1u);
    EXPECT_EQ(ggml_hash_insert(set, a), GGML_HASHTABLE_ALREADY_EXISTS);
    EXPECT_EQ(ggml_hash_insert(set, b), 2u);
    // Slot 1 holds a and slot 2 holds b, so the probe goes 1, 2, (2 + 1) % 3 = 0. The second call
    // finds c there and returns its slot, where ggml_hash_insert would return
    // GGML_HASHTABLE_ALREADY_EXISTS.
    EXPECT_EQ(ggml_hash_find_or_insert(set, c), 0u);   // wraps around
    EXPECT_EQ(ggml_hash_find_or_insert(set, c), 0u);
    EXPECT_TRUE(ggml_hash_contains(set, b));
    // All three slots hold other keys, so the probe comes back to slot 1 and gives up.
    // ggml_hash_contains has to read that result as absent, since it is not an index into keys.
    EXPECT_EQ(ggml_hash_find(set, d), GGML_HASHTABLE_FULL);
    EXPECT_FALSE(ggml_hash_contains(set, d));
    EXPECT_DEATH(ggml_hash_insert(set, d), "i != GGML_HASHTABLE_FULL");

    struct ggml_hash_set none = { 0, nullptr };
    EXPECT_DEATH(ggml_hash_find(none, a), "hash_set.size > 0");
}

TEST_F(Graph, OneObjectLayout) {
    const size_t base = ggml_used_mem(ctx);
    struct ggml_cgraph * g = ggml_new_graph(ctx);
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(g->size, GGML_DEFAULT_GRAPH_SIZE);
    EXPECT_EQ(g->visited_hash_table.size, 4099u);
    EXPECT_EQ(g->n_nodes, 0);
    EXPECT_EQ(g->n_leafs, 0);
    EXPECT_EQ(g->grads, nullptr);
    EXPECT_EQ(g->order, GGML_CGRAPH_EVAL_ORDER_LEFT_TO_RIGHT);
    // The arrays follow the struct inside one pool object: 2048 nodes, 2048 leafs, then the hash
    // keys. The hash has room for both lists, 2 * 2048 = 4096, rounded up to the prime 4099.
    EXPECT_EQ((void *) g->nodes, (void *) (g + 1));
    EXPECT_EQ(g->leafs, g->nodes + 2048);
    EXPECT_EQ(g->visited_hash_table.keys, g->leafs + 2048);
    EXPECT_EQ(ggml_used_mem(ctx) - base, ggml_graph_overhead());
    // Eight bytes per pointer make 8 * 8195 = 65560 bytes of arrays, so this sum assumes a 64-bit
    // build.
    EXPECT_EQ(ggml_graph_overhead(), GGML_OBJECT_SIZE + GGML_PAD(sizeof(struct ggml_cgraph) + 8*(2*2048 + 4099), 16));
    for (size_t i = 0; i < g->visited_hash_table.size; i++) {
        ASSERT_EQ(g->visited_hash_table.keys[i], nullptr);
    }

    // With gradients one more array of 10 pointers comes last. The hash needs 2 * 10 = 20 slots
    // and gets 37, which makes 3 * 10 + 37 = 67 pointers.
    struct ggml_cgraph * gg = ggml_new_graph_custom(ctx, 10, true);
    EXPECT_EQ(gg->visited_hash_table.size, 37u);
    EXPECT_EQ(gg->grads, gg->visited_hash_table.keys + 37);
    EXPECT_EQ(ggml_graph_overhead_custom(10, true), GGML_OBJECT_SIZE + GGML_PAD(sizeof(struct ggml_cgraph) + 8*(3*10 + 37), 16));

    // graphs are pool objects even where tensors get no data
    ggml_set_no_alloc(ctx, true);
    EXPECT_NE(ggml_new_graph_custom(ctx, 4, false), nullptr);

    // The 65560 bytes of arrays can't fit into 1024, and the answer must be null rather than an
    // abort.
    struct ggml_init_params small = { 1024, NULL, false };
    struct ggml_context * c2 = ggml_init(small);
    EXPECT_EQ(ggml_new_graph(c2), nullptr);
    ggml_free(c2);
}

TEST_F(Graph, ExpansionIsPostOrderInEitherSourceOrder) {
    for (int order = 0; order < 2; order++) {
        SCOPED_TRACE(order);
        // New tensors are needed in each pass because expansion writes names into them. With the
        // first pass's tensors, b would keep leaf_1 where the second pass expects leaf_0.
        struct ggml_tensor * a = vec();
        struct ggml_tensor * b = vec();
        struct ggml_tensor * c = ggml_add(ctx, a, b);
        struct ggml_cgraph * g = ggml_new_graph(ctx);
        g->order = (enum ggml_cgraph_eval_order) order;

        ggml_build_forward_expand(g, c);
        ASSERT_EQ(g->n_leafs, 2);
        ASSERT_EQ(g->n_nodes, 1);
        EXPECT_EQ(g->leafs[0], order == 0 ? a : b);
        EXPECT_EQ(g->leafs[1], order == 0 ? b : a);
        EXPECT_STREQ(g->leafs[0]->name, "leaf_0");
        EXPECT_STREQ(g->leafs[1]->name, "leaf_1");
        EXPECT_EQ(g->nodes[0], c);
        EXPECT_STREQ(c->name, "node_0");

        ggml_build_forward_expand(g, c);
        EXPECT_EQ(g->n_leafs, 2);
        EXPECT_EQ(g->n_nodes, 1);
    }
}

TEST_F(Graph, DeeperGraphsListEachTensorOnceAfterItsSources) {
    struct ggml_tensor * x = ggml_set_name(vec(), "x");
    struct ggml_tensor * w = vec();
    struct ggml_tensor * m = ggml_mul(ctx, x, w);
    struct ggml_tensor * s = ggml_add(ctx, m, x);       // x reached twice
    struct ggml_tensor * r = ggml_sqr(ctx, s);
    struct ggml_cgraph * g = ggml_new_graph(ctx);
    // The walk goes r, s, m and then x and w, and a tensor is appended only after its sources. x
    // keeps its own name but still takes leaf index 0, which is why w is called leaf_1.
    ggml_build_forward_expand(g, r);
    ASSERT_EQ(g->n_nodes, 3);
    EXPECT_EQ(g->nodes[0], m);
    EXPECT_EQ(g->nodes[1], s);
    EXPECT_EQ(g->nodes[2], r);
    ASSERT_EQ(g->n_leafs, 2);
    EXPECT_STREQ(x->name, "x");                       // a name is kept
    EXPECT_STREQ(w->name, "leaf_1");

    // a second result appends only what is new
    struct ggml_tensor * t = ggml_neg(ctx, m);
    ggml_build_forward_expand(g, t);
    EXPECT_EQ(g->n_nodes, 4);
    EXPECT_EQ(g->nodes[3], t);
    EXPECT_STREQ(t->name, "node_3");
}

TEST_F(Graph, ParametersAreNodesWithTheirGradients) {
    struct ggml_tensor * p = vec();
    // A tensor without an operation would normally be listed as a leaf. Its gradient makes the
    // parameter a node, so grads can hold that gradient at the same index.
    ggml_set_param(ctx, p);
    struct ggml_tensor * y = ggml_sqr(ctx, p);
    struct ggml_cgraph * g = ggml_new_graph_custom(ctx, 16, true);
    ggml_build_forward_expand(g, y);
    EXPECT_EQ(g->n_leafs, 0);
    ASSERT_EQ(g->n_nodes, 2);
    EXPECT_EQ(g->nodes[0], p);
    EXPECT_EQ(g->grads[0], p->grad);
    EXPECT_EQ(g->grads[1], y->grad);
    ASSERT_NE(y->grad, nullptr);

    ggml_set_f32(p->grad, 5.0f);
    ggml_set_f32(y->grad, 6.0f);
    ggml_graph_reset(g);
    EXPECT_EQ(ggml_get_f32_1d(p->grad, 3), 0.0f);
    EXPECT_EQ(ggml_get_f32_1d(y->grad, 0), 0.0f);

    struct ggml_cgraph * plain = ggml_new_graph(ctx);
    EXPECT_DEATH(ggml_graph_reset(plain), "cgraph->grads != NULL");
}

TEST_F(Graph, CapacityIsEnforced) {
    struct ggml_cgraph * g = ggml_new_graph_custom(ctx, 2, false);
    struct ggml_tensor * a = vec();
    struct ggml_tensor * c = ggml_sqr(ctx, ggml_sqr(ctx, ggml_sqr(ctx, a)));
    // The death statement runs in a child process, so g is still empty when the second check uses
    // it. The hash has 5 slots, enough for the three squares and a, so the node limit is what
    // stops the walk.
    EXPECT_DEATH(ggml_build_forward_expand(g, c), "cgraph->n_nodes < cgraph->size");

    struct ggml_tensor * d = ggml_add(ctx, ggml_add(ctx, vec(), vec()), vec());
    EXPECT_DEATH(ggml_build_forward_expand(g, d), "cgraph->n_leafs < cgraph->size");

    // a tensor reached before, but not as the result, is refused as the last node
    struct ggml_cgraph * h = ggml_new_graph(ctx);
    struct ggml_tensor * x = ggml_sqr(ctx, a);
    struct ggml_tensor * y = ggml_add(ctx, x, a);
    ggml_build_forward_expand(h, y);
    EXPECT_EQ(h->n_nodes, 2);
    ggml_build_forward_expand(h, x);   // already there: nothing new, no check
    EXPECT_EQ(h->n_nodes, 2);
}

TEST_F(Graph, ViewsCopiesAndLookups) {
    struct ggml_cgraph * g = ggml_new_graph_custom(ctx, 16, false);
    struct ggml_tensor * a = ggml_set_name(vec(), "a");
    struct ggml_tensor * t = a;
    for (int i = 0; i < 10; i++) {
        t = ggml_sqr(ctx, t);
    }
    ggml_build_forward_expand(g, t);
    ASSERT_EQ(g->n_nodes, 10);

    // The view covers nodes 2, 3 and 4, with the end index excluded, and shares the node array of
    // g. It has no visited set, so it can't be expanded.
    struct ggml_cgraph v = ggml_graph_view(g, 2, 5);
    EXPECT_EQ(v.size, 0);
    EXPECT_EQ(v.n_nodes, 3);
    EXPECT_EQ(v.n_leafs, 0);
    EXPECT_EQ(v.nodes, g->nodes + 2);
    EXPECT_EQ(v.grads, nullptr);
    EXPECT_EQ(v.visited_hash_table.size, 0u);
    EXPECT_DEATH(ggml_build_forward_expand(&v, t), "visited_hash_table.size > 0");
    EXPECT_DEATH(ggml_graph_view(g, 5, 11), "i1 <= cgraph0->n_nodes");

    // The copy holds the same tensor pointers, not new tensors, and fills a visited set of its
    // own. Without that set the expand call below would try to append the ten nodes again.
    struct ggml_cgraph * d = ggml_graph_dup(ctx, g);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->size, 16);
    EXPECT_EQ(d->n_nodes, 10);
    EXPECT_EQ(d->n_leafs, 1);
    EXPECT_EQ(d->nodes[9], t);
    EXPECT_TRUE(ggml_hash_contains(d->visited_hash_table, a));
    EXPECT_TRUE(ggml_hash_contains(d->visited_hash_table, t));
    ggml_build_forward_expand(d, t);
    EXPECT_EQ(d->n_nodes, 10);

    struct ggml_cgraph * small = ggml_new_graph_custom(ctx, 8, false);
    EXPECT_DEATH(ggml_graph_cpy(g, small), "dst->size >= src->n_nodes");
    // An empty source passes the count checks, so the hash check is reached: small has 17 slots
    // and the source has 37.
    struct ggml_cgraph * with_grads = ggml_new_graph_custom(ctx, 16, true);
    EXPECT_DEATH(ggml_graph_cpy(with_grads, small), "dst->visited_hash_table.size >= src->visited_hash_table.size");
    struct ggml_cgraph * plain = ggml_new_graph_custom(ctx, 16, false);
    EXPECT_DEATH(ggml_graph_cpy(with_grads, plain), "dst->grads != NULL");

    // a leaf wins over a node of the same name
    ggml_set_name(g->nodes[3], "a");
    EXPECT_EQ(ggml_graph_get_tensor(g, "a"), a);
    ggml_set_name(g->nodes[4], "n4");
    EXPECT_EQ(ggml_graph_get_tensor(g, "n4"), g->nodes[4]);
    EXPECT_EQ(ggml_graph_get_tensor(g, "nope"), nullptr);

    // Clearing must empty the visited set along with the counts. If t stayed marked as visited,
    // the next expand would leave the graph empty.
    ggml_graph_clear(g);
    EXPECT_EQ(g->n_nodes, 0);
    EXPECT_EQ(g->n_leafs, 0);
    EXPECT_FALSE(ggml_hash_contains(g->visited_hash_table, a));
    ggml_build_forward_expand(g, t);
    EXPECT_EQ(g->n_nodes, 10);
}

} // namespace
