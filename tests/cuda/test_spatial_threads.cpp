// The im2col, pad, upscale and concat kernels' thread bodies run on the host
// over every block and thread of their launch (256 threads, the last block of
// a row partial; im2col with the launcher's arguments taken from the node)
// and over a small grid whose rows and planes loop, and give the CPU
// kernels' results bit for bit: every element written, nothing else.

#include "kernels/spatial.cuh"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <random>
#include <vector>

using namespace ggml_cuda_kernels;

namespace {

// one thread: (destination, thread i0, first row, row step, first plane,
// plane step)
typedef std::function<void(uint8_t *, int64_t, int64_t, int64_t, int64_t, int64_t)> spatial_thread_fn;

class CudaSpatialThreads : public testing::Test {
protected:
    void SetUp() override {
        struct ggml_init_params params = { 64 << 20, nullptr, false };
        ctx = ggml_init(params);
    }
    void TearDown() override { ggml_free(ctx); }

    struct ggml_tensor * random(enum ggml_type type, int64_t ne0, int64_t ne1, int64_t ne2 = 1, int64_t ne3 = 1) {
        struct ggml_tensor * t = ggml_new_tensor_4d(ctx, type, ne0, ne1, ne2, ne3);
        std::uniform_real_distribution<float> dist(-3.0f, 3.0f);
        for (int64_t i = 0; i < ggml_nelements(t); ++i) {
            if (type == GGML_TYPE_F32) {
                ((float *) t->data)[i] = dist(rng);
            } else {
                ((ggml_fp16_t *) t->data)[i] = ggml_fp32_to_fp16(dist(rng));
            }
        }
        return t;
    }

    void compute(struct ggml_tensor * node) {
        struct ggml_cgraph * gf = ggml_new_graph(ctx);
        ggml_build_forward_expand(gf, node);
        ggml_graph_compute_with_ctx(ctx, gf, 1);
    }

    // Every thread of grid (ceil(n / 256), ny, nz) with 256 threads, once as
    // launched (ny and nz capped at the device limit) and once on a grid of
    // 2 x 2 blocks that loops over the rest; each run starts from a filled
    // destination, and must equal the node's bytes.
    void expect_written_like(const struct ggml_tensor * node, int64_t n, int64_t ny, int64_t nz,
                             const spatial_thread_fn & thread) {
        const unsigned grids[2][2] = { { ggml_cuda_grid_cap(ny), ggml_cuda_grid_cap(nz) }, { 2, 2 } };
        for (const auto & g : grids) {
            SCOPED_TRACE(testing::Message() << "grid y " << g[0] << ", z " << g[1]);
            std::vector<uint8_t> out(ggml_nbytes(node), 0xA5);
            const unsigned gx = (unsigned) ((n + 255) / 256);
            for (unsigned bz = 0; bz < g[1]; ++bz) for (unsigned by = 0; by < g[0]; ++by)
            for (unsigned bx = 0; bx < gx; ++bx) for (unsigned tx = 0; tx < 256; ++tx) {
                thread(out.data(), (int64_t) bx * 256 + tx, by, g[0], bz, g[1]);
            }
            ASSERT_EQ(memcmp(out.data(), node->data, out.size()), 0);
        }
    }

    struct ggml_context * ctx = nullptr;
    std::mt19937 rng{9};
};

} // namespace

TEST_F(CudaSpatialThreads, Im2colWritesTheCpuColumns) {
    const struct {
        const char * what;
        bool is_2D;
        int64_t KW, KH, IW, IH, IC, N;
        int s0, s1, p0, p1, d0, d1;
    } cases[] = {
        { "1-D, kernel 3, padding 1", false, 3, 1, 3, 1, 1, 1, 1, 1, 1, 0, 1, 1 },
        { "2-D, kernel 3 x 2, three channels", true, 3, 2, 9, 7, 3, 1, 1, 1, 0, 0, 1, 1 },
        { "2-D, strided, padded, dilated, two images", true, 3, 2, 11, 8, 2, 2, 2, 1, 1, 1, 2, 1 },
        { "1-D over 300 positions: a partial second block", false, 3, 1, 100, 1, 4, 2, 1, 1, 1, 0, 1, 1 },
        { "2-D, kernel 3 x 3 over 64 columns: 576 positions, a partial third block", true, 3, 3, 64, 4, 2, 1, 1, 1, 1, 1, 1, 1 },
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.what);
        struct ggml_tensor * kernel = c.is_2D ? random(GGML_TYPE_F16, c.KW, c.KH, c.IC, 1)
                                              : random(GGML_TYPE_F16, c.KW, c.IC, 1, 1);
        struct ggml_tensor * image = c.is_2D ? random(GGML_TYPE_F32, c.IW, c.IH, c.IC, c.N)
                                             : random(GGML_TYPE_F32, c.IW, c.IC, c.N, 1);
        struct ggml_tensor * r = ggml_im2col(ctx, kernel, image, c.s0, c.s1, c.p0, c.p1, c.d0, c.d1, c.is_2D);
        compute(r);

        const im2col_args a = im2col_args_of(kernel, image, r);
        int64_t ext[3];
        im2col_extents(a, ext);
        expect_written_like(r, ext[0], ext[1], ext[2],
                            [&](uint8_t * out, int64_t i, int64_t oh, int64_t oh_step, int64_t z, int64_t z_step) {
            im2col_thread((const float *) image->data, (uint16_t *) out, a, i, oh, oh_step, z, z_step);
        });
    }
}

TEST_F(CudaSpatialThreads, PadUpscaleAndConcatWriteTheCpuResults) {
    const struct {
        const char * what;
        int64_t ne0, ne1, ne2;
        int p0, p1, p2;
    } pads[] = {
        { "pad 3 x 2 to 4 x 3", 3, 2, 1, 1, 1, 0 },
        { "pad 300 x 3 x 2 to 310 x 5 x 4", 300, 3, 2, 10, 2, 2 },
    };
    for (const auto & c : pads) {
        SCOPED_TRACE(c.what);
        struct ggml_tensor * x = random(GGML_TYPE_F32, c.ne0, c.ne1, c.ne2);
        struct ggml_tensor * r = ggml_pad(ctx, x, c.p0, c.p1, c.p2, 0);
        compute(r);
        const int64_t * ne = r->ne;
        expect_written_like(r, ne[0], ne[1], ne[2],
                            [&](uint8_t * out, int64_t i0, int64_t i1, int64_t s1, int64_t i2, int64_t s2) {
            pad_thread((const float *) x->data, (float *) out, ne[0], ne[1], ne[2], x->ne[0], x->ne[1], x->ne[2], i0,
                       i1, s1, i2, s2);
        });
    }
    for (const int64_t ne0 : { 2, 150 }) {
        SCOPED_TRACE(testing::Message() << "upscale by 2, rows of " << ne0);
        struct ggml_tensor * x = random(GGML_TYPE_F32, ne0, 2, 3);
        struct ggml_tensor * r = ggml_upscale(ctx, x, 2);
        compute(r);
        expect_written_like(r, 2 * x->ne[0], 2 * x->ne[1], x->ne[2],
                            [&](uint8_t * out, int64_t i0, int64_t i1, int64_t s1, int64_t i2, int64_t s2) {
            upscale_thread((const float *) x->data, (float *) out, x->ne[0], x->ne[1], x->ne[2], 2, i0, i1, s1, i2, s2);
        });
    }
    {
        SCOPED_TRACE("concat of 2 and 3 planes in each of 2 outer planes, rows of 300");
        struct ggml_tensor * x = random(GGML_TYPE_F32, 300, 3, 2, 2);
        struct ggml_tensor * y = random(GGML_TYPE_F32, 300, 3, 3, 2);
        struct ggml_tensor * r = ggml_concat(ctx, x, y);
        compute(r);
        const int64_t * ne = r->ne;
        // one launch per outer plane, the pointers advanced by each tensor's plane stride
        expect_written_like(r, ne[0], ne[1], ne[2],
                            [&](uint8_t * out, int64_t i0, int64_t i1, int64_t s1, int64_t i2, int64_t s2) {
            for (int64_t i3 = 0; i3 < ne[3]; ++i3) {
                concat_thread((const float *) ((const char *) x->data + i3 * x->nb[3]),
                              (const float *) ((const char *) y->data + i3 * y->nb[3]), (float *) (out + i3 * r->nb[3]),
                              ne[0], ne[1], ne[2], x->ne[2], i0, i1, s1, i2, s2);
            }
        });
    }
}
