// The fibers that run a kernel's thread block on the host: a block whose
// threads wait at a barrier or an exchange that another never reaches (a
// thread that returns early, lanes of one warp at different exchanges) is
// reported instead of hanging, and the next block runs on the same stacks.

#include "host-block.h"

#include <gtest/gtest.h>

#include <vector>

using namespace ggml_cuda_kernels;

TEST(HostBlock, ThreadsThatNeverMeetAreReportedAndTheNextBlockRuns) {
    const struct {
        const char * what;
        int block_size;
        void (*body)(const host_threads & th, void * arg);
    } cases[] = {
        { "thread 40 returns before the barrier", 64,
          [](const host_threads & th, void *) {
              if (th.tid != 40) {
                  th.sync();
              }
          } },
        { "lane 3 of the second warp skips an exchange", 96,
          [](const host_threads & th, void *) {
              float v = 1.0f;
              if (th.tid != 35) {
                  th.each_with_partner(v, 1, [](float & own, float partner) { own += partner; });
              }
              th.sync();
          } },
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.what);
        for (host_block_order order : host_block_orders) {
            SCOPED_TRACE(host_block_order_name(order));
            EXPECT_FALSE(host_block_run(c.block_size, order, c.body, nullptr));
            // every thread of a well-formed block after it: a sum over the
            // warp's butterfly, then through a barrier
            std::vector<float> got(c.block_size, 0.0f), total(c.block_size, 0.0f);
            ASSERT_TRUE(host_block_run(c.block_size, order, [&](const host_threads & th) {
                float v = (float) th.tid;
                for (int mask = 16; mask > 0; mask >>= 1) {
                    th.each_with_partner(v, mask, [](float & own, float partner) { own += partner; });
                }
                got[th.tid] = v;
                th.sync();
                total[th.tid] = got[(th.tid + 32) % c.block_size];
            }));
            for (int t = 0; t < c.block_size; ++t) {
                const int w = t / 32, next = ((t + 32) % c.block_size) / 32;
                ASSERT_EQ(got[t], (float) (32 * 32 * w + 496)) << t;
                ASSERT_EQ(total[t], (float) (32 * 32 * next + 496)) << t;
            }
        }
    }
}
