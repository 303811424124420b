// The two 4-bit row formats: quantization, decoding, dot products of two rows
// of one format, and the multiply-add of a row into floats. All scalar
// single-precision code in the order written (the build never contracts).

#include "ggml_v1-impl.h"

#include <float.h>
#include <math.h>
#include <string.h>

// Stores floats in blocks of 32 as 4-bit codes, two to a byte, with one scale per block in the
// first format and a minimum plus a scale in the second. A row keeps its block floats together at
// the front and the codes behind them, so the offsets depend on the row length: a row must be read
// with the same n it was quantized with. The block count is n/32 rounded down, so elements past
// the last full block are neither read nor written. The dot products and multiply-adds decode on
// the fly by the same formulas as the dequantizers. Block floats go through memcpy, which needs no
// alignment.
static inline float ggml_v1_load_f32(const uint8_t * p) {
    float v;
    memcpy(&v, p, sizeof(v));
    return v;
}

static inline void ggml_v1_store_f32(uint8_t * p, float v) {
    memcpy(p, &v, sizeof(v));
}

// Symmetric coding: the largest magnitude of a block maps to 7 and the codes are shifted by 8, so
// finite input gives codes 1 to 15. With amax = 3.5, d is 0.5 and 1.2 becomes round(2.4) + 8 = 10,
// which decodes to (10 - 8)*0.5 = 1.0.
void ggml_v1_quantize_row_q4_0(const float * x, void * y, int n) {
    const int nb = n/32;
    uint8_t * pd = (uint8_t *) y;
    uint8_t * pq = pd + nb*sizeof(float);

    for (int i = 0; i < nb; ++i) {
        float amax = 0.0f;
        for (int l = 0; l < 32; ++l) {
            const float v = x[i*32 + l];
            amax = fmaxf(amax, fabsf(v));
        }
        const float d  = amax/7.0f;
        // A block of zeros has d = 0; the inverse is then set to 0 instead of dividing, every code
        // becomes 8 and decodes to zero.
        const float id = d != 0.0f ? 1.0f/d : 0.0f;
        ggml_v1_store_f32(pd + i*sizeof(float), d);

        for (int j = 0; j < 16; ++j) {
            const uint8_t q0 = (uint8_t) ((int) roundf(x[i*32 + 2*j + 0]*id) + 8) & 0xF;
            const uint8_t q1 = (uint8_t) ((int) roundf(x[i*32 + 2*j + 1]*id) + 8) & 0xF;
            // The even element takes the low half of the byte: codes 10 and 3 are stored as 0x3A.
            // The readers rely on this order.
            pq[i*16 + j] = (uint8_t) (q0 | (q1 << 4));
        }
    }
}

// Codes 0 to 15 count steps of d up from the block minimum. A block from -1 to 2 has d = 0.2, so 0
// gets code 5 and decodes to 5*0.2 - 1 = 0.
void ggml_v1_quantize_row_q4_1(const float * x, void * y, int n) {
    const int nb = n/32;
    uint8_t * pm = (uint8_t *) y;
    uint8_t * pd = pm + nb*sizeof(float);
    uint8_t * pq = pd + nb*sizeof(float);

    for (int i = 0; i < nb; ++i) {
        // The limits start reversed, so the first ordinary value replaces both.
        float min = FLT_MAX;
        float max = -FLT_MAX;
        for (int l = 0; l < 32; ++l) {
            const float v = x[i*32 + l];
            if (v < min) min = v;
            if (v > max) max = v;
        }
        const float d  = (max - min)/15.0f;
        // When all 32 values are equal, d is 0 and all codes are 0; the stored minimum alone
        // brings the value back.
        const float id = d != 0.0f ? 1.0f/d : 0.0f;
        ggml_v1_store_f32(pm + i*sizeof(float), min);
        ggml_v1_store_f32(pd + i*sizeof(float), d);

        for (int j = 0; j < 16; ++j) {
            const uint8_t q0 = (uint8_t) (int) roundf((x[i*32 + 2*j + 0] - min)*id) & 0xF;
            const uint8_t q1 = (uint8_t) (int) roundf((x[i*32 + 2*j + 1] - min)*id) & 0xF;
            pq[i*16 + j] = (uint8_t) (q0 | (q1 << 4));
        }
    }
}

// For n = 64 the two scales fill bytes 0 to 7 and the codes start at byte 8.
void ggml_v1_dequantize_row_q4_0(const void * x, float * y, int n) {
    const int nb = n/32;
    const uint8_t * pd = (const uint8_t *) x;
    const uint8_t * pq = pd + nb*sizeof(float);

    for (int i = 0; i < nb; ++i) {
        const float d = ggml_v1_load_f32(pd + i*sizeof(float));
        for (int j = 0; j < 16; ++j) {
            const uint8_t b = pq[i*16 + j];
            y[i*32 + 2*j + 0] = (float) ((b & 0xF) - 8)*d;
            y[i*32 + 2*j + 1] = (float) ((b >> 4) - 8)*d;
        }
    }
}

// For n = 64 the minima fill bytes 0 to 7, the scales bytes 8 to 15, and the codes start at byte
// 16.
void ggml_v1_dequantize_row_q4_1(const void * x, float * y, int n) {
    const int nb = n/32;
    const uint8_t * pm = (const uint8_t *) x;
    const uint8_t * pd = pm + nb*sizeof(float);
    const uint8_t * pq = pd + nb*sizeof(float);

    for (int i = 0; i < nb; ++i) {
        const float m = ggml_v1_load_f32(pm + i*sizeof(float));
        const float d = ggml_v1_load_f32(pd + i*sizeof(float));
        for (int j = 0; j < 16; ++j) {
            const uint8_t b = pq[i*16 + j];
            y[i*32 + 2*j + 0] = (float) (b & 0xF)*d + m;
            y[i*32 + 2*j + 1] = (float) (b >> 4)*d + m;
        }
    }
}

// Both rows must hold n elements in this format. The products are added pair by pair, and
// regrouping the sum would change the rounding of the result.
float ggml_v1_vec_dot_q4_0(int n, const void * x, const void * y) {
    const int nb = n/32;
    const uint8_t * xd = (const uint8_t *) x;
    const uint8_t * yd = (const uint8_t *) y;
    const uint8_t * xq = xd + nb*sizeof(float);
    const uint8_t * yq = yd + nb*sizeof(float);

    float sum = 0.0f;
    for (int i = 0; i < nb; ++i) {
        const float dx = ggml_v1_load_f32(xd + i*sizeof(float));
        const float dy = ggml_v1_load_f32(yd + i*sizeof(float));
        for (int j = 0; j < 16; ++j) {
            const uint8_t bx = xq[i*16 + j];
            const uint8_t by = yq[i*16 + j];
            const float f0 = dx*(float) ((bx & 0xF) - 8);
            const float f1 = dx*(float) ((bx >> 4) - 8);
            const float f2 = dy*(float) ((by & 0xF) - 8);
            const float f3 = dy*(float) ((by >> 4) - 8);
            sum = sum + (f0*f2 + f1*f3);
        }
    }
    return sum;
}

// Each element is decoded with its minimum before multiplying, instead of expanding the product
// into separate sums; the expanded form would round differently.
float ggml_v1_vec_dot_q4_1(int n, const void * x, const void * y) {
    const int nb = n/32;
    const uint8_t * xm = (const uint8_t *) x;
    const uint8_t * ym = (const uint8_t *) y;
    const uint8_t * xd = xm + nb*sizeof(float);
    const uint8_t * yd = ym + nb*sizeof(float);
    const uint8_t * xq = xd + nb*sizeof(float);
    const uint8_t * yq = yd + nb*sizeof(float);

    float sum = 0.0f;
    for (int i = 0; i < nb; ++i) {
        const float mx = ggml_v1_load_f32(xm + i*sizeof(float));
        const float my = ggml_v1_load_f32(ym + i*sizeof(float));
        const float dx = ggml_v1_load_f32(xd + i*sizeof(float));
        const float dy = ggml_v1_load_f32(yd + i*sizeof(float));
        for (int j = 0; j < 16; ++j) {
            const uint8_t bx = xq[i*16 + j];
            const uint8_t by = yq[i*16 + j];
            const float xl = (float) (bx & 0xF), xh = (float) (bx >> 4);
            const float yl = (float) (by & 0xF), yh = (float) (by >> 4);
            sum = sum + ((xl*dx + mx)*(yl*dy + my) + (xh*dx + mx)*(yh*dy + my));
        }
    }
    return sum;
}

// Adds v times the decoded row to y in place, so y must already hold values. The element is
// decoded first and then multiplied by v; folding d*v into one factor could change the last bits.
void ggml_v1_vec_mad_q4_0(int n, float * y, const void * x, float v) {
    const int nb = n/32;
    const uint8_t * pd = (const uint8_t *) x;
    const uint8_t * pq = pd + nb*sizeof(float);

    for (int i = 0; i < nb; ++i) {
        const float d = ggml_v1_load_f32(pd + i*sizeof(float));
        for (int j = 0; j < 16; ++j) {
            const uint8_t b = pq[i*16 + j];
            y[i*32 + 2*j + 0] += ((float) ((b & 0xF) - 8)*d)*v;
            y[i*32 + 2*j + 1] += ((float) ((b >> 4) - 8)*d)*v;
        }
    }
}

// As for the other format, but the minimum is inside the bracket, so v scales it too: code 5 with
// d = 0.2, m = -1 and any v adds about 0.
void ggml_v1_vec_mad_q4_1(int n, float * y, const void * x, float v) {
    const int nb = n/32;
    const uint8_t * pm = (const uint8_t *) x;
    const uint8_t * pd = pm + nb*sizeof(float);
    const uint8_t * pq = pd + nb*sizeof(float);

    for (int i = 0; i < nb; ++i) {
        const float m = ggml_v1_load_f32(pm + i*sizeof(float));
        const float d = ggml_v1_load_f32(pd + i*sizeof(float));
        for (int j = 0; j < 16; ++j) {
            const uint8_t b = pq[i*16 + j];
            y[i*32 + 2*j + 0] += ((float) (b & 0xF)*d + m)*v;
            y[i*32 + 2*j + 1] += ((float) (b >> 4)*d + m)*v;
        }
    }
}
