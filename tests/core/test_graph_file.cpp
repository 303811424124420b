// Graph file: the exact bytes and table of a small graph, a round trip that
// computes the same results, and files that must be refused.

#include "ggml-impl.h"
#include "quantize-outputs.h"
#include "temp-files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using bytes = std::vector<uint8_t>;

// ctx holds the graph that a test builds and exports. ctx_data, whose first tensor is the file
// image, and ctx_eval are filled by the latest import. Files go into a directory made for the
// test.
class GraphFile : public testing::Test {
protected:
    void SetUp() override {
        struct ggml_init_params p = { 8 << 20, NULL, false };
        ctx = ggml_init(p);
        ASSERT_NE(ctx, nullptr);
        dir = qv_temp_subdir("graph");
        ASSERT_FALSE(dir.empty());
    }
    // rmdir removes only an empty directory, so the files go first. The two import contexts are
    // still null in a test that imports nothing.
    void TearDown() override {
        for (const std::string & name : dir_entries()) {
            unlink((dir + "/" + name).c_str());
        }
        rmdir(dir.c_str());
        ggml_free(ctx);
        ggml_free(ctx_data);
        ggml_free(ctx_eval);
    }

    std::vector<std::string> dir_entries() const { return qv_dir_entries(dir); }

    std::string path(const char * name) const { return dir + "/" + name; }

    static bytes read_file(const std::string & p) { return qv_file_bytes(p); }
    // Replaces the whole file. The stream closes at the end of the function, so the bytes are
    // written out before the caller imports the file.
    static void write_file(const std::string & p, const bytes & b) {
        std::ofstream out(p, std::ios::binary);
        out.write((const char *) b.data(), (std::streamsize) b.size());
    }

    // The plan only states how much scratch memory the run needs, and the caller has to supply it.
    // work must outlive the compute call, and a plan without scratch gets a null pointer. The
    // function returns void because ASSERT_EQ needs that, and a failure here does not by itself
    // end the calling test.
    static void compute(struct ggml_cgraph * g, int n_threads) {
        struct ggml_cplan plan = ggml_graph_plan(g, n_threads);
        std::vector<uint8_t> work(plan.work_size);
        plan.work_data = work.empty() ? nullptr : work.data();
        ASSERT_EQ(ggml_graph_compute(g, &plan), GGML_EXIT_SUCCESS);
    }

    // Exports quietly (the table goes to stdout) and returns the file.
    bytes export_quiet(struct ggml_cgraph * g, const std::string & p) {
        testing::internal::CaptureStdout();
        ggml_graph_export(g, p.c_str());
        testing::internal::GetCapturedStdout();
        return read_file(p);
    }

    // Each call frees the contexts of the previous import, so a graph returned earlier must not be
    // used after the next call. Stderr is captured even when err is null, which keeps the loader's
    // messages out of the test log.
    struct ggml_cgraph * import_quiet(const std::string & p, std::string * err = nullptr) {
        ggml_free(ctx_data);
        ggml_free(ctx_eval);
        testing::internal::CaptureStderr();
        struct ggml_cgraph * g = ggml_graph_import(p.c_str(), &ctx_data, &ctx_eval);
        const std::string e = testing::internal::GetCapturedStderr();
        if (err != nullptr) {
            *err = e;
        }
        return g;
    }

    // Extents are given innermost first, and their number sets the dimension count. The values
    // depend only on the seed. They are written straight through data, so ctx must allocate tensor
    // memory.
    struct ggml_tensor * f32(std::vector<int64_t> ne, uint32_t seed) {
        struct ggml_tensor * t = ggml_new_tensor(ctx, GGML_TYPE_F32, (int) ne.size(), ne.data());
        std::mt19937 rng(seed);
        std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
        float * d = (float *) t->data;
        for (int64_t i = 0; i < ggml_nelements(t); ++i) {
            d[i] = dist(rng);
        }
        return t;
    }

    struct ggml_context * ctx = nullptr;
    struct ggml_context * ctx_data = nullptr;
    struct ggml_context * ctx_eval = nullptr;
    std::string dir;
};

// Numbers are appended low byte first whatever the host order, so 0x67676D6C becomes 6C 6D 67 67.
void put_u32(bytes & b, uint32_t v) { for (int i = 0; i < 4; ++i) b.push_back((uint8_t) (v >> (8*i))); }
void put_u64(bytes & b, uint64_t v) { for (int i = 0; i < 8; ++i) b.push_back((uint8_t) (v >> (8*i))); }
// Exactly n bytes are appended: shorter text is padded with zeros, longer text is cut and then has
// no terminator.
void put_fixed(bytes & b, const char * text, size_t n) {
    for (size_t i = 0; i < n; ++i) b.push_back(i < strlen(text) ? (uint8_t) text[i] : 0);
}
// Unlike the put functions, these overwrite in place and in host byte order, which matches the
// file layout on a little-endian host. The vector does not grow, so the whole value must lie
// inside it.
void poke_u32(bytes & b, size_t at, uint32_t v) { memcpy(&b[at], &v, 4); }
void poke_u64(bytes & b, size_t at, uint64_t v) { memcpy(&b[at], &v, 8); }

// Builds one expected table row. Leaf rows have no ARG column, so arg is null for them; otherwise
// that column takes 7 characters and the rest is written after it. The row contains the data
// address, so it has to be made from the same live tensor that was exported.
std::string line(const char * arg, const struct ggml_tensor * t) {
    char buf[512];
    int n = 0;
    if (arg != nullptr) {
        n = snprintf(buf, sizeof(buf), "%-6s ", arg);
    }
    snprintf(buf + n, sizeof(buf) - n, "%-6s %-12s %8d %ld %ld %ld %ld %16zu %16zu %16zu %16zu %16p %32s\n",
             ggml_type_name(t->type), ggml_op_name(t->op), ggml_n_dims(t), (long) t->ne[0], (long) t->ne[1],
             (long) t->ne[2], (long) t->ne[3], t->nb[0], t->nb[1], t->nb[2], t->nb[3], t->data, t->name);
    return buf;
}

TEST_F(GraphFile, OneLeafAddedToItselfWritesTheKnownBytesAndTable) {
    struct ggml_tensor * a = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 4);
    ggml_set_name(a, "a");
    const float av[4] = { 1.0f, 2.0f, -3.0f, 0.5f };
    memcpy(a->data, av, sizeof(av));
    struct ggml_tensor * s = ggml_add(ctx, a, a);
    struct ggml_cgraph * g = ggml_new_graph(ctx);
    ggml_build_forward_expand(g, s);
    ASSERT_EQ(g->n_leafs, 1);
    ASSERT_EQ(g->n_nodes, 1);

    testing::internal::CaptureStdout();
    ggml_graph_export(g, path("g.ggml").c_str());
    const std::string table = testing::internal::GetCapturedStdout();

    bytes want;
    // The last header field is the memory for node results, here 16 bytes for the 4 floats of the
    // sum.
    put_u32(want, 0x67676D6C); put_u32(want, 1); put_u32(want, 1); put_u32(want, 1); put_u64(want, 16);
    // Extent and stride alternate over the four dimensions: (4, 4), then (1, 16) three times,
    // because a row of 4 floats takes 16 bytes.
    auto shape = [&]() {
        put_u64(want, 4); put_u64(want, 4);
        for (int j = 1; j < 4; ++j) { put_u64(want, 1); put_u64(want, 16); }
    };
    put_u32(want, GGML_TYPE_F32); put_u32(want, GGML_OP_NONE); shape();
    put_fixed(want, "a", 64); put_fixed(want, "", 64);
    want.insert(want.end(), (const uint8_t *) av, (const uint8_t *) av + sizeof(av));
    put_u32(want, GGML_TYPE_F32); put_u32(want, GGML_OP_ADD); shape();
    put_fixed(want, "node_0", 64); put_fixed(want, "", 64);
    // Sources are numbered with the leaves first and the nodes after them, so 0 means leaf 0 for
    // both operands. The eight unused slots hold -1.
    put_u32(want, 0); put_u32(want, 0);
    for (int j = 2; j < 10; ++j) put_u32(want, 0xFFFFFFFFu);

    const bytes got = read_file(path("g.ggml"));
    // The header takes 24 bytes, the leaf a record of 200 plus 16 of data, and the node a record
    // of 200 plus ten 4-byte sources: 24 + 216 + 240 = 480. Node results are not stored.
    ASSERT_EQ(got.size(), 480u);
    EXPECT_EQ(got, want);
    EXPECT_EQ(got[0], 0x6C); EXPECT_EQ(got[1], 0x6D); EXPECT_EQ(got[2], 0x67); EXPECT_EQ(got[3], 0x67);
    EXPECT_EQ(dir_entries(), std::vector<std::string>{ "g.ggml" }) << "no temporary file stays behind";

    char head[256];
    snprintf(head, sizeof(head), "\n%-16s %8x\n%-16s %8d\n%-16s %8d\n%-16s %8d\n%-16s %lu\n\n",
             "magic", 0x67676D6C, "version", 1, "leafs", 1, "nodes", 1, "eval", 16ul);
    char leaf_hdr[256], node_hdr[256];
    snprintf(leaf_hdr, sizeof(leaf_hdr), "%-6s %-12s %8s %8s %8s %8s %8s %16s %16s %16s %16s %16s %16s\n",
             "TYPE", "OP", "NDIMS", "NE0", "NE1", "NE2", "NE3", "NB0", "NB1", "NB2", "NB3", "DATA", "NAME");
    snprintf(node_hdr, sizeof(node_hdr), "%-6s %-6s %-12s %8s %8s %8s %8s %8s %16s %16s %16s %16s %16s %16s\n",
             "ARG", "TYPE", "OP", "NDIMS", "NE0", "NE1", "NE2", "NE3", "NB0", "NB1", "NB2", "NB3", "DATA", "NAME");
    const std::string want_table = std::string(head) + leaf_hdr + line(nullptr, a) + "\n" + node_hdr +
                                   line("DST", s) + line("SRC", a) + line("SRC", a) + "\n" + "\n";
    EXPECT_EQ(table, want_table);
    // The expected rows take the operation name from ggml_op_name, so a wrong name would match on
    // both sides. This check pins the text itself.
    EXPECT_NE(line(nullptr, a).find(" NONE "), std::string::npos);

    std::string err;
    struct ggml_cgraph * back = import_quiet(path("g.ggml"), &err);
    ASSERT_NE(back, nullptr) << err;
    EXPECT_NE(err.find("ggml_graph_import: loaded leaf 0: '               a',        16 bytes\n"), std::string::npos) << err;
    EXPECT_NE(err.find("ggml_graph_import: loaded node 0: '          node_0',        16 bytes\n"), std::string::npos) << err;
    ASSERT_EQ(back->n_leafs, 1);
    ASSERT_EQ(back->n_nodes, 1);
    struct ggml_tensor * node = back->nodes[0];
    EXPECT_EQ(node->src[0], back->leafs[0]);
    EXPECT_EQ(node->src[1], back->leafs[0]);
    EXPECT_EQ(node->src[2], nullptr);
    // The data of leaf 0 comes after the 24-byte header and its own 200-byte record, hence byte
    // 224.
    EXPECT_EQ(back->leafs[0]->data, (char *) ggml_get_first_tensor(ctx_data)->data + 224) << "leaves point into the image";
    // Only leaf data comes from the file, so the node has no result to read until the graph has
    // been computed.
    compute(back, 1);
    const float * r = (const float *) node->data;
    EXPECT_EQ(r[0], 2.0f); EXPECT_EQ(r[1], 4.0f); EXPECT_EQ(r[2], -6.0f); EXPECT_EQ(r[3], 1.0f);
}

// A graph with every rebuilt kind: reshape, views (nested, at an offset),
// permute, transpose, and kernels that read them.
TEST_F(GraphFile, RoundTripComputesTheSameResults) {
    struct ggml_tensor * w = f32({ 8, 6 }, 1);
    struct ggml_tensor * x = f32({ 8, 5 }, 2);
    struct ggml_tensor * big = f32({ 128 }, 3);
    ggml_set_name(w, "w");
    ggml_set_name(x, "x");
    ggml_set_name(big, "big");

    struct ggml_tensor * mm = ggml_mul_mat(ctx, w, x);                        // 6 x 5
    struct ggml_tensor * sm = ggml_soft_max(ctx, mm);
    struct ggml_tensor * rs = ggml_reshape_3d(ctx, sm, 3, 2, 5);
    // Source axis 0 moves to place 2, axis 1 to place 0 and axis 2 to place 1, so 3 x 2 x 5
    // becomes 2 x 5 x 3.
    struct ggml_tensor * pm = ggml_permute(ctx, rs, 2, 0, 1, 3);              // 2 x 5 x 3
    struct ggml_tensor * c1 = ggml_cont(ctx, pm);
    struct ggml_tensor * v  = ggml_view_1d(ctx, big, 16, 256);                // floats 64..79
    // The nested view starts 16 bytes into v, at float 64 + 4 = 68, and takes 4 * 3 = 12 floats,
    // which ends exactly where v ends.
    struct ggml_tensor * v2 = ggml_view_2d(ctx, v, 4, 3, 4*sizeof(float), 4*sizeof(float)); // floats 68..79
    struct ggml_tensor * tr = ggml_transpose(ctx, v2);
    struct ggml_tensor * c2 = ggml_cont(ctx, tr);
    struct ggml_tensor * out = ggml_add(ctx, ggml_sum(ctx, c1), ggml_sum(ctx, ggml_sqr(ctx, c2)));

    struct ggml_cgraph * g = ggml_new_graph(ctx);
    ggml_build_forward_expand(g, out);
    // c2 is already reached through out, so this call adds nothing to the graph.
    ggml_build_forward_expand(g, c2);
    compute(g, 3);

    export_quiet(g, path("r.ggml"));
    std::string err;
    struct ggml_cgraph * back = import_quiet(path("r.ggml"), &err);
    ASSERT_NE(back, nullptr) << err;
    ASSERT_EQ(back->n_nodes, g->n_nodes);
    ASSERT_EQ(back->n_leafs, g->n_leafs);
    compute(back, 3);

    for (int i = 0; i < g->n_nodes; ++i) {
        struct ggml_tensor * a = g->nodes[i];
        struct ggml_tensor * b = back->nodes[i];
        SCOPED_TRACE(a->name);
        EXPECT_STREQ(a->name, b->name);
        for (int j = 0; j < GGML_MAX_DIMS; ++j) {
            EXPECT_EQ(a->ne[j], b->ne[j]);
            EXPECT_EQ(a->nb[j], b->nb[j]);
        }
        // The permuted and transposed tensors are not contiguous. Their contents are compared
        // through the copies c1 and c2 instead.
        if (ggml_is_contiguous(a)) {
            EXPECT_EQ(memcmp(a->data, b->data, ggml_nbytes(a)), 0);
        }
    }

    // the view at byte 256 of its leaf, and the view of that view 16 bytes on
    const int iv = (int) (std::find(g->nodes, g->nodes + g->n_nodes, v) - g->nodes);
    const int iv2 = (int) (std::find(g->nodes, g->nodes + g->n_nodes, v2) - g->nodes);
    const int ileaf = (int) (std::find(g->leafs, g->leafs + g->n_leafs, big) - g->leafs);
    // std::find returns the end pointer when nothing matches, which gives an index equal to the
    // count. These checks stop the test before such an index is used.
    ASSERT_LT(iv, g->n_nodes);
    ASSERT_LT(iv2, g->n_nodes);
    ASSERT_LT(ileaf, g->n_leafs);
    EXPECT_EQ(back->nodes[iv]->op, GGML_OP_VIEW);
    EXPECT_EQ((char *) back->nodes[iv]->data, (char *) back->leafs[ileaf]->data + 256);
    // A view of a view still resolves to the leaf, at 256 + 16 = 272 bytes.
    EXPECT_EQ((char *) back->nodes[iv2]->data, (char *) back->leafs[ileaf]->data + 272);

    // the permute comes back as a view that keeps its axes
    const int ipm = (int) (std::find(g->nodes, g->nodes + g->n_nodes, pm) - g->nodes);
    ASSERT_LT(ipm, g->n_nodes);
    struct ggml_tensor * bpm = back->nodes[ipm];
    EXPECT_EQ(bpm->op, GGML_OP_VIEW);
    EXPECT_EQ(bpm->op_params[0], 2);
    EXPECT_EQ(bpm->op_params[1], 0);
    EXPECT_EQ(bpm->op_params[2], 1);
    EXPECT_EQ(bpm->op_params[3], 3);
    // Post-order puts the reshape right before the permute that reads it. A permute changes only
    // extents and strides, so both must share one data address.
    EXPECT_EQ(back->nodes[ipm - 1]->op, GGML_OP_RESHAPE);
    EXPECT_EQ(bpm->data, back->nodes[ipm - 1]->data);
}

TEST_F(GraphFile, GraphSizeIsTheLargerCount) {
    struct {
        int leafs;
        int nodes;
    } cases[] = { { 3, 5 }, { 7, 2 } };
    for (const auto & c : cases) {
        struct ggml_cgraph * g = ggml_new_graph(ctx);
        std::vector<struct ggml_tensor *> leafs;
        for (int i = 0; i < c.leafs; ++i) {
            leafs.push_back(f32({ 2 }, 10 + i));
        }
        struct ggml_tensor * t = ggml_add(ctx, leafs[0], leafs[1]);
        // For 3 leaves and 5 nodes this adds leaf 2, giving 2 nodes, and the squares below supply
        // the other 3. For 7 and 2 it does not run, and one square completes the count. The bound
        // on c.nodes keeps the chain of additions from passing the wanted node count.
        for (int i = 2; i < c.leafs && i < c.nodes; ++i) {
            t = ggml_add(ctx, t, leafs[i]);
        }
        ggml_build_forward_expand(g, t);
        while (g->n_nodes < c.nodes) {
            t = ggml_sqr(ctx, t);
            ggml_build_forward_expand(g, t);
        }
        // With 7 leaves only the first two are read by a node, so the other five enter the graph
        // here. Leaves that are already in it are skipped.
        for (struct ggml_tensor * l : leafs) {
            ggml_build_forward_expand(g, l); // unread leaves still count
        }
        ASSERT_EQ(g->n_leafs, c.leafs);
        ASSERT_EQ(g->n_nodes, c.nodes);

        export_quiet(g, path("s.ggml"));
        struct ggml_cgraph * back = import_quiet(path("s.ggml"));
        ASSERT_NE(back, nullptr);
        EXPECT_EQ(back->size, c.leafs > c.nodes ? c.leafs : c.nodes);
    }
}

TEST_F(GraphFile, WrongMagicAndVersionAreReported) {
    struct ggml_tensor * a = f32({ 4 }, 4);
    struct ggml_cgraph * g = ggml_new_graph(ctx);
    ggml_build_forward_expand(g, ggml_sqr(ctx, a));
    bytes good = export_quiet(g, path("g.ggml"));

    bytes bad_magic = good;
    // Only the first header field changes, and the message must show the value that was read, in
    // hexadecimal.
    poke_u32(bad_magic, 0, 0x67676A74);
    write_file(path("m.ggml"), bad_magic);
    std::string err;
    EXPECT_EQ(import_quiet(path("m.ggml"), &err), nullptr);
    EXPECT_EQ(err, "ggml_graph_import: invalid magic number, got 67676a74\n");
    EXPECT_NE(ctx_data, nullptr) << "the data context stays for the caller to free";

    bytes bad_version = good;
    // The version is the second 32-bit field, at byte 4. The magic stays valid, so the import gets
    // as far as the version check.
    poke_u32(bad_version, 4, 2);
    write_file(path("v.ggml"), bad_version);
    EXPECT_EQ(import_quiet(path("v.ggml"), &err), nullptr);
    EXPECT_EQ(err, "ggml_graph_import: invalid version number\n");

    EXPECT_EQ(import_quiet(path("missing.ggml"), &err), nullptr);
    EXPECT_EQ(err, "ggml_graph_import: failed to open " + path("missing.ggml") + ": No such file or directory\n");
}

// Base file: leaf 0 of 64 floats; node 0 a VIEW of 8 floats at byte 32;
// node 1 = node 0 + node 0.
TEST_F(GraphFile, CorruptedFilesAreRefused) {
    struct ggml_tensor * a = f32({ 64 }, 5);
    ggml_set_name(a, "a");
    struct ggml_tensor * v = ggml_view_1d(ctx, a, 8, 32);
    struct ggml_tensor * s = ggml_add(ctx, v, v);
    struct ggml_cgraph * g = ggml_new_graph(ctx);
    ggml_build_forward_expand(g, s);
    ASSERT_EQ(g->n_leafs, 1);
    ASSERT_EQ(g->n_nodes, 2);
    const bytes good = export_quiet(g, path("good.ggml"));

    // The header takes 24 bytes, the leaf record 200 and its 64 floats 256, which puts node 0 at
    // 480, node 1 at 720 and the end at 960. Within a record the type is at 0, the operation at 4,
    // the extent and stride pairs from 8, the name at 72, the operation parameters at 136 and, for
    // nodes, the sources at 200.
    const size_t leaf = 24, leaf_data = leaf + 200, node0 = leaf_data + 256, node1 = node0 + 240;
    ASSERT_EQ(good.size(), node1 + 240);
    // The undamaged file has to load, or the refusals below would prove nothing.
    ASSERT_NE(import_quiet(path("good.ggml")), nullptr);

    // In this file reference 0 is the leaf, 1 is node 0 and 2 is node 1. A node may name only
    // earlier tensors, or -1 for none, which makes 2 a self-reference in node 1.
    struct Case {
        const char * what;
        std::function<void(bytes &)> corrupt;
    };
    // The leaf has 256 bytes and the intact view covers bytes 32 to 64. A stride of 40 makes it
    // end at 32 + 7 * 40 + 4 = 316, an extent of 60 at 32 + 240 = 272. The wrapping offset is 2^64
    // - 9: adding the view's 32 bytes in 64 bits gives 23, which would pass a check of the sum
    // alone. In node 1 a stride of 8 needs 7 * 8 + 4 = 60 bytes where the packed result has 32.
    const Case cases[] = {
        { "cut inside the header",       [](bytes & b) { b.resize(20); } },
        { "cut inside a leaf record",    [&](bytes & b) { b.resize(leaf + 100); } },
        { "cut inside leaf data",        [&](bytes & b) { b.resize(leaf_data + 100); } },
        { "last byte missing",           [](bytes & b) { b.pop_back(); } },
        { "negative leaf count",         [](bytes & b) { poke_u32(b, 8, 0xFFFFFFFFu); } },
        { "more nodes than records",     [](bytes & b) { poke_u32(b, 12, 3); } },
        { "huge node count",             [](bytes & b) { poke_u32(b, 12, 0x7FFFFFFF); } },
        { "reference past the nodes",    [&](bytes & b) { poke_u32(b, node1 + 200, 7); } },
        { "reference to itself",         [&](bytes & b) { poke_u32(b, node1 + 200, 2); } },
        { "reference below -1",          [&](bytes & b) { poke_u32(b, node1 + 204, (uint32_t) -5); } },
        { "retired element type",        [&](bytes & b) { poke_u32(b, leaf, 4); } },
        { "element type out of range",   [&](bytes & b) { poke_u32(b, node1, 99); } },
        { "operation out of range",      [&](bytes & b) { poke_u32(b, node1 + 4, GGML_OP_COUNT); } },
        { "MAP operation",               [&](bytes & b) { poke_u32(b, node1 + 4, GGML_OP_MAP_CUSTOM1); } },
        { "MAP_UNARY operation",         [&](bytes & b) { poke_u32(b, node1 + 4, GGML_OP_MAP_UNARY); } },
        { "leaf with an operation",      [&](bytes & b) { poke_u32(b, leaf + 4, GGML_OP_ADD); } },
        { "view offset past the leaf",   [&](bytes & b) { poke_u64(b, node0 + 136, 256); } },
        { "view offset wraps",           [&](bytes & b) { poke_u64(b, node0 + 136, ~(uint64_t) 0 - 8); } },
        { "view stride past the leaf",   [&](bytes & b) { poke_u64(b, node0 + 16, 40); } },
        { "view extent past the leaf",   [&](bytes & b) { poke_u64(b, node0 + 8, 60); } },
        { "view without a source",       [&](bytes & b) { poke_u32(b, node0 + 200, (uint32_t) -1); } },
        { "leaf extent past the file",   [&](bytes & b) { poke_u64(b, leaf + 8, 1 << 20); } },
        { "negative extent",             [&](bytes & b) { poke_u64(b, leaf + 24, (uint64_t) -1); } },
        { "node strides past its data",  [&](bytes & b) { poke_u64(b, node1 + 16, 8); } },
        { "zero first stride",           [&](bytes & b) { poke_u64(b, node1 + 16, 0); } },
        { "unterminated name",           [&](bytes & b) { memset(&b[node1 + 72], 'x', 64); } },
        { "unknown unary operation",     [&](bytes & b) { poke_u32(b, node1 + 4, GGML_OP_UNARY); poke_u32(b, node1 + 136, 99); } },
        { "eval size too small",         [](bytes & b) { poke_u64(b, 16, 0); } },
        { "eval size too large",         [](bytes & b) { poke_u64(b, 16, (uint64_t) 1 << 50); } },
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from the intact bytes, so damage does not add up from one case to the
        // next.
        bytes b = good;
        c.corrupt(b);
        write_file(path("bad.ggml"), b);
        std::string err;
        EXPECT_EQ(import_quiet(path("bad.ggml"), &err), nullptr);
        EXPECT_NE(err.find("ggml_graph_import: "), std::string::npos);
        // Node 0 can be intact while node 1 is damaged. Even then no node may be reported as
        // loaded, so a refusal has to come before the first node message.
        EXPECT_EQ(err.find("loaded node"), std::string::npos) << err;
    }
}

// Whatever a damaged file holds, the reader answers NULL or a graph whose
// tensors all lie inside the memory they were given.
TEST_F(GraphFile, RandomDamageIsRefusedOrLoadsInBounds) {
    struct ggml_tensor * a = f32({ 8, 4 }, 11);
    // The view takes floats 4 to 7 of each row of 8, and its last row ends at 16 + 3 * 32 + 16 =
    // 128, the exact end of the leaf. Even a small increase of its offset, stride or extent
    // therefore pushes it outside.
    struct ggml_tensor * t = ggml_transpose(ctx, ggml_view_2d(ctx, a, 4, 4, 8*sizeof(float), 16));
    struct ggml_cgraph * g = ggml_new_graph(ctx);
    ggml_build_forward_expand(g, ggml_add(ctx, ggml_cont(ctx, t), ggml_reshape_2d(ctx, ggml_cont(ctx, t), 4, 4)));
    const bytes good = export_quiet(g, path("good.ggml"));

    std::mt19937 rng(1234);
    int loaded = 0;
    for (int iter = 0; iter < 400; ++iter) {
        bytes b = good;
        // One to four single bits are flipped, and two flips may hit the same bit and cancel out.
        // The file length does not change.
        const int flips = 1 + (int) (rng() % 4);
        for (int k = 0; k < flips; ++k) {
            b[rng() % b.size()] ^= (uint8_t) (1u << (rng() % 8));
        }
        write_file(path("bad.ggml"), b);
        struct ggml_cgraph * back = import_quiet(path("bad.ggml"));
        if (back == nullptr) {
            continue;
        }
        loaded++;
        // The image is as long as b, so these two pointers bound the data of each leaf.
        const char * img = (const char *) ggml_get_first_tensor(ctx_data)->data;
        for (int i = 0; i < back->n_leafs; ++i) {
            const char * d = (const char *) back->leafs[i]->data;
            ASSERT_GE(d, img);
            ASSERT_LE(d + ggml_nbytes(back->leafs[i]), img + b.size());
        }
        for (int i = 0; i < back->n_nodes; ++i) {
            struct ggml_tensor * n = back->nodes[i];
            // A view has no memory of its own, so its range is measured against the tensor in
            // view_src.
            struct ggml_tensor * owner = n->view_src != nullptr ? n->view_src : n;
            const bool is_leaf = std::find(back->leafs, back->leafs + back->n_leafs, owner) != back->leafs + back->n_leafs;
            // a leaf owns its bytes in the image, a node the packed size of its extents
            const size_t room = is_leaf ? ggml_nbytes(owner)
                                        : ggml_row_size(owner->type, owner->ne[0])*owner->ne[1]*owner->ne[2]*owner->ne[3];
            ASSERT_GE((const char *) n->data, (const char *) owner->data) << iter;
            // ggml_nbytes follows the strides, while room for a node comes from its extents alone.
            // Damaged strides can therefore ask for more than room even in a node that owns its
            // data.
            ASSERT_LE((const char *) n->data + ggml_nbytes(n), (const char *) owner->data + room) << iter;
        }
    }
    EXPECT_GT(loaded, 0) << "some damage (names, values) is harmless";
}

TEST_F(GraphFile, ExportFailuresLeaveNoFile) {
    struct ggml_tensor * a = f32({ 4 }, 6);
    struct ggml_cgraph * g = ggml_new_graph(ctx);
    ggml_build_forward_expand(g, ggml_sqr(ctx, a));

    // a folder that does not exist; no path at all, refused as an open refuses it
    const std::string nowhere = path("no-such-dir/g.ggml");
    // The table keeps raw pointers into nowhere, so that string has to outlive the loop.
    const struct {
        const char * path;
        const char * shown;
        int          err;
    } unopenable[] = {
        { nowhere.c_str(), nowhere.c_str(), ENOENT },
        { NULL, "(null)", EFAULT },
    };
    for (const auto & r : unopenable) {
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        ggml_graph_export(g, r.path);
        const std::string err = testing::internal::GetCapturedStderr();
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(err, std::string("ggml_graph_export: failed to open ") + r.shown + ": " + strerror(r.err) + "\n");
        EXPECT_NE(out.find("DST"), std::string::npos) << "the table is printed first";
    }

    // a leaf of a context without allocation has no bytes to write
    struct ggml_init_params p = { 1 << 20, NULL, true };
    // With no_alloc set, b has a shape but a null data pointer. g2 lives in ctx yet refers to b,
    // so meta must stay alive until the export is done.
    struct ggml_context * meta = ggml_init(p);
    struct ggml_tensor * b = ggml_new_tensor_1d(meta, GGML_TYPE_F32, 4);
    struct ggml_cgraph * g2 = ggml_new_graph(ctx);
    ggml_build_forward_expand(g2, ggml_sqr(ctx, b));
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    ggml_graph_export(g2, path("nodata.ggml").c_str());
    const std::string err2 = testing::internal::GetCapturedStderr();
    testing::internal::GetCapturedStdout();
    EXPECT_NE(err2.find("ggml_graph_export: leaf 0"), std::string::npos) << err2;

    // a source that is neither leaf nor node of the graph
    struct ggml_tensor * c = f32({ 4 }, 7);
    struct ggml_tensor * d = ggml_sqr(ctx, c);
    struct ggml_cgraph * g3 = ggml_new_graph(ctx);
    ggml_build_forward_expand(g3, d);
    // The source is attached after expansion, so the graph has not visited it. Attached earlier,
    // it would have become a leaf and been found. The message must name source slot 1 of node 0.
    d->src[1] = f32({ 4 }, 8);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    ggml_graph_export(g3, path("dangling.ggml").c_str());
    const std::string err3 = testing::internal::GetCapturedStderr();
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(err3, "ggml_graph_export: failed to find tensor, arg = 1, node = 0\n");

    // This covers all four failed exports above: neither a partial output nor a temporary file may
    // remain.
    EXPECT_TRUE(dir_entries().empty());
    ggml_free(meta);
}

TEST_F(GraphFile, ExportOverwritesOnlyWhenComplete) {
    // Three bytes already stand under the output name. The export must replace them in full, so
    // the size is 24 + 216 + 240 = 480 and the directory still has a single entry.
    write_file(path("g.ggml"), bytes{ 1, 2, 3 });
    struct ggml_tensor * a = f32({ 4 }, 9);
    struct ggml_cgraph * g = ggml_new_graph(ctx);
    ggml_build_forward_expand(g, ggml_sqr(ctx, a));
    const bytes b = export_quiet(g, path("g.ggml"));
    EXPECT_EQ(b.size(), 24u + 216u + 240u);
    EXPECT_EQ(dir_entries().size(), 1u);
}

TEST_F(GraphFile, ExportKeepsLinksAndPermissionBitsAsAPlainWriteWould) {
    struct ggml_tensor * a = f32({ 4 }, 10);
    struct ggml_cgraph * g = ggml_new_graph(ctx);
    ggml_build_forward_expand(g, ggml_sqr(ctx, a));
    // The helper passes in the output path and learns from the returned value whether the export
    // worked. An empty stderr counts as success, since the export failures tested above are
    // reported there. Stdout is captured only to hide the table.
    qv_expect_output_written_as_in_place([&](const std::string & out) {
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        ggml_graph_export(g, out.c_str());
        testing::internal::GetCapturedStdout();
        return testing::internal::GetCapturedStderr().empty();
    });
}

} // namespace
