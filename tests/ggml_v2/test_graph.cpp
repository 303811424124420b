// Graphs of the second-generation library: the order of the walk, what counts
// as node and leaf, gradient reset, the printout and the Graphviz file.

#include "v2-graph-util.h"
#include "cut-writes.h"
#include "temp-files.h"

#include <cstdio>
#include <map>

namespace {

// The graph is a² * b - (-a²), with a² as one shared tensor. Sources are walked first, left before
// right, so s is listed on the way to l, and r finds it already there.
TEST(V2Graph, NodesComeInPostOrderAndSharedSourcesOnce) {
    V2Context ctx(1 << 16);
    struct ggml_v2_tensor * a = ggml_v2_new_tensor_1d(ctx, GGML_V2_TYPE_F32, 4);
    struct ggml_v2_tensor * b = ggml_v2_new_tensor_1d(ctx, GGML_V2_TYPE_F32, 4);
    struct ggml_v2_tensor * s = ggml_v2_sqr(ctx, a);     // shared by both users
    struct ggml_v2_tensor * l = ggml_v2_mul(ctx, s, b);
    struct ggml_v2_tensor * r = ggml_v2_neg(ctx, s);
    struct ggml_v2_tensor * top = ggml_v2_sub(ctx, l, r);

    V2Graph g = v2_forward(top);
    EXPECT_EQ(g->n_threads, GGML_V2_DEFAULT_N_THREADS);
    EXPECT_EQ(g->work, nullptr);
    ASSERT_EQ(g->n_nodes, 4);
    EXPECT_EQ(g->nodes[0], s);
    EXPECT_EQ(g->nodes[1], l);
    EXPECT_EQ(g->nodes[2], r);
    EXPECT_EQ(g->nodes[3], top);
    ASSERT_EQ(g->n_leafs, 2);
    EXPECT_EQ(g->leafs[0], a);
    EXPECT_EQ(g->leafs[1], b);

    // a tensor it holds, and a leaf, add no node
    ggml_v2_build_forward_expand(g.get(), l);
    struct ggml_v2_tensor * c = ggml_v2_new_tensor_1d(ctx, GGML_V2_TYPE_F32, 4);
    ggml_v2_build_forward_expand(g.get(), c);
    // The count is still 4 after both calls: c has no operation and no gradient, so it joins the
    // leafs behind a and b.
    EXPECT_EQ(g->n_nodes, 4);
    EXPECT_EQ(g->n_leafs, 3);
    EXPECT_EQ(g->leafs[2], c);
}

// p has no operation, but its gradient is enough to make it a node; k has neither and becomes a
// leaf. The null function passed to the map is never called, because the graph is not computed.
TEST(V2Graph, TensorsWithAGradientAreNodesAndTheirGradientIsRecorded) {
    V2Context ctx(1 << 16);
    struct ggml_v2_tensor * p = ggml_v2_new_tensor_1d(ctx, GGML_V2_TYPE_F32, 4);
    // Has to come before ggml_v2_scale, which gives its result a gradient when a source already
    // has one.
    ggml_v2_set_param(ctx, p);
    struct ggml_v2_tensor * k = ggml_v2_new_f32(ctx, 2.0f);
    struct ggml_v2_tensor * y = ggml_v2_scale(ctx, p, k);
    // opt entries are walked after the two sources
    struct ggml_v2_tensor * m = ggml_v2_map_unary_f32(ctx, y, nullptr);

    V2Graph g = v2_forward(m);
    ASSERT_EQ(g->n_nodes, 3);
    EXPECT_EQ(g->nodes[0], p);
    EXPECT_EQ(g->grads[0], p->grad);
    EXPECT_EQ(g->grads[1], y->grad);
    EXPECT_NE(y->grad, nullptr);
    ASSERT_EQ(g->n_leafs, 2);
    EXPECT_EQ(g->leafs[0], k);
    // opt[0] is the tensor the map call made to carry its function pointer. It follows k, which is
    // reached earlier through y.
    EXPECT_EQ(g->leafs[1], m->opt[0]);

    // Nonzero values, so that the zeros checked below must come from the reset; p's own data must
    // keep its 5.
    ggml_v2_set_f32(p->grad, 3.0f);
    ggml_v2_set_f32(y->grad, 4.0f);
    ggml_v2_set_f32(p, 5.0f);
    ggml_v2_graph_reset(g.get());
    for (int i = 0; i < 4; i++) {
        EXPECT_EQ(ggml_v2_get_f32_1d(p->grad, i), 0.0f);
        EXPECT_EQ(ggml_v2_get_f32_1d(y->grad, i), 0.0f);
        EXPECT_EQ(ggml_v2_get_f32_1d(p, i), 5.0f); // only gradients
    }
}

TEST(V2GraphDeathTest, MoreThanTheNodeLimitStopsTheBuild) {
    // one chain of 4097 nodes on one leaf
    V2Context ctx((size_t) (GGML_V2_MAX_NODES + 2)*(GGML_V2_OBJECT_SIZE + GGML_V2_TENSOR_SIZE + 16));
    // The context has room for GGML_V2_MAX_NODES + 2 tensors: this leaf, the chain at the limit,
    // and the one node too many. Each holds a single float, so 16 bytes are enough for its data.
    struct ggml_v2_tensor * t = ggml_v2_new_tensor_1d(ctx, GGML_V2_TYPE_F32, 1);
    for (int i = 0; i < GGML_V2_MAX_NODES; i++) {
        t = ggml_v2_neg(ctx, t);
    }
    ASSERT_NE(t, nullptr);
    V2Graph ok = v2_forward(t);
    EXPECT_EQ(ok->n_nodes, GGML_V2_MAX_NODES);
    t = ggml_v2_neg(ctx, t);
    // The build runs in a child process, so its abort does not end this test. Matching the
    // condition's text makes sure that the node limit stopped it and not some other check.
    EXPECT_DEATH(v2_forward(t), v2_assert_regex("cgraph->n_nodes < GGML_V2_MAX_NODES"));
}

TEST(V2Graph, PrintoutListsNodesLeafsAndTimePerOp) {
    V2Context ctx(1 << 16);
    struct ggml_v2_tensor * a = ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_F32, 3, 2);
    struct ggml_v2_tensor * b = ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_F32, 3, 2);
    ggml_v2_set_f32(a, 1.0f);
    ggml_v2_set_f32(b, 2.0f);
    // Comes before the product so that a * b gets a gradient and prints with g. b * b and its
    // negation have none and print a blank; a itself is marked x.
    ggml_v2_set_param(ctx, a);
    struct ggml_v2_tensor * m = ggml_v2_mul(ctx, a, b);
    struct ggml_v2_tensor * n = ggml_v2_neg(ctx, ggml_v2_mul(ctx, b, b));
    V2Graph g = v2_forward(m);
    ggml_v2_build_forward_expand(g.get(), n);
    ASSERT_TRUE(v2_compute(ctx, g.get(), 1));

    testing::internal::CaptureStdout();
    ggml_v2_graph_print(g.get());
    const std::string out = testing::internal::GetCapturedStdout();
    // Each node adds at least 1 microsecond to its operation's total: the two MUL nodes give 0.002
    // ms although their own times read 0.000. Leafs are not counted, so the NONE total comes from
    // a alone.
    const char * want =
        "=== GRAPH ===\n"
        "n_nodes = 4\n"
        " -   0: [     3,     2,     1]             NONE x (  1) cpu =   0.000 /   0.000 ms, wall =   0.000 /   0.000 ms\n"
        " -   1: [     3,     2,     1]              MUL g (  1) cpu =   0.000 /   0.000 ms, wall =   0.000 /   0.000 ms\n"
        " -   2: [     3,     2,     1]              MUL   (  1) cpu =   0.000 /   0.000 ms, wall =   0.000 /   0.000 ms\n"
        " -   3: [     3,     2,     1]              NEG   (  1) cpu =   0.000 /   0.000 ms, wall =   0.000 /   0.000 ms\n"
        "n_leafs = 1\n"
        " -   0: [     3,     2]     NONE\n"
        "perf_total_per_op_us[            NONE] =   0.001 ms\n"
        "perf_total_per_op_us[             MUL] =   0.002 ms\n"
        "perf_total_per_op_us[             NEG] =   0.001 ms\n"
        "========================================\n";
    EXPECT_EQ(out, want);
}

// The dot file with each tensor address replaced by a name.
std::string dot_with_names(const std::string & path, const std::map<const void *, std::string> & names) {
    std::string text = qv_file_text(path);
    for (const auto & [ptr, name] : names) {
        char addr[32];
        // The address is searched for with its quotes, so one that happens to be the start of a
        // longer address cannot match inside it.
        snprintf(addr, sizeof(addr), "\"%p\"", ptr);
        const std::string from = addr;
        const std::string to = "\"" + name + "\"";
        // Each search resumes behind the name just put in, so the replacement itself is not
        // scanned again.
        for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
            text.replace(at, from.size(), to);
        }
    }
    return text;
}

TEST(V2Graph, DotFileOfAForwardGraph) {
    V2Context ctx(1 << 16);
    struct ggml_v2_tensor * a = ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_F32, 3, 2);
    ggml_v2_set_name(a, "a");
    // With a gradient on a before the operations are made, x, y and z carry one too and are filled
    // green; n comes from c alone, has none and stays white.
    ggml_v2_set_param(ctx, a);
    // c stays unnamed, so its label falls back to CONST with its leaf index and shape. The
    // one-element leafs show their value instead.
    struct ggml_v2_tensor * c = ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_F32, 3, 2);
    struct ggml_v2_tensor * half = ggml_v2_new_f32(ctx, 0.5f);
    ggml_v2_set_name(half, "half");
    struct ggml_v2_tensor * seven = ggml_v2_new_i32(ctx, 7);
    struct ggml_v2_tensor * x = ggml_v2_mul(ctx, a, c);
    struct ggml_v2_tensor * y = ggml_v2_scale(ctx, x, half);
    // The 7 is there for its label. Row 7 lies beyond the two rows of y, so this graph can be
    // dumped but must not be computed.
    struct ggml_v2_tensor * z = ggml_v2_get_rows(ctx, y, seven);
    struct ggml_v2_tensor * n = ggml_v2_sqrt(ctx, c);
    ggml_v2_set_name(n, "root");

    V2Graph g = v2_forward(z);
    ggml_v2_build_forward_expand(g.get(), n);

    const std::string path = qv_temp_path("forward.dot");
    testing::internal::CaptureStdout();
    ggml_v2_graph_dump_dot(g.get(), NULL, path.c_str());
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "ggml_v2_graph_dump_dot: dot -Tpng " + path + " -o " + path + ".png && open " + path + ".png\n");

    // Addresses change from run to run, so a tensor in the dump without an entry here would make
    // the comparison with the fixed text fail.
    const std::string text = dot_with_names(path, { { a, "A" }, { c, "C" }, { half, "HALF" }, { seven, "SEVEN" },
                                                    { x, "X" }, { y, "Y" }, { z, "Z" }, { n, "N" } });
    // The three hex escapes are the UTF-8 bytes of the root sign. The x behind them is no hex
    // digit, so the last escape ends where it should.
    const char * want =
        "digraph G {\n"
        "  newrank = true;\n"
        "  rankdir = LR;\n"
        "  \"A\" [ style = filled; fillcolor = yellow; shape = record; label=\"a |0 [3, 2] | <x>none | <g>none\"; ]\n"
        "  \"X\" [ style = filled; fillcolor = green; shape = record; label=\"1 [3, 2] | <x>x*y | <g>none\"; ]\n"
        "  \"Y\" [ style = filled; fillcolor = green; shape = record; label=\"2 [3, 2] | <x>x*v | <g>none\"; ]\n"
        "  \"Z\" [ style = filled; fillcolor = green; shape = record; label=\"3 [3, 1] | <x>get_rows(x) | <g>none\"; ]\n"
        "  \"N\" [ style = filled; fillcolor = white; shape = record; label=\"root |4 [3, 2] | <x>\xe2\x88\x9ax\"; ]\n"
        "  \"C\" [ style = filled; fillcolor = pink; shape = record; label=\"<x>CONST 0 [3, 2]\"; ]\n"
        "  \"HALF\" [ style = filled; fillcolor = pink; shape = record; label=\"<x>half | 5.0e-01\"; ]\n"
        "  \"SEVEN\" [ style = filled; fillcolor = pink; shape = record; label=\"<x>7\"; ]\n"
        "  \"A\":x -> \"X\":x [ arrowhead = vee; style = solid; label = \"x\"; ]\n"
        "  \"C\":x -> \"X\":x [ arrowhead = vee; style = solid; label = \"y\"; ]\n"
        "  \"X\":x -> \"Y\":x [ arrowhead = vee; style = solid; label = \"x\"; ]\n"
        "  \"HALF\":x -> \"Y\":x [ arrowhead = vee; style = solid; label = \"y\"; ]\n"
        "  \"Y\":x -> \"Z\":x [ arrowhead = vee; style = solid; label = \"x\"; ]\n"
        "  \"SEVEN\":x -> \"Z\":x [ arrowhead = vee; style = solid; label = \"y\"; ]\n"
        "  \"C\":x -> \"N\":x [ arrowhead = vee; style = solid; label = \"x\"; ]\n"
        "}\n";
    EXPECT_EQ(text, want);

    // A backward graph: a's gradient becomes a node computed from x's
    // gradient; it is drawn as a's "g" port, not as a box of its own.
    struct ggml_v2_tensor * xg = x->grad;
    // For x = a * c, the gradient of a is the gradient of x times c, built by hand here.
    struct ggml_v2_tensor * ga = ggml_v2_mul(ctx, xg, c);
    // Takes the place of the gradient tensor from ggml_v2_set_param, so a's g field reads x*y in
    // the second dump instead of none.
    a->grad = ga;
    // Expanding changes a graph in place, so ga is added to a copy, and g stays the forward graph
    // that the second dump receives as its other argument.
    V2Graph gb(new struct ggml_v2_cgraph(*g));
    ggml_v2_build_forward_expand(gb.get(), ga);
    // The five forward nodes and ga. xg has no operation and no gradient of its own, so it becomes
    // the fourth leaf, labelled CONST 3.
    ASSERT_EQ(gb->n_nodes, 6);

    const std::string path_b = qv_temp_path("backward.dot");
    testing::internal::CaptureStdout();
    ggml_v2_graph_dump_dot(gb.get(), g.get(), path_b.c_str());
    testing::internal::GetCapturedStdout();
    const std::string text_b = dot_with_names(path_b, { { a, "A" }, { c, "C" }, { half, "HALF" }, { seven, "SEVEN" },
                                                        { x, "X" }, { y, "Y" }, { z, "Z" }, { n, "N" }, { xg, "XG" },
                                                        { ga, "GA" } });
    // Differs from the first text in three places: the g field of A, the new box XG, and two
    // dashed edges into A's g port for the sources of ga. The edge for xg starts at X's g port,
    // not at the XG box.
    const char * want_b =
        "digraph G {\n"
        "  newrank = true;\n"
        "  rankdir = LR;\n"
        "  \"A\" [ style = filled; fillcolor = yellow; shape = record; label=\"a |0 [3, 2] | <x>none | <g>x*y\"; ]\n"
        "  \"X\" [ style = filled; fillcolor = green; shape = record; label=\"1 [3, 2] | <x>x*y | <g>none\"; ]\n"
        "  \"Y\" [ style = filled; fillcolor = green; shape = record; label=\"2 [3, 2] | <x>x*v | <g>none\"; ]\n"
        "  \"Z\" [ style = filled; fillcolor = green; shape = record; label=\"3 [3, 1] | <x>get_rows(x) | <g>none\"; ]\n"
        "  \"N\" [ style = filled; fillcolor = white; shape = record; label=\"root |4 [3, 2] | <x>\xe2\x88\x9ax\"; ]\n"
        "  \"C\" [ style = filled; fillcolor = pink; shape = record; label=\"<x>CONST 0 [3, 2]\"; ]\n"
        "  \"HALF\" [ style = filled; fillcolor = pink; shape = record; label=\"<x>half | 5.0e-01\"; ]\n"
        "  \"SEVEN\" [ style = filled; fillcolor = pink; shape = record; label=\"<x>7\"; ]\n"
        "  \"XG\" [ style = filled; fillcolor = pink; shape = record; label=\"<x>CONST 3 [3, 2]\"; ]\n"
        "  \"A\":x -> \"X\":x [ arrowhead = vee; style = solid; label = \"x\"; ]\n"
        "  \"C\":x -> \"X\":x [ arrowhead = vee; style = solid; label = \"y\"; ]\n"
        "  \"X\":x -> \"Y\":x [ arrowhead = vee; style = solid; label = \"x\"; ]\n"
        "  \"HALF\":x -> \"Y\":x [ arrowhead = vee; style = solid; label = \"y\"; ]\n"
        "  \"Y\":x -> \"Z\":x [ arrowhead = vee; style = solid; label = \"x\"; ]\n"
        "  \"SEVEN\":x -> \"Z\":x [ arrowhead = vee; style = solid; label = \"y\"; ]\n"
        "  \"C\":x -> \"N\":x [ arrowhead = vee; style = solid; label = \"x\"; ]\n"
        "  \"X\":g -> \"A\":g [ arrowhead = empty; style = dashed; label = \"x\"; ]\n"
        "  \"C\":x -> \"A\":g [ arrowhead = empty; style = dashed; label = \"y\"; ]\n"
        "}\n";
    EXPECT_EQ(text_b, want_b);
}

// A dump cut short (a full disk) keeps the file it would have replaced.
TEST(V2Graph, ACutDotFileKeepsTheFileAtThePath) {
    V2Context ctx(1 << 16);
    struct ggml_v2_tensor * a = ggml_v2_new_tensor_1d(ctx, GGML_V2_TYPE_F32, 4);
    V2Graph g = v2_forward(ggml_v2_sqrt(ctx, ggml_v2_sqrt(ctx, ggml_v2_sqrt(ctx, a))));
    // The helper picks the path and passes it in, so the lambda must write to that path and
    // nowhere else.
    qv_expect_cut_dot_file_keeps_file([&](const std::string & path) { ggml_v2_graph_dump_dot(g.get(), NULL, path.c_str()); });
}

// A file it cannot open is reported, and the caller goes on.
TEST(V2Graph, NoPathAndAMissingFolderAreReported) {
    V2Context ctx(1 << 16);
    struct ggml_v2_tensor * a = ggml_v2_new_tensor_1d(ctx, GGML_V2_TYPE_F32, 4);
    V2Graph g = v2_forward(ggml_v2_sqrt(ctx, a));
    // Here the lambda takes a plain char pointer and hands it on unchanged, since a std::string
    // could not carry a null path.
    qv_expect_dot_dump_reports_unopenable([&](const char * path) { ggml_v2_graph_dump_dot(g.get(), NULL, path); },
                                          "ggml_v2_graph_dump_dot");
}

} // namespace
