// Registry, scheduler and graph copy. Two fake backends ("A" preferred over
// "B") keep host memory in buffers of their own type and compute with the
// executor, logging which nodes each computation received.

#include "sched/sched-impl.h"
#include "ggml-impl.h"
#include "death-tests.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <vector>

namespace {

// ---------------------------------------------------------------------------
// Fake backends

struct Fake {
    std::string name;
    // Its context, like that of the backend below, points back to this Fake. The object must
    // therefore keep its address after make_fake and cannot be copied or moved.
    struct ggml_backend_buft buft;
    struct ggml_backend backend;
    // One entry per call of fake_compute, in call order. Each entry lists the nodes of the graph
    // it was given, which is how the tests see where the splits ran.
    std::vector<std::vector<std::string>> log; // node names per computation
};

// The buffer's context is the data block itself, with no record around it, so fake_free_buffer
// needs nothing but a free.
void * fake_base(ggml_backend_buffer_t b) { return b->context; }
void fake_free_buffer(ggml_backend_buffer_t b) { free(b->context); }
void fake_set(ggml_backend_buffer_t, struct ggml_tensor * t, const void * data, size_t offset, size_t size) {
    memcpy((char *) t->data + offset, data, size);
}
void fake_get(ggml_backend_buffer_t, const struct ggml_tensor * t, void * data, size_t offset, size_t size) {
    memcpy(data, (const char *) t->data + offset, size);
}
void fake_clear(ggml_backend_buffer_t b, uint8_t v) { memset(b->context, v, b->size); }

// The NULL slots are init_tensor and the two fast copies. Data moving between A and B therefore
// goes through fake_get and fake_set.
const struct ggml_backend_buffer_iface k_fake_buffer = {
    fake_free_buffer, fake_base, NULL, fake_set, fake_get, NULL, NULL, fake_clear,
};

// The 64 extra bytes count towards the buffer's size. calloc does not promise the 32-byte
// alignment that fake_alignment reports, so they leave room to move tensors up to an aligned
// address.
ggml_backend_buffer_t fake_alloc(ggml_backend_buffer_type_t buft, size_t size) {
    void * data = calloc(1, size + 64);
    return ggml_backend_buffer_init(buft, k_fake_buffer, data, size + 64);
}
size_t fake_alignment(ggml_backend_buffer_type_t) { return 32; }
// Accepts only the backend of the same Fake. A and B both hold plain host memory, yet each counts
// as foreign to the other, and this is what makes copies between them necessary.
bool fake_supports(ggml_backend_buffer_type_t buft, ggml_backend_t backend) {
    return backend == &((Fake *) buft->context)->backend;
}
bool fake_is_host(ggml_backend_buffer_type_t) { return true; }

const char * fake_name(ggml_backend_t b) { return ((Fake *) b->context)->name.c_str(); }
// Nothing to release: the backend is a member of a Fake that the test itself owns.
void fake_free(ggml_backend_t) {}
ggml_backend_buffer_type_t fake_default_buft(ggml_backend_t b) { return &((Fake *) b->context)->buft; }
// Notes the node names before computing, so a run is logged even if the executor fails. One call
// makes one log entry, whatever the number of nodes.
bool fake_compute(ggml_backend_t b, struct ggml_cgraph * g) {
    Fake * f = (Fake *) b->context;
    std::vector<std::string> names;
    for (int i = 0; i < g->n_nodes; ++i) {
        names.push_back(g->nodes[i]->name);
    }
    f->log.push_back(names);
    struct ggml_cplan plan = ggml_graph_plan(g, 2);
    // The extra byte keeps the vector from being empty, so data() is a real address even for a
    // plan that needs no work memory.
    std::vector<uint8_t> work(plan.work_size + 1);
    plan.work_data = work.data();
    return ggml_graph_compute(g, &plan) == GGML_EXIT_SUCCESS;
}
bool fake_supports_op(ggml_backend_t, const struct ggml_tensor *) { return true; }

// Fills f in place and ties buffer type and backend to it by address. The alloc_size slot is left
// NULL, so tensor sizes fall back to ggml_nbytes, and backend slots not set below stay NULL.
void make_fake(Fake * f, const char * name) {
    f->name = name;
    f->buft.iface = { fake_alloc, fake_alignment, NULL, fake_supports, fake_is_host };
    f->buft.context = f;
    f->backend.iface = {};
    f->backend.iface.get_name = fake_name;
    f->backend.iface.free = fake_free;
    f->backend.iface.get_default_buffer_type = fake_default_buft;
    f->backend.iface.graph_compute = fake_compute;
    f->backend.iface.supports_op = fake_supports_op;
    f->backend.context = f;
}

// ---------------------------------------------------------------------------
// Fixture: weights placed in backend buffers, graphs built in fresh contexts

class Sched : public testing::Test {
protected:
    void SetUp() override {
        qv_no_debugger();
        make_fake(&A, "A");
        make_fake(&B, "B");
        struct ggml_init_params p = { 256*ggml_tensor_overhead(), NULL, true };
        wctx = ggml_init(p);
        ASSERT_NE(wctx, nullptr);
    }
    // The scheduler goes first, while the contexts and buffers it worked with still exist. Tests
    // that never create a scheduler, wctx2 or a CPU backend leave those members null, so the free
    // functions are called on null here.
    void TearDown() override {
        ggml_backend_sched_free(sched);
        for (struct ggml_context * c : gctx) {
            ggml_free(c);
        }
        for (ggml_backend_buffer_t b : buffers) {
            ggml_backend_buffer_free(b);
        }
        ggml_free(wctx);
        ggml_free(wctx2);
        ggml_backend_free(cpu);
    }

    // F32 leaves created in a no_alloc context, placed on one backend with values 1, 2, 3, ...
    std::vector<struct ggml_tensor *> weights(ggml_backend_t backend, std::vector<std::vector<int64_t>> shapes, float base) {
        // Each call makes a context of its own and hands it to gctx, so the returned tensors stay
        // valid until TearDown. It has room for 64 tensors.
        struct ggml_init_params p = { 64*ggml_tensor_overhead(), NULL, true };
        struct ggml_context * c = ggml_init(p);
        gctx.push_back(c);
        std::vector<struct ggml_tensor *> out;
        for (auto & ne : shapes) {
            out.push_back(ggml_new_tensor(c, GGML_TYPE_F32, (int) ne.size(), ne.data()));
        }
        // Places all tensors of the context in one new buffer of the backend. This has to come
        // before the values are written, as the tensors have no memory until then.
        buffers.push_back(ggml_backend_alloc_ctx_tensors(c, backend));
        for (struct ggml_tensor * t : out) {
            std::vector<float> v(ggml_nelements(t));
            for (size_t i = 0; i < v.size(); ++i) {
                // The count restarts for every tensor, so two tensors from the same call hold
                // equal values as far as their sizes agree.
                v[i] = base + (float) i;
            }
            ggml_backend_tensor_set(t, v.data(), 0, ggml_nbytes(t));
        }
        return out;
    }

    // A fresh graph from build, in a context of its own (no_alloc).
    struct ggml_cgraph * graph(const std::function<struct ggml_tensor *(struct ggml_context *)> & build) {
        // Needs room for the graph itself besides the tensor records. No node has data yet; the
        // scheduler provides the memory.
        struct ggml_init_params p = { 512*ggml_tensor_overhead() + ggml_graph_overhead(), NULL, true };
        struct ggml_context * c = ggml_init(p);
        gctx.push_back(c);
        struct ggml_cgraph * g = ggml_new_graph(c);
        ggml_build_forward_expand(g, build(c));
        return g;
    }

    // Goes through the buffer's get, so it works for tensors of either backend, provided they are
    // F32 and placed.
    std::vector<float> read(struct ggml_tensor * t) {
        std::vector<float> v(ggml_nelements(t));
        ggml_backend_tensor_get(t, v.data(), 0, ggml_nbytes(t));
        return v;
    }

    // Overwrites sched without freeing it. A test that needs a second scheduler must free the
    // first one itself, as PreferredSourceMustBeAtLeastAsLarge does.
    void new_sched(std::vector<ggml_backend_t> backends) {
        sched = ggml_backend_sched_new(backends.data(), (int) backends.size());
    }

    // measure on one instance of the graph, compute a second
    struct ggml_cgraph * run(const std::function<struct ggml_tensor *(struct ggml_context *)> & build) {
        // The measuring pass is captured apart and dropped, so diagnostics holds only what the
        // computation printed.
        testing::internal::CaptureStderr();
        ggml_backend_sched_init_measure(sched, graph(build));
        testing::internal::GetCapturedStderr();
        // A second instance is built because the scheduler rewrites the graph it is given: sources
        // are redirected to copies. Both instances must have the same shape, or the measured sizes
        // would not fit.
        struct ggml_cgraph * g = graph(build);
        testing::internal::CaptureStderr();
        ggml_backend_sched_graph_compute(sched, g);
        diagnostics = testing::internal::GetCapturedStderr();
        return g;
    }

    Fake A, B;
    ggml_backend_t cpu = nullptr;
    ggml_backend_sched_t sched = nullptr;
    struct ggml_context * wctx = nullptr;
    struct ggml_context * wctx2 = nullptr;
    // Owns the contexts of weights() and graph(). They are kept until TearDown so that tests can
    // still inspect nodes after the computation.
    std::vector<struct ggml_context *> gctx;
    std::vector<ggml_backend_buffer_t> buffers;
    std::string diagnostics;
};

TEST_F(Sched, OneCpuBackendGivesOneSplitWithoutInputs) {
    cpu = ggml_backend_cpu_init();
    auto w = weights(cpu, { { 4, 3 }, { 4, 3 } }, 1.0f);
    new_sched({ cpu });
    // A backend the scheduler was not created with has no allocator there, and the query answers
    // with null.
    EXPECT_EQ(ggml_backend_sched_get_tallocr(sched, &A.backend), nullptr);

    // The double transpose restores the layout of w[1] through two views. Views in the graph must
    // not cause a cut, so a single split is still expected.
    struct ggml_cgraph * g = run([&](struct ggml_context * c) {
        return ggml_mul(c, ggml_add(c, w[0], w[1]), ggml_transpose(c, ggml_transpose(c, w[1])));
    });
    ASSERT_EQ(sched->n_splits, 1);
    EXPECT_EQ(sched->splits[0].n_inputs, 0);
    EXPECT_EQ(sched->splits[0].i_start, 0);
    EXPECT_EQ(sched->splits[0].i_end, g->n_nodes);
    EXPECT_EQ(sched->splits[0].tallocr, ggml_backend_sched_get_tallocr(sched, cpu));
    EXPECT_NE(ggml_backend_sched_get_buffer(sched, cpu), nullptr);
    EXPECT_EQ(diagnostics, "");

    const std::vector<float> got = read(g->nodes[g->n_nodes - 1]);
    // Both weights hold 1 to 12, so element i is (v + v) * v with v = i + 1. For i = 2 that is 6 *
    // 3 = 18.
    for (int i = 0; i < 12; ++i) {
        const float v = 1.0f + i;
        EXPECT_EQ(got[i], (v + v)*v) << i;
    }
}

// nodes: x = a² (A) | rv = reshape(b) (a view, B's) | s = x + rv (A) | y = b² (B) | out = s*y (A)
TEST_F(Sched, TwoBackendsSplitWhereTheAssignmentChanges) {
    auto wa = weights(&A.backend, { { 4 } }, 1.0f);
    auto wb = weights(&B.backend, { { 4 } }, 10.0f);
    // The names matter: inputs are compared by name below, and the names of the copies are built
    // from them.
    ggml_set_name(wa[0], "a");
    ggml_set_name(wb[0], "b");
    new_sched({ &A.backend, &B.backend });

    // Run twice by run(), once for measuring and once for computing, so it must build the same
    // nodes in the same order each time.
    auto build = [&](struct ggml_context * c) {
        struct ggml_tensor * x  = ggml_set_name(ggml_sqr(c, wa[0]), "x");
        struct ggml_tensor * rv = ggml_set_name(ggml_reshape_1d(c, wb[0], 4), "rv");
        struct ggml_tensor * s  = ggml_set_name(ggml_add(c, x, rv), "s");
        struct ggml_tensor * y  = ggml_set_name(ggml_sqr(c, wb[0]), "y");
        return ggml_set_name(ggml_mul(c, s, y), "out");
    };
    struct ggml_cgraph * g = run(build);

    std::vector<std::string> order;
    for (int i = 0; i < g->n_nodes; ++i) {
        order.push_back(g->nodes[i]->name);
    }
    // The split bounds below are indices into this order, so the test stops here if the graph was
    // laid out differently.
    ASSERT_EQ(order, (std::vector<std::string>{ "x", "rv", "s", "y", "out" }));

    ASSERT_EQ(sched->n_splits, 3);
    // The first split has two inputs from B. rv runs inside it and reads b, and s reads rv itself.
    // The last split needs only y, because s was already computed on A.
    struct {
        int i_start, i_end;
        Fake * backend;
        std::vector<std::string> inputs;
    } want[] = {
        { 0, 3, &A, { "b", "rv" } }, // the view at 1 is B's but does not cut
        { 3, 4, &B, {} },
        { 4, 5, &A, { "y" } },
    };
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const auto & split = sched->splits[i];
        EXPECT_EQ(split.i_start, want[i].i_start);
        EXPECT_EQ(split.i_end, want[i].i_end);
        EXPECT_EQ(split.tallocr, ggml_backend_sched_get_tallocr(sched, &want[i].backend->backend));
        std::vector<std::string> inputs;
        for (int j = 0; j < split.n_inputs; ++j) {
            inputs.push_back(split.inputs[j]->name);
        }
        EXPECT_EQ(inputs, want[i].inputs);
    }

    // readers now read the copies, named after the backend they were copied to
    EXPECT_STREQ(g->nodes[1]->src[0]->name, "A#b");
    EXPECT_STREQ(g->nodes[2]->src[1]->name, "A#rv");
    EXPECT_STREQ(g->nodes[4]->src[1]->name, "A#y");
    // The message follows from the view's double role: rv keeps backend B, while its source was
    // redirected to a copy on A.
    EXPECT_EQ(diagnostics, "!!!! rv has backend B, src 0 (A#b) has backend A\n") << "a view keeps its own assignment";

    // A has two entries for its two splits and B one. Measuring adds none, so it does not compute
    // anything.
    ASSERT_EQ(A.log.size(), 2u);
    EXPECT_EQ(A.log[0], (std::vector<std::string>{ "x", "rv", "s" }));
    EXPECT_EQ(A.log[1], (std::vector<std::string>{ "out" }));
    EXPECT_EQ(B.log, (std::vector<std::vector<std::string>>{ { "y" } }));

    const std::vector<float> got = read(g->nodes[4]);
    // For i = 0 this is (1 + 10) * 100 = 1100.
    for (int i = 0; i < 4; ++i) {
        const float a = 1.0f + i, b = 10.0f + i;
        EXPECT_EQ(got[i], (a*a + b)*(b*b)) << i;
    }
}

// Without buffers of their own, nodes take the backend of the preferred source
// only when it is at least as large as the current choice.
TEST_F(Sched, PreferredSourceMustBeAtLeastAsLarge) {
    // Sizes are given in rows of four floats. With 4 rows on B against 1 on A, the 64 bytes on B
    // outweigh the 16 on the preferred A. At 4 against 4 the tie goes to A, whichever operand
    // comes first.
    struct {
        const char * what;
        bool first_on_a;   // which backend holds the first operand
        int64_t first_rows, second_rows;
        Fake * want;
    } cases[] = {
        { "larger on B, smaller on A", false, 4, 1, &B },
        { "larger on A, smaller on B", true, 4, 1, &A },
        { "same size, first on B", false, 4, 4, &A },
        { "same size, first on A", true, 4, 4, &A },
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.what);
        // The fakes live as long as the fixture, so their logs would otherwise carry over from the
        // case before.
        A.log.clear();
        B.log.clear();
        auto first  = weights(c.first_on_a ? &A.backend : &B.backend, { { 4, c.first_rows } }, 1.0f);
        auto second = weights(c.first_on_a ? &B.backend : &A.backend, { { 4, c.second_rows } }, 2.0f);
        // Null in the first round, and the scheduler of the previous case after that.
        ggml_backend_sched_free(sched);
        new_sched({ &A.backend, &B.backend });
        struct ggml_cgraph * g = run([&](struct ggml_context * ctx) { return ggml_add(ctx, first[0], second[0]); });
        ASSERT_EQ(sched->n_splits, 1);
        EXPECT_EQ(sched->splits[0].tallocr, ggml_backend_sched_get_tallocr(sched, &c.want->backend));
        EXPECT_EQ(c.want->log.size(), 1u);
        const std::vector<float> got = read(g->nodes[0]);
        EXPECT_EQ(got[0], 3.0f);
        // Element 4 opens the second row, where the first operand holds 1 + 4 = 5. A second
        // operand with one row is repeated and adds 2, giving 7; one with four rows adds its own
        // element 4, which is 6, giving 11.
        EXPECT_EQ(got[4], 1.0f + 4 + (c.second_rows == 1 ? 2.0f : 6.0f));
    }
}

TEST_F(Sched, AssignmentsMadeBeforeTheComputationAreKept) {
    auto wa = weights(&A.backend, { { 4 } }, 1.0f);
    ggml_set_name(wa[0], "a");
    new_sched({ &A.backend, &B.backend });

    auto build = [&](struct ggml_context * c) { return ggml_set_name(ggml_sqr(c, wa[0]), "x"); };
    struct ggml_cgraph * m = graph(build);
    // The measured graph gets the same assignment as the computed one, so that the memory for x is
    // measured on B.
    ggml_backend_sched_set_node_backend(sched, m->nodes[0], &B.backend);
    ggml_backend_sched_init_measure(sched, m);

    struct ggml_cgraph * g = graph(build);
    // Assignments belong to node objects, and g has new ones, so the choice has to be made again.
    ggml_backend_sched_set_node_backend(sched, g->nodes[0], &B.backend);
    ggml_backend_sched_graph_compute(sched, g);
    EXPECT_EQ(B.log.size(), 1u);
    EXPECT_TRUE(A.log.empty());
    // The weight lives on A, so running x on B forces a copy, and the node reads that copy instead
    // of a.
    EXPECT_STREQ(g->nodes[0]->src[0]->name, "B#a");
    EXPECT_EQ(read(g->nodes[0])[3], 16.0f);

    // used up by that computation: the next graph follows its data again
    struct ggml_cgraph * g2 = graph(build);
    ggml_backend_sched_graph_compute(sched, g2);
    EXPECT_EQ(A.log.size(), 1u);
    EXPECT_EQ(read(g2->nodes[0])[2], 9.0f);
}

TEST_F(Sched, MeasuringAgainWithALargerGraph) {
    auto wa = weights(&A.backend, { { 64 } }, 1.0f);
    new_sched({ &A.backend, &B.backend });
    ggml_backend_sched_init_measure(sched, graph([&](struct ggml_context * c) { return ggml_sqr(c, wa[0]); }));
    // Only the size is kept from the first measurement. The buffer itself is asked for again after
    // the second one and not held across it.
    const size_t small = ggml_backend_buffer_get_size(ggml_backend_sched_get_buffer(sched, &A.backend));

    auto chain = [&](struct ggml_context * c) {
        struct ggml_tensor * t = wa[0];
        for (int i = 0; i < 8; ++i) {
            // Each round adds three nodes, and two intermediate results are alive at the same
            // time, so this graph needs more memory than the single square measured first.
            t = ggml_add(c, ggml_sqr(c, t), ggml_scale(c, wa[0], 0.5f));
        }
        return t;
    };
    ggml_backend_sched_init_measure(sched, graph(chain));
    EXPECT_GT(ggml_backend_buffer_get_size(ggml_backend_sched_get_buffer(sched, &A.backend)), small);
    struct ggml_cgraph * g = graph(chain);
    ggml_backend_sched_graph_compute(sched, g);
    // All 24 nodes use data of A only, so they arrive as one split in one computation.
    EXPECT_EQ(A.log.size(), 1u);
}

TEST_F(Sched, FatalMisuse) {
    auto wa = weights(&A.backend, { { 4 } }, 1.0f);
    // One tensor more than a split may have inputs, so both sides of the limit can be tried with
    // the same weights.
    auto wb = weights(&B.backend, std::vector<std::vector<int64_t>>(17, { 4 }), 1.0f);
    // The first check uses all five entries to exceed the limit. The scheduler made further down
    // uses only the first two.
    ggml_backend_t five[5] = { &A.backend, &B.backend, &A.backend, &B.backend, &A.backend };
    EXPECT_DEATH(ggml_backend_sched_new(five, 5), "n_backends <= GGML_MAX_BACKENDS");

    new_sched({ &A.backend, &B.backend });
    Fake C;
    make_fake(&C, "C");
    EXPECT_DEATH(ggml_backend_sched_set_node_backend(sched, wa[0], &C.backend), "backend_index >= 0 && backend_index < sched->n_backends");

    // every add on A, each reading one more tensor of B: one split, one input per add
    auto chain = [&](int n_inputs) {
        return graph([&, n_inputs](struct ggml_context * c) {
            // The running sum starts from A's weight, and every step reads a different tensor of
            // B, so none of the inputs can be shared between steps.
            struct ggml_tensor * t = wa[0];
            for (int i = 0; i < n_inputs; ++i) {
                t = ggml_add(c, t, wb[i]);
            }
            return t;
        });
    };
    // Pins every add to A. A change of backend would begin a new split with an input count of its
    // own, and the limit would not be reached.
    auto preassign = [&](struct ggml_cgraph * g) {
        for (int i = 0; i < g->n_nodes; ++i) {
            ggml_backend_sched_set_node_backend(sched, g->nodes[i], &A.backend);
        }
    };
    // Exactly at the limit, which must still work; the next graph goes one over it.
    struct ggml_cgraph * sixteen = chain(16);
    preassign(sixteen);
    testing::internal::CaptureStderr();
    ggml_backend_sched_init_measure(sched, sixteen);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(sched->n_splits, 1);
    EXPECT_EQ(sched->splits[0].n_inputs, 16);

    struct ggml_cgraph * seventeen = chain(17);
    preassign(seventeen);
    EXPECT_DEATH(ggml_backend_sched_init_measure(sched, seventeen), "n_inputs < GGML_MAX_SPLIT_INPUTS");

    // nothing says where an unplaced graph should run
    struct ggml_init_params p = { 16*ggml_tensor_overhead(), NULL, true };
    // Kept in the fixture so that TearDown frees it. loose has neither data nor a buffer, so its
    // reader cannot derive a backend from it.
    wctx2 = ggml_init(p);
    struct ggml_tensor * loose = ggml_set_name(ggml_new_tensor_1d(wctx2, GGML_TYPE_F32, 4), "loose");
    struct ggml_cgraph * unplaced = graph([&](struct ggml_context * c) { return ggml_set_name(ggml_sqr(c, loose), "sq"); });
    // The middle of the pattern matches newlines as well, so other output may stand between the
    // line naming the node and the assertion.
    EXPECT_DEATH(ggml_backend_sched_init_measure(sched, unplaced), "!!!!!!! sq has no backend\n(.|\n)*every node needs a backend");

    // Never measured, so its hash set has not been sized. Computing needs room for the graph's own
    // table plus the copies of every possible split input, which is why measuring has to come
    // first.
    ggml_backend_sched_t fresh = ggml_backend_sched_new(five, 2);
    EXPECT_DEATH(ggml_backend_sched_graph_compute(fresh, chain(1)),
                 "sched->hash_set.size >= graph->visited_hash_table.size \\+ GGML_MAX_SPLITS\\*GGML_MAX_SPLIT_INPUTS");
    ggml_backend_sched_free(fresh);
}

// ---------------------------------------------------------------------------
// Graph copy and comparison

// A graph placed in one buffer of A: leaves set, nodes not yet computed.
struct ggml_cgraph * placed_graph(Sched * t, struct ggml_context ** ctx_out, ggml_backend_buffer_t * buf_out, Fake * on) {
    // The context goes back to the caller through ctx_out and the buffer through buf_out. The
    // caller frees both, as the fixture does not track them.
    struct ggml_init_params p = { 64*ggml_tensor_overhead() + ggml_graph_overhead(), NULL, true };
    struct ggml_context * c = ggml_init(p);
    struct ggml_tensor * a = ggml_set_name(ggml_new_tensor_2d(c, GGML_TYPE_F32, 3, 2), "a");
    struct ggml_tensor * b = ggml_set_name(ggml_new_tensor_2d(c, GGML_TYPE_F32, 2, 3), "b");
    struct ggml_tensor * tr = ggml_transpose(c, a);
    // a has 3 columns and 2 rows, so its transpose matches b. The cont copies the transposed view
    // into contiguous memory. Sources come first in the graph, so the nodes are transpose, cont,
    // square and product.
    struct ggml_tensor * out = ggml_mul(c, ggml_cont(c, tr), ggml_sqr(c, b));
    struct ggml_cgraph * g = ggml_new_graph(c);
    ggml_build_forward_expand(g, out);
    *buf_out = ggml_backend_alloc_ctx_tensors(c, &on->backend);
    const float av[6] = { 1, 2, 3, 4, 5, 6 }, bv[6] = { -1, 0.5f, 2, 3, -2, 1 };
    ggml_backend_tensor_set(a, av, 0, sizeof(av));
    ggml_backend_tensor_set(b, bv, 0, sizeof(bv));
    *ctx_out = c;
    (void) t;
    return g;
}

struct Compared {
    std::vector<int> nodes;
    // Far above the four nodes of the test graph, so by default the comparison is never stopped.
    int stop_after = 1000;
    bool all_equal = true;
};

bool compare_cb(int i, struct ggml_tensor * t1, struct ggml_tensor * t2, void * user) {
    Compared * c = (Compared *) user;
    c->nodes.push_back(i);
    // Compares bits and not values within a tolerance; both fakes use the same executor. It reads
    // data directly, which works because both keep their tensors in host memory. all_equal stays
    // false after the first difference.
    c->all_equal = c->all_equal && ggml_nbytes(t1) == ggml_nbytes(t2) && memcmp(t1->data, t2->data, ggml_nbytes(t1)) == 0;
    // True asks for the next node. With stop_after at 1, the first call already has one node
    // recorded and answers false.
    return (int) c->nodes.size() < c->stop_after;
}

TEST_F(Sched, GraphCopyCarriesDataAndViewsToTheOtherBackend) {
    struct ggml_context * c = nullptr;
    ggml_backend_buffer_t buf = nullptr;
    struct ggml_cgraph * g = placed_graph(this, &c, &buf, &A);

    // The result owns a buffer and the copied graph, which ggml_backend_graph_copy_free releases
    // below. The original buffer and context remain the test's own.
    struct ggml_backend_graph_copy_result copy = ggml_backend_graph_copy(&B.backend, g);
    ASSERT_EQ(copy.graph->n_nodes, g->n_nodes);
    EXPECT_EQ(ggml_backend_buffer_type(copy.buffer), &B.buft);
    for (int i = 0; i < g->n_nodes; ++i) {
        struct ggml_tensor * t = copy.graph->nodes[i];
        SCOPED_TRACE(g->nodes[i]->name);
        EXPECT_STREQ(t->name, g->nodes[i]->name);
        EXPECT_EQ(t->op, g->nodes[i]->op);
        EXPECT_NE(t->data, g->nodes[i]->data);
        // A view has to point into the copy of its source, at the same offset. Pointing into the
        // original would tie the copied graph to the memory of A.
        if (t->view_src != nullptr) {
            EXPECT_EQ(t->buffer, t->view_src->buffer);
            EXPECT_EQ((char *) t->data, (char *) t->view_src->data + t->view_offs);
        } else {
            EXPECT_EQ(t->buffer, copy.buffer);
        }
    }
    // Node 0 is the transpose, so its source is the leaf a. Reading its last value shows that the
    // leaf's data was carried over as well.
    struct ggml_tensor * a_copy = copy.graph->nodes[0]->src[0];
    EXPECT_STREQ(a_copy->name, "a");
    EXPECT_EQ(read(a_copy)[5], 6.0f);
    ggml_backend_graph_copy_free(copy);
    ggml_backend_buffer_free(buf);
    ggml_free(c);
}

TEST_F(Sched, CompareRunsBothBackendsNodeByNode) {
    struct ggml_context * c = nullptr;
    ggml_backend_buffer_t buf = nullptr;
    struct ggml_cgraph * g = placed_graph(this, &c, &buf, &A);
    // The indices expected below rest on the transpose being node 0.
    ASSERT_EQ(g->nodes[0]->op, GGML_OP_TRANSPOSE);

    Compared all;
    ggml_backend_compare_graph_backend(&A.backend, &B.backend, g, compare_cb, &all);
    EXPECT_EQ(all.nodes, (std::vector<int>{ 1, 2, 3 })) << "the transpose is computed but not compared";
    EXPECT_TRUE(all.all_equal);
    // One log entry for each of the four nodes: every node is computed as a graph of its own, the
    // transpose included.
    EXPECT_EQ(A.log.size(), 4u);
    EXPECT_EQ(B.log.size(), 4u);
    // Element 1 of the transposed a is 4, and element 1 of b is 0.5, whose square is 0.25. The
    // product is 1, and it is found in g itself, so A computed in the original graph.
    EXPECT_EQ(read(g->nodes[3])[1], 4.0f*0.25f);

    A.log.clear();
    B.log.clear();
    Compared first;
    first.stop_after = 1;
    ggml_backend_compare_graph_backend(&A.backend, &B.backend, g, compare_cb, &first);
    EXPECT_EQ(first.nodes, (std::vector<int>{ 1 }));
    // The two computations are the transpose, which is not compared, and node 1, where the
    // callback answers false.
    EXPECT_EQ(A.log.size(), 2u) << "stops right after the refused node";
    EXPECT_EQ(B.log.size(), 2u);
    ggml_backend_buffer_free(buf);
    ggml_free(c);
}

// ---------------------------------------------------------------------------
// Registry

TEST(Registry, FirstQueryEntersTheCpu) {
    // Holds only as long as nothing was registered earlier in the same process.
    // EntriesKeepTheirValuesAndTheTableIsBounded fills the table, so it has to run after this
    // test.
    EXPECT_EQ(ggml_backend_reg_get_count(), 1u);
    EXPECT_EQ(ggml_backend_reg_find_by_name("CPU"), 0u);
    EXPECT_STREQ(ggml_backend_reg_get_name(0), "CPU");
    EXPECT_EQ(ggml_backend_reg_get_default_buffer_type(0), ggml_backend_cpu_buffer_type());
    // Names are compared with their case, and SIZE_MAX stands for not found, since 0 is a valid
    // index.
    EXPECT_EQ(ggml_backend_reg_find_by_name("cpu"), SIZE_MAX);

    ggml_backend_buffer_t buf = ggml_backend_reg_alloc_buffer(0, 100);
    ASSERT_NE(buf, nullptr);
    EXPECT_GE(ggml_backend_buffer_get_size(buf), 100u);
    ggml_backend_buffer_free(buf);
}

TEST(Registry, BackendsAreCreatedFromText) {
    // Only the first colon separates the name from the parameters. Splitting the third text at its
    // last colon would look for "CPU:threads=8" and find nothing.
    for (const char * text : { "CPU", "CPU:", "CPU:threads=8:x" }) {
        SCOPED_TRACE(text);
        ggml_backend_t b = ggml_backend_reg_init_backend_from_str(text);
        ASSERT_NE(b, nullptr);
        EXPECT_TRUE(ggml_backend_is_cpu(b));
        ggml_backend_free(b);
    }
    testing::internal::CaptureStderr();
    EXPECT_EQ(ggml_backend_reg_init_backend_from_str("GPU"), nullptr);
    // The message names just the part before the colon, so both calls print the same line.
    EXPECT_EQ(ggml_backend_reg_init_backend_from_str("GPU:0"), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "ggml_backend_reg_init_backend_from_str: backend GPU not found\n"
              "ggml_backend_reg_init_backend_from_str: backend GPU not found\n");
}

struct Seen {
    std::string params;
    void * user = nullptr;
};

// Creates nothing and only notes what it was passed. params must not be null, as it is assigned to
// a std::string.
ggml_backend_t recording_init(const char * params, void * user) {
    Seen * s = (Seen *) user;
    s->params = params;
    s->user = user;
    return nullptr;
}

TEST(Registry, EntriesKeepTheirValuesAndTheTableIsBounded) {
    qv_no_debugger();
    Seen seen;
    const std::string long_name(200, 'n');
    // The count before registering is the index the next entry will get. The query also makes sure
    // that "CPU" is already in, so it cannot shift that index.
    const size_t i = ggml_backend_reg_get_count(); // enters "CPU" first
    ggml_backend_register(long_name.c_str(), recording_init, ggml_backend_cpu_buffer_type(), &seen);
    // Names are cut to 127 characters. The lookup below has to use the shortened form as well.
    EXPECT_EQ(std::string(ggml_backend_reg_get_name(i)), long_name.substr(0, 127));
    EXPECT_EQ(ggml_backend_reg_find_by_name(long_name.substr(0, 127).c_str()), i);

    ggml_backend_register("REC", recording_init, ggml_backend_cpu_buffer_type(), &seen);
    // The null is what recording_init returns, not a failed lookup; the values noted in seen prove
    // that the call reached it. The parameters arrive without the name and the colon.
    EXPECT_EQ(ggml_backend_reg_init_backend_from_str("REC:dev=1"), nullptr);
    EXPECT_EQ(seen.params, "dev=1");
    EXPECT_EQ(seen.user, &seen);

    // The count is one past the last valid index.
    EXPECT_DEATH(ggml_backend_reg_get_name(ggml_backend_reg_get_count()), "i < ggml_backend_registry_count");
    // Registers the same name again and again, so a repeated name is accepted and takes a new
    // slot. The loop ends with the table exactly full, and the next registration must abort.
    while (ggml_backend_reg_get_count() < GGML_MAX_BACKENDS_REG) {
        ggml_backend_register("FILL", recording_init, ggml_backend_cpu_buffer_type(), &seen);
    }
    EXPECT_DEATH(ggml_backend_register("ONE MORE", recording_init, ggml_backend_cpu_buffer_type(), &seen),
                 "ggml_backend_registry_count < GGML_MAX_BACKENDS_REG");
}

} // namespace
