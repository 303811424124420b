// Convolution, pooling, padding, window and relative-position nodes.
//
// Most of these have no backward pass: they refuse an operand that carries a
// gradient, after their shape checks so that a shape error is reported first.
// The ordinary convolutions are no op of their own but im2col, reshapes and a
// matrix product.

#include "ggml-impl.h"

#include <string.h>

// Builds graph nodes and works out the shapes of their results; the arithmetic happens when the
// graph is run. A typical builder checks its operands, derives the output extents from their
// shapes and the integer settings, allocates the result, stores the settings as parameter words
// and links the operands in src. The extent formulas sit in two helpers, an integer one for im2col
// and a float one for pooling. The ordinary convolutions all pass through ggml_im2col, so its
// checks bind them too.
#define MAX(a, b) ((a) > (b) ? (a) : (b))

// b may be NULL for single-operand nodes, a may not. Stopping here keeps a training graph from
// silently losing the gradient at a node that cannot pass it back.
static void ggml_refuse_grad(const struct ggml_tensor * a, const struct ggml_tensor * b) {
    if (a->grad != NULL || (b != NULL && b->grad != NULL)) {
        GGML_ASSERT(false); // no backward pass
    }
}

// ---------------------------------------------------------------------------
// Transposed convolutions and im2col

struct ggml_tensor * ggml_conv_transpose_1d(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b,
                                            int s0, int p0, int d0) {
    GGML_ASSERT(ggml_is_matrix(b));
    // The kernel a is [K, OC, IC], so its third extent has to equal the channel count of the input
    // b.
    GGML_ASSERT(a->ne[2] == b->ne[1]);
    GGML_ASSERT(a->ne[3] == 1);
    // p0 and d0 are accepted and stored, but only the values 0 and 1 pass; the extent formula
    // below has no term for either.
    GGML_ASSERT(p0 == 0);
    GGML_ASSERT(d0 == 1);
    ggml_refuse_grad(a, b);

    // Each input step moves the kernel by s0 and the last one adds its full width: 4 inputs,
    // stride 2 and a kernel of 3 give 3*2 + 3 = 9.
    const int64_t ne[GGML_MAX_DIMS] = { (b->ne[0] - 1)*s0 + a->ne[0], a->ne[1], b->ne[2], 1 };
    struct ggml_tensor * result = ggml_op_result(ggml_new_tensor(ctx, GGML_TYPE_F32, GGML_MAX_DIMS, ne));

    const int32_t params[] = { s0, p0, d0 };
    ggml_write_op_params(result, params, sizeof(params));

    result->op     = GGML_OP_CONV_TRANSPOSE_1D;
    result->src[0] = a;
    result->src[1] = b;
    return result;
}

// A dilated kernel spans d*(ks - 1) + 1 inputs, and the integer division drops a last step that
// does not fit. For ins=10, ks=3, s=2, p=1, d=1 this is (10 + 2 - 2 - 1)/2 + 1 = 4 + 1 = 5.
static int64_t ggml_conv_output_size(int64_t ins, int64_t ks, int s, int p, int d) {
    return (ins + 2*p - d*(ks - 1) - 1) / s + 1;
}

struct ggml_tensor * ggml_im2col(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b,
                                 int s0, int s1, int p0, int p1, int d0, int d1, bool is_2D) {
    // The channel axis sits one place further out in 2D, after the kernel height, hence the two
    // different checks.
    if (is_2D) {
        GGML_ASSERT(a->ne[2] == b->ne[2]);
    } else {
        GGML_ASSERT(a->ne[1] == b->ne[1]);
    }
    // the output extents divide by the strides
    GGML_ASSERT(s0 > 0 && (!is_2D || s1 > 0));
    ggml_refuse_grad(a, b);

    // OH stays 0 in 1D and is not read there. Skipping the call matters, because ggml_conv_1d
    // passes s1 as 0 and the helper would divide by it.
    const int64_t OH = is_2D ? ggml_conv_output_size(b->ne[1], a->ne[1], s1, p1, d1) : 0;
    const int64_t OW = ggml_conv_output_size(b->ne[0], a->ne[0], s0, p0, d0);

    int64_t ne[GGML_MAX_DIMS];
    // One row of the result is one flattened patch. A 3x3 kernel over 4 channels gives rows of 36
    // values, with one row for each output position.
    if (is_2D) {
        ne[0] = a->ne[0]*a->ne[1]*a->ne[2];
        ne[1] = OW;
        ne[2] = OH;
        ne[3] = b->ne[3];
    } else {
        ne[0] = a->ne[0]*a->ne[1];
        ne[1] = OW;
        ne[2] = b->ne[2];
        ne[3] = 1;
    }
    struct ggml_tensor * result = ggml_op_result(ggml_new_tensor(ctx, GGML_TYPE_F16, GGML_MAX_DIMS, ne));

    // is_2D goes last, as word 6, so the strides, paddings and dilations keep the same word
    // numbers in both cases; the second of each pair has no meaning in 1D.
    const int32_t params[] = { s0, s1, p0, p1, d0, d1, is_2D ? 1 : 0 };
    ggml_write_op_params(result, params, sizeof(params));

    result->op     = GGML_OP_IM2COL;
    result->src[0] = a;
    result->src[1] = b;
    return result;
}

// a: [OC, IC, K], b: [N, IC, L] (outermost first) -> [N, OC, OL]
struct ggml_tensor * ggml_conv_1d(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b, int s0, int p0, int d0) {
    // Since im2col refuses gradients on a and b, a convolution built this way cannot be trained
    // through.
    struct ggml_tensor * im = ggml_im2col(ctx, a, b, s0, 0, p0, 0, d0, 0, false);          // [N, OL, IC*K]
    struct ggml_tensor * k2 = ggml_reshape_2d(ctx, a, a->ne[0]*a->ne[1], a->ne[2]);       // [OC, IC*K]
    struct ggml_tensor * i2 = ggml_reshape_2d(ctx, im, im->ne[0], im->ne[2]*im->ne[1]);   // [N*OL, IC*K]
    // Both operands now have rows of IC*K values, which is what the product needs. The patches go
    // first, so output positions become the innermost axis of m and channels the next one.
    struct ggml_tensor * m  = ggml_mul_mat(ctx, i2, k2);                                  // [OC, N*OL]
    return ggml_reshape_3d(ctx, m, im->ne[1], a->ne[2], im->ne[2]);                       // [N, OC, OL]
}

// Half padding keeps the length for an odd kernel at stride and dilation 1: K=3 pads 1 and L stays
// L. An even kernel adds one, since K=4 pads 2 and gives L + 1.
struct ggml_tensor * ggml_conv_1d_ph(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b, int s, int d) {
    return ggml_conv_1d(ctx, a, b, s, (int) (a->ne[0]/2), d);
}

// a: [OC, IC, KH, KW], b: [N, IC, IH, IW] (outermost first) -> [N, OC, OH, OW]
struct ggml_tensor * ggml_conv_2d(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b,
                                  int s0, int s1, int p0, int p1, int d0, int d1) {
    struct ggml_tensor * im = ggml_im2col(ctx, a, b, s0, s1, p0, p1, d0, d1, true);                      // [N, OH, OW, IC*KH*KW]
    struct ggml_tensor * k2 = ggml_reshape_2d(ctx, a, a->ne[0]*a->ne[1]*a->ne[2], a->ne[3]);            // [OC, IC*KH*KW]
    // Each output position becomes one row, so a single matrix product covers the whole image. The
    // extents are read from im rather than worked out again, which keeps them in step with im2col.
    struct ggml_tensor * i2 = ggml_reshape_2d(ctx, im, im->ne[0], im->ne[3]*im->ne[2]*im->ne[1]);       // [N*OH*OW, IC*KH*KW]
    struct ggml_tensor * m  = ggml_mul_mat(ctx, i2, k2);                                                // [OC, N*OH*OW]
    return ggml_reshape_4d(ctx, m, im->ne[1], im->ne[2], a->ne[3], im->ne[3]);                          // [N, OC, OH, OW]
}

// Stride equals kernel size, so the patches tile the image without overlap. A width of 224 with a
// 16-wide kernel gives (224 - 15 - 1)/16 + 1 = 14; columns left over at the edge are dropped.
struct ggml_tensor * ggml_conv_2d_sk_p0(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b) {
    return ggml_conv_2d(ctx, a, b, (int) a->ne[0], (int) a->ne[1], 0, 0, 1, 1);
}

// Odd kernels keep the width and height, as a 3x3 kernel pads 1 on each side; an even extent makes
// that axis one longer.
struct ggml_tensor * ggml_conv_2d_s1_ph(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b) {
    return ggml_conv_2d(ctx, a, b, 1, 1, (int) (a->ne[0]/2), (int) (a->ne[1]/2), 1, 1);
}

struct ggml_tensor * ggml_conv_transpose_2d_p0(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b, int stride) {
    GGML_ASSERT(a->ne[3] == b->ne[2]);
    ggml_refuse_grad(a, b);

    // One stride serves both axes. A width of 8 with stride 2 and a 2-wide kernel becomes 7*2 + 2
    // = 16. The channels come from a's third extent, its fourth having been matched to the input.
    const int64_t ne[GGML_MAX_DIMS] = {
        (b->ne[0] - 1)*stride + a->ne[0],
        (b->ne[1] - 1)*stride + a->ne[1],
        a->ne[2],
        b->ne[3],
    };
    struct ggml_tensor * result = ggml_op_result(ggml_new_tensor(ctx, GGML_TYPE_F32, GGML_MAX_DIMS, ne));

    const int32_t params[] = { stride };
    ggml_write_op_params(result, params, sizeof(params));

    result->op     = GGML_OP_CONV_TRANSPOSE_2D;
    result->src[0] = a;
    result->src[1] = b;
    return result;
}

// ---------------------------------------------------------------------------
// Pooling, padding, upscaling

// In float on purpose: fractional paddings shape the output though the kernel
// only sees their integer part.
static int64_t ggml_pool_output_size(int64_t ins, int ks, int s, float p) {
    // With ins=5, ks=2, s=2 and p=0.5 this is (5 + 1 - 2)/2 + 1 = 3; cutting p to 0 first would
    // give 2.5 and so 2. The cast comes last, after the addition.
    return (int64_t) ((ins + 2*p - ks) / s + 1);
}

struct ggml_tensor * ggml_pool_1d(struct ggml_context * ctx, struct ggml_tensor * a, enum ggml_op_pool op, int k0, int s0, int p0) {
    // the output extent divides by the stride
    GGML_ASSERT(s0 > 0);
    ggml_refuse_grad(a, NULL);

    const int64_t ne[2] = { ggml_pool_output_size(a->ne[0], k0, s0, (float) p0), a->ne[1] };
    struct ggml_tensor * result = ggml_op_result(ggml_new_tensor(ctx, GGML_TYPE_F32, 2, ne));

    const int32_t params[] = { (int32_t) op, k0, s0, p0 };
    ggml_write_op_params(result, params, sizeof(params));

    result->op     = GGML_OP_POOL_1D;
    result->src[0] = a;
    return result;
}

struct ggml_tensor * ggml_pool_2d(struct ggml_context * ctx, struct ggml_tensor * a, enum ggml_op_pool op,
                                  int k0, int k1, int s0, int s1, float p0, float p1) {
    // the output extents divide by the strides
    GGML_ASSERT(s0 > 0 && s1 > 0);
    ggml_refuse_grad(a, NULL);

    const int64_t ne[3] = {
        ggml_pool_output_size(a->ne[0], k0, s0, p0),
        ggml_pool_output_size(a->ne[1], k1, s1, p1),
        a->ne[2],
    };
    struct ggml_tensor * result = ggml_op_result(ggml_new_tensor(ctx, GGML_TYPE_F32, 3, ne));

    // A padding of 0.5 is stored as 0 although the extents above counted it, so the result's shape
    // cannot be rebuilt from these words.
    const int32_t params[] = { (int32_t) op, k0, k1, s0, s1, (int32_t) p0, (int32_t) p1 };
    ggml_write_op_params(result, params, sizeof(params));

    result->op     = GGML_OP_POOL_2D;
    result->src[0] = a;
    return result;
}

// No parameter words are written: the amounts can be read back only as the difference between the
// extents of the result and of src[0].
struct ggml_tensor * ggml_pad(struct ggml_context * ctx, struct ggml_tensor * a, int p0, int p1, int p2, int p3) {
    ggml_refuse_grad(a, NULL);

    struct ggml_tensor * result = ggml_op_result(ggml_new_tensor_4d(ctx, a->type,
        a->ne[0] + p0, a->ne[1] + p1, a->ne[2] + p2, a->ne[3] + p3));

    result->op     = GGML_OP_PAD;
    result->src[0] = a;
    return result;
}

// Only the two innermost extents grow, so a factor of 2 quadruples the element count; the outer
// two and the type carry over from a.
struct ggml_tensor * ggml_upscale(struct ggml_context * ctx, struct ggml_tensor * a, int scale_factor) {
    ggml_refuse_grad(a, NULL);

    struct ggml_tensor * result = ggml_op_result(ggml_new_tensor_4d(ctx, a->type,
        a->ne[0]*scale_factor, a->ne[1]*scale_factor, a->ne[2], a->ne[3]));

    const int32_t params[] = { scale_factor };
    ggml_write_op_params(result, params, sizeof(params));

    result->op     = GGML_OP_UPSCALE;
    result->src[0] = a;
    return result;
}

// ---------------------------------------------------------------------------
// Windows and relative positions

struct ggml_tensor * ggml_win_part(struct ggml_context * ctx, struct ggml_tensor * a, int w) {
    // The fourth axis must be free, because the result uses it to number the windows.
    GGML_ASSERT(a->ne[3] == 1);
    GGML_ASSERT(a->type == GGML_TYPE_F32);
    // the window count divides by the window size
    GGML_ASSERT(w > 0);
    ggml_refuse_grad(a, NULL);

    // The outer % w turns a full window of padding into none when the extent already divides. For
    // an extent of 64 and w=14, 64 % 14 = 8, so px is 6 and npx is 70/14 = 5; a square input then
    // yields 25 windows.
    const int px  = (w - a->ne[1] % w) % w;
    const int py  = (w - a->ne[2] % w) % w;
    const int npx = (px + a->ne[1]) / w;
    const int npy = (py + a->ne[2]) / w;

    const int64_t ne[GGML_MAX_DIMS] = { a->ne[0], w, w, npx*npy };
    struct ggml_tensor * result = ggml_op_result(ggml_new_tensor(ctx, GGML_TYPE_F32, GGML_MAX_DIMS, ne));

    const int32_t params[] = { npx, npy, w };
    ggml_write_op_params(result, params, sizeof(params));

    result->op     = GGML_OP_WIN_PART;
    result->src[0] = a;
    return result;
}

// w0 and h0 are the extents from before ggml_win_part padded them. They have to be passed in,
// because the windows do not tell: 5 windows of 14 fit any width from 57 to 70.
struct ggml_tensor * ggml_win_unpart(struct ggml_context * ctx, struct ggml_tensor * a, int w0, int h0, int w) {
    GGML_ASSERT(a->type == GGML_TYPE_F32);
    ggml_refuse_grad(a, NULL);

    const int64_t ne[3] = { a->ne[0], w0, h0 };
    struct ggml_tensor * result = ggml_op_result(ggml_new_tensor(ctx, GGML_TYPE_F32, 3, ne));

    const int32_t params[] = { w };
    ggml_write_op_params(result, params, sizeof(params));

    result->op     = GGML_OP_WIN_UNPART;
    result->src[0] = a;
    return result;
}

struct ggml_tensor * ggml_get_rel_pos(struct ggml_context * ctx, struct ggml_tensor * a, int qh, int kh) {
    GGML_ASSERT(qh == kh);
    // a holds one row for each offset between two positions, from -(n - 1) to n - 1, so 14
    // positions need 27 rows.
    GGML_ASSERT(2*MAX(qh, kh) - 1 == a->ne[1]);
    ggml_refuse_grad(a, NULL);

    const int64_t ne[3] = { a->ne[0], kh, qh };
    struct ggml_tensor * result = ggml_op_result(ggml_new_tensor(ctx, GGML_TYPE_F16, 3, ne));

    result->op     = GGML_OP_GET_REL_POS;
    result->src[0] = a;
    return result;
}

static struct ggml_tensor * ggml_add_rel_pos_impl(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * pw,
                                                  struct ggml_tensor * ph, bool inplace) {
    GGML_ASSERT(ggml_are_same_shape(pw, ph));
    GGML_ASSERT(ggml_is_contiguous(a));
    GGML_ASSERT(ggml_is_contiguous(pw));
    GGML_ASSERT(ggml_is_contiguous(ph));
    GGML_ASSERT(ph->type == GGML_TYPE_F32);
    GGML_ASSERT(pw->type == GGML_TYPE_F32);
    // a is a stack of matrices with both position axes flattened, while pw and ph keep them apart.
    // With pw of [14, 14, 14, B], a must be [196, 196, B]. ph needs no checks of its own here,
    // having the same shape as pw.
    GGML_ASSERT(pw->ne[3] == a->ne[2]);
    GGML_ASSERT(pw->ne[0]*pw->ne[0] == a->ne[0]);
    GGML_ASSERT(pw->ne[1]*pw->ne[2] == a->ne[1]);

    // An in-place node gets no grad, even when one of its operands has one.
    const bool is_node = !inplace && (a->grad != NULL || pw->grad != NULL || ph->grad != NULL);

    struct ggml_tensor * result = ggml_op_result_like(ctx, a, inplace);

    const int32_t params[] = { inplace ? 1 : 0 };
    ggml_write_op_params(result, params, sizeof(params));

    result->op     = GGML_OP_ADD_REL_POS;
    result->grad   = is_node ? ggml_op_grad(ctx, result) : NULL;
    result->src[0] = a;
    result->src[1] = pw;
    result->src[2] = ph;
    return result;
}

struct ggml_tensor * ggml_add_rel_pos(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * pw, struct ggml_tensor * ph) {
    return ggml_add_rel_pos_impl(ctx, a, pw, ph, false);
}

struct ggml_tensor * ggml_add_rel_pos_inplace(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * pw,
                                              struct ggml_tensor * ph) {
    return ggml_add_rel_pos_impl(ctx, a, pw, ph, true);
}
