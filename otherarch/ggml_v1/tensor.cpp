// Tensors: creation in the pool or a scratch buffer, size queries, shape
// predicates and the whole-tensor setters.

#include "ggml_v1-impl.h"

#include <immintrin.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>

// Creates tensors by appending to a context's pool: an object header, the tensor record, then the
// data, unless these go to the scratch buffer or are shared with another tensor. All creation
// functions end in one allocator, which finds the free position from the last object in the list,
// so tensors are not released one by one. It also fixes the extents ne and the byte strides nb,
// which the size queries, predicates and setters read later. The setters pick the element type and
// fill row by row. The assertions here stop the build if a field of the record moves.
static_assert(offsetof(struct ggml_v1_tensor, n_dims) == 4 && offsetof(struct ggml_v1_tensor, ne) == 8 &&
              offsetof(struct ggml_v1_tensor, nb) == 24 && offsetof(struct ggml_v1_tensor, op) == 56 &&
              offsetof(struct ggml_v1_tensor, is_param) == 60 && offsetof(struct ggml_v1_tensor, grad) == 64 &&
              offsetof(struct ggml_v1_tensor, src0) == 72 && offsetof(struct ggml_v1_tensor, src1) == 80 &&
              offsetof(struct ggml_v1_tensor, opt) == 88 && offsetof(struct ggml_v1_tensor, n_tasks) == 120 &&
              offsetof(struct ggml_v1_tensor, perf_runs) == 124 && offsetof(struct ggml_v1_tensor, perf_cycles) == 128 &&
              offsetof(struct ggml_v1_tensor, perf_time_us) == 136 && offsetof(struct ggml_v1_tensor, data) == 144 &&
              offsetof(struct ggml_v1_tensor, padding) == 152,
              "tensor record layout");
static_assert(sizeof(enum ggml_v1_op) == 4, "the op is a 32-bit field of the tensor record");

// Data bytes of a new tensor, padded to 16; SIZE_MAX when the shape has no
// representable size (negative or overflowing extents), which no pool holds.
static size_t ggml_v1_data_size(enum ggml_v1_type type, int n_dims, const int32_t * ne) {
    // Storage is counted in whole blocks, so a remainder gets none: 100 elements in blocks of 32
    // count as 3 blocks.
    const int64_t blocks = (int64_t) ne[0]/GGML_V1_BLCK_SIZE[type];
    if (blocks < 0) {
        return SIZE_MAX;
    }
    size_t size = 0;
    if (__builtin_mul_overflow(GGML_V1_TYPE_SIZE[type], (uint64_t) blocks, &size)) {
        return SIZE_MAX;
    }
    for (int i = 1; i < n_dims; i++) {
        // The sign is tested before the cast, which would turn a negative extent into a huge
        // unsigned one.
        if (ne[i] < 0 || __builtin_mul_overflow(size, (uint64_t) ne[i], &size)) {
            return SIZE_MAX;
        }
    }
    // Rounding up adds at most GGML_V1_MEM_ALIGN - 1 bytes, so this test keeps the padding from
    // wrapping to a small size. With an alignment of 16, 20 bytes become 32.
    if (size > SIZE_MAX - (GGML_V1_MEM_ALIGN - 1)) {
        return SIZE_MAX;
    }
    return GGML_V1_PAD(size, GGML_V1_MEM_ALIGN);
}

// The needed figure is the offset at which the pool would end with the new object, and the
// available one is the whole pool, not what is left of it.
static void ggml_v1_report_pool_full(size_t needed, size_t available) {
    printf("%s: not enough space in the context's memory pool (needed %zu, available %zu)\n",
           "ggml_v1_new_tensor_impl", needed, available);
}

// cur_end + header + record + data, saturated at SIZE_MAX.
static size_t ggml_v1_pool_end(size_t cur_end, size_t data_size) {
    // Saturating lets the callers make do with one comparison: a data size of SIZE_MAX, the mark
    // of an impossible shape, ends up above any smaller pool size.
    size_t end = 0;
    if (__builtin_add_overflow(cur_end, (size_t) (GGML_V1_OBJECT_SIZE + GGML_V1_TENSOR_SIZE), &end) ||
        __builtin_add_overflow(end, data_size, &end)) {
        return SIZE_MAX;
    }
    return end;
}

// The data come from one of three places: the caller's pointer if given, else the scratch buffer
// if one is set, else the pool behind the record. Returns NULL when the space is lacking, with the
// list, the object count and the scratch offset unchanged, because they are updated only after the
// checks.
struct ggml_v1_tensor * ggml_v1_new_tensor_impl(struct ggml_v1_context * ctx, enum ggml_v1_type type, int n_dims,
                                                const int32_t * ne, void * data) {
    GGML_V1_ASSERT(type >= 0 && type < GGML_V1_TYPE_COUNT);
    GGML_V1_ASSERT(n_dims >= 1 && n_dims <= GGML_V1_MAX_DIMS);

    struct ggml_v1_object * const obj_cur = ctx->objects_end;
    // offs points behind the object's header, so offs + size is the first free byte of the pool.
    const size_t cur_end = obj_cur == NULL ? 0 : obj_cur->offs + obj_cur->size;

    char * const mem_buffer = (char *) ctx->mem_buffer;
    const size_t mem_size   = ctx->mem_size;

    const size_t size_needed = data == NULL ? ggml_v1_data_size(type, n_dims, ne) : 0;

    // Only an address so far; nothing is written there until the end of the object is known to
    // fit.
    struct ggml_v1_object * const obj_new = (struct ggml_v1_object *) (mem_buffer + cur_end);

    if (data == NULL && ctx->scratch.data != NULL) {
        // the data go to the scratch buffer, the record still to the pool
        if (size_needed > ctx->scratch.size || ctx->scratch.offs > ctx->scratch.size - size_needed) {
            // The condition compares the size with the whole buffer first, so its subtraction
            // cannot wrap, even for a size of SIZE_MAX.
            printf("%s: not enough space in the scratch memory\n", "ggml_v1_new_tensor_impl");
            return NULL;
        }
        // Data size 0: only the header and the record take pool space here.
        const size_t end = ggml_v1_pool_end(cur_end, 0);
        if (end > mem_size) {
            ggml_v1_report_pool_full(end, mem_size);
            return NULL;
        }

        data = (char *) ctx->scratch.data + ctx->scratch.offs;

        *obj_new = (struct ggml_v1_object) {
            /*.offs    =*/ cur_end + GGML_V1_OBJECT_SIZE,
            /*.size    =*/ GGML_V1_TENSOR_SIZE,
            /*.next    =*/ NULL,
            /*.padding =*/ { 0 },
        };

        // Advanced only now that the pool check has passed, and after the data address was taken.
        // With offs at 64 and 32 bytes needed, the data start at 64 and the next tensor's at 96.
        ctx->scratch.offs += size_needed;
    } else {
        // For a caller's pointer size_needed is 0, so no data bytes are reserved.
        const size_t end = ggml_v1_pool_end(cur_end, size_needed);
        if (end > mem_size) {
            ggml_v1_report_pool_full(end, mem_size);
            return NULL;
        }

        *obj_new = (struct ggml_v1_object) {
            /*.offs    =*/ cur_end + GGML_V1_OBJECT_SIZE,
            /*.size    =*/ GGML_V1_TENSOR_SIZE + size_needed,
            /*.next    =*/ NULL,
            /*.padding =*/ { 0 },
        };

        // Still NULL only for data in the pool, which follow the record directly; a caller's
        // pointer is kept.
        if (data == NULL) {
            data = mem_buffer + obj_new->offs + GGML_V1_TENSOR_SIZE;
        }
    }

    // Links the object behind the last one, or starts the list in an empty context. objects_end
    // must move as well, since the next creation computes its position from it.
    if (obj_cur != NULL) {
        obj_cur->next = obj_new;
    } else {
        ctx->objects_begin = obj_new;
    }
    ctx->objects_end = obj_new;

    struct ggml_v1_tensor * const result = (struct ggml_v1_tensor *) (mem_buffer + obj_new->offs);

    // Pool memory may hold old bytes, so the whole record is cleared: the gradient and source
    // pointers start null and is_param false. The data are left as they are.
    memset(result, 0, sizeof(*result));
    result->type   = type;
    result->n_dims = n_dims;
    result->data   = data;

    // Unused extents become 1, so products over all four dimensions hold for any n_dims: a 2-D
    // shape 5, 3 is stored as 5, 3, 1, 1.
    for (int i = 0; i < GGML_V1_MAX_DIMS; i++) {
        result->ne[i] = i < n_dims ? ne[i] : 1;
    }
    // nb[0] is the size of one block, nb[1] that of a row, and each further stride is the previous
    // one times its extent. F32 with extents 5, 3 gives strides 4, 20, 60, 60.
    result->nb[0] = GGML_V1_TYPE_SIZE[type];
    result->nb[1] = result->nb[0]*(result->ne[0]/GGML_V1_BLCK_SIZE[type]);
    for (int i = 2; i < GGML_V1_MAX_DIMS; i++) {
        result->nb[i] = result->nb[i - 1]*result->ne[i - 1];
    }

    ctx->n_objects++;

    return result;
}

struct ggml_v1_tensor * ggml_v1_new_tensor(struct ggml_v1_context * ctx, enum ggml_v1_type type, int n_dims,
                                           const int32_t * ne) {
    return ggml_v1_new_tensor_impl(ctx, type, n_dims, ne, NULL);
}

// The extents are copied into the record, so the local array need not outlive the call. The same
// holds for the variants with more dimensions.
struct ggml_v1_tensor * ggml_v1_new_tensor_1d(struct ggml_v1_context * ctx, enum ggml_v1_type type, int32_t ne0) {
    const int32_t ne[1] = { ne0 };
    return ggml_v1_new_tensor(ctx, type, 1, ne);
}

struct ggml_v1_tensor * ggml_v1_new_tensor_2d(struct ggml_v1_context * ctx, enum ggml_v1_type type, int32_t ne0,
                                              int32_t ne1) {
    const int32_t ne[2] = { ne0, ne1 };
    return ggml_v1_new_tensor(ctx, type, 2, ne);
}

struct ggml_v1_tensor * ggml_v1_new_tensor_3d(struct ggml_v1_context * ctx, enum ggml_v1_type type, int32_t ne0,
                                              int32_t ne1, int32_t ne2) {
    const int32_t ne[3] = { ne0, ne1, ne2 };
    return ggml_v1_new_tensor(ctx, type, 3, ne);
}

struct ggml_v1_tensor * ggml_v1_new_tensor_4d(struct ggml_v1_context * ctx, enum ggml_v1_type type, int32_t ne0,
                                              int32_t ne1, int32_t ne2, int32_t ne3) {
    const int32_t ne[4] = { ne0, ne1, ne2, ne3 };
    return ggml_v1_new_tensor(ctx, type, 4, ne);
}

// Takes over type and shape only. The contents are not copied, and the strides are computed anew
// from the extents.
struct ggml_v1_tensor * ggml_v1_dup_tensor(struct ggml_v1_context * ctx, const struct ggml_v1_tensor * src) {
    return ggml_v1_new_tensor_impl(ctx, src->type, src->n_dims, src->ne, NULL);
}

// Shares the data of src, so writes through either tensor show in the other and the memory must
// outlive both. The strides come from the extents, not from src.
struct ggml_v1_tensor * ggml_v1_view_tensor(struct ggml_v1_context * ctx, const struct ggml_v1_tensor * src) {
    return ggml_v1_new_tensor_impl(ctx, src->type, src->n_dims, src->ne, src->data);
}

// A one-element tensor in the context's own memory, whatever scratch is active.
static struct ggml_v1_tensor * ggml_v1_new_scalar(struct ggml_v1_context * ctx, enum ggml_v1_type type) {
    // With scratch.data NULL the allocator takes the pool branch. The restore runs after a failed
    // creation too, so the caller's scratch buffer stays active with its offset unchanged.
    ctx->scratch_save = ctx->scratch;
    ctx->scratch.data = NULL;
    struct ggml_v1_tensor * result = ggml_v1_new_tensor_1d(ctx, type, 1);
    ctx->scratch = ctx->scratch_save;
    return result;
}

struct ggml_v1_tensor * ggml_v1_new_i32(struct ggml_v1_context * ctx, int32_t value) {
    struct ggml_v1_tensor * result = ggml_v1_new_scalar(ctx, GGML_V1_TYPE_I32);
    // A failed creation is passed on as NULL, because the setter reads the tensor's type at once.
    return result != NULL ? ggml_v1_set_i32(result, value) : NULL;
}

struct ggml_v1_tensor * ggml_v1_new_f32(struct ggml_v1_context * ctx, float value) {
    struct ggml_v1_tensor * result = ggml_v1_new_scalar(ctx, GGML_V1_TYPE_F32);
    return result != NULL ? ggml_v1_set_f32(result, value) : NULL;
}

// ---------------------------------------------------------------------------
// Sizes

// The products are 32-bit, wrapping instead of overflowing.
int ggml_v1_nelements(const struct ggml_v1_tensor * tensor) {
    return (int) ((uint32_t) tensor->ne[0]*(uint32_t) tensor->ne[1]*(uint32_t) tensor->ne[2]*(uint32_t) tensor->ne[3]);
}

int ggml_v1_nrows(const struct ggml_v1_tensor * tensor) {
    return (int) ((uint32_t) tensor->ne[1]*(uint32_t) tensor->ne[2]*(uint32_t) tensor->ne[3]);
}

// Multiplies before dividing, as the type size is per block: at 20 bytes per block of 32, 64
// elements take 64*20/32 = 40 bytes. Neither alignment padding nor gaps between rows are counted.
size_t ggml_v1_nbytes(const struct ggml_v1_tensor * tensor) {
    return ((size_t) ggml_v1_nelements(tensor)*GGML_V1_TYPE_SIZE[tensor->type])/GGML_V1_BLCK_SIZE[tensor->type];
}

// For a block type this is the size of a whole block, not of one element.
size_t ggml_v1_element_size(const struct ggml_v1_tensor * tensor) {
    return GGML_V1_TYPE_SIZE[tensor->type];
}

// ---------------------------------------------------------------------------
// Shape predicates

bool ggml_v1_is_scalar(const struct ggml_v1_tensor * tensor) {
    return tensor->ne[0] == 1 && tensor->ne[1] == 1 && tensor->ne[2] == 1 && tensor->ne[3] == 1;
}

// Goes by the extents and ignores n_dims, so a scalar also counts as a vector, and a vector as a
// matrix.
bool ggml_v1_is_vector(const struct ggml_v1_tensor * tensor) {
    return tensor->ne[1] == 1 && tensor->ne[2] == 1 && tensor->ne[3] == 1;
}

bool ggml_v1_is_matrix(const struct ggml_v1_tensor * tensor) {
    return tensor->ne[2] == 1 && tensor->ne[3] == 1;
}

// Types and strides are not compared.
bool ggml_v1_are_same_shape(const struct ggml_v1_tensor * t0, const struct ggml_v1_tensor * t1) {
    return t0->ne[0] == t1->ne[0] && t0->ne[1] == t1->ne[1] && t0->ne[2] == t1->ne[2] && t0->ne[3] == t1->ne[3];
}

// The order of arguments matters: t0 is the tile and t1 the target. Extents 2, 3 repeat into 4, 3,
// but not the other way round, since 2 % 4 is not 0.
bool ggml_v1_can_repeat(const struct ggml_v1_tensor * t0, const struct ggml_v1_tensor * t1) {
    for (int i = 0; i < GGML_V1_MAX_DIMS; i++) {
        // an empty extent divides nothing
        if (t0->ne[i] == 0 || t1->ne[i] % t0->ne[i] != 0) {
            return false;
        }
    }
    return true;
}

// Only ne[1] may differ: 4, 2 goes with 4, 7. The shared extent is ne[0] of both, so neither side
// is taken as transposed.
bool ggml_v1_can_mul_mat(const struct ggml_v1_tensor * t0, const struct ggml_v1_tensor * t1) {
    return t0->ne[0] == t1->ne[0] && t0->ne[2] == t1->ne[2] && t0->ne[3] == t1->ne[3];
}

// Checks for the strides the allocator sets for a shape of whole blocks, so it fails once rows
// have gaps or dimensions are swapped in a way that changes them.
bool ggml_v1_is_contiguous(const struct ggml_v1_tensor * tensor) {
    return tensor->nb[0] == GGML_V1_TYPE_SIZE[tensor->type] &&
           tensor->nb[1] == (tensor->nb[0]*tensor->ne[0])/GGML_V1_BLCK_SIZE[tensor->type] &&
           tensor->nb[2] == tensor->nb[1]*tensor->ne[1] &&
           tensor->nb[3] == tensor->nb[2]*tensor->ne[2];
}

// Leaves nb[1] unchecked, so rows may be padded as long as they are evenly spaced. F32 with
// extents 5, 3 and strides 4, 32, 96, 96 passes here but is not contiguous, which would need nb[1]
// = 20.
bool ggml_v1_is_padded_1d(const struct ggml_v1_tensor * tensor) {
    return tensor->nb[0] == GGML_V1_TYPE_SIZE[tensor->type] &&
           tensor->nb[2] == tensor->nb[1]*tensor->ne[1] &&
           tensor->nb[3] == tensor->nb[2]*tensor->ne[2];
}

// ---------------------------------------------------------------------------
// Whole-tensor setters

// Truncation toward zero as the processor does it: out-of-range values and NaN
// give INT32_MIN instead of undefined behaviour.
static inline int32_t ggml_v1_trunc_i32(float v) {
    return _mm_cvtt_ss2si(_mm_set_ss(v));
}

// T must match the tensor's element type. Elements within a row are taken as adjacent and all
// rows, across the higher dimensions too, as nb[1] bytes apart, which is the layout
// ggml_v1_is_padded_1d describes.
template <typename T>
static void ggml_v1_fill_rows(struct ggml_v1_tensor * tensor, T value) {
    const int n  = ggml_v1_nrows(tensor);
    const int nc = tensor->ne[0];
    char * const data = (char *) tensor->data;
    for (int r = 0; r < n; r++) {
        T * row = (T *) (data + (size_t) r*tensor->nb[1]);
        for (int i = 0; i < nc; i++) {
            row[i] = value;
        }
    }
}

// Clears one run of bytes from data and ignores the strides, so it suits contiguous tensors. It
// also works for the 4-bit formats, whose zero scales and minima decode to 0.
struct ggml_v1_tensor * ggml_v1_set_zero(struct ggml_v1_tensor * tensor) {
    memset(tensor->data, 0, ggml_v1_nbytes(tensor));
    return tensor;
}

// Narrow integer types keep the low bits: 300 stored as I8 becomes 44. Types without a case, such
// as block formats, stop at the assertion.
struct ggml_v1_tensor * ggml_v1_set_i32(struct ggml_v1_tensor * tensor, int32_t value) {
    switch (tensor->type) {
        case GGML_V1_TYPE_I8:  ggml_v1_fill_rows<int8_t>(tensor, (int8_t) value); break;
        case GGML_V1_TYPE_I16: ggml_v1_fill_rows<int16_t>(tensor, (int16_t) value); break;
        case GGML_V1_TYPE_I32: ggml_v1_fill_rows<int32_t>(tensor, value); break;
        case GGML_V1_TYPE_F16: ggml_v1_fill_rows<ggml_v1_fp16_t>(tensor, GGML_V1_FP32_TO_FP16((float) value)); break;
        case GGML_V1_TYPE_F32: ggml_v1_fill_rows<float>(tensor, (float) value); break;
        default: GGML_V1_ASSERT(false); break;
    }
    return tensor;
}

// Integer types drop the fraction first and then keep the low bits, so 300.7 becomes 300 and, as
// I8, 44. NaN becomes INT32_MIN, whose low bits give 0 in I8 and I16.
struct ggml_v1_tensor * ggml_v1_set_f32(struct ggml_v1_tensor * tensor, float value) {
    switch (tensor->type) {
        case GGML_V1_TYPE_I8:  ggml_v1_fill_rows<int8_t>(tensor, (int8_t) ggml_v1_trunc_i32(value)); break;
        case GGML_V1_TYPE_I16: ggml_v1_fill_rows<int16_t>(tensor, (int16_t) ggml_v1_trunc_i32(value)); break;
        case GGML_V1_TYPE_I32: ggml_v1_fill_rows<int32_t>(tensor, ggml_v1_trunc_i32(value)); break;
        case GGML_V1_TYPE_F16: ggml_v1_fill_rows<ggml_v1_fp16_t>(tensor, GGML_V1_FP32_TO_FP16(value)); break;
        case GGML_V1_TYPE_F32: ggml_v1_fill_rows<float>(tensor, value); break;
        default: GGML_V1_ASSERT(false); break;
    }
    return tensor;
}
