// Transformer-layer nodes: normalisations, matrix products, softmax, rotary
// position embedding, ALiBi and clamping.

#include "ggml-impl.h"

#include <string.h>

// ---------------------------------------------------------------------------
// Normalisation

static struct ggml_tensor * ggml_norm_impl(struct ggml_context * ctx, struct ggml_tensor * a, float eps, bool inplace) {
    // Only the ordinary form refuses a gradient. The in-place form lets it through and leaves the
    // result without one, so nothing flows back past that node.
    if (!inplace && a->grad != NULL) {
        GGML_ASSERT(false); // no backward pass
    }

    struct ggml_tensor * result = ggml_op_result_like(ctx, a, inplace);
    // eps is stored as its float bit pattern in word 0; a reader must take the word as a float,
    // not convert it from an integer.
    ggml_write_op_params(result, &eps, sizeof(eps));

    result->op     = GGML_OP_NORM;
    result->src[0] = a;
    return result;
}

struct ggml_tensor * ggml_norm(struct ggml_context * ctx, struct ggml_tensor * a, float eps) {
    return ggml_norm_impl(ctx, a, eps, false);
}

struct ggml_tensor * ggml_norm_inplace(struct ggml_context * ctx, struct ggml_tensor * a, float eps) {
    return ggml_norm_impl(ctx, a, eps, true);
}

static struct ggml_tensor * ggml_rms_norm_impl(struct ggml_context * ctx, struct ggml_tensor * a, float eps, bool inplace) {
    // Unlike ggml_norm_impl, this accepts an operand with a gradient, and ggml_rms_norm_back
    // builds the matching backward node.
    const bool is_node = !inplace && a->grad != NULL;

    struct ggml_tensor * result = ggml_op_result_like(ctx, a, inplace);
    ggml_write_op_params(result, &eps, sizeof(eps));

    result->op     = GGML_OP_RMS_NORM;
    result->grad   = is_node ? ggml_op_grad(ctx, result) : NULL;
    result->src[0] = a;
    return result;
}

struct ggml_tensor * ggml_rms_norm(struct ggml_context * ctx, struct ggml_tensor * a, float eps) {
    return ggml_rms_norm_impl(ctx, a, eps, false);
}

struct ggml_tensor * ggml_rms_norm_inplace(struct ggml_context * ctx, struct ggml_tensor * a, float eps) {
    return ggml_rms_norm_impl(ctx, a, eps, true);
}

// eps has to be the value the forward node used, or the gradient belongs to a different function.
// Only a's grad decides whether this node gets one; b's is not looked at.
struct ggml_tensor * ggml_rms_norm_back(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b, float eps) {
    const bool is_node = a->grad != NULL;

    struct ggml_tensor * result = ggml_op_result_like(ctx, a, false);
    ggml_write_op_params(result, &eps, sizeof(eps));

    result->op     = GGML_OP_RMS_NORM_BACK;
    result->grad   = is_node ? ggml_op_grad(ctx, result) : NULL;
    result->src[0] = a;
    result->src[1] = b;
    return result;
}

static struct ggml_tensor * ggml_group_norm_impl(struct ggml_context * ctx, struct ggml_tensor * a, int n_groups, bool inplace) {
    // The same rule as in ggml_norm_impl: a gradient stops the ordinary form, while the in-place
    // form goes on without one.
    if (!inplace && a->grad != NULL) {
        GGML_ASSERT(false); // no backward pass
    }

    struct ggml_tensor * result = ggml_op_result_like(ctx, a, inplace);
    // The group count is stored as an integer word, unlike the float that the other normalisations
    // keep in word 0.
    const int32_t params[] = { n_groups };
    ggml_write_op_params(result, params, sizeof(params));

    result->op     = GGML_OP_GROUP_NORM;
    result->src[0] = a;
    return result;
}

struct ggml_tensor * ggml_group_norm(struct ggml_context * ctx, struct ggml_tensor * a, int n_groups) {
    return ggml_group_norm_impl(ctx, a, n_groups, false);
}

struct ggml_tensor * ggml_group_norm_inplace(struct ggml_context * ctx, struct ggml_tensor * a, int n_groups) {
    return ggml_group_norm_impl(ctx, a, n_groups, true);
}

// ---------------------------------------------------------------------------
// Matrix products

struct ggml_tensor * ggml_mul_mat(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b) {
    // The operands must agree in their innermost extent, the row length, not in the textbook
    // pairing of columns with rows.
    GGML_ASSERT(ggml_can_mul_mat(a, b));
    GGML_ASSERT(!ggml_is_transposed(a));

    const bool is_node = a->grad != NULL || b->grad != NULL;

    // Each row of a is multiplied with each row of b: a of [4, 3] and b of [4, 5] give [3, 5]. The
    // outer extents come from b, since a may be repeated along them. The type is F32 even for
    // operands of other types.
    const int64_t ne[GGML_MAX_DIMS] = { a->ne[1], b->ne[1], b->ne[2], b->ne[3] };
    struct ggml_tensor * result = ggml_op_result(ggml_new_tensor(ctx, GGML_TYPE_F32, GGML_MAX_DIMS, ne));

    result->op     = GGML_OP_MUL_MAT;
    result->grad   = is_node ? ggml_op_grad(ctx, result) : NULL;
    result->src[0] = a;
    result->src[1] = b;
    return result;
}

// Call this on the node that ggml_mul_mat returned, before the graph is run. The op is not
// checked, and other nodes use word 0 for something else: on a ggml_mul_mat_id node this would
// overwrite id. The ggml_conv functions return a reshape, not the product itself.
void ggml_mul_mat_set_prec(struct ggml_tensor * a, enum ggml_prec prec) {
    const int32_t prec_i32 = (int32_t) prec;
    ggml_set_op_params_i32(a, 0, prec_i32);
}

struct ggml_tensor * ggml_mul_mat_id(struct ggml_context * ctx, struct ggml_tensor * const as[], int n_as,
                                     struct ggml_tensor * ids, int id, struct ggml_tensor * b) {
    // ids has one row for each row of b, and id picks the entry in that row which names the matrix
    // to use. As ids is a plain matrix and its outer extents must equal b's, b must be one too,
    // hence the two trailing ones in the result shape.
    GGML_ASSERT(ids->type == GGML_TYPE_I32);
    GGML_ASSERT(ids->ne[2] == 1 && ids->ne[3] == 1);
    GGML_ASSERT(ids->ne[1] == b->ne[1]);
    GGML_ASSERT(ids->ne[2] == b->ne[2] && ids->ne[3] == b->ne[3]);
    // Two source slots are taken by ids and b, which leaves GGML_MAX_SRC - 2 for the matrices. The
    // lower bound has to be checked before as[0] is read below.
    GGML_ASSERT(n_as > 0 && n_as <= GGML_MAX_SRC - 2);
    GGML_ASSERT(id >= 0 && id < ids->ne[0]);

    const bool is_node = as[0]->grad != NULL || b->grad != NULL;

    const int64_t ne[GGML_MAX_DIMS] = { as[0]->ne[1], b->ne[1], 1, 1 };
    struct ggml_tensor * result = ggml_op_result(ggml_new_tensor(ctx, GGML_TYPE_F32, GGML_MAX_DIMS, ne));

    // n_as is stored so that the reader knows how many of the source slots hold matrices.
    const int32_t params[] = { id, n_as };
    ggml_write_op_params(result, params, sizeof(params));

    result->op     = GGML_OP_MUL_MAT_ID;
    result->grad   = is_node ? ggml_op_grad(ctx, result) : NULL;
    result->src[0] = ids;
    result->src[1] = b;

    for (int i = 0; i < n_as; i++) {
        struct ggml_tensor * a = as[i];
        // The result was sized from as[0], so the other matrices must have its shape; otherwise
        // the size would depend on which one a row selects.
        GGML_ASSERT(ggml_are_same_shape(as[0], a));
        GGML_ASSERT(ggml_can_mul_mat(a, b));
        GGML_ASSERT(!ggml_is_transposed(a));
        // The matrices start at slot 2, so four of them fill slots 2 to 5, and an entry i in ids
        // refers to src[i + 2].
        result->src[i + 2] = a;
    }

    return result;
}

struct ggml_tensor * ggml_out_prod(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b) {
    GGML_ASSERT(ggml_can_out_prod(a, b));
    GGML_ASSERT(!ggml_is_transposed(a));

    const bool is_node = a->grad != NULL || b->grad != NULL;

    // Here the operands share their second extent and the innermost ones make up the result: a of
    // [3, 4] and b of [5, 4] give [3, 5].
    const int64_t ne[GGML_MAX_DIMS] = { a->ne[0], b->ne[0], b->ne[2], b->ne[3] };
    struct ggml_tensor * result = ggml_op_result(ggml_new_tensor(ctx, GGML_TYPE_F32, GGML_MAX_DIMS, ne));

    result->op     = GGML_OP_OUT_PROD;
    result->grad   = is_node ? ggml_op_grad(ctx, result) : NULL;
    result->src[0] = a;
    result->src[1] = b;
    return result;
}

// ---------------------------------------------------------------------------
// Softmax

static struct ggml_tensor * ggml_soft_max_impl(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * mask,
                                               float scale, bool inplace) {
    GGML_ASSERT(ggml_is_contiguous(a));
    // The mask is one matrix at most. Its rows must be as long as a's and are repeated over the
    // rest of a, so one mask can serve a whole stack of matrices.
    if (mask != NULL) {
        GGML_ASSERT(ggml_is_contiguous(mask));
        GGML_ASSERT(mask->ne[2] == 1);
        GGML_ASSERT(mask->ne[3] == 1);
        GGML_ASSERT(ggml_can_repeat_rows(mask, a));
    }

    // inplace plays no part here, unlike in the normalisations: an in-place softmax also gets a
    // grad when a has one.
    const bool is_node = a->grad != NULL;

    struct ggml_tensor * result = ggml_op_result_like(ctx, a, inplace);
    ggml_write_op_params(result, &scale, sizeof(scale));

    result->op     = GGML_OP_SOFT_MAX;
    result->grad   = is_node ? ggml_op_grad(ctx, result) : NULL;
    result->src[0] = a;
    // src[1] is NULL without a mask, so the code that runs the node must test it before use.
    result->src[1] = mask;
    return result;
}

// A scale of 1 leaves the values as they are, so this is the plain softmax.
struct ggml_tensor * ggml_soft_max(struct ggml_context * ctx, struct ggml_tensor * a) {
    return ggml_soft_max_impl(ctx, a, NULL, 1.0f, false);
}

struct ggml_tensor * ggml_soft_max_inplace(struct ggml_context * ctx, struct ggml_tensor * a) {
    return ggml_soft_max_impl(ctx, a, NULL, 1.0f, true);
}

// The only wrapper that passes a mask or a scale. mask may be NULL, which leaves just the scaling.
struct ggml_tensor * ggml_soft_max_ext(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * mask, float scale) {
    return ggml_soft_max_impl(ctx, a, mask, scale, false);
}

static struct ggml_tensor * ggml_soft_max_back_impl(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b, bool inplace) {
    // A grad on either operand is enough, in place or not. No parameter words are written, so the
    // mask and scale of the forward node are not recorded here.
    const bool is_node = a->grad != NULL || b->grad != NULL;

    struct ggml_tensor * result = ggml_op_result_like(ctx, a, inplace);

    result->op     = GGML_OP_SOFT_MAX_BACK;
    result->grad   = is_node ? ggml_op_grad(ctx, result) : NULL;
    result->src[0] = a;
    result->src[1] = b;
    return result;
}

struct ggml_tensor * ggml_soft_max_back(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b) {
    return ggml_soft_max_back_impl(ctx, a, b, false);
}

struct ggml_tensor * ggml_soft_max_back_inplace(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b) {
    return ggml_soft_max_back_impl(ctx, a, b, true);
}

// ---------------------------------------------------------------------------
// Rotary position embedding

// The thirteen words every RoPE kernel reads.
struct ggml_rope_words {
    // The fields fill words 1 to 12 in this order, and word 0 is written as zero. Several
    // initialisers below are positional, so moving a field would shift their values without a
    // compile error wherever the types still convert.
    int   n_dims, mode, n_ctx, n_orig_ctx;
    float freq_base, freq_scale, ext_factor, attn_factor, beta_fast, beta_slow;
    float xpos_base;
    bool  xpos_down;
};

// Settings that change nothing: the usual base of 10000, both scales at 1, and the extension, the
// betas and xPos at zero. The short RoPE forms start from these.
static struct ggml_rope_words ggml_rope_defaults(int n_dims, int mode, int n_ctx) {
    struct ggml_rope_words w = { n_dims, mode, n_ctx, 0, 10000.0f, 1.0f, 0.0f, 1.0f, 0.0f, 0.0f, 0.0f, false };
    return w;
}

static void ggml_rope_check(const struct ggml_tensor * a, const struct ggml_tensor * b) {
    // One integer position for each index along a's third axis: with 512 tokens there, b must have
    // 512 entries. Both callers check this before they allocate the result.
    GGML_ASSERT(ggml_is_vector(b));
    GGML_ASSERT(b->type == GGML_TYPE_I32);
    GGML_ASSERT(a->ne[2] == b->ne[0]);
}

static void ggml_rope_write(struct ggml_tensor * result, const struct ggml_rope_words * w) {
    int32_t params[13] = { 0, w->n_dims, w->mode, w->n_ctx, w->n_orig_ctx };
    // The floats are copied bit for bit. Plain assignment to an int32_t would convert them
    // instead, turning a freq_scale of 0.5 into 0.
    memcpy(params +  5, &w->freq_base,   sizeof(float));
    memcpy(params +  6, &w->freq_scale,  sizeof(float));
    memcpy(params +  7, &w->ext_factor,  sizeof(float));
    memcpy(params +  8, &w->attn_factor, sizeof(float));
    memcpy(params +  9, &w->beta_fast,   sizeof(float));
    memcpy(params + 10, &w->beta_slow,   sizeof(float));
    memcpy(params + 11, &w->xpos_base,   sizeof(float));
    // Stored as 0 or 1 in a full word, since a bool is usually smaller than the 4 bytes a reader
    // takes.
    params[12] = w->xpos_down ? 1 : 0;
    ggml_write_op_params(result, params, sizeof(params));
}

static struct ggml_tensor * ggml_rope_impl(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b,
                                           const struct ggml_rope_words * w, bool inplace) {
    ggml_rope_check(a, b);

    // The positions in b are integers and take no gradient, so only a counts. As with softmax, the
    // in-place form is not left out.
    const bool is_node = a->grad != NULL;

    struct ggml_tensor * result = ggml_op_result_like(ctx, a, inplace);
    // w points to a local of the calling wrapper, so its values have to be written into the node
    // before this returns.
    ggml_rope_write(result, w);

    result->op     = GGML_OP_ROPE;
    result->grad   = is_node ? ggml_op_grad(ctx, result) : NULL;
    result->src[0] = a;
    result->src[1] = b;
    return result;
}

struct ggml_tensor * ggml_rope(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b,
                               int n_dims, int mode, int n_ctx) {
    const struct ggml_rope_words w = ggml_rope_defaults(n_dims, mode, n_ctx);
    return ggml_rope_impl(ctx, a, b, &w, false);
}

struct ggml_tensor * ggml_rope_inplace(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b,
                                       int n_dims, int mode, int n_ctx) {
    const struct ggml_rope_words w = ggml_rope_defaults(n_dims, mode, n_ctx);
    return ggml_rope_impl(ctx, a, b, &w, true);
}

struct ggml_tensor * ggml_rope_custom(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b,
                                      int n_dims, int mode, int n_ctx, int n_orig_ctx, float freq_base, float freq_scale,
                                      float ext_factor, float attn_factor, float beta_fast, float beta_slow) {
    // The xPos fields are fixed at zero and false: a caller of the custom forms cannot turn xPos
    // on.
    const struct ggml_rope_words w = { n_dims, mode, n_ctx, n_orig_ctx, freq_base, freq_scale, ext_factor, attn_factor,
                                       beta_fast, beta_slow, 0.0f, false };
    return ggml_rope_impl(ctx, a, b, &w, false);
}

struct ggml_tensor * ggml_rope_custom_inplace(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b,
                                              int n_dims, int mode, int n_ctx, int n_orig_ctx, float freq_base, float freq_scale,
                                              float ext_factor, float attn_factor, float beta_fast, float beta_slow) {
    const struct ggml_rope_words w = { n_dims, mode, n_ctx, n_orig_ctx, freq_base, freq_scale, ext_factor, attn_factor,
                                       beta_fast, beta_slow, 0.0f, false };
    return ggml_rope_impl(ctx, a, b, &w, true);
}

struct ggml_tensor * ggml_rope_xpos_inplace(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b,
                                            int n_dims, float base, bool down) {
    // Mode and context length are 0 and the rest keeps its defaults; base and down are the only
    // xPos settings. This wrapper exists in the in-place form only.
    struct ggml_rope_words w = ggml_rope_defaults(n_dims, 0, 0);
    w.xpos_base = base;
    w.xpos_down = down;
    return ggml_rope_impl(ctx, a, b, &w, true);
}

// Takes the full set of settings, xPos included, because undoing a rotation requires the same
// angles: pass exactly what the forward node was built with.
struct ggml_tensor * ggml_rope_back(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b,
                                    int n_dims, int mode, int n_ctx, int n_orig_ctx, float freq_base, float freq_scale,
                                    float ext_factor, float attn_factor, float beta_fast, float beta_slow,
                                    float xpos_base, bool xpos_down) {
    ggml_rope_check(a, b);
    // Bit 2 of mode is refused, so modes such as 4 or 6 stop here. The string is a non-null
    // pointer and never changes the outcome; it only makes the message readable.
    GGML_ASSERT((mode & 4) == 0 && "ggml_rope_back() for ChatGLM not implemented yet");

    struct ggml_tensor * result = ggml_op_result_like(ctx, a, false);

    const struct ggml_rope_words w = { n_dims, mode, n_ctx, n_orig_ctx, freq_base, freq_scale, ext_factor, attn_factor,
                                       beta_fast, beta_slow, xpos_base, xpos_down };
    // Uses the same word layout as the forward node, so both kernels can read their settings
    // alike. The result is given no grad.
    ggml_rope_write(result, &w);

    result->op     = GGML_OP_ROPE_BACK;
    result->src[0] = a;
    result->src[1] = b;
    return result;
}

// ---------------------------------------------------------------------------
// Biases and clamping (always in a's memory)

struct ggml_tensor * ggml_alibi(struct ggml_context * ctx, struct ggml_tensor * a, int n_past, int n_head, float bias_max) {
    GGML_ASSERT(n_past >= 0);
    // The refusal is unconditional, unlike in the normalisations, although this node always works
    // in place.
    if (a->grad != NULL) {
        GGML_ASSERT(false); // no backward pass
    }

    // The result is a view, so running the node changes a itself, and other nodes that read a
    // afterwards see the biased values.
    struct ggml_tensor * result = ggml_op_result(ggml_view_tensor(ctx, a));

    // The third word starts as zero and then receives the bits of bias_max; in the initialiser it
    // would have been converted to an integer.
    int32_t params[3] = { n_past, n_head };
    memcpy(params + 2, &bias_max, sizeof(float));
    ggml_write_op_params(result, params, sizeof(params));

    result->op     = GGML_OP_ALIBI;
    result->src[0] = a;
    return result;
}

struct ggml_tensor * ggml_clamp(struct ggml_context * ctx, struct ggml_tensor * a, float min, float max) {
    if (a->grad != NULL) {
        GGML_ASSERT(false); // no backward pass
    }

    // As with ggml_alibi, a's own values are overwritten when the node runs; a caller who still
    // needs them has to copy a first.
    struct ggml_tensor * result = ggml_op_result(ggml_view_tensor(ctx, a));

    // Both settings are floats, so the array can be stored as it is: word 0 is the lower bound and
    // word 1 the upper.
    const float params[] = { min, max };
    ggml_write_op_params(result, params, sizeof(params));

    result->op     = GGML_OP_CLAMP;
    result->src[0] = a;
    return result;
}
