// Contexts: the slot table, pool sizing, objects, scratch and lookups.

#include "ggml-impl.h"
#include "ggml-pages.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

// Leaves both settings at ggml_init's ordinary case unless a test overrides them, and hands back
// its result unchecked, so NULL means the init was refused. Each context takes a slot in one table
// shared by the whole process; a test that fails to free its context leaves one slot fewer for the
// tests after it.
struct ggml_context * make_context(size_t mem_size, void * buffer = NULL, bool no_alloc = false) {
    struct ggml_init_params p = { mem_size, buffer, no_alloc };
    return ggml_init(p);
}

// A pool that ggml allocates itself has its size rounded up to a multiple of 16, so 1000 becomes
// 1008 (63 * 16). A caller's buffer keeps its exact size, since rounding up would claim 8 bytes
// past its end.
TEST(Context, PoolSizeIsSettledAsDocumented) {
    struct ggml_context * ctx = make_context(1000);
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(ggml_get_mem_size(ctx), 1008u);
    EXPECT_EQ((uintptr_t) ggml_get_mem_buffer(ctx) % GGML_MEM_ALIGN, 0u);
    ggml_free(ctx);

    alignas(16) static char buffer[1000];
    ctx = make_context(sizeof(buffer), buffer);
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(ggml_get_mem_size(ctx), 1000u);
    EXPECT_EQ(ggml_get_mem_buffer(ctx), (void *) buffer);
    ggml_free(ctx);
}

// A size of zero still yields a context, with the smallest pool of 16 bytes, so the refusal comes
// from the first tensor and not from ggml_init.
TEST(Context, AZeroSizedPoolHoldsNoTensor) {
    struct ggml_context * ctx = make_context(0);
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(ggml_get_mem_size(ctx), 16u);
    testing::internal::CaptureStdout();
    EXPECT_EQ(ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 1), nullptr);
    const std::string out = testing::internal::GetCapturedStdout();
    // The needed size is the tensor record plus one 4-byte float, padded to 16; the object header
    // is not part of the figure.
    EXPECT_EQ(out, "ggml_new_object: not enough space in the context's memory pool (needed " +
                   std::to_string(GGML_PAD(GGML_TENSOR_SIZE + 4, 16)) + ", available 16)\n");
    EXPECT_EQ(ggml_used_mem(ctx), 0u);
    ggml_free(ctx);
}

// Fills the whole slot table, so it passes only if no earlier test in the process still holds a
// context.
TEST(Context, SixtyFiveContextsDoNotFitAndFreedSlotsAreReused) {
    std::vector<struct ggml_context *> ctxs;
    for (int i = 0; i < GGML_MAX_CONTEXTS; i++) {
        ctxs.push_back(make_context(16));
        ASSERT_NE(ctxs.back(), nullptr) << i;
    }
    EXPECT_EQ(make_context(16), nullptr);

    ggml_free(ctxs[5]);
    ggml_free(ctxs[9]);
    // Slots 5 and 9 are both free here. The two inits that follow return the same addresses
    // already stored in ctxs, which is why the loop at the end can free every entry exactly once.
    struct ggml_context * again = make_context(16);
    EXPECT_EQ(again, ctxs[5]);  // lowest free slot first
    EXPECT_EQ(make_context(16), ctxs[9]);
    EXPECT_EQ(make_context(16), nullptr);

    ggml_free(NULL);  // not a slot: nothing changes
    int not_a_context;
    ggml_free((struct ggml_context *) &not_a_context);
    // The table was full before the two stray frees, so another refusal proves that neither of
    // them released a slot.
    EXPECT_EQ(make_context(16), nullptr);
    for (struct ggml_context * c : ctxs) ggml_free(c);
}

// The tensor record lives inside the caller's buffer, so t stays readable after ggml_free for as
// long as the static buffer does.
TEST(Context, FreeingLeavesACallersBufferUntouched) {
    alignas(16) static unsigned char buffer[4096];
    memset(buffer, 0xAB, sizeof(buffer));
    struct ggml_context * ctx = make_context(sizeof(buffer), buffer);
    ASSERT_NE(ctx, nullptr);
    struct ggml_tensor * t = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 4);
    ASSERT_NE(t, nullptr);
    ggml_free(ctx);
    // the buffer still holds the tensor record and was not released (no crash writing it)
    EXPECT_EQ(t->ne[0], 4);
    buffer[4095] = 1;
}

TEST(Context, UsedMemoryCountsHeaderRecordAndPaddedData) {
    struct ggml_context * ctx = make_context(1024);
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(ggml_used_mem(ctx), 0u);
    ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 4);
    // The last term is the data: 4 floats of 4 bytes make 16, already a multiple of the alignment,
    // so no padding is added.
    EXPECT_EQ(ggml_used_mem(ctx), GGML_OBJECT_SIZE + GGML_TENSOR_SIZE + 16);
    EXPECT_EQ(ggml_tensor_overhead(), GGML_OBJECT_SIZE + GGML_TENSOR_SIZE);
    EXPECT_EQ(GGML_OBJECT_SIZE % 16, 0u);
    EXPECT_EQ(GGML_TENSOR_SIZE % 16, 0u);
    ggml_free(ctx);
}

// An object's offs points at its payload, just past its own header. With the 32-byte header seen
// in the printed offset, a has offs 32 and size 16 (5 padded up), b has offs 32 + 16 + 32 = 80,
// and the used memory is 80 + 32 = 112.
TEST(Context, ObjectsAreLaidOutBackToBack) {
    struct ggml_context * ctx = make_context(4096);
    ASSERT_NE(ctx, nullptr);
    struct ggml_object * a = ggml_new_object(ctx, GGML_OBJECT_WORK_BUFFER, 5);
    struct ggml_object * b = ggml_new_object(ctx, GGML_OBJECT_GRAPH, 32);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(a->offs, GGML_OBJECT_SIZE);
    EXPECT_EQ(a->size, 16u);
    EXPECT_EQ(a->next, b);
    EXPECT_EQ(b->offs, a->offs + a->size + GGML_OBJECT_SIZE);
    EXPECT_EQ(ggml_used_mem(ctx), b->offs + 32);

    // a request that cannot fit leaves the pool as it was
    testing::internal::CaptureStdout();
    // Padding this size to 16 would wrap around to 0 and look as if it fitted, so the overflow has
    // to be caught separately. The 4096 request below is the ordinary case: it equals the whole
    // pool, part of which is taken.
    EXPECT_EQ(ggml_new_object(ctx, GGML_OBJECT_WORK_BUFFER, SIZE_MAX - 8), nullptr);
    EXPECT_EQ(ggml_new_object(ctx, GGML_OBJECT_WORK_BUFFER, 4096), nullptr);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(ggml_used_mem(ctx), b->offs + 32);

    testing::internal::CaptureStdout();
    ggml_print_objects(ctx);
    const std::string out = testing::internal::GetCapturedStdout();
    // rfind with position 0 can match only at the start, so this checks a prefix; the rest of that
    // line is left open.
    EXPECT_EQ(out.rfind("ggml_print_objects: objects in context ", 0), 0u);
    EXPECT_NE(out.find(" - ggml_object: type = 2, offset = 32, size = 16, next = "), std::string::npos);
    EXPECT_NE(out.find("ggml_print_objects: --- end ---\n"), std::string::npos);
    ggml_free(ctx);
}

// The graph and work buffer objects sit between a and b in the pool, so a walk that took every
// object for a tensor would fail here.
TEST(Context, TensorIterationSkipsOtherObjectsAndFindsByName) {
    struct ggml_context * ctx = make_context(1 << 16);
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(ggml_get_first_tensor(ctx), nullptr);
    struct ggml_tensor * a = ggml_set_name(ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 8), "a");
    ggml_new_object(ctx, GGML_OBJECT_GRAPH, 64);
    ggml_new_object(ctx, GGML_OBJECT_WORK_BUFFER, 64);
    struct ggml_tensor * b = ggml_set_name(ggml_new_tensor_2d(ctx, GGML_TYPE_F16, 8, 100), "b");
    struct ggml_tensor * b2 = ggml_set_name(ggml_new_tensor_1d(ctx, GGML_TYPE_I8, 1), "b");

    EXPECT_EQ(ggml_get_first_tensor(ctx), a);
    EXPECT_EQ(ggml_get_next_tensor(ctx, a), b);
    EXPECT_EQ(ggml_get_next_tensor(ctx, b), b2);
    EXPECT_EQ(ggml_get_next_tensor(ctx, b2), nullptr);
    // Two tensors share this name; the lookup returns the one created first.
    EXPECT_EQ(ggml_get_tensor(ctx, "b"), b);
    EXPECT_EQ(ggml_get_tensor(ctx, "nobody"), nullptr);
    // The largest is b: 8 * 100 half-precision values of 2 bytes each.
    EXPECT_EQ(ggml_get_max_tensor_size(ctx), 1600u);
    ggml_free(ctx);
}

TEST(Context, ScratchLendsDataUntilFull) {
    struct ggml_context * ctx = make_context(1 << 16);
    ASSERT_NE(ctx, nullptr);
    static char scratch_mem[100];
    // The initialiser gives offset, size and data in that order. The return value is the offset
    // reached in the previous scratch, 0 here because none was set.
    EXPECT_EQ(ggml_set_scratch(ctx, { 0, sizeof(scratch_mem), scratch_mem }), 0u);

    struct ggml_tensor * t = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 10);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->data, (void *) scratch_mem);
    struct ggml_tensor * u = ggml_new_tensor_1d(ctx, GGML_TYPE_I8, 3);
    EXPECT_EQ(u->data, (void *) (scratch_mem + 40));  // no rounding inside the scratch

    const size_t used = ggml_used_mem(ctx);
    testing::internal::CaptureStdout();
    // The scratch stands at 40 + 3 = 43 bytes, and 15 floats need 60 more: 103 against 100. The
    // refusal must come before a record is placed in the pool, or the used memory checked below
    // would grow.
    EXPECT_EQ(ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 15), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "ggml_new_tensor_impl: not enough space in the scratch memory pool (needed 103, available 100)\n");
    EXPECT_EQ(ggml_used_mem(ctx), used);

    // no_alloc wins over the scratch; removing the scratch returns its offset
    ggml_set_no_alloc(ctx, true);
    EXPECT_EQ(ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 4)->data, nullptr);
    ggml_set_no_alloc(ctx, false);
    // Still 43, so neither the refused tensor nor the one made under no_alloc moved the scratch
    // offset.
    EXPECT_EQ(ggml_set_scratch(ctx, { 0, 0, NULL }), 43u);
    struct ggml_tensor * own = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 4);
    // With no scratch set, the data follows directly behind the tensor record in the pool.
    EXPECT_EQ(own->data, (void *)(own + 1));
    EXPECT_EQ(ggml_set_scratch(ctx, { 0, 0, NULL }), 0u);
    ggml_free(ctx);
}

// A pool of 16 MiB and more is a mapping of its own; one that cannot be had
// is refused with a line naming the mapping, and its slot is free again.
TEST(Context, APoolThatCannotBeMappedIsRefusedAndItsSlotFreed) {
    // The sizes are printed in units of 2^20 bytes: 2^62 gives 2^42 = 4398046511104. SIZE_MAX - 15
    // is already a multiple of 16, so rounding up cannot wrap it to 0, and as a double it prints
    // as 2^44.
    const struct {
        size_t      size;
        const char * out;
    } rows[] = {
        { (size_t) 1 << 62, "ggml_init: cannot map 4398046511104.00 MB for the memory pool: Cannot allocate memory\n" },
        // larger than any object
        { SIZE_MAX - 15, "ggml_init: cannot map 17592186044416.00 MB for the memory pool: Cannot allocate memory\n" },
    };
    for (const auto & r : rows) {
        testing::internal::CaptureStdout();
        EXPECT_EQ(make_context(r.size), nullptr);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), r.out);
    }
    struct ggml_context * ctx = make_context(GGML_PAGES_MIN);
    // Getting the very first slot shows that both refused inits gave theirs back; it also requires
    // that earlier tests left that slot free.
    EXPECT_EQ(ctx, &g_state.contexts[0].context);
    ggml_free(ctx);
}

// The static array is aligned and has room for 128 bytes from offset 1, so the address is the only
// thing wrong with the call.
TEST(ContextDeathTest, AnUnalignedCallersBufferIsFatal) {
    alignas(16) static char buffer[256];
    EXPECT_DEATH(make_context(128, buffer + 1), "GGML_MEM_ALIGN == 0");
}

// Threads creating and freeing contexts at the same time never get the same slot.
TEST(Context, ConcurrentInitAndFreeNeverShareASlot) {
    std::atomic<int> owners[GGML_MAX_CONTEXTS];
    // Before C++20 a default-constructed atomic holds no defined value, so the counters are set
    // before a thread starts.
    for (auto & o : owners) o = 0;
    std::atomic<bool> clash(false);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; t++) {
        threads.emplace_back([&]() {
            for (int i = 0; i < 2000; i++) {
                struct ggml_context * ctx = make_context(64);
                if (ctx == NULL) continue;
                // The context sits at the same offset in each table entry, so the byte distance
                // from the first one divided by the entry size is the slot index.
                const int slot = (int)(((char *) ctx - (char *) &g_state.contexts[0].context) / sizeof(g_state.contexts[0]));
                // fetch_add returns the count before the addition; anything but 0 means another
                // thread holds this slot right now.
                if (owners[slot].fetch_add(1) != 0) clash = true;
                // The count must drop before ggml_free: once the slot is free another thread may
                // take it at once and would report a false clash.
                owners[slot].fetch_sub(1);
                ggml_free(ctx);
            }
        });
    }
    // The threads use owners and clash by reference, so they must end before clash is judged and
    // the arrays go out of scope.
    for (auto & th : threads) th.join();
    EXPECT_FALSE(clash.load());
}

} // namespace
