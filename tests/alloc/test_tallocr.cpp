// The single-buffer allocator: best fit with the tail kept for last, merging
// of released ranges, measuring, and its fatal limits.

#include "alloc-test-util.h"

#include <stdint.h>

namespace {

using qv_alloc::free_list;
using Blocks = std::vector<std::pair<size_t, size_t>>;

// Holds one allocator under test in talloc and the memory it may manage in mem. A test that makes
// a second allocator or buffer releases that one itself.
class Tallocr : public qv_alloc::Fixture {
protected:
    void TearDown() override {
        // Accepts null, so a test that never made an allocator passes through here. A test that
        // frees talloc itself must set it back to nullptr, or this would be a second free.
        ggml_tallocr_free(talloc);
        qv_alloc::Fixture::TearDown();
    }

    // Alignment 1 over caller memory whose free list is, from the start:
    // hole of 100, hole of 100, tail of 1000 (10-byte tensors keep them apart).
    void make_holes() {
        // 100 + 10 + 100 + 10 bytes for the four tensors leave 1000 of the 1220 for the tail.
        mem.assign(1220, 0);
        talloc = ggml_tallocr_new(mem.data(), mem.size(), 1);
        struct ggml_tensor * a = bytes(100);
        struct ggml_tensor * b = bytes(10);
        struct ggml_tensor * c = bytes(100);
        struct ggml_tensor * d = bytes(10);
        for (struct ggml_tensor * t : { a, b, c, d }) {
            ggml_tallocr_alloc(talloc, t);
        }
        // b and d stay allocated, so neither hole can merge with the other or with the tail.
        ggml_tallocr_release_tensor(talloc, a);
        ggml_tallocr_release_tensor(talloc, c);
        // A fatal assertion returns from this helper, not from the test that called it.
        ASSERT_EQ(free_list(talloc), (Blocks{ { 0, 100 }, { 110, 100 }, { 220, 1000 } }));
    }

    size_t offset_of(const struct ggml_tensor * t) { return (size_t) ((char *) t->data - (char *) talloc->base); }

    // The allocator keeps a pointer into this vector, so free talloc before resizing or
    // reassigning it.
    std::vector<uint8_t> mem;
    ggml_tallocr_t talloc = nullptr;
};

// Each case starts from the same three free blocks. A request of 150 passes over both holes of 100
// and cuts the tail to { 370, 850 }, while 50 comes off the front of the hole at 110 and leaves {
// 160, 50 }.
TEST_F(Tallocr, BestFitPrefersTheLaterOfEqualHolesAndTheTailLast) {
    struct {
        int64_t request;
        size_t  at;
        Blocks  after;
    } cases[] = {
        { 100, 110, { { 0, 100 }, { 220, 1000 } } },              // two equal fits: the later one
        { 150, 220, { { 0, 100 }, { 110, 100 }, { 370, 850 } } }, // no hole fits: the tail
        { 50,  110, { { 0, 100 }, { 160, 50 }, { 220, 1000 } } }, // a hole fits before the larger tail
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.request);
        // Null on the first pass. Later it drops the previous case's allocator before make_holes
        // reassigns mem and overwrites the pointer.
        ggml_tallocr_free(talloc);
        make_holes();
        struct ggml_tensor * t = bytes(c.request);
        ggml_tallocr_alloc(talloc, t);
        EXPECT_EQ(offset_of(t), c.at);
        // Placement also has to tie the tensor to this buffer, because release tells its own
        // tensors from others by it.
        EXPECT_EQ(t->buffer, ggml_tallocr_get_buffer(talloc));
        EXPECT_EQ(free_list(talloc), c.after);
    }
}

TEST_F(Tallocr, ReleasedRangesMergeWithBothNeighbours) {
    mem.assign(1000, 0);
    talloc = ggml_tallocr_new(mem.data(), mem.size(), 1);
    struct ggml_tensor * a = bytes(100);
    struct ggml_tensor * b = bytes(50);
    struct ggml_tensor * c = bytes(100);
    struct ggml_tensor * d = bytes(10);
    for (struct ggml_tensor * t : { a, b, c, d }) {
        ggml_tallocr_alloc(talloc, t);
    }
    EXPECT_EQ(free_list(talloc), (Blocks{ { 260, 740 } }));

    ggml_tallocr_release_tensor(talloc, c); // a new hole between two used ranges
    ggml_tallocr_release_tensor(talloc, a); // before it, not touching
    EXPECT_EQ(free_list(talloc), (Blocks{ { 0, 100 }, { 150, 100 }, { 260, 740 } }));

    // b filled 100 to 150, exactly the gap between the holes, so the three ranges become 0 to 250.
    // The 10 bytes of d still keep that block from the tail at 260.
    ggml_tallocr_release_tensor(talloc, b); // touches both holes: one block
    EXPECT_EQ(free_list(talloc), (Blocks{ { 0, 250 }, { 260, 740 } }));

    ggml_tallocr_release_tensor(talloc, d); // everything free again: the first block as it was
    EXPECT_EQ(free_list(talloc), (Blocks{ { 0, 1000 } }));
}

TEST_F(Tallocr, ReleaseIgnoresTensorsOfOtherBuffers) {
    mem.assign(256, 0);
    talloc = ggml_tallocr_new(mem.data(), mem.size(), 1);
    std::vector<uint8_t> other_mem(64);
    ggml_backend_buffer_t other = ggml_backend_cpu_buffer_from_ptr(other_mem.data(), other_mem.size());
    struct ggml_tensor * t = bytes(16);
    // Places t in the other buffer, so talloc has never handed out its address.
    ggml_backend_tensor_alloc(other, t, other_mem.data());

    ggml_tallocr_release_tensor(talloc, t);
    // Still the single initial block: a release that took t in would have added a range lying
    // outside mem.
    EXPECT_EQ(free_list(talloc), (Blocks{ { 0, 256 } }));
    ggml_backend_buffer_free(other);
}

TEST_F(Tallocr, SizesAndBaseAreAligned) {
    // a base 3 bytes past a 64-byte boundary, alignment 32
    alignas(64) static uint8_t raw[512];
    talloc = ggml_tallocr_new(raw + 3, 400, 32);
    // raw + 3 + 29 is raw + 32, the next multiple of 32. The skipped 29 bytes come off the size,
    // leaving 371 of 400.
    EXPECT_EQ(free_list(talloc), (Blocks{ { 29, 371 } }));

    struct ggml_tensor * a = bytes(100);
    struct ggml_tensor * b = bytes(1);
    ggml_tallocr_alloc(talloc, a);
    ggml_tallocr_alloc(talloc, b);
    EXPECT_EQ((uintptr_t) a->data % 32, 0u);
    EXPECT_EQ(offset_of(b) - offset_of(a), 128u);
    // The peak counts from the unaligned base: 29 of padding, 100 rounded up to 128, and 1 rounded
    // up to 32.
    EXPECT_EQ(ggml_tallocr_max_size(talloc), 29u + 128u + 32u);
}

TEST_F(Tallocr, MeasuringCountsAlignedSizes) {
    talloc = ggml_tallocr_new_measure(32);
    EXPECT_TRUE(ggml_tallocr_is_measure(talloc));
    ggml_tallocr_alloc(talloc, bytes(100));
    ggml_tallocr_alloc(talloc, bytes(100));
    EXPECT_EQ(ggml_tallocr_max_size(talloc), 256u);

    // the peak survives a reset
    ggml_tallocr_reset(talloc);
    // This needs just 32 bytes, so a peak cleared by the reset would show up as a value below 256.
    ggml_tallocr_alloc(talloc, bytes(10));
    EXPECT_EQ(ggml_tallocr_max_size(talloc), 256u);
}

TEST_F(Tallocr, MeasuringOnABackendUsesItsAlignment) {
    ggml_backend_t cpu = ggml_backend_cpu_init();
    talloc = ggml_tallocr_new_measure_from_backend(cpu);
    EXPECT_TRUE(ggml_tallocr_is_measure(talloc));
    EXPECT_EQ(ggml_backend_buffer_get_size(ggml_tallocr_get_buffer(talloc)), 65u);

    struct ggml_tensor * a = bytes(100);
    struct ggml_tensor * b = bytes(100);
    ggml_tallocr_alloc(talloc, a);
    ggml_tallocr_alloc(talloc, b);
    EXPECT_EQ((uintptr_t) a->data % 64, 0u);
    EXPECT_EQ(offset_of(b) - offset_of(a), 128u);
    ggml_backend_free(cpu);
}

TEST_F(Tallocr, RealBufferOfTheMeasuredSizeHoldsTheSamePlacements) {
    ggml_backend_t cpu = ggml_backend_cpu_init();
    ggml_tallocr_t measure = ggml_tallocr_new_measure_from_backend(cpu);
    // Rounded up to 64 these take 128 + 64 + 64 + 320 = 576 bytes, besides any padding of the
    // base.
    for (int64_t n : { 100, 1, 64, 300 }) {
        ggml_tallocr_alloc(measure, bytes(n));
    }
    const size_t size = ggml_tallocr_max_size(measure);
    ggml_tallocr_free(measure);

    talloc = ggml_tallocr_new_from_backend(cpu, size);
    for (int64_t n : { 100, 1, 64, 300 }) {
        // Fresh tensors of the same sizes, since one that already has data is refused.
        ggml_tallocr_alloc(talloc, bytes(n)); // fatal if it did not fit
    }
    // The two bases may need different padding, which is part of the peak and below 64, hence the
    // slack of 63.
    EXPECT_LE(ggml_tallocr_max_size(talloc), size + 63);
    ggml_backend_free(cpu);
}

TEST_F(Tallocr, RunningOutOfSpaceIsFatalWithTheLargestBlock) {
    make_holes();
    // 1200 bytes are free in total, but a tensor needs one contiguous block and the largest is
    // 1000. The death statement runs in a child process, so talloc is still intact for TearDown.
    EXPECT_DEATH(ggml_tallocr_alloc(talloc, bytes(1001)),
                 "ggml_tallocr_alloc: not enough space in the buffer \\(needed 1001, largest block available 1000\\)\n"
                 "(.|\n)*GGML_ASSERT: ggml-alloc:[0-9]+: !\"not enough space in the buffer\"");
}

// 2^62 - 1 floats are 2^64 - 4 bytes: rounding that up to 32 must not wrap to 0.
TEST_F(Tallocr, SizeNearTheAddressLimitNeverFits) {
    talloc = ggml_tallocr_new_measure(32);
    struct ggml_tensor * huge = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, ((int64_t) 1 << 62) - 1);
    ASSERT_EQ(ggml_nbytes(huge), SIZE_MAX - 3);
    EXPECT_DEATH(ggml_tallocr_alloc(talloc, huge), "not enough space in the buffer");
}

TEST_F(Tallocr, BufferSmallerThanItsBasePaddingHasNoSpace) {
    // 10 bytes starting one byte past a 64-byte boundary: aligning the base to
    // 64 leaves nothing, and the free list must not wrap to a huge range
    alignas(64) static uint8_t raw[128];
    talloc = ggml_tallocr_new(raw + 1, 10, 64);
    // The next 64-byte boundary is 63 bytes on, past the end of the 10-byte buffer, so the size is
    // held at 0 where 10 - 63 would wrap.
    EXPECT_EQ(free_list(talloc), (Blocks{ { 63, 0 } }));
    EXPECT_DEATH(ggml_tallocr_alloc(talloc, bytes(1)), "not enough space in the buffer \\(needed 64, largest block available 0\\)");
}

TEST_F(Tallocr, TooManyFreeBlocksIsFatal) {
    // Must cover 2 * MAX_FREE_BLOCKS single bytes and leave a tail, which counts as one of the
    // free blocks.
    mem.assign(600, 0);
    talloc = ggml_tallocr_new(mem.data(), mem.size(), 1);
    std::vector<struct ggml_tensor *> ts;
    for (int i = 0; i < 2 * MAX_FREE_BLOCKS; i++) {
        ts.push_back(bytes(1));
        ggml_tallocr_alloc(talloc, ts.back());
    }
    // every other byte freed: one block per release, besides the tail
    for (int i = 0; i < 2 * (MAX_FREE_BLOCKS - 1); i += 2) {
        ggml_tallocr_release_tensor(talloc, ts[i]);
    }
    EXPECT_EQ(talloc->n_free_blocks, MAX_FREE_BLOCKS);
    // This byte lies between two used ones, so it can't merge and needs a block of its own. With a
    // limit of 4, bytes 0, 2 and 4 plus the tail fill the list, and byte 6 is one too many.
    EXPECT_DEATH(ggml_tallocr_release_tensor(talloc, ts[2 * (MAX_FREE_BLOCKS - 1)]),
                 "ggml-alloc:[0-9]+: alloc->n_free_blocks < MAX_FREE_BLOCKS && \"out of free blocks\"");
}

TEST_F(Tallocr, OnlyTensorsWithoutDataAndNotViewsArePlaced) {
    mem.assign(256, 0);
    talloc = ggml_tallocr_new(mem.data(), mem.size(), 1);
    struct ggml_tensor * t = bytes(16);
    ggml_tallocr_alloc(talloc, t);
    EXPECT_DEATH(ggml_tallocr_alloc(talloc, t), "ggml-alloc:[0-9]+: tensor->data == NULL");
    // The view takes its data pointer from t, so getting this message rather than the one above
    // shows that the view check comes first.
    EXPECT_DEATH(ggml_tallocr_alloc(talloc, ggml_view_1d(ctx, t, 4, 0)), "ggml-alloc:[0-9]+: !ggml_is_view\\(tensor\\)");
}

TEST_F(Tallocr, FreeingLeavesCallerMemoryAndAcceptsNull) {
    ggml_tallocr_free(NULL);
    mem.assign(64, 0x33);
    talloc = ggml_tallocr_new(mem.data(), mem.size(), 1);
    ggml_tallocr_free(talloc);
    // Keeps TearDown from freeing it again.
    talloc = nullptr;
    EXPECT_EQ(mem[0], 0x33);
}

} // namespace
