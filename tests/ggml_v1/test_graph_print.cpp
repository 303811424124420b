// Graph listing and dot export of the first-generation library, against
// golden texts (addresses filled in where the dot file names tensors).

#include "v1-compute-util.h"

#include "cut-writes.h"
#include "temp-files.h"

#include <stdio.h>

#include <map>
#include <memory>
#include <regex>
#include <string>

namespace {

using v1_tensor_t = struct ggml_v1_tensor;
using v1_graph_t  = struct ggml_v1_cgraph;

// Captures whatever reaches stdout between the two testing calls and returns it as one string.
// Googletest allows one stdout capture at a time, so this must not be called while another capture
// is open, as it is inside v1_dump.
std::string v1_listing(const v1_graph_t * g) {
    testing::internal::CaptureStdout();
    ggml_v1_graph_print(g);
    return testing::internal::GetCapturedStdout();
}

// The 33 per-op lines with every total 0 except the ones given (in ms).
std::string v1_op_totals(const std::map<std::string, std::string> & ms) {
    // The order matters as much as the names, since the text built here is compared whole with the
    // listing. The assertion below notices an op added or dropped, but not two that change places.
    static const char * const labels[] = {
        "NONE", "DUP", "ADD", "SUB", "MUL", "DIV", "SQR", "SQRT", "SUM", "MEAN", "REPEAT", "ABS", "SGN", "NEG",
        "STEP", "RELU", "GELU", "NORM", "MUL_MAT", "SCALE", "CPY", "RESHAPE", "VIEW", "PERMUTE", "TRANSPOSE",
        "GET_ROWS", "DIAG_MASK_INF", "SOFT_MAX", "ROPE", "CONV_1D_1S", "CONV_1D_2S", "FLASH_ATTN", "FLASH_FF",
    };
    static_assert(sizeof(labels)/sizeof(labels[0]) == GGML_V1_OP_COUNT, "every op");
    std::string out;
    for (const char * label : labels) {
        // A name that is not in the map gets a zero total. A key that matches no label is ignored
        // without complaint, so a misspelt op shows up only as a mismatch in the caller's
        // comparison.
        const auto it = ms.find(label);
        char line[128];
        // The name is right-aligned to 16 columns, but the given total is pasted in as it stands.
        // Callers therefore pad it to seven characters themselves, as in "  4.000".
        snprintf(line, sizeof(line), "perf_total_per_op_us[%16s] = %s ms\n", label, it == ms.end() ? "  0.000" : it->second.c_str());
        out += line;
    }
    return out;
}

// Replaces every {name} in text by the address of tensors[name], as %p prints it.
std::string v1_fill(std::string text, const std::map<std::string, const void *> & tensors) {
    // The braces are part of the key, so {x} is not found inside {x0} and the order of the map
    // does not matter. The dot syntax's own opening brace is followed by a newline and matches no
    // key.
    for (const auto & kv : tensors) {
        char addr[32];
        snprintf(addr, sizeof(addr), "%p", kv.second);
        const std::string key = "{" + kv.first + "}";
        // The search resumes where the address was just written. A printed address holds no brace,
        // so the same spot cannot match again and the loop moves forward to the end of the text.
        for (size_t pos = text.find(key); pos != std::string::npos; pos = text.find(key, pos)) {
            text.replace(pos, key.size(), addr);
        }
    }
    return text;
}

// Returns the content of the written file. The command line that the dump prints is captured in
// any case, to keep it out of the test log, and is handed over only if out is given.
std::string v1_dump(const v1_graph_t * gb, const v1_graph_t * gf, const std::string & path, std::string * out = NULL) {
    testing::internal::CaptureStdout();
    ggml_v1_graph_dump_dot(gb, gf, path.c_str());
    const std::string printed = testing::internal::GetCapturedStdout();
    if (out) *out = printed;
    return qv_file_text(path);
}

// A tensor with neither an operation nor a gradient is a leaf, so the graph has no nodes at all.
// Leaf lines show two extents, where the node lines of the next test show three.
TEST(V1GraphPrint, ALeafAloneListsNoNodeAndEveryOpTotalAtZero) {
    V1Context ctx(1 << 16);
    std::unique_ptr<v1_graph_t> g = v1_graph(ggml_v1_new_tensor_2d(ctx, GGML_V1_TYPE_F32, 7, 3));
    EXPECT_EQ(v1_listing(g.get()), "=== GRAPH ===\n"
                                   "n_nodes = 0\n"
                                   "n_leafs = 1\n"
                                   " -   0: [      7,      3]     NONE\n" +
                                       v1_op_totals({}) + "========================================\n");
}

// The counters are set by hand instead of by running the graph, which makes every printed time
// predictable. The five nodes are x, the two products, the sum of both and the final total; y is
// the one leaf.
TEST(V1GraphPrint, NodesShowExtentsMarksRunsAndTimesAndTheTimesAddUpPerOp) {
    V1Context ctx(1 << 20);
    v1_tensor_t * x = ggml_v1_new_tensor_2d(ctx, GGML_V1_TYPE_F32, 3, 2);
    v1_tensor_t * y = ggml_v1_new_tensor_2d(ctx, GGML_V1_TYPE_F32, 3, 2);
    // Being a parameter gives x a gradient, and that makes it a node although its op is NONE. Its
    // line carries the mark x, where other nodes with a gradient carry g.
    ggml_v1_set_param(ctx, x);
    v1_tensor_t * m1 = ggml_v1_mul(ctx, x, y);
    v1_tensor_t * m2 = ggml_v1_mul_inplace(ctx, m1, y); // no gradient
    v1_tensor_t * s  = ggml_v1_sum(ctx, ggml_v1_add(ctx, m1, m2));
    std::unique_ptr<v1_graph_t> g = v1_graph(s);
    ASSERT_EQ(g->n_nodes, 5);

    x->perf_runs = 0; // never ran: the averages divide by zero
    // The expected text turns 1000 cycles or 1000 microseconds into one millisecond, and the
    // second figure of each pair is divided by the runs: 3000 cycles in 2 runs print as 3.000 /
    // 1.500, and 1500 us as 1.500 / 0.750.
    m1->perf_runs = 2,  m1->perf_cycles = 3000, m1->perf_time_us = 1500;
    m2->perf_runs = 1,  m2->perf_cycles = 250,  m2->perf_time_us = 125;
    // Node 3 is the addition, which has no variable of its own because it was built inside the
    // call to sum. Operands are listed before their users, so it stands after m2 and before s.
    g->nodes[3]->perf_runs = 4, g->nodes[3]->perf_cycles = 40, g->nodes[3]->perf_time_us = 4000;
    s->perf_runs = 1,   s->perf_cycles = 1,     s->perf_time_us = 2;

    const std::string out = v1_listing(g.get());
    const std::string head = "=== GRAPH ===\nn_nodes = 5\n";
    ASSERT_EQ(out.substr(0, head.size()), head);

    const std::string rest = out.substr(head.size());
    // This string only serves the failure message below. The check itself uses the pattern, which
    // accepts NaN with or without a minus sign and with any padding in front.
    const std::string never_ran = " -   0: [      3,      2,      1]             NONE x (  0) cpu =   0.000 /    -nan ms, wall =   0.000 /    -nan ms\n";
    // the quotient 0/0 is NaN; its sign as printed is the platform's
    const std::regex first(v1_regex_literal(" -   0: [      3,      2,      1]             NONE x (  0) cpu =   0.000 / ") +
                           " *-?nan" + v1_regex_literal(" ms, wall =   0.000 / ") + " *-?nan ms\n");
    // The first node line is split off because it alone holds NaN; everything after it can be
    // compared literally. The assertion on eol guards the two uses of eol + 1.
    const size_t eol = rest.find('\n');
    ASSERT_NE(eol, std::string::npos);
    EXPECT_TRUE(std::regex_match(rest.substr(0, eol + 1), first)) << rest.substr(0, eol + 1) << " vs " << never_ran;

    // The totals add wall time, not cpu time, over the nodes of one op: the two products give
    // 1.500 + 0.125 = 1.625 for MUL. NONE stays at zero because x has no time recorded. The
    // in-place product m2 shows a blank where the others show g.
    EXPECT_EQ(rest.substr(eol + 1),
              " -   1: [      3,      2,      1]              MUL g (  2) cpu =   3.000 /   1.500 ms, wall =   1.500 /   0.750 ms\n"
              " -   2: [      3,      2,      1]              MUL   (  1) cpu =   0.250 /   0.250 ms, wall =   0.125 /   0.125 ms\n"
              " -   3: [      3,      2,      1]              ADD g (  4) cpu =   0.040 /   0.010 ms, wall =   4.000 /   1.000 ms\n"
              " -   4: [      1,      1,      1]              SUM g (  1) cpu =   0.001 /   0.001 ms, wall =   0.002 /   0.002 ms\n"
              "n_leafs = 1\n"
              " -   0: [      3,      2]     NONE\n" +
                  v1_op_totals({ { "ADD", "  4.000" }, { "MUL", "  1.625" }, { "SUM", "  0.002" } }) +
                  "========================================\n");
}

// f = sum((x - c)^2) with x a parameter of 3 elements, and its backward graph.
struct V1BackwardDot : testing::Test {
    // Declared first so that it is destroyed last: the two graphs below hold pointers to tensors
    // that live in this context's memory.
    V1Context ctx{ 1 << 20 };
    v1_tensor_t * x = nullptr, * c = nullptr, * d = nullptr, * s = nullptr, * f = nullptr;
    // The gradient tensors as they were before the backward graph was built. They stay in that
    // graph as the first operand of each new gradient sum, so the tests need a way to name them.
    v1_tensor_t * x0 = nullptr, * d0 = nullptr, * s0 = nullptr, * f0 = nullptr;
    std::unique_ptr<v1_graph_t> gf, gb;

    void SetUp() override {
        x = v1_tensor(ctx, GGML_V1_TYPE_F32, { 3 }, { 1.0f, 2.0f, 3.0f });
        c = v1_tensor(ctx, GGML_V1_TYPE_F32, { 3 }, { 0.5f, 0.5f, 0.5f });
        ggml_v1_set_param(ctx, x);
        d = ggml_v1_sub(ctx, x, c);
        s = ggml_v1_sqr(ctx, d);
        f = ggml_v1_sum(ctx, s);
        // This has to happen before the backward build, which points the grad fields of s, d and x
        // at new sums. Afterwards x0, d0 and s0 could no longer be read from those fields. The
        // gradient of f is not replaced, so f0 and f->grad stay the same tensor.
        x0 = x->grad, d0 = d->grad, s0 = s->grad, f0 = f->grad;

        gf = v1_graph(f);
        gb.reset(new v1_graph_t(ggml_v1_build_backward(ctx, gf.get(), false)));
        // the optimisers' seeding: every accumulator 0, the value's gradient 1
        ggml_v1_graph_reset(gf.get());
        // Must follow the reset, which would set it back to 0. The value is visible in the dump:
        // f0 has a single element, so its record shows 1.0e+00 instead of its extents.
        ggml_v1_set_f32(f->grad, 1.0f);
    }

    // Every tensor of the backward graph by name: the gradients of s, d and x
    // (a1, a2, a3), the repeat of f's gradient (r), the products of the square's
    // rule (m1, m2), the repeated constant 2 (rep, two).
    std::map<std::string, const void *> names() const {
        // After the build each of these is a sum whose src0 is the old accumulator and whose src1
        // is the new contribution: a1 = s0 + r, a2 = d0 + m2, a3 = x0 + a2.
        v1_tensor_t * a1 = s->grad, * a2 = d->grad, * a3 = x->grad;
        // The rule for d^2 is built as (d * a1) * repeat(2), so m2 has m1 on its left and rep on
        // its right, and the constant is the source of rep. If the library builds that rule in
        // another shape, these links must be changed with it.
        v1_tensor_t * m2 = a2->src1, * m1 = m2->src0, * rep = m2->src1;
        return { { "x", x },   { "c", c },   { "d", d },     { "s", s },        { "f", f },   { "x0", x0 },
                 { "d0", d0 }, { "s0", s0 }, { "f0", f0 },   { "a1", a1 },      { "a2", a2 }, { "a3", a3 },
                 { "r", a1->src1 }, { "m1", m1 }, { "m2", m2 }, { "rep", rep }, { "two", rep->src0 } };
    }
};

TEST_F(V1BackwardDot, TheBackwardGraphIsTheForwardGraphFollowedByTheGradientExpressions) {
    const std::map<std::string, const void *> t = names();
    // The forward nodes keep places 0 to 3. The rest is the order of a walk from a3 that enters
    // src0 before src1 and lists a tensor after its operands, so r comes before a1, and a2 before
    // a3.
    const std::vector<std::string> nodes = { "x", "d", "s", "f", "r", "a1", "m1", "rep", "m2", "a2", "a3" };
    // The same walk explains the leafs: c comes from the forward graph, then x0, d0, s0, f0 and
    // the constant 2 are met in turn on the way down from a3.
    const std::vector<std::string> leafs = { "c", "x0", "d0", "s0", "f0", "two" };
    // Both counts are asserted before the loops, which index the graph's arrays by the length of
    // the expected lists.
    ASSERT_EQ(gb->n_nodes, (int) nodes.size());
    ASSERT_EQ(gb->n_leafs, (int) leafs.size());
    for (size_t i = 0; i < nodes.size(); i++) EXPECT_EQ((const void *) gb->nodes[i], t.at(nodes[i])) << nodes[i];
    for (size_t i = 0; i < leafs.size(); i++) EXPECT_EQ((const void *) gb->leafs[i], t.at(leafs[i])) << leafs[i];
}

TEST_F(V1BackwardDot, TheBackwardDumpColoursNodesAndDrawsGradientsInTheirParents) {
    const std::string path = qv_temp_path("backward.dot");
    std::string printed;
    const std::string text = v1_dump(gb.get(), gf.get(), path, &printed);

    // The numbers are places in the node list, and 5, 9 and 10 are absent: a1, a2 and a3 get no
    // record of their own but appear as the g half of s, d and x, with dashed edges leading into
    // it. Yellow marks the parameter, green a forward node with a gradient, light blue a node with
    // a gradient outside the forward graph, and white one without a gradient. An edge from f0
    // starts at f's g half, while s0, no longer the gradient of s, is drawn from its own record.
    EXPECT_EQ(text, v1_fill(
        "digraph G {\n"
        "  newrank = true;\n"
        "  rankdir = LR;\n"
        "  \"{x}\" [ style = filled; fillcolor = yellow; shape = record; label=\"0 [3, 1] | <x>none | <g>x+y\"; ]\n"
        "  \"{d}\" [ style = filled; fillcolor = green; shape = record; label=\"1 [3, 1] | <x>x-y | <g>x+y\"; ]\n"
        "  \"{s}\" [ style = filled; fillcolor = green; shape = record; label=\"2 [3, 1] | <x>x^2 | <g>x+y\"; ]\n"
        "  \"{f}\" [ style = filled; fillcolor = green; shape = record; label=\"3 [1, 1] | <x>\xCE\xA3x | <g>none\"; ]\n"
        "  \"{r}\" [ style = filled; fillcolor = white; shape = record; label=\"4 [3, 1] | <x>repeat(x)\"; ]\n"
        "  \"{m1}\" [ style = filled; fillcolor = lightblue; shape = record; label=\"6 [3, 1] | <x>x*y | <g>none\"; ]\n"
        "  \"{rep}\" [ style = filled; fillcolor = white; shape = record; label=\"7 [3, 1] | <x>repeat(x)\"; ]\n"
        "  \"{m2}\" [ style = filled; fillcolor = lightblue; shape = record; label=\"8 [3, 1] | <x>x*y | <g>none\"; ]\n"
        "  \"{c}\" [ style = filled; fillcolor = pink; shape = record; label=\"<x>CONST 0 [3, 1]\"; ]\n"
        "  \"{x0}\" [ style = filled; fillcolor = pink; shape = record; label=\"<x>CONST 1 [3, 1]\"; ]\n"
        "  \"{d0}\" [ style = filled; fillcolor = pink; shape = record; label=\"<x>CONST 2 [3, 1]\"; ]\n"
        "  \"{s0}\" [ style = filled; fillcolor = pink; shape = record; label=\"<x>CONST 3 [3, 1]\"; ]\n"
        "  \"{f0}\" [ style = filled; fillcolor = pink; shape = record; label=\"<x>1.0e+00\"; ]\n"
        "  \"{two}\" [ style = filled; fillcolor = pink; shape = record; label=\"<x>2.0e+00\"; ]\n"
        "  \"{x}\":x -> \"{d}\":x [ arrowhead = vee; style = solid; label = \"x\"; ]\n"
        "  \"{c}\":x -> \"{d}\":x [ arrowhead = vee; style = solid; label = \"y\"; ]\n"
        "  \"{d}\":x -> \"{s}\":x [ arrowhead = vee; style = solid; label = \"x\"; ]\n"
        "  \"{s}\":x -> \"{f}\":x [ arrowhead = vee; style = solid; label = \"x\"; ]\n"
        "  \"{f}\":g -> \"{r}\":x [ arrowhead = vee; style = solid; label = \"x\"; ]\n"
        "  \"{s0}\":x -> \"{r}\":x [ arrowhead = vee; style = solid; label = \"y\"; ]\n"
        "  \"{s0}\":x -> \"{s}\":g [ arrowhead = empty; style = dashed; label = \"x\"; ]\n"
        "  \"{r}\":x -> \"{s}\":g [ arrowhead = empty; style = dashed; label = \"y\"; ]\n"
        "  \"{d}\":x -> \"{m1}\":x [ arrowhead = vee; style = solid; label = \"x\"; ]\n"
        "  \"{s}\":g -> \"{m1}\":x [ arrowhead = vee; style = solid; label = \"y\"; ]\n"
        "  \"{two}\":x -> \"{rep}\":x [ arrowhead = vee; style = solid; label = \"x\"; ]\n"
        "  \"{d}\":x -> \"{rep}\":x [ arrowhead = vee; style = solid; label = \"y\"; ]\n"
        "  \"{m1}\":x -> \"{m2}\":x [ arrowhead = vee; style = solid; label = \"x\"; ]\n"
        "  \"{rep}\":x -> \"{m2}\":x [ arrowhead = vee; style = solid; label = \"y\"; ]\n"
        "  \"{d0}\":x -> \"{d}\":g [ arrowhead = empty; style = dashed; label = \"x\"; ]\n"
        "  \"{m2}\":x -> \"{d}\":g [ arrowhead = empty; style = dashed; label = \"y\"; ]\n"
        "  \"{x0}\":x -> \"{x}\":g [ arrowhead = empty; style = dashed; label = \"x\"; ]\n"
        "  \"{d}\":g -> \"{x}\":g [ arrowhead = empty; style = dashed; label = \"y\"; ]\n"
        "}\n", names()));

    // the command is printed, never run
    EXPECT_EQ(printed, "ggml_v1_graph_dump_dot: dot -Tpng " + path + " -o " + path + ".png && open " + path + ".png\n");
    EXPECT_EQ(qv_file_size(path + ".png"), 0u);
}

// Light blue depends on a forward graph to compare with. Given none, the dump treats each node
// that has a gradient as a forward node, so m1 and m2 change colour.
TEST_F(V1BackwardDot, WithoutTheForwardGraphEveryNodeWithAGradientIsGreen) {
    const std::string text = v1_dump(gb.get(), NULL, qv_temp_path("nogf.dot"));
    EXPECT_EQ(text.find("lightblue"), std::string::npos);
    const std::map<std::string, const void *> t = names();
    for (const char * name : { "d", "s", "f", "m1", "m2" }) {
        char record[64];
        // Only the start of the record is compared, which leaves numbering and labels to the test
        // above. With an 18-character address it takes 59 characters and the terminator, which
        // fits the 64 bytes. The parameter x is not in the list, being yellow there.
        snprintf(record, sizeof(record), "  \"%p\" [ style = filled; fillcolor = green;", t.at(name));
        EXPECT_NE(text.find(record), std::string::npos) << name;
    }
}

// Neither source has a gradient, so the copy is white and its record has no g half. The
// half-precision leaf is drawn just like the float one, since the records do not show types.
TEST(V1GraphDot, AForwardGraphWithACopyAndAnUnopenableFile) {
    V1Context ctx(1 << 16);
    v1_tensor_t * a = ggml_v1_new_tensor_1d(ctx, GGML_V1_TYPE_F32, 4);
    v1_tensor_t * b = ggml_v1_new_tensor_1d(ctx, GGML_V1_TYPE_F16, 4);
    v1_tensor_t * t = ggml_v1_cpy(ctx, a, b);
    std::unique_ptr<v1_graph_t> g = v1_graph(t);

    // the copy's symbol keeps its backslash, which dot reads as a plain '>'
    const std::string path = qv_temp_path("cpy.dot");
    EXPECT_EQ(v1_dump(g.get(), NULL, path), v1_fill(
        "digraph G {\n"
        "  newrank = true;\n"
        "  rankdir = LR;\n"
        "  \"{t}\" [ style = filled; fillcolor = white; shape = record; label=\"0 [4, 1] | <x>x-\\>y\"; ]\n"
        "  \"{a}\" [ style = filled; fillcolor = pink; shape = record; label=\"<x>CONST 0 [4, 1]\"; ]\n"
        "  \"{b}\" [ style = filled; fillcolor = pink; shape = record; label=\"<x>CONST 1 [4, 1]\"; ]\n"
        "  \"{a}\":x -> \"{t}\":x [ arrowhead = vee; style = solid; label = \"x\"; ]\n"
        "  \"{b}\":x -> \"{t}\":x [ arrowhead = vee; style = solid; label = \"y\"; ]\n"
        "}\n", { { "t", t }, { "a", a }, { "b", b } }));

    // a file that cannot be made is reported, and nothing else happens
    const std::string bad = qv_temp_path("missing") + "/g.dot";
    // Both streams are captured because the message belongs on stderr, while the empty stdout
    // shows that no dot command is offered for a file that was not written. Opening a file for
    // writing does not create its folder, hence the error text.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    ggml_v1_graph_dump_dot(g.get(), NULL, bad.c_str());
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(err, "ggml_v1_graph_dump_dot: failed to open " + bad + ": No such file or directory\n");
}

// A dump cut short (a full disk) keeps the file it would have replaced.
TEST(V1GraphDot, ACutDotFileKeepsTheFileAtThePath) {
    V1Context ctx(1 << 16);
    v1_tensor_t * a = ggml_v1_new_tensor_1d(ctx, GGML_V1_TYPE_F32, 4);
    std::unique_ptr<v1_graph_t> g = v1_graph(ggml_v1_neg(ctx, ggml_v1_neg(ctx, ggml_v1_neg(ctx, a))));
    // The helper chooses the path and the callback writes this same graph there. Three chained
    // negations give the dump three node records, a leaf and three edges.
    qv_expect_cut_dot_file_keeps_file([&](const std::string & path) { ggml_v1_graph_dump_dot(g.get(), NULL, path.c_str()); });
}

TEST(V1GraphDot, NoPathAndAMissingFolderAreReported) {
    V1Context ctx(1 << 16);
    v1_tensor_t * a = ggml_v1_new_tensor_1d(ctx, GGML_V1_TYPE_F32, 4);
    std::unique_ptr<v1_graph_t> g = v1_graph(ggml_v1_neg(ctx, a));
    // The callback takes a plain pointer because, unlike a std::string, it can also be null. The
    // function's name is passed along since the dump's error messages begin with it.
    qv_expect_dot_dump_reports_unopenable([&](const char * path) { ggml_v1_graph_dump_dot(g.get(), NULL, path); },
                                          "ggml_v1_graph_dump_dot");
}

} // namespace
