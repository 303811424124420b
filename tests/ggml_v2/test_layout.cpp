// The block-layout switch and the row-function tables it chooses between.

#include "v2-test-util.h"
#include "ggml_v2-quants.h"

namespace {

// Pins which row functions each block type gets under the two storage layouts. Expected rows are
// written out in k_unshuffled and k_old; expect_rows walks all type codes, fetches each row
// through the lookup it is given and compares it field by field, using row_is_null for types that
// the table leaves out. The thin wrappers selected and internal give the two lookups one
// signature. The layout switch is process-wide state that outlives a test, so a test that depends
// on a layout sets it first.
bool row_is_null(const ggml_v2_quantize_fns_t & r) {
    // A null row still names a partner type, F32, so the type is compared along with the five
    // pointers.
    return r.dequantize_row_q == NULL && r.quantize_row_q == NULL && r.quantize_row_q_reference == NULL &&
           r.quantize_row_q_dot == NULL && r.vec_dot_q == NULL && r.vec_dot_type == GGML_V2_TYPE_F32;
}

// One expected row: the block type it belongs to, followed by the fields of
// ggml_v2_quantize_fns_t.
struct Row {
    enum ggml_v2_type type;
    ggml_v2_dequantize_row_q_t dequantize;
    ggml_v2_quantize_row_q_t quantize;
    ggml_v2_quantize_row_q_t reference;
    // Quantizes the other operand of a dot product, so it has to produce vec_dot_type: a Q4_1 row
    // with partner Q8_1 carries ggml_v2_quantize_row_q8_1 here.
    ggml_v2_quantize_row_q_t dot;
    ggml_v2_vec_dot_q_t vec_dot;
    enum ggml_v2_type vec_dot_type;
};

// Q8_1 serves only as a partner format, hence its NULL dequantizer and dot product. Q4_2, Q4_3 and
// Q8_1B are not listed, which makes expect_rows demand null rows for them.
const Row k_unshuffled[] = {
    { GGML_V2_TYPE_Q4_0, ggml_v2_dequantize_row_q4_0, ggml_v2_quantize_row_q4_0, ggml_v2_quantize_row_q4_0_reference,
      ggml_v2_quantize_row_q8_0, ggml_v2_vec_dot_q4_0_q8_0, GGML_V2_TYPE_Q8_0 },
    { GGML_V2_TYPE_Q4_1, ggml_v2_dequantize_row_q4_1, ggml_v2_quantize_row_q4_1, ggml_v2_quantize_row_q4_1_reference,
      ggml_v2_quantize_row_q8_1, ggml_v2_vec_dot_q4_1_q8_1, GGML_V2_TYPE_Q8_1 },
    { GGML_V2_TYPE_Q5_0, ggml_v2_dequantize_row_q5_0, ggml_v2_quantize_row_q5_0, ggml_v2_quantize_row_q5_0_reference,
      ggml_v2_quantize_row_q8_0, ggml_v2_vec_dot_q5_0_q8_0, GGML_V2_TYPE_Q8_0 },
    { GGML_V2_TYPE_Q5_1, ggml_v2_dequantize_row_q5_1, ggml_v2_quantize_row_q5_1, ggml_v2_quantize_row_q5_1_reference,
      ggml_v2_quantize_row_q8_1, ggml_v2_vec_dot_q5_1_q8_1, GGML_V2_TYPE_Q8_1 },
    { GGML_V2_TYPE_Q8_0, ggml_v2_dequantize_row_q8_0, ggml_v2_quantize_row_q8_0, ggml_v2_quantize_row_q8_0_reference,
      ggml_v2_quantize_row_q8_0, ggml_v2_vec_dot_q8_0_q8_0, GGML_V2_TYPE_Q8_0 },
    { GGML_V2_TYPE_Q8_1, NULL, ggml_v2_quantize_row_q8_1, ggml_v2_quantize_row_q8_1_reference,
      ggml_v2_quantize_row_q8_1, NULL, GGML_V2_TYPE_Q8_1 },
};

// The types paired with Q8_1 in the other table are paired with Q8_1B here, and Q8_1 itself is
// left out. The Q8_0 row is the same in both tables.
const Row k_old[] = {
    { GGML_V2_TYPE_Q4_0, ggml_v2_dequantize_row_q4_0_v2, ggml_v2_quantize_row_q4_0_v2,
      ggml_v2_quantize_row_q4_0_v2_reference, ggml_v2_quantize_row_q8_0, ggml_v2_vec_dot_q4_0_q8_0_v2,
      GGML_V2_TYPE_Q8_0 },
    { GGML_V2_TYPE_Q4_1, ggml_v2_dequantize_row_q4_1_v2, ggml_v2_quantize_row_q4_1_v2,
      ggml_v2_quantize_row_q4_1_v2_reference, ggml_v2_quantize_row_q8_1b, ggml_v2_vec_dot_q4_1_q8_1b,
      GGML_V2_TYPE_Q8_1B },
    { GGML_V2_TYPE_Q4_2, ggml_v2_dequantize_row_q4_2_v2, ggml_v2_quantize_row_q4_2_v2,
      ggml_v2_quantize_row_q4_2_v2_reference, ggml_v2_quantize_row_q8_0, ggml_v2_vec_dot_q4_2_q8_0,
      GGML_V2_TYPE_Q8_0 },
    { GGML_V2_TYPE_Q4_3, ggml_v2_dequantize_row_q4_3_v2, ggml_v2_quantize_row_q4_3_v2,
      ggml_v2_quantize_row_q4_3_v2_reference, ggml_v2_quantize_row_q8_1b, ggml_v2_vec_dot_q4_3_q8_1b,
      GGML_V2_TYPE_Q8_1B },
    { GGML_V2_TYPE_Q5_0, ggml_v2_dequantize_row_q5_0_v2, ggml_v2_quantize_row_q5_0_v2,
      ggml_v2_quantize_row_q5_0_v2_reference, ggml_v2_quantize_row_q8_0, ggml_v2_vec_dot_q5_0_q8_0_v2,
      GGML_V2_TYPE_Q8_0 },
    { GGML_V2_TYPE_Q5_1, ggml_v2_dequantize_row_q5_1_v2, ggml_v2_quantize_row_q5_1_v2,
      ggml_v2_quantize_row_q5_1_v2_reference, ggml_v2_quantize_row_q8_1b, ggml_v2_vec_dot_q5_1_q8_1b,
      GGML_V2_TYPE_Q8_1B },
    { GGML_V2_TYPE_Q8_0, ggml_v2_dequantize_row_q8_0, ggml_v2_quantize_row_q8_0, ggml_v2_quantize_row_q8_0_reference,
      ggml_v2_quantize_row_q8_0, ggml_v2_vec_dot_q8_0_q8_0, GGML_V2_TYPE_Q8_0 },
    { GGML_V2_TYPE_Q8_1B, NULL, ggml_v2_quantize_row_q8_1b, ggml_v2_quantize_row_q8_1b_reference,
      ggml_v2_quantize_row_q8_1b, NULL, GGML_V2_TYPE_Q8_1B },
};

// Every type's row in one layout: the listed rows as given, all others null.
template <size_t N>
void expect_rows(ggml_v2_quantize_fns_t (*get)(int), const Row (&rows)[N]) {
    // Walking the codes instead of the listed rows also catches a function that turns up for a
    // type that should have none.
    for (int t = 0; t < GGML_V2_TYPE_COUNT; t++) {
        SCOPED_TRACE(ggml_v2_type_name((enum ggml_v2_type) t));
        const ggml_v2_quantize_fns_t r = get(t);
        const Row * want = NULL;
        for (const Row & w : rows) {
            if (w.type == t) {
                want = &w;
            }
        }
        // The continue matters: want is null here and the comparisons below read through it.
        if (want == NULL) {
            EXPECT_TRUE(row_is_null(r));
            continue;
        }
        EXPECT_EQ(r.dequantize_row_q, want->dequantize);
        EXPECT_EQ(r.quantize_row_q, want->quantize);
        EXPECT_EQ(r.quantize_row_q_reference, want->reference);
        EXPECT_EQ(r.quantize_row_q_dot, want->dot);
        EXPECT_EQ(r.vec_dot_q, want->vec_dot);
        EXPECT_EQ(r.vec_dot_type, want->vec_dot_type);
    }
}

// Both wrappers take an int because expect_rows accepts a single function pointer type, while the
// lookups take an enum and a size_t.
ggml_v2_quantize_fns_t selected(int t) { return ggml_v2_select_quantize_fns((enum ggml_v2_type) t); }
ggml_v2_quantize_fns_t internal(int t) { return ggml_v2_internal_get_quantize_fn((size_t) t); }

TEST(V2Layout, TheSwitchKeepsTheLowByte) {
    // Holds only while nothing in the process has set the switch yet.
    EXPECT_EQ(quants_unshuffled, 0);  // the old layout until a load says otherwise
    EXPECT_EQ(GetQuantsUnshuffled(), 0);
    // Pairs of value set and value read back. Only the low eight bits survive: 257 is 0x101 and
    // gives 1, 256 gives 0, and -1 has all bits set and gives 255.
    const std::pair<int, int> cases[] = { { 1, 1 }, { 0, 0 }, { 255, 255 }, { 256, 0 }, { 257, 1 }, { -1, 255 } };
    for (const auto & c : cases) {
        SetQuantsUnshuffled(c.first);
        EXPECT_EQ(GetQuantsUnshuffled(), c.second) << c.first;
        EXPECT_EQ(quants_unshuffled, c.second) << c.first;
    }
}

// Going from old to unshuffled and back again shows that no lookup holds on to the layout of an
// earlier call.
TEST(V2Layout, EachCallReadsTheRowsOfTheLayoutTheSwitchNamesNow) {
    SetQuantsUnshuffled(0);
    expect_rows(selected, k_old);
    SetQuantsUnshuffled(1);
    expect_rows(selected, k_unshuffled);
    SetQuantsUnshuffled(2); // any non-zero value is the unshuffled layout
    expect_rows(selected, k_unshuffled);
    SetQuantsUnshuffled(0);
    expect_rows(selected, k_old);

    // the 4-bit types differ between layouts, q8_0 is shared
    SetQuantsUnshuffled(1);
    // The row is returned by value, so this copy keeps the unshuffled pointers after the switch
    // changes.
    const ggml_v2_quantize_fns_t q4_0_unshuffled = selected(GGML_V2_TYPE_Q4_0);
    SetQuantsUnshuffled(0);
    EXPECT_NE(selected(GGML_V2_TYPE_Q4_0).dequantize_row_q, q4_0_unshuffled.dequantize_row_q);
}

TEST(V2Layout, TheInternalLookupAlwaysReadsTheUnshuffledTable) {
    for (int sw : { 0, 1 }) {
        SCOPED_TRACE(sw);
        SetQuantsUnshuffled(sw);
        expect_rows(internal, k_unshuffled);
    }
    SetQuantsUnshuffled(0);
    // Q4_2 has a row in the old layout only, so a null row here, with the old layout in force,
    // shows that the switch is ignored.
    EXPECT_TRUE(row_is_null(internal(GGML_V2_TYPE_Q4_2)));
}

TEST(V2LayoutDeathTest, TheInternalLookupRejectsCodesPastTheLastType) {
    // GGML_V2_TYPE_COUNT is the smallest index out of range. The call aborts in a child process,
    // and its message is matched there.
    EXPECT_DEATH(ggml_v2_internal_get_quantize_fn(GGML_V2_TYPE_COUNT), v2_assert_regex("i < GGML_V2_TYPE_COUNT"));
}

} // namespace
