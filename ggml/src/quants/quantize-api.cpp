// The quantize entry point of the model quantizers: one chunk of floats into
// the stored form of any element type, plus the chunk quantizers of the
// 32-value formats with their code histograms.

#include "quants-impl.h"

#include <string.h>

// Shared precondition of the chunk quantizers: a positive run length, and
// runs that start on block boundaries when there is more than one.
static inline void quants_check_runs(int n, int k, int qk) {
    // With n of zero or less the callers' loops do not run, so k is not checked. Otherwise a k of
    // 0 would never advance them.
    if (n > 0) {
        GGML_ASSERT(k > 0);
        // Callers find a run's first block as b / qk, which is exact only for aligned starts. With
        // 32-value blocks and k = 48, starts 48 and 96 would map to blocks 1 and 3 though a run
        // holds just one whole block. A single run starts at 0 and is exempt.
        GGML_ASSERT(n <= k || k % qk == 0);
    }
}

// Bins of the 4-bit codes of q4_0 / q4_1: low nibble then high nibble.
static inline void quants_hist_nibbles(const uint8_t * qs, int64_t * hist) {
    // Counts are added to what hist already holds, so one array of 16 bins can gather several
    // chunks; clearing it is up to the caller.
    for (int j = 0; j < 16; ++j) {
        hist[qs[j] & 0x0F]++;
        hist[qs[j] >> 4]++;
    }
}

// Bins of the 5-bit codes of q5_0 / q5_1, halved to 16 bins.
static inline void quants_hist_q5(const uint8_t * qs, const uint8_t * qh4, int64_t * hist) {
    // Bit j is the fifth bit of the low-nibble code of byte j, and bit j + 16 that of its
    // high-nibble code.
    const uint32_t qh = quants_load_u32(qh4);
    for (int j = 0; j < 16; ++j) {
        const int x0 = (qs[j] & 0x0F) | (int) (((qh >> j) & 1u) << 4);
        const int x1 = (qs[j] >> 4)   | (int) (((qh >> (j + 16)) & 1u) << 4);
        // Dropping the lowest bit folds codes 0..31 into bins 0..15: 26 and 27 both count in bin
        // 13.
        hist[x0 >> 1]++;
        hist[x1 >> 1]++;
    }
}

// Quantizes n floats in runs of k and returns the bytes for n values. Each pass hands over a full
// k floats, the last included, so src and dst must cover n rounded up to a multiple of k. The
// q4_1, q5_0, q5_1 and q8_0 versions follow the same pattern.
size_t ggml_quantize_q4_0(const float * src, void * dst, int n, int k, int64_t * hist) {
    quants_check_runs(n, k, QK4_0);
    block_q4_0 * y = (block_q4_0 *) dst;
    for (int b = 0; b < n; b += k) {
        block_q4_0 * row = y + b / QK4_0;
        quantize_row_q4_0_reference(src + b, row, k);
        // The histogram is read back from the blocks just written, so it must follow the row call;
        // a null hist skips it.
        if (hist) for (int i = 0; i < k / QK4_0; ++i) quants_hist_nibbles(row[i].qs, hist);
    }
    return (size_t) (n / QK4_0) * sizeof(block_q4_0);
}

size_t ggml_quantize_q4_1(const float * src, void * dst, int n, int k, int64_t * hist) {
    quants_check_runs(n, k, QK4_1);
    block_q4_1 * y = (block_q4_1 *) dst;
    for (int b = 0; b < n; b += k) {
        block_q4_1 * row = y + b / QK4_1;
        quantize_row_q4_1_reference(src + b, row, k);
        if (hist) for (int i = 0; i < k / QK4_1; ++i) quants_hist_nibbles(row[i].qs, hist);
    }
    return (size_t) (n / QK4_1) * sizeof(block_q4_1);
}

size_t ggml_quantize_q5_0(const float * src, void * dst, int n, int k, int64_t * hist) {
    quants_check_runs(n, k, QK5_0);
    block_q5_0 * y = (block_q5_0 *) dst;
    for (int b = 0; b < n; b += k) {
        block_q5_0 * row = y + b / QK5_0;
        quantize_row_q5_0_reference(src + b, row, k);
        // The fifth bits are stored apart from the nibbles, so the histogram needs both qs and qh
        // of the block.
        if (hist) for (int i = 0; i < k / QK5_0; ++i) quants_hist_q5(row[i].qs, row[i].qh, hist);
    }
    return (size_t) (n / QK5_0) * sizeof(block_q5_0);
}

size_t ggml_quantize_q5_1(const float * src, void * dst, int n, int k, int64_t * hist) {
    quants_check_runs(n, k, QK5_1);
    block_q5_1 * y = (block_q5_1 *) dst;
    for (int b = 0; b < n; b += k) {
        block_q5_1 * row = y + b / QK5_1;
        quantize_row_q5_1_reference(src + b, row, k);
        if (hist) for (int i = 0; i < k / QK5_1; ++i) quants_hist_q5(row[i].qs, row[i].qh, hist);
    }
    return (size_t) (n / QK5_1) * sizeof(block_q5_1);
}

size_t ggml_quantize_q8_0(const float * src, void * dst, int n, int k, int64_t * hist) {
    quants_check_runs(n, k, QK8_0);
    block_q8_0 * y = (block_q8_0 *) dst;
    for (int b = 0; b < n; b += k) {
        block_q8_0 * row = y + b / QK8_0;
        quantize_row_q8_0_reference(src + b, row, k);
        // Bins are 16 codes wide apart from the middle one: code 100 gives 6 + 8 = 14 and -40
        // gives -2 + 8 = 6. The int8 limits -128 and 127 give 0 and 15, so the index stays within
        // 16 bins.
        for (int i = 0; hist && i < k / QK8_0; ++i) {
            // truncating division: codes -15..15 all land in bin 8
            for (int j = 0; j < QK8_0; ++j) hist[row[i].qs[j] / 16 + 8]++;
        }
    }
    return (size_t) (n / QK8_0) * sizeof(block_q8_0);
}

// start and n count floats, not bytes, and dst is the beginning of the whole output rather than of
// this chunk. The result is the size of this chunk alone, without the offset.
size_t ggml_quantize_chunk(enum ggml_type type, const float * src, void * dst, int start, int n, int64_t * hist) {
    GGML_ASSERT(start >= 0);
    GGML_ASSERT(n >= 0);

    char * out = (char *) dst;
    // An n of 0 also returns 0 for supported types such as F32, so a zero result alone does not
    // show that the type was refused.
    switch ((int) type) {
        case GGML_TYPE_F32:
            // The guard keeps memcpy from being called for an empty chunk, where null pointers
            // would be undefined behaviour even with size 0. The float copies leave hist
            // untouched.
            if (n > 0) memcpy(out + (size_t) start * sizeof(float), src + start, (size_t) n * sizeof(float));
            return (size_t) n * sizeof(float);
        case GGML_TYPE_F16:
            // The cast binds before the addition, so start advances by half-float elements here,
            // not by bytes.
            ggml_fp32_to_fp16_row(src + start, (ggml_fp16_t *) out + start, n);
            return (size_t) n * sizeof(ggml_fp16_t);

        // a trailing partial block would be dropped without a word: callers pass whole rows
        case GGML_TYPE_Q4_0:
            GGML_ASSERT(start % QK4_0 == 0);
            GGML_ASSERT(n % QK4_0 == 0);
            // Passing n as the run length too makes the chunk a single run. The division by the
            // block size is exact after the asserts: start = 96 with 32-value blocks writes from
            // block 3.
            return ggml_quantize_q4_0(src + start, out + (size_t) (start / QK4_0) * sizeof(block_q4_0), n, n, hist);
        case GGML_TYPE_Q4_1:
            GGML_ASSERT(start % QK4_1 == 0);
            GGML_ASSERT(n % QK4_1 == 0);
            return ggml_quantize_q4_1(src + start, out + (size_t) (start / QK4_1) * sizeof(block_q4_1), n, n, hist);
        case GGML_TYPE_Q5_0:
            GGML_ASSERT(start % QK5_0 == 0);
            GGML_ASSERT(n % QK5_0 == 0);
            return ggml_quantize_q5_0(src + start, out + (size_t) (start / QK5_0) * sizeof(block_q5_0), n, n, hist);
        case GGML_TYPE_Q5_1:
            GGML_ASSERT(start % QK5_1 == 0);
            GGML_ASSERT(n % QK5_1 == 0);
            return ggml_quantize_q5_1(src + start, out + (size_t) (start / QK5_1) * sizeof(block_q5_1), n, n, hist);
        case GGML_TYPE_Q8_0:
            GGML_ASSERT(start % QK8_0 == 0);
            GGML_ASSERT(n % QK8_0 == 0);
            return ggml_quantize_q8_0(src + start, out + (size_t) (start / QK8_0) * sizeof(block_q8_0), n, n, hist);

        // The K formats need super-block alignment: with 256 values per block, start = 512 writes
        // from block 2, while 288, fine for a 32-value format, stops at the assert.
        case GGML_TYPE_Q2_K:
            GGML_ASSERT(start % QK_K == 0);
            GGML_ASSERT(n % QK_K == 0);
            return ggml_quantize_q2_K(src + start, out + (size_t) (start / QK_K) * sizeof(block_q2_K), n, n, hist);
        case GGML_TYPE_Q3_K:
            GGML_ASSERT(start % QK_K == 0);
            GGML_ASSERT(n % QK_K == 0);
            return ggml_quantize_q3_K(src + start, out + (size_t) (start / QK_K) * sizeof(block_q3_K), n, n, hist);
        case GGML_TYPE_Q4_K:
            GGML_ASSERT(start % QK_K == 0);
            GGML_ASSERT(n % QK_K == 0);
            return ggml_quantize_q4_K(src + start, out + (size_t) (start / QK_K) * sizeof(block_q4_K), n, n, hist);
        case GGML_TYPE_Q5_K:
            GGML_ASSERT(start % QK_K == 0);
            GGML_ASSERT(n % QK_K == 0);
            return ggml_quantize_q5_K(src + start, out + (size_t) (start / QK_K) * sizeof(block_q5_K), n, n, hist);
        case GGML_TYPE_Q6_K:
            GGML_ASSERT(start % QK_K == 0);
            GGML_ASSERT(n % QK_K == 0);
            return ggml_quantize_q6_K(src + start, out + (size_t) (start / QK_K) * sizeof(block_q6_K), n, n, hist);

        // iq2_xxs has no encoder and q8_K / q8_1 are in-memory forms only:
        // nothing is written and the caller sees 0 bytes
        default:
            return 0;
    }
}
