// The 32-value formats q4_0, q4_1, q5_0, q5_1, q8_0 and q8_1: quantizers and
// dequantizers, each SIMD form beside its plain scalar form.
//
// Every float operation is rounded on its own in the order written (the build
// never contracts a*b+c): the stored bytes are a file format and depend on it.

#include "quants-impl.h"

#include <math.h>

// ---------------------------------------------------------------------------
// Block scans shared by the quantizers

// The signed value of largest magnitude; the first of equal magnitudes wins.
static inline float quants_signed_max(const float * x, int n) {
    // Starting from zero with a strict comparison keeps the first of equal magnitudes (-3 before 3
    // gives -3), skips NaN, and returns 0 for an all-zero block.
    float amax = 0.0f;
    float max  = 0.0f;
    for (int j = 0; j < n; j++) {
        const float v = x[j];
        if (amax < fabsf(v)) {
            amax = fabsf(v);
            max  = v;
        }
    }
    return max;
}

// Smallest and largest value of a block, used for the formats that store an offset. NaN fails both
// comparisons and is ignored.
static inline void quants_range(const float * x, int n, float * pmin, float * pmax) {
    // Starts at the opposite ends of the float range, so the first ordinary value sets both
    // bounds; this is why the two tests are independent and not joined by else.
    float min = 3.4028235e38f;
    float max = -3.4028235e38f;
    for (int j = 0; j < n; j++) {
        const float v = x[j];
        if (v < min) min = v;
        if (v > max) max = v;
    }
    *pmin = min;
    *pmax = max;
}

// Largest magnitude without its sign, for the symmetric 8-bit formats, where 127 and -127 are
// equally reachable.
static inline float quants_abs_max(const float * x, int n) {
    float amax = 0.0f;
    for (int j = 0; j < n; j++) {
        const float av = fabsf(x[j]);
        if (av > amax) amax = av;
    }
    return amax;
}

// Only an upper limit: the quantizers below shift their values so that the codes start at 0.
static inline int8_t quants_min_i8(int8_t a, int8_t b) { return a < b ? a : b; }

// ---------------------------------------------------------------------------
// Reference quantizers

void quantize_row_q4_0_reference(const float * x, block_q4_0 * y, int k) {
    // Whole blocks only; values past the last multiple of QK4_0 are not written.
    const int nb = k / QK4_0;
    for (int i = 0; i < nb; i++) {
        const float * xb = x + i * QK4_0;
        const float max = quants_signed_max(xb, QK4_0);
        // The extreme lands exactly on code 0; its opposite would reach 16.
        const float d  = max / -8.0f;
        // An all-zero block has no scale. The multiplier 0 then gives every value code 8, which
        // decodes to 0.
        const float id = d != 0.0f ? 1.0f / d : 0.0f;
        // The stored scale is rounded to half precision, but the codes below are computed with the
        // full-precision one.
        y[i].d = GGML_FP32_TO_FP16(d);
        for (int j = 0; j < QK4_0 / 2; j++) {
            // Adding 8.5 shifts the range to start at 0 and rounds to nearest once the fraction is
            // dropped. With extreme -8 the scale is 1: -8 gives 0.5 and code 0, while 8 gives 16.5
            // and is held at 15.
            const uint8_t c0 = (uint8_t) quants_min_i8(15, quants_trunc_i8(xb[j] * id + 8.5f));
            const uint8_t c1 = (uint8_t) quants_min_i8(15, quants_trunc_i8(xb[j + QK4_0 / 2] * id + 8.5f));
            // Value j goes to the low nibble and value j + 16 to the high one, the layout
            // quants_nibble reads back.
            y[i].qs[j] = (uint8_t) (c0 | (c1 << 4));
        }
    }
}

// Stores a minimum beside the scale, so codes 0 to 15 span the block's own range and no code is
// spent on values outside it.
void quantize_row_q4_1_reference(const float * x, block_q4_1 * y, int k) {
    const int nb = k / QK4_1;
    for (int i = 0; i < nb; i++) {
        const float * xb = x + i * QK4_1;
        float min, max;
        quants_range(xb, QK4_1, &min, &max);
        const float d  = (max - min) / 15.0f;
        // A constant block has zero range; every code becomes 0 and the value is carried by the
        // stored minimum alone.
        const float id = d != 0.0f ? 1.0f / d : 0.0f;
        y[i].d = GGML_FP32_TO_FP16(d);
        y[i].m = GGML_FP32_TO_FP16(min);
        for (int j = 0; j < QK4_1 / 2; j++) {
            // For a range of -1 to 2 the scale is 0.2, so 1.0 becomes 2 * 5 + 0.5 = 10.5 and code
            // 10, which decodes to 10 * 0.2 - 1 = 1.
            const uint8_t c0 = (uint8_t) quants_min_i8(15, quants_trunc_i8((xb[j] - min) * id + 0.5f));
            const uint8_t c1 = (uint8_t) quants_min_i8(15, quants_trunc_i8((xb[j + QK4_1 / 2] - min) * id + 0.5f));
            y[i].qs[j] = (uint8_t) (c0 | (c1 << 4));
        }
    }
}

// Same scheme as q4_0 with codes 0 to 31 and zero at 16. The fifth bit does not fit in a nibble
// and is gathered in a separate 32-bit word.
void quantize_row_q5_0_reference(const float * x, block_q5_0 * y, int k) {
    const int nb = k / QK5_0;
    for (int i = 0; i < nb; i++) {
        const float * xb = x + i * QK5_0;
        const float max = quants_signed_max(xb, QK5_0);
        const float d  = max / -16.0f;
        const float id = d != 0.0f ? 1.0f / d : 0.0f;
        y[i].d = GGML_FP32_TO_FP16(d);
        uint32_t qh = 0;
        for (int j = 0; j < QK5_0 / 2; j++) {
            // With extreme -16 the scale is 1: -16 gives code 0, and 16 would give 32, which needs
            // a sixth bit, so it is held at 31.
            const uint8_t c0 = (uint8_t) quants_min_i8(31, quants_trunc_i8(xb[j] * id + 16.5f));
            const uint8_t c1 = (uint8_t) quants_min_i8(31, quants_trunc_i8(xb[j + QK5_0 / 2] * id + 16.5f));
            y[i].qs[j] = (uint8_t) ((c0 & 0x0F) | ((c1 & 0x0F) << 4));
            // Bit j of qh belongs to value j, and bit j + 16 to its partner in the high nibble.
            // Code 21 (0x15) leaves 5 in the nibble and sets its bit here.
            qh |= ((uint32_t) (c0 & 0x10) >> 4) << j;
            qh |= ((uint32_t) (c1 & 0x10) >> 4) << (j + QK5_0 / 2);
        }
        quants_store_u32(y[i].qh, qh);
    }
}

// Offset form with 31 steps between minimum and maximum; the bits are packed as in q5_0.
void quantize_row_q5_1_reference(const float * x, block_q5_1 * y, int k) {
    const int nb = k / QK5_1;
    for (int i = 0; i < nb; i++) {
        const float * xb = x + i * QK5_1;
        float min, max;
        quants_range(xb, QK5_1, &min, &max);
        const float d  = (max - min) / 31.0f;
        const float id = d != 0.0f ? 1.0f / d : 0.0f;
        y[i].d = GGML_FP32_TO_FP16(d);
        y[i].m = GGML_FP32_TO_FP16(min);
        uint32_t qh = 0;
        for (int j = 0; j < QK5_1 / 2; j++) {
            // No clamp: (x - min) * id + 0.5 stays below 32.
            const uint8_t c0 = (uint8_t) quants_trunc_i8((xb[j] - min) * id + 0.5f);
            const uint8_t c1 = (uint8_t) quants_trunc_i8((xb[j + QK5_1 / 2] - min) * id + 0.5f);
            y[i].qs[j] = (uint8_t) ((c0 & 0x0F) | ((c1 & 0x0F) << 4));
            qh |= ((uint32_t) (c0 & 0x10) >> 4) << j;
            qh |= ((uint32_t) (c1 & 0x10) >> 4) << (j + QK5_1 / 2);
        }
        quants_store_u32(y[i].qh, qh);
    }
}

void quantize_row_q8_0_reference(const float * x, block_q8_0 * y, int k) {
    const int nb = k / QK8_0;
    for (int i = 0; i < nb; i++) {
        const float * xb = x + i * QK8_0;
        const float amax = quants_abs_max(xb, QK8_0);
        // Dividing by 127 keeps the codes symmetric, so the extreme of either sign maps to 127 or
        // -127.
        const float d  = amax / 127.0f;
        const float id = d != 0.0f ? 1.0f / d : 0.0f;
        y[i].d = GGML_FP32_TO_FP16(d);
        for (int j = 0; j < QK8_0; j++) {
            // roundf rounds halves away from zero; the fast form does not.
            y[i].qs[j] = quants_trunc_i8(roundf(xb[j] * id));
        }
    }
}

// Adds to q8_0 the scaled sum of the codes, and keeps the scale as a full float instead of half
// precision.
void quantize_row_q8_1_reference(const float * x, block_q8_1_cpu * y, int k) {
    const int nb = k / QK8_1;
    for (int i = 0; i < nb; i++) {
        const float * xb = x + i * QK8_1;
        const float amax = quants_abs_max(xb, QK8_1);
        const float d  = amax / 127.0f;
        const float id = d != 0.0f ? 1.0f / d : 0.0f;
        y[i].d = d;
        int sum = 0;
        for (int j = 0; j < QK8_1; j++) {
            y[i].qs[j] = quants_trunc_i8(roundf(xb[j] * id));
            sum += y[i].qs[j];
        }
        // Approximates the sum of the block's values: codes adding up to 100 at scale 0.5 give 50.
        // The integer sum is at most 4096 in magnitude and so converts to float exactly.
        y[i].s = (float) sum * d;
    }
}

// ---------------------------------------------------------------------------
// Fast quantizers

void quantize_row_q4_0(const float * x, void * y, int k) { quantize_row_q4_0_reference(x, (block_q4_0 *) y, k); }
// The 4- and 5-bit formats have no separate fast form here, so these entry points write the same
// bytes as the reference.
void quantize_row_q4_1(const float * x, void * y, int k) { quantize_row_q4_1_reference(x, (block_q4_1 *) y, k); }
void quantize_row_q5_0(const float * x, void * y, int k) { quantize_row_q5_0_reference(x, (block_q5_0 *) y, k); }
void quantize_row_q5_1(const float * x, void * y, int k) { quantize_row_q5_1_reference(x, (block_q5_1 *) y, k); }

// What one lane of the SIMD form does to a scaled value: round to nearest even,
// convert to int32 (0x80000000 when out of range or NaN), then saturate.
static inline int32_t quants_cvt_nearest_i32(float v) {
    const float r = nearbyintf(v);
    // The upper bound is strict because 2147483647 has no float representation; the nearest float
    // is 2147483648, already out of range. Writing the test as a negation also catches NaN.
    if (!(r >= -2147483648.0f && r < 2147483648.0f)) {
        return INT32_MIN;
    }
    return (int32_t) r;
}

// Narrows in two stages, as the two pack instructions do: 200 becomes 127 and -300 becomes -128.
static inline int8_t quants_saturate_i8(int32_t v) {
    const int32_t v16 = v < -32768 ? -32768 : (v > 32767 ? 32767 : v);
    return (int8_t) (v16 < -128 ? -128 : (v16 > 127 ? 127 : v16));
}

// Scalar statement of the fast q8 form: multiplier 127/amax (not 1/d), ties
// to even; returns the wrapped sum of the 32-bit codes before narrowing.
static inline uint32_t quants_q8_fast_block(const float * xb, int8_t * qs, float amax) {
    // Dividing once rounds once, whereas 1/d would inherit the rounding of d. The last bit can
    // differ from the reference multiplier, and with it a code near a tie.
    const float id = amax != 0.0f ? 127.0f / amax : 0.0f;
    uint32_t sum = 0;
    for (int j = 0; j < 32; j++) {
        const int32_t v = quants_cvt_nearest_i32(xb[j] * id);
        // Summed as unsigned so that extreme codes wrap as the SIMD lanes do, without signed
        // overflow.
        sum += (uint32_t) v;
        qs[j] = quants_saturate_i8(v);
    }
    return sum;
}

// Plain counterpart of quantize_row_q8_0. Its bytes can differ from the reference form: at amax
// 127 a value of 2.5 becomes 2 here and 3 there.
void quantize_row_q8_0_scalar(const float * x, block_q8_0 * y, int k) {
    const int nb = k / QK8_0;
    for (int i = 0; i < nb; i++) {
        const float * xb = x + i * QK8_0;
        const float amax = quants_abs_max(xb, QK8_0);
        y[i].d = GGML_FP32_TO_FP16(amax / 127.0f);
        quants_q8_fast_block(xb, y[i].qs, amax);
    }
}

void quantize_row_q8_1_scalar(const float * x, block_q8_1_cpu * y, int k) {
    const int nb = k / QK8_1;
    for (int i = 0; i < nb; i++) {
        const float * xb = x + i * QK8_1;
        const float amax = quants_abs_max(xb, QK8_1);
        const float d = amax / 127.0f;
        y[i].d = d;
        // Reinterprets the wrapped sum as signed, matching the int32 that the SIMD sum returns.
        const int32_t sum = (int32_t) quants_q8_fast_block(xb, y[i].qs, amax);
        y[i].s = (float) sum * d;
    }
}

// Folds eight lanes to one by halving: upper against lower four, then pairs, then the last two.
static inline float quants_hmax_ps(__m256 v) {
    __m128 m = _mm_max_ps(_mm256_extractf128_ps(v, 1), _mm256_castps256_ps128(v));
    m = _mm_max_ps(m, _mm_movehl_ps(m, m));
    m = _mm_max_ss(m, _mm_movehdup_ps(m));
    return _mm_cvtss_f32(m);
}

static inline int32_t quants_hsum_epi32(__m256i v) {
    __m128i s = _mm_add_epi32(_mm256_extracti128_si256(v, 1), _mm256_castsi256_si128(v));
    // Swaps the 64-bit halves and adds; the next line does the same with neighbouring lanes, after
    // which each lane holds the full sum.
    s = _mm_add_epi32(s, _mm_shuffle_epi32(s, _MM_SHUFFLE(1, 0, 3, 2)));
    s = _mm_add_epi32(s, _mm_shuffle_epi32(s, _MM_SHUFFLE(2, 3, 0, 1)));
    return _mm_cvtsi128_si32(s);
}

// One block of 32 floats: writes the 32 codes and returns amax; *sum gets the
// sum of the 32-bit codes before narrowing.
static inline float quants_q8_fast_block_avx2(const float * xb, int8_t * qs, int32_t * sum) {
    __m256 v0 = _mm256_loadu_ps(xb);
    __m256 v1 = _mm256_loadu_ps(xb + 8);
    __m256 v2 = _mm256_loadu_ps(xb + 16);
    __m256 v3 = _mm256_loadu_ps(xb + 24);

    // Negative zero has only the sign bit set, so and-not with it yields the absolute value.
    const __m256 sign = _mm256_set1_ps(-0.0f);
    __m256 amaxv = _mm256_andnot_ps(sign, v0);
    amaxv = _mm256_max_ps(amaxv, _mm256_andnot_ps(sign, v1));
    amaxv = _mm256_max_ps(amaxv, _mm256_andnot_ps(sign, v2));
    amaxv = _mm256_max_ps(amaxv, _mm256_andnot_ps(sign, v3));
    const float amax = quants_hmax_ps(amaxv);

    const __m256 mul = _mm256_set1_ps(amax != 0.0f ? 127.0f / amax : 0.0f);
    // The rounding mode is given explicitly, so the later conversion receives whole numbers and
    // its own rounding mode has no effect on them.
    v0 = _mm256_round_ps(_mm256_mul_ps(v0, mul), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    v1 = _mm256_round_ps(_mm256_mul_ps(v1, mul), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    v2 = _mm256_round_ps(_mm256_mul_ps(v2, mul), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    v3 = _mm256_round_ps(_mm256_mul_ps(v3, mul), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);

    __m256i i0 = _mm256_cvtps_epi32(v0);
    __m256i i1 = _mm256_cvtps_epi32(v1);
    __m256i i2 = _mm256_cvtps_epi32(v2);
    __m256i i3 = _mm256_cvtps_epi32(v3);

    // The q8_0 caller passes NULL, as that format stores no sum. It must be taken before the
    // packs, which reuse these registers.
    if (sum) {
        *sum = quants_hsum_epi32(_mm256_add_epi32(_mm256_add_epi32(i0, i1), _mm256_add_epi32(i2, i3)));
    }

    // The packs work within 128-bit halves; the permutation restores value order.
    i0 = _mm256_packs_epi32(i0, i1);
    i2 = _mm256_packs_epi32(i2, i3);
    // At this point the groups of four codes begin at values 0, 8, 16, 24, 4, 12, 20, 28. Taking
    // them in the order 0, 4, 1, 5, 2, 6, 3, 7 puts them back in sequence.
    i0 = _mm256_packs_epi16(i0, i2);
    i0 = _mm256_permutevar8x32_epi32(i0, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
    _mm256_storeu_si256((__m256i *) qs, i0);
    return amax;
}

// The block helper finds amax and writes the codes in one pass, leaving only the half-precision
// scale to store.
void quantize_row_q8_0(const float * x, void * vy, int k) {
    block_q8_0 * y = (block_q8_0 *) vy;
    const int nb = k / QK8_0;
    for (int i = 0; i < nb; i++) {
        const float amax = quants_q8_fast_block_avx2(x + i * QK8_0, y[i].qs, NULL);
        y[i].d = GGML_FP32_TO_FP16(amax / 127.0f);
    }
}

void quantize_row_q8_1(const float * x, void * vy, int k) {
    block_q8_1_cpu * y = (block_q8_1_cpu *) vy;
    const int nb = k / QK8_1;
    for (int i = 0; i < nb; i++) {
        int32_t sum = 0;
        const float amax = quants_q8_fast_block_avx2(x + i * QK8_1, y[i].qs, &sum);
        const float d = amax / 127.0f;
        y[i].d = d;
        // Uses the full-precision d that was stored, so s and the codes share one scale.
        y[i].s = (float) sum * d;
    }
}

// ---------------------------------------------------------------------------
// Dequantizers: scalar forms

// Nibble code of value j: low nibble of qs[j] for j < 16, high of qs[j - 16].
static inline int quants_nibble(const uint8_t * qs, int j) {
    return j < 16 ? (qs[j] & 0x0F) : (qs[j - 16] >> 4);
}

void dequantize_row_q4_0_scalar(const block_q4_0 * x, float * y, int k) {
    const int nb = k / QK4_0;
    for (int i = 0; i < nb; i++) {
        const float d = GGML_FP16_TO_FP32(x[i].d);
        for (int j = 0; j < QK4_0; j++) {
            // Undoes the shift of 8. An extreme of 4 was stored with scale -0.5 and code 0, and (0
            // - 8) * -0.5 gives 4 again.
            y[i * QK4_0 + j] = (float) (quants_nibble(x[i].qs, j) - 8) * d;
        }
    }
}

void dequantize_row_q4_1_scalar(const block_q4_1 * x, float * y, int k) {
    const int nb = k / QK4_1;
    for (int i = 0; i < nb; i++) {
        const float d = GGML_FP16_TO_FP32(x[i].d);
        const float m = GGML_FP16_TO_FP32(x[i].m);
        for (int j = 0; j < QK4_1; j++) {
            // No shift is needed, since code 0 stands for the stored minimum m.
            y[i * QK4_1 + j] = (float) quants_nibble(x[i].qs, j) * d + m;
        }
    }
}

void dequantize_row_q5_0_scalar(const block_q5_0 * x, float * y, int k) {
    const int nb = k / QK5_0;
    for (int i = 0; i < nb; i++) {
        const float d = GGML_FP16_TO_FP32(x[i].d);
        const uint32_t qh = quants_load_u32(x[i].qh);
        for (int j = 0; j < QK5_0; j++) {
            // Puts the fifth bit back above the nibble: nibble 5 with its bit set is 21, which
            // decodes to (21 - 16) * d = 5 * d.
            const int c = quants_nibble(x[i].qs, j) | (int) (((qh >> j) & 1) << 4);
            y[i * QK5_0 + j] = (float) (c - 16) * d;
        }
    }
}

// Joins the five bits as q5_0 does, but adds the minimum instead of subtracting 16.
void dequantize_row_q5_1_scalar(const block_q5_1 * x, float * y, int k) {
    const int nb = k / QK5_1;
    for (int i = 0; i < nb; i++) {
        const float d = GGML_FP16_TO_FP32(x[i].d);
        const float m = GGML_FP16_TO_FP32(x[i].m);
        const uint32_t qh = quants_load_u32(x[i].qh);
        for (int j = 0; j < QK5_1; j++) {
            const int c = quants_nibble(x[i].qs, j) | (int) (((qh >> j) & 1) << 4);
            y[i * QK5_1 + j] = (float) c * d + m;
        }
    }
}

// The codes are signed bytes centred on zero, so a single product restores each value.
void dequantize_row_q8_0_scalar(const block_q8_0 * x, float * y, int k) {
    const int nb = k / QK8_0;
    for (int i = 0; i < nb; i++) {
        const float d = GGML_FP16_TO_FP32(x[i].d);
        for (int j = 0; j < QK8_0; j++) {
            y[i * QK8_0 + j] = (float) x[i].qs[j] * d;
        }
    }
}

// ---------------------------------------------------------------------------
// Dequantizers: AVX2, eight values per step

// Nibble codes of values j0 .. j0 + 7 (j0 a multiple of 8) as eight int32.
static inline __m256i quants_nibbles8(const uint8_t * qs, int j0) {
    // Masking with 15 maps j0 = 16 and 24 back to bytes 0 and 8, because the upper sixteen values
    // share those bytes. Just eight bytes are read, which stays within the sixteen of the block.
    const __m256i b = _mm256_cvtepu8_epi32(_mm_loadl_epi64((const __m128i *) (qs + (j0 & 15))));
    // Zero extension leaves nothing above the byte, so the shift alone isolates the high nibble:
    // 0xB4 gives 4 for the lower values and 11 for the upper.
    return j0 < 16 ? _mm256_and_si256(b, _mm256_set1_epi32(0x0F)) : _mm256_srli_epi32(b, 4);
}

// Bit 4 of the codes of values j0 .. j0 + 7, taken from the qh word.
static inline __m256i quants_high_bits8(uint32_t qh, int j0) {
    // Each lane gets its own shift count, the index of its value; the largest is 24 + 7 = 31,
    // within the word.
    const __m256i shifts = _mm256_add_epi32(_mm256_set1_epi32(j0), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
    const __m256i bits = _mm256_and_si256(_mm256_srlv_epi32(_mm256_set1_epi32((int) qh), shifts), _mm256_set1_epi32(1));
    // Moves the bit to weight 16, so it can be combined with a nibble by a plain OR.
    return _mm256_slli_epi32(bits, 4);
}

void dequantize_row_q4_0(const block_q4_0 * x, float * y, int k) {
    const int nb = k / QK4_0;
    for (int i = 0; i < nb; i++) {
        const __m256 d = _mm256_set1_ps(GGML_FP16_TO_FP32(x[i].d));
        for (int j0 = 0; j0 < QK4_0; j0 += 8) {
            // The shift is removed while the codes are still integers, as in the scalar form; the
            // float conversion is then exact.
            const __m256i c = _mm256_sub_epi32(quants_nibbles8(x[i].qs, j0), _mm256_set1_epi32(8));
            _mm256_storeu_ps(y + i * QK4_0 + j0, _mm256_mul_ps(_mm256_cvtepi32_ps(c), d));
        }
    }
}

void dequantize_row_q4_1(const block_q4_1 * x, float * y, int k) {
    const int nb = k / QK4_1;
    for (int i = 0; i < nb; i++) {
        const __m256 d = _mm256_set1_ps(GGML_FP16_TO_FP32(x[i].d));
        const __m256 m = _mm256_set1_ps(GGML_FP16_TO_FP32(x[i].m));
        for (int j0 = 0; j0 < QK4_1; j0 += 8) {
            const __m256 c = _mm256_cvtepi32_ps(quants_nibbles8(x[i].qs, j0));
            // Product and sum stay separate instructions; a fused multiply-add would round once
            // and could differ from the scalar result.
            _mm256_storeu_ps(y + i * QK4_1 + j0, _mm256_add_ps(_mm256_mul_ps(c, d), m));
        }
    }
}

void dequantize_row_q5_0(const block_q5_0 * x, float * y, int k) {
    const int nb = k / QK5_0;
    for (int i = 0; i < nb; i++) {
        const __m256 d = _mm256_set1_ps(GGML_FP16_TO_FP32(x[i].d));
        const uint32_t qh = quants_load_u32(x[i].qh);
        for (int j0 = 0; j0 < QK5_0; j0 += 8) {
            __m256i c = _mm256_or_si256(quants_nibbles8(x[i].qs, j0), quants_high_bits8(qh, j0));
            // Subtracted only after both parts of the code are joined, since 16 is the zero point
            // of the full five-bit code.
            c = _mm256_sub_epi32(c, _mm256_set1_epi32(16));
            _mm256_storeu_ps(y + i * QK5_0 + j0, _mm256_mul_ps(_mm256_cvtepi32_ps(c), d));
        }
    }
}

void dequantize_row_q5_1(const block_q5_1 * x, float * y, int k) {
    const int nb = k / QK5_1;
    for (int i = 0; i < nb; i++) {
        const __m256 d = _mm256_set1_ps(GGML_FP16_TO_FP32(x[i].d));
        const __m256 m = _mm256_set1_ps(GGML_FP16_TO_FP32(x[i].m));
        const uint32_t qh = quants_load_u32(x[i].qh);
        for (int j0 = 0; j0 < QK5_1; j0 += 8) {
            // The two parts occupy different bits, so the OR acts as an addition, giving 0 to 31.
            const __m256i c = _mm256_or_si256(quants_nibbles8(x[i].qs, j0), quants_high_bits8(qh, j0));
            _mm256_storeu_ps(y + i * QK5_1 + j0, _mm256_add_ps(_mm256_mul_ps(_mm256_cvtepi32_ps(c), d), m));
        }
    }
}

void dequantize_row_q8_0(const block_q8_0 * x, float * y, int k) {
    const int nb = k / QK8_0;
    for (int i = 0; i < nb; i++) {
        const __m256 d = _mm256_set1_ps(GGML_FP16_TO_FP32(x[i].d));
        for (int j0 = 0; j0 < QK8_0; j0 += 8) {
            // Sign extension matters here: byte 0xFF must become -1 and not 255, unlike the
            // unsigned nibble formats.
            const __m256i c = _mm256_cvtepi8_epi32(_mm_loadl_epi64((const __m128i *) (x[i].qs + j0)));
            _mm256_storeu_ps(y + i * QK8_0 + j0, _mm256_mul_ps(_mm256_cvtepi32_ps(c), d));
        }
    }
}
