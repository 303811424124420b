// The row contract of every quantized type, reached through the traits table:
// which functions fill which slots, whole blocks only, any block address.

#include "quants-test-util.h"

#include <cmath>

using qtest::QuantsTest;

namespace {

// Checks the row functions of the quantized types against one constant table that pairs each type
// with the functions its traits slots must hold. One test compares that table with what
// ggml_internal_get_type_traits returns. The other two gather the callable functions through
// quantizers and dequantizer, which add the Q8_K functions whose slots are null, and run them on
// generated rows and blocks to see how many bytes they touch and whether the block address
// matters.
struct Slots {
    ggml_type type;
    ggml_to_float_t to_float;
    ggml_from_float_t from_float;
    ggml_from_float_t from_float_reference;
};

// A nullptr here is an expectation too: the slot in the traits table must be null. The casts bring
// functions that take typed block pointers to the common slot type.
const Slots k_slots[] = {
    { GGML_TYPE_Q4_0, (ggml_to_float_t) dequantize_row_q4_0, quantize_row_q4_0, (ggml_from_float_t) quantize_row_q4_0_reference },
    { GGML_TYPE_Q4_1, (ggml_to_float_t) dequantize_row_q4_1, quantize_row_q4_1, (ggml_from_float_t) quantize_row_q4_1_reference },
    { GGML_TYPE_Q5_0, (ggml_to_float_t) dequantize_row_q5_0, quantize_row_q5_0, (ggml_from_float_t) quantize_row_q5_0_reference },
    { GGML_TYPE_Q5_1, (ggml_to_float_t) dequantize_row_q5_1, quantize_row_q5_1, (ggml_from_float_t) quantize_row_q5_1_reference },
    { GGML_TYPE_Q8_0, (ggml_to_float_t) dequantize_row_q8_0, quantize_row_q8_0, (ggml_from_float_t) quantize_row_q8_0_reference },
    { GGML_TYPE_Q8_1, nullptr, quantize_row_q8_1, (ggml_from_float_t) quantize_row_q8_1_reference },
    { GGML_TYPE_Q2_K, (ggml_to_float_t) dequantize_row_q2_K, quantize_row_q2_K, (ggml_from_float_t) quantize_row_q2_K_reference },
    { GGML_TYPE_Q3_K, (ggml_to_float_t) dequantize_row_q3_K, quantize_row_q3_K, (ggml_from_float_t) quantize_row_q3_K_reference },
    { GGML_TYPE_Q4_K, (ggml_to_float_t) dequantize_row_q4_K, quantize_row_q4_K, (ggml_from_float_t) quantize_row_q4_K_reference },
    { GGML_TYPE_Q5_K, (ggml_to_float_t) dequantize_row_q5_K, quantize_row_q5_K, (ggml_from_float_t) quantize_row_q5_K_reference },
    { GGML_TYPE_Q6_K, (ggml_to_float_t) dequantize_row_q6_K, quantize_row_q6_K, (ggml_from_float_t) quantize_row_q6_K_reference },
    { GGML_TYPE_Q8_K, nullptr, quantize_row_q8_K, nullptr },
    { GGML_TYPE_IQ2_XXS, (ggml_to_float_t) dequantize_row_iq2_xxs, nullptr, nullptr },
};

// Every row function of a type, including the q8_K reference and dequantizer
// that the table leaves out.
std::vector<ggml_from_float_t> quantizers(const Slots & s) {
    // IQ2_XXS ends up with an empty list, so the loops over quantizers skip it; Q8_K gets its
    // table function and the reference added by hand.
    std::vector<ggml_from_float_t> q;
    if (s.from_float) q.push_back(s.from_float);
    if (s.from_float_reference) q.push_back(s.from_float_reference);
    if (s.type == GGML_TYPE_Q8_K) q.push_back((ggml_from_float_t) quantize_row_q8_K_reference);
    return q;
}

ggml_to_float_t dequantizer(const Slots & s) {
    // Q8_1 still yields null here, so callers test the result before they call it.
    return s.type == GGML_TYPE_Q8_K ? (ggml_to_float_t) dequantize_row_q8_K : s.to_float;
}

} // namespace

TEST(QuantRows, TraitsSlotsPointAtTheRowFunctions) {
    for (const Slots & s : k_slots) {
        SCOPED_TRACE(ggml_type_name(s.type));
        const ggml_type_traits_t t = ggml_internal_get_type_traits(s.type);
        EXPECT_EQ(t.to_float, s.to_float);
        EXPECT_EQ(t.from_float, s.from_float);
        EXPECT_EQ(t.from_float_reference, s.from_float_reference);
    }
}

TEST_F(QuantsTest, RowFunctionsHandleWholeBlocksOnly) {
    for (const Slots & s : k_slots) {
        SCOPED_TRACE(ggml_type_name(s.type));
        const int qk = ggml_blck_size(s.type);
        const size_t bs = ggml_type_size(s.type);
        // 40 for the 32-value formats, 300 for the 256-value ones.
        const int k_one = qk == 32 ? 40 : 300;
        // The largest count below one block, 31 or 255. With k_one = 40 a 32-value format has one
        // whole block and 8 values over.
        const int k_none = qk - 1;
        const std::vector<float> x = qtest::random_row(2 * qk, 9);

        for (ggml_from_float_t q : quantizers(s)) {
            // Room for two blocks although one is expected, so a function that rounds 40 up to 64
            // is caught inside the buffer instead of writing past it.
            std::vector<uint8_t> y(2 * bs, 0xA5);
            q(x.data(), y.data(), k_none);
            EXPECT_EQ(std::count(y.begin(), y.end(), 0xA5), (long) y.size()) << "k below one block writes nothing";
            q(x.data(), y.data(), k_one);
            EXPECT_EQ(std::count(y.begin() + bs, y.end(), 0xA5), (long) bs) << "the partial block is not written";
            // One changed byte is enough, since a quantized block may hold 0xA5 bytes of its own.
            EXPECT_NE(std::count(y.begin(), y.begin() + bs, 0xA5), (long) bs) << "the whole block is written";
        }
        if (ggml_to_float_t dq = dequantizer(s)) {
            const std::vector<uint8_t> blocks = qtest::random_blocks(2, bs, {}, 4);
            // -7.25 is exact in binary, so counting by equality finds each untouched float.
            const float sentinel = -7.25f;
            std::vector<float> y(2 * qk, sentinel);
            dq(blocks.data(), y.data(), k_none);
            EXPECT_EQ(std::count(y.begin(), y.end(), sentinel), (long) y.size());
            dq(blocks.data(), y.data(), k_one);
            EXPECT_EQ(std::count(y.begin() + qk, y.end(), sentinel), (long) qk);
        }
    }
}

TEST_F(QuantsTest, BlocksAtOddAddressesReadAndWriteAsAligned) {
    for (const Slots & s : k_slots) {
        SCOPED_TRACE(ggml_type_name(s.type));
        const int nb = 3;
        const int qk = ggml_blck_size(s.type);
        const size_t bs = ggml_type_size(s.type);
        const std::vector<float> x = qtest::random_row(nb * qk, 13);

        for (ggml_from_float_t q : quantizers(s)) {
            // Three spare bytes leave room for the one-byte shift. Each function is compared with
            // itself at two addresses, not with the reference.
            std::vector<uint8_t> aligned(nb * bs), shifted(nb * bs + 3);
            q(x.data(), aligned.data(), nb * qk);
            q(x.data(), shifted.data() + 1, nb * qk);
            EXPECT_EQ(memcmp(aligned.data(), shifted.data() + 1, nb * bs), 0);
        }
        if (ggml_to_float_t dq = dequantizer(s)) {
            const std::vector<uint8_t> blocks = qtest::random_blocks(nb, bs, {}, 17);
            // Both offsets are odd, so the blocks miss even two-byte alignment.
            for (size_t off : { 1, 3 }) {
                std::vector<uint8_t> shifted(nb * bs + off);
                memcpy(shifted.data() + off, blocks.data(), nb * bs);
                std::vector<float> a(nb * qk), b(nb * qk);
                dq(blocks.data(), a.data(), nb * qk);
                dq(shifted.data() + off, b.data(), nb * qk);
                // Comparing bytes lets a NaN decoded from random blocks match itself, which a
                // float comparison would not.
                EXPECT_EQ(memcmp(a.data(), b.data(), a.size() * sizeof(float)), 0) << "offset " << off;
            }
        }
    }
}
