// Element types, the traits rows and the half-precision tables.

#include "ggml-impl.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

namespace {

// Checks the element type table and the lookup tables for half precision against values obtained
// separately: literal rows, a decoder written by hand and the activation formulas. The lookup
// tables are global and get filled when the first context is created, so the tests that read them
// make a tiny context first. One test looks at them before that moment and therefore depends on
// running ahead of any context in the process.
struct TypeRow {
    int code;
    const char * name;
    int blck;
    size_t size;
    bool quantized;
    int vec_dot_type;
};

// The size is in bytes per block of blck elements, so q4_0 takes 18 bytes for 32 elements. The
// retired codes 4 and 5 have zero sizes and name 20, the type count, as their vec_dot_type.
const TypeRow k_rows[] = {
    {  0, "f32",         1,   4, false,  0 },
    {  1, "f16",         1,   2, false,  1 },
    {  2, "q4_0",       32,  18, true,   8 },
    {  3, "q4_1",       32,  20, true,   9 },
    {  4, "DEPRECATED",  0,   0, false, 20 },
    {  5, "DEPRECATED",  0,   0, false, 20 },
    {  6, "q5_0",       32,  22, true,   8 },
    {  7, "q5_1",       32,  24, true,   9 },
    {  8, "q8_0",       32,  34, true,   8 },
    {  9, "q8_1",       32,  40, true,   9 },
    { 10, "q2_K",      256,  84, true,  15 },
    { 11, "q3_K",      256, 110, true,  15 },
    { 12, "q4_K",      256, 144, true,  15 },
    { 13, "q5_K",      256, 176, true,  15 },
    { 14, "q6_K",      256, 210, true,  15 },
    { 15, "q8_K",      256, 292, true,   0 },
    { 16, "iq2_xxs",   256,  66, true,  15 },
    { 17, "i8",          1,   1, false,  0 },
    { 18, "i16",         1,   2, false,  0 },
    { 19, "i32",         1,   4, false,  0 },
};

TEST(Types, TraitRowsMatchTheTypeTable) {
    // A type added to the enum stops the test here until the rows are extended to cover it.
    ASSERT_EQ(GGML_TYPE_COUNT, 20);
    for (const TypeRow & r : k_rows) {
        SCOPED_TRACE(r.name);
        const enum ggml_type t = (enum ggml_type) r.code;
        EXPECT_STREQ(ggml_type_name(t), r.name);
        EXPECT_EQ(ggml_blck_size(t), r.blck);
        EXPECT_EQ(ggml_type_size(t), r.size);
        EXPECT_EQ(ggml_is_quantized(t), r.quantized);
        const ggml_type_traits_t tr = ggml_internal_get_type_traits(t);
        EXPECT_EQ((int) tr.vec_dot_type, r.vec_dot_type);
        if (r.blck > 0) {
            EXPECT_DOUBLE_EQ(ggml_type_sizef(t), (double) r.size / r.blck);
        } else {
            // A block size of 0 makes the quotient 0/0, a NaN, which no equality check would
            // accept.
            EXPECT_TRUE(std::isnan(ggml_type_sizef(t)));
        }
    }
    EXPECT_DOUBLE_EQ(ggml_type_sizef(GGML_TYPE_Q4_K), 0.5625);
    // 4096 elements are 16 blocks of 256, at 144 bytes each.
    EXPECT_EQ(ggml_row_size(GGML_TYPE_Q4_K, 4096), 2304u);
    EXPECT_EQ(ggml_row_size(GGML_TYPE_Q4_0, 64), 36u);
}

TEST(Types, FileTypeCodesMapToTheirMainType) {
    // File type codes are numbered separately from tensor types: file type 7 gives q8_0, whose
    // type code is 8. Codes without a main type answer GGML_TYPE_COUNT.
    const struct { int ftype; int type; } cases[] = {
        { 0, GGML_TYPE_F32 }, { 1, GGML_TYPE_F16 }, { 2, GGML_TYPE_Q4_0 }, { 3, GGML_TYPE_Q4_1 },
        { 7, GGML_TYPE_Q8_0 }, { 8, GGML_TYPE_Q5_0 }, { 9, GGML_TYPE_Q5_1 }, { 10, GGML_TYPE_Q2_K },
        { 11, GGML_TYPE_Q3_K }, { 12, GGML_TYPE_Q4_K }, { 13, GGML_TYPE_Q5_K }, { 14, GGML_TYPE_Q6_K },
        { 15, GGML_TYPE_IQ2_XXS },
        // no main type
        { -1, GGML_TYPE_COUNT }, { 4, GGML_TYPE_COUNT }, { 5, GGML_TYPE_COUNT }, { 6, GGML_TYPE_COUNT },
        { 16, GGML_TYPE_COUNT }, { 1000, GGML_TYPE_COUNT },
    };
    for (const auto & c : cases) {
        EXPECT_EQ((int) ggml_ftype_to_ggml_type((enum ggml_ftype) c.ftype), c.type) << "ftype " << c.ftype;
    }
}

TEST(TypesDeathTest, TraitsOfAnUnknownCodeAreFatal) {
    // 20 is the count itself, the first value out of range, so this pins the comparison as strict.
    EXPECT_DEATH(ggml_internal_get_type_traits((enum ggml_type) 20), "type < GGML_TYPE_COUNT");
}

// Decodes a binary16 pattern by hand, independently of the processor's conversion.
float half_bits_to_float(uint16_t h) {
    const bool negative = (h >> 15) != 0;
    const int exp = (h >> 10) & 0x1f;
    const uint32_t mant = h & 0x3ff;
    if (exp == 31) {
        // Exponent 31 marks infinity or NaN. Shifting the 10 mantissa bits by 13 puts them at the
        // top of the 23-bit field, so a NaN stays a NaN and infinity keeps a zero mantissa.
        const uint32_t bits = (negative ? 0x80000000u : 0u) | 0x7f800000u | (mant << 13);
        float v;
        std::memcpy(&v, &bits, 4);
        return v;
    }
    // Exponent 0 means no implicit leading bit, in steps of 2^-24. Otherwise 0x400 adds that bit:
    // 0x3C00 has exponent 15 and mantissa 0, giving 1024 * 2^-10 = 1. Both cases are exact in a
    // float.
    const float v = exp == 0 ? std::ldexp((float) mant, -24) : std::ldexp((float)(mant | 0x400), exp - 25);
    return negative ? -v : v;
}

// Comparing bits instead of values tells -0 from +0.
uint32_t bits_of(float f) {
    uint32_t b;
    std::memcpy(&b, &f, 4);
    return b;
}

// The context holds no tensors; it is made for the table setup in ggml_init. The caller checks it
// for null and frees it.
struct ggml_context * tiny_context() {
    struct ggml_init_params p = { 0, NULL, false };
    return ggml_init(p);
}

TEST(Types, TablesAreZeroUntilTheFirstContext) {
    // The conversion reads the global table, so 0 for the pattern of 1.0 shows that nothing has
    // filled it yet. This holds only while no context has been created in the process.
    EXPECT_EQ(ggml_fp16_to_fp32(0x3C00), 0.0f);
    struct ggml_context * ctx = tiny_context();
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(ggml_fp16_to_fp32(0x3C00), 1.0f);
    ggml_free(ctx);
}

// Every entry of the five tables against the formulas in their stated single
// precision operation order: a contracted a*b+c anywhere shows up here.
TEST(Types, HalfTablesFollowTheFormulasExactly) {
    struct ggml_context * ctx = tiny_context();
    ASSERT_NE(ctx, nullptr);

    auto h = [](float v) { return ggml_fp32_to_fp16(v); };
    const float sqrt_2_over_pi = 0.7978846f;
    ASSERT_EQ(sqrt_2_over_pi, (float) std::sqrt(2.0 / M_PI));

    int mismatches = 0;
    // The index is the bit pattern of a half, not its value. It is an int because a 16-bit counter
    // would wrap before reaching 65536. The mismatch limit keeps a broken table from reporting
    // tens of thousands of failures.
    for (int i = 0; i < 65536 && mismatches < 10; i++) {
        const float x = half_bits_to_float((uint16_t) i);
        // NaN patterns widen to a NaN of the same sign (the conversion may quiet it)
        const float t = ggml_table_f32_f16[i];
        const bool same = std::isnan(x) ? std::isnan(t) && std::signbit(t) == std::signbit(x) : bits_of(t) == bits_of(x);
        if (!same) { ADD_FAILURE() << "f32 table at " << i; mismatches++; }

        // volatile keeps every rounding step of the formula separate
        volatile float a = 0.044715f*x;
        volatile float b = a*x;
        volatile float c = b + 1.0f;
        volatile float d = sqrt_2_over_pi*x;
        volatile float e = c*d;
        volatile float f = 1.0f + tanhf(e);
        // For x = 2, c is about 1.1789, e about 1.8812 and f about 1.9546, so g is about 1.9546.
        volatile float g = (0.5f*x)*f;
        if (ggml_table_gelu_f16[i] != h(g)) { ADD_FAILURE() << "gelu table at " << i; mismatches++; }

        volatile float q = 1.0f/(1.0f + expf(-1.702f*x));
        if (ggml_table_gelu_quick_f16[i] != h(q*x)) { ADD_FAILURE() << "gelu_quick table at " << i; mismatches++; }

        volatile float s = 1.0f + expf(-x);
        if (ggml_table_silu_f16[i] != h(x/s)) { ADD_FAILURE() << "silu table at " << i; mismatches++; }

        if (ggml_table_exp_f16[i] != h(expf(x))) { ADD_FAILURE() << "exp table at " << i; mismatches++; }
    }
    // These fixed patterns do not pass through the conversion that both sides of the loop share:
    // exp(0) is 1, and 0/(1 + 1) is 0.
    EXPECT_EQ(ggml_table_exp_f16[0x0000], 0x3C00);
    EXPECT_EQ(ggml_table_silu_f16[0x0000], 0x0000);
    ggml_free(ctx);
}

TEST(Types, HalfConversionRoundsToNearestEven) {
    struct ggml_context * ctx = tiny_context();
    ASSERT_NE(ctx, nullptr);

    // The largest finite half is 65504, so 70000 overflows to infinity.
    EXPECT_EQ(ggml_fp32_to_fp16(70000.0f), 0x7C00);
    EXPECT_TRUE(std::isinf(ggml_fp16_to_fp32(0x7C00)));
    EXPECT_EQ(ggml_fp32_to_fp16(1.0f), 0x3C00);
    // 1 + 2^-11 lies halfway between 1 and the next half: the tie goes to the even 1.
    EXPECT_EQ(ggml_fp32_to_fp16(1.0f + std::ldexp(1.0f, -11)), 0x3C00);
    // This tie lies between 0x3C01 and 0x3C02 and goes up to the even one, while the tie above
    // went down; rounding ties in one fixed direction would fail one of the two.
    EXPECT_EQ(ggml_fp32_to_fp16(1.0f + 3*std::ldexp(1.0f, -11)), 0x3C02);

    // 13 values take the 8-wide, the 4-wide and the scalar path; all must agree.
    float x[13];
    for (int i = 0; i < 13; i++) x[i] = 0.37f*i - 2.1f + std::ldexp(1.0f, -11);
    ggml_fp16_t y[14];
    // The extra element is a guard: a vector step that writes past the 13 requested values would
    // overwrite it.
    y[13] = 0xBEEF;
    ggml_fp32_to_fp16_row(x, y, 13);
    for (int i = 0; i < 13; i++) EXPECT_EQ(y[i], ggml_fp32_to_fp16(x[i])) << i;
    EXPECT_EQ(y[13], 0xBEEF);

    float back[13];
    ggml_fp16_to_fp32_row(y, back, 13);
    for (int i = 0; i < 13; i++) EXPECT_EQ(back[i], ggml_fp16_to_fp32(y[i]));
    ggml_free(ctx);
}

} // namespace
