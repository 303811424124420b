// K formats q2_K .. q6_K: scale unpacking and dequantizers. Each dequantizer
// walks a super-block in the order its bytes are packed (32 code bytes at a
// time); the AVX2 forms equal the scalar forms bit for bit, so every float is
// formed as (scale * code) - min with each operation rounded on its own.

#include "quants-impl.h"

// ---------------------------------------------------------------------------
// Scale codes

// q4_K / q5_K: sub-block j (0..7) of the 12 packed bytes. Bytes 0..3 carry the
// scale codes of 0..3, bytes 4..7 their minimum codes, both with the top two
// bits of sub-blocks 4..7 in bits 6-7; bytes 8..11 the low nibbles of 4..7.
static inline void quants_scale_min_k4(int j, const uint8_t * q, uint8_t * sc, uint8_t * m) {
    // Sub-blocks 0..3 sit whole in the low six bits, so the mask drops the borrowed bits. For j =
    // 5 the scale joins the low nibble of byte 9 with the top of byte 1, and the minimum joins the
    // high nibble of byte 9 with the top of byte 5. With q[1] = 0xC5 and q[9] = 0x2A, scale 1 is 5
    // and scale 5 is 10 + 48 = 58.
    if (j < 4) {
        *sc = q[j] & 63;
        *m  = q[j + 4] & 63;
    } else {
        *sc = (uint8_t) ((q[j + 4] & 0x0F) | ((q[j - 4] >> 6) << 4));
        *m  = (uint8_t) ((q[j + 4] >> 4) | ((q[j] >> 6) << 4));
    }
}

// q3_K: the sixteen signed scales (6-bit code minus 32).
static inline void quants_scales_q3_K(const uint8_t * s, int * out) {
    for (int b = 0; b < 16; b++) {
        // Bytes 0..7 hold the low nibbles of scales 0..7 and the high nibbles are those of 8..15;
        // bytes 8..11 hold the top two bits, four scales to a byte. For b = 13 that is s[5] >> 4
        // and bits 6-7 of s[9]: with s[5] = 0xA0 and s[9] = 0x80 the code is 10 + 32 = 42, giving
        // 10.
        const int lo = b < 8 ? (s[b] & 0x0F) : (s[b - 8] >> 4);
        const int hi = (s[8 + (b % 4)] >> (2 * (b / 4))) & 3;
        // The result lies in -32..31, and an all-zero scale area decodes to -32, not 0.
        out[b] = (lo | (hi << 4)) - 32;
    }
}

// ---------------------------------------------------------------------------
// Scalar forms

void dequantize_row_q2_K_scalar(const block_q2_K * x, float * y, int k) {
    // Only whole super-blocks are decoded: the division drops a remainder of k, and the floats
    // past the last full block are left untouched.
    const int nb = k / QK_K;
    for (int i = 0; i < nb; i++) {
        const float d    = GGML_FP16_TO_FP32(x[i].d);
        const float dmin = GGML_FP16_TO_FP32(x[i].dmin);
        for (int h = 0; h < 2; h++) {
            const uint8_t * q = x[i].qs + 32 * h;
            // One byte holds four 2-bit codes whose values lie 32 apart: byte l of half h feeds
            // value 128h + 32g + l. The shift must therefore be the outer loop for y to fill in
            // order.
            for (int g = 0; g < 4; g++) {
                for (int half = 0; half < 2; half++) {
                    // The index is the number of the 16-value run being written: h = 1, g = 2,
                    // half = 1 gives scale byte 13, which serves values 208..223. The low nibble
                    // is the scale, the high nibble the minimum.
                    const uint8_t sc = x[i].scales[8 * h + 2 * g + half];
                    const float dl = d * (float) (sc & 0x0F);
                    const float ml = dmin * (float) (sc >> 4);
                    for (int l = 16 * half; l < 16 * half + 16; l++) {
                        *y++ = dl * (float) ((q[l] >> (2 * g)) & 3) - ml;
                    }
                }
            }
        }
    }
}

void dequantize_row_q3_K_scalar(const block_q3_K * x, float * y, int k) {
    const int nb = k / QK_K;
    int scales[16];
    for (int i = 0; i < nb; i++) {
        // This format stores no minimum; negative values come from signed codes and signed scales
        // instead.
        const float d = GGML_FP16_TO_FP32(x[i].d);
        quants_scales_q3_K(x[i].scales, scales);
        for (int h = 0; h < 2; h++) {
            const uint8_t * q = x[i].qs + 32 * h;
            for (int g = 0; g < 4; g++) {
                // Byte l of hmask serves the eight values whose index is l modulo 32, one bit for
                // each 32-value run, so the bit number is the run number 4h + g.
                const uint8_t m = (uint8_t) (1u << (4 * h + g));
                for (int l = 0; l < 32; l++) {
                    const float dl = d * (float) scales[8 * h + 2 * g + l / 16];
                    // A set mask bit means the code is not negative. Low bits 3 give 3 with the
                    // bit set and 3 - 4 = -1 with it clear, so codes span -4..3.
                    const int c = ((q[l] >> (2 * g)) & 3) - ((x[i].hmask[l] & m) ? 0 : 4);
                    *y++ = dl * (float) c;
                }
            }
        }
    }
}

void dequantize_row_q4_K_scalar(const block_q4_K * x, float * y, int k) {
    const int nb = k / QK_K;
    for (int i = 0; i < nb; i++) {
        const float d    = GGML_FP16_TO_FP32(x[i].d);
        const float dmin = GGML_FP16_TO_FP32(x[i].dmin);
        // Each 32-byte group yields 64 values: the low nibbles of all 32 bytes come first, then
        // the high nibbles, each run of 32 with its own scale and minimum.
        for (int c = 0; c < 4; c++) {
            const uint8_t * q = x[i].qs + 32 * c;
            uint8_t sc, m;
            quants_scale_min_k4(2 * c, x[i].scales, &sc, &m);
            const float d1 = d * (float) sc;
            const float m1 = dmin * (float) m;
            // This call overwrites sc and m, so d1 and m1 must already have been formed from the
            // first pair.
            quants_scale_min_k4(2 * c + 1, x[i].scales, &sc, &m);
            const float d2 = d * (float) sc;
            const float m2 = dmin * (float) m;
            for (int l = 0; l < 32; l++) *y++ = d1 * (float) (q[l] & 0x0F) - m1;
            for (int l = 0; l < 32; l++) *y++ = d2 * (float) (q[l] >> 4) - m2;
        }
    }
}

void dequantize_row_q5_K_scalar(const block_q5_K * x, float * y, int k) {
    const int nb = k / QK_K;
    for (int i = 0; i < nb; i++) {
        const float d    = GGML_FP16_TO_FP32(x[i].d);
        const float dmin = GGML_FP16_TO_FP32(x[i].dmin);
        for (int c = 0; c < 4; c++) {
            const uint8_t * q = x[i].qs + 32 * c;
            // All four groups share the same 32 bytes of qh, each using two bits per byte: bit 2c
            // for the low-nibble run and bit 2c + 1 for the high-nibble run. Group 3 uses masks 64
            // and 128.
            const uint8_t u1 = (uint8_t) (1u << (2 * c));
            const uint8_t u2 = (uint8_t) (2u << (2 * c));
            uint8_t sc, m;
            quants_scale_min_k4(2 * c, x[i].scales, &sc, &m);
            const float d1 = d * (float) sc;
            const float m1 = dmin * (float) m;
            quants_scale_min_k4(2 * c + 1, x[i].scales, &sc, &m);
            const float d2 = d * (float) sc;
            const float m2 = dmin * (float) m;
            // The qh bit is worth 16 on top of the nibble, making codes 0..31. With q[l] = 0x3A,
            // u1 set and u2 clear, this loop decodes 26 and the next one 3.
            for (int l = 0; l < 32; l++) *y++ = d1 * (float) ((q[l] & 0x0F) + (x[i].qh[l] & u1 ? 16 : 0)) - m1;
            for (int l = 0; l < 32; l++) *y++ = d2 * (float) ((q[l] >> 4) + (x[i].qh[l] & u2 ? 16 : 0)) - m2;
        }
    }
}

void dequantize_row_q6_K_scalar(const block_q6_K * x, float * y, int k) {
    const int nb = k / QK_K;
    for (int i = 0; i < nb; i++) {
        const float d = GGML_FP16_TO_FP32(x[i].d);
        for (int h = 0; h < 2; h++) {
            const uint8_t * ql = x[i].ql + 64 * h;
            const uint8_t * qh = x[i].qh + 32 * h;
            const int8_t  * sc = x[i].scales + 8 * h;
            // The four runs of a half are filled side by side from the same index l, so writes go
            // through a fixed base and y moves only once the block is done.
            float * yh = y + 128 * h;
            for (int l = 0; l < 32; l++) {
                const int is = l / 16;
                // A nibble from ql and two bits from qh make a 6-bit code, recentred to -32..31.
                // With ql[l] = 0x5C and qh[l] = 0x12, q1 is (12 | 32) - 32 = 12 and q3 is (5 | 16)
                // - 32 = -11.
                const int q1 = ((ql[l]      & 0x0F) | (((qh[l] >> 0) & 3) << 4)) - 32;
                const int q2 = ((ql[l + 32] & 0x0F) | (((qh[l] >> 2) & 3) << 4)) - 32;
                const int q3 = ((ql[l]      >> 4)   | (((qh[l] >> 4) & 3) << 4)) - 32;
                const int q4 = ((ql[l + 32] >> 4)   | (((qh[l] >> 6) & 3) << 4)) - 32;
                // The scale product is formed first and then multiplied by the code. Regrouping
                // the factors could change the last bit and break equality with the AVX2 form,
                // which receives d * scale ready made.
                yh[l]      = (d * (float) sc[is + 0]) * (float) q1;
                yh[l + 32] = (d * (float) sc[is + 2]) * (float) q2;
                yh[l + 64] = (d * (float) sc[is + 4]) * (float) q3;
                yh[l + 96] = (d * (float) sc[is + 6]) * (float) q4;
            }
        }
        y += QK_K;
    }
}

// ---------------------------------------------------------------------------
// AVX2 forms

// 16 signed byte codes -> 16 floats dl * c - ml.
static inline void quants_store16_min(__m128i codes, float dl, float ml, float * y) {
    const __m256 vd = _mm256_set1_ps(dl);
    const __m256 vm = _mm256_set1_ps(ml);
    const __m256 c0 = _mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(codes));
    // The widening conversion reads only the low eight bytes, so the upper eight are shifted down
    // first.
    const __m256 c1 = _mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(_mm_srli_si128(codes, 8)));
    // Multiply and subtract stay separate instructions: a fused multiply-subtract would round once
    // instead of twice and could differ from the scalar result.
    _mm256_storeu_ps(y,     _mm256_sub_ps(_mm256_mul_ps(vd, c0), vm));
    _mm256_storeu_ps(y + 8, _mm256_sub_ps(_mm256_mul_ps(vd, c1), vm));
}

// 16 signed byte codes -> 16 floats dl * c.
static inline void quants_store16(__m128i codes, float dl, float * y) {
    const __m256 vd = _mm256_set1_ps(dl);
    const __m256 c0 = _mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(codes));
    const __m256 c1 = _mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(_mm_srli_si128(codes, 8)));
    _mm256_storeu_ps(y,     _mm256_mul_ps(vd, c0));
    _mm256_storeu_ps(y + 8, _mm256_mul_ps(vd, c1));
}

// The low lane holds the first 16 codes in memory order and the high lane the next 16, because the
// callers use no instruction that moves bytes between positions.
static inline __m128i quants_lo128(__m256i v) { return _mm256_castsi256_si128(v); }
static inline __m128i quants_hi128(__m256i v) { return _mm256_extracti128_si256(v, 1); }

void dequantize_row_q2_K(const block_q2_K * x, float * y, int k) {
    const int nb = k / QK_K;
    const __m256i m3 = _mm256_set1_epi8(3);
    for (int i = 0; i < nb; i++) {
        const float d    = GGML_FP16_TO_FP32(x[i].d);
        const float dmin = GGML_FP16_TO_FP32(x[i].dmin);
        for (int h = 0; h < 2; h++) {
            const __m256i q = _mm256_loadu_si256((const __m256i *) (x[i].qs + 32 * h));
            for (int g = 0; g < 4; g++) {
                // AVX2 has no byte shift, so 16-bit lanes are shifted and the mask removes bits
                // that slid in from the neighbouring byte. Bytes 0x80, 0x01 form 0x0180; shifted
                // by 6 that is 6, and the mask leaves 2, the same as 0x80 >> 6.
                const __m256i c = _mm256_and_si256(_mm256_srli_epi16(q, 2 * g), m3);
                const uint8_t s0 = x[i].scales[8 * h + 2 * g];
                const uint8_t s1 = x[i].scales[8 * h + 2 * g + 1];
                float * yg = y + 128 * h + 32 * g;
                quants_store16_min(quants_lo128(c), d * (float) (s0 & 0x0F), dmin * (float) (s0 >> 4), yg);
                quants_store16_min(quants_hi128(c), d * (float) (s1 & 0x0F), dmin * (float) (s1 >> 4), yg + 16);
            }
        }
        y += QK_K;
    }
}

void dequantize_row_q3_K(const block_q3_K * x, float * y, int k) {
    const int nb = k / QK_K;
    const __m256i m3   = _mm256_set1_epi8(3);
    const __m256i four = _mm256_set1_epi8(4);
    int scales[16];
    for (int i = 0; i < nb; i++) {
        const float d = GGML_FP16_TO_FP32(x[i].d);
        quants_scales_q3_K(x[i].scales, scales);
        const __m256i hm = _mm256_loadu_si256((const __m256i *) x[i].hmask);
        for (int h = 0; h < 2; h++) {
            const __m256i q = _mm256_loadu_si256((const __m256i *) (x[i].qs + 32 * h));
            for (int g = 0; g < 4; g++) {
                const __m256i bit   = _mm256_set1_epi8((char) (1u << (4 * h + g)));
                // Comparing with zero gives 0xFF where the mask bit is clear, exactly the codes
                // that need 4 subtracted; ANDing with four turns that into 4 or 0.
                const __m256i clear = _mm256_cmpeq_epi8(_mm256_and_si256(hm, bit), _mm256_setzero_si256());
                const __m256i low   = _mm256_and_si256(_mm256_srli_epi16(q, 2 * g), m3);
                // The byte subtraction wraps to negative two's complement values such as 0xFF for
                // -1, which the sign-extending conversion in quants_store16 reads correctly.
                const __m256i c     = _mm256_sub_epi8(low, _mm256_and_si256(clear, four));
                float * yg = y + 128 * h + 32 * g;
                quants_store16(quants_lo128(c), d * (float) scales[8 * h + 2 * g],     yg);
                quants_store16(quants_hi128(c), d * (float) scales[8 * h + 2 * g + 1], yg + 16);
            }
        }
        y += QK_K;
    }
}

// Values 64c .. 64c + 63 of a q4_K / q5_K block from their codes (lo: the
// first 32, hi: the next 32) with the scales and minimums of runs 2c, 2c + 1.
static inline void dequant_store64_k4(__m256i lo, __m256i hi, int c, const uint8_t * scales, float d, float dmin, float * yc) {
    uint8_t sc, m;
    quants_scale_min_k4(2 * c, scales, &sc, &m);
    const float d1 = d * (float) sc, m1 = dmin * (float) m;
    quants_scale_min_k4(2 * c + 1, scales, &sc, &m);
    const float d2 = d * (float) sc, m2 = dmin * (float) m;
    // Both lanes of a vector take the same scale and minimum, since a run here is 32 values long,
    // unlike the 16-value runs of q2_K and q3_K.
    quants_store16_min(quants_lo128(lo), d1, m1, yc);
    quants_store16_min(quants_hi128(lo), d1, m1, yc + 16);
    quants_store16_min(quants_lo128(hi), d2, m2, yc + 32);
    quants_store16_min(quants_hi128(hi), d2, m2, yc + 48);
}

void dequantize_row_q4_K(const block_q4_K * x, float * y, int k) {
    const int nb = k / QK_K;
    const __m256i m4 = _mm256_set1_epi8(0x0F);
    for (int i = 0; i < nb; i++) {
        const float d    = GGML_FP16_TO_FP32(x[i].d);
        const float dmin = GGML_FP16_TO_FP32(x[i].dmin);
        for (int c = 0; c < 4; c++) {
            const __m256i q  = _mm256_loadu_si256((const __m256i *) (x[i].qs + 32 * c));
            const __m256i lo = _mm256_and_si256(q, m4);
            const __m256i hi = _mm256_and_si256(_mm256_srli_epi16(q, 4), m4);
            dequant_store64_k4(lo, hi, c, x[i].scales, d, dmin, y + 64 * c);
        }
        y += QK_K;
    }
}

void dequantize_row_q5_K(const block_q5_K * x, float * y, int k) {
    const int nb = k / QK_K;
    const __m256i m4      = _mm256_set1_epi8(0x0F);
    const __m256i sixteen = _mm256_set1_epi8(16);
    for (int i = 0; i < nb; i++) {
        const float d    = GGML_FP16_TO_FP32(x[i].d);
        const float dmin = GGML_FP16_TO_FP32(x[i].dmin);
        const __m256i qh = _mm256_loadu_si256((const __m256i *) x[i].qh);
        for (int c = 0; c < 4; c++) {
            const __m256i q  = _mm256_loadu_si256((const __m256i *) (x[i].qs + 32 * c));
            const __m256i u1 = _mm256_set1_epi8((char) (1u << (2 * c)));
            const __m256i u2 = _mm256_set1_epi8((char) (2u << (2 * c)));
            // Testing for equality with the mask also works for bit 7. A signed greater-than-zero
            // test would fail there, because 0x80 is negative as a byte.
            const __m256i h1 = _mm256_and_si256(_mm256_cmpeq_epi8(_mm256_and_si256(qh, u1), u1), sixteen);
            const __m256i h2 = _mm256_and_si256(_mm256_cmpeq_epi8(_mm256_and_si256(qh, u2), u2), sixteen);
            // OR equals addition here, since the nibble occupies bits 0-3 and the extra bit is bit
            // 4.
            const __m256i lo = _mm256_or_si256(_mm256_and_si256(q, m4), h1);
            const __m256i hi = _mm256_or_si256(_mm256_and_si256(_mm256_srli_epi16(q, 4), m4), h2);
            dequant_store64_k4(lo, hi, c, x[i].scales, d, dmin, y + 64 * c);
        }
        y += QK_K;
    }
}

void dequantize_row_q6_K(const block_q6_K * x, float * y, int k) {
    const int nb = k / QK_K;
    const __m256i m4 = _mm256_set1_epi8(0x0F);
    const __m256i m2 = _mm256_set1_epi8(3);
    const __m256i bias = _mm256_set1_epi8(32);
    for (int i = 0; i < nb; i++) {
        const float d = GGML_FP16_TO_FP32(x[i].d);
        for (int h = 0; h < 2; h++) {
            const __m256i ql0 = _mm256_loadu_si256((const __m256i *) (x[i].ql + 64 * h));
            const __m256i ql1 = _mm256_loadu_si256((const __m256i *) (x[i].ql + 64 * h + 32));
            const __m256i qh  = _mm256_loadu_si256((const __m256i *) (x[i].qh + 32 * h));
            __m256i c[4];
            // Masking comes before the left shift: each byte is then at most 3, becomes at most
            // 0x30, and cannot spill into its neighbour in the 16-bit lane.
            c[0] = _mm256_or_si256(_mm256_and_si256(ql0, m4), _mm256_slli_epi16(_mm256_and_si256(qh, m2), 4));
            c[1] = _mm256_or_si256(_mm256_and_si256(ql1, m4),
                                   _mm256_slli_epi16(_mm256_and_si256(_mm256_srli_epi16(qh, 2), m2), 4));
            c[2] = _mm256_or_si256(_mm256_and_si256(_mm256_srli_epi16(ql0, 4), m4),
                                   _mm256_slli_epi16(_mm256_and_si256(_mm256_srli_epi16(qh, 4), m2), 4));
            c[3] = _mm256_or_si256(_mm256_and_si256(_mm256_srli_epi16(ql1, 4), m4),
                                   _mm256_slli_epi16(_mm256_and_si256(_mm256_srli_epi16(qh, 6), m2), 4));
            // The order of c matches the output: low nibbles of ql0, then of ql1, then the high
            // nibbles of each. Entry s covers 32 values and takes scales 8h + 2s and 8h + 2s + 1.
            for (int s = 0; s < 4; s++) {
                const __m256i cs = _mm256_sub_epi8(c[s], bias);
                const int b = 8 * h + 2 * s;
                float * ys = y + 128 * h + 32 * s;
                quants_store16(quants_lo128(cs), d * (float) x[i].scales[b],     ys);
                quants_store16(quants_hi128(cs), d * (float) x[i].scales[b + 1], ys + 16);
            }
        }
        y += QK_K;
    }
}
