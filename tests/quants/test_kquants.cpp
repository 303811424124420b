// K formats: the value of every position read straight from the layout
// description (value by value, not in packing order), the worked bit-layout
// examples, and the SIMD dequantizers against their scalar forms.

#include "quants-test-util.h"

using qtest::QuantsTest;
using qtest::same_bits;

namespace {

// Every half float is exactly representable as a float, so this step adds no rounding to the
// expected values.
float h2f(ggml_fp16_t h) { return ggml_fp16_to_fp32(h); }

// q4_K / q5_K sub-block b scale and minimum codes.
void k4_codes(const uint8_t * s, int b, int * sc, int * mc) {
    // Codes have six bits. Sub-blocks 0..3 use the low six bits of bytes b and b + 4, and the top
    // two bits left over in those eight bytes complete sub-blocks 4..7, whose low nibbles are in
    // bytes 8..11. Sub-block 6 reads bytes 10, 2 and 6.
    if (b < 4) {
        *sc = s[b] & 63;
        *mc = s[b + 4] & 63;
    } else {
        *sc = (s[b + 4] & 15) | (s[b - 4] >> 6) << 4;
        *mc = (s[b + 4] >> 4) | (s[b] >> 6) << 4;
    }
}

// Four values 32 apart share a byte, two bits each. Value 200 has b = 12 and g = 2, so its code is
// in bits 4-5 of qs[40].
float value_q2_K(const block_q2_K & x, int v) {
    const int b = v / 16;
    const int g = (v % 128) / 32;
    const int c = (x.qs[32 * (v / 128) + v % 32] >> (2 * g)) & 3;
    const float d = h2f(x.d), dmin = h2f(x.dmin);
    // The grouping matters because results are compared bit for bit: d times the scale code is
    // rounded first, then multiplied by the value's code, and the minimum is subtracted last.
    return (d * (float) (x.scales[b] & 15)) * (float) c - (dmin * (float) (x.scales[b] >> 4));
}

float value_q3_K(const block_q3_K & x, int v) {
    const int b = v / 16;
    const int g = (v % 128) / 32;
    const int low = (x.qs[32 * (v / 128) + v % 32] >> (2 * g)) & 3;
    // The third code bit lives in hmask, at bit v / 32 of byte v % 32. When set, the code is 0..3;
    // when clear, 4 is subtracted and it is -4..-1.
    const bool high = (x.hmask[v % 32] >> (v / 32)) & 1;
    const int c = high ? low : low - 4;
    const int lo4 = b < 8 ? (x.scales[b] & 15) : (x.scales[b - 8] >> 4);
    // The last four scale bytes hold two high bits for each of the 16 sub-blocks. Sub-block 13
    // uses scales[9], shifted by 2 * 3 = 6.
    const int hi2 = (x.scales[8 + b % 4] >> (2 * (b / 4))) & 3;
    const int sc6 = lo4 | hi2 << 4;
    // The six-bit scale is stored with an offset of 32, so 0..63 stands for -32..31 and a zero
    // field is not a zero scale.
    return (h2f(x.d) * (float) (sc6 - 32)) * (float) c;
}

float value_q4_K(const block_q4_K & x, int v) {
    // Each run of 64 values fills 32 bytes, the first 32 values in the low nibbles and the next 32
    // in the high ones. Value 200 is the low nibble of qs[104].
    const uint8_t q = x.qs[32 * (v / 64) + v % 32];
    const int c = v % 64 < 32 ? (q & 15) : (q >> 4);
    int sc, mc;
    k4_codes(x.scales, v / 32, &sc, &mc);
    return (h2f(x.d) * (float) sc) * (float) c - (h2f(x.dmin) * (float) mc);
}

float value_q5_K(const block_q5_K & x, int v) {
    const uint8_t q = x.qs[32 * (v / 64) + v % 32];
    // The fifth bit comes from qh, at bit v / 32 of byte v % 32. Since sub-blocks have 32 values,
    // that bit number is also the sub-block number.
    const int c = (v % 64 < 32 ? (q & 15) : (q >> 4)) | ((x.qh[v % 32] >> (v / 32)) & 1) << 4;
    int sc, mc;
    k4_codes(x.scales, v / 32, &sc, &mc);
    return (h2f(x.d) * (float) sc) * (float) c - (h2f(x.dmin) * (float) mc);
}

// Value 200 gives h = 1 and w = 72: its low bits are the high nibble of ql[72], and its high bits
// are bits 4-5 of qh[40]. Codes 0..63 are centred by subtracting 32, and there is no minimum term.
float value_q6_K(const block_q6_K & x, int v) {
    const int h = v / 128, w = v % 128;
    const uint8_t l = x.ql[64 * h + w % 64];
    const int low = w < 64 ? (l & 15) : (l >> 4);
    const int high = (x.qh[32 * h + w % 32] >> (2 * (w / 32))) & 3;
    const int c = low | high << 4;
    return (h2f(x.d) * (float) x.scales[v / 16]) * (float) (c - 32);
}

// Ties one format's layout oracle to its two decoders. The initializer_list does not own its
// offsets, so a KFormat copied out of the call expression that builds it would be left with
// dangling ones.
template <typename B>
struct KFormat {
    const char * name;
    std::initializer_list<size_t> fp16_offsets;
    float (*value)(const B &, int);
    void (*simd)(const B *, float *, int);
    void (*scalar)(const B *, float *, int);
};

template <typename B>
void check_against_layout(const KFormat<B> & f) {
    SCOPED_TRACE(f.name);
    const int nb = 12;
    std::vector<uint8_t> bytes = qtest::random_blocks(nb, sizeof(B), f.fp16_offsets, 41);
    const B * x = (const B *) bytes.data();
    std::vector<float> want(nb * QK_K), simd(nb * QK_K), scalar(nb * QK_K);
    for (int i = 0; i < nb; i++) {
        for (int v = 0; v < QK_K; v++) want[i * QK_K + v] = f.value(x[i], v);
    }
    // The length is given in values, not blocks.
    f.simd(x, simd.data(), nb * QK_K);
    f.scalar(x, scalar.data(), nb * QK_K);
    // The scalar form is checked on its own, so a failure only under "simd" points at the vector
    // code, while a failure under both points at the layout or its oracle.
    EXPECT_TRUE(same_bits(scalar.data(), want.data(), want.size())) << "scalar";
    EXPECT_TRUE(same_bits(simd.data(), want.data(), want.size())) << "simd";
}

// The result is the SIMD output, already compared with the scalar one, so a caller's checks on it
// stand for both decoders.
template <typename B>
std::vector<float> dequant_both(const B & blk, void (*simd)(const B *, float *, int),
                                void (*scalar)(const B *, float *, int)) {
    std::vector<float> a(QK_K), b(QK_K);
    simd(&blk, a.data(), QK_K);
    scalar(&blk, b.data(), QK_K);
    EXPECT_TRUE(same_bits(a.data(), b.data(), QK_K)) << "simd vs scalar";
    return a;
}

} // namespace

TEST_F(QuantsTest, KDequantizersMatchTheLayoutValueByValue) {
    // The offsets locate the half floats in a block: 16 scale bytes and 64 code bytes put d at 80
    // and dmin at 82. The block type is spelled out because it cannot be deduced from a braced
    // list.
    check_against_layout<block_q2_K>({ "q2_K", { 80, 82 }, value_q2_K, dequantize_row_q2_K, dequantize_row_q2_K_scalar });
    check_against_layout<block_q3_K>({ "q3_K", { 108 }, value_q3_K, dequantize_row_q3_K, dequantize_row_q3_K_scalar });
    check_against_layout<block_q4_K>({ "q4_K", { 0, 2 }, value_q4_K, dequantize_row_q4_K, dequantize_row_q4_K_scalar });
    check_against_layout<block_q5_K>({ "q5_K", { 0, 2 }, value_q5_K, dequantize_row_q5_K, dequantize_row_q5_K_scalar });
    check_against_layout<block_q6_K>({ "q6_K", { 208 }, value_q6_K, dequantize_row_q6_K, dequantize_row_q6_K_scalar });
}

TEST_F(QuantsTest, Q2_KScaleByteHoldsScaleLowAndMinimumHigh) {
    block_q2_K b = {};
    b.d    = ggml_fp32_to_fp16(0.5f);
    b.dmin = ggml_fp32_to_fp16(0.25f);
    // The low nibble 2 is the scale code and the high nibble 5 the minimum code.
    b.scales[3] = 0x52;
    // Sub-block 3 is values 48..63: byte 16..31 of the first half, bit pair 1.
    for (int l = 16; l < 32; l++) b.qs[l] = (uint8_t) ((l % 4) << 2);
    const std::vector<float> y = dequant_both(b, dequantize_row_q2_K, dequantize_row_q2_K_scalar);
    for (int v = 0; v < QK_K; v++) {
        // For code 3 this is 1.0 * 3 - 1.25 = 1.75. The other sub-blocks have a zero scale byte,
        // so both of their terms vanish.
        const float want = v / 16 == 3 ? (0.5f * 2.0f) * (float) ((v % 32) % 4) - 0.25f * 5.0f : 0.0f;
        EXPECT_EQ(y[v], want) << v;
    }
}

TEST_F(QuantsTest, Q3_KSubBlock13ScaleBitsAndClearHmaskShift) {
    block_q3_K b = {};
    b.d = ggml_fp32_to_fp16(1.0f);
    b.scales[5] = 0x70; // high nibble: low four bits of sub-block 13's code
    b.scales[9] = 0xC0; // bits 6-7: its high two bits
    // hmask all zero: codes run -4..-1. Sub-block 13 = values 208..223, second
    // half, bit pair 2, bytes 16..31.
    for (int l = 16; l < 32; l++) b.qs[32 + l] = (uint8_t) ((l % 4) << 4);
    const std::vector<float> y = dequant_both(b, dequantize_row_q3_K, dequantize_row_q3_K_scalar);
    const float scale13 = (float) ((0x7 | 3 << 4) - 32); // code 55 -> 23
    for (int v = 0; v < QK_K; v++) {
        const int b_ = v / 16;
        // Every other sub-block has code 0 (-32) and low bits 0, so value -4 * -32.
        float want = (1.0f * -32.0f) * -4.0f;
        // Value 208 has low bits 0 and so code -4, giving 23 * -4 = -92; value 211 has code -1 and
        // gives -23.
        if (b_ == 13) want = scale13 * (float) ((v % 32) % 4 - 4);
        EXPECT_EQ(y[v], want) << v;
    }
}

TEST_F(QuantsTest, Q4_KSubBlock6TakesItsCodesFromThreeBytes) {
    block_q4_K b = {};
    b.d    = ggml_fp32_to_fp16(1.0f);
    b.dmin = ggml_fp32_to_fp16(1.0f);
    b.scales[10] = 0x3A; // sc low nibble 0xA, mc low nibble 0x3
    b.scales[2]  = 0x80; // sc high bits 0b10
    b.scales[6]  = 0x40; // mc high bits 0b01
    // Sub-block 6: values 192..223, low nibbles of qs[96..127].
    for (int l = 0; l < 32; l++) b.qs[96 + l] = (uint8_t) (l & 15);
    const std::vector<float> y = dequant_both(b, dequantize_row_q4_K, dequantize_row_q4_K_scalar);
    // The codes come out as 42 and 19, so l = 1 must decode to 42 - 19 = 23. A decoder that
    // dropped the high bits would use 10 and 3.
    const float sc = (float) (0xA | 2 << 4), mc = (float) (0x3 | 1 << 4);
    for (int l = 0; l < 32; l++) EXPECT_EQ(y[192 + l], sc * (float) (l & 15) - mc) << l;
}

TEST_F(QuantsTest, Q6_KValue200AndNegativeScale) {
    block_q6_K b = {};
    b.d = ggml_fp32_to_fp16(1.0f);
    b.ql[72] = 0xA0;         // high nibble: low four bits of value 200
    b.qh[40] = 0x20;         // bits 4-5: its high two bits (2)
    // The byte is -128 when read as signed. A decoder that took scales as unsigned would give
    // results of the opposite sign.
    b.scales[12] = (int8_t) 0x80;
    const std::vector<float> y = dequant_both(b, dequantize_row_q6_K, dequantize_row_q6_K_scalar);
    for (int v = 0; v < QK_K; v++) {
        float want = (1.0f * 0.0f) * -32.0f;
        // The rest of sub-block 12 has code 0, which means -32, so those values are 4096.
        if (v / 16 == 12) want = -128.0f * -32.0f;
        // Value 200 is itself in sub-block 12, so this override has to come last. Its code is 42,
        // giving -128 * 10 = -1280.
        if (v == 200) want = -128.0f * (float) ((0xA | 2 << 4) - 32);
        EXPECT_EQ(y[v], want) << v;
    }
}

TEST_F(QuantsTest, KBlocksWithZeroScaleLeaveOnlyTheMinimumTerm) {
    // Only dmin at offset 2 is named as a half float, because d is overwritten with zero below.
    std::vector<uint8_t> raw = qtest::random_blocks(1, sizeof(block_q4_K), { 2 }, 5);
    block_q4_K q4;
    memcpy(&q4, raw.data(), sizeof(q4));
    q4.d = 0;
    const std::vector<float> y = dequant_both(q4, dequantize_row_q4_K, dequantize_row_q4_K_scalar);
    for (int v = 0; v < QK_K; v++) {
        int sc, mc;
        k4_codes(q4.scales, v / 32, &sc, &mc);
        EXPECT_EQ(y[v], 0.0f - h2f(q4.dmin) * (float) mc) << v;
    }
    raw = qtest::random_blocks(1, sizeof(block_q6_K), {}, 6);
    block_q6_K q6;
    memcpy(&q6, raw.data(), sizeof(q6));
    q6.d = 0;
    const std::vector<float> z = dequant_both(q6, dequantize_row_q6_K, dequantize_row_q6_K_scalar);
    // Negative codes times a zero scale give -0, which EXPECT_EQ accepts as equal to 0.
    for (int v = 0; v < QK_K; v++) EXPECT_EQ(z[v], 0.0f) << v;
}
