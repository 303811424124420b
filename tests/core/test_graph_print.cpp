// Graph listing and Graphviz dump: exact texts, with addresses replaced by
// stable labels in the order they first appear.

#include "ggml-impl.h"
#include "cut-writes.h"
#include "temp-files.h"

#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <stdlib.h>
#include <string>
#include <unistd.h>

namespace {

// Builds small graphs in a ggml context and compares the text that the listing and the Graphviz
// dump produce for them. SetUp gives each test a new context and a temporary folder, and TearDown
// releases both. The tests set names, parameters and timings on tensors, expand a graph, then
// capture stdout or read back the dumped file. Order matters in two places: a parameter must be
// marked before operations are built on it, and a name that has to stay empty is cleared only
// after the graph is expanded. Addresses change between runs, so mask_pointers turns them into
// labels before texts are compared.
class GraphPrint : public testing::Test {
protected:
    void SetUp() override {
        // The last field leaves no_alloc off, so tensors get real data inside the 4 MiB pool. The
        // tests store values with ggml_set_f32_1d, and the dump prints those values for short
        // leaves.
        struct ggml_init_params p = { 4 << 20, NULL, false };
        ctx = ggml_init(p);
        ASSERT_NE(ctx, nullptr);
        dir = qv_temp_subdir("dot");
        // A fatal failure in SetUp makes GoogleTest skip the test body, but TearDown still runs.
        ASSERT_FALSE(dir.empty());
    }
    void TearDown() override {
        ggml_free(ctx);
        // rmdir removes only an empty folder, so the dump goes first. The result is ignored
        // because some tests leave no file at this path.
        unlink((dir + "/g.dot").c_str());
        rmdir(dir.c_str());
    }

    // Each distinct address becomes P0, P1, ... in order of first appearance.
    static std::string mask_pointers(const std::string & text) {
        static const std::regex ptr("0x[0-9a-f]+");
        std::map<std::string, int> ids;
        std::string out;
        auto begin = std::sregex_iterator(text.begin(), text.end(), ptr);
        size_t last = 0;
        for (auto it = begin; it != std::sregex_iterator(); ++it) {
            // position() counts from the start of the whole text, so this copies exactly the
            // stretch between the previous address and this one.
            out += text.substr(last, it->position() - last);
            // The size is read before the insertion, so the first address gets 0. For an address
            // already seen, emplace inserts nothing and returns the old entry: "0xa0 0xb0 0xa0"
            // becomes "P0 P1 P0", which keeps edges tied to their nodes.
            auto found = ids.emplace(it->str(), (int) ids.size()).first;
            out += "P" + std::to_string(found->second);
            last = it->position() + it->length();
        }
        // Adds the tail after the last address; with no address at all, last is still 0 and the
        // text comes back unchanged.
        return out + text.substr(last);
    }

    struct ggml_context * ctx = nullptr;
    std::string dir;
};

TEST_F(GraphPrint, ListingShowsNodesLeavesAndTimePerOp) {
    struct ggml_tensor * a = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 4, 3);
    struct ggml_tensor * b = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 4, 2);
    ggml_set_name(a, "a");
    // The parameter gets a gradient, so b is listed as node 0 with the mark x instead of as a
    // leaf. m1, its sum and the final add inherit gradients and show g, while the branch through
    // m2 shows a blank.
    ggml_set_param(ctx, b);
    struct ggml_tensor * m1 = ggml_mul_mat(ctx, a, b);
    struct ggml_tensor * m2 = ggml_mul_mat(ctx, a, ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 4, 5));
    // C++ may evaluate the two ggml_sum calls in either order. The listing does not depend on
    // that, because the expansion visits the sources of the add in their slot order.
    struct ggml_tensor * s = ggml_add(ctx, ggml_sum(ctx, m1), ggml_sum(ctx, m2));

    struct ggml_cgraph * g = ggml_new_graph(ctx);
    ggml_build_forward_expand(g, s);
    for (int i = 0; i < g->n_nodes; ++i) {
        // Two runs make total and average differ: 1500 us prints as 1.500 ms in total and 0.750 ms
        // per run.
        g->nodes[i]->perf_runs = 2;
    }
    m1->perf_time_us = 1500;
    // A node with zero time adds 1 us to its operation's total. MUL_MAT therefore gives 1500 + 1 =
    // 1501 us, printed as 1.501 ms, and the two SUM nodes give 0.002 ms.
    m2->perf_time_us = 0;

    testing::internal::CaptureStdout();
    ggml_graph_print(g);
    const std::string out = testing::internal::GetCapturedStdout();

    const std::string expect =
        "=== GRAPH ===\n"
        "n_nodes = 6\n"
        " -   0: [     4,     2,     1]             NONE x (  2) cpu =   0.000 /   0.000 ms, wall =   0.000 /   0.000 ms\n"
        " -   1: [     3,     2,     1]          MUL_MAT g (  2) cpu =   0.000 /   0.000 ms, wall =   1.500 /   0.750 ms\n"
        " -   2: [     1,     1,     1]              SUM g (  2) cpu =   0.000 /   0.000 ms, wall =   0.000 /   0.000 ms\n"
        " -   3: [     3,     5,     1]          MUL_MAT   (  2) cpu =   0.000 /   0.000 ms, wall =   0.000 /   0.000 ms\n"
        " -   4: [     1,     1,     1]              SUM   (  2) cpu =   0.000 /   0.000 ms, wall =   0.000 /   0.000 ms\n"
        " -   5: [     1,     1,     1]              ADD g (  2) cpu =   0.000 /   0.000 ms, wall =   0.000 /   0.000 ms\n"
        "n_leafs = 2\n"
        " -   0: [     4,     3]     NONE                a\n"
        " -   1: [     4,     5]     NONE           leaf_1\n"
        "perf_total_per_op_us[            NONE] =   0.001 ms\n"
        "perf_total_per_op_us[             ADD] =   0.001 ms\n"
        "perf_total_per_op_us[             SUM] =   0.002 ms\n"
        "perf_total_per_op_us[         MUL_MAT] =   1.501 ms\n"
        "========================================\n";
    EXPECT_EQ(out, expect);

    // a node that never ran divides by zero runs but still counts one microsecond
    m1->perf_runs = 0;
    testing::internal::CaptureStdout();
    ggml_graph_print(g);
    const std::string never = testing::internal::GetCapturedStdout();
    // Zero time over zero runs is nan, whose sign may or may not be printed, hence the optional
    // minus. The wall time is 1.5 / 0, which prints as inf.
    EXPECT_TRUE(std::regex_search(never, std::regex("MUL_MAT g \\(  0\\) cpu =   0.000 / +-?nan ms, wall =   1.500 /     inf ms\n")))
        << never;
    EXPECT_NE(never.find("perf_total_per_op_us[         MUL_MAT] =   1.501 ms\n"), std::string::npos);
}

TEST_F(GraphPrint, DotDrawsGradientsInsideTheirNodesAndLeavesWithValues) {
    struct ggml_tensor * x = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 2);
    ggml_set_f32_1d(x, 0, 0.5f);
    ggml_set_f32_1d(x, 1, 2.0f);
    ggml_set_name(x, "x");
    ggml_set_param(ctx, x);
    // The graph is only built and dumped, not computed, so 7 need not be a valid row of the
    // two-row reshaped y. It serves as a value to find in the leaf's label.
    struct ggml_tensor * k = ggml_new_i32(ctx, 7);
    ggml_set_name(k, "k");
    struct ggml_tensor * big = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 5);
    ggml_set_name(big, "big");

    struct ggml_tensor * y = ggml_mul(ctx, x, x);
    struct ggml_tensor * f = ggml_sum_rows(ctx, ggml_add(ctx, ggml_get_rows(ctx, ggml_reshape_2d(ctx, y, 1, 2), k), ggml_view_1d(ctx, big, 1, 0)));

    // The graph is created with gradient storage, which the backward expansion needs.
    struct ggml_cgraph * gf = ggml_new_graph_custom(ctx, 64, true);
    ggml_build_forward_expand(gf, f);
    // The copy starts with the forward nodes and receives the backward ones, while gf stays
    // forward only, so the dump can tell the two groups apart.
    struct ggml_cgraph * gb = ggml_graph_dup(ctx, gf);
    ggml_build_backward_expand(ctx, gf, gb, false);

    // backward nodes read the forward ones; with the forward graph given they are lightblue
    const std::string path = dir + "/g.dot";
    testing::internal::CaptureStdout();
    ggml_graph_dump_dot(gb, gf, path.c_str());
    const std::string said = testing::internal::GetCapturedStdout();
    EXPECT_EQ(said, "ggml_graph_dump_dot: dot -Tpng " + path + " -o " + path + ".png && open " + path + ".png\n");

    const std::string dot = mask_pointers(qv_file_text(path));
    // Searching backwards from position 0 can match only at the very start, so this is a prefix
    // test.
    EXPECT_EQ(dot.rfind("digraph G {\n  newrank = true;\n  rankdir = LR;\n", 0), 0u) << dot;
    EXPECT_EQ(dot.substr(dot.size() - 2), "}\n");
    // the parameter: yellow, its gradient drawn inside it
    EXPECT_NE(dot.find("[ style = filled; fillcolor = yellow; shape = record; label=\"x (f32)|0 [2, 1] | <x>none | <g>x+y\"; ]"),
              std::string::npos) << dot;
    // leaves: short ones list their values
    EXPECT_NE(dot.find("fillcolor = pink; shape = record; label=\"<x>k (i32)|CONST 0 [1, 1] | (7)\"; ]"), std::string::npos) << dot;
    // Five elements are too many for the value list, so the label ends after the extents.
    EXPECT_NE(dot.find("label=\"<x>big (f32)|CONST 1 [5, 1]\"; ]"), std::string::npos) << dot;
    // edges into a gradient land on its owner's g port, dashed
    EXPECT_TRUE(std::regex_search(dot, std::regex("\"P[0-9]+\":x -> \"P[0-9]+\":g \\[ arrowhead = empty; style = dashed; label = \"src 1\"; \\]")))
        << dot;
    EXPECT_TRUE(std::regex_search(dot, std::regex("\"P[0-9]+\":x -> \"P[0-9]+\":x \\[ arrowhead = vee; style = solid; label = \"src 0\"; \\]")));

    // without the forward graph the same gradient-carrying nodes are green
    ggml_graph_dump_dot(gb, NULL, path.c_str());
    const std::string green = qv_file_text(path);
    // The second dump went to the same path, so the lightblue of the first one must be gone as
    // well.
    EXPECT_EQ(green.find("lightblue"), std::string::npos);
    EXPECT_NE(green.find("fillcolor = green"), std::string::npos);
}

TEST_F(GraphPrint, DotGoldenTextForASmallForwardGraph) {
    struct ggml_tensor * v = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 2);
    ggml_set_f32_1d(v, 0, 0.5f);
    ggml_set_f32_1d(v, 1, 2.0f);
    struct ggml_tensor * w = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 2, 3);
    ggml_set_name(w, "w");
    struct ggml_tensor * s = ggml_scale(ctx, ggml_mul_mat(ctx, w, v), 2.0f);

    struct ggml_cgraph * g = ggml_new_graph(ctx);
    ggml_build_forward_expand(g, s);
    // Expanding the graph names unnamed tensors, as node_0 and leaf_1 below show. Clearing the
    // name afterwards is what yields a label that starts directly with the type.
    ggml_set_name(s, "");

    const std::string path = dir + "/g.dot";
    testing::internal::CaptureStdout();
    ggml_graph_dump_dot(g, NULL, path.c_str());
    testing::internal::GetCapturedStdout();

    // Nodes are written first, then leaves, then edges, so the labels P0 to P3 are settled before
    // an edge uses them.
    EXPECT_EQ(mask_pointers(qv_file_text(path)),
              "digraph G {\n"
              "  newrank = true;\n"
              "  rankdir = LR;\n"
              "  \"P0\" [ style = filled; fillcolor = white; shape = record; label=\"node_0 (f32)|0 [3, 1] | <x>X*Y\"; ]\n"
              "  \"P1\" [ style = filled; fillcolor = white; shape = record; label=\"(f32)|1 [3, 1] | <x>x*v\"; ]\n"
              "  \"P2\" [ style = filled; fillcolor = pink; shape = record; label=\"<x>w (f32)|CONST 0 [2, 3]\"; ]\n"
              "  \"P3\" [ style = filled; fillcolor = pink; shape = record; label=\"<x>leaf_1 (f32)|CONST 1 [2, 1] | (5.0e-01, 2.0e+00)\"; ]\n"
              "  \"P2\":x -> \"P0\":x [ arrowhead = vee; style = solid; label = \"src 0\"; ]\n"
              "  \"P3\":x -> \"P0\":x [ arrowhead = vee; style = solid; label = \"src 1\"; ]\n"
              "  \"P0\":x -> \"P1\":x [ arrowhead = vee; style = solid; label = \"src 0\"; ]\n"
              "}\n");
}

// A dump cut short (a full disk) keeps the file it would have replaced.
TEST_F(GraphPrint, ACutDotFileKeepsTheFileAtThePath) {
    struct ggml_tensor * a = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 2);
    struct ggml_cgraph * g = ggml_new_graph(ctx);
    ggml_build_forward_expand(g, ggml_neg(ctx, ggml_neg(ctx, ggml_neg(ctx, a))));
    qv_expect_cut_dot_file_keeps_file([&](const std::string & path) { ggml_graph_dump_dot(g, NULL, path.c_str()); });
}

TEST_F(GraphPrint, DotReportsNoPathAndAMissingFolder) {
    struct ggml_tensor * a = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 2);
    struct ggml_cgraph * g = ggml_new_graph(ctx);
    ggml_build_forward_expand(g, ggml_neg(ctx, a));
    // The callback takes a raw pointer because, unlike std::string, it can also stand for no path
    // at all.
    qv_expect_dot_dump_reports_unopenable([&](const char * path) { ggml_graph_dump_dot(g, NULL, path); },
                                          "ggml_graph_dump_dot");
}

TEST_F(GraphPrint, DotReportsAFileItCannotOpen) {
    struct ggml_tensor * a = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 2);
    struct ggml_cgraph * g = ggml_new_graph(ctx);
    ggml_build_forward_expand(g, ggml_neg(ctx, a));

    // The subfolder is not created, so opening the file fails with "No such file or directory".
    const std::string path = dir + "/missing/g.dot";
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    ggml_graph_dump_dot(g, NULL, path.c_str());
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "ggml_graph_dump_dot: failed to open " + path + ": No such file or directory\n");
    // The hint with the dot command must not appear when nothing was written.
    EXPECT_EQ(out, "");
}

} // namespace
