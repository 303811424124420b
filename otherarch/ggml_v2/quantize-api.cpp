// Quantize API: float weights to model-file blocks through the reference row
// quantizers, with a 16-bin histogram of the codes.

#include "ggml_v2-quants-impl.h"

namespace {

// The histogram bins of one block's values, in no particular order (a count
// does not care): nibbles as they are, 5-bit codes halved, q8 codes / 16 + 8.
void hist_nibbles(const uint8_t * qs, int nbytes, int64_t * hist) {
    // Two values per byte, so 16 bytes add 32 counts and 8 bytes add 16.
    for (int l = 0; l < nbytes; l++) {
        hist[qs[l] & 0x0F]++;
        hist[qs[l] >> 4]++;
    }
}

// Bit i of qh is the fifth bit of value i in both layouts; only the nibble's
// place differs.
void hist_q5(const uint8_t * qs, uint32_t qh, bool unshuffled, int64_t * hist) {
    for (int i = 0; i < 32; i++) {
        // Finds the byte and nibble of value i. For i = 20 the unshuffled layout reads the high
        // nibble of byte 4, while the other reads the low nibble of byte 10.
        const int byte = unshuffled ? i % 16 : i / 2;
        const bool high = unshuffled ? i >= 16 : (i & 1) != 0;
        const int nibble = high ? qs[byte] >> 4 : qs[byte] & 0x0F;
        // The fifth bit is worth 16: nibble 9 with its bit set is code 25, which lands in bin 12.
        // The largest code, 31, lands in bin 15.
        const int code = nibble | (int) (((qh >> i) & 1) << 4);
        hist[code / 2]++;
    }
}

// Code 127 goes to bin 15, -127 to bin 1 and -128 to bin 0. Because of the truncation, bin 8 takes
// the 31 codes from -15 to 15, while -16 is the first to fall in bin 7.
void hist_q8(const int8_t * qs, int64_t * hist) {
    for (int i = 0; i < 32; i++) {
        hist[qs[i] / 16 + 8]++; // division truncates toward zero
    }
}

// Common shape for the counters, so that quantize_rows can serve each format. The function must
// match the block type written, since it casts the untyped pointer.
typedef void (*block_hist_t)(const void * block, int64_t * hist);

// The bins ignore order, so this counter serves both q4_0 quantizers even if they place the
// nibbles differently; the same goes for q4_1.
void hist_q4_0(const void * b, int64_t * h) { hist_nibbles(((const ggml_v2_block_q4_0 *) b)->qs, 16, h); }
void hist_q4_1(const void * b, int64_t * h) { hist_nibbles(((const ggml_v2_block_q4_1 *) b)->qs, 16, h); }
// These blocks hold 8 code bytes, hence 16 values and not 32.
void hist_q4_2(const void * b, int64_t * h) { hist_nibbles(((const ggml_v2_block_q4_2 *) b)->qs, 8, h); }
void hist_q4_3(const void * b, int64_t * h) { hist_nibbles(((const ggml_v2_block_q4_3 *) b)->qs, 8, h); }
void hist_q8_0(const void * b, int64_t * h) { hist_q8(((const ggml_v2_block_q8_0 *) b)->qs, h); }

// q5_0 keeps its fifth bits in a field that has to be loaded as a 32-bit word, whereas q5_1 has
// them as an integer already.
void hist_q5_0(const void * b, int64_t * h) {
    const ggml_v2_block_q5_0 * x = (const ggml_v2_block_q5_0 *) b;
    hist_q5(x->qs, ggml_v2_load_u32(x->qh), true, h);
}
void hist_q5_1(const void * b, int64_t * h) {
    const ggml_v2_block_q5_1 * x = (const ggml_v2_block_q5_1 *) b;
    hist_q5(x->qs, x->qh, true, h);
}
// Same block type as hist_q5_0, but neighbouring values share a byte. The layout flag matters
// here: with the wrong one, fifth bits would be joined to other values' nibbles and the counts
// would be off.
void hist_q5_0_v2(const void * b, int64_t * h) {
    const ggml_v2_block_q5_0 * x = (const ggml_v2_block_q5_0 *) b;
    hist_q5(x->qs, ggml_v2_load_u32(x->qh), false, h);
}
void hist_q5_1_v2(const void * b, int64_t * h) {
    const ggml_v2_block_q5_1 * x = (const ggml_v2_block_q5_1 *) b;
    hist_q5(x->qs, x->qh, false, h);
}

// Row by row: quantize k values, then count the blocks just written.
size_t quantize_rows(const float * src, void * dst, int n, int k, int64_t * hist, ggml_v2_quantize_row_q_t row,
                     int qk, size_t block_bytes, block_hist_t count) {
    // k must be positive and a multiple of qk, and n a multiple of k, because each pass quantizes
    // a full k values even if fewer remain. The histogram is added to and not cleared, so the
    // caller sets it to zero or lets calls accumulate.
    uint8_t * out = (uint8_t *) dst;
    for (int b = 0; b < n; b += k) {
        // The value index becomes a block index and then a byte offset: with 32-value blocks, b =
        // 64 starts at block 2. The cast comes before the multiplication so that the offset is
        // computed in size_t, not int.
        uint8_t * y = out + (size_t) (b / qk) * block_bytes;
        row(src + b, y, k);
        // Counting reads back the finished blocks, so the histogram describes the stored codes and
        // not the source floats.
        for (int j = 0; j < k / qk; j++) {
            count(y + (size_t) j * block_bytes, hist);
        }
    }
    // Bytes written for n values, the block headers included; an n of 0 gives 0.
    return (size_t) (n / qk) * block_bytes;
}

} // namespace

// Like its siblings below, this binds one row quantizer to its block size, block type and counter.
// These must agree, as quantize_rows sees untyped memory.
size_t ggml_v2_quantize_q4_0(const float * src, void * dst, int n, int k, int64_t * hist) {
    return quantize_rows(src, dst, n, k, hist, ggml_v2_quantize_row_q4_0_reference, QK4_0,
                         sizeof(ggml_v2_block_q4_0), hist_q4_0);
}
size_t ggml_v2_quantize_q4_1(const float * src, void * dst, int n, int k, int64_t * hist) {
    return quantize_rows(src, dst, n, k, hist, ggml_v2_quantize_row_q4_1_reference, QK4_1,
                         sizeof(ggml_v2_block_q4_1), hist_q4_1);
}
// Paired with the unshuffled counter, while the _v2 form further down takes hist_q5_0_v2; swapping
// them would give wrong counts without any error.
size_t ggml_v2_quantize_q5_0(const float * src, void * dst, int n, int k, int64_t * hist) {
    return quantize_rows(src, dst, n, k, hist, ggml_v2_quantize_row_q5_0_reference, QK5_0,
                         sizeof(ggml_v2_block_q5_0), hist_q5_0);
}
size_t ggml_v2_quantize_q5_1(const float * src, void * dst, int n, int k, int64_t * hist) {
    return quantize_rows(src, dst, n, k, hist, ggml_v2_quantize_row_q5_1_reference, QK5_1,
                         sizeof(ggml_v2_block_q5_1), hist_q5_1);
}
size_t ggml_v2_quantize_q8_0(const float * src, void * dst, int n, int k, int64_t * hist) {
    return quantize_rows(src, dst, n, k, hist, ggml_v2_quantize_row_q8_0_reference, QK8_0,
                         sizeof(ggml_v2_block_q8_0), hist_q8_0);
}

// Writes the same block type as ggml_v2_quantize_q4_0 through another row quantizer, so the
// returned size is the same for equal n.
size_t ggml_v2_quantize_q4_0_v2(const float * src, void * dst, int n, int k, int64_t * hist) {
    return quantize_rows(src, dst, n, k, hist, ggml_v2_quantize_row_q4_0_v2_reference, QK4_0,
                         sizeof(ggml_v2_block_q4_0), hist_q4_0);
}
size_t ggml_v2_quantize_q4_1_v2(const float * src, void * dst, int n, int k, int64_t * hist) {
    return quantize_rows(src, dst, n, k, hist, ggml_v2_quantize_row_q4_1_v2_reference, QK4_1,
                         sizeof(ggml_v2_block_q4_1), hist_q4_1);
}
// The q4_2 and q4_3 formats have a _v2 entry alone, so ggml_v2_quantize_chunk does not handle
// them.
size_t ggml_v2_quantize_q4_2_v2(const float * src, void * dst, int n, int k, int64_t * hist) {
    return quantize_rows(src, dst, n, k, hist, ggml_v2_quantize_row_q4_2_v2_reference, QK4_2,
                         sizeof(ggml_v2_block_q4_2), hist_q4_2);
}
size_t ggml_v2_quantize_q4_3_v2(const float * src, void * dst, int n, int k, int64_t * hist) {
    return quantize_rows(src, dst, n, k, hist, ggml_v2_quantize_row_q4_3_v2_reference, QK4_3,
                         sizeof(ggml_v2_block_q4_3), hist_q4_3);
}
size_t ggml_v2_quantize_q5_0_v2(const float * src, void * dst, int n, int k, int64_t * hist) {
    return quantize_rows(src, dst, n, k, hist, ggml_v2_quantize_row_q5_0_v2_reference, QK5_0,
                         sizeof(ggml_v2_block_q5_0), hist_q5_0_v2);
}
size_t ggml_v2_quantize_q5_1_v2(const float * src, void * dst, int n, int k, int64_t * hist) {
    return quantize_rows(src, dst, n, k, hist, ggml_v2_quantize_row_q5_1_v2_reference, QK5_1,
                         sizeof(ggml_v2_block_q5_1), hist_q5_1_v2);
}
// q8_0 uses one quantizer for both families, so this forwards and gives identical blocks and
// counts.
size_t ggml_v2_quantize_q8_0_v2(const float * src, void * dst, int n, int k, int64_t * hist) {
    return ggml_v2_quantize_q8_0(src, dst, n, k, hist);
}

// Quantizes n values from index start as a single row and writes them at their place in the full
// output. Both pointers refer to the start of the whole array. Chunks that do not overlap write
// separate blocks, but the histogram increments are plain, so concurrent calls need a histogram
// each. The return value covers this chunk alone.
size_t ggml_v2_quantize_chunk(int type, const float * src, void * dst, int start, int n, int64_t * hist) {
    uint8_t * out = (uint8_t *) dst;
    switch (type) {
        case GGML_V2_TYPE_Q4_0:
            // start has to fall on a block boundary, or the division below would round down and
            // write into the preceding chunk's last block. With 32-value blocks, 64 is accepted
            // and 40 is not.
            GGML_V2_ASSERT(start % QK4_0 == 0);
            return ggml_v2_quantize_q4_0(src + start, out + (size_t) (start / QK4_0) * sizeof(ggml_v2_block_q4_0),
                                         n, n, hist);
        case GGML_V2_TYPE_Q4_1:
            GGML_V2_ASSERT(start % QK4_1 == 0);
            return ggml_v2_quantize_q4_1(src + start, out + (size_t) (start / QK4_1) * sizeof(ggml_v2_block_q4_1),
                                         n, n, hist);
        case GGML_V2_TYPE_Q5_0:
            GGML_V2_ASSERT(start % QK5_0 == 0);
            return ggml_v2_quantize_q5_0(src + start, out + (size_t) (start / QK5_0) * sizeof(ggml_v2_block_q5_0),
                                         n, n, hist);
        case GGML_V2_TYPE_Q5_1:
            GGML_V2_ASSERT(start % QK5_1 == 0);
            return ggml_v2_quantize_q5_1(src + start, out + (size_t) (start / QK5_1) * sizeof(ggml_v2_block_q5_1),
                                         n, n, hist);
        case GGML_V2_TYPE_Q8_0:
            GGML_V2_ASSERT(start % QK8_0 == 0);
            return ggml_v2_quantize_q8_0(src + start, out + (size_t) (start / QK8_0) * sizeof(ggml_v2_block_q8_0),
                                         n, n, hist);
        default:
            // For a type not listed nothing is written, and 0 bytes tells the caller so.
            return 0;
    }
}

// The same contract as ggml_v2_quantize_chunk, with the _v2 row quantizers and two more types. The
// type value does not tell which family wrote a block, so the reader has to use the matching dot
// product.
size_t ggml_v2_quantize_chunk_v2(int type, const float * src, void * dst, int start, int n, int64_t * hist) {
    uint8_t * out = (uint8_t *) dst;
    switch (type) {
        case GGML_V2_TYPE_Q4_0:
            GGML_V2_ASSERT(start % QK4_0 == 0);
            return ggml_v2_quantize_q4_0_v2(src + start,
                                            out + (size_t) (start / QK4_0) * sizeof(ggml_v2_block_q4_0), n, n, hist);
        case GGML_V2_TYPE_Q4_1:
            GGML_V2_ASSERT(start % QK4_1 == 0);
            return ggml_v2_quantize_q4_1_v2(src + start,
                                            out + (size_t) (start / QK4_1) * sizeof(ggml_v2_block_q4_1), n, n, hist);
        case GGML_V2_TYPE_Q4_2:
            // Checked against this format's own block size, since its blocks hold fewer values
            // than those of q4_0.
            GGML_V2_ASSERT(start % QK4_2 == 0);
            return ggml_v2_quantize_q4_2_v2(src + start,
                                            out + (size_t) (start / QK4_2) * sizeof(ggml_v2_block_q4_2), n, n, hist);
        case GGML_V2_TYPE_Q4_3:
            GGML_V2_ASSERT(start % QK4_3 == 0);
            return ggml_v2_quantize_q4_3_v2(src + start,
                                            out + (size_t) (start / QK4_3) * sizeof(ggml_v2_block_q4_3), n, n, hist);
        case GGML_V2_TYPE_Q5_0:
            GGML_V2_ASSERT(start % QK5_0 == 0);
            return ggml_v2_quantize_q5_0_v2(src + start,
                                            out + (size_t) (start / QK5_0) * sizeof(ggml_v2_block_q5_0), n, n, hist);
        case GGML_V2_TYPE_Q5_1:
            GGML_V2_ASSERT(start % QK5_1 == 0);
            return ggml_v2_quantize_q5_1_v2(src + start,
                                            out + (size_t) (start / QK5_1) * sizeof(ggml_v2_block_q5_1), n, n, hist);
        case GGML_V2_TYPE_Q8_0:
            GGML_V2_ASSERT(start % QK8_0 == 0);
            return ggml_v2_quantize_q8_0_v2(src + start,
                                            out + (size_t) (start / QK8_0) * sizeof(ggml_v2_block_q8_0), n, n, hist);
        default:
            return 0;
    }
}
