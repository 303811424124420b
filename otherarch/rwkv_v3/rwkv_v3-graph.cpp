// The RWKV graph builders and their dry runs. Each builder step below has its
// counterpart in the dry run further down; the two must stay in step, as the
// dry run sizes the tensor context the builder fills.

#include "rwkv_v3-graph.h"

#include <cmath>

// ---------------------------------------------------------------------------
// Element operations

void rwkv_1_minus_x_impl(const int n, float * dst, const float * src) {
    for (int i = 0; i < n; i++) {
        dst[i] = 1.0f - src[i];
    }
}

// In this file its inputs are differences from a running maximum, hence at most 0, so the results
// stay between 0 and 1 and do not overflow.
void rwkv_exp_impl(const int n, float * dst, const float * src) {
    for (int i = 0; i < n; i++) {
        dst[i] = expf(src[i]);
    }
}

// Gives 0.5 for 0. Below about -88 the inner expf overflows to infinity and the quotient becomes
// 0, so strongly negative inputs need no case of their own.
void rwkv_sigmoid_impl(const int n, float * dst, const float * src) {
    for (int i = 0; i < n; i++) {
        dst[i] = 1.0f / (1.0f + expf(-src[i]));
    }
}

// fmaxf returns the other operand when one is NaN, so a NaN in a single input does not pass
// through.
void rwkv_max_impl(const int n, float * dst, const float * src0, const float * src1) {
    for (int i = 0; i < n; i++) {
        dst[i] = fmaxf(src0[i], src1[i]);
    }
}

// Only records a node that calls the loop when the graph runs. The dry run counts these mapped
// nodes with add_custom, not alloc, so replacing one by a built-in operation changes the count
// there too.
static struct ggml_tensor * rwkv_1_minus_x(struct ggml_context * ctx, struct ggml_tensor * x) {
    return ggml_map_unary_f32(ctx, x, rwkv_1_minus_x_impl);
}

static struct ggml_tensor * rwkv_exp(struct ggml_context * ctx, struct ggml_tensor * x) {
    return ggml_map_unary_f32(ctx, x, rwkv_exp_impl);
}

static struct ggml_tensor * rwkv_sigmoid(struct ggml_context * ctx, struct ggml_tensor * x) {
    return ggml_map_unary_f32(ctx, x, rwkv_sigmoid_impl);
}

// The mapped operation needs both operands in the same shape and does not broadcast; rwkv_att_wkv
// meets this by passing vectors of one token.
static struct ggml_tensor * rwkv_max(struct ggml_context * ctx, struct ggml_tensor * x, struct ggml_tensor * y) {
    return ggml_map_binary_f32(ctx, x, y, rwkv_max_impl);
}

// ---------------------------------------------------------------------------
// Building blocks

static struct ggml_tensor * rwkv_layer_norm(struct ggml_context * ctx, struct ggml_tensor * x,
                                            struct ggml_tensor * weight, struct ggml_tensor * bias) {
    // The norm makes a new tensor and the two steps after it work in that tensor's memory, so the
    // caller's x survives for its residual sum. The small constant is added to the variance, so a
    // column of equal values does not divide by zero.
    x = ggml_norm(ctx, x, 1e-5f);
    x = ggml_mul_inplace(ctx, x, weight);
    x = ggml_add_inplace(ctx, x, bias);
    return x;
}

// Normalises x and pairs each of its columns with the previous token's:
// x_prev gets the carried vector for the first column and the normed columns
// before it for the others; carry becomes the normed last column. The
// one-token form hands the carried vector itself on as x_prev; the sequence
// form (taken for a sequence of one token too) gives x_prev a tensor of its
// own, whose columns the sequence graph overwrites without reaching the state.
static struct ggml_tensor * rwkv_carry_x(struct ggml_context * ctx, struct ggml_tensor * weight,
                                         struct ggml_tensor * bias, struct ggml_tensor * x,
                                         struct ggml_tensor *& x_prev, struct ggml_tensor *& carry,
                                         bool sequence_form = false) {
    const int64_t n_embed      = x->ne[0];
    const int64_t sequence_len = x->ne[1];

    if (!sequence_form) {
        x      = rwkv_layer_norm(ctx, x, weight, bias);
        // The old carry must be taken before it is replaced on the next line; the other order
        // would pair the token with itself instead of its predecessor.
        x_prev = carry;
        carry  = x;
    } else {
        // Weight and bias are stretched to one column per token, giving the in-place steps
        // operands of equal shape. These are two further full-size tensors for the dry run to
        // count.
        struct ggml_tensor * weight_rep = ggml_repeat(ctx, weight, x);
        struct ggml_tensor * bias_rep   = ggml_repeat(ctx, bias, x);
        x = rwkv_layer_norm(ctx, x, weight_rep, bias_rep);

        x_prev = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, n_embed, sequence_len);
        // Chaining both writes through x_prev makes each result depend on the one before, so a
        // reader of the final x_prev is computed after both. For three tokens the columns become
        // carried, x0, x1, and x2 is carried on. With n_embed 4, the second write copies 8 floats
        // to byte 16.
        x_prev = ggml_set_1d_inplace(ctx, x_prev, carry, 0);
        // A single token has no earlier columns, and the view would have no elements.
        if (sequence_len > 1) {
            x_prev = ggml_set_1d_inplace(ctx, x_prev, ggml_view_1d(ctx, x, n_embed * (sequence_len - 1), 0),
                                         n_embed * sizeof(float));
        }
        // A view, not a copy: the carried vector shares the memory of x, so x must not be changed
        // in place before the state has been copied out. For n_embed 4 and three tokens it starts
        // at byte 32.
        carry = ggml_view_1d(ctx, x, n_embed, n_embed * (sequence_len - 1) * sizeof(float));
    }
    return x;
}

// x m + x_prev (1 - m)
static struct ggml_tensor * rwkv_mix(struct ggml_context * ctx, struct ggml_tensor * x, struct ggml_tensor * x_prev,
                                     struct ggml_tensor * mix) {
    // With m = 0.25, x = 8 and x_prev = 4 the result is 2 + 3 = 5. Both products are new tensors,
    // because callers mix the same x and x_prev several times; the sum can reuse the first
    // product. mix is the second operand so that its one vector is repeated over all columns.
    return ggml_add_inplace(ctx, ggml_mul(ctx, x, mix), ggml_mul(ctx, x_prev, rwkv_1_minus_x(ctx, mix)));
}

// Adds three differently weighted mixes of the same pair and projects each with its own matrix.
// Just r passes through the sigmoid, as it later scales the result by factors between 0 and 1; k
// and v stay unbounded. For a sequence the results have one column per token.
static void rwkv_att_rkv(struct ggml_context * ctx, const struct rwkv_layer & layer, struct ggml_tensor * x,
                         struct ggml_tensor * x_prev, struct ggml_tensor *& r, struct ggml_tensor *& k,
                         struct ggml_tensor *& v) {
    struct ggml_tensor * xk = rwkv_mix(ctx, x, x_prev, layer.att_time_mix_k);
    struct ggml_tensor * xv = rwkv_mix(ctx, x, x_prev, layer.att_time_mix_v);
    struct ggml_tensor * xr = rwkv_mix(ctx, x, x_prev, layer.att_time_mix_r);

    r = rwkv_sigmoid(ctx, ggml_mul_mat(ctx, layer.att_receptance, xr));
    k = ggml_mul_mat(ctx, layer.att_key, xk);
    v = ggml_mul_mat(ctx, layer.att_value, xv);
}

// The weighted key-value of one token; advances num, den and max.
static struct ggml_tensor * rwkv_att_wkv(struct ggml_context * ctx, struct ggml_tensor * att_time_first,
                                         struct ggml_tensor * att_time_decay, struct ggml_tensor * k,
                                         struct ggml_tensor * v, struct ggml_tensor *& aa, struct ggml_tensor *& bb,
                                         struct ggml_tensor *& pp) {
    // First half: the output for this token. The sums aa and bb are stored divided by exp(pp), so
    // that large exponents never appear themselves. Old sums and new value are brought to the
    // common exponent qq, the larger of the two, which makes one factor exactly 1 and the other at
    // most 1. With pp = 2 and ww = 5, qq is 5, e1 is exp(-3), about 0.05, and e2 is 1.
    struct ggml_tensor * ww = ggml_add(ctx, att_time_first, k);
    struct ggml_tensor * qq = rwkv_max(ctx, pp, ww);
    struct ggml_tensor * e1 = rwkv_exp(ctx, ggml_sub(ctx, pp, qq));
    struct ggml_tensor * e2 = rwkv_exp(ctx, ggml_sub(ctx, ww, qq));

    // a and b carry the same factor exp(-qq), which cancels in the final quotient, so the scaling
    // does not change the result.
    struct ggml_tensor * a = ggml_add(ctx, ggml_mul(ctx, e1, aa), ggml_mul(ctx, e2, v));
    struct ggml_tensor * b = ggml_add(ctx, ggml_mul(ctx, e1, bb), e2);

    // Second half: the state for the next token. The old exponent is shifted by the decay, and the
    // new value enters with plain k. att_time_first therefore affects this token's output but is
    // not remembered.
    ww = ggml_add(ctx, pp, att_time_decay);
    qq = rwkv_max(ctx, ww, k);
    e1 = rwkv_exp(ctx, ggml_sub(ctx, ww, qq));
    e2 = rwkv_exp(ctx, ggml_sub(ctx, k, qq));

    // These build on the incoming aa and bb, not on a and b, which were scaled to a different
    // exponent. The reassigned pointers are the caller's, so the next token's step continues from
    // them.
    aa = ggml_add(ctx, ggml_mul(ctx, e1, aa), ggml_mul(ctx, e2, v));
    bb = ggml_add(ctx, ggml_mul(ctx, e1, bb), e2);
    // The new sums are relative to this exponent, so the three must be stored and restored
    // together.
    pp = qq;

    return ggml_div(ctx, a, b);
}

// The one-token form of the attention step. It redirects the pointers in state to the new tensors
// without writing to the input state; rwkv_copy_state later stores what they point at. The
// sequence builder spells out the same steps itself, because it needs a loop between the
// projections and the final product.
static struct ggml_tensor * rwkv_att(struct ggml_context * ctx, struct ggml_tensor * x,
                                     const struct rwkv_layer & layer, struct rwkv_layer_state & state) {
    struct ggml_tensor * x_prev;
    x = rwkv_carry_x(ctx, layer.ln1_weight, layer.ln1_bias, x, x_prev, state.att_prev_x);

    struct ggml_tensor *r, *k, *v;
    rwkv_att_rkv(ctx, layer, x, x_prev, r, k, v);

    struct ggml_tensor * wkv = rwkv_att_wkv(ctx, layer.att_time_first, layer.att_time_decay, k, v, state.att_num,
                                            state.att_den, state.att_max);

    return ggml_mul_mat(ctx, layer.att_output, ggml_mul(ctx, r, wkv));
}

// Unlike attention, this step depends on earlier tokens just through the previous column, so a
// whole sequence goes through in one pass without a loop per token.
static struct ggml_tensor * rwkv_ffn(struct ggml_context * ctx, struct ggml_tensor * x,
                                     const struct rwkv_layer & layer, struct rwkv_layer_state & state,
                                     bool sequence_form = false) {
    struct ggml_tensor * x_prev;
    x = rwkv_carry_x(ctx, layer.ln2_weight, layer.ln2_bias, x, x_prev, state.ffn_prev_x, sequence_form);

    struct ggml_tensor * xk = rwkv_mix(ctx, x, x_prev, layer.ffn_time_mix_k);
    struct ggml_tensor * xr = rwkv_mix(ctx, x, x_prev, layer.ffn_time_mix_r);

    struct ggml_tensor * r = rwkv_sigmoid(ctx, ggml_mul_mat(ctx, layer.ffn_receptance, xr));
    // Both operations may work in place because the matrix product is a fresh tensor read nowhere
    // else. Its columns have the height of ffn_key's output, which need not equal n_embed;
    // ffn_value brings them back to it.
    struct ggml_tensor * k = ggml_sqr_inplace(ctx, ggml_relu_inplace(ctx, ggml_mul_mat(ctx, layer.ffn_key, xk)));

    return ggml_mul_inplace(ctx, r, ggml_mul_mat(ctx, layer.ffn_value, k));
}

// No later node depends on these copies, so each has to be added to the graph explicitly or the
// output state would not be written. Adding them also pulls in the nodes that compute the state,
// in dependency order.
static void rwkv_copy_state(struct ggml_cgraph * cgraph, struct ggml_context * ctx,
                            const struct rwkv_layer_state & state, const struct rwkv_layer_state & output) {
    ggml_build_forward_expand(cgraph, ggml_cpy(ctx, state.ffn_prev_x, output.ffn_prev_x));
    ggml_build_forward_expand(cgraph, ggml_cpy(ctx, state.att_prev_x, output.att_prev_x));
    ggml_build_forward_expand(cgraph, ggml_cpy(ctx, state.att_num, output.att_num));
    ggml_build_forward_expand(cgraph, ggml_cpy(ctx, state.att_den, output.att_den));
    ggml_build_forward_expand(cgraph, ggml_cpy(ctx, state.att_max, output.att_max));
}

static void rwkv_counts(const struct ggml_cgraph * cgraph, uint64_t * nodes, uint64_t * leafs) {
    *nodes = (uint64_t) cgraph->n_nodes;
    *leafs = (uint64_t) cgraph->n_leafs;
}

// ---------------------------------------------------------------------------
// Graphs

bool rwkv_build_serial_graph(struct ggml_context * ctx, const struct rwkv_model & model, struct ggml_tensor * tokens,
                             const struct rwkv_layer_state * inputs, const struct rwkv_layer_state * outputs,
                             struct ggml_tensor * logits, struct ggml_cgraph * cgraph, uint64_t * pre_logits_nodes,
                             uint64_t * pre_logits_leafs, uint64_t * post_logits_nodes, uint64_t * post_logits_leafs) {
    // Picks the embedding row of the token into a tensor of its own, so the in-place sums below do
    // not touch the model's weights.
    struct ggml_tensor * x = ggml_get_rows(ctx, model.emb, tokens);
    x = rwkv_layer_norm(ctx, x, model.ln0_weight, model.ln0_bias);

    for (uint32_t i = 0; i < model.header.n_layer; i++) {
        const struct rwkv_layer & layer = model.layers[i];
        // Copies the struct of tensor pointers, so advancing the state below leaves inputs[i] as
        // it was.
        struct rwkv_layer_state   state = inputs[i];

        // The attention result is computed from x before the sum overwrites x: the norm reads the
        // old value, and the sum depends on the result. The second sum then works on the updated x
        // in the same way.
        x = ggml_add_inplace(ctx, x, rwkv_att(ctx, x, layer, state));
        x = ggml_add_inplace(ctx, x, rwkv_ffn(ctx, x, layer, state));

        rwkv_copy_state(cgraph, ctx, state, outputs[i]);
    }

    // Nodes are appended in order, so these counts describe a complete prefix that evaluation can
    // run when no logits are wanted. The last block's final residual sum is not in it, since no
    // state vector needs that sum; it joins with the logits step.
    rwkv_counts(cgraph, pre_logits_nodes, pre_logits_leafs);

    x = rwkv_layer_norm(ctx, x, model.ln_out_weight, model.ln_out_bias);
    // The copy gives the result a fixed place in the caller's logits tensor. It must be added
    // after the first pair of counts is taken, or the short prefix would include it.
    ggml_build_forward_expand(cgraph, ggml_cpy(ctx, ggml_mul_mat(ctx, model.head, x), logits));

    rwkv_counts(cgraph, post_logits_nodes, post_logits_leafs);
    return true;
}

bool rwkv_build_sequence_graph(struct ggml_context * ctx, const struct rwkv_model & model, struct ggml_tensor * tokens,
                               const struct rwkv_layer_state * inputs, const struct rwkv_layer_state * outputs,
                               struct ggml_tensor * logits, struct ggml_cgraph * cgraph, uint64_t * pre_logits_nodes,
                               uint64_t * pre_logits_leafs, uint64_t * post_logits_nodes, uint64_t * post_logits_leafs) {
    const uint64_t n_embed      = model.header.n_embed;
    // The tensor's length decides the graph's shape, so a built graph serves just this number of
    // tokens and the token values can be changed between runs.
    const uint64_t sequence_len = (uint64_t) tokens->ne[0];

    struct ggml_tensor * x = ggml_get_rows(ctx, model.emb, tokens);
    struct ggml_tensor * ln0_weight = ggml_repeat(ctx, model.ln0_weight, x);
    struct ggml_tensor * ln0_bias   = ggml_repeat(ctx, model.ln0_bias, x);
    x = rwkv_layer_norm(ctx, x, ln0_weight, ln0_bias);

    for (uint32_t i = 0; i < model.header.n_layer; i++) {
        const struct rwkv_layer & layer = model.layers[i];
        struct rwkv_layer_state   state = inputs[i];

        struct ggml_tensor * x_prev;
        // The sequence form is asked for even with one token, because x_prev is used below as a
        // result buffer; the one-token form would return the input state's own tensor and the loop
        // would overwrite it.
        struct ggml_tensor * x0 = rwkv_carry_x(ctx, layer.ln1_weight, layer.ln1_bias, x, x_prev, state.att_prev_x, true);

        struct ggml_tensor *r, *k, *v;
        // k and v read x_prev too. The first copy in the loop depends on both through its views,
        // so they are computed for all tokens before column 0 is overwritten.
        rwkv_att_rkv(ctx, layer, x0, x_prev, r, k, v);
        // r reads x_prev before the steps below overwrite its columns
        ggml_build_forward_expand(cgraph, r);

        // The tokens go one after another, since each step starts from the sums and exponent the
        // previous one left in state. The node count thus grows with sequence length times the
        // number of blocks.
        for (uint64_t t = 0; t < sequence_len; t++) {
            const size_t         offset = t * n_embed * sizeof(float);
            struct ggml_tensor * kt     = ggml_view_1d(ctx, k, n_embed, offset);
            struct ggml_tensor * vt     = ggml_view_1d(ctx, v, n_embed, offset);
            struct ggml_tensor * xt     = ggml_view_1d(ctx, x_prev, n_embed, offset);

            struct ggml_tensor * wkv = rwkv_att_wkv(ctx, layer.att_time_first, layer.att_time_decay, kt, vt,
                                                    state.att_num, state.att_den, state.att_max);
            // The product after the loop refers to x_prev itself, with no link to these copies.
            // Adding each copy to the graph here is what places it before that product.
            ggml_build_forward_expand(cgraph, ggml_cpy(ctx, wkv, xt));
        }

        // x_prev now holds the wkv results of all tokens
        x = ggml_add_inplace(ctx, x, ggml_mul_mat(ctx, layer.att_output, ggml_mul(ctx, r, x_prev)));
        // Runs on the sum just formed, with its own previous-token vector in state, and handles
        // all columns at once.
        x = ggml_add_inplace(ctx, x, rwkv_ffn(ctx, x, layer, state, true));

        rwkv_copy_state(cgraph, ctx, state, outputs[i]);
    }

    rwkv_counts(cgraph, pre_logits_nodes, pre_logits_leafs);

    // Logits are computed for the last token alone, so the head product has one column whatever
    // the length. With n_embed 4 and three tokens the view starts at byte 32.
    x = ggml_view_1d(ctx, x, n_embed, n_embed * (sequence_len - 1) * sizeof(float));
    x = rwkv_layer_norm(ctx, x, model.ln_out_weight, model.ln_out_bias);
    ggml_build_forward_expand(cgraph, ggml_cpy(ctx, ggml_mul_mat(ctx, model.head, x), logits));

    rwkv_counts(cgraph, post_logits_nodes, post_logits_leafs);
    return true;
}

// ---------------------------------------------------------------------------
// Dry runs, step for step with the builders above

namespace {

// The widths that size the graph's tensors; the number of tokens is passed separately.
// ffn_key_size is apart from n_embed because the inner product of the feed-forward step has its
// own width.
struct rwkv_future_shape {
    uint64_t n_embed;
    uint64_t ffn_key_size;
    uint64_t n_vocab;
};

} // namespace

// One tensor with data and two that reuse it, as in rwkv_layer_norm. Making one of those steps
// allocate would need an alloc here.
static void rwkv_future_layer_norm(rwkv_future_ctx & f, const rwkv_future_shape & s, uint64_t width, uint64_t height) {
    f.alloc(GGML_TYPE_F32, width, height); // norm
    f.add_in_place();                      // times weight
    f.add_in_place();                      // plus bias
}

static void rwkv_future_carry_x(rwkv_future_ctx & f, const rwkv_future_shape & s, uint64_t n, bool sequence_form) {
    if (!sequence_form) {
        // The one-token form hands on existing pointers for x_prev and carry, so nothing beyond
        // the norm is counted.
        rwkv_future_layer_norm(f, s, s.n_embed, 1);
    } else {
        f.alloc(GGML_TYPE_F32, s.n_embed, n); // repeated weight
        f.alloc(GGML_TYPE_F32, s.n_embed, n); // repeated bias
        rwkv_future_layer_norm(f, s, s.n_embed, n);
        f.alloc(GGML_TYPE_F32, s.n_embed, n); // x_prev
        f.add_set_1d_inplace();
        // Follows the builder's condition: a one-token sequence has neither this view nor the
        // second write.
        if (n > 1) {
            f.add_view();
            f.add_set_1d_inplace();
        }
        f.add_view(); // carry
    }
}

static void rwkv_future_mix(rwkv_future_ctx & f, const rwkv_future_shape & s, uint64_t n) {
    f.alloc(GGML_TYPE_F32, s.n_embed, n);
    // The inverted mix is one vector whatever the token count, so it is declared without n; the
    // two products around it have a column per token.
    f.add_custom(f.declare(GGML_TYPE_F32, s.n_embed));
    f.alloc(GGML_TYPE_F32, s.n_embed, n);
    f.add_in_place();
}

// Three mixes, then the products in the builder's order. The sigmoid acts on the receptance
// product, so its custom node has that product's full shape, unlike the one inside a mix.
static void rwkv_future_att_rkv(rwkv_future_ctx & f, const rwkv_future_shape & s, uint64_t n) {
    rwkv_future_mix(f, s, n);
    rwkv_future_mix(f, s, n);
    rwkv_future_mix(f, s, n);
    f.alloc(GGML_TYPE_F32, s.n_embed, n); // receptance product
    f.add_custom(f.declare(GGML_TYPE_F32, s.n_embed, n));
    f.alloc(GGML_TYPE_F32, s.n_embed, n); // key product
    f.alloc(GGML_TYPE_F32, s.n_embed, n); // value product
}

static void rwkv_future_att_wkv(rwkv_future_ctx & f, const rwkv_future_shape & s) {
    const rwkv_future_tensor vec = f.declare(GGML_TYPE_F32, s.n_embed);
    // Output and state update have the same sequence of tensor shapes, so one body serves both.
    // Each makes a sum, a maximum and two pairs of difference and exponential, then three tensors
    // for the value sum (two products and their total) and two for the weight sum.
    for (int half = 0; half < 2; half++) {
        f.alloc(GGML_TYPE_F32, s.n_embed); // ww
        f.add_custom(vec);                 // qq
        f.alloc(GGML_TYPE_F32, s.n_embed);
        f.add_custom(vec); // e1
        f.alloc(GGML_TYPE_F32, s.n_embed);
        f.add_custom(vec); // e2
        for (int j = 0; j < 5; j++) {
            f.alloc(GGML_TYPE_F32, s.n_embed); // the two weighted sums
        }
    }
    f.alloc(GGML_TYPE_F32, s.n_embed); // a / b
}

// Mirrors rwkv_ffn, where the key product alone has the inner width. The in-place steps after it
// are the rectifier and the square, and the last one is the multiplication by r.
static void rwkv_future_ffn(rwkv_future_ctx & f, const rwkv_future_shape & s, uint64_t n, bool sequence_form) {
    rwkv_future_carry_x(f, s, n, sequence_form);
    rwkv_future_mix(f, s, n);
    rwkv_future_mix(f, s, n);
    f.alloc(GGML_TYPE_F32, s.n_embed, n); // receptance product
    f.add_custom(f.declare(GGML_TYPE_F32, s.n_embed, n));
    f.alloc(GGML_TYPE_F32, s.ffn_key_size, n); // key product
    f.add_in_place();
    f.add_in_place();
    f.alloc(GGML_TYPE_F32, s.n_embed, n); // value product
    f.add_in_place();
}

static void rwkv_future_copy_state(rwkv_future_ctx & f) {
    // A copy's result is a view of its destination, so it costs a tensor but no data. The count
    // must match the copies in rwkv_copy_state.
    for (int j = 0; j < RWKV_STATE_PARTS; j++) {
        f.add_in_place();
    }
}

// Sized for one column in both graphs, since the sequence graph cuts x to its last column first.
static void rwkv_future_logits(rwkv_future_ctx & f, const rwkv_future_shape & s) {
    rwkv_future_layer_norm(f, s, s.n_embed, 1);
    f.alloc(GGML_TYPE_F32, s.n_vocab); // head product
    f.add_in_place();                  // copy into logits
}

// The matrix products' work allowance: a converted column of the widest
// product input per token and thread.
static void rwkv_future_work(rwkv_future_ctx & f, const rwkv_instance & instance, uint64_t n_tokens, uint64_t n_threads) {
    const enum ggml_type type  = instance.model.layers[0].ffn_key->type == GGML_TYPE_F32 ? GGML_TYPE_F32 : GGML_TYPE_F16;
    const uint64_t       width = (uint64_t) instance.model.layers[0].ffn_key->ne[1];
    // Zero threads count as one; otherwise n - 1 below would wrap to a huge unsigned number.
    const uint64_t       n     = n_threads == 0 ? 1 : n_threads;
    // Each thread gets room for its own column set, with 64 bytes between neighbours: four threads
    // need four times the size plus 192 bytes.
    f.alloc(GGML_TYPE_I8, n * rwkv_future_tensor::size(type, width, n_tokens) + 64 * (n - 1));
}

static rwkv_future_shape rwkv_future_shape_of(const rwkv_instance & instance) {
    const rwkv_model & model = instance.model;
    // Reads the first block's key matrix, so the instance must have at least one block. Its output
    // width is taken to hold for the other blocks as well.
    return { model.header.n_embed, (uint64_t) model.layers[0].ffn_key->ne[1], model.header.n_vocab };
}

void rwkv_future_serial_graph(rwkv_future_ctx & f, const rwkv_instance & instance, uint32_t n_threads) {
    const rwkv_future_shape s = rwkv_future_shape_of(instance);

    f.alloc(GGML_TYPE_I32, 1, 1, false); // token
    f.alloc(GGML_TYPE_F32, s.n_embed);   // row lookup
    rwkv_future_layer_norm(f, s, s.n_embed, 1);

    for (uint32_t i = 0; i < instance.model.header.n_layer; i++) {
        // The order within a block follows rwkv_att, then the residual sum, then rwkv_ffn. A step
        // added to the builder and left out here makes the context too small for the graph.
        rwkv_future_carry_x(f, s, 1, false);
        rwkv_future_att_rkv(f, s, 1);
        rwkv_future_att_wkv(f, s);
        f.alloc(GGML_TYPE_F32, s.n_embed); // r x wkv
        f.alloc(GGML_TYPE_F32, s.n_embed); // output product
        f.add_in_place();                  // residual
        rwkv_future_ffn(f, s, 1, false);
        f.add_in_place(); // residual
        rwkv_future_copy_state(f);
    }

    rwkv_future_logits(f, s);
    rwkv_future_work(f, instance, 1, n_threads);
}

void rwkv_future_sequence_graph(rwkv_future_ctx & f, const rwkv_instance & instance, uint64_t n) {
    const rwkv_future_shape s = rwkv_future_shape_of(instance);

    // The token tensor is made by the caller of the builder, but in the same context, so it is
    // counted here.
    f.alloc(GGML_TYPE_I32, n, 1);         // tokens
    f.alloc(GGML_TYPE_F32, s.n_embed, n); // row lookup
    f.alloc(GGML_TYPE_F32, s.n_embed, n); // repeated weight
    f.alloc(GGML_TYPE_F32, s.n_embed, n); // repeated bias
    rwkv_future_layer_norm(f, s, s.n_embed, n);

    for (uint32_t i = 0; i < instance.model.header.n_layer; i++) {
        rwkv_future_carry_x(f, s, n, true);
        rwkv_future_att_rkv(f, s, n);
        // The three views stand for the token's key, value and x_prev columns. This loop walks all
        // tokens for each block, which is why callers should bound n before starting a dry run.
        for (uint64_t t = 0; t < n; t++) {
            f.add_view();
            f.add_view();
            f.add_view();
            rwkv_future_att_wkv(f, s);
            f.add_in_place(); // copy into the x_prev column
        }
        // Back to full-size tensors once the loop is done: the wkv columns lie in x_prev, so they
        // need no tensor of their own.
        f.alloc(GGML_TYPE_F32, s.n_embed, n); // r x wkv
        f.alloc(GGML_TYPE_F32, s.n_embed, n); // output product
        f.add_in_place();                     // residual
        rwkv_future_ffn(f, s, n, true);
        f.add_in_place(); // residual
        rwkv_future_copy_state(f);
    }

    f.add_view(); // last column
    rwkv_future_logits(f, s);
    rwkv_future_work(f, instance, n, 1);
}

bool rwkv_graph_fits(const rwkv_future_ctx & future, uint64_t n_layer) {
    // Nodes: the builder's tensors and the input and output state views.
    const uint64_t nodes = future.tensor_count + 2 * RWKV_STATE_PARTS * n_layer + 8;
    // Leaves: parameters, new tensors of the builder (tokens, x_prev), state
    // and logits tensors.
    const uint64_t leafs = 18 * n_layer + 6 + 2 * n_layer + 8;
    // Nodes and leaves are held in separate tables of the same capacity, so each count is tested
    // by itself. For 24 blocks the leaf bound is 432 + 6 + 48 + 8 = 494. It does not depend on the
    // sequence length, so a long sequence is refused by its node count.
    return nodes <= RWKV_MAX_NODES && leafs <= RWKV_MAX_NODES;
}
