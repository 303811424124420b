// Contexts of the first-generation library: the slot table, the pool
// allocation and the exact pool accounting of tensors in the pool or in a
// scratch buffer.

#include "v1-test-util.h"

#include <stdint.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

// Compared byte for byte with the captured standard output, so the wording and the final newline
// both count.
const char * const k_scratch_message = "ggml_v1_new_tensor_impl: not enough space in the scratch memory\n";

// With no buffer given, the context allocates a pool of its own. The result is NULL when no slot
// is free or the pool cannot be allocated.
struct ggml_v1_context * init(size_t mem_size, void * buffer = NULL) {
    struct ggml_v1_init_params p = { mem_size, buffer };
    return ggml_v1_init(p);
}

TEST(V1Context, SixtyFiveContextsDoNotFitAndAFreedSlotIsTakenAgain) {
    std::vector<struct ggml_v1_context *> ctxs;
    for (int i = 0; i < GGML_V1_MAX_CONTEXTS; i++) {
        ctxs.push_back(init(16));
        ASSERT_NE(ctxs.back(), nullptr) << i;
    }
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    // The table is full now. The refusal shows in the NULL result alone: nothing may appear on
    // either output stream.
    EXPECT_EQ(init(16), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

    // Slot 9 is released before slot 5, so getting 5 back first shows that slots are not handed
    // out in the order of their release.
    ggml_v1_free(ctxs[9]);
    ggml_v1_free(ctxs[5]);
    ggml_v1_free(ctxs[5]); // a second release changes nothing
    struct ggml_v1_context * again = init(16);
    EXPECT_EQ(again, ctxs[5]); // lowest free slot first
    EXPECT_EQ(init(16), ctxs[9]);
    // Two slots were released and two taken again, so the table must be full. Had the second
    // release of slot 5 counted, there would be room for one more.
    EXPECT_EQ(init(16), nullptr);

    // The two contexts started again sit at the addresses already stored at 5 and 9, so this loop
    // releases them too.
    for (struct ggml_v1_context * c : ctxs) {
        ggml_v1_free(c);
    }
    ggml_v1_free(NULL); // no context: ignored
}

TEST(V1Context, APoolThatCannotBeAllocatedGivesNullAndKeepsTheSlotFree) {
    testing::internal::CaptureStdout();
    // Half the address range is more than any allocator can grant, so the failure does not depend
    // on the machine's memory.
    EXPECT_EQ(init(SIZE_MAX/2), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

    // every slot is still there to be claimed
    std::vector<struct ggml_v1_context *> ctxs;
    // A slot lost by the failed start would show here as a NULL for the last context.
    for (int i = 0; i < GGML_V1_MAX_CONTEXTS; i++) {
        ctxs.push_back(init(16));
        ASSERT_NE(ctxs.back(), nullptr) << i;
    }
    for (struct ggml_v1_context * c : ctxs) {
        ggml_v1_free(c);
    }
}

TEST(V1Context, CallerMemoryIsUsedAsItIsAndOwnMemoryIsFreedWithTheContext) {
    // 1000 is not a multiple of 16, so any rounding of the pool size would show. The buffer is
    // static and must not be released with the context, hence the check that it is not owned.
    static char buffer[1000];
    V1Context caller(sizeof(buffer), buffer);
    ASSERT_NE(caller.ctx, nullptr);
    EXPECT_EQ(caller.ctx->mem_size, 1000u);
    EXPECT_EQ(caller.ctx->mem_buffer, (void *) buffer);
    EXPECT_FALSE(caller.ctx->mem_buffer_owned);
    EXPECT_EQ(ggml_v1_used_mem(caller), 0u);
    EXPECT_EQ(caller.ctx->scratch.data, nullptr);
    EXPECT_EQ(caller.ctx->objects_begin, nullptr);

    V1Context own(1000);
    ASSERT_NE(own.ctx, nullptr);
    EXPECT_EQ(own.ctx->mem_size, 1000u); // not rounded
    EXPECT_TRUE(own.ctx->mem_buffer_owned);
    EXPECT_NE(own.ctx->mem_buffer, nullptr);
}

// Resident pages of the process, from /proc/self/statm.
long resident_pages() {
    FILE * f = fopen("/proc/self/statm", "r");
    // The first two fields of statm are the total and the resident size, both in pages. A failure
    // is reported as -1, which the test's first assertion on the count catches.
    long size = 0, resident = 0;
    if (f == NULL || fscanf(f, "%ld %ld", &size, &resident) != 2) {
        resident = -1;
    }
    if (f) {
        fclose(f);
    }
    return resident;
}

TEST(V1Context, ALargePoolCommitsOnlyThePagesItsTensorsTouch) {
    const long page = sysconf(_SC_PAGESIZE);
    const long before = resident_pages();
    ASSERT_GT(before, 0);

    V1Context ctx((size_t) 512 << 20);
    ASSERT_NE(ctx.ctx, nullptr);
    struct ggml_v1_tensor * t = ggml_v1_new_tensor_1d(ctx, GGML_V1_TYPE_F32, 1024);
    ASSERT_NE(t, nullptr);
    // The fill writes the tensor's 4 KiB of data, so those pages really become resident.
    ggml_v1_set_f32(t, 1.0f);

    const long grown = resident_pages() - before;
    // The limit of 32 MiB leaves ample room for unrelated allocations, yet is a sixteenth of the
    // 512 MiB pool: clearing or touching the whole pool at the start would exceed it by far.
    EXPECT_LT(grown*page, 32l << 20) << "pages committed: " << grown;
}

TEST(V1Context, EveryTensorCostsAHeaderARecordAndItsPaddedData) {
    V1Context ctx(4096);
    struct ggml_v1_tensor * a = ggml_v1_new_tensor_2d(ctx, GGML_V1_TYPE_F32, 3, 3); // 36 bytes -> 48
    ASSERT_NE(a, nullptr);
    // 32 bytes of header, 160 of record and 48 of data make 240, the offset at which the next
    // header starts.
    EXPECT_EQ(ggml_v1_used_mem(ctx), 32u + 160u + 48u);
    EXPECT_EQ((char *) a, (char *) ctx.ctx->mem_buffer + 32);
    EXPECT_EQ((char *) a->data, (char *) a + 160);

    struct ggml_v1_tensor * b = ggml_v1_new_tensor_2d(ctx, GGML_V1_TYPE_Q4_0, 64, 3); // 120 -> 128
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(ggml_v1_used_mem(ctx), 240u + 192u + 128u);

    float own[4];
    const int32_t ne[1] = { 4 };
    // Data supplied by the caller takes nothing from the pool, so this tensor adds just the 192
    // bytes of header and record.
    struct ggml_v1_tensor * c = ggml_v1_new_tensor_impl(ctx, GGML_V1_TYPE_F32, 1, ne, own);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->data, (void *) own);
    EXPECT_EQ(ggml_v1_used_mem(ctx), 560u + 192u);
    EXPECT_EQ(ctx.ctx->n_objects, 3);

    testing::internal::CaptureStdout();
    ggml_v1_print_objects(ctx);
    const std::string out = testing::internal::GetCapturedStdout();
    char want[512];
    // Offsets point behind the 32-byte headers: 0 + 32, 240 + 32 and 560 + 32. Sizes are the
    // record plus the padded data: 160 + 48, 160 + 128 and 160 + 0. The next pointers lead to the
    // headers themselves, at 240 and 560.
    snprintf(want, sizeof(want),
             "ggml_v1_print_objects: objects in context %p:\n"
             " - ggml_v1_object: offset = 32, size = 208, next = %p\n"
             " - ggml_v1_object: offset = 272, size = 288, next = %p\n"
             " - ggml_v1_object: offset = 592, size = 160, next = %p\n"
             "ggml_v1_print_objects: --- end ---\n",
             (void *) ctx.ctx, (char *) ctx.ctx->mem_buffer + 240, (char *) ctx.ctx->mem_buffer + 560, (void *) NULL);
    EXPECT_EQ(out, want);
}

TEST(V1Context, APoolExactlyAsLargeAsTheNeededEndTakesTheTensorAndOneByteLessDoesNot) {
    V1Context exact(240);
    ASSERT_NE(ggml_v1_new_tensor_2d(exact, GGML_V1_TYPE_F32, 3, 3), nullptr);
    EXPECT_EQ(ggml_v1_used_mem(exact), 240u);

    V1Context small(239);
    testing::internal::CaptureStdout();
    EXPECT_EQ(ggml_v1_new_tensor_2d(small, GGML_V1_TYPE_F32, 3, 3), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), v1_pool_message(240, 239));
    // A refused tensor must leave no half-made object in the list.
    EXPECT_EQ(small.ctx->n_objects, 0);
    EXPECT_EQ(small.ctx->objects_end, nullptr);

    // a shape with no representable size fits no pool
    testing::internal::CaptureStdout();
    // The pool is already full, so a refusal alone would prove little. The message must name
    // SIZE_MAX as the need, which shows that the negative extent did not wrap to some small size.
    EXPECT_EQ(ggml_v1_new_tensor_1d(exact, GGML_V1_TYPE_F32, -4), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), v1_pool_message(SIZE_MAX, 240));
    EXPECT_EQ(ggml_v1_used_mem(exact), 240u);
}

TEST(V1Context, WithAScratchActiveTheRecordTakes192PoolBytesAndTheDataTheScratch) {
    V1Context ctx(1024);
    // Offsets in the scratch are rounded to 16, so the buffer itself must be aligned for the data
    // pointers to be aligned as well.
    alignas(16) static char scratch[64];
    EXPECT_EQ(ggml_v1_set_scratch(ctx, { 0, sizeof(scratch), scratch }), 0u);

    struct ggml_v1_tensor * a = ggml_v1_new_tensor_1d(ctx, GGML_V1_TYPE_F32, 5);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->data, (void *) scratch);
    EXPECT_EQ(ctx.ctx->scratch.offs, 32u); // 20 bytes rounded up to 16
    EXPECT_EQ(ggml_v1_used_mem(ctx), 192u);

    // a one-element tensor always keeps its data in the pool
    struct ggml_v1_tensor * s = ggml_v1_new_f32(ctx, 2.5f);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ((char *) s->data, (char *) s + 160);
    EXPECT_EQ(ggml_v1_get_f32_1d(s, 0), 2.5f);
    EXPECT_EQ(ctx.ctx->scratch.offs, 32u);
    EXPECT_EQ(ctx.ctx->scratch.data, (void *) scratch);
    // 32 + 160 + 16 = 208, the 4 bytes of the value being padded to 16.
    EXPECT_EQ(ggml_v1_used_mem(ctx), 192u + 208u);

    // Its 32 bytes fill the scratch exactly, from 32 to 64, which must still be accepted.
    struct ggml_v1_tensor * b = ggml_v1_new_tensor_1d(ctx, GGML_V1_TYPE_I8, 32);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->data, (void *) (scratch + 32));
    EXPECT_EQ(ctx.ctx->scratch.offs, 64u);
    EXPECT_EQ(ggml_v1_used_mem(ctx), 592u);

    // a copy takes its data where a new tensor would: the full scratch refuses it
    testing::internal::CaptureStdout();
    // The copy has one element as well, but takes the ordinary path and is not sent to the pool as
    // the new value was. Its refusal uses up no pool bytes either.
    EXPECT_EQ(ggml_v1_dup_tensor(ctx, s), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), k_scratch_message);
    EXPECT_EQ(ctx.ctx->scratch.offs, 64u);
    EXPECT_EQ(ggml_v1_used_mem(ctx), 592u);

    // switching the scratch off answers the offset of the one replaced
    EXPECT_EQ(ggml_v1_set_scratch(ctx, { 16, 0, NULL }), 64u);
    EXPECT_EQ(ggml_v1_set_scratch(ctx, { 0, 0, NULL }), 0u); // data NULL: none was active, whatever its offs
}

TEST(V1Context, AScratchTensorWhosePoolRecordDoesNotFitReportsThePool) {
    // One byte less than the 192 that header and record need, while the scratch has plenty of room
    // for the 16 bytes of data. The failure must not advance the scratch offset.
    V1Context ctx(191);
    alignas(16) static char scratch[64];
    ggml_v1_set_scratch(ctx, { 0, sizeof(scratch), scratch });
    testing::internal::CaptureStdout();
    EXPECT_EQ(ggml_v1_new_tensor_1d(ctx, GGML_V1_TYPE_F32, 4), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), v1_pool_message(192, 191));
    EXPECT_EQ(ctx.ctx->scratch.offs, 0u);
}

TEST(V1Context, ContextsStartedAndFreedFromManyThreadsNeverShareASlot) {
    std::atomic<int> failures(0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; t++) {
        // At most eight contexts are alive at a time, far fewer than the table holds, so a NULL
        // here is a real failure and not a full table.
        threads.emplace_back([&failures]() {
            for (int round = 0; round < 200; round++) {
                struct ggml_v1_context * c = init(256);
                if (c == NULL) {
                    failures++;
                    continue;
                }
                // a tensor per round: a shared slot would show as a foreign object
                const int32_t ne[1] = { 1 };
                // The context's own address stands in as the data pointer, so the tensor takes 192
                // of the 256 pool bytes and the data is not touched.
                struct ggml_v1_tensor * x = ggml_v1_new_tensor_impl(c, GGML_V1_TYPE_I8, 1, ne, c);
                if (x == NULL || c->n_objects != 1) {
                    failures++;
                }
                ggml_v1_free(c);
            }
        });
    }
    for (std::thread & t : threads) {
        // All threads must have ended before the count is read, and before the counter they refer
        // to goes out of scope.
        t.join();
    }
    EXPECT_EQ(failures.load(), 0);
}

} // namespace
