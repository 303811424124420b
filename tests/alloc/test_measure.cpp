// Measure-then-allocate: a graph measured with a measuring allocator fits a
// real buffer of the reported size, and computing in that buffer gives what a
// computation with a memory of its own for every tensor gives. Checked on a
// model-like graph and on random graphs node by node.

#include "alloc-test-util.h"

#include <random>
#include <string.h>

namespace {

// Builds one graph several times over: against a measuring allocator to learn the peak, again to
// be placed in a real buffer of that size, and once more in a context that gives tensors their own
// memory, as the reference. Tensor records belong to their context and are rebuilt for each pass,
// so the builders must produce the same graph from the same arguments. Weights get memory before
// any graph is built, which keeps them out of the measured size. Inputs are allocated by hand
// ahead of the graph, in the same order when measuring and when placing. Results are compared bit
// for bit.
struct ggml_context * new_ctx(size_t mem_size, bool no_alloc) {
    // With no_alloc true, mem_size only has to hold tensor and graph records; with false it must
    // cover the tensor data as well.
    struct ggml_init_params p = { mem_size, NULL, no_alloc };
    struct ggml_context * ctx = ggml_init(p);
    GGML_ASSERT(ctx != NULL);
    return ctx;
}

const size_t META_SIZE = 1024 * ggml_tensor_overhead() + 2 * ggml_graph_overhead();

// Draws from the caller's generator and advances it, so the order of calls decides which values a
// tensor gets.
void fill_uniform(std::vector<float> & v, std::mt19937 & rng, float lo, float hi) {
    std::uniform_real_distribution<float> dist(lo, hi);
    for (float & x : v) {
        x = dist(rng);
    }
}

// ---------------------------------------------------------------------------
// A model-like graph: two blocks of masked attention over the tokens and a
// gated feed-forward, then an output projection (tanh standing in for the
// normalisations, keeping values bounded).

const int N_EMBD = 32, N_FF = 64, N_TOKENS = 7, N_LAYERS = 2, N_OUT = 40;

// The tensors live in the context that created them and are only read by the model, so one set
// serves the measured, placed and reference builds. The arrays are indexed by layer.
struct Weights {
    struct ggml_tensor * norm[N_LAYERS], * wq[N_LAYERS], * wk[N_LAYERS], * wv[N_LAYERS];
    struct ggml_tensor * w1[N_LAYERS], * w2[N_LAYERS], * w3[N_LAYERS];
    struct ggml_tensor * out;
};

// Takes x as [N_EMBD, N_TOKENS] and returns [N_OUT, N_TOKENS], here 40 * 7 = 280 values. It only
// records operations; nothing is computed, and x needs no data yet. The same calls in the same
// order give the same graph in any context.
struct ggml_tensor * build_model(struct ggml_context * ctx, const Weights & w, struct ggml_tensor * x) {
    for (int il = 0; il < N_LAYERS; il++) {
        struct ggml_tensor * cur = ggml_mul(ctx, ggml_tanh(ctx, x), w.norm[il]);
        struct ggml_tensor * q  = ggml_mul_mat(ctx, w.wq[il], cur);
        struct ggml_tensor * k  = ggml_mul_mat(ctx, w.wk[il], cur);
        // kq is [7, 7], keys along the first dimension and queries along the second. The mask
        // zeroes keys later than the query, and as tanh(0) is 0 they stay zero.
        struct ggml_tensor * kq = ggml_tanh(ctx, ggml_diag_mask_zero(ctx, ggml_mul_mat(ctx, k, q), 0));
        // ggml_mul_mat does not accept a transposed first operand, so ggml_cont writes the
        // transposed [7, 32] result out as a plain tensor first.
        struct ggml_tensor * vt = ggml_cont(ctx, ggml_transpose(ctx, ggml_mul_mat(ctx, w.wv[il], cur)));
        // x is read at the top of the block and again here, so its memory has to last through the
        // whole attention part; releasing it early would spoil this sum.
        x = ggml_add(ctx, x, ggml_mul_mat(ctx, vt, kq));

        cur = ggml_tanh(ctx, x);
        // gate and up are both [64, 7] and alive together until they are multiplied; w2 then
        // brings the product back to [32, 7] so that it can be added to x.
        struct ggml_tensor * gate = ggml_silu(ctx, ggml_mul_mat(ctx, w.w1[il], cur));
        struct ggml_tensor * up   = ggml_mul_mat(ctx, w.w3[il], cur);
        x = ggml_add(ctx, x, ggml_mul_mat(ctx, w.w2[il], ggml_mul(ctx, gate, up)));
    }
    return ggml_mul_mat(ctx, w.out, ggml_tanh(ctx, x));
}

TEST(MeasureThenAllocate, ModelGraphComputesInTheMeasuredBufferAsDirectly) {
    qv_no_debugger();
    std::mt19937 rng(42);

    // weights in one CPU buffer of their own
    struct ggml_context * ctx_w = new_ctx(64 * ggml_tensor_overhead(), true);
    Weights w;
    for (int il = 0; il < N_LAYERS; il++) {
        w.norm[il] = ggml_new_tensor_1d(ctx_w, GGML_TYPE_F32, N_EMBD);
        w.wq[il]   = ggml_new_tensor_2d(ctx_w, GGML_TYPE_F32, N_EMBD, N_EMBD);
        w.wk[il]   = ggml_new_tensor_2d(ctx_w, GGML_TYPE_F32, N_EMBD, N_EMBD);
        w.wv[il]   = ggml_new_tensor_2d(ctx_w, GGML_TYPE_F16, N_EMBD, N_EMBD);
        w.w1[il]   = ggml_new_tensor_2d(ctx_w, GGML_TYPE_F32, N_EMBD, N_FF);
        w.w2[il]   = ggml_new_tensor_2d(ctx_w, GGML_TYPE_F32, N_FF, N_EMBD);
        w.w3[il]   = ggml_new_tensor_2d(ctx_w, GGML_TYPE_F32, N_EMBD, N_FF);
    }
    w.out = ggml_new_tensor_2d(ctx_w, GGML_TYPE_F32, N_EMBD, N_OUT);

    ggml_backend_t cpu = ggml_backend_cpu_init();
    ggml_backend_buffer_t wbuf = ggml_backend_alloc_ctx_tensors(ctx_w, cpu);
    ASSERT_NE(wbuf, nullptr);
    for (struct ggml_tensor * t = ggml_get_first_tensor(ctx_w); t != NULL; t = ggml_get_next_tensor(ctx_w, t)) {
        std::vector<float> v(ggml_nelements(t));
        fill_uniform(v, rng, -0.3f, 0.3f);
        // ggml_backend_tensor_set copies raw bytes, so values for the F16 matrices are converted
        // first: 32 * 32 values take 2048 bytes there, not 4096.
        if (t->type == GGML_TYPE_F16) {
            std::vector<ggml_fp16_t> h(v.size());
            ggml_fp32_to_fp16_row(v.data(), h.data(), (int) v.size());
            ggml_backend_tensor_set(t, h.data(), 0, ggml_nbytes(t));
        } else {
            ggml_backend_tensor_set(t, v.data(), 0, ggml_nbytes(t));
        }
    }

    // measure the graph
    ggml_allocr_t measure = ggml_allocr_new_measure_from_backend(cpu);
    EXPECT_TRUE(ggml_allocr_is_measure(measure));
    size_t all_nodes = 0;
    {
        struct ggml_context * ctx = new_ctx(META_SIZE, true);
        struct ggml_tensor * x = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, N_EMBD, N_TOKENS);
        // x is allocated before the graph, as in the evaluations below; another order could pack
        // differently from what was measured.
        ggml_allocr_alloc(measure, x);
        struct ggml_cgraph * gf = ggml_new_graph(ctx);
        ggml_build_forward_expand(gf, build_model(ctx, w, x));
        for (int i = 0; i < gf->n_nodes; i++) {
            // Views count at full size too, so this is the sum of result sizes, not of distinct
            // memory.
            all_nodes += ggml_nbytes(gf->nodes[i]);
        }
        ggml_allocr_alloc_graph(measure, gf);
        ggml_free(ctx);
    }
    // The peak lives in the allocator, not in the graph freed above, so it must be read before the
    // allocator is freed.
    const size_t size = ggml_allocr_max_size(measure);
    ggml_allocr_free(measure);
    EXPECT_GT(size, 0u);
    EXPECT_LT(size, all_nodes / 2) << "memory of finished tensors is reused";

    ggml_backend_buffer_t buf = ggml_backend_alloc_buffer(cpu, size);
    ggml_allocr_t alloc = ggml_allocr_new_from_buffer(buf);
    EXPECT_FALSE(ggml_allocr_is_measure(alloc));
    EXPECT_EQ(ggml_allocr_get_buffer(alloc), buf);

    // two evaluations with other inputs, each built afresh and placed after a reset
    for (int eval = 0; eval < 2; eval++) {
        SCOPED_TRACE(eval);
        std::vector<float> input(N_EMBD * N_TOKENS);
        fill_uniform(input, rng, -1.0f, 1.0f);

        struct ggml_context * ctx = new_ctx(META_SIZE, true);
        // Forgets the placements of the previous evaluation. Without it the second graph would
        // have to fit beside blocks still taken, in a buffer sized for one graph.
        ggml_allocr_reset(alloc);
        struct ggml_tensor * x = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, N_EMBD, N_TOKENS);
        ggml_allocr_alloc(alloc, x);
        // x can be filled before the graph is placed, because placing assigns addresses and does
        // not touch contents.
        ggml_backend_tensor_set(x, input.data(), 0, ggml_nbytes(x));
        struct ggml_tensor * y = build_model(ctx, w, x);
        struct ggml_cgraph * gf = ggml_new_graph(ctx);
        ggml_build_forward_expand(gf, y);
        const size_t placed = ggml_allocr_alloc_graph(alloc, gf);
        EXPECT_EQ(placed, ggml_allocr_max_size(alloc));
        // Rounding an address up to a multiple of 64 skips at most 63 bytes, which is how far the
        // real peak may exceed the measured one.
        EXPECT_LE(ggml_allocr_max_size(alloc), size + 63);
        ASSERT_TRUE(ggml_backend_graph_compute(cpu, gf));
        // The result is copied out before ctx is freed, since y's record goes with it, and before
        // the next evaluation reuses the buffer.
        std::vector<float> got(ggml_nelements(y));
        ggml_backend_tensor_get(y, got.data(), 0, ggml_nbytes(y));
        ggml_free(ctx);

        // directly, every tensor with its own memory
        struct ggml_context * ref = new_ctx(8u << 20, false);
        struct ggml_tensor * rx = ggml_new_tensor_2d(ref, GGML_TYPE_F32, N_EMBD, N_TOKENS);
        memcpy(rx->data, input.data(), ggml_nbytes(rx));
        struct ggml_tensor * ry = build_model(ref, w, rx);
        struct ggml_cgraph * rgf = ggml_new_graph(ref);
        ggml_build_forward_expand(rgf, ry);
        ggml_graph_compute_with_ctx(ref, rgf, GGML_DEFAULT_N_THREADS);
        // No tolerance is needed: both sides run the same operations on the same values, so a
        // differing bit points at the memory and not at rounding.
        EXPECT_EQ(memcmp(got.data(), ry->data, ggml_nbytes(ry)), 0);
        ggml_free(ref);
    }

    // The allocator goes before the buffer it was created over; the buffer remains the test's to
    // free.
    ggml_allocr_free(alloc);
    ggml_backend_buffer_free(buf);
    ggml_backend_buffer_free(wbuf);
    ggml_backend_free(cpu);
    ggml_free(ctx_w);
}

// ---------------------------------------------------------------------------
// Random graphs, built identically (by seed) twice: once over tensors with
// memory of their own, once placed by the allocator in a buffer of the
// measured size. Stepping both node by node, every source a node reads must
// hold the same bits in both: a source overwritten by a tensor placed over it
// while still needed shows up as a difference.

struct RandomGraph {
    // The graph and tensors belong to the context passed to build_random and are valid only until
    // it is freed.
    struct ggml_cgraph * gf;
    // Created without values: the caller has to give them memory where the context does not, and
    // fill them before computing.
    std::vector<struct ggml_tensor *> inputs;
    // Compared by index between builds, which works because equal seeds list them in the same
    // order.
    std::vector<struct ggml_tensor *> outputs;
};

// Shapes: 0 = [8, 8], 1 = [16, 4] (a reshape), 2 = [8, 4] (a view of rows).
RandomGraph build_random(struct ggml_context * ctx, const std::vector<struct ggml_tensor *> & weights, uint32_t seed) {
    // A fresh generator per call makes the structure depend on the seed alone. A choice below that
    // depended on addresses or values would make the builds diverge.
    std::mt19937 rng(seed);
    // Returns 0 to n - 1, so n must be positive.
    auto pick = [&](int n) { return (int) (rng() % (uint32_t) n); };

    RandomGraph g;
    std::vector<struct ggml_tensor *> pool[3];
    std::vector<struct ggml_tensor *> made;
    for (struct ggml_tensor * w : weights) {
        pool[0].push_back(w);
    }
    for (int i = 0; i < 2; i++) {
        g.inputs.push_back(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 8, 8));
        pool[0].push_back(g.inputs.back());
    }
    // recent tensors are read more often, so chains grow deep
    auto operand = [&](int shape) {
        std::vector<struct ggml_tensor *> & p = pool[shape];
        const int n = (int) p.size();
        // Picks among the last six: with 10 tensors, indexes 4 to 9; with fewer than six, the
        // whole pool. The pool must not be empty, which holds for shape 0 from the start with its
        // weights and two inputs.
        return p[n - 1 - pick(n < 6 ? n : 6)];
    };
    // in-place graph ops only over computed memory, never over a leaf's
    auto computed = [](struct ggml_tensor * t) { return (t->view_src ? t->view_src : t)->op != GGML_OP_NONE; };

    const int n_ops = 5 + pick(40);
    for (int k = 0; k < n_ops; k++) {
        int shape = pick(3);
        // Shapes 1 and 2 have no tensors until a reshape or view has been made below.
        if (pool[shape].empty()) {
            shape = 0;
        }
        struct ggml_tensor * a = operand(shape);
        // a and b are drawn independently and may be the same tensor, which covers nodes that read
        // one source twice.
        struct ggml_tensor * b = operand(shape);
        struct ggml_tensor * r = NULL;
        int out_shape = shape;
        switch (pick(16)) {
            case 0:  r = ggml_add(ctx, a, b); break;
            case 1:  r = ggml_mul(ctx, a, b); break;
            case 2:  r = ggml_sub(ctx, a, b); break;
            // The in-place result shares a's memory while a stays in its pool, so a later
            // operation on a sees the overwritten values. Both variants run their nodes in the
            // same order and see the same ones.
            case 3:  r = computed(a) ? ggml_add_inplace(ctx, a, b) : ggml_add(ctx, b, a); break;
            case 4:  r = ggml_tanh(ctx, a); break;
            case 5:  r = ggml_neg(ctx, a); break;
            case 6:  r = ggml_silu(ctx, a); break;
            case 7:  r = computed(a) ? ggml_tanh_inplace(ctx, a) : ggml_tanh(ctx, a); break;
            case 8:  r = ggml_diag_mask_zero(ctx, a, 1); break;
            case 9:  r = computed(a) ? ggml_mul_inplace(ctx, a, b) : ggml_gelu(ctx, a); break;
            case 10: r = ggml_dup(ctx, a); break;
            case 11: r = ggml_cont(ctx, a); break;
            default: {
                // shape-changing ops start from [8, 8]
                a = operand(0);
                b = operand(0);
                // Resets the shape drawn above, which may have been 1 or 2; the reshape and view
                // cases set their own.
                out_shape = 0;
                switch (pick(4)) {
                    case 0: r = ggml_mul_mat(ctx, a, b); break;
                    case 1: r = ggml_cont(ctx, ggml_transpose(ctx, a)); break;
                    case 2: r = ggml_reshape_2d(ctx, a, 16, 4); out_shape = 1; break;
                    // Row stride 8 * 4 = 32 bytes and offset 4 * 32 = 128 select rows 4 to 7.
                    default: r = ggml_view_2d(ctx, a, 8, 4, a->nb[1], 4 * a->nb[1]); out_shape = 2; break;
                }
                // The r built just above is then dropped: it stays in the context, and so counts
                // as a reader in the scan below, but enters neither made nor the graph.
                if (out_shape == 0 && pick(2) == 0 && !pool[1].empty()) {
                    // and back from [16, 4]
                    r = ggml_reshape_2d(ctx, operand(1), 8, 8);
                }
            }
        }
        pool[out_shape].push_back(r);
        made.push_back(r);
    }

    // outputs: the results no tensor of the context reads (the allocator
    // releases a result after its last reader)
    for (struct ggml_tensor * t : made) {
        bool read = false;
        // The scan covers the whole context and not just made, because a transpose under ggml_cont
        // reads its operand without being listed there. The last result has no reader, so there is
        // at least one output.
        for (struct ggml_tensor * u = ggml_get_first_tensor(ctx); u != NULL; u = ggml_get_next_tensor(ctx, u)) {
            for (int j = 0; j < GGML_MAX_SRC && u->src[j] != NULL; j++) {
                read = read || u->src[j] == t;
            }
        }
        if (!read) {
            g.outputs.push_back(t);
        }
    }
    g.gf = ggml_new_graph(ctx);
    for (struct ggml_tensor * t : g.outputs) {
        // Tensors already in the graph are not added again, so ancestors shared by several outputs
        // are computed once.
        ggml_build_forward_expand(g.gf, t);
    }
    return g;
}

// Bitwise equality of two F32 tensors of the same shape, read through their strides.
bool same_bits(const struct ggml_tensor * a, const struct ggml_tensor * b) {
    for (int64_t i3 = 0; i3 < a->ne[3]; i3++)
    for (int64_t i2 = 0; i2 < a->ne[2]; i2++)
    for (int64_t i1 = 0; i1 < a->ne[1]; i1++)
    for (int64_t i0 = 0; i0 < a->ne[0]; i0++) {
        // The strides matter for views, whose layout comes from their source. Only a's extents are
        // used, so both shapes must match.
        const char * pa = (const char *) a->data + i0 * a->nb[0] + i1 * a->nb[1] + i2 * a->nb[2] + i3 * a->nb[3];
        const char * pb = (const char *) b->data + i0 * b->nb[0] + i1 * b->nb[1] + i2 * b->nb[2] + i3 * b->nb[3];
        // Comparing bytes lets identical NaNs match and tells 0.0 from -0.0, which == would not.
        if (memcmp(pa, pb, sizeof(float)) != 0) {
            return false;
        }
    }
    return true;
}

// Runs node i alone, on one thread. Its sources must already be computed, so callers go through
// the nodes in ascending order. The work buffer is local and has to outlive the compute call.
void compute_node(struct ggml_cgraph * gf, int i) {
    struct ggml_cgraph one = ggml_graph_view(gf, i, i + 1);
    struct ggml_cplan plan = ggml_graph_plan(&one, 1);
    std::vector<uint8_t> work(plan.work_size);
    plan.work_data = work.data();
    GGML_ASSERT(ggml_graph_compute(&one, &plan) == GGML_EXIT_SUCCESS);
}

TEST(MeasureThenAllocate, RandomGraphsNeverOverwriteALiveTensor) {
    qv_no_debugger();
    ggml_backend_t cpu = ggml_backend_cpu_init();

    for (uint32_t seed = 1; seed <= 40; seed++) {
        SCOPED_TRACE(testing::Message() << "seed " << seed);
        // Supplies values only; the structure comes from the generator inside build_random.
        std::mt19937 rng(seed * 7919u);

        // the weights: memory of their own outside the allocator's buffer, one
        // copy per variant
        struct ggml_context * ctx_w = new_ctx(6 * (ggml_tensor_overhead() + 256 + 64), false);
        std::vector<struct ggml_tensor *> weights, ref_weights;
        for (int i = 0; i < 3; i++) {
            // Six tensors of 8 * 8 * 4 = 256 bytes, the number ctx_w is sized for; adding pairs
            // means raising that factor.
            weights.push_back(ggml_new_tensor_2d(ctx_w, GGML_TYPE_F32, 8, 8));
            // With one shared copy, a stray write to a weight would reach both variants and go
            // unnoticed.
            ref_weights.push_back(ggml_new_tensor_2d(ctx_w, GGML_TYPE_F32, 8, 8));
            std::vector<float> v(64);
            fill_uniform(v, rng, -1.0f, 1.0f);
            memcpy(weights.back()->data, v.data(), 256);
            memcpy(ref_weights.back()->data, v.data(), 256);
        }
        // One vector for each of the two inputs build_random creates; the loops below index them
        // together.
        std::vector<std::vector<float>> input_values(2, std::vector<float>(64));
        for (auto & v : input_values) {
            fill_uniform(v, rng, -1.0f, 1.0f);
        }

        // measure
        ggml_allocr_t measure = ggml_allocr_new_measure_from_backend(cpu);
        struct ggml_context * ctx_m = new_ctx(META_SIZE, true);
        RandomGraph gm = build_random(ctx_m, weights, seed);
        for (struct ggml_tensor * t : gm.inputs) {
            ggml_allocr_alloc(measure, t);
        }
        // The return value is the allocator's peak, so it includes the inputs allocated just
        // before.
        const size_t size = ggml_allocr_alloc_graph(measure, gm.gf);
        ggml_allocr_free(measure);
        ggml_free(ctx_m);

        // place for real in a buffer of exactly the measured size (fatal if it does not fit)
        ggml_backend_buffer_t buf = ggml_backend_alloc_buffer(cpu, size);
        ggml_allocr_t alloc = ggml_allocr_new_from_buffer(buf);
        struct ggml_context * ctx_a = new_ctx(META_SIZE, true);
        RandomGraph ga = build_random(ctx_a, weights, seed);
        // An input that no operation happened to read is not in the graph and would get no memory
        // from the walk, yet it is filled below.
        for (struct ggml_tensor * t : ga.inputs) {
            ggml_allocr_alloc(alloc, t);
        }
        ggml_allocr_alloc_graph(alloc, ga.gf);
        for (size_t i = 0; i < ga.inputs.size(); i++) {
            ggml_backend_tensor_set(ga.inputs[i], input_values[i].data(), 0, 256);
        }

        // the same graph with memory for every tensor
        struct ggml_context * ctx_r = new_ctx(META_SIZE + 1024 * 512, false);
        RandomGraph gr = build_random(ctx_r, ref_weights, seed);
        for (size_t i = 0; i < gr.inputs.size(); i++) {
            memcpy(gr.inputs[i]->data, input_values[i].data(), 256);
        }

        // Node i of one graph is compared with node i of the other, so a differing count must stop
        // the test first.
        ASSERT_EQ(ga.gf->n_nodes, gr.gf->n_nodes);
        // Cleared at the first difference: later nodes would only repeat its effects.
        bool ok = true;
        for (int i = 0; i < ga.gf->n_nodes && ok; i++) {
            struct ggml_tensor * na = ga.gf->nodes[i];
            struct ggml_tensor * nr = gr.gf->nodes[i];
            ASSERT_NE(na->data, nullptr);
            for (int j = 0; j < GGML_MAX_SRC && na->src[j] != NULL; j++) {
                // Sources are checked before the node runs, because an in-place result may rightly
                // overwrite one of them. For c = b + a placed over b, b no longer matches once c
                // is computed.
                if (!same_bits(na->src[j], nr->src[j])) {
                    ADD_FAILURE() << "node " << i << " (" << ggml_op_name(na->op) << ") reads a changed source " << j;
                    ok = false;
                }
            }
            compute_node(ga.gf, i);
            compute_node(gr.gf, i);
            if (!same_bits(na, nr)) {
                ADD_FAILURE() << "node " << i << " (" << ggml_op_name(na->op) << ") computed differently";
                ok = false;
            }
        }
        // An output that was right when computed can still be hit by a later node, so outputs are
        // compared again after the last one.
        for (size_t k = 0; k < ga.outputs.size() && ok; k++) {
            EXPECT_TRUE(same_bits(ga.outputs[k], gr.outputs[k])) << "output " << k << " was overwritten";
        }

        ggml_free(ctx_r);
        ggml_free(ctx_a);
        ggml_allocr_free(alloc);
        ggml_backend_buffer_free(buf);
        ggml_free(ctx_w);
    }
    ggml_backend_free(cpu);
}

} // namespace
