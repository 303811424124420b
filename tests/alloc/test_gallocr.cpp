// The graph walk: in-place reuse of a source's memory, release after the last
// reader, the parse sequence with its barriers, and graph views.

#include "alloc-test-util.h"

#include <memory>
#include <stdlib.h>
#include <string.h>

namespace {

using qv_alloc::free_list;
using Blocks = std::vector<std::pair<size_t, size_t>>;

class Gallocr : public qv_alloc::Fixture {
protected:
    void TearDown() override {
        ggml_gallocr_free(galloc);
        ggml_tallocr_free(talloc);
        ggml_backend_buffer_free(inputs);
        qv_alloc::Fixture::TearDown();
    }

    size_t offset_of(const struct ggml_tensor * t) { return (size_t) ((char *) t->data - (char *) talloc->base); }

    struct ggml_cgraph * graph_of(struct ggml_tensor * t) {
        struct ggml_cgraph * gf = ggml_new_graph(ctx);
        ggml_build_forward_expand(gf, t);
        return gf;
    }

    // 64-aligned memory, so that offsets from the base are the offsets placed
    void * arena(size_t size) {
        arena_mem.emplace_back((uint8_t *) aligned_alloc(64, size), free);
        memset(arena_mem.back().get(), 0, size);
        return arena_mem.back().get();
    }

    std::vector<std::unique_ptr<uint8_t, void (*)(void *)>> arena_mem;
    ggml_tallocr_t talloc = nullptr;
    ggml_gallocr_t galloc = nullptr;
    ggml_backend_buffer_t inputs = nullptr;
};

// a = x + y, b = a * a, c = b + a, with x and y in a buffer of their own.
TEST_F(Gallocr, InPlaceResultTakesTheMemoryOfItsOnlyReader) {
    struct ggml_init_params p = { 4 * ggml_tensor_overhead(), NULL, true };
    struct ggml_context * in_ctx = ggml_init(p);
    struct ggml_tensor * x = ggml_new_tensor_1d(in_ctx, GGML_TYPE_F32, 16);
    struct ggml_tensor * y = ggml_new_tensor_1d(in_ctx, GGML_TYPE_F32, 16);
    inputs = ggml_backend_alloc_ctx_tensors_from_buft(in_ctx, ggml_backend_cpu_buffer_type());
    float xv[16], yv[16];
    for (int i = 0; i < 16; i++) {
        xv[i] = (float) i;
        yv[i] = 1.0f;
    }
    ggml_backend_tensor_set(x, xv, 0, sizeof(xv));
    ggml_backend_tensor_set(y, yv, 0, sizeof(yv));

    struct ggml_tensor * a = ggml_add(ctx, x, y);
    struct ggml_tensor * b = ggml_mul(ctx, a, a);
    struct ggml_tensor * c = ggml_add(ctx, b, a);
    struct ggml_cgraph * gf = graph_of(c);

    talloc = ggml_tallocr_new(arena(1024), 1024, 32);
    galloc = ggml_gallocr_new();
    ggml_gallocr_alloc_graph(galloc, talloc, gf);

    EXPECT_EQ(a->view_src, nullptr); // its sources are not this allocator's
    EXPECT_EQ(b->view_src, nullptr); // a has three readers
    EXPECT_NE(b->data, a->data);
    EXPECT_EQ(c->view_src, b);
    EXPECT_EQ(c->data, b->data);
    EXPECT_EQ(c->buffer, ggml_tallocr_get_buffer(talloc));
    EXPECT_EQ(ggml_tallocr_max_size(talloc), 128u);
    // a's block went back once c was placed; b's (now c's) memory stays taken
    EXPECT_EQ(free_list(talloc), (Blocks{ { offset_of(a), 64 }, { 128, 1024 - 128 } }));

    ggml_backend_t cpu = ggml_backend_cpu_init();
    ASSERT_TRUE(ggml_backend_graph_compute(cpu, gf));
    float out[16];
    ggml_backend_tensor_get(c, out, 0, sizeof(out));
    for (int i = 0; i < 16; i++) {
        const float av = (float) i + 1.0f;
        EXPECT_EQ(out[i], av * av + av) << i;
    }
    ggml_backend_free(cpu);
    ggml_free(in_ctx);
}

// A chain n0 = dup(x), n1 = dup(n0), n2 = dup(n1) (dup never works in place),
// with x placed by the walk. Every tensor is 64 bytes.
class ParseSeq : public Gallocr {
protected:
    void SetUp() override {
        Gallocr::SetUp();
        x  = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 16);
        n0 = ggml_dup(ctx, x);
        n1 = ggml_dup(ctx, n0);
        n2 = ggml_dup(ctx, n1);
        gf = graph_of(n2);
        ASSERT_EQ(gf->n_nodes, 3);
        talloc = ggml_tallocr_new(arena(1024), 1024, 64);
        galloc = ggml_gallocr_new();
    }

    struct ggml_tensor * x, * n0, * n1, * n2;
    struct ggml_cgraph * gf;
};

TEST_F(ParseSeq, NodeOrderReleasesRightAfterEachNode) {
    ggml_gallocr_alloc_graph(galloc, talloc, gf);
    EXPECT_EQ(offset_of(x), 0u);
    EXPECT_EQ(offset_of(n0), 64u);
    EXPECT_EQ(offset_of(n1), 0u);  // x was released after n0
    EXPECT_EQ(offset_of(n2), 64u); // n0 was released after n1
    EXPECT_EQ(ggml_tallocr_max_size(talloc), 128u);
}

TEST_F(ParseSeq, BarriersDelayReleases) {
    struct {
        std::vector<int> seq;
        size_t n2_at;
        Blocks after;
    } cases[] = {
        // parents of 0 and 1 go at position 2, those of 2 at position 4
        { { 0, 1, -1, 2, -1 }, 0, { { 64, 1024 - 64 } } },
        // a leading barrier releases nothing
        { { -1, 0, 1, -1, 2, -1 }, 0, { { 64, 1024 - 64 } } },
        // parents of nodes after the last barrier stay taken
        { { 0, 1, -1, 2 }, 0, { { 64, 64 }, { 192, 1024 - 192 } } },
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(testing::Message() << "sequence of " << c.seq.size());
        for (struct ggml_tensor * t : { x, n0, n1, n2 }) {
            t->data = NULL;
            t->buffer = NULL;
        }
        ggml_tallocr_reset(talloc);
        ggml_gallocr_set_parse_seq(galloc, c.seq.data(), (int) c.seq.size());
        ggml_gallocr_alloc_graph(galloc, talloc, gf);

        EXPECT_EQ(offset_of(x), 0u);
        EXPECT_EQ(offset_of(n0), 64u);
        EXPECT_EQ(offset_of(n1), 128u); // nothing was released before it
        EXPECT_EQ(offset_of(n2), c.n2_at);
        EXPECT_EQ(free_list(talloc), c.after);
    }
    EXPECT_EQ(ggml_tallocr_max_size(talloc), 192u);
}

TEST_F(ParseSeq, EmptySequenceRestoresNodeOrder) {
    const int seq[] = { 0, 1, -1, 2, -1 };
    ggml_gallocr_set_parse_seq(galloc, seq, 5);
    ggml_gallocr_set_parse_seq(galloc, NULL, 0);
    ggml_gallocr_alloc_graph(galloc, talloc, gf);
    EXPECT_EQ(offset_of(n2), 64u);
}

TEST_F(Gallocr, ViewsShareTheirSourceAndKeepItAlive) {
    // v is a view of a; b reads v only, c reads b. a must stay until b is placed.
    struct ggml_tensor * x = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 32);
    struct ggml_tensor * a = ggml_dup(ctx, x);
    struct ggml_tensor * v = ggml_view_1d(ctx, a, 16, 16 * sizeof(float));
    struct ggml_tensor * b = ggml_dup(ctx, v);
    struct ggml_tensor * c = ggml_dup(ctx, b);
    struct ggml_cgraph * gf = graph_of(c);

    talloc = ggml_tallocr_new(arena(2048), 2048, 64);
    galloc = ggml_gallocr_new();
    ggml_gallocr_alloc_graph(galloc, talloc, gf);

    EXPECT_EQ(v->data, (char *) a->data + 64);
    EXPECT_EQ(v->buffer, ggml_tallocr_get_buffer(talloc));
    EXPECT_EQ(offset_of(x), 0u);
    EXPECT_EQ(offset_of(a), 128u);
    EXPECT_EQ(offset_of(b), 0u);  // x's hole: a is still shown by v
    EXPECT_EQ(offset_of(c), 64u); // the rest of x's hole
    // a went back once b, v's only reader, was placed; b once c was
    EXPECT_EQ(free_list(talloc), (Blocks{ { 0, 64 }, { 128, 2048 - 128 } }));
}

TEST_F(Gallocr, CallerHashSetMustCoverTheGraph) {
    struct ggml_tensor * x = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 4);
    struct ggml_cgraph * gf = graph_of(ggml_dup(ctx, ggml_dup(ctx, x)));
    galloc = ggml_gallocr_new();
    struct ggml_tensor * keys[2] = {};
    struct ggml_hash_set small = { 2, keys };
    EXPECT_DEATH(ggml_gallocr_alloc_graph_n(galloc, gf, small, NULL),
                 "ggml-alloc:[0-9]+: hash_size >= \\(size_t\\)\\(graph->n_nodes \\+ graph->n_leafs\\)");
}

// The per-slot entry point places each tensor with the allocator of its slot.
TEST_F(Gallocr, PerTensorAllocatorsFromTheCallersHashSet) {
    struct ggml_tensor * x = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 16);
    struct ggml_tensor * a = ggml_dup(ctx, x);
    struct ggml_tensor * b = ggml_dup(ctx, a);
    struct ggml_cgraph * gf = graph_of(b);

    talloc = ggml_tallocr_new(arena(512), 512, 64);
    ggml_tallocr_t talloc2 = ggml_tallocr_new(arena(512), 512, 64);

    const size_t n = ggml_hash_size(64);
    std::vector<struct ggml_tensor *> keys(n, nullptr);
    std::vector<ggml_tallocr_t> allocs(n, nullptr);
    struct ggml_hash_set set = { n, keys.data() };
    allocs[ggml_hash_insert(set, x)] = talloc;
    allocs[ggml_hash_insert(set, a)] = talloc2;
    allocs[ggml_hash_insert(set, b)] = talloc;

    galloc = ggml_gallocr_new();
    ggml_gallocr_alloc_graph_n(galloc, gf, set, allocs.data());
    EXPECT_EQ(x->buffer, ggml_tallocr_get_buffer(talloc));
    EXPECT_EQ(a->buffer, ggml_tallocr_get_buffer(talloc2));
    EXPECT_EQ(b->buffer, ggml_tallocr_get_buffer(talloc));
    EXPECT_EQ(offset_of(b), 0u); // x's memory, released after a
    EXPECT_EQ(galloc->hash_set.keys, nullptr); // the caller's keys are not kept
    ggml_tallocr_free(talloc2);
}

// A graph view has no visited set of its own; the walk still has to work.
TEST_F(Gallocr, WalksAGraphView) {
    struct ggml_tensor * x = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 16);
    struct ggml_tensor * a = ggml_dup(ctx, x);
    struct ggml_tensor * b = ggml_dup(ctx, a);
    struct ggml_cgraph * gf = graph_of(b);
    struct ggml_cgraph part = ggml_graph_view(gf, 0, 1);

    talloc = ggml_tallocr_new(arena(512), 512, 64);
    galloc = ggml_gallocr_new();
    ggml_gallocr_alloc_graph(galloc, talloc, &part);
    EXPECT_NE(x->data, nullptr);
    EXPECT_NE(a->data, nullptr);
    EXPECT_EQ(b->data, nullptr);
}

} // namespace
