// What the two GPU units decide and decode on the host: the first-fit pool,
// the slice table, the product rules, the half-precision activations, and
// the device decoders of both layouts run on the CPU against the library's
// dequantized rows (bit for bit). Built with or without GPU code.

#include "v2-quants-test-util.h"
#include "cuda-dequant.cuh"
#include "ggml_v2-cuda-impl.h"
#include "ggml_v2-cuda.h"

#include <cstring>
#include <vector>

namespace {

// ---------------------------------------------------------------------------
// Pool

struct FakeMemory {
    // Static, because the static functions below have no object to keep it in; its entries outlive
    // a test until the next fixture clears them.
    static std::vector<size_t> allocs;
    static std::vector<void *> releases;
    // Makes up an address from the number of requests so far: 0x1000 for the first, 0x2000 for the
    // second. The push comes first, so the result is never null. Nothing may read or write through
    // it.
    static void * alloc(size_t size) {
        allocs.push_back(size);
        return (void *) (uintptr_t) (0x1000*allocs.size());
    }
    static void release(void * ptr) { releases.push_back(ptr); }
};
std::vector<size_t> FakeMemory::allocs;
std::vector<void *> FakeMemory::releases;

// A pool over the fake memory. It points into slots and at busy, so the fixture must stay in place
// and slots must not grow while the pool is used.
struct PoolFixture {
    std::vector<ggml_v2_cuda_buffer> slots;
    std::atomic_flag                 busy = ATOMIC_FLAG_INIT;
    ggml_v2_cuda_pool                pool;
    ggml_v2_cuda_mem                 mem = { FakeMemory::alloc, FakeMemory::release };

    // A null pointer marks a slot as empty. The static lists still hold what earlier fixtures
    // left, which would break the exact comparisons in the tests.
    explicit PoolFixture(int n) : slots(n, ggml_v2_cuda_buffer{ nullptr, 0 }) {
        pool = { slots.data(), n, &busy };
        FakeMemory::allocs.clear();
        FakeMemory::releases.clear();
    }
};

TEST(V2GpuPool, TakesTheFirstSlotLargeEnoughNotTheBestOne) {
    PoolFixture f(16);
    void * const a = (void *) 0xA0;
    void * const b = (void *) 0xB0;
    void * const c = (void *) 0xC0;
    ggml_v2_cuda_pool_give(&f.pool, &f.mem, a, 100);
    ggml_v2_cuda_pool_give(&f.pool, &f.mem, b, 1000);
    ggml_v2_cuda_pool_give(&f.pool, &f.mem, c, 300);

    size_t actual = 0;
    // Slot 0 with 100 bytes is too small for 250, so the search stops at slot 1. The size reported
    // is the buffer's own 1000, which the caller needs to give it back later.
    EXPECT_EQ(ggml_v2_cuda_pool_take(&f.pool, &f.mem, 250, &actual), b); // not c, the closer fit
    EXPECT_EQ(actual, 1000u);
    EXPECT_EQ(ggml_v2_cuda_pool_take(&f.pool, &f.mem, 100, &actual), a); // exactly large enough
    EXPECT_EQ(actual, 100u);
    EXPECT_TRUE(FakeMemory::allocs.empty());

    // nothing fits: a new buffer of exactly the size asked for
    void * fresh = ggml_v2_cuda_pool_take(&f.pool, &f.mem, 301, &actual);
    EXPECT_EQ(FakeMemory::allocs, std::vector<size_t>{ 301 });
    EXPECT_EQ(actual, 301u);
    EXPECT_NE(fresh, c);

    // released buffers go into the first empty slot: slot 0 again
    ggml_v2_cuda_pool_give(&f.pool, &f.mem, fresh, 301);
    // Slots 0 and 1 are both free here, so a null slot 1 shows that the buffer went into the first
    // gap and no further.
    EXPECT_EQ(f.slots[0].ptr, fresh);
    EXPECT_EQ(f.slots[1].ptr, nullptr);
    EXPECT_EQ(f.slots[2].ptr, c);
}

TEST(V2GpuPool, ReleaseIntoAFullPoolWarnsAndFreesTheBuffer) {
    for (int n_slots : { 16, 256 }) { // the old-layout unit and the unshuffled unit
        SCOPED_TRACE(n_slots);
        PoolFixture f(n_slots);
        for (int i = 0; i < n_slots; ++i) {
            // The addresses run 16, 32, 48 and so on; counting from i + 1 keeps slot 0 from
            // getting a null pointer, which would leave it empty.
            ggml_v2_cuda_pool_give(&f.pool, &f.mem, (void *) (uintptr_t) (16*(i + 1)), 64);
        }
        testing::internal::CaptureStderr();
        ggml_v2_cuda_pool_give(&f.pool, &f.mem, (void *) 0xF00D, 64);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "WARNING: cuda buffer pool full, increase MAX_CUDA_BUFFERS\n");
        EXPECT_EQ(FakeMemory::releases, std::vector<void *>{ (void *) 0xF00D });
        for (int i = 0; i < n_slots; ++i) {
            EXPECT_EQ(f.slots[i].ptr, (void *) (uintptr_t) (16*(i + 1)));
        }
    }
}

// ---------------------------------------------------------------------------
// Slices, streams and events

TEST(V2GpuSlices, IndexStreamAndEventFollowTheVisitOrder) {
    // i02 runs fastest: index = i03 * ne02 + i02. The stream is the index modulo 8 and the event
    // the index modulo 64, so ne02 = 10, i02 = 3, i03 = 7 gives index 73, stream 1 and event 9.
    struct Case { int64_t ne02, i02, i03, index; int stream, event; };
    const Case cases[] = {
        { 1, 0, 0, 0, 0, 0 },
        { 3, 2, 0, 2, 2, 2 },
        { 3, 0, 1, 3, 3, 3 },   // i03 is the outer loop
        { 5, 4, 1, 9, 1, 9 },   // streams wrap at 8, events at 64
        { 10, 3, 7, 73, 1, 9 },
        { 64, 0, 1, 64, 0, 0 },
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.index);
        const ggml_v2_cuda_slice s = ggml_v2_cuda_slice_of(c.ne02, c.i02, c.i03);
        EXPECT_EQ(s.index, c.index);
        EXPECT_EQ(s.stream, c.stream);
        EXPECT_EQ(s.event, c.event);
    }
}

// ---------------------------------------------------------------------------
// Product rules

TEST(V2GpuRules, ShapesTypesAndUploadedWeights) {
    v2_start_library();
    V2Context ctx(1 << 16, NULL, true);
    // The weight is ne00 x ne01 and the activations have ne11 rows, so dst is ne01 x ne11: the row
    // with ne01 = 16 is the one whose dst ne0 is too small.
    struct Case { ggml_v2_type t0; int64_t ne00, ne01, ne11; int backend; bool fits; };
    const Case cases[] = {
        { GGML_V2_TYPE_F32,  64, 64, 32, 0, true },
        { GGML_V2_TYPE_F16,  64, 64, 32, 0, true },
        { GGML_V2_TYPE_Q4_0, 64, 64, 32, 0, true },
        { GGML_V2_TYPE_Q4_2, 64, 64, 32, 0, true },  // old-layout types are accepted too
        { GGML_V2_TYPE_Q4_3, 64, 64, 32, 0, true },
        { GGML_V2_TYPE_I8,   64, 64, 32, 0, false },
        { GGML_V2_TYPE_Q4_0, 64, 64, 16, 0, false }, // dst ne1 below 32 on the host
        { GGML_V2_TYPE_Q4_0, 64, 64, 16, 1, true },  // the same with the weight uploaded
        { GGML_V2_TYPE_Q4_0, 64, 64, 1,  1, true },
        { GGML_V2_TYPE_Q4_0, 64, 16, 32, 0, false }, // dst ne0 below 32
        { GGML_V2_TYPE_F32,  16, 64, 32, 0, false }, // src1 ne0 below 32
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(testing::Message() << c.t0 << " " << c.ne00 << "x" << c.ne01 << " ne11 " << c.ne11);
        ggml_v2_tensor * w = ggml_v2_new_tensor_2d(ctx, c.t0, c.ne00, c.ne01);
        ggml_v2_tensor * x = ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_F32, c.ne00, c.ne11);
        ggml_v2_tensor * y = ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_F32, c.ne01, c.ne11);
        // Must be set before the rules are asked: two Q4_0 rows with ne11 = 16 differ in this
        // field alone, and one is refused, the other accepted.
        w->backend = (ggml_v2_backend) c.backend;
        EXPECT_EQ(ggml_v2_cuda_mul_mat_fits(w, x, y), c.fits);
        // the unit takes a product only when it is on as well
        EXPECT_EQ(ggml_v2_cuda_can_mul_mat(w, x, y), c.fits && ggml_v2_cuda_available());
    }
    // src1 and dst must be f32
    ggml_v2_tensor * w  = ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_F32, 64, 64);
    ggml_v2_tensor * xh = ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_F16, 64, 64);
    ggml_v2_tensor * y  = ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_F32, 64, 64);
    EXPECT_FALSE(ggml_v2_cuda_mul_mat_fits(w, xh, y));
    EXPECT_FALSE(ggml_v2_cuda_mul_mat_fits(w, y, xh));
}

// The work size is src1 stored as halves: 4096 x 8 values of 2 bytes make 65536 bytes, the same
// for the three weight types.
TEST(V2GpuRules, HalfPathAndWorkSize) {
    v2_start_library();
    // The 4096 x 64 F32 weight alone would need 1 MiB of data, far more than this 64 KiB context,
    // so the test depends on tensors made without data.
    V2Context ctx(1 << 16, NULL, true);
    ggml_v2_tensor * x = ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_F32, 4096, 8);
    for (ggml_v2_type t0 : { GGML_V2_TYPE_F32, GGML_V2_TYPE_F16, GGML_V2_TYPE_Q4_0 }) {
        SCOPED_TRACE(t0);
        ggml_v2_tensor * w = ggml_v2_new_tensor_2d(ctx, t0, 4096, 64);
        ggml_v2_tensor * y = ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_F32, 64, 8);
        EXPECT_TRUE(ggml_v2_cuda_mul_mat_use_f16(w, x, y));
        EXPECT_EQ(ggml_v2_cuda_mul_mat_get_wsize(w, x, y), 65536u);
    }
}

TEST(V2GpuRules, ActivationsAsHalvesInEveryLayout) {
    v2_start_library();
    V2Context ctx(1 << 20);
    const int64_t ne0 = 40, ne1 = 3, ne2 = 2;
    ggml_v2_tensor * src = ggml_v2_new_tensor_3d(ctx, GGML_V2_TYPE_F32, ne0, ne1, ne2);
    const std::vector<float> vals = v2_random_row((int) (ne0*ne1*ne2), 7);
    memcpy(src->data, vals.data(), vals.size()*sizeof(float));

    // the same logical slice through packed, row-padded and element-strided views
    ggml_v2_tensor * packed  = src;
    // Takes 20 of the 40 values in a row but keeps rows nb[1] = 160 bytes apart, so 80 bytes must
    // be skipped after each row.
    ggml_v2_tensor * rows    = ggml_v2_view_3d(ctx, src, ne0/2, ne1, ne2, src->nb[1], src->nb[2], 0);
    // The transpose swaps the strides: values in a row lie 160 bytes apart and rows 4 bytes apart,
    // in a 3 x 40 shape with a single slice.
    ggml_v2_tensor * strided = ggml_v2_transpose(ctx, ggml_v2_view_2d(ctx, src, ne0, ne1, src->nb[1], src->nb[2]));
    for (ggml_v2_tensor * t : { packed, rows, strided }) {
        SCOPED_TRACE(testing::Message() << t->nb[0] << " " << t->nb[1]);
        // Takes the second slice where there is one, so that the nb[2] offset matters.
        const int64_t i02 = t->ne[2] > 1 ? 1 : 0;
        // 0xFFFF is a NaN as a half, which no finite value converts to, so an element left
        // unwritten shows up below.
        std::vector<ggml_v2_fp16_t> got(t->ne[0]*t->ne[1], 0xFFFF);
        ggml_v2_cuda_src1_to_f16(t, i02, 0, got.data());
        for (int64_t i1 = 0; i1 < t->ne[1]; ++i1) {
            for (int64_t i0 = 0; i0 < t->ne[0]; ++i0) {
                const float v = *(const float *) ((const char *) t->data + i0*t->nb[0] + i1*t->nb[1] + i02*t->nb[2]);
                ASSERT_EQ(got[i1*t->ne[0] + i0], ggml_v2_fp32_to_fp16(v)) << i0 << "," << i1;
            }
        }
    }
}

// ---------------------------------------------------------------------------
// Decoders against the library's rows

struct DecoderCase {
    const char *              name;
    ggml_v2_quantize_row_q_t  reference;
    void                    (*dequantize)(const void *, float *, int);
    size_t                    block_bytes;
    // Bytes of a block besides its packed values. For q4_0, 20 - 4 leaves 16 bytes, or 32 values
    // of 4 bits; for q4_2, 10 - 2 leaves 8 bytes for 16 values.
    size_t                    header_bytes;
    int                       qk;
};

// Compares bit patterns, since == takes 0 and -0 as equal and two identical NaNs as different. A
// failed ASSERT returns from this helper alone, so the calling loop still goes on to its next
// case.
void expect_same_bits(const std::vector<float> & want, const std::vector<float> & got) {
    ASSERT_EQ(want.size(), got.size());
    for (size_t i = 0; i < want.size(); ++i) {
        uint32_t a, b;
        memcpy(&a, &want[i], 4);
        memcpy(&b, &got[i], 4);
        ASSERT_EQ(a, b) << "value " << i << ": " << want[i] << " vs " << got[i];
    }
}

TEST(V2GpuDecoders, UnshuffledDecodersMatchTheLibraryRows) {
    v2_start_library();
    namespace k = ggml_v2_cuda_kernels;
    typedef float (*decoder_t)(const void *, int, int);
    struct Case { DecoderCase c; decoder_t decode; };
    const Case cases[] = {
        { { "q4_0", ggml_v2_quantize_row_q4_0_reference, ggml_v2_dequantize_row_q4_0, 20, 4, 32 }, k::dequantize_q4_0 },
        { { "q4_1", ggml_v2_quantize_row_q4_1_reference, ggml_v2_dequantize_row_q4_1, 24, 8, 32 }, k::dequantize_q4_1 },
        { { "q5_0", ggml_v2_quantize_row_q5_0_reference, ggml_v2_dequantize_row_q5_0, 22, 2, 32 }, k::dequantize_q5_0 },
        { { "q5_1", ggml_v2_quantize_row_q5_1_reference, ggml_v2_dequantize_row_q5_1, 24, 4, 32 }, k::dequantize_q5_1 },
        { { "q8_0", ggml_v2_quantize_row_q8_0_reference, ggml_v2_dequantize_row_q8_0, 36, 4, 32 }, k::dequantize_q8_0 },
    };
    const int nb = 24;
    for (const Case & t : cases) {
        SCOPED_TRACE(t.c.name);
        const std::vector<uint8_t> blocks = v2_random_blocks(t.c.reference, t.c.block_bytes, t.c.header_bytes, 32, nb, 11);
        std::vector<float> want(32*nb), got(32*nb);
        t.c.dequantize(blocks.data(), want.data(), 32*nb);
        // Value i is position i % 32 of block i / 32, so i = 37 asks for position 5 of block 1.
        for (int i = 0; i < 32*nb; ++i) {
            got[i] = t.decode(blocks.data(), i/32, i%32); // as dequantize_block's threads do
        }
        expect_same_bits(want, got);
    }

    // plain halves, subnormal, infinite and signed zeros included
    std::vector<ggml_v2_fp16_t> h;
    // The counter is 32 bits wide because a 16-bit one would never reach 0x10000 and the loop
    // would not end. The patterns it visits include NaNs.
    for (uint32_t v = 0; v < 0x10000; v += 7) {
        h.push_back((ggml_v2_fp16_t) v);
    }
    for (ggml_v2_fp16_t v : { 0x0000, 0x8000, 0x0001, 0x03FF, 0x7C00, 0xFC00, 0x7BFF }) {
        h.push_back(v);
    }
    for (size_t i = 0; i < h.size(); ++i) {
        const float want = ggml_v2_fp16_to_fp32(h[i]);
        // A block of halves is a single value, so the index goes in as the block number and the
        // position stays 0.
        const float got  = k::convert_f16(h.data(), (int) i, 0);
        // This holds for a NaN alone. The decoder may then return any NaN, whatever its payload
        // bits; other values must match bit for bit.
        if (want != want) {
            EXPECT_NE(got, got) << h[i];
        } else {
            uint32_t a, b;
            memcpy(&a, &want, 4);
            memcpy(&b, &got, 4);
            ASSERT_EQ(a, b) << h[i];
        }
    }
}

TEST(V2GpuDecoders, OldLayoutDecodersMatchTheLibraryRows) {
    v2_start_library();
    namespace lk = ggml_v2_cuda_legacy_kernels;
    // Unlike the unshuffled decoders, these write a whole block through the output pointer, which
    // needs room for qk values.
    typedef void (*decoder_t)(const void *, int, float *);
    struct Case { DecoderCase c; decoder_t decode; };
    const Case cases[] = {
        { { "q4_0", ggml_v2_quantize_row_q4_0_v2_reference, ggml_v2_dequantize_row_q4_0_v2, 20, 4, 32 }, lk::decode_q4_0 },
        { { "q4_1", ggml_v2_quantize_row_q4_1_v2_reference, ggml_v2_dequantize_row_q4_1_v2, 24, 8, 32 }, lk::decode_q4_1 },
        { { "q4_2", ggml_v2_quantize_row_q4_2_v2_reference, ggml_v2_dequantize_row_q4_2_v2, 10, 2, 16 }, lk::decode_q4_2 },
        { { "q4_3", ggml_v2_quantize_row_q4_3_v2_reference, ggml_v2_dequantize_row_q4_3_v2, 12, 4, 16 }, lk::decode_q4_3 },
        { { "q5_0", ggml_v2_quantize_row_q5_0_v2_reference, ggml_v2_dequantize_row_q5_0_v2, 22, 2, 32 }, lk::decode_q5_0 },
        { { "q5_1", ggml_v2_quantize_row_q5_1_v2_reference, ggml_v2_dequantize_row_q5_1_v2, 24, 4, 32 }, lk::decode_q5_1 },
        { { "q8_0", ggml_v2_quantize_row_q8_0_reference, ggml_v2_dequantize_row_q8_0, 36, 4, 32 }, lk::decode_q8_0 },
    };
    const int nb = 24;
    for (const Case & t : cases) {
        SCOPED_TRACE(t.c.name);
        const int qk = t.c.qk;
        const std::vector<uint8_t> blocks = v2_random_blocks(t.c.reference, t.c.block_bytes, t.c.header_bytes, qk, nb, 13);
        // Prefilled with -1, so a value the decoder skips does not pass for a decoded zero.
        std::vector<float> want(qk*nb), got(qk*nb, -1.0f);
        t.c.dequantize(blocks.data(), want.data(), qk*nb);
        for (int ib = 0; ib < nb; ++ib) {
            // Block ib starts at value ib * qk: block 2 begins at 32 in the formats with 16 values
            // per block and at 64 in the others.
            t.decode(blocks.data(), ib, got.data() + ib*qk); // one block per thread
        }
        expect_same_bits(want, got);
    }
}

} // namespace
