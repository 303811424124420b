// q8_K quantization and the iq2_xxs tables and decoder.

#include "quants-test-util.h"

#include <cmath>

using qtest::QuantsTest;
using qtest::same_bits;

namespace {

// The grid as the format describes it: one letter per byte, byte 0 first,
// a = 8, b = 25, c = 43.
const char * const k_grid_letters[16] = {
    "aaaaaaaa caaaaaaa bbaaaaaa acaaaaaa ccaaaaaa babaaaaa abbaaaaa aacaaaaa cacaaaaa accaaaaa cccaaaaa baabaaaa ababaaaa aabbaaaa acbbaaaa bacbaaaa",
    "abcbaaaa aaacaaaa caacaaaa ccacaaaa caccaaaa baaabaaa abaabaaa aababaaa bbbabaaa aaabbaaa abacbaaa acbcbaaa aaaacaaa caaacaaa cacacaaa caaccaaa",
    "baaaabaa abaaabaa aabaabaa bacaabaa abcaabaa aaababaa caababaa acababaa aacbabaa baacabaa abacabaa aabcabaa abccabaa aaaabbaa caaabbaa acaabbaa",
    "aacabbaa cbabbbaa bccbbbaa aaacbbaa babcbbaa bcaacbaa aabacbaa aaabcbaa abaccbaa abcccbaa aaaaacaa bbaaacaa acaaacaa abbaacaa accaacaa baabacaa",
    "ababacaa aabbacaa cabbacaa acacacaa abaabcaa aaabbcaa caaaccaa abbaccaa baaaaaba abaaaaba aabaaaba bacaaaba aaabaaba aacbaaba abacaaba aabcaaba",
    "bbbcaaba aaaababa acaababa aacababa aabbbaba ccbbbaba aaacbaba abcacaba bbabcaba aaaaabba acaaabba aacaabba bbcaabba bcababba aaacabba acbabbba",
    "cacbbbba aaaacbba cbbacbba baaaacba abaaacba aabaacba aaabacba baacacba aaaabcba bbaabcba aaccbcba babbccba aaaaaaca caaaaaca ccaaaaca ababaaca",
    "bacbaaca aaacaaca caacaaca bccabaca acabbaca aaaacaca caaacaca baaaabca abaaabca aabaabca aaababca cbbbabca aaaabbca baabbbca abcbbbca aabccbca",
    "acaaacca aacaacca abbcacca ababccca baaaaaab abaaaaab aabaaaab acbaaaab bacaaaab abcaaaab aaabaaab acabaaab cbbbaaab aacbaaab baacaaab abacaaab",
    "aabcaaab aaaabaab aacabaab bacbbaab aaacbaab bbacbaab baaacaab aabacaab acabcaab cbbbcaab accbcaab aaaaabab acaaabab aacaabab aaacabab bcbcabab",
    "cababbab abcabbab aaaacbab baaaacab abaaacab aabaacab aaabacab bbabacab aaaabcab acbbbcab bacbbcab caacbcab bbabccab aabcccab aaaaaabb acaaaabb",
    "babaaabb bcbaaabb aacaaabb aaacaabb acacaabb abaababb caabbabb abccbabb babccabb aabcabbb cabcabbb ccaabbbb baaacbbb abbbcbbb aaaaacbb babaacbb",
    "bcbaacbb abcbacbb aaabbcbb acaaccbb abaaaacb aabaaacb aaabaacb accbaacb aaaabacb bbbbbacb acbacacb aacbcacb aaaaabcb bbaaabcb aababbcb cababbcb",
    "abacbbcb caabaccb aaaaaaac caaaaaac ccaaaaac baabaaac caacaaac abaabaac acbabaac aaabbaac babacaac baaaabac abaaabac aabaabac bbbaabac aaababac",
    "aacbabac aaaabbac cbabbbac abbcbbac bcaacbac aaabcbac aacbcbac caaaacac abaabcac babaccac abaaaabc aabaaabc abcaaabc aaabaabc baccaabc cbbababc",
    "aaacbabc bbabcabc aaaaabbc cacaabbc abababbc babbbbbc baacacbc aacabcbc caaaaacc aabbaacc bbacaacc bcaabacc aaaacacc acbaabcc aabbaccc abaabccc"
};

// Counts the set bits among the low seven, the width of a sign index; the sign table test takes
// its parity from this.
int popcount7(int i) { int n = 0; for (int b = 0; b < 7; b++) n += (i >> b) & 1; return n; }

// Expected q8_K block by the quantizer's steps (nearbyint is ties-to-even).
void oracle_q8_K(const float * x, float * d, int8_t * qs, int16_t * bsums) {
    float amax = 0.0f, max = 0.0f;
    // The strict comparison keeps the first of several equal magnitudes, and max keeps that
    // value's sign. A NaN compares false and is never chosen.
    for (int j = 0; j < QK_K; j++) if (std::fabs(x[j]) > amax) { amax = std::fabs(x[j]); max = x[j]; }
    // Without this branch a block of zeros would divide by zero below.
    if (amax == 0.0f) {
        *d = 0.0f;
        for (int j = 0; j < QK_K; j++) qs[j] = 0;
        for (int j = 0; j < 16; j++) bsums[j] = 0;
        return;
    }
    // The extreme value always maps to -127, whatever its sign. With max = 2 the factor is -63.5,
    // so 1.0 becomes -63.5 and rounds to the even -64.
    const float iscale = -127.0f / max;
    // Only the upper side is clamped. No finite value is larger in magnitude than max, so the
    // scaled result does not round below -127.
    for (int j = 0; j < QK_K; j++) qs[j] = (int8_t) std::min(127, (int) std::nearbyint(iscale * x[j]));
    for (int j = 0; j < 16; j++) {
        int s = 0;
        // Sixteen int8 codes add up to at most 2048 in magnitude, so the sum fits an int16_t.
        for (int l = 0; l < 16; l++) s += qs[16 * j + l];
        bsums[j] = (int16_t) s;
    }
    *d = 1.0f / iscale;
}

// The scale is compared by its bits. The ASSERT checks leave only this helper at the first wrong
// code, so the calling test goes on with its next block.
void expect_q8_K_block(const block_q8_K & got, const float * x, const char * what) {
    float d;
    int8_t qs[QK_K];
    int16_t bsums[16];
    oracle_q8_K(x, &d, qs, bsums);
    EXPECT_EQ(qtest::float_bits(got.d), qtest::float_bits(d)) << what;
    for (int j = 0; j < QK_K; j++) ASSERT_EQ(got.qs[j], qs[j]) << what << " value " << j;
    for (int j = 0; j < 16; j++) ASSERT_EQ(got.bsums[j], bsums[j]) << what << " sum " << j;
}

// An iq2_xxs block from its fields: grid[g][l], sign[g][l] (7 bits), scale[g].
std::vector<uint8_t> iq2_block(float d, const int grid[8][4], const int sign[8][4], const int scale[8]) {
    // 66 bytes are the 2-byte half-float scale followed by eight groups of 8 bytes.
    std::vector<uint8_t> b(66, 0);
    const ggml_fp16_t h = ggml_fp32_to_fp16(d);
    memcpy(b.data(), &h, 2);
    for (int g = 0; g < 8; g++) {
        // The scale takes the top four bits of the second word, above four 7-bit sign indices in
        // bits 0..27. Fields must stay within their widths (grid 0..255, sign 0..127, scale
        // 0..15), or they would spill into a neighbour.
        uint32_t aux0 = 0, aux1 = (uint32_t) scale[g] << 28;
        for (int l = 0; l < 4; l++) {
            aux0 |= (uint32_t) grid[g][l] << (8 * l);
            aux1 |= (uint32_t) sign[g][l] << (7 * l);
        }
        // Group words start at offset 2, which is not a multiple of 4, so they are copied as bytes
        // instead of being stored through a uint32_t pointer.
        memcpy(&b[2 + 8 * g], &aux0, 4);
        memcpy(&b[6 + 8 * g], &aux1, 4);
    }
    return b;
}

// raw must hold nblocks whole blocks. The SIMD result is returned after being compared with the
// scalar one, so callers need to check only one vector.
std::vector<float> iq2_decode_both(const std::vector<uint8_t> & raw, int nblocks) {
    std::vector<float> a(nblocks * QK_K), s(nblocks * QK_K);
    dequantize_row_iq2_xxs((const block_iq2_xxs *) raw.data(), a.data(), nblocks * QK_K);
    dequantize_row_iq2_xxs_scalar((const block_iq2_xxs *) raw.data(), s.data(), nblocks * QK_K);
    EXPECT_TRUE(same_bits(a.data(), s.data(), a.size())) << "simd vs scalar";
    return a;
}

} // namespace

TEST_F(QuantsTest, Q8_KZeroBlockIsAllZero) {
    const float x[QK_K] = {};
    block_q8_K ref, fast;
    // The non-zero fill makes any field the zero path forgets to write show up in the comparison.
    memset(&ref, 0x5A, sizeof(ref));
    memset(&fast, 0x5A, sizeof(fast));
    quantize_row_q8_K_reference(x, &ref, QK_K);
    quantize_row_q8_K(x, &fast, QK_K);
    const block_q8_K zero = {};
    // memcmp covers the scale, codes and sums together, and it also requires d to be +0, since -0
    // has a different bit pattern.
    EXPECT_EQ(memcmp(&ref, &zero, sizeof(zero)), 0);
    EXPECT_EQ(memcmp(&fast, &zero, sizeof(zero)), 0);
}

TEST_F(QuantsTest, Q8_KFirstExtremeGetsCodeMinus127WithItsSign) {
    // pos_a holds the value that must be picked as the extreme, and a is its signed value. In the
    // third row both magnitudes are 2, so the lower index decides: the factor is 63.5 and the
    // later +2.0 gets 127.
    struct Case { const char * what; int pos_a; float a; int pos_b; float b; int code_a; int code_b; bool d_negative; };
    const Case cases[] = {
        { "largest +2.0",              10,  2.0f,  20,  1.0f, -127, -64, true  },
        { "largest -2.0",              10, -2.0f,  20,  1.0f, -127,  64, false },
        { "equal magnitudes, - first",  3, -2.0f, 200,  2.0f, -127, 127, false },
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh row for each case keeps the previous case's extreme out of this one.
        float x[QK_K] = {};
        x[c.pos_a] = c.a;
        x[c.pos_b] = c.b;
        for (int fast = 0; fast < 2; fast++) {
            block_q8_K y;
            if (fast) quantize_row_q8_K(x, &y, QK_K); else quantize_row_q8_K_reference(x, &y, QK_K);
            EXPECT_EQ(y.qs[c.pos_a], c.code_a);
            EXPECT_EQ(y.qs[c.pos_b], c.code_b);
            // The scale has the opposite sign to the extreme, so that multiplying it by -127 gives
            // the extreme's sign back.
            EXPECT_EQ(y.d < 0.0f, c.d_negative);
            // The two formulas can round differently, and the exact comparison pins the order of
            // the operations.
            EXPECT_EQ(y.d, 1.0f / (-127.0f / c.a)) << "d is 1 / iscale, not -max / 127";
            expect_q8_K_block(y, x, fast ? "fast" : "reference");
        }
    }
}

TEST_F(QuantsTest, Q8_KFastEqualsReferenceOnRandomRows) {
    const int nb = 16;
    std::vector<float> x = qtest::random_row(nb * QK_K, 31);
    // A block whose scaled values fall on halves (max -127 scales by exactly 1).
    for (int j = 0; j < QK_K; j++) x[QK_K + j] = (float) (j % 64) - 31.5f;
    // This replaces the first value of block 1. The others lie within -31.5..31.5, so -127 is the
    // extreme and the factor is exactly 1, which leaves the halves unchanged for rounding.
    x[QK_K] = -127.0f;
    // A NaN never becomes the maximum; both forms give its code the same bits.
    x[2 * QK_K + 1] = NAN;
    std::vector<block_q8_K> ref(nb), fast(nb);
    quantize_row_q8_K_reference(x.data(), ref.data(), nb * QK_K);
    quantize_row_q8_K(x.data(), fast.data(), nb * QK_K);
    EXPECT_EQ(memcmp(ref.data(), fast.data(), nb * sizeof(block_q8_K)), 0);
    // Block 2 is left out because the oracle would convert NaN to int, which C++ leaves undefined.
    // The memcmp above still holds the two quantizers to the same result there.
    for (int i = 0; i < nb; i++) if (i != 2) expect_q8_K_block(ref[i], &x[i * QK_K], "reference");
    EXPECT_EQ(ref[1].qs[1], -30) << "-30.5 ties to even";
    EXPECT_EQ(ref[1].qs[2], -30) << "-29.5 ties to even";

    std::vector<float> back(nb * QK_K);
    dequantize_row_q8_K(ref.data(), back.data(), nb * QK_K);
    // Decoding is a single product of scale and code, so exact equality is expected. The NaN block
    // can take part because its stored code is an ordinary integer.
    for (int i = 0; i < nb * QK_K; i++) ASSERT_EQ(back[i], ref[i / QK_K].d * (float) ref[i / QK_K].qs[i % QK_K]);
}

TEST(Iq2Tables, GridIsTheDescribedTable) {
    int n = 0;
    uint64_t prev = 0;
    for (int r = 0; r < 16; r++) {
        // p walks through the whole row: eight letters per entry, then one separating space.
        const char * p = k_grid_letters[r];
        for (int e = 0; e < 16; e++, n++) {
            uint64_t want = 0;
            for (int k = 0; k < 8; k++, p++) {
                // An unexpected letter becomes 0, which no valid entry contains, so the next check
                // stops on it.
                const uint64_t byte = *p == 'a' ? 8 : *p == 'b' ? 25 : *p == 'c' ? 43 : 0;
                ASSERT_NE(byte, 0u) << "letter " << *p;
                // The first letter is the lowest byte. Entry 1, "caaaaaaa", becomes
                // 0x080808080808082B.
                want |= byte << (8 * k);
            }
            // The last entry of a row has no space after it, so p stops on the terminator, which
            // is checked after the loop.
            if (*p == ' ') p++;
            ASSERT_EQ(iq2_xxs_grid[n], want) << "entry " << n;
            for (int k = 0; k < 8; k++) {
                const unsigned b = (unsigned) ((iq2_xxs_grid[n] >> (8 * k)) & 255);
                ASSERT_TRUE(b == 8 || b == 25 || b == 43) << "entry " << n;
            }
            // Strict ascent also rules out duplicate entries. Entry 0 has no predecessor to
            // compare with.
            if (n > 0) ASSERT_GT(iq2_xxs_grid[n], prev) << "entry " << n << " ascends";
            prev = iq2_xxs_grid[n];
        }
        EXPECT_EQ(*p, '\0') << "row " << r;
    }
    EXPECT_EQ(n, 256);
    EXPECT_EQ(sizeof(iq2_xxs_grid) / sizeof(iq2_xxs_grid[0]), 256u);
}

TEST(Iq2Tables, SignTablesCarryEvenParity) {
    const uint8_t first16[16] = { 0, 129, 130, 3, 132, 5, 6, 135, 136, 9, 10, 139, 12, 141, 142, 15 };
    for (int i = 0; i < 16; i++) EXPECT_EQ(iq2_xxs_signs[i], first16[i]) << i;
    for (int i = 0; i < 128; i++) {
        // Bit 7 is the parity of the low seven bits, which makes the number of set bits in each
        // entry even. Index 7 has three bits set and becomes 135; index 3 has two and stays 3.
        EXPECT_EQ(iq2_xxs_signs[i], (uint8_t) (i | (popcount7(i) & 1) << 7)) << i;
        for (int k = 0; k < 8; k++) {
            // Byte k expands sign bit k: 0xFF is -1 as a signed byte and 0x01 is +1. For index 1,
            // bytes 0 and 7 are 0xFF.
            const uint8_t mask = (uint8_t) (iq2_xxs_even_signs[i] >> (8 * k));
            EXPECT_EQ(mask, (iq2_xxs_signs[i] >> k) & 1 ? 0xFF : 0x01) << i << " byte " << k;
        }
    }
}

TEST_F(QuantsTest, Iq2XxsDecodesGridTimesScaleWithSigns) {
    int grid[8][4] = {}, sign[8][4] = {}, scale[8] = {};
    // Group 0: every index 0 and scale field 0: 32 equal values 8 * db.
    // Group 1: grid entry 1 (43, then seven 8s), sign index 1 (odd parity:
    // bits 0 and 7), scale 15. Groups 2..7: random fields.
    grid[1][0] = 1; sign[1][0] = 1; scale[1] = 15;
    std::mt19937 rng(3);
    for (int g = 2; g < 8; g++) {
        // The moduli match the widths of the packed fields, so every draw is a valid index.
        for (int l = 0; l < 4; l++) { grid[g][l] = (int) (rng() % 256); sign[g][l] = (int) (rng() % 128); }
        scale[g] = (int) (rng() % 16);
    }
    const float d = 0.75f;
    const std::vector<float> y = iq2_decode_both(iq2_block(d, grid, sign, scale), 1);
    // The half added to the scale field keeps the step above zero even for field 0. Here it is 0.5
    // * 0.75 * 0.25 = 0.09375, so the 32 values are 0.75.
    const float db0 = ((0.0f + 0.5f) * d) * 0.25f;
    for (int j = 0; j < 32; j++) EXPECT_EQ(y[j], 8.0f * db0) << j;
    // 15.5 * 0.75 * 0.25 = 2.90625, so the first value of the group is -43 * 2.90625 = -124.96875.
    const float db1 = ((15.0f + 0.5f) * d) * 0.25f;
    EXPECT_EQ(y[32], -43.0f * db1);
    for (int j = 1; j < 7; j++) EXPECT_EQ(y[32 + j], 8.0f * db1) << j;
    EXPECT_EQ(y[39], -8.0f * db1) << "the parity sign";
    for (int g = 0; g < 8; g++) {
        const float db = (((float) scale[g] + 0.5f) * d) * 0.25f;
        for (int l = 0; l < 4; l++) {
            int negatives = 0;
            for (int k = 0; k < 8; k++) {
                // The magnitude is checked apart from the sign, so for the random groups this loop
                // pins the grid entry and scale, and only the parity of the signs.
                const float mag = (float) ((iq2_xxs_grid[grid[g][l]] >> (8 * k)) & 255) * db;
                const float v = y[32 * g + 8 * l + k];
                ASSERT_EQ(std::fabs(v), mag) << g << " " << l << " " << k;
                // No magnitude is zero, so this counts every minus sign. The total per eight
                // values must be even, because the eighth sign is derived from the other seven.
                negatives += v < 0.0f;
            }
            EXPECT_EQ(negatives % 2, 0) << "group " << g << " quarter " << l;
        }
    }
}

TEST_F(QuantsTest, Iq2XxsSimdEqualsScalarOnRandomBlocks) {
    const int nb = 8;
    // Only the half float at offset 0 is named. In the group words any bit pattern is valid, since
    // the 8-bit, 7-bit and 4-bit fields fill all 64 bits.
    const std::vector<uint8_t> raw = qtest::random_blocks(nb, sizeof(block_iq2_xxs), { 0 }, 77);
    iq2_decode_both(raw, nb);
}

// googletest runs suites whose names end in DeathTest before the others.
TEST(Iq2XxsDeathTest, QuantizingIsRefusedNotFaked) {
    ggml_type_traits_t t = ggml_internal_get_type_traits(GGML_TYPE_IQ2_XXS);
    // Both pointers are null, so code that goes through the type traits can test for a missing
    // quantizer before calling it.
    EXPECT_EQ(t.from_float, nullptr);
    EXPECT_EQ(t.from_float_reference, nullptr);
    std::vector<float> x(QK_K, 1.0f);
    block_iq2_xxs y;
    // A direct call must end the process with this message. EXPECT_DEATH runs it in a child
    // process, so the second call can still be tested.
    EXPECT_DEATH(quantize_row_iq2_xxs_reference(x.data(), &y, QK_K), "iq2_xxs quantization is not supported");
    EXPECT_DEATH(quantize_row_iq2_xxs(x.data(), &y, QK_K), "iq2_xxs quantization is not supported");
}
