// Single elements by flat index, data pointers, names and plain views.

#include "ggml_v2-impl.h"

#include <immintrin.h>
#include <string.h>

// Uses the SSE conversion that cuts toward zero, so 2.9 gives 2 and -2.9 gives -2. Going through
// the intrinsic also fixes the result where a plain C++ cast is undefined: NaN and values outside
// the int32 range give -2147483648.
static inline int32_t ggml_v2_trunc_i32(float v) {
    return _mm_cvtt_ss2si(_mm_set_ss(v));
}

// The element i * nb[0] bytes after data, of type T.
template <typename T>
static inline T * ggml_v2_element(const struct ggml_v2_tensor * tensor, int i) {
    // The cast binds before the addition, so i counts elements of T, not bytes. This matches the
    // tensor's layout only because ggml_v2_check_element has required nb[0] to equal sizeof(T);
    // the higher strides play no part.
    return (T *) tensor->data + i;
}

// The flat index addresses packed elements only: checks the first stride and
// that the index lies inside the tensor.
static void ggml_v2_check_element(const struct ggml_v2_tensor * tensor, int i) {
    // Quantized types fall to the default and fail the assertion, since a value packed in a block
    // has no address of its own.
    switch (tensor->type) {
        case GGML_V2_TYPE_I8:  GGML_V2_ASSERT(tensor->nb[0] == sizeof(int8_t)); break;
        case GGML_V2_TYPE_I16: GGML_V2_ASSERT(tensor->nb[0] == sizeof(int16_t)); break;
        case GGML_V2_TYPE_I32: GGML_V2_ASSERT(tensor->nb[0] == sizeof(int32_t)); break;
        case GGML_V2_TYPE_F16: GGML_V2_ASSERT(tensor->nb[0] == sizeof(ggml_v2_fp16_t)); break;
        case GGML_V2_TYPE_F32: GGML_V2_ASSERT(tensor->nb[0] == sizeof(float)); break;
        default: GGML_V2_ASSERT(false); break;
    }
    GGML_V2_ASSERT(i >= 0 && i < ggml_v2_nelements(tensor));
}

// Integer elements widen without loss. Half values are first widened to float, and both float
// kinds then drop their fraction through ggml_v2_trunc_i32.
int32_t ggml_v2_get_i32_1d(const struct ggml_v2_tensor * tensor, int i) {
    ggml_v2_check_element(tensor, i);
    switch (tensor->type) {
        case GGML_V2_TYPE_I8:  return *ggml_v2_element<int8_t>(tensor, i);
        case GGML_V2_TYPE_I16: return *ggml_v2_element<int16_t>(tensor, i);
        case GGML_V2_TYPE_I32: return *ggml_v2_element<int32_t>(tensor, i);
        case GGML_V2_TYPE_F16: return ggml_v2_trunc_i32(GGML_V2_FP16_TO_FP32(*ggml_v2_element<ggml_v2_fp16_t>(tensor, i)));
        case GGML_V2_TYPE_F32: return ggml_v2_trunc_i32(*ggml_v2_element<float>(tensor, i));
        default: GGML_V2_ASSERT(false); return 0;
    }
}

// The tensor is const because its record stays unchanged; only the memory behind data is written.
// Narrow integer types keep the low bits without saturating, so 300 stored in an I8 tensor reads
// back as 44.
void ggml_v2_set_i32_1d(const struct ggml_v2_tensor * tensor, int i, int32_t value) {
    ggml_v2_check_element(tensor, i);
    switch (tensor->type) {
        case GGML_V2_TYPE_I8:  *ggml_v2_element<int8_t>(tensor, i) = (int8_t) value; break;
        case GGML_V2_TYPE_I16: *ggml_v2_element<int16_t>(tensor, i) = (int16_t) value; break;
        case GGML_V2_TYPE_I32: *ggml_v2_element<int32_t>(tensor, i) = value; break;
        // The value is rounded to float before it is rounded to half, and float itself holds
        // integers exactly only up to 16777216.
        case GGML_V2_TYPE_F16: *ggml_v2_element<ggml_v2_fp16_t>(tensor, i) = GGML_V2_FP32_TO_FP16((float) value); break;
        case GGML_V2_TYPE_F32: *ggml_v2_element<float>(tensor, i) = (float) value; break;
        default: GGML_V2_ASSERT(false); break;
    }
}

float ggml_v2_get_f32_1d(const struct ggml_v2_tensor * tensor, int i) {
    ggml_v2_check_element(tensor, i);
    switch (tensor->type) {
        case GGML_V2_TYPE_I8:  return (float) *ggml_v2_element<int8_t>(tensor, i);
        case GGML_V2_TYPE_I16: return (float) *ggml_v2_element<int16_t>(tensor, i);
        case GGML_V2_TYPE_I32: return (float) *ggml_v2_element<int32_t>(tensor, i);
        case GGML_V2_TYPE_F16: return GGML_V2_FP16_TO_FP32(*ggml_v2_element<ggml_v2_fp16_t>(tensor, i));
        case GGML_V2_TYPE_F32: return *ggml_v2_element<float>(tensor, i);
        default: GGML_V2_ASSERT(false); return 0.0f;
    }
}

void ggml_v2_set_f32_1d(const struct ggml_v2_tensor * tensor, int i, float value) {
    ggml_v2_check_element(tensor, i);
    switch (tensor->type) {
        // Two steps: truncation to int32, then narrowing to the low bits. For example 300.7
        // becomes 300 and is stored as 44.
        case GGML_V2_TYPE_I8:  *ggml_v2_element<int8_t>(tensor, i) = (int8_t) ggml_v2_trunc_i32(value); break;
        case GGML_V2_TYPE_I16: *ggml_v2_element<int16_t>(tensor, i) = (int16_t) ggml_v2_trunc_i32(value); break;
        case GGML_V2_TYPE_I32: *ggml_v2_element<int32_t>(tensor, i) = ggml_v2_trunc_i32(value); break;
        case GGML_V2_TYPE_F16: *ggml_v2_element<ggml_v2_fp16_t>(tensor, i) = GGML_V2_FP32_TO_FP16(value); break;
        case GGML_V2_TYPE_F32: *ggml_v2_element<float>(tensor, i) = value; break;
        default: GGML_V2_ASSERT(false); break;
    }
}

void * ggml_v2_get_data(const struct ggml_v2_tensor * tensor) {
    return tensor->data;
}

// Only a cast: neither the type is checked nor any value converted, so the result is meaningful
// for F32 data alone.
float * ggml_v2_get_data_f32(const struct ggml_v2_tensor * tensor) {
    return (float *) tensor->data;
}

// Points into the tensor record itself, so it lives as long as the tensor and shows later changes
// of the name.
char * ggml_v2_get_name(const struct ggml_v2_tensor * tensor) {
    return (char *) tensor->name;
}

void ggml_v2_set_name(struct ggml_v2_tensor * tensor, const char * name) {
    // Copies at most one byte less than the field holds. strncpy adds no terminator when the name
    // fills that limit, so the next line writes it; longer names are cut.
    strncpy(tensor->name, name, sizeof(tensor->name) - 1);
    tensor->name[sizeof(tensor->name) - 1] = '\0';
}

struct ggml_v2_tensor * ggml_v2_view_tensor(struct ggml_v2_context * ctx, const struct ggml_v2_tensor * src) {
    // Passing src->data makes the new tensor share the source's memory, so writes through either
    // one show in both.
    struct ggml_v2_tensor * result = ggml_v2_new_tensor_impl(ctx, src->type, src->n_dims, src->ne, src->data);
    if (result == NULL) {
        return NULL;
    }
    // Takes over the source's strides, so a transposed or otherwise unpacked source is seen in the
    // same layout.
    for (int i = 0; i < GGML_V2_MAX_DIMS; i++) {
        result->nb[i] = src->nb[i];
    }
    return result;
}
