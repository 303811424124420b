// Tensors: creation in a context's pool, views, names, sizes, shape predicates
// and the operation name tables.

#include "ggml-impl.h"

#include <stdarg.h>
#include <string.h>

// Creates tensor headers, with or without data, inside a context's memory pool and answers
// questions about their layout. The creation helpers converge on ggml_new_tensor_impl, which
// validates the shape, finds the memory and derives packed strides. Views take the same path but
// point into another tensor's memory, and may have their strides replaced afterwards. For that
// reason the size and layout functions work from ne and nb rather than assuming packed data. The
// string tables are indexed directly by op code, so their order must follow the enums.
static const char * GGML_OP_NAME[GGML_OP_COUNT] = {
    "NONE",
    "DUP",
    "ADD",
    "ADD1",
    "ACC",
    "SUB",
    "MUL",
    "DIV",
    "SQR",
    "SQRT",
    "LOG",
    "SUM",
    "SUM_ROWS",
    "MEAN",
    "ARGMAX",
    "REPEAT",
    "REPEAT_BACK",
    "CONCAT",
    "SILU_BACK",
    "NORM",
    "RMS_NORM",
    "RMS_NORM_BACK",
    "GROUP_NORM",
    "MUL_MAT",
    "MUL_MAT_ID",
    "OUT_PROD",
    "SCALE",
    "SET",
    "CPY",
    "CONT",
    "RESHAPE",
    "VIEW",
    "PERMUTE",
    "TRANSPOSE",
    "GET_ROWS",
    "GET_ROWS_BACK",
    "DIAG",
    "DIAG_MASK_INF",
    "DIAG_MASK_ZERO",
    "SOFT_MAX",
    "SOFT_MAX_BACK",
    "ROPE",
    "ROPE_BACK",
    "ALIBI",
    "CLAMP",
    "CONV_TRANSPOSE_1D",
    "IM2COL",
    "CONV_TRANSPOSE_2D",
    "POOL_1D",
    "POOL_2D",
    "UPSCALE",
    "PAD",
    "ARGSORT",
    "LEAKY_RELU",
    "FLASH_ATTN",
    "FLASH_FF",
    "FLASH_ATTN_BACK",
    "WIN_PART",
    "WIN_UNPART",
    "GET_REL_POS",
    "ADD_REL_POS",
    "UNARY",
    "MAP_UNARY",
    "MAP_BINARY",
    "MAP_CUSTOM1_F32",
    "MAP_CUSTOM2_F32",
    "MAP_CUSTOM3_F32",
    "MAP_CUSTOM1",
    "MAP_CUSTOM2",
    "MAP_CUSTOM3",
    "CROSS_ENTROPY_LOSS",
    "CROSS_ENTROPY_LOSS_BACK",
};

// Must list the ops in the same order as GGML_OP_NAME: entry 26, for instance, is "SCALE" there
// and "x*v" here. A string left out would shift the later ones and leave NULL at the end.
static const char * GGML_OP_SYMBOL[GGML_OP_COUNT] = {
    "none",
    "x",
    "x+y",
    "x+y",
    "view(x,nb,offset)+=y->x",
    "x-y",
    "x*y",
    "x/y",
    "x^2",
    "√x",
    "log(x)",
    "Σx",
    "Σx_k",
    "Σx/n",
    "argmax(x)",
    "repeat(x)",
    "repeat_back(x)",
    "concat(x, y)",
    "silu_back(x)",
    "norm(x)",
    "rms_norm(x)",
    "rms_norm_back(x)",
    "group_norm(x)",
    "X*Y",
    "X[i]*Y",
    "X*Y",
    "x*v",
    "y-\\>view(x)",
    "x-\\>y",
    "cont(x)",
    "reshape(x)",
    "view(x)",
    "permute(x)",
    "transpose(x)",
    "get_rows(x)",
    "get_rows_back(x)",
    "diag(x)",
    "diag_mask_inf(x)",
    "diag_mask_zero(x)",
    "soft_max(x)",
    "soft_max_back(x)",
    "rope(x)",
    "rope_back(x)",
    "alibi(x)",
    "clamp(x)",
    "conv_transpose_1d(x)",
    "im2col(x)",
    "conv_transpose_2d(x)",
    "pool_1d(x)",
    "pool_2d(x)",
    "upscale(x)",
    "pad(x)",
    "argsort(x)",
    "leaky_relu(x)",
    "flash_attn(x)",
    "flash_ff(x)",
    "flash_attn_back(x)",
    "win_part(x)",
    "win_unpart(x)",
    "get_rel_pos(x)",
    "add_rel_pos(x)",
    "unary(x)",
    "f(x)",
    "f(x,y)",
    "custom_f32(x)",
    "custom_f32(x,y)",
    "custom_f32(x,y,z)",
    "custom(x)",
    "custom(x,y)",
    "custom(x,y,z)",
    "cross_entropy_loss(x,y)",
    "cross_entropy_loss_back(x,y)",
};
// Stops the build when an op is added or removed, as a reminder to update both tables. It checks
// only the count: swapping two ops still gives 72 but would change what stored codes mean.
static_assert(GGML_OP_COUNT == 72, "op codes are stored in graph files");

static const char * GGML_UNARY_OP_NAME[GGML_UNARY_OP_COUNT] = {
    "ABS", "SGN", "NEG", "STEP", "TANH", "ELU", "RELU", "GELU", "GELU_QUICK", "SILU",
};

// The code is used as an index without a check, so it must be below GGML_OP_COUNT.
const char * ggml_op_name(enum ggml_op op) { return GGML_OP_NAME[op]; }
const char * ggml_op_symbol(enum ggml_op op) { return GGML_OP_SYMBOL[op]; }
const char * ggml_unary_op_name(enum ggml_unary_op op) { return GGML_UNARY_OP_NAME[op]; }

enum ggml_unary_op ggml_get_unary_op(const struct ggml_tensor * tensor) {
    // Word 0 of the params means something else for other ops, such as n_past for the diagonal
    // masks, so reading it as a unary op is valid only here.
    GGML_ASSERT(tensor->op == GGML_OP_UNARY);
    return (enum ggml_unary_op) ggml_get_op_params_i32(tensor, 0);
}

// Unary nodes share one op code, so this reports the function instead: "RELU" rather than "UNARY".
const char * ggml_op_desc(const struct ggml_tensor * t) {
    if (t->op == GGML_OP_UNARY) {
        return ggml_unary_op_name(ggml_get_unary_op(t));
    }
    return ggml_op_name(t->op);
}

// ---------------------------------------------------------------------------
// Creation

struct ggml_tensor * ggml_new_tensor_impl(struct ggml_context * ctx, enum ggml_type type, int n_dims,
                                          const int64_t * ne, struct ggml_tensor * view_src, size_t view_offs) {
    // Refused here so that no size function divides by a zero block size or
    // reads past ne, whatever the caller (often a file loader) passes.
    GGML_ASSERT(ggml_type_is_valid(type));
    GGML_ASSERT(n_dims >= 1 && n_dims <= GGML_MAX_DIMS);
    for (int i = 0; i < n_dims; i++) {
        // Zero is allowed and makes an empty tensor.
        GGML_ASSERT(ne[i] >= 0);
    }
    // A row must consist of whole blocks. With 32 elements per block, 64 is accepted and 40 is
    // not.
    GGML_ASSERT(ne[0] % ggml_blck_size(type) == 0);

    // Views of views are flattened to the owner. One step is enough because each view made here
    // already stores an owner, never another view.
    if (view_src != NULL && view_src->view_src != NULL) {
        view_offs += view_src->view_offs;
        view_src   = view_src->view_src;
    }

    // This is the packed size: an F32 tensor of [4, 3] takes 16*3 = 48 bytes.
    size_t data_size = ggml_row_size(type, ne[0]);
    for (int i = 1; i < n_dims; i++) {
        data_size *= ne[i];
    }

    // A view has to end inside its owner. In a 48-byte owner, 16 bytes fit at offset 32 but not at
    // 33.
    GGML_ASSERT(view_src == NULL || data_size + view_offs <= ggml_nbytes(view_src));

    // If the owner has no data yet, the view has none either; view_src and view_offs still record
    // where it belongs.
    void * data = view_src != NULL && view_src->data != NULL ? (char *) view_src->data + view_offs : NULL;

    size_t obj_alloc_size = 0;

    // Only a tensor that owns its data needs memory. It comes from the scratch buffer if one is
    // set, otherwise from the same pool object as the header. With no_alloc, data stays NULL.
    if (view_src == NULL && !ctx->no_alloc) {
        if (ctx->scratch.data != NULL) {
            if (ctx->scratch.offs + data_size > ctx->scratch.size) {
                printf("%s: not enough space in the scratch memory pool (needed %zu, available %zu)\n",
                       "ggml_new_tensor_impl", ctx->scratch.offs + data_size, ctx->scratch.size);
                return NULL;
            }
            data = (char *) ctx->scratch.data + ctx->scratch.offs;
            ctx->scratch.offs += data_size;
        } else {
            obj_alloc_size = data_size;
        }
    }

    struct ggml_object * const obj_new = ggml_new_object(ctx, GGML_OBJECT_TENSOR, GGML_TENSOR_SIZE + obj_alloc_size);
    if (obj_new == NULL) {
        return NULL;
    }

    struct ggml_tensor * const result = (struct ggml_tensor *)((char *) ctx->mem_buffer + obj_new->offs);

    // Clears what is not set below, such as grad, the sources, the params and the name; the
    // builders rely on grad starting as NULL.
    memset(result, 0, sizeof(*result));
    result->type      = type;
    result->backend   = GGML_BACKEND_CPU;
    result->op        = GGML_OP_NONE;
    result->view_src  = view_src;
    result->view_offs = view_offs;
    // Data in the pool follows directly after the header. An empty tensor that owns its data and
    // has no scratch buffer gets NULL here.
    result->data      = obj_alloc_size > 0 ? (void *)(result + 1) : data;

    for (int i = 0; i < GGML_MAX_DIMS; i++) {
        // Missing dimensions become 1, so code can multiply all four without knowing n_dims.
        result->ne[i] = i < n_dims ? ne[i] : 1;
    }
    result->nb[0] = ggml_type_size(type);
    // nb[0] is the size of a block, so the row stride counts blocks, not elements. For F32 with ne
    // = [4, 3, 2] the strides are 4, 16, 48 and 96.
    result->nb[1] = result->nb[0]*(result->ne[0]/ggml_blck_size(type));
    for (int i = 2; i < GGML_MAX_DIMS; i++) {
        result->nb[i] = result->nb[i - 1]*result->ne[i - 1];
    }

    ctx->n_objects++;

    return result;
}

struct ggml_tensor * ggml_new_tensor(struct ggml_context * ctx, enum ggml_type type, int n_dims, const int64_t * ne) {
    return ggml_new_tensor_impl(ctx, type, n_dims, ne, NULL, 0);
}

struct ggml_tensor * ggml_new_tensor_1d(struct ggml_context * ctx, enum ggml_type type, int64_t ne0) {
    return ggml_new_tensor(ctx, type, 1, &ne0);
}

struct ggml_tensor * ggml_new_tensor_2d(struct ggml_context * ctx, enum ggml_type type, int64_t ne0, int64_t ne1) {
    const int64_t ne[2] = { ne0, ne1 };
    return ggml_new_tensor(ctx, type, 2, ne);
}

struct ggml_tensor * ggml_new_tensor_3d(struct ggml_context * ctx, enum ggml_type type, int64_t ne0, int64_t ne1, int64_t ne2) {
    const int64_t ne[3] = { ne0, ne1, ne2 };
    return ggml_new_tensor(ctx, type, 3, ne);
}

struct ggml_tensor * ggml_new_tensor_4d(struct ggml_context * ctx, enum ggml_type type, int64_t ne0, int64_t ne1, int64_t ne2, int64_t ne3) {
    const int64_t ne[4] = { ne0, ne1, ne2, ne3 };
    return ggml_new_tensor(ctx, type, 4, ne);
}

// Copies type and shape only. The result gets packed strides even if src is permuted, and neither
// data nor name is carried over.
struct ggml_tensor * ggml_dup_tensor(struct ggml_context * ctx, const struct ggml_tensor * src) {
    return ggml_new_tensor(ctx, src->type, GGML_MAX_DIMS, src->ne);
}

struct ggml_tensor * ggml_view_tensor(struct ggml_context * ctx, struct ggml_tensor * src) {
    struct ggml_tensor * result = ggml_new_tensor_impl(ctx, src->type, GGML_MAX_DIMS, src->ne, src, 0);
    if (result == NULL) {
        return NULL;
    }
    ggml_format_name(result, "%s (view)", src->name);
    for (int i = 0; i < GGML_MAX_DIMS; i++) {
        // Creation assumed packed strides; without this copy, a view of a permuted tensor would
        // read the wrong elements.
        result->nb[i] = src->nb[i];
    }
    return result;
}

// ---------------------------------------------------------------------------
// Names

const char * ggml_get_name(const struct ggml_tensor * tensor) {
    return tensor->name;
}

struct ggml_tensor * ggml_set_name(struct ggml_tensor * tensor, const char * name) {
    strncpy(tensor->name, name, sizeof(tensor->name) - 1);
    // strncpy writes no terminator when the name fills the space, so the last byte is set
    // explicitly. Longer names are cut.
    tensor->name[sizeof(tensor->name) - 1] = '\0';
    return tensor;
}

// Long results are truncated but still terminated. The arguments must not point into this tensor's
// own name, since vsnprintf may not read from the buffer it writes.
struct ggml_tensor * ggml_format_name(struct ggml_tensor * tensor, const char * fmt, ...) {
    va_list args;
    va_start(args, fmt);
    vsnprintf(tensor->name, sizeof(tensor->name), fmt, args);
    va_end(args);
    return tensor;
}

// ---------------------------------------------------------------------------
// Sizes and shapes

int64_t ggml_nelements(const struct ggml_tensor * tensor) {
    return tensor->ne[0]*tensor->ne[1]*tensor->ne[2]*tensor->ne[3];
}

int64_t ggml_nrows(const struct ggml_tensor * tensor) {
    return tensor->ne[1]*tensor->ne[2]*tensor->ne[3];
}

// Measures the span from the first byte to the end of the last element, so gaps between rows count
// and the order of the strides does not matter.
size_t ggml_nbytes(const struct ggml_tensor * tensor) {
    size_t nbytes;
    const size_t blck_size = ggml_blck_size(tensor->type);
    if (blck_size == 1) {
        nbytes = ggml_type_size(tensor->type);
        for (int i = 0; i < GGML_MAX_DIMS; ++i) {
            // Each dimension adds the distance to its last index. Packed F32 [4, 3] gives 4 + 3*4
            // + 2*16 = 48; for [4, 0] the unsigned sum 4 + 12 - 16 wraps back to 0.
            nbytes += (tensor->ne[i] - 1)*tensor->nb[i];
        }
    } else {
        // Elements inside a block have no address of their own, so dimension 0 is counted as a
        // full packed row and only the outer ones use their strides.
        nbytes = tensor->ne[0]*tensor->nb[0]/blck_size;
        for (int i = 1; i < GGML_MAX_DIMS; ++i) {
            nbytes += (tensor->ne[i] - 1)*tensor->nb[i];
        }
    }
    return nbytes;
}

size_t ggml_nbytes_pad(const struct ggml_tensor * tensor) {
    return GGML_PAD(ggml_nbytes(tensor), GGML_MEM_ALIGN);
}

// For block types this is the size of a whole block, not of one element.
size_t ggml_element_size(const struct ggml_tensor * tensor) {
    return ggml_type_size(tensor->type);
}

void * ggml_get_data(const struct ggml_tensor * tensor) {
    return tensor->data;
}

// A plain cast with no type check: the caller must know the tensor holds F32.
float * ggml_get_data_f32(const struct ggml_tensor * tensor) {
    return (float *) tensor->data;
}

bool ggml_is_scalar(const struct ggml_tensor * t) {
    return t->ne[0] == 1 && t->ne[1] == 1 && t->ne[2] == 1 && t->ne[3] == 1;
}

bool ggml_is_vector(const struct ggml_tensor * t) {
    return t->ne[1] == 1 && t->ne[2] == 1 && t->ne[3] == 1;
}

bool ggml_is_matrix(const struct ggml_tensor * t) {
    return t->ne[2] == 1 && t->ne[3] == 1;
}

bool ggml_is_3d(const struct ggml_tensor * t) {
    return t->ne[3] == 1;
}

// Ignores trailing dimensions of size 1 but keeps inner ones: [4, 1, 3, 1] has 3 dimensions. The
// minimum is 1, even for a scalar.
int ggml_n_dims(const struct ggml_tensor * t) {
    for (int i = GGML_MAX_DIMS - 1; i >= 1; --i) {
        if (t->ne[i] > 1) {
            return i + 1;
        }
    }
    return 1;
}

// Strides are compared even where a dimension has size 1, so a single-row F32 view of width 4 with
// a row stride of 32 instead of 16 does not count as contiguous.
bool ggml_is_contiguous(const struct ggml_tensor * t) {
    return t->nb[0] == ggml_type_size(t->type) &&
           t->nb[1] == (t->nb[0]*t->ne[0])/ggml_blck_size(t->type) &&
           t->nb[2] == t->nb[1]*t->ne[1] &&
           t->nb[3] == t->nb[2]*t->ne[2];
}

// Judged by strides alone. Transposing a packed F32 [1, 5] leaves both strides at 4, so it is not
// reported.
bool ggml_is_transposed(const struct ggml_tensor * t) {
    return t->nb[0] > t->nb[1];
}

bool ggml_is_permuted(const struct ggml_tensor * t) {
    return t->nb[0] > t->nb[1] || t->nb[1] > t->nb[2] || t->nb[2] > t->nb[3];
}

// Compares sizes only; types and strides may differ.
bool ggml_are_same_shape(const struct ggml_tensor * t0, const struct ggml_tensor * t1) {
    return t0->ne[0] == t1->ne[0] && t0->ne[1] == t1->ne[1] && t0->ne[2] == t1->ne[2] && t0->ne[3] == t1->ne[3];
}
