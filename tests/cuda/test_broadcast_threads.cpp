// The broadcast kernels' thread bodies, run on the host over every block and
// thread of the launch plan (and over a one-dimensional grid): every
// destination element is written, and with the CPU kernels' values, for
// merged, broadcast, padded-view and half-precision operands.

#include "kernels/bcast.cuh"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

using namespace ggml_cuda_kernels;

namespace {

// Compares, byte for byte, what the broadcast thread bodies write on the host with what ggml's CPU
// executor computes. A case builds one node over random operands and hands it to check, which
// computes the node on the CPU and then calls run twice: over the plan's blocks and grid, and over
// a one-dimensional grid. run fills a buffer of its own, so the CPU result in the node stays
// intact for both comparisons. Tensors, graphs and their data stay in the context until the test
// ends.
class CudaBroadcastThreads : public testing::Test {
protected:
    void SetUp() override {
        struct ggml_init_params params = { 256 << 20, nullptr, false };
        ctx = ggml_init(params);
    }
    void TearDown() override { ggml_free(ctx); }

    struct ggml_tensor * random(enum ggml_type type, int64_t ne0, int64_t ne1 = 1, int64_t ne2 = 1, int64_t ne3 = 1) {
        struct ggml_tensor * t = ggml_new_tensor_4d(ctx, type, ne0, ne1, ne2, ne3);
        std::uniform_real_distribution<float> dist(0.5f, 2.0f);
        // Magnitudes start at 0.5, so the division case meets no zero divisor; elements 0, 3, 6
        // and so on are negative. The flat index is valid because a new tensor is packed.
        for (int64_t i = 0; i < ggml_nelements(t); ++i) {
            const float v = dist(rng) * (i % 3 == 0 ? -1.0f : 1.0f);
            if (type == GGML_TYPE_F32) {
                ((float *) t->data)[i] = v;
            } else {
                ((ggml_fp16_t *) t->data)[i] = ggml_fp32_to_fp16(v);
            }
        }
        return t;
    }

    // the destination bytes the kernels write for node, the operands read
    // in place with their own strides (as on the device)
    template <class op, typename src0_t, typename dst_t>
    std::vector<uint8_t> run(const struct ggml_tensor * node, const struct ggml_tensor * first,
                             const struct ggml_tensor * second, bool unravel) {
        ggml_cuda_bcast_plan p;
        // Repeat has no first operand: its strides and data are then null, and the second operand
        // is the only source.
        ggml_cuda_bcast_plan_make(node->ne, node->nb, sizeof(dst_t), first ? first->nb : nullptr, sizeof(src0_t),
                                  second->ne, second->nb, &p);
        const bcast_args a = bcast_args_of(p);
        // All-ones bytes are a NaN as a float and as a half, so an element that no thread writes
        // differs from the CPU's finite value.
        std::vector<uint8_t> out(ggml_nbytes(node), 0xFF);
        const src0_t * x = first ? (const src0_t *) first->data : nullptr;
        const float * y = (const float *) second->data;
        dst_t * d = (dst_t *) out.data();
        if (unravel) {
            // These 4736 threads outnumber the 768 elements of the first case but not the 172032
            // of the mul case, where a thread has to take several elements for the result to
            // match.
            const int64_t threads = 128, blocks = 37;
            for (int64_t i = 0; i < threads * blocks; ++i) {
                bcast_unravel_thread<op>(x, y, d, a, i, threads * blocks);
            }
            return out;
        }
        // The loops below need a three-dimensional plan, which these shapes are expected to get.
        EXPECT_FALSE(p.unravel);
        const ggml_cuda_dim3 B = p.block, G = p.grid;
        for (unsigned bz = 0; bz < G.z; ++bz) for (unsigned by = 0; by < G.y; ++by) for (unsigned bx = 0; bx < G.x; ++bx)
        for (unsigned tz = 0; tz < B.z; ++tz) for (unsigned ty = 0; ty < B.y; ++ty) for (unsigned tx = 0; tx < B.x; ++tx) {
            // x and y pass the thread's index over the whole grid and the grid's thread total; z
            // passes the index alone.
            bcast_thread<op>(x, y, d, a, (int64_t) bx * B.x + tx, (int64_t) B.x * G.x, (int64_t) by * B.y + ty,
                             (int64_t) B.y * G.y, (int64_t) bz * B.z + tz);
        }
        return out;
    }

    template <class op, typename src0_t, typename dst_t>
    void check(struct ggml_tensor * node, const struct ggml_tensor * first, const struct ggml_tensor * second) {
        struct ggml_cgraph * gf = ggml_new_graph(ctx);
        ggml_build_forward_expand(gf, node);
        // Fills node->data, so it has to come before the comparisons.
        ggml_graph_compute_with_ctx(ctx, gf, 1);
        for (bool unravel : { false, true }) {
            SCOPED_TRACE(unravel ? "one-dimensional grid" : "three-dimensional grid");
            const std::vector<uint8_t> got = run<op, src0_t, dst_t>(node, first, second, unravel);
            // A mismatch leaves only check, so the later cases still run.
            ASSERT_EQ(memcmp(got.data(), node->data, got.size()), 0);
        }
    }

    struct ggml_context * ctx = nullptr;
    std::mt19937 rng{ 99 };
};

} // namespace

TEST_F(CudaBroadcastThreads, GiveTheCpuValues) {
    {
        SCOPED_TRACE("add, a row per plane");
        struct ggml_tensor * a = random(GGML_TYPE_F32, 64, 4, 3);
        struct ggml_tensor * b = random(GGML_TYPE_F32, 64, 1, 3);
        check<op_add, float, float>(ggml_add(ctx, a, b), a, b);
    }
    {
        SCOPED_TRACE("mul, identical shapes merged");
        struct ggml_tensor * a = random(GGML_TYPE_F32, 4096, 7, 3, 2);
        struct ggml_tensor * b = random(GGML_TYPE_F32, 4096, 7, 3, 2);
        check<op_mul, float, float>(ggml_mul(ctx, a, b), a, b);
    }
    {
        SCOPED_TRACE("div by a scalar, short rows");
        struct ggml_tensor * a = random(GGML_TYPE_F32, 3, 50, 2);
        struct ggml_tensor * b = random(GGML_TYPE_F32, 1);
        check<op_div, float, float>(ggml_div(ctx, a, b), a, b);
    }
    {
        SCOPED_TRACE("repeat into four dimensions");
        struct ggml_tensor * b = random(GGML_TYPE_F32, 8, 1, 3);
        struct ggml_tensor * shape = random(GGML_TYPE_F32, 8, 4, 3, 2);
        // The shape tensor lends only its extents: 24 source values fill 192 elements.
        check<op_repeat, float, float>(ggml_repeat(ctx, b, shape), nullptr, b);
    }
    {
        SCOPED_TRACE("padded views as both operands");
        struct ggml_tensor * big0 = random(GGML_TYPE_F32, 16, 4, 3);
        struct ggml_tensor * big1 = random(GGML_TYPE_F32, 24, 4, 3);
        // The view takes values 4 to 11 of each 16-value row, so its rows have gaps and must be
        // read by the parent's strides.
        struct ggml_tensor * a = ggml_view_3d(ctx, big0, 8, 4, 3, big0->nb[1], big0->nb[2], 4 * sizeof(float));
        struct ggml_tensor * b = ggml_view_3d(ctx, big1, 8, 4, 3, big1->nb[1], big1->nb[2], 0);
        check<op_add, float, float>(ggml_add(ctx, a, b), a, b);
    }
    {
        SCOPED_TRACE("half first operand and result");
        struct ggml_tensor * a = random(GGML_TYPE_F16, 32, 4, 2);
        struct ggml_tensor * b = random(GGML_TYPE_F32, 32, 4, 2);
        // uint16_t carries the raw bits of the halves; the second operand stays float.
        check<op_add, uint16_t, uint16_t>(ggml_add(ctx, a, b), a, b);
    }
}
