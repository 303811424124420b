// The one-token graph of the version 100 runtime: time mixing and channel
// mixing per layer, the state parts it writes, the logits, and the check that
// the whole graph fits the library's node and leaf limits before it is built.

#include "rwkv_v2-impl.h"

#include "ggml-pages.h"

#include <cstring>
#include <memory>
#include <unordered_set>

#define RWKV_V2_SOURCE "otherarch/rwkv_v2/rwkv_v2-graph.cpp"

// Pool bytes one layer of a graph over parameters of one value takes: its
// parameters and the tensors of its steps, each a record, an object header
// and a few bytes of data.
#define RWKV_V2_PROBE_BYTES_PER_LAYER ((size_t) 160 * (GGML_V2_OBJECT_SIZE + sizeof(struct ggml_v2_tensor) + 32))

namespace {

// Counts what ggml_v2_build_forward_expand would list for these roots: a
// tensor without op and gradient is a leaf, any other a node.
struct rwkv_v2_graph_count {
    std::unordered_set<const struct ggml_v2_tensor *> seen;
    size_t                                            n_nodes = 0;
    size_t                                            n_leafs = 0;

    void add(const struct ggml_v2_tensor * root) {
        std::vector<const struct ggml_v2_tensor *> todo = { root };
        while (!todo.empty()) {
            const struct ggml_v2_tensor * t = todo.back();
            todo.pop_back();
            if (t == NULL || !seen.insert(t).second) {
                continue;
            }
            if (t->op == GGML_V2_OP_NONE && t->grad == NULL) {
                n_leafs++;
            } else {
                n_nodes++;
            }
            todo.push_back(t->src0);
            todo.push_back(t->src1);
            for (int i = 0; i < GGML_V2_MAX_OPT; i++) {
                todo.push_back(t->opt[i]);
            }
        }
    }
};

// The check of a graph's counts against the library's limits, in the words
// of a load and of a quantizer that refuses what the load would.
bool rwkv_v2_graph_fits(int64_t n_layer, size_t n_nodes, size_t n_leafs) {
    RWKV_V2_ASSERT_MSG(false, n_nodes <= GGML_V2_MAX_NODES && n_leafs <= GGML_V2_MAX_NODES,
                       "The graph of %d layers has %zu nodes and %zu leafs, more than the %d the library allows",
                       (int) n_layer, n_nodes, n_leafs, GGML_V2_MAX_NODES);
    return true;
}

// x m + p (1 - m)
struct ggml_v2_tensor * rwkv_v2_mix(struct ggml_v2_context * ctx, struct ggml_v2_tensor * x, struct ggml_v2_tensor * p,
                                    struct ggml_v2_tensor * m) {
    return ggml_v2_add(ctx, ggml_v2_mul(ctx, x, m), ggml_v2_mul(ctx, p, rwkv_v2_1_minus_x(ctx, m)));
}

} // namespace

bool rwkv_v2_build_graph(struct ggml_v2_context * ctx, const struct rwkv_v2_model & model, int n_threads,
                         struct rwkv_v2_graph_parts & parts, struct ggml_v2_cgraph * graph) {
    const int64_t n_embed = model.n_embed;
    const int64_t n_layer = model.n_layer;

    struct ggml_v2_tensor * state       = ggml_v2_new_tensor_1d(ctx, GGML_V2_TYPE_F32, n_layer * 5 * n_embed);
    struct ggml_v2_tensor * token_index = ggml_v2_new_tensor_1d(ctx, GGML_V2_TYPE_I32, 1);

    // S(i, j): part j of layer i of the input state
    auto part = [&](int64_t i, int64_t j) {
        return ggml_v2_view_1d(ctx, state, n_embed, (size_t) (5 * i + j) * n_embed * sizeof(float));
    };

    struct ggml_v2_tensor * x = ggml_v2_get_rows(ctx, model.emb, token_index);
    x = rwkv_v2_layer_norm(ctx, x, model.ln0_weight, model.ln0_bias);

    for (int64_t i = 0; i < n_layer; i++) {
        const struct rwkv_v2_layer & layer = model.layers[i];

        // time mixing
        {
            struct ggml_v2_tensor * xx = rwkv_v2_layer_norm(ctx, x, layer.ln1_weight, layer.ln1_bias);
            struct ggml_v2_tensor * p  = part(i, 1);

            struct ggml_v2_tensor * xk = rwkv_v2_mix(ctx, xx, p, layer.att_time_mix_k);
            struct ggml_v2_tensor * xv = rwkv_v2_mix(ctx, xx, p, layer.att_time_mix_v);
            struct ggml_v2_tensor * xr = rwkv_v2_mix(ctx, xx, p, layer.att_time_mix_r);

            parts.state_parts[5 * i + 1] = xx;

            struct ggml_v2_tensor * r = rwkv_v2_sigmoid(ctx, ggml_v2_mul_mat(ctx, layer.att_receptance, xr));
            struct ggml_v2_tensor * k = ggml_v2_mul_mat(ctx, layer.att_key, xk);
            struct ggml_v2_tensor * v = ggml_v2_mul_mat(ctx, layer.att_value, xv);

            struct ggml_v2_tensor * aa = part(i, 2);
            struct ggml_v2_tensor * bb = part(i, 3);
            struct ggml_v2_tensor * pp = part(i, 4);

            struct ggml_v2_tensor * ww  = ggml_v2_add(ctx, layer.att_time_first, k);
            struct ggml_v2_tensor * qq  = rwkv_v2_max(ctx, pp, ww);
            struct ggml_v2_tensor * e1  = rwkv_v2_exp(ctx, ggml_v2_sub(ctx, pp, qq));
            struct ggml_v2_tensor * e2  = rwkv_v2_exp(ctx, ggml_v2_sub(ctx, ww, qq));
            struct ggml_v2_tensor * a   = ggml_v2_add(ctx, ggml_v2_mul(ctx, e1, aa), ggml_v2_mul(ctx, e2, v));
            struct ggml_v2_tensor * b   = ggml_v2_add(ctx, ggml_v2_mul(ctx, e1, bb), e2);
            struct ggml_v2_tensor * wkv = ggml_v2_div(ctx, a, b);

            ww = ggml_v2_add(ctx, pp, layer.att_time_decay);
            qq = rwkv_v2_max(ctx, ww, k);
            e1 = rwkv_v2_exp(ctx, ggml_v2_sub(ctx, ww, qq));
            e2 = rwkv_v2_exp(ctx, ggml_v2_sub(ctx, k, qq));

            parts.state_parts[5 * i + 2] = ggml_v2_add(ctx, ggml_v2_mul(ctx, e1, aa), ggml_v2_mul(ctx, e2, v));
            parts.state_parts[5 * i + 3] = ggml_v2_add(ctx, ggml_v2_mul(ctx, e1, bb), e2);
            parts.state_parts[5 * i + 4] = qq;

            x = ggml_v2_add(ctx, x, ggml_v2_mul_mat(ctx, layer.att_output, ggml_v2_mul(ctx, r, wkv)));
        }

        // channel mixing
        {
            struct ggml_v2_tensor * xx = rwkv_v2_layer_norm(ctx, x, layer.ln2_weight, layer.ln2_bias);
            struct ggml_v2_tensor * p  = part(i, 0);

            struct ggml_v2_tensor * xk = rwkv_v2_mix(ctx, xx, p, layer.ffn_time_mix_k);
            struct ggml_v2_tensor * xr = rwkv_v2_mix(ctx, xx, p, layer.ffn_time_mix_r);

            parts.state_parts[5 * i + 0] = xx;

            struct ggml_v2_tensor * r = rwkv_v2_sigmoid(ctx, ggml_v2_mul_mat(ctx, layer.ffn_receptance, xr));
            struct ggml_v2_tensor * k = ggml_v2_sqr(ctx, ggml_v2_relu(ctx, ggml_v2_mul_mat(ctx, layer.ffn_key, xk)));

            x = ggml_v2_add(ctx, x, ggml_v2_mul(ctx, r, ggml_v2_mul_mat(ctx, layer.ffn_value, k)));
        }
    }

    x = rwkv_v2_layer_norm(ctx, x, model.ln_out_weight, model.ln_out_bias);
    struct ggml_v2_tensor * logits = ggml_v2_mul_mat(ctx, model.head, x);

    // Every constructor answers NULL once the pool is full, and so does every
    // op on such a result: a full pool shows in the roots.
    bool complete = logits != NULL && state != NULL && token_index != NULL;
    for (int64_t j = 0; j < 5 * n_layer; j++) {
        complete = complete && parts.state_parts[j] != NULL;
    }
    RWKV_V2_ASSERT_MSG(false, complete, "Failed to allocate the graph of %d layers", (int) n_layer);

    rwkv_v2_graph_count count;
    count.add(logits);
    for (int64_t j = 0; j < 5 * n_layer; j++) {
        count.add(parts.state_parts[j]);
    }
    if (!rwkv_v2_graph_fits(n_layer, count.n_nodes, count.n_leafs)) {
        return false;
    }

    // as ggml_v2_build_forward does, without the copy of the record
    memset(graph, 0, sizeof(*graph));
    ggml_v2_build_forward_expand(graph, logits);
    for (int64_t j = 0; j < 5 * n_layer; j++) {
        ggml_v2_build_forward_expand(graph, parts.state_parts[j]);
    }
    graph->n_threads = n_threads;

    parts.state       = state;
    parts.token_index = token_index;
    parts.logits      = logits;
    return true;
}

namespace {

// Builds the graph of n_layer layers over parameters of one value each in
// ctx and answers its node and leaf counts; false after the builder's report.
bool rwkv_v2_count_probe(struct ggml_v2_context * ctx, int32_t n_layer, size_t & n_nodes, size_t & n_leafs) {
    rwkv_v2_model model{};
    model.n_vocab = 1;
    model.n_embed = 1;
    model.n_layer = n_layer;
    auto one      = [ctx](int n_dims) {
        return n_dims == 1 ? ggml_v2_new_tensor_1d(ctx, GGML_V2_TYPE_F32, 1)
                                : ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_F32, 1, 1);
    };
    model.emb           = one(2);
    model.ln0_weight    = one(1);
    model.ln0_bias      = one(1);
    model.ln_out_weight = one(1);
    model.ln_out_bias   = one(1);
    model.head          = one(2);
    model.layers.resize((size_t) n_layer);
    for (rwkv_v2_layer & l : model.layers) {
        for (struct ggml_v2_tensor ** v : { &l.ln1_weight, &l.ln1_bias, &l.att_time_mix_k, &l.att_time_mix_v,
                                            &l.att_time_mix_r, &l.att_time_first, &l.att_time_decay, &l.ln2_weight,
                                            &l.ln2_bias, &l.ffn_time_mix_k, &l.ffn_time_mix_r }) {
            *v = one(1);
        }
        for (struct ggml_v2_tensor ** m : { &l.att_key, &l.att_value, &l.att_receptance, &l.att_output,
                                            &l.ffn_key, &l.ffn_value, &l.ffn_receptance }) {
            *m = one(2);
        }
    }

    std::vector<struct ggml_v2_tensor *>   state_parts((size_t) 5 * n_layer);
    std::unique_ptr<struct ggml_v2_cgraph> graph(new struct ggml_v2_cgraph);
    rwkv_v2_graph_parts                    parts = { NULL, NULL, state_parts.data(), NULL };
    if (!rwkv_v2_build_graph(ctx, model, 1, parts, graph.get())) {
        return false;
    }
    n_nodes = (size_t) graph->n_nodes;
    n_leafs = (size_t) graph->n_leafs;
    return true;
}

// The probe's pool and its context, released on every way out.
struct rwkv_v2_probe_pool {
    size_t                   size = 0;
    void *                   pool = NULL;
    struct ggml_v2_context * ctx  = NULL;

    ~rwkv_v2_probe_pool() {
        if (ctx != NULL) {
            ggml_v2_free(ctx);
        }
        ggml_pages_free(pool, size);
    }
};

} // namespace

bool rwkv_v2_check_graph(int32_t n_layer) {
    // Every layer adds the same nodes and leafs: the graphs of one and of two
    // layers give the counts of any depth, which is never built. Their pool
    // is the probe's own, so that a pool that cannot be had is refused here
    // rather than met by the library's assertion.
    rwkv_v2_probe_pool p;
    p.size = 5 * RWKV_V2_PROBE_BYTES_PER_LAYER; // 1 + 1 and 2 + 1 layers
    p.pool = ggml_pages_alloc(p.size);
    RWKV_V2_ASSERT_MSG(false, p.pool != NULL, "Failed to allocate %zu bytes to count the graph of %d layers", p.size,
                       (int) n_layer);
    p.ctx = ggml_v2_init({ p.size, p.pool, false });
    RWKV_V2_ASSERT_MSG(false, p.ctx != NULL, "Failed to create a tensor context to count the graph of %d layers",
                       (int) n_layer);

    size_t nodes[2] = { 0, 0 }, leafs[2] = { 0, 0 };
    if (!rwkv_v2_count_probe(p.ctx, 1, nodes[0], leafs[0]) || !rwkv_v2_count_probe(p.ctx, 2, nodes[1], leafs[1])) {
        return false;
    }
    const size_t more = (size_t) n_layer - 1;
    return rwkv_v2_graph_fits(n_layer, nodes[0] + more * (nodes[1] - nodes[0]), leafs[0] + more * (leafs[1] - leafs[0]));
}
