// Single elements by flat index and the data pointers.

#include "ggml_v1-impl.h"

#include <immintrin.h>

// Converts with the SSE instruction, which rounds toward zero: 2.9 becomes 2 and -2.7 becomes -2.
// A NaN or a value outside the int32 range gives -2147483648, where a plain C++ cast would be
// undefined.
static inline int32_t ggml_v1_trunc_i32(float v) {
    return _mm_cvtt_ss2si(_mm_set_ss(v));
}

// The element i * nb[0] bytes after data, of type T.
template <typename T>
static inline T * ggml_v1_element(const struct ggml_v1_tensor * tensor, int i) {
    // The cast binds before the addition, so i counts elements of T and not bytes. Only the first
    // stride matters for the address; the higher strides play no part in it.
    return (T *) tensor->data + i;
}

// The flat index addresses packed elements only: checks the first stride and
// that the index lies inside the tensor.
static void ggml_v1_check_element(const struct ggml_v1_tensor * tensor, int i) {
    // T in the accessors is picked from the same type, so nb[0] == sizeof(T) is what makes their
    // pointer arithmetic land on element i. Block-quantised types have no case and end in the
    // failing default.
    switch (tensor->type) {
        case GGML_V1_TYPE_I8:  GGML_V1_ASSERT(tensor->nb[0] == sizeof(int8_t)); break;
        case GGML_V1_TYPE_I16: GGML_V1_ASSERT(tensor->nb[0] == sizeof(int16_t)); break;
        case GGML_V1_TYPE_I32: GGML_V1_ASSERT(tensor->nb[0] == sizeof(int32_t)); break;
        case GGML_V1_TYPE_F16: GGML_V1_ASSERT(tensor->nb[0] == sizeof(ggml_v1_fp16_t)); break;
        case GGML_V1_TYPE_F32: GGML_V1_ASSERT(tensor->nb[0] == sizeof(float)); break;
        default: GGML_V1_ASSERT(false); break;
    }
    // Runs after the type check, so an unsupported type is reported before a bad index.
    GGML_V1_ASSERT(i >= 0 && i < ggml_v1_nelements(tensor));
}

// Half-precision elements are widened to float first, then both float types are truncated, so a
// stored 2.9 reads as 2.
int32_t ggml_v1_get_i32_1d(const struct ggml_v1_tensor * tensor, int i) {
    ggml_v1_check_element(tensor, i);
    switch (tensor->type) {
        case GGML_V1_TYPE_I8:  return *ggml_v1_element<int8_t>(tensor, i);
        case GGML_V1_TYPE_I16: return *ggml_v1_element<int16_t>(tensor, i);
        case GGML_V1_TYPE_I32: return *ggml_v1_element<int32_t>(tensor, i);
        case GGML_V1_TYPE_F16: return ggml_v1_trunc_i32(GGML_V1_FP16_TO_FP32(*ggml_v1_element<ggml_v1_fp16_t>(tensor, i)));
        case GGML_V1_TYPE_F32: return ggml_v1_trunc_i32(*ggml_v1_element<float>(tensor, i));
        default: GGML_V1_ASSERT(false); return 0;
    }
}

// The const covers the tensor record only; the element behind data is written. The narrow integer
// types keep the low bits of value: 300 stored as I8 reads back as 44.
void ggml_v1_set_i32_1d(const struct ggml_v1_tensor * tensor, int i, int32_t value) {
    ggml_v1_check_element(tensor, i);
    switch (tensor->type) {
        case GGML_V1_TYPE_I8:  *ggml_v1_element<int8_t>(tensor, i) = (int8_t) value; break;
        case GGML_V1_TYPE_I16: *ggml_v1_element<int16_t>(tensor, i) = (int16_t) value; break;
        case GGML_V1_TYPE_I32: *ggml_v1_element<int32_t>(tensor, i) = value; break;
        case GGML_V1_TYPE_F16: *ggml_v1_element<ggml_v1_fp16_t>(tensor, i) = GGML_V1_FP32_TO_FP16((float) value); break;
        case GGML_V1_TYPE_F32: *ggml_v1_element<float>(tensor, i) = (float) value; break;
        // The check above has already refused these types, so this case only completes the switch.
        default: GGML_V1_ASSERT(false); break;
    }
}

// I32 elements beyond 2^24 can lose their low bits here: 16777217 comes back as 16777216.
float ggml_v1_get_f32_1d(const struct ggml_v1_tensor * tensor, int i) {
    ggml_v1_check_element(tensor, i);
    switch (tensor->type) {
        case GGML_V1_TYPE_I8:  return (float) *ggml_v1_element<int8_t>(tensor, i);
        case GGML_V1_TYPE_I16: return (float) *ggml_v1_element<int16_t>(tensor, i);
        case GGML_V1_TYPE_I32: return (float) *ggml_v1_element<int32_t>(tensor, i);
        case GGML_V1_TYPE_F16: return GGML_V1_FP16_TO_FP32(*ggml_v1_element<ggml_v1_fp16_t>(tensor, i));
        case GGML_V1_TYPE_F32: return *ggml_v1_element<float>(tensor, i);
        default: GGML_V1_ASSERT(false); return 0.0f;
    }
}

void ggml_v1_set_f32_1d(const struct ggml_v1_tensor * tensor, int i, float value) {
    ggml_v1_check_element(tensor, i);
    switch (tensor->type) {
        // Two steps for the integer types: truncation to int32, then narrowing to the low bits.
        // For I8, 300.7 becomes 300 and then 44.
        case GGML_V1_TYPE_I8:  *ggml_v1_element<int8_t>(tensor, i) = (int8_t) ggml_v1_trunc_i32(value); break;
        case GGML_V1_TYPE_I16: *ggml_v1_element<int16_t>(tensor, i) = (int16_t) ggml_v1_trunc_i32(value); break;
        case GGML_V1_TYPE_I32: *ggml_v1_element<int32_t>(tensor, i) = ggml_v1_trunc_i32(value); break;
        case GGML_V1_TYPE_F16: *ggml_v1_element<ggml_v1_fp16_t>(tensor, i) = GGML_V1_FP32_TO_FP16(value); break;
        case GGML_V1_TYPE_F32: *ggml_v1_element<float>(tensor, i) = value; break;
        default: GGML_V1_ASSERT(false); break;
    }
}

void * ggml_v1_get_data(const struct ggml_v1_tensor * tensor) {
    return tensor->data;
}

// The type isn't checked: the caller must know that the elements are F32, since data of another
// type would be reinterpreted and not converted.
float * ggml_v1_get_data_f32(const struct ggml_v1_tensor * tensor) {
    return (float *) tensor->data;
}
