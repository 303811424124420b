// Element types of the second-generation library: per-type constants, the
// file-type mapping and half precision with its lookup tables.

#include "v2-test-util.h"

#include <immintrin.h>

#include <cmath>
#include <cstring>
#include <vector>

namespace {

// The float size is bytes per value, size / blck: 20/32 = 0.625 for q4_0 and 44/32 = 1.375 for
// q8_1b. Each of these quotients is exact in binary, which is why plain equality works.
TEST(V2Types, EveryTypeHasItsConstants) {
    struct Case {
        enum ggml_v2_type type;
        const char * name;
        int blck;
        size_t size;
        bool quantized;
        float sizef;
    };
    const Case cases[] = {
        { GGML_V2_TYPE_F32,   "f32",   1,  4,  false, 4.0f },
        { GGML_V2_TYPE_F16,   "f16",   1,  2,  false, 2.0f },
        { GGML_V2_TYPE_Q4_0,  "q4_0",  32, 20, true,  0.625f },
        { GGML_V2_TYPE_Q4_1,  "q4_1",  32, 24, true,  0.75f },
        { GGML_V2_TYPE_Q4_2,  "q4_2",  16, 10, true,  0.625f },
        { GGML_V2_TYPE_Q4_3,  "q4_3",  16, 12, true,  0.75f },
        { GGML_V2_TYPE_Q5_0,  "q5_0",  32, 22, true,  0.6875f },
        { GGML_V2_TYPE_Q5_1,  "q5_1",  32, 24, true,  0.75f },
        { GGML_V2_TYPE_Q8_0,  "q8_0",  32, 36, true,  1.125f },
        { GGML_V2_TYPE_Q8_1,  "q8_1",  32, 40, true,  1.25f },
        { GGML_V2_TYPE_I8,    "i8",    1,  1,  false, 1.0f },
        { GGML_V2_TYPE_I16,   "i16",   1,  2,  false, 2.0f },
        { GGML_V2_TYPE_I32,   "i32",   1,  4,  false, 4.0f },
        { GGML_V2_TYPE_Q8_1B, "q8_1b", 32, 44, true,  1.375f },
    };
    // A type added to the enum breaks the build until the table gets another row. Only the number
    // of rows is checked, not that each type has its own.
    static_assert(sizeof(cases)/sizeof(cases[0]) == GGML_V2_TYPE_COUNT, "one case per type");
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_STREQ(ggml_v2_type_name(c.type), c.name);
        EXPECT_EQ(ggml_v2_blck_size(c.type), c.blck);
        EXPECT_EQ(ggml_v2_type_size(c.type), c.size);
        EXPECT_EQ(ggml_v2_is_quantized(c.type), c.quantized);
        EXPECT_EQ(ggml_v2_type_sizef(c.type), c.sizef);
    }
    // The block constants must agree with the block sizes in the table above.
    EXPECT_EQ(QK4_0, 32);
    EXPECT_EQ(QK4_2, 16);
    EXPECT_EQ(QK4_3, 16);
}

TEST(V2Types, FileTypeCodesMapOntoTensorTypes) {
    // The codes are not the enum's order: 4 is absent, and Q8_0 at 7 comes before Q5_0 at 8 and
    // Q5_1 at 9.
    const std::pair<int, enum ggml_v2_type> cases[] = {
        { 0, GGML_V2_TYPE_F32 },  { 1, GGML_V2_TYPE_F16 },  { 2, GGML_V2_TYPE_Q4_0 },
        { 3, GGML_V2_TYPE_Q4_1 }, { 5, GGML_V2_TYPE_Q4_2 }, { 6, GGML_V2_TYPE_Q4_3 },
        { 7, GGML_V2_TYPE_Q8_0 }, { 8, GGML_V2_TYPE_Q5_0 }, { 9, GGML_V2_TYPE_Q5_1 },
    };
    for (const auto & c : cases) {
        EXPECT_EQ(ggml_v2_ftype_to_ggml_v2_type((enum ggml_v2_ftype) c.first), c.second) << c.first;
    }
}

TEST(V2TypesDeathTest, FileTypeCodesOutsideTheMappingAreFatal) {
    // The gap inside the mapping, then the nearest codes below and above it.
    for (int code : { 4, -1, 10 }) {
        SCOPED_TRACE(code);
        // The expected message names the resulting type and not the code, so the trace above tells
        // which code failed.
        EXPECT_DEATH(ggml_v2_ftype_to_ggml_v2_type((enum ggml_v2_ftype) code),
                     v2_assert_regex("wtype != GGML_V2_TYPE_COUNT"));
    }
}

TEST(V2Types, FloatToHalfRoundsToNearestEven) {
    // Halves just above 1.0 are 2^-10 apart. 1 + 2^-11 lies midway between 0x3C00 and 0x3C01 and
    // goes down, while 1 + 3*2^-11 lies midway between 0x3C01 and 0x3C02 and goes up; the pair
    // rules out both truncation and always rounding ties upward. 65520 is the tie between 0x7BFF
    // and the next step, 65536, which is infinity.
    const std::pair<float, uint16_t> cases[] = {
        { 65520.0f, 0x7C00 },                       // rounds up into infinity
        { 65504.0f, 0x7BFF },                       // largest finite
        { 1.00048828125f, 0x3C00 },                 // halfway: to the even 1.0
        { 1.00146484375f, 0x3C02 },                 // halfway: to the even 1.001953125
        { -2.0f, 0xC000 },
        { 5.9604644775390625e-08f, 0x0001 },        // smallest subnormal
        { 2.98023223876953125e-08f, 0x0000 },       // half of it: to the even zero
    };
    for (const auto & c : cases) {
        EXPECT_EQ(ggml_v2_fp32_to_fp16(c.first), c.second) << c.first;
    }
}

TEST(V2Types, TheFirstContextFillsTheHalfTables) {
    // nothing is filled before the first context of the process
    EXPECT_EQ(ggml_v2_table_f32_f16[0x3C00], 0.0f);
    // exp(0) is 1, so a filled table could not hold 0 here. This part holds only if no test has
    // created a context earlier in the same process.
    EXPECT_EQ(ggml_v2_table_exp_f16[0x0000], 0);

    v2_start_library();

    // The counter is wider than the index, since a 16-bit one would wrap before reaching 65536 and
    // never end the loop.
    for (uint32_t i = 0; i < (1u << 16); i++) {
        // The F16C instruction serves as the reference, so the test needs a CPU that has it.
        const float want = _cvtsh_ss((uint16_t) i);
        const float got  = ggml_v2_fp16_to_fp32((ggml_v2_fp16_t) i);
        // Bits are compared because a NaN never equals itself and -0 equals +0 as floats.
        ASSERT_EQ(std::memcmp(&want, &got, sizeof(float)), 0) << std::hex << i;
    }

    // Constants of the tanh approximation of GELU. The results must match bit for bit, so changing
    // their precision or the order of the float operations below can break the comparison.
    const float GELU_COEF_A    = 0.044715f;
    const float SQRT_2_OVER_PI = 0.7978845608f;
    for (uint32_t i = 0; i < (1u << 16); i++) {
        const float x = _cvtsh_ss((uint16_t) i);
        const float t = (GELU_COEF_A*x*x + 1.0f)*(SQRT_2_OVER_PI*x);
        // The 0 passed to _cvtss_sh selects rounding to nearest even. The halves are compared as
        // integers, so NaN entries must match in their bits too.
        ASSERT_EQ(ggml_v2_table_gelu_f16[i], _cvtss_sh(0.5f*x*(1.0f + tanhf(t)), 0)) << std::hex << i;
        ASSERT_EQ(ggml_v2_table_silu_f16[i], _cvtss_sh(x/(1.0f + expf(-x)), 0)) << std::hex << i;
        ASSERT_EQ(ggml_v2_table_exp_f16[i], _cvtss_sh(expf(x), 0)) << std::hex << i;
    }
    EXPECT_EQ(ggml_v2_table_exp_f16[0x0000], 0x3C00);  // exp(0) = 1
    // 0xBC00 is the half -1.0, and 0xB115 is -(1 + 277/1024)/8, about -0.1588.
    EXPECT_EQ(ggml_v2_table_gelu_f16[0xBC00], 0xB115); // gelu(-1) = -0.1588
}

TEST(V2Types, RowConversionsMatchTheSingleValueOnes) {
    v2_start_library();

    // odd lengths exercise the vector body and the tail
    const size_t n = 37;
    std::vector<float> x(n);
    for (size_t i = 0; i < n; i++) {
        // Both signs occur, from -5 up to about 8.3, and the small addition shifts every third
        // value off the regular steps.
        x[i] = (float) i*0.37f - 5.0f + (i % 3 == 0 ? 1e-4f : 0.0f);
    }
    // A rounding tie and an overflow replace two ordinary values, so the row version must treat
    // both as the single-value one does.
    x[7] = 1.00048828125f;
    x[8] = 70000.0f;

    // 0xFFFF is a NaN that no input here converts to, and no result equals the -1 that fills back,
    // so an element left unwritten shows up.
    std::vector<ggml_v2_fp16_t> h(n, 0xFFFF);
    ggml_v2_fp32_to_fp16_row(x.data(), h.data(), n);
    std::vector<float> back(n, -1.0f);
    ggml_v2_fp16_to_fp32_row(h.data(), back.data(), n);
    for (size_t i = 0; i < n; i++) {
        EXPECT_EQ(h[i], ggml_v2_fp32_to_fp16(x[i])) << i;
        // Compared with the widened h[i] and not with x[i], as the precision lost in the first
        // step is expected.
        EXPECT_EQ(back[i], ggml_v2_fp16_to_fp32(h[i])) << i;
    }
    EXPECT_TRUE(std::isinf(back[8]));
}

} // namespace
