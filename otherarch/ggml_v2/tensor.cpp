// Tensors: creation in the pool or a scratch buffer, size and shape queries,
// and the whole-tensor setters.

#include "ggml_v2-impl.h"

#include <immintrin.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>

// Creates tensors as records chained through a context's memory pool, then measures and fills
// them. The public constructors end in ggml_v2_new_tensor_impl, which reserves a header and record
// in the pool and finds room for the data in the pool or the active scratch buffer. The shape and
// strides it writes are what the size queries and setters later rely on. Creation can return NULL,
// so callers must test the result before filling it. The assertion below pins the field offsets,
// so moving a field stops the build.
static_assert(offsetof(struct ggml_v2_tensor, ne) == 16 && offsetof(struct ggml_v2_tensor, nb) == 48 &&
              offsetof(struct ggml_v2_tensor, op) == 80 && offsetof(struct ggml_v2_tensor, grad) == 88 &&
              offsetof(struct ggml_v2_tensor, opt) == 112 && offsetof(struct ggml_v2_tensor, n_tasks) == 144 &&
              offsetof(struct ggml_v2_tensor, data) == 168 && offsetof(struct ggml_v2_tensor, name) == 176 &&
              offsetof(struct ggml_v2_tensor, padding) == 208,
              "tensor record layout");

// Data bytes of a new tensor, padded to 16; SIZE_MAX when the shape has no
// representable size (negative or overflowing extents), which no pool holds.
static size_t ggml_v2_data_size(enum ggml_v2_type type, int n_dims, const int64_t * ne) {
    // Storage is counted in blocks, so ne[0] should be a multiple of the type's block size; the
    // division drops a remainder.
    const int64_t blocks = ne[0] / GGML_V2_BLCK_SIZE[type];
    if (blocks < 0) {
        return SIZE_MAX;
    }
    size_t size = 0;
    if (__builtin_mul_overflow(GGML_V2_TYPE_SIZE[type], (uint64_t) blocks, &size)) {
        return SIZE_MAX;
    }
    // Dimension 0 is already counted in the blocks. For 32-bit floats of shape 3 x 5, size goes
    // from 12 to 60 and is padded to 64.
    for (int i = 1; i < n_dims; i++) {
        // The sign test has to come first: cast to unsigned, -1 would turn into a huge extent.
        if (ne[i] < 0 || __builtin_mul_overflow(size, (uint64_t) ne[i], &size)) {
            return SIZE_MAX;
        }
    }
    // Padding adds up to 15 bytes, which would wrap a size this close to the limit round to a tiny
    // one.
    if (size > SIZE_MAX - (GGML_V2_MEM_ALIGN - 1)) {
        return SIZE_MAX;
    }
    return GGML_V2_PAD(size, GGML_V2_MEM_ALIGN);
}

// Both figures count from the start of the pool: needed includes the bytes already in use, and
// available is the whole capacity, not what is left.
static void ggml_v2_report_pool_full(size_t needed, size_t available) {
    printf("%s: not enough space in the context's memory pool (needed %zu, available %zu)\n",
           "ggml_v2_new_tensor_impl", needed, available);
}

// Room for data comes from the caller's pointer, the scratch buffer or the pool, in that order of
// preference. Space is checked before anything is written, so a NULL return leaves the object list
// and both offsets as they were.
struct ggml_v2_tensor * ggml_v2_new_tensor_impl(struct ggml_v2_context * ctx, enum ggml_v2_type type, int n_dims,
                                                const int64_t * ne, void * data) {
    // The type indexes the size tables below, so it must be checked before them.
    GGML_V2_ASSERT(type >= 0 && type < GGML_V2_TYPE_COUNT);
    GGML_V2_ASSERT(n_dims >= 1 && n_dims <= GGML_V2_MAX_DIMS);

    struct ggml_v2_object * const obj_cur = ctx->objects_end;
    // offs points past the object's header, so offs + size is the first free byte; an empty pool
    // starts at 0.
    const size_t cur_end = obj_cur == NULL ? 0 : obj_cur->offs + obj_cur->size;

    char * const mem_buffer = (char *) ctx->mem_buffer;
    const size_t mem_size   = ctx->mem_size;

    // Stays 0 when the caller brings the data or the context allocates none; the pool then needs
    // room for the record alone.
    size_t size_needed = 0;
    if (data == NULL && !ctx->no_alloc) {
        size_needed = ggml_v2_data_size(type, n_dims, ne);
    }

    // Clamped at 0, since an unsigned subtraction would otherwise wrap to an enormous amount of
    // free space.
    const size_t pool_left = cur_end <= mem_size ? mem_size - cur_end : 0;

    struct ggml_v2_object * const obj_new = (struct ggml_v2_object *) (mem_buffer + cur_end);

    // The first size test keeps the subtraction in the second from wrapping. With a scratch size
    // of 100, an offset of 64 and 48 bytes needed, 64 exceeds 52 and the request is refused.
    if (data == NULL && ctx->scratch.data != NULL) {
        // the data go to the scratch buffer, the record still to the pool
        if (size_needed > ctx->scratch.size || ctx->scratch.offs > ctx->scratch.size - size_needed) {
            printf("%s: not enough space in the scratch memory\n", "ggml_v2_new_tensor_impl");
            return NULL;
        }
        if (GGML_V2_OBJECT_SIZE + GGML_V2_TENSOR_SIZE > pool_left) {
            ggml_v2_report_pool_full(cur_end + GGML_V2_OBJECT_SIZE + GGML_V2_TENSOR_SIZE, mem_size);
            return NULL;
        }

        data = (char *) ctx->scratch.data + ctx->scratch.offs;

        *obj_new = (struct ggml_v2_object) {
            /*.offs    =*/ cur_end + GGML_V2_OBJECT_SIZE,
            /*.size    =*/ GGML_V2_TENSOR_SIZE,
            /*.next    =*/ NULL,
            /*.padding =*/ { 0 },
        };

        // Advanced after both checks have passed and after data has taken the old offset. Padded
        // sizes keep the offset a multiple of 16 if it started as one.
        ctx->scratch.offs += size_needed;
    } else {
        // The order of the tests matters: the first keeps size_needed + GGML_V2_TENSOR_SIZE from
        // wrapping, which a SIZE_MAX from ggml_v2_data_size would cause, and the second does the
        // same for the subtraction in the third.
        const bool fits = size_needed <= SIZE_MAX - GGML_V2_TENSOR_SIZE &&
                          GGML_V2_OBJECT_SIZE <= pool_left &&
                          size_needed + GGML_V2_TENSOR_SIZE <= pool_left - GGML_V2_OBJECT_SIZE;
        if (!fits) {
            // SIZE_MAX is reported when the true total cannot be represented.
            size_t needed = SIZE_MAX;
            if (size_needed <= SIZE_MAX - GGML_V2_TENSOR_SIZE - GGML_V2_OBJECT_SIZE - cur_end) {
                needed = cur_end + GGML_V2_OBJECT_SIZE + GGML_V2_TENSOR_SIZE + size_needed;
            }
            ggml_v2_report_pool_full(needed, mem_size);
            return NULL;
        }

        *obj_new = (struct ggml_v2_object) {
            /*.offs    =*/ cur_end + GGML_V2_OBJECT_SIZE,
            /*.size    =*/ GGML_V2_TENSOR_SIZE + size_needed,
            /*.next    =*/ NULL,
            /*.padding =*/ { 0 },
        };

        if (data == NULL && !ctx->no_alloc) {
            // The data follow the record directly, inside the same object, so the object's size
            // covers both and the next header lands behind them.
            data = mem_buffer + obj_new->offs + GGML_V2_TENSOR_SIZE;
        }
    }

    // Appends to the list; the first object of a pool also becomes its beginning. No NULL return
    // lies beyond this point.
    if (obj_cur != NULL) {
        obj_cur->next = obj_new;
    } else {
        ctx->objects_begin = obj_new;
    }
    ctx->objects_end = obj_new;

    struct ggml_v2_tensor * const result = (struct ggml_v2_tensor *) (mem_buffer + obj_new->offs);

    GGML_V2_ASSERT(((uintptr_t) (result))%GGML_V2_MEM_ALIGN == 0);

    // Pool memory is not assumed to be zero. Clearing must precede the assignments, and it leaves
    // the fields not set below, such as op, grad and name, at zero.
    memset(result, 0, sizeof(*result));
    result->type    = type;
    result->backend = GGML_V2_BACKEND_CPU;
    result->n_dims  = n_dims;
    result->data    = data;

    for (int i = 0; i < GGML_V2_MAX_DIMS; i++) {
        // Unused dimensions become 1, so products over four extents hold for a tensor of lower
        // rank. The extents are copied, which lets the constructors below pass arrays from their
        // own stack.
        result->ne[i] = i < n_dims ? ne[i] : 1;
    }
    // nb[0] is the size of a block, nb[1] that of a row, and later strides multiply up. For 32-bit
    // floats of shape 3 x 5 they are 4, 12, 60 and 60.
    result->nb[0] = GGML_V2_TYPE_SIZE[type];
    result->nb[1] = result->nb[0]*(result->ne[0]/GGML_V2_BLCK_SIZE[type]);
    for (int i = 2; i < GGML_V2_MAX_DIMS; i++) {
        result->nb[i] = result->nb[i - 1]*result->ne[i - 1];
    }

    ctx->n_objects++;

    return result;
}

struct ggml_v2_tensor * ggml_v2_new_tensor(struct ggml_v2_context * ctx, enum ggml_v2_type type, int n_dims,
                                           const int64_t * ne) {
    return ggml_v2_new_tensor_impl(ctx, type, n_dims, ne, NULL);
}

struct ggml_v2_tensor * ggml_v2_new_tensor_1d(struct ggml_v2_context * ctx, enum ggml_v2_type type, int64_t ne0) {
    const int64_t ne[1] = { ne0 };
    return ggml_v2_new_tensor(ctx, type, 1, ne);
}

struct ggml_v2_tensor * ggml_v2_new_tensor_2d(struct ggml_v2_context * ctx, enum ggml_v2_type type, int64_t ne0,
                                              int64_t ne1) {
    const int64_t ne[2] = { ne0, ne1 };
    return ggml_v2_new_tensor(ctx, type, 2, ne);
}

struct ggml_v2_tensor * ggml_v2_new_tensor_3d(struct ggml_v2_context * ctx, enum ggml_v2_type type, int64_t ne0,
                                              int64_t ne1, int64_t ne2) {
    const int64_t ne[3] = { ne0, ne1, ne2 };
    return ggml_v2_new_tensor(ctx, type, 3, ne);
}

struct ggml_v2_tensor * ggml_v2_new_tensor_4d(struct ggml_v2_context * ctx, enum ggml_v2_type type, int64_t ne0,
                                              int64_t ne1, int64_t ne2, int64_t ne3) {
    const int64_t ne[4] = { ne0, ne1, ne2, ne3 };
    return ggml_v2_new_tensor(ctx, type, 4, ne);
}

// Takes over type and shape but not contents, name or strides: the copy is laid out packed even if
// src is not.
struct ggml_v2_tensor * ggml_v2_dup_tensor(struct ggml_v2_context * ctx, const struct ggml_v2_tensor * src) {
    return ggml_v2_new_tensor_impl(ctx, src->type, src->n_dims, src->ne, NULL);
}

// A one-element tensor in the context's own memory, whatever scratch is active.
static struct ggml_v2_tensor * ggml_v2_new_scalar(struct ggml_v2_context * ctx, enum ggml_v2_type type) {
    ggml_v2_scratch_save(ctx);
    struct ggml_v2_tensor * result = ggml_v2_new_tensor_1d(ctx, type, 1);
    // Runs before the result is looked at, so a failed creation also restores the scratch buffer.
    ggml_v2_scratch_load(ctx);
    return result;
}

struct ggml_v2_tensor * ggml_v2_new_i32(struct ggml_v2_context * ctx, int32_t value) {
    struct ggml_v2_tensor * result = ggml_v2_new_scalar(ctx, GGML_V2_TYPE_I32);
    // a context that allocates no data gives the record alone
    return result != NULL && result->data != NULL ? ggml_v2_set_i32(result, value) : result;
}

struct ggml_v2_tensor * ggml_v2_new_f32(struct ggml_v2_context * ctx, float value) {
    struct ggml_v2_tensor * result = ggml_v2_new_scalar(ctx, GGML_V2_TYPE_F32);
    // The setter writes through data, so both a failed creation and a record without data must
    // bypass it.
    return result != NULL && result->data != NULL ? ggml_v2_set_f32(result, value) : result;
}

// ---------------------------------------------------------------------------
// Sizes and shape

int64_t ggml_v2_nelements(const struct ggml_v2_tensor * tensor) {
    return tensor->ne[0]*tensor->ne[1]*tensor->ne[2]*tensor->ne[3];
}

int ggml_v2_nrows(const struct ggml_v2_tensor * tensor) {
    // 32-bit arithmetic, wrapping instead of overflowing
    return (int) ((uint32_t) tensor->ne[1]*(uint32_t) tensor->ne[2]*(uint32_t) tensor->ne[3]);
}

size_t ggml_v2_nbytes(const struct ggml_v2_tensor * tensor) {
    // Multiplies before dividing, so block formats do not lose a fraction. It counts packed bytes
    // without padding: 60 for the 3 x 5 float example, where 64 were reserved.
    return ((size_t) ggml_v2_nelements(tensor)*GGML_V2_TYPE_SIZE[tensor->type])/GGML_V2_BLCK_SIZE[tensor->type];
}

size_t ggml_v2_element_size(const struct ggml_v2_tensor * tensor) {
    // For block formats this is the size of a whole block, not of one value.
    return GGML_V2_TYPE_SIZE[tensor->type];
}

bool ggml_v2_is_contiguous(const struct ggml_v2_tensor * tensor) {
    // Compares the strides with those of a packed tensor. A 3 x 5 float tensor needs nb[1] = 12;
    // rows set 16 bytes apart would make this false.
    return tensor->nb[0] == GGML_V2_TYPE_SIZE[tensor->type] &&
           tensor->nb[1] == (tensor->nb[0]*tensor->ne[0])/GGML_V2_BLCK_SIZE[tensor->type] &&
           tensor->nb[2] == tensor->nb[1]*tensor->ne[1] &&
           tensor->nb[3] == tensor->nb[2]*tensor->ne[2];
}

// ---------------------------------------------------------------------------
// Whole-tensor setters

// Truncation toward zero as the processor does it: out-of-range values and NaN
// give INT32_MIN instead of undefined behaviour.
static inline int32_t ggml_v2_trunc_i32(float v) {
    return _mm_cvtt_ss2si(_mm_set_ss(v));
}

// T must have the size of the tensor's element. Values within a row are taken as adjacent and rows
// as evenly spaced by nb[1], through the higher dimensions too, so gaps between rows are stepped
// over and left untouched.
template <typename T>
static void ggml_v2_fill_rows(struct ggml_v2_tensor * tensor, T value) {
    const int n  = ggml_v2_nrows(tensor);
    const int64_t nc = tensor->ne[0];
    char * const data = (char *) tensor->data;
    for (int r = 0; r < n; r++) {
        T * row = (T *) (data + (size_t) r*tensor->nb[1]);
        for (int64_t i = 0; i < nc; i++) {
            row[i] = value;
        }
    }
}

struct ggml_v2_tensor * ggml_v2_set_zero(struct ggml_v2_tensor * tensor) {
    // Clears one run of bytes from data, which presumes a contiguous tensor with data. Working on
    // bytes, it also takes block formats, which the two setters below refuse.
    memset(tensor->data, 0, ggml_v2_nbytes(tensor));
    return tensor;
}

struct ggml_v2_tensor * ggml_v2_set_i32(struct ggml_v2_tensor * tensor, int32_t value) {
    switch (tensor->type) {
        // Narrowing keeps the low bits and does not saturate: 300 is stored as 44.
        case GGML_V2_TYPE_I8:  ggml_v2_fill_rows<int8_t>(tensor, (int8_t) value); break;
        case GGML_V2_TYPE_I16: ggml_v2_fill_rows<int16_t>(tensor, (int16_t) value); break;
        case GGML_V2_TYPE_I32: ggml_v2_fill_rows<int32_t>(tensor, value); break;
        case GGML_V2_TYPE_F16: ggml_v2_fill_rows<ggml_v2_fp16_t>(tensor, GGML_V2_FP32_TO_FP16((float) value)); break;
        // Integers beyond 2^24 may be rounded: 16777217 is stored as 16777216.
        case GGML_V2_TYPE_F32: ggml_v2_fill_rows<float>(tensor, (float) value); break;
        default: GGML_V2_ASSERT(false); break;
    }
    return tensor;
}

struct ggml_v2_tensor * ggml_v2_set_f32(struct ggml_v2_tensor * tensor, float value) {
    switch (tensor->type) {
        // Truncation to 32 bits comes first, then narrowing: 300.7 becomes 300 and then 44, and
        // NaN becomes INT32_MIN, whose low byte is 0.
        case GGML_V2_TYPE_I8:  ggml_v2_fill_rows<int8_t>(tensor, (int8_t) ggml_v2_trunc_i32(value)); break;
        case GGML_V2_TYPE_I16: ggml_v2_fill_rows<int16_t>(tensor, (int16_t) ggml_v2_trunc_i32(value)); break;
        case GGML_V2_TYPE_I32: ggml_v2_fill_rows<int32_t>(tensor, ggml_v2_trunc_i32(value)); break;
        case GGML_V2_TYPE_F16: ggml_v2_fill_rows<ggml_v2_fp16_t>(tensor, GGML_V2_FP32_TO_FP16(value)); break;
        case GGML_V2_TYPE_F32: ggml_v2_fill_rows<float>(tensor, value); break;
        // Block formats end here, since a single value cannot be written without encoding its
        // whole block.
        default: GGML_V2_ASSERT(false); break;
    }
    return tensor;
}
