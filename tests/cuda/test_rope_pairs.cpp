// The RoPE pair rotation of the CUDA kernel, run on the host: it gives the
// CPU kernel's rows bit for bit in both layouts, with partial rotation, YaRN,
// xPos and half-precision rows, and whatever bit 0 of the mode says.

#include "kernels/rope.cuh"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

using namespace ggml_cuda_kernels;

namespace {

// Comparing bit patterns is stricter than comparing floats: 0.0f and -0.0f count as different, and
// a NaN equals a NaN with the same bits. The memcpy reads the representation without breaking the
// aliasing rules.
uint32_t bits_of(float f) {
    uint32_t u;
    memcpy(&u, &f, sizeof(u));
    return u;
}

} // namespace

// Each case computes one rope node with the CPU kernel on a single thread, then replays it pair by
// pair through rope_pair into a separate buffer and compares every element, the unrotated columns
// included.
TEST(CudaRopePairs, GiveTheCpuRowsBitForBit) {
    const struct {
        const char * what;
        int mode, n_dims;
        enum ggml_type type;
        float freq_scale, ext_factor, xpos_base;
        bool xpos_down;
    } cases[] = {
        { "normal", 0, 64, GGML_TYPE_F32, 1.0f, 0.0f, 0.0f, false },
        { "normal, first half rotated", 0, 32, GGML_TYPE_F32, 1.0f, 0.0f, 0.0f, false },
        { "normal, YaRN", 0, 48, GGML_TYPE_F32, 0.25f, 1.0f, 0.0f, false },
        { "normal, xPos", 0, 64, GGML_TYPE_F32, 1.0f, 0.0f, 512.0f, false },
        { "normal, xPos down", 0, 64, GGML_TYPE_F32, 1.0f, 0.0f, 512.0f, true },
        { "neox", 2, 64, GGML_TYPE_F32, 1.0f, 0.0f, 0.0f, false },
        { "neox, first half rotated, YaRN", 2, 32, GGML_TYPE_F32, 0.5f, 0.75f, 0.0f, false },
        { "neox, f16", 2, 64, GGML_TYPE_F16, 0.5f, 1.0f, 0.0f, false },
        { "normal, f16, xPos ignored", 0, 40, GGML_TYPE_F16, 1.0f, 0.0f, 512.0f, false },
        { "mode bit 0 keeps the positions", 1, 64, GGML_TYPE_F32, 1.0f, 0.0f, 0.0f, false },
    };
    // The fixed seed makes runs repeatable. The generator runs on from case to case, so inserting
    // or reordering cases changes the inputs of the later ones.
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> dist(-2.0f, 2.0f);
    for (const auto & c : cases) {
        SCOPED_TRACE(c.what);
        // With no_alloc false the tensors' data lives in this 8 MiB context, so the inputs can be
        // written straight through their data pointers.
        struct ggml_init_params params = { 8 << 20, nullptr, false };
        struct ggml_context * ctx = ggml_init(params);
        const int64_t ne0 = 64, ne1 = 3, ne2 = 5;
        struct ggml_tensor * x = ggml_new_tensor_3d(ctx, c.type, ne0, ne1, ne2);
        const int64_t n = ggml_nelements(x);
        for (int64_t i = 0; i < n; ++i) {
            const float v = dist(rng);
            if (c.type == GGML_TYPE_F32) {
                ((float *) x->data)[i] = v;
            } else {
                ((ggml_fp16_t *) x->data)[i] = ggml_fp32_to_fp16(v);
            }
        }
        struct ggml_tensor * pos = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, ne2);
        // One position per ne2 entry: 1, 251, 501, 751 and 1001.
        for (int64_t i = 0; i < ne2; ++i) {
            ((int32_t *) pos->data)[i] = (int32_t) (1 + 250 * i);
        }
        // The xPos builder works in place, so it gets a duplicate; x must keep its values because
        // the host run below reads them again. This branch does not pass on the case's mode,
        // freq_scale or ext_factor.
        struct ggml_tensor * r = c.xpos_base != 0.0f
            ? ggml_rope_xpos_inplace(ctx, ggml_dup(ctx, x), pos, c.n_dims, c.xpos_base, c.xpos_down)
            : ggml_rope_custom(ctx, x, pos, c.n_dims, c.mode, 0, 2048, 10000.0f, c.freq_scale, c.ext_factor, 1.0f,
                               32.0f, 1.0f);
        struct ggml_cgraph * gf = ggml_new_graph(ctx);
        ggml_build_forward_expand(gf, r);
        ggml_graph_compute_with_ctx(ctx, gf, 1);

        const rope_args a = rope_args_of(r);
        // Bit 1 alone picks the layout: mode 2 gives true, while modes 0 and 1 both give false.
        const bool neox = (r->op_params[2] & 2) != 0;
        const size_t es = ggml_element_size(x);
        // The 0xEE fill makes an element that no pair writes show up as a mismatch.
        std::vector<uint8_t> out(n * es, 0xEE);
        for (int64_t row = 0; row < ne1 * ne2; ++row) {
            // The pairs cover the whole row, t = 0 to 31 for 64 columns, even when n_dims is 32,
            // so rope_pair must also fill the columns past n_dims.
            for (int64_t t = 0; 2 * t < ne0; ++t) {
                if (c.type == GGML_TYPE_F32) {
                    if (neox) rope_pair<true>((const float *) x->data, (float *) out.data(), (const int32_t *) pos->data, a, row, t);
                    else      rope_pair<false>((const float *) x->data, (float *) out.data(), (const int32_t *) pos->data, a, row, t);
                } else {
                    if (neox) rope_pair<true>((const uint16_t *) x->data, (uint16_t *) out.data(), (const int32_t *) pos->data, a, row, t);
                    else      rope_pair<false>((const uint16_t *) x->data, (uint16_t *) out.data(), (const int32_t *) pos->data, a, row, t);
                }
            }
        }
        for (int64_t i = 0; i < n; ++i) {
            if (c.type == GGML_TYPE_F32) {
                const float want = ((const float *) r->data)[i];
                ASSERT_EQ(bits_of(((const float *) out.data())[i]), bits_of(want)) << i << ": " << want;
            } else {
                ASSERT_EQ(((const uint16_t *) out.data())[i], ((const uint16_t *) r->data)[i]) << i;
            }
        }
        ggml_free(ctx);
    }
}

// The counter is 64 bits wide because a 32-bit one would wrap before passing 0xFFFFFFFF and the
// loop would not end. About 44 million patterns are tried.
TEST(CudaRopePairs, HalfNarrowingRoundsToNearestEven) {
    // every 97th float bit pattern: normal, subnormal, overflowing and tie cases
    for (uint64_t u = 0; u <= 0xFFFFFFFFull; u += 97) {
        float f;
        const uint32_t b = (uint32_t) u;
        memcpy(&f, &b, sizeof(f));
        // Only NaN differs from itself, so NaN patterns are skipped while both infinities are
        // still compared.
        if (f != f) {
            continue;
        }
        ASSERT_EQ(hd_float_to_half(f), ggml_fp32_to_fp16(f)) << std::hex << b;
    }
    // 65520 lies halfway between 65504 (0x7BFF, odd) and 65536, so the tie goes to the even
    // pattern 0x7C00, which is infinity.
    EXPECT_EQ(hd_float_to_half(65520.0f), 0x7C00);            // the tie above the largest half
    EXPECT_EQ(hd_float_to_half(5.9604645e-08f), 0x0001);      // 2^-24
    EXPECT_EQ(hd_float_to_half(2.9802322e-08f), 0x0000);      // 2^-25 ties to 0
}
