// Contexts of the second-generation library: the slot table, pool sizing and
// the exact pool accounting of tensors in the pool or in a scratch buffer.

#include "v2-test-util.h"

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

// The needed size counts from the start of the pool, so it includes what is already used: with 256
// bytes taken, another bare header and record give 512, not 256.
std::string pool_message(size_t needed, size_t available) {
    return "ggml_v2_new_tensor_impl: not enough space in the context's memory pool (needed " + std::to_string(needed) +
           ", available " + std::to_string(available) + ")\n";
}

const char * const k_scratch_message = "ggml_v2_new_tensor_impl: not enough space in the scratch memory\n";

// The literals in the tests below rest on these two sizes: a tensor without pool data costs 32 +
// 224 = 256 bytes, and its record starts 32 bytes after its header.
TEST(V2Context, RecordsHaveTheirFixedSizes) {
    EXPECT_EQ(sizeof(struct ggml_v2_object), 32u);
    EXPECT_EQ(sizeof(struct ggml_v2_tensor), 224u);
}

// The table must be empty on entry: a context leaked by an earlier test in this process would make
// one of the filling calls return null.
TEST(V2Context, SixtyFiveContextsDoNotFitAndAFreedSlotIsTakenAgain) {
    std::vector<struct ggml_v2_context *> ctxs;
    for (int i = 0; i < GGML_V2_MAX_CONTEXTS; i++) {
        struct ggml_v2_init_params p = { 16, NULL, false };
        ctxs.push_back(ggml_v2_init(p));
        ASSERT_NE(ctxs.back(), nullptr) << i;
    }
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    {
        struct ggml_v2_init_params p = { 16, NULL, false };
        EXPECT_EQ(ggml_v2_init(p), nullptr);
    }
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

    // Slot 9 is released before slot 5, so a table that reused slots in order of release would
    // hand back 9 first. The returned address identifies the slot.
    ggml_v2_free(ctxs[9]);
    ggml_v2_free(ctxs[5]);
    ggml_v2_free(ctxs[5]); // a second release changes nothing
    struct ggml_v2_init_params p = { 16, NULL, false };
    struct ggml_v2_context * again = ggml_v2_init(p);
    EXPECT_EQ(again, ctxs[5]); // lowest free slot first
    ctxs[5] = again;
    struct ggml_v2_context * next = ggml_v2_init(p);
    EXPECT_EQ(next, ctxs[9]);
    ctxs[9] = next;
    // Two slots were released and two retaken, so the table is full again; had the repeated
    // release of slot 5 opened another vacancy, this call would succeed.
    EXPECT_EQ(ggml_v2_init(p), nullptr);

    for (struct ggml_v2_context * c : ctxs) {
        ggml_v2_free(c);
    }
    ggml_v2_free(NULL); // no context: ignored
}

TEST(V2Context, PoolsAreRoundedUpOnlyWhenTheLibraryAllocatesThem) {
    V2Context own(1000);
    ASSERT_NE(own.ctx, nullptr);
    EXPECT_EQ(own.ctx->mem_size, 1008u);
    EXPECT_TRUE(own.ctx->mem_buffer_owned);
    EXPECT_EQ((uintptr_t) own.ctx->mem_buffer % GGML_V2_MEM_ALIGN, 0u);
    EXPECT_EQ(ggml_v2_used_mem(own), 0u);

    // The caller's size stays as given: rounding 1000 up here would let tensors reach 8 bytes past
    // the array. alignas is required, since an unaligned buffer stops the program.
    alignas(16) static char buffer[1000];
    V2Context caller(sizeof(buffer), buffer);
    ASSERT_NE(caller.ctx, nullptr);
    EXPECT_EQ(caller.ctx->mem_size, 1000u);
    EXPECT_EQ(caller.ctx->mem_buffer, (void *) buffer);
    EXPECT_FALSE(caller.ctx->mem_buffer_owned);
}

// Kept as a function because the preprocessor would split the commas of the braced initializer
// into separate macro arguments of EXPECT_DEATH. The returned context is dropped; the call is
// expected to end the child process first.
void init_on(void * buffer, size_t size) {
    struct ggml_v2_init_params p = { size, buffer, false };
    ggml_v2_init(p);
}

TEST(V2ContextDeathTest, AnUnalignedCallerBufferIsFatal) {
    alignas(16) static char buffer[1024];
    EXPECT_DEATH(init_on(buffer + 8, 512), v2_assert_regex("((uintptr_t) (ctx->mem_buffer))%GGML_V2_MEM_ALIGN == 0"));
}

TEST(V2Context, EveryTensorCostsAHeaderARecordAndItsPaddedData) {
    V2Context ctx(4096);
    struct ggml_v2_tensor * a = ggml_v2_new_tensor_1d(ctx, GGML_V2_TYPE_F32, 5); // 20 bytes -> 32
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(ggml_v2_used_mem(ctx), 32u + 224u + 32u);
    EXPECT_EQ((char *) a, (char *) ctx.ctx->mem_buffer + 32);
    EXPECT_EQ((char *) a->data, (char *) a + 224);

    // This header starts at 288, its record at 320 and its data at 544, a multiple of 16; padding
    // each data size keeps later tensors aligned too.
    struct ggml_v2_tensor * b = ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_Q4_0, 64, 3); // 120 -> 128
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(ggml_v2_used_mem(ctx), 288u + 256u + 128u);
    EXPECT_EQ((uintptr_t) b->data % 16, 0u);

    float own[4];
    const int64_t ne[1] = { 4 };
    struct ggml_v2_tensor * c = ggml_v2_new_tensor_impl(ctx, GGML_V2_TYPE_F32, 1, ne, own);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->data, (void *) own);
    EXPECT_EQ(ggml_v2_used_mem(ctx), 672u + 256u);
    EXPECT_EQ(ctx.ctx->n_objects, 3);

    testing::internal::CaptureStdout();
    ggml_v2_print_objects(ctx);
    const std::string out = testing::internal::GetCapturedStdout();
    char want[512];
    // Offsets point past each header, and sizes leave the header out but include padded data: 224
    // + 32 = 256, then 224 + 128 = 352, then 224. The null pointer goes through %p too, since its
    // printed form depends on the platform.
    snprintf(want, sizeof(want),
             "ggml_v2_print_objects: objects in context %p:\n"
             " - ggml_v2_object: offset = 32, size = 256, next = %p\n"
             " - ggml_v2_object: offset = 320, size = 352, next = %p\n"
             " - ggml_v2_object: offset = 704, size = 224, next = %p\n"
             "ggml_v2_print_objects: --- end ---\n",
             (void *) ctx.ctx, (char *) ctx.ctx->mem_buffer + 288, (char *) ctx.ctx->mem_buffer + 672, (void *) NULL);
    EXPECT_EQ(out, want);
}

TEST(V2Context, APoolOf256BytesHoldsExactlyOneTensorWithoutPoolData) {
    for (bool no_alloc : { true, false }) {
        SCOPED_TRACE(no_alloc);
        V2Context ctx(256, NULL, no_alloc);
        float own[16];
        const int64_t ne[1] = { 16 };
        struct ggml_v2_tensor * t = no_alloc ? ggml_v2_new_tensor_1d(ctx, GGML_V2_TYPE_F32, 16)
                                             : ggml_v2_new_tensor_impl(ctx, GGML_V2_TYPE_F32, 1, ne, own);
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(t->data, no_alloc ? nullptr : (void *) own);
        EXPECT_EQ(ggml_v2_used_mem(ctx), 256u);

        testing::internal::CaptureStdout();
        // The allocating round asks for zero elements, so its data size is 0 and both rounds need
        // 256 + 256 = 512 bytes.
        EXPECT_EQ(ggml_v2_new_tensor_1d(ctx, GGML_V2_TYPE_F32, no_alloc ? 16 : 0), nullptr);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), pool_message(512, 256));
        EXPECT_EQ(ggml_v2_used_mem(ctx), 256u);
        EXPECT_EQ(ctx.ctx->n_objects, 1);
    }
}

TEST(V2Context, ATensorThatExactlyFillsThePoolIsCreated) {
    V2Context ctx(256 + 64);
    ASSERT_NE(ggml_v2_new_tensor_1d(ctx, GGML_V2_TYPE_F32, 16), nullptr);
    EXPECT_EQ(ggml_v2_used_mem(ctx), 320u);

    // 304 is already a multiple of 16, so rounding the pool adds no room and the request is 16
    // bytes short.
    V2Context small(256 + 48);
    testing::internal::CaptureStdout();
    EXPECT_EQ(ggml_v2_new_tensor_1d(small, GGML_V2_TYPE_F32, 16), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), pool_message(320, 304));
    EXPECT_EQ(ggml_v2_used_mem(small), 0u);
}

TEST(V2Context, AHugeShapeIsRefusedWithoutWrappingTheAccounting) {
    V2Context ctx(1024);
    testing::internal::CaptureStdout();
    // 2^80 floats are 2^82 bytes, which is 0 modulo 2^64: wrapped arithmetic would take this for a
    // tensor without data and accept it.
    EXPECT_EQ(ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_F32, INT64_C(1) << 40, INT64_C(1) << 40), nullptr);
    // -16 floats are -64 bytes; as an unsigned size plus 256 that wraps to 192, which would fit
    // the pool.
    EXPECT_EQ(ggml_v2_new_tensor_1d(ctx, GGML_V2_TYPE_F32, -16), nullptr);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("not enough space in the context's memory pool"), std::string::npos);
    EXPECT_EQ(ggml_v2_used_mem(ctx), 0u);
}

TEST(V2Context, ScratchTakesTheDataAndThePoolOnlyTheRecord) {
    V2Context ctx(4096);
    alignas(16) char scratch[64];
    // The initializer gives offset, size and buffer, and the call returns the offset of the
    // scratch it replaces, 0 when none was set.
    EXPECT_EQ(ggml_v2_set_scratch(ctx, { 0, sizeof(scratch), scratch }), 0u);

    struct ggml_v2_tensor * t = ggml_v2_new_tensor_1d(ctx, GGML_V2_TYPE_F32, 16);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->data, (void *) scratch);
    EXPECT_EQ(ggml_v2_used_mem(ctx), 256u);
    EXPECT_EQ(ctx.ctx->scratch.offs, 64u);

    // Sixteen floats used up all 64 bytes, so even one more float is refused, and the pool must
    // not be charged for the failed record.
    testing::internal::CaptureStdout();
    EXPECT_EQ(ggml_v2_new_tensor_1d(ctx, GGML_V2_TYPE_F32, 1), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), k_scratch_message);
    EXPECT_EQ(ggml_v2_used_mem(ctx), 256u);

    // a view brings its own data: record and all go to the pool
    struct ggml_v2_tensor * v = ggml_v2_view_tensor(ctx, t);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->data, t->data);
    EXPECT_EQ(ggml_v2_used_mem(ctx), 512u);

    // one-element constants never go to the scratch
    struct ggml_v2_tensor * f = ggml_v2_new_f32(ctx, 2.5f);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ((char *) f->data, (char *) f + 224);
    EXPECT_EQ(ggml_v2_get_f32_1d(f, 0), 2.5f);
    struct ggml_v2_tensor * i = ggml_v2_new_i32(ctx, -7);
    ASSERT_NE(i, nullptr);
    EXPECT_EQ((char *) i->data, (char *) i + 224);
    EXPECT_EQ(ggml_v2_get_i32_1d(i, 0), -7);
    // Making the constants must leave the scratch exactly as it was, both position and buffer.
    EXPECT_EQ(ctx.ctx->scratch.offs, 64u);
    EXPECT_EQ(ctx.ctx->scratch.data, (void *) scratch);

    // a tensor without data in a scratch gets the scratch position, and nothing of it
    ctx.ctx->no_alloc = true;
    EXPECT_EQ(ggml_v2_set_scratch(ctx, { 16, sizeof(scratch), scratch }), 64u);
    // 4000 bytes would overrun the 48 left after offset 16, yet the call succeeds because nothing
    // is reserved.
    struct ggml_v2_tensor * n = ggml_v2_new_tensor_1d(ctx, GGML_V2_TYPE_F32, 1000);
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->data, (void *) (scratch + 16));
    EXPECT_EQ(ctx.ctx->scratch.offs, 16u);

    // a constant in a context that allocates no data is the record alone
    struct ggml_v2_tensor * c = ggml_v2_new_f32(ctx, 1.0f);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->data, nullptr);
    EXPECT_NE(ggml_v2_new_i32(ctx, 3), nullptr);

    // switched off, the previous offset comes back and data return to the pool
    EXPECT_EQ(ggml_v2_set_scratch(ctx, { 0, 0, NULL }), 16u);
    EXPECT_EQ(ggml_v2_set_scratch(ctx, { 0, 0, NULL }), 0u);
}

TEST(V2Context, TheScratchIsCheckedBeforeThePool) {
    // both are full: the scratch message is the one printed
    V2Context ctx(256);
    alignas(16) char scratch[32];
    ggml_v2_set_scratch(ctx, { 0, sizeof(scratch), scratch });
    ASSERT_NE(ggml_v2_new_tensor_1d(ctx, GGML_V2_TYPE_F32, 8), nullptr);
    EXPECT_EQ(ggml_v2_used_mem(ctx), 256u);

    testing::internal::CaptureStdout();
    EXPECT_EQ(ggml_v2_new_tensor_1d(ctx, GGML_V2_TYPE_F32, 1), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), k_scratch_message);

    // room in the scratch, none in the pool: the pool message, a whole header and record needed
    ggml_v2_set_scratch(ctx, { 0, sizeof(scratch), scratch });
    testing::internal::CaptureStdout();
    EXPECT_EQ(ggml_v2_new_tensor_1d(ctx, GGML_V2_TYPE_F32, 1), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), pool_message(512, 256));
    // The pool's refusal must leave the scratch offset at 0, or the failed tensor would cost
    // scratch space.
    EXPECT_EQ(ctx.ctx->scratch.offs, 0u);
}

TEST(V2Context, ScratchSaveAndLoadSetTheScratchAsideAndBack) {
    V2Context ctx(4096);
    alignas(16) char scratch[256];
    // Starting at 32 makes the test notice if loading restored the buffer but not the offset: the
    // later four floats must land at 32 and end at 48.
    ggml_v2_set_scratch(ctx, { 32, sizeof(scratch), scratch });
    ggml_v2_scratch_save(ctx);
    EXPECT_EQ(ctx.ctx->scratch.data, nullptr);
    struct ggml_v2_tensor * pooled = ggml_v2_new_tensor_1d(ctx, GGML_V2_TYPE_F32, 4);
    ASSERT_NE(pooled, nullptr);
    EXPECT_EQ((char *) pooled->data, (char *) pooled + 224);
    ggml_v2_scratch_load(ctx);
    struct ggml_v2_tensor * scratched = ggml_v2_new_tensor_1d(ctx, GGML_V2_TYPE_F32, 4);
    ASSERT_NE(scratched, nullptr);
    EXPECT_EQ(scratched->data, (void *) (scratch + 32));
    EXPECT_EQ(ctx.ctx->scratch.offs, 48u);
}

TEST(V2Context, ContextsCanBeMadeAndFreedFromSeveralThreads) {
    std::atomic<bool> failed(false);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; t++) {
        threads.emplace_back([&failed, t]() {
            // Each thread holds one context at a time, so at most eight slots are in use and a
            // null result cannot mean a full table.
            for (int k = 0; k < 200; k++) {
                struct ggml_v2_init_params p = { 512, NULL, false };
                struct ggml_v2_context * ctx = ggml_v2_init(p);
                if (ctx == NULL) {
                    failed = true;
                    return;
                }
                // a context is used by its thread alone
                struct ggml_v2_tensor * x = ggml_v2_new_i32(ctx, t*1000 + k);
                // With k below 200, t*1000 + k differs for every thread and round, so a pool
                // shared by two threads could show as a wrong value.
                if (x == NULL || ggml_v2_get_i32_1d(x, 0) != t*1000 + k) {
                    failed = true;
                }
                ggml_v2_free(ctx);
            }
        });
    }
    for (std::thread & th : threads) {
        th.join();
    }
    EXPECT_FALSE(failed);

    // every slot is free again
    std::set<struct ggml_v2_context *> seen;
    std::vector<struct ggml_v2_context *> ctxs;
    for (int i = 0; i < GGML_V2_MAX_CONTEXTS; i++) {
        struct ggml_v2_init_params p = { 16, NULL, false };
        ctxs.push_back(ggml_v2_init(p));
        ASSERT_NE(ctxs.back(), nullptr);
        seen.insert(ctxs.back());
    }
    EXPECT_EQ(seen.size(), (size_t) GGML_V2_MAX_CONTEXTS);
    for (struct ggml_v2_context * c : ctxs) {
        ggml_v2_free(c);
    }
}

} // namespace
