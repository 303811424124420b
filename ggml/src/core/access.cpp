// Element access from outside the executor: fills, one-element constants and
// single elements read or written with conversion to the element type.
// Only the plain types (I8, I16, I32, F16, F32) are handled.

#include "ggml-impl.h"

#include <math.h>
#include <string.h>

// Truncation toward zero with the out-of-range cases pinned down: a float
// that does not fit int32 (or NaN) would otherwise be undefined behaviour.
static int32_t ggml_f32_to_i32_trunc(float v) {
    if (isnan(v)) {
        return 0;
    }
    // The bound is 2^31, which a float holds exactly. INT32_MAX itself has no float form and would
    // round up to this value. In between the cast cuts the fraction: 2.9 gives 2 and -2.9 gives
    // -2.
    if (v >= 2147483648.0f) {
        return INT32_MAX;
    }
    if (v <= -2147483648.0f) {
        return INT32_MIN;
    }
    return (int32_t) v;
}

// Narrow integer types keep the low bits, as a two's complement store would.
static int8_t  ggml_i32_to_i8(int32_t v)  { return (int8_t) (uint8_t) (uint32_t) v; }
// Going through the unsigned types makes the cut well defined. For example 40000 is stored as
// -25536 in 16 bits, and in the 8-bit version above 300 becomes 44 and 200 becomes -56.
static int16_t ggml_i32_to_i16(int32_t v) { return (int16_t) (uint16_t) (uint32_t) v; }

// One element converted to the tensor's type, ready to be stored.
union ggml_element {
    // All members start at the same address, so copying the first ggml_type_size bytes of the
    // union stores whichever member was set.
    int8_t      i8;
    int16_t     i16;
    int32_t     i32;
    ggml_fp16_t f16;
    float       f32;
};

// Converts once, so that a fill can repeat the same bytes for every element. An unsupported type
// is fatal.
static union ggml_element ggml_element_from_i32(enum ggml_type type, int32_t value) {
    union ggml_element e;
    // Clears the bytes that the chosen member does not cover, so the whole union has a defined
    // value.
    memset(&e, 0, sizeof(e));
    switch (type) {
        case GGML_TYPE_I8:  e.i8  = ggml_i32_to_i8(value); break;
        case GGML_TYPE_I16: e.i16 = ggml_i32_to_i16(value); break;
        case GGML_TYPE_I32: e.i32 = value; break;
        case GGML_TYPE_F16: e.f16 = GGML_FP32_TO_FP16((float) value); break;
        case GGML_TYPE_F32: e.f32 = (float) value; break;
        default: GGML_ASSERT(false);
    }
    return e;
}

static union ggml_element ggml_element_from_f32(enum ggml_type type, float value) {
    union ggml_element e;
    memset(&e, 0, sizeof(e));
    switch (type) {
        // The conversion has two steps: saturate to 32 bits, then keep the low bits. So 300.7
        // becomes 300 and then 44, and 1e10 becomes INT32_MAX and then -1. The narrow types wrap,
        // they do not saturate.
        case GGML_TYPE_I8:  e.i8  = ggml_i32_to_i8(ggml_f32_to_i32_trunc(value)); break;
        case GGML_TYPE_I16: e.i16 = ggml_i32_to_i16(ggml_f32_to_i32_trunc(value)); break;
        case GGML_TYPE_I32: e.i32 = ggml_f32_to_i32_trunc(value); break;
        case GGML_TYPE_F16: e.f16 = GGML_FP32_TO_FP16(value); break;
        case GGML_TYPE_F32: e.f32 = value; break;
        default: GGML_ASSERT(false);
    }
    return e;
}

// Reads in the tensor's type and converts to int32. The integer types widen without loss; the
// float types lose their fraction and saturate, and NaN reads as 0.
static int32_t ggml_element_get_i32(enum ggml_type type, const void * p) {
    switch (type) {
        case GGML_TYPE_I8:  return *(const int8_t *) p;
        case GGML_TYPE_I16: return *(const int16_t *) p;
        case GGML_TYPE_I32: return *(const int32_t *) p;
        case GGML_TYPE_F16: return ggml_f32_to_i32_trunc(GGML_FP16_TO_FP32(*(const ggml_fp16_t *) p));
        case GGML_TYPE_F32: return ggml_f32_to_i32_trunc(*(const float *) p);
        default: GGML_ASSERT(false);
    }
    return 0;
}

static float ggml_element_get_f32(enum ggml_type type, const void * p) {
    switch (type) {
        case GGML_TYPE_I8:  return (float) *(const int8_t *) p;
        case GGML_TYPE_I16: return (float) *(const int16_t *) p;
        // A float has 24 significant bits, so large values are rounded: 16777217 reads back as
        // 16777216. Use the i32 getters where the exact value matters.
        case GGML_TYPE_I32: return (float) *(const int32_t *) p;
        case GGML_TYPE_F16: return GGML_FP16_TO_FP32(*(const ggml_fp16_t *) p);
        case GGML_TYPE_F32: return *(const float *) p;
        default: GGML_ASSERT(false);
    }
    return 0.0f;
}

// ---------------------------------------------------------------------------
// Whole tensors

struct ggml_tensor * ggml_set_zero(struct ggml_tensor * tensor) {
    // A tensor without data, as in a no_alloc context, is returned unchanged. Zero bytes mean the
    // value zero in all the plain types, so no conversion is needed.
    if (tensor->data != NULL) {
        memset(tensor->data, 0, ggml_nbytes(tensor));
    }
    return tensor;
}

// Walks all four strides, so a permuted or strided view is written exactly at
// its own elements and never outside its data.
static void ggml_fill(struct ggml_tensor * tensor, union ggml_element e) {
    // Tensors that are not placed are skipped silently. The type has already been checked by then,
    // since the callers convert the value before calling.
    if (tensor->data == NULL) {
        return;
    }
    const size_t esize = ggml_type_size(tensor->type);
    for (int64_t i3 = 0; i3 < tensor->ne[3]; i3++) {
        for (int64_t i2 = 0; i2 < tensor->ne[2]; i2++) {
            for (int64_t i1 = 0; i1 < tensor->ne[1]; i1++) {
                // Start of one row. The strides are in bytes, hence the char pointer.
                char * row = (char *) tensor->data + i1*tensor->nb[1] + i2*tensor->nb[2] + i3*tensor->nb[3];
                for (int64_t i0 = 0; i0 < tensor->ne[0]; i0++) {
                    // Steps by nb[0] rather than by the element size, because the two differ when
                    // the first dimension has been permuted.
                    memcpy(row + i0*tensor->nb[0], &e, esize);
                }
            }
        }
    }
}

struct ggml_tensor * ggml_set_i32(struct ggml_tensor * tensor, int32_t value) {
    // Returns its argument, so that the call can be chained onto the creation of a tensor.
    ggml_fill(tensor, ggml_element_from_i32(tensor->type, value));
    return tensor;
}

struct ggml_tensor * ggml_set_f32(struct ggml_tensor * tensor, float value) {
    ggml_fill(tensor, ggml_element_from_f32(tensor->type, value));
    return tensor;
}

// ---------------------------------------------------------------------------
// One-element constants

// The constant must own data even in a measuring (no_alloc) or scratch context.
static struct ggml_tensor * ggml_new_scalar(struct ggml_context * ctx, enum ggml_type type) {
    // The old settings are parked in the context itself, which has one place for them, so this
    // sequence cannot be nested.
    ctx->no_alloc_save = ctx->no_alloc;
    ctx->no_alloc = false;
    ctx->scratch_save = ctx->scratch;
    // Without a scratch area the tensor's data comes from the context's own memory, and so is not
    // overwritten when the scratch area is reused.
    ctx->scratch.data = NULL;

    struct ggml_tensor * result = ggml_new_tensor_1d(ctx, type, 1);

    // Restored before the result is looked at, so the context is back in its former mode even when
    // no tensor could be created.
    ctx->no_alloc = ctx->no_alloc_save;
    ctx->scratch = ctx->scratch_save;
    return result;
}

struct ggml_tensor * ggml_new_i32(struct ggml_context * ctx, int32_t value) {
    struct ggml_tensor * result = ggml_new_scalar(ctx, GGML_TYPE_I32);
    // The value is written at once, as the tensor has its data already. NULL from a failed
    // creation is passed on.
    return result != NULL ? ggml_set_i32(result, value) : NULL;
}

struct ggml_tensor * ggml_new_f32(struct ggml_context * ctx, float value) {
    struct ggml_tensor * result = ggml_new_scalar(ctx, GGML_TYPE_F32);
    return result != NULL ? ggml_set_f32(result, value) : NULL;
}

// ---------------------------------------------------------------------------
// Single elements

void ggml_unravel_index(const struct ggml_tensor * tensor, int64_t i, int64_t * i0, int64_t * i1, int64_t * i2, int64_t * i3) {
    const int64_t ne0 = tensor->ne[0];
    const int64_t ne1 = tensor->ne[1];
    const int64_t ne2 = tensor->ne[2];
    // an empty tensor has no element to find, and would divide by zero
    GGML_ASSERT(ne0 > 0 && ne1 > 0 && ne2 > 0);

    // Dimension 0 runs fastest. For sizes 2, 3, 4, 1 and i = 17: i3 = 17/24 = 0, i2 = 17/6 = 2, i1
    // = (17 - 12)/2 = 2 and i0 = 17 - 12 - 4 = 1. Back again: 1 + 2*2 + 2*6 = 17.
    const int64_t i3_ = i / (ne2*ne1*ne0);
    const int64_t i2_ = (i - i3_*ne2*ne1*ne0) / (ne1*ne0);
    const int64_t i1_ = (i - i3_*ne2*ne1*ne0 - i2_*ne1*ne0) / ne0;
    const int64_t i0_ = (i - i3_*ne2*ne1*ne0 - i2_*ne1*ne0 - i1_*ne0);

    // Callers may pass NULL for the coordinates they do not need.
    if (i0) { *i0 = i0_; }
    if (i1) { *i1 = i1_; }
    if (i2) { *i2 = i2_; }
    if (i3) { *i3 = i3_; }
}

static void * ggml_element_ptr(const struct ggml_tensor * tensor, int i0, int i1, int i2, int i3) {
    // Each index is checked against its own dimension. A check of the final address alone would
    // let an index run over into the next row.
    GGML_ASSERT(i0 >= 0 && i0 < tensor->ne[0] && i1 >= 0 && i1 < tensor->ne[1] &&
                i2 >= 0 && i2 < tensor->ne[2] && i3 >= 0 && i3 < tensor->ne[3]);
    GGML_ASSERT(tensor->data != NULL);
    // Uses byte strides only, so it works for any layout, including permuted views.
    return (char *) tensor->data + i0*tensor->nb[0] + i1*tensor->nb[1] + i2*tensor->nb[2] + i3*tensor->nb[3];
}

// Contiguous tensors are addressed directly; the stride check states the
// assumption for the element type at hand.
static void * ggml_element_ptr_1d(const struct ggml_tensor * tensor, int i) {
    // The index is checked against the element count, which also refuses every access to an empty
    // tensor.
    GGML_ASSERT(i >= 0 && i < ggml_nelements(tensor));
    GGML_ASSERT(tensor->data != NULL);
    switch (tensor->type) {
        case GGML_TYPE_I8:  GGML_ASSERT(tensor->nb[0] == sizeof(int8_t)); break;
        case GGML_TYPE_I16: GGML_ASSERT(tensor->nb[0] == sizeof(int16_t)); break;
        case GGML_TYPE_I32: GGML_ASSERT(tensor->nb[0] == sizeof(int32_t)); break;
        case GGML_TYPE_F16: GGML_ASSERT(tensor->nb[0] == sizeof(ggml_fp16_t)); break;
        case GGML_TYPE_F32: GGML_ASSERT(tensor->nb[0] == sizeof(float)); break;
        default: GGML_ASSERT(false);
    }
    // The index is widened before the multiplication, so the byte offset of a large tensor does
    // not overflow an int.
    return (char *) tensor->data + (size_t) i * tensor->nb[0];
}

// Element i of a non-contiguous tensor, in its logical order.
static void * ggml_element_ptr_flat(const struct ggml_tensor * tensor, int i) {
    GGML_ASSERT(i >= 0 && i < ggml_nelements(tensor));
    // The logical order follows ne, not memory. In a transposed tensor, element 1 is the next one
    // along dimension 0, even though its bytes lie a whole row further on.
    int64_t id[4];
    ggml_unravel_index(tensor, i, &id[0], &id[1], &id[2], &id[3]);
    // The casts lose nothing: i is an int, and no coordinate can be larger than i.
    return ggml_element_ptr(tensor, (int) id[0], (int) id[1], (int) id[2], (int) id[3]);
}

static void * ggml_element_at(const struct ggml_tensor * tensor, int i) {
    // Both branches number the elements in the same way; the first one just skips the divisions.
    return ggml_is_contiguous(tensor) ? ggml_element_ptr_1d(tensor, i) : ggml_element_ptr_flat(tensor, i);
}

// The type is refused before any address is formed.
static void ggml_check_access_type(enum ggml_type type) {
    switch (type) {
        case GGML_TYPE_I8:
        case GGML_TYPE_I16:
        case GGML_TYPE_I32:
        case GGML_TYPE_F16:
        case GGML_TYPE_F32:
            return;
        default:
            GGML_ASSERT(false);
    }
}

static void ggml_store(const struct ggml_tensor * tensor, void * p, union ggml_element e) {
    // Copies only the element's own width, so the neighbouring elements stay untouched.
    memcpy(p, &e, ggml_type_size(tensor->type));
}

int32_t ggml_get_i32_1d(const struct ggml_tensor * tensor, int i) {
    ggml_check_access_type(tensor->type);
    // The same pattern serves all the accessors below: check the type, find the address, then
    // convert. The _1d forms take a flat logical index, the _nd forms one index per dimension.
    return ggml_element_get_i32(tensor->type, ggml_element_at(tensor, i));
}

// The tensor is const because its record does not change; the element it points to does.
void ggml_set_i32_1d(const struct ggml_tensor * tensor, int i, int32_t value) {
    ggml_check_access_type(tensor->type);
    ggml_store(tensor, ggml_element_at(tensor, i), ggml_element_from_i32(tensor->type, value));
}

int32_t ggml_get_i32_nd(const struct ggml_tensor * tensor, int i0, int i1, int i2, int i3) {
    ggml_check_access_type(tensor->type);
    return ggml_element_get_i32(tensor->type, ggml_element_ptr(tensor, i0, i1, i2, i3));
}

void ggml_set_i32_nd(const struct ggml_tensor * tensor, int i0, int i1, int i2, int i3, int32_t value) {
    ggml_check_access_type(tensor->type);
    // Nothing is written unless both the indices and the type have passed their checks.
    ggml_store(tensor, ggml_element_ptr(tensor, i0, i1, i2, i3), ggml_element_from_i32(tensor->type, value));
}

float ggml_get_f32_1d(const struct ggml_tensor * tensor, int i) {
    ggml_check_access_type(tensor->type);
    return ggml_element_get_f32(tensor->type, ggml_element_at(tensor, i));
}

void ggml_set_f32_1d(const struct ggml_tensor * tensor, int i, float value) {
    ggml_check_access_type(tensor->type);
    // Integer tensors accept a float here and keep its truncated value, so writing 2.9 to an I32
    // tensor and reading it back gives 2.
    ggml_store(tensor, ggml_element_at(tensor, i), ggml_element_from_f32(tensor->type, value));
}

float ggml_get_f32_nd(const struct ggml_tensor * tensor, int i0, int i1, int i2, int i3) {
    ggml_check_access_type(tensor->type);
    return ggml_element_get_f32(tensor->type, ggml_element_ptr(tensor, i0, i1, i2, i3));
}

void ggml_set_f32_nd(const struct ggml_tensor * tensor, int i0, int i1, int i2, int i3, float value) {
    ggml_check_access_type(tensor->type);
    ggml_store(tensor, ggml_element_ptr(tensor, i0, i1, i2, i3), ggml_element_from_f32(tensor->type, value));
}
