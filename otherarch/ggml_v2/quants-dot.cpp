// Dot products of a quantized weight row with its 8-bit partner row.
//
// Per 32-value step: the exact integer products of the codes (in value order)
// with the partner's bytes, summed in eight groups of four; each group sum,
// as float, is multiplied by dx·dy (rounded once per step) and added to its
// float lane with one fused rounding. The offset terms (m·s and the like) go
// to a separate single-precision sum. At the end the lanes are reduced in one
// fixed order (ggml_v2_reduce8) and the offset sum added.

#include "ggml_v2-quants-simd.h"

namespace {

// What one step of a row pair gives: the 32 codes, the partner's 32 bytes,
// the scales of groups 0..3 and 4..7, and the step's offset term.
struct dot_step {
    // Codes in value order with any bias already subtracted, so that codes[j] pairs with y[j].
    int8_t         codes[32];
    // Points into the partner block and copies nothing; the row has to stay valid during the call.
    const int8_t * y;
    // Two scales, because q4_2 and q4_3 cover one step with two 16-value blocks. Other formats set
    // both to the same number.
    float          dd[2];
    // Left unset by formats without an offset, and read just where kOffset is true.
    float          off;
};

// Vector counterpart of dot_step, with the scales already spread over the eight lanes, lanes 0 to
// 3 for the first half of the values.
struct dot_step_v {
    __m256i        codes;
    const int8_t * y;
    simd_f32x8     dd;
    float          off;
};

// Shared loop of the scalar forms. step(i, t) decodes step i of the format at hand, and the loop
// does the arithmetic, so the rounding sequence is written in one place. kOffset is fixed at
// compile time and must be true for a step that sets off.
template <bool kOffset, class Step>
void dot_scalar(int n, float * s, Step step) {
    float acc[8] = { 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f };
    float off = 0.0f;
    // Whole steps of 32 are processed: n = 64 gives two, and values past the last multiple of 32
    // would be ignored. With n below 32 the result is 0.
    const int nb = n / 32;
    for (int i = 0; i < nb; i++) {
        dot_step t;
        step(i, t);
        for (int g = 0; g < 8; g++) {
            int32_t sum = 0;
            for (int j = 4 * g; j < 4 * g + 4; j++) {
                // Four products of 8-bit values reach at most 4*128*128 = 65536 in size, so the
                // sum fits easily and converts to float exactly.
                sum += (int32_t) t.codes[j] * (int32_t) t.y[j];
            }
            // Groups 0 to 3 use dd[0] and groups 4 to 7 use dd[1]. The lanes stay apart until the
            // end, as adding them up in another order would round differently.
            acc[g] = fmaf((float) sum, t.dd[g / 4], acc[g]);
        }
        if (kOffset) off += t.off;
    }
    // The offset sum joins after the reduction; adding it to a lane earlier would change the
    // rounding.
    const float sum = ggml_v2_reduce8_scalar(acc);
    *s = kOffset ? sum + off : sum;
}

// kUnsigned: the codes are 0..31 (q4_1, q5_1, q4_3); else signed, |code| <= 127.
template <bool kOffset, bool kUnsigned, class Step>
void dot_vector(int n, float * s, Step step) {
    // Holds the eight lanes that dot_scalar keeps in acc[8], and follows the same order of
    // operations.
    simd_f32x8 acc = simd_zero();
    float off = 0.0f;
    const int nb = n / 32;
    for (int i = 0; i < nb; i++) {
        dot_step_v t;
        step(i, t);
        // Unaligned load, since the bytes sit inside a block and need not start on a 32-byte
        // boundary.
        const __m256i y = _mm256_loadu_si256((const __m256i *) t.y);
        // Formats that subtract 8 or 16 produce negative codes and must pass kUnsigned as false.
        // Either way the result is eight 32-bit group sums, matching the scalar inner loop.
        const __m256i g = kUnsigned ? ggml_v2_dot_groups_u8(t.codes, y) : ggml_v2_dot_groups_i8(t.codes, y);
        acc = simd_fma(simd_from_i32(g), t.dd, acc);
        if (kOffset) off += t.off;
    }
    const float sum = ggml_v2_reduce8(acc);
    *s = kOffset ? sum + off : sum;
}

// Scalar code decoders, value order.
void codes_unshuffled(const uint8_t * qs, uint32_t qh, int sub, int8_t * c) {
    // Byte j holds value j in its low nibble and value j + 16 in its high one. With qh = 0 and sub
    // = 8, a first byte of 0x5A gives c[0] = 10 - 8 = 2 and c[16] = 5 - 8 = -3.
    for (int j = 0; j < 16; j++) {
        c[j]      = (int8_t) (((qs[j] & 0x0F) | (((qh >> j) & 1) << 4)) - sub);
        c[j + 16] = (int8_t) (((qs[j] >> 4) | (((qh >> (j + 16)) & 1) << 4)) - sub);
    }
}

// Here byte l holds the neighbouring values 2l and 2l + 1, so 0x5A as first byte gives c[0] and
// c[1]. It writes 2*nbytes codes, 16 for an 8-byte block. Bit i of qh belongs to value i, as in
// the other layout.
void codes_old(const uint8_t * qs, int nbytes, uint32_t qh, int sub, int8_t * c) {
    for (int l = 0; l < nbytes; l++) {
        c[2 * l]     = (int8_t) (((qs[l] & 0x0F) | (((qh >> (2 * l)) & 1) << 4)) - sub);
        c[2 * l + 1] = (int8_t) (((qs[l] >> 4) | (((qh >> (2 * l + 1)) & 1) << 4)) - sub);
    }
}

// Widens a stored half-precision scale or offset to float before any arithmetic.
inline float f16(ggml_v2_fp16_t h) { return GGML_V2_FP16_TO_FP32(h); }

typedef ggml_v2_block_q4_0  bq4_0;
typedef ggml_v2_block_q4_1  bq4_1;
typedef ggml_v2_block_q4_2  bq4_2;
typedef ggml_v2_block_q4_3  bq4_3;
typedef ggml_v2_block_q5_0  bq5_0;
typedef ggml_v2_block_q5_1  bq5_1;
typedef ggml_v2_block_q8_0  bq8_0;
typedef ggml_v2_block_q8_1  bq8_1;
typedef ggml_v2_block_q8_1b bq8_1b;

} // namespace

// ---------------------------------------------------------------------------
// Scalar forms

void ggml_v2_vec_dot_q4_0_q8_0_scalar(const int n, float * s, const void * vx, const void * vy) {
    const bq4_0 * x = (const bq4_0 *) vx;
    const bq8_0 * y = (const bq8_0 *) vy;
    dot_scalar<false>(n, s, [&](int i, dot_step & t) {
        // There are no fifth bits, so qh is 0, and the bias of 8 maps the stored 0..15 to -8..7.
        codes_unshuffled(x[i].qs, 0, 8, t.codes);
        t.y = y[i].qs;
        t.dd[0] = t.dd[1] = x[i].d * y[i].d;
    });
}

void ggml_v2_vec_dot_q4_1_q8_1_scalar(const int n, float * s, const void * vx, const void * vy) {
    const bq4_1 * x = (const bq4_1 *) vx;
    const bq8_1 * y = (const bq8_1 *) vy;
    dot_scalar<true>(n, s, [&](int i, dot_step & t) {
        // No bias is removed, as the format's minimum m takes its place through the offset term.
        codes_unshuffled(x[i].qs, 0, 0, t.codes);
        t.y = y[i].qs;
        t.dd[0] = t.dd[1] = x[i].d * y[i].d;
        // A weight is d*code + m, so its product with the partner splits into a code part and m
        // times the partner's sum. That second part needs no per-value work, given the sum s
        // stored with the partner block.
        t.off = x[i].m * y[i].s;
    });
}

void ggml_v2_vec_dot_q5_0_q8_0_scalar(const int n, float * s, const void * vx, const void * vy) {
    const bq5_0 * x = (const bq5_0 *) vx;
    const bq8_0 * y = (const bq8_0 *) vy;
    dot_scalar<false>(n, s, [&](int i, dot_step & t) {
        // The fifth bits widen the range to 0..31 and the bias of 16 centres it on -16..15.
        codes_unshuffled(x[i].qs, ggml_v2_load_u32(x[i].qh), 16, t.codes);
        t.y = y[i].qs;
        t.dd[0] = t.dd[1] = f16(x[i].d) * y[i].d;
    });
}

void ggml_v2_vec_dot_q5_1_q8_1_scalar(const int n, float * s, const void * vx, const void * vy) {
    const bq5_1 * x = (const bq5_1 *) vx;
    const bq8_1 * y = (const bq8_1 *) vy;
    dot_scalar<true>(n, s, [&](int i, dot_step & t) {
        // qh is passed as it is, being an integer in this block type, and the codes stay in 0..31.
        codes_unshuffled(x[i].qs, x[i].qh, 0, t.codes);
        t.y = y[i].qs;
        t.dd[0] = t.dd[1] = f16(x[i].d) * y[i].d;
        t.off = f16(x[i].m) * y[i].s;
    });
}

void ggml_v2_vec_dot_q8_0_q8_0_scalar(const int n, float * s, const void * vx, const void * vy) {
    const bq8_0 * x = (const bq8_0 *) vx;
    const bq8_0 * y = (const bq8_0 *) vy;
    dot_scalar<false>(n, s, [&](int i, dot_step & t) {
        // The codes are already signed bytes in value order, so they are copied without decoding.
        memcpy(t.codes, x[i].qs, 32);
        t.y = y[i].qs;
        t.dd[0] = t.dd[1] = x[i].d * y[i].d;
    });
}

void ggml_v2_vec_dot_q4_0_q8_0_v2_scalar(const int n, float * s, const void * vx, const void * vy) {
    const bq4_0 * x = (const bq4_0 *) vx;
    const bq8_0 * y = (const bq8_0 *) vy;
    dot_scalar<false>(n, s, [&](int i, dot_step & t) {
        // Same block type as the q4_0 form above but with neighbouring values in one byte. Nothing
        // in the block tells the layouts apart, so the caller has to pick the function that fits
        // the data.
        codes_old(x[i].qs, 16, 0, 8, t.codes);
        t.y = y[i].qs;
        t.dd[0] = t.dd[1] = x[i].d * y[i].d;
    });
}

void ggml_v2_vec_dot_q4_1_q8_1b_scalar(const int n, float * s, const void * vx, const void * vy) {
    const bq4_1  * x = (const bq4_1 *) vx;
    const bq8_1b * y = (const bq8_1b *) vy;
    dot_scalar<true>(n, s, [&](int i, dot_step & t) {
        codes_old(x[i].qs, 16, 0, 0, t.codes);
        t.y = y[i].qs;
        t.dd[0] = t.dd[1] = x[i].d * y[i].d;
        // This partner type keeps its sum in two halves, which are added first because one m
        // covers all 32 values.
        t.off = (y[i].s0 + y[i].s1) * x[i].m;
    });
}

void ggml_v2_vec_dot_q4_2_q8_0_scalar(const int n, float * s, const void * vx, const void * vy) {
    const bq4_2 * x = (const bq4_2 *) vx;
    const bq8_0 * y = (const bq8_0 *) vy;
    dot_scalar<false>(n, s, [&](int i, dot_step & t) {
        // One partner block spans two weight blocks: block 2i fills codes 0 to 15 and block 2i + 1
        // fills codes 16 to 31.
        codes_old(x[2 * i].qs, 8, 0, 8, t.codes);
        codes_old(x[2 * i + 1].qs, 8, 0, 8, t.codes + 16);
        t.y = y[i].qs;
        // Each half has its own scale, so dd[0] and dd[1] differ here.
        t.dd[0] = f16(x[2 * i].d) * y[i].d;
        t.dd[1] = f16(x[2 * i + 1].d) * y[i].d;
    });
}

void ggml_v2_vec_dot_q4_3_q8_1b_scalar(const int n, float * s, const void * vx, const void * vy) {
    const bq4_3  * x = (const bq4_3 *) vx;
    const bq8_1b * y = (const bq8_1b *) vy;
    dot_scalar<true>(n, s, [&](int i, dot_step & t) {
        codes_old(x[2 * i].qs, 8, 0, 0, t.codes);
        codes_old(x[2 * i + 1].qs, 8, 0, 0, t.codes + 16);
        t.y = y[i].qs;
        t.dd[0] = f16(x[2 * i].d) * y[i].d;
        t.dd[1] = f16(x[2 * i + 1].d) * y[i].d;
        // Each half has its own m, so each is multiplied by the partner sum of the same 16 values;
        // swapping s0 and s1 would pair offsets with the wrong values.
        t.off = f16(x[2 * i].m) * y[i].s0 + f16(x[2 * i + 1].m) * y[i].s1;
    });
}

void ggml_v2_vec_dot_q5_0_q8_0_v2_scalar(const int n, float * s, const void * vx, const void * vy) {
    const bq5_0 * x = (const bq5_0 *) vx;
    const bq8_0 * y = (const bq8_0 *) vy;
    dot_scalar<false>(n, s, [&](int i, dot_step & t) {
        // The fifth bits are indexed by value, so just the nibble order differs from the q5_0 form
        // above.
        codes_old(x[i].qs, 16, ggml_v2_load_u32(x[i].qh), 16, t.codes);
        t.y = y[i].qs;
        t.dd[0] = t.dd[1] = f16(x[i].d) * y[i].d;
    });
}

void ggml_v2_vec_dot_q5_1_q8_1b_scalar(const int n, float * s, const void * vx, const void * vy) {
    const bq5_1  * x = (const bq5_1 *) vx;
    const bq8_1b * y = (const bq8_1b *) vy;
    dot_scalar<true>(n, s, [&](int i, dot_step & t) {
        codes_old(x[i].qs, 16, x[i].qh, 0, t.codes);
        t.y = y[i].qs;
        t.dd[0] = t.dd[1] = f16(x[i].d) * y[i].d;
        t.off = (y[i].s0 + y[i].s1) * f16(x[i].m);
    });
}

// ---------------------------------------------------------------------------
// Vector forms

void ggml_v2_vec_dot_q4_0_q8_0(const int n, float * s, const void * vx, const void * vy) {
    const bq4_0 * x = (const bq4_0 *) vx;
    const bq8_0 * y = (const bq8_0 *) vy;
    dot_vector<false, false>(n, s, [&](int i, dot_step_v & t) {
        // The bias is taken off all 32 bytes at once, which makes the codes signed and calls for
        // kUnsigned = false.
        t.codes = _mm256_sub_epi8(ggml_v2_nibbles_unshuffled(x[i].qs), _mm256_set1_epi8(8));
        t.y = y[i].qs;
        t.dd = simd_set1(x[i].d * y[i].d);
    });
}

void ggml_v2_vec_dot_q4_1_q8_1(const int n, float * s, const void * vx, const void * vy) {
    const bq4_1 * x = (const bq4_1 *) vx;
    const bq8_1 * y = (const bq8_1 *) vy;
    // The second flag is true because the codes stay in 0..15 with no bias removed.
    dot_vector<true, true>(n, s, [&](int i, dot_step_v & t) {
        t.codes = ggml_v2_nibbles_unshuffled(x[i].qs);
        t.y = y[i].qs;
        t.dd = simd_set1(x[i].d * y[i].d);
        t.off = x[i].m * y[i].s;
    });
}

void ggml_v2_vec_dot_q5_0_q8_0(const int n, float * s, const void * vx, const void * vy) {
    const bq5_0 * x = (const bq5_0 *) vx;
    const bq8_0 * y = (const bq8_0 *) vy;
    dot_vector<false, false>(n, s, [&](int i, dot_step_v & t) {
        // A nibble leaves bit 4 clear, so OR-ing in the fifth bit is the same as adding 16.
        const __m256i q = _mm256_or_si256(ggml_v2_nibbles_unshuffled(x[i].qs),
                                          ggml_v2_fifth_bits(ggml_v2_load_u32(x[i].qh)));
        t.codes = _mm256_sub_epi8(q, _mm256_set1_epi8(16));
        t.y = y[i].qs;
        t.dd = simd_set1(f16(x[i].d) * y[i].d);
    });
}

void ggml_v2_vec_dot_q5_1_q8_1(const int n, float * s, const void * vx, const void * vy) {
    const bq5_1 * x = (const bq5_1 *) vx;
    const bq8_1 * y = (const bq8_1 *) vy;
    dot_vector<true, true>(n, s, [&](int i, dot_step_v & t) {
        t.codes = _mm256_or_si256(ggml_v2_nibbles_unshuffled(x[i].qs), ggml_v2_fifth_bits(x[i].qh));
        t.y = y[i].qs;
        t.dd = simd_set1(f16(x[i].d) * y[i].d);
        t.off = f16(x[i].m) * y[i].s;
    });
}

void ggml_v2_vec_dot_q8_0_q8_0(const int n, float * s, const void * vx, const void * vy) {
    const bq8_0 * x = (const bq8_0 *) vx;
    const bq8_0 * y = (const bq8_0 *) vy;
    dot_vector<false, false>(n, s, [&](int i, dot_step_v & t) {
        // Unaligned load of codes that are signed bytes already, so they go straight to the signed
        // group product.
        t.codes = _mm256_loadu_si256((const __m256i *) x[i].qs);
        t.y = y[i].qs;
        t.dd = simd_set1(x[i].d * y[i].d);
    });
}

void ggml_v2_vec_dot_q4_0_q8_0_v2(const int n, float * s, const void * vx, const void * vy) {
    const bq4_0 * x = (const bq4_0 *) vx;
    const bq8_0 * y = (const bq8_0 *) vy;
    dot_vector<false, false>(n, s, [&](int i, dot_step_v & t) {
        // Nibbles from the layout with neighbours in one byte; the subtraction then matches the
        // sub = 8 of the scalar form.
        t.codes = _mm256_sub_epi8(ggml_v2_nibbles_old(x[i].qs), _mm256_set1_epi8(8));
        t.y = y[i].qs;
        t.dd = simd_set1(x[i].d * y[i].d);
    });
}

void ggml_v2_vec_dot_q4_1_q8_1b(const int n, float * s, const void * vx, const void * vy) {
    const bq4_1  * x = (const bq4_1 *) vx;
    const bq8_1b * y = (const bq8_1b *) vy;
    dot_vector<true, true>(n, s, [&](int i, dot_step_v & t) {
        t.codes = ggml_v2_nibbles_old(x[i].qs);
        t.y = y[i].qs;
        t.dd = simd_set1(x[i].d * y[i].d);
        // Adds s0 and s1 before multiplying, in the same order as the scalar form, as another
        // grouping could round differently.
        t.off = (y[i].s0 + y[i].s1) * x[i].m;
    });
}

void ggml_v2_vec_dot_q4_2_q8_0(const int n, float * s, const void * vx, const void * vy) {
    const bq4_2 * x = (const bq4_2 *) vx;
    const bq8_0 * y = (const bq8_0 *) vy;
    dot_vector<false, false>(n, s, [&](int i, dot_step_v & t) {
        // _mm256_set_m128i takes the upper half first, so block 2i + 1 comes before block 2i here
        // although its values follow. Swapping them would pair the codes with the wrong partner
        // bytes.
        const __m256i q = _mm256_set_m128i(ggml_v2_nibbles_old16(x[2 * i + 1].qs), ggml_v2_nibbles_old16(x[2 * i].qs));
        t.codes = _mm256_sub_epi8(q, _mm256_set1_epi8(8));
        t.y = y[i].qs;
        const float d0 = f16(x[2 * i].d) * y[i].d;
        const float d1 = f16(x[2 * i + 1].d) * y[i].d;
        // setr fills from lane 0 upward: the first four lanes scale values 0 to 15, the last four
        // values 16 to 31, in step with the halves above.
        t.dd = _mm256_setr_ps(d0, d0, d0, d0, d1, d1, d1, d1);
    });
}

void ggml_v2_vec_dot_q4_3_q8_1b(const int n, float * s, const void * vx, const void * vy) {
    const bq4_3  * x = (const bq4_3 *) vx;
    const bq8_1b * y = (const bq8_1b *) vy;
    dot_vector<true, true>(n, s, [&](int i, dot_step_v & t) {
        // The codes stay in 0..15 because the offset replaces a bias, hence the unsigned product.
        t.codes = _mm256_set_m128i(ggml_v2_nibbles_old16(x[2 * i + 1].qs), ggml_v2_nibbles_old16(x[2 * i].qs));
        t.y = y[i].qs;
        const float d0 = f16(x[2 * i].d) * y[i].d;
        const float d1 = f16(x[2 * i + 1].d) * y[i].d;
        t.dd = _mm256_setr_ps(d0, d0, d0, d0, d1, d1, d1, d1);
        // One offset per 16-value half, matched with that half's partner sum, as in the scalar
        // form.
        t.off = f16(x[2 * i].m) * y[i].s0 + f16(x[2 * i + 1].m) * y[i].s1;
    });
}

void ggml_v2_vec_dot_q5_0_q8_0_v2(const int n, float * s, const void * vx, const void * vy) {
    const bq5_0 * x = (const bq5_0 *) vx;
    const bq8_0 * y = (const bq8_0 *) vy;
    dot_vector<false, false>(n, s, [&](int i, dot_step_v & t) {
        // The fifth bits are expanded the same way as for the unshuffled layout, since bit i means
        // value i in both; the nibble helper alone changes.
        const __m256i q = _mm256_or_si256(ggml_v2_nibbles_old(x[i].qs), ggml_v2_fifth_bits(ggml_v2_load_u32(x[i].qh)));
        t.codes = _mm256_sub_epi8(q, _mm256_set1_epi8(16));
        t.y = y[i].qs;
        t.dd = simd_set1(f16(x[i].d) * y[i].d);
    });
}

void ggml_v2_vec_dot_q5_1_q8_1b(const int n, float * s, const void * vx, const void * vy) {
    const bq5_1  * x = (const bq5_1 *) vx;
    const bq8_1b * y = (const bq8_1b *) vy;
    dot_vector<true, true>(n, s, [&](int i, dot_step_v & t) {
        t.codes = _mm256_or_si256(ggml_v2_nibbles_old(x[i].qs), ggml_v2_fifth_bits(x[i].qh));
        t.y = y[i].qs;
        t.dd = simd_set1(f16(x[i].d) * y[i].d);
        // One m applies to the full 32 values, so both halves of the partner sum are used
        // together.
        t.off = (y[i].s0 + y[i].s1) * f16(x[i].m);
    });
}
