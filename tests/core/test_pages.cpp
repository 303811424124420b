// Large blocks: the tensor pools of every library generation and the
// evaluators' blocks are mappings of their own, whose pages cost memory only
// once written, and whose whole address range is given back when they are
// freed (a block left partly mapped leaks its address space, which a
// reservation of many GiB soon runs out of).

#include "ggml-impl.h"
#include "ggml-pages.h"
#include "ggml_v1-impl.h"
#include "ggml_v2-impl.h"
#include "gpt-eval-block.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace {

const size_t MiB = 1024 * 1024;

struct byte_range {
    void * addr;
    size_t size;
};

size_t page_size() {
    return (size_t) sysconf(_SC_PAGESIZE);
}

// 1 when the system holds the page at addr in memory, 0 when it is mapped
// but not in memory, -1 when it is not mapped at all (-2 when the system
// cannot tell).
int page_state(uintptr_t addr) {
    const uintptr_t page     = page_size();
    unsigned char   resident = 0;
    if (mincore((void *) (addr & ~(page - 1)), page, &resident) == 0) {
        return resident & 1;
    }
    return errno == ENOMEM ? -1 : -2;
}

// The pages the range touches, and how many of them are in the state. Nothing
// is allocated here: a fresh mapping could land where a block was freed.
struct page_count {
    size_t pages;
    size_t in_state;
};

page_count count_pages(const byte_range & r, int state) {
    const uintptr_t page = page_size();
    const uintptr_t lo   = (uintptr_t) r.addr & ~(page - 1);
    const uintptr_t hi   = (uintptr_t) r.addr + r.size;
    page_count      c    = { 0, 0 };
    for (uintptr_t p = lo; p < hi; p += page) {
        c.pages++;
        c.in_state += page_state(p) == state;
    }
    return c;
}

// One holder of large blocks: hold makes it and answers the blocks' ranges,
// drop frees them.
struct holder_case {
    const char *                             what;
    std::function<std::vector<byte_range>()> hold;
    std::function<void()>                    drop;
};

TEST(Pages, LargeBlocksCostNothingUntilWrittenAndAreGoneOnceFreed) {
    void *                            block = nullptr;
    struct ggml_context *             ctx   = nullptr;
    struct ggml_v2_context *          ctx2  = nullptr;
    struct ggml_v1_context *          ctx1  = nullptr;
    std::unique_ptr<gpt_eval_block>   eval;
    std::unique_ptr<gpt_eval_scratch> scratch;
    const size_t                      odd = GGML_PAGES_MIN + 3 * 4096 + 100; // not whole pages

    const holder_case cases[] = {
        { "the smallest mapped block",
          [&] {
              block = ggml_pages_alloc(GGML_PAGES_MIN);
              return std::vector<byte_range>{ { block, GGML_PAGES_MIN } };
          },
          [&] { ggml_pages_free(block, GGML_PAGES_MIN); } },
        { "a block that ends part way into a page",
          [&] {
              block = ggml_pages_alloc(odd);
              return std::vector<byte_range>{ { block, odd } };
          },
          [&] { ggml_pages_free(block, odd); } },
        { "the pool of ggml_init",
          [&] {
              ctx = ggml_init({ 40 * MiB + 8, NULL, false });
              return ctx == nullptr ? std::vector<byte_range>{}
                                    : std::vector<byte_range>{ { ggml_get_mem_buffer(ctx), ggml_get_mem_size(ctx) } };
          },
          [&] { ggml_free(ctx); } },
        { "the pool of ggml_v2_init",
          [&] {
              ctx2 = ggml_v2_init({ 40 * MiB + 8, NULL, false });
              return ctx2 == nullptr ? std::vector<byte_range>{}
                                     : std::vector<byte_range>{ { ctx2->mem_buffer, ctx2->mem_size } };
          },
          [&] { ggml_v2_free(ctx2); } },
        { "the pool of ggml_v1_init",
          [&] {
              ctx1 = ggml_v1_init({ 40 * MiB + 8, NULL });
              return ctx1 == nullptr ? std::vector<byte_range>{}
                                     : std::vector<byte_range>{ { ctx1->mem_buffer, ctx1->mem_size } };
          },
          [&] { ggml_v1_free(ctx1); } },
        { "an evaluator block, released",
          [&] {
              eval.reset(new gpt_eval_block);
              EXPECT_TRUE(eval->start("test", GPT_EVAL_GROW_CURRENT));
              return std::vector<byte_range>{ { eval->addr(), eval->size() } };
          },
          [&] { eval->release(); } },
        { "an evaluator block, replaced by a larger one",
          [&] {
              eval.reset(new gpt_eval_block);
              EXPECT_TRUE(eval->ensure(24 * MiB));
              return std::vector<byte_range>{ { eval->addr(), eval->size() } };
          },
          [&] { EXPECT_TRUE(eval->replace(48 * MiB)); } },
        { "the evaluators' scratch buffers, destroyed",
          [&] {
              scratch.reset(new gpt_eval_scratch);
              EXPECT_TRUE(scratch->ensure("test", 32 * MiB, 20 * MiB));
              return std::vector<byte_range>{ { scratch->first.addr(), scratch->first.size() },
                                              { scratch->second.addr(), scratch->second.size() } };
          },
          [&] { scratch.reset(); } },
    };
    for (const holder_case & c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<byte_range> ranges = c.hold();
        ASSERT_FALSE(ranges.empty());
        for (const byte_range & r : ranges) {
            ASSERT_NE(r.addr, nullptr);
            ASSERT_GE(r.size, GGML_PAGES_MIN);
            const page_count fresh = count_pages(r, 0);
            EXPECT_EQ(fresh.in_state, fresh.pages) << "pages mapped and not yet in memory";
            // a write brings in the page it touches
            ((volatile char *) r.addr)[r.size / 2] = 1;
            EXPECT_EQ(page_state((uintptr_t) r.addr + r.size / 2), 1);
        }
        c.drop();
        for (const byte_range & r : ranges) {
            const page_count freed = count_pages(r, -1);
            EXPECT_EQ(freed.in_state, freed.pages) << "pages unmapped";
        }
    }
    eval.reset();
}

} // namespace
