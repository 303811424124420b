// The CUDA operation launchers on an NVIDIA GPU, each node computed by the
// CPU kernels first and then on the GPU with its sources uploaded; every test
// skips on a host without a usable device.

#include "ops/ops.cuh"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <initializer_list>
#include <random>
#include <vector>

namespace {

// A test builds a node, takes its reference from cpu(), then calls gpu() on the same node. That
// order matters, because gpu() marks sources as device tensors and overwrites the node's host
// result. Device copies are listed in uploaded and freed before the context that holds their
// tensor structs.
class CudaOps : public testing::Test {
protected:
    void SetUp() override {
        ggml_init_cublas();
        if (!ggml_cublas_loaded()) {
            GTEST_SKIP() << "no usable CUDA device";
        }
        struct ggml_init_params params = { 256 << 20, nullptr, false };
        ctx = ggml_init(params);
    }
    void TearDown() override {
        for (struct ggml_tensor * t : uploaded) {
            ggml_cuda_free_data(t);
        }
        // TearDown also runs after a skip in SetUp, when no context was made.
        if (ctx != nullptr) {
            ggml_free(ctx);
        }
    }

    struct ggml_tensor * random(enum ggml_type type, int64_t ne0, int64_t ne1 = 1, int64_t ne2 = 1, int64_t ne3 = 1,
                                float lo = -2.0f, float hi = 2.0f) {
        struct ggml_tensor * t = ggml_new_tensor_4d(ctx, type, ne0, ne1, ne2, ne3);
        // All elements are converted as one run, which works because a new tensor is contiguous;
        // for quantized types ne0 has to be a multiple of the block size so that blocks end at row
        // ends. Integer tensors are not handled here, and the tests fill those themselves.
        const int64_t n = ggml_nelements(t);
        std::vector<float> v(n);
        std::uniform_real_distribution<float> dist(lo, hi);
        for (auto & x : v) {
            x = dist(rng);
        }
        if (type == GGML_TYPE_F32) {
            memcpy(t->data, v.data(), n * sizeof(float));
        } else if (type == GGML_TYPE_F16) {
            ggml_fp32_to_fp16_row(v.data(), (ggml_fp16_t *) t->data, (int) n);
        } else {
            ggml_internal_get_type_traits(type).from_float(v.data(), t->data, (int) n);
        }
        return t;
    }

    static std::vector<float> values(const void * data, const struct ggml_tensor * t) {
        const int64_t n = ggml_nelements(t);
        std::vector<float> v(n);
        // The flat index ignores strides, so t must be contiguous. An unlisted type fails the test
        // and leaves zeros in the result.
        for (int64_t i = 0; i < n; ++i) {
            switch (t->type) {
                case GGML_TYPE_F32: v[i] = ((const float *) data)[i]; break;
                case GGML_TYPE_F16: v[i] = ggml_fp16_to_fp32(((const ggml_fp16_t *) data)[i]); break;
                case GGML_TYPE_I32: v[i] = (float) ((const int32_t *) data)[i]; break;
                default: ADD_FAILURE() << "no values of " << ggml_type_name(t->type); break;
            }
        }
        return v;
    }

    // the node by the CPU kernels, with every tensor in host memory
    std::vector<float> cpu(struct ggml_tensor * node) {
        struct ggml_cgraph * gf = ggml_new_graph(ctx);
        ggml_build_forward_expand(gf, node);
        ggml_graph_compute_with_ctx(ctx, gf, 1);
        // Returns a copy, so the reference survives when gpu() overwrites node->data.
        return values(node->data, node);
    }

    void upload(std::initializer_list<struct ggml_tensor *> tensors) {
        for (struct ggml_tensor * t : tensors) {
            t->backend = GGML_BACKEND_GPU;
            ggml_cuda_transform_tensor(t->data, t);
            uploaded.push_back(t);
        }
    }

    // the node on the GPU, the listed tensors uploaded first; the result
    // comes back to the node's host memory
    std::vector<float> gpu(struct ggml_tensor * node, std::initializer_list<struct ggml_tensor *> on_device) {
        upload(on_device);
        // Wipes the CPU's result, so a launcher that writes nothing cannot pass on leftovers:
        // bytes of 0xFF read as NaN in F32 and F16 and as -1 in I32.
        memset(node->data, 0xFF, ggml_nbytes(node));
        struct ggml_compute_params params = {};
        params.type = GGML_TASK_COMPUTE;
        // False would mean that the GPU side declined the node and left it to the CPU.
        EXPECT_TRUE(ggml_cuda_compute_forward(&params, node));
        return values(node->data, node);
    }

    static void expect_close(const std::vector<float> & a, const std::vector<float> & b, float tol) {
        ASSERT_EQ(a.size(), b.size());
        for (size_t i = 0; i < a.size(); ++i) {
            if (std::isnan(b[i])) {
                ASSERT_TRUE(std::isnan(a[i])) << i;
                continue;
            }
            // The tolerance is absolute for references up to 1 and relative above: with tol 1e-3,
            // a reference of 0.1 allows 0.001 and one of 8 allows 0.008. A failed assertion leaves
            // only this helper, so the calling test goes on.
            ASSERT_NEAR(a[i], b[i], tol * std::fmax(1.0f, std::fabs(b[i]))) << i;
        }
    }

    struct ggml_context * ctx = nullptr;
    std::vector<struct ggml_tensor *> uploaded;
    // The seed is fixed and each test gets a new fixture, so a test's values do not depend on
    // which tests ran before it. They do depend on the order of random() calls inside the test.
    std::mt19937 rng{ 1234 };
};

} // namespace

TEST_F(CudaOps, BroadcastBinaryOps) {
    for (int op = 0; op < 4; ++op) {
        SCOPED_TRACE(op);
        struct ggml_tensor * a = random(GGML_TYPE_F32, 64, 4, 3);
        // b has one row per matrix and is broadcast over the four rows of a. Its range of 0.5 to 2
        // keeps the divisor away from zero. In the repeat case a only lends its shape, so b is the
        // source to upload.
        struct ggml_tensor * b = random(GGML_TYPE_F32, 64, 1, 3, 1, 0.5f, 2.0f);
        struct ggml_tensor * n = op == 0 ? ggml_add(ctx, a, b) : op == 1 ? ggml_mul(ctx, a, b)
                               : op == 2 ? ggml_div(ctx, a, b) : ggml_repeat(ctx, b, a);
        const std::vector<float> want = cpu(n);
        expect_close(gpu(n, { op == 3 ? b : a }), want, 1e-6f);
    }
    // an F16 first operand gives an F16 sum; identical shapes merge into one row
    struct ggml_tensor * h = random(GGML_TYPE_F16, 128, 3, 2, 2);
    struct ggml_tensor * f = random(GGML_TYPE_F32, 128, 3, 2, 2);
    struct ggml_tensor * s = ggml_add(ctx, h, f);
    const std::vector<float> want = cpu(s);
    expect_close(gpu(s, { h, f }), want, 1e-3f);
}

TEST_F(CudaOps, Normalisations) {
    struct ggml_tensor * x = random(GGML_TYPE_F32, 4096, 3);
    struct ggml_tensor * y = random(GGML_TYPE_F32, 64, 5);
    // Ten channels do not divide into four groups: the group size rounds up to 3, giving groups of
    // 3, 3, 3 and 1.
    struct ggml_tensor * g = random(GGML_TYPE_F32, 8, 8, 10, 2);
    struct ggml_tensor * nodes[] = { ggml_rms_norm(ctx, x, 1e-5f), ggml_rms_norm(ctx, y, 1e-6f), ggml_norm(ctx, y, 1e-5f),
                                     ggml_norm(ctx, x, 1e-5f), ggml_group_norm(ctx, g, 4) };
    for (struct ggml_tensor * n : nodes) {
        SCOPED_TRACE(ggml_op_desc(n));
        const std::vector<float> want = cpu(n);
        expect_close(gpu(n, {}), want, 1e-4f);
    }
}

TEST_F(CudaOps, UnaryOps) {
    // The range covers both signs for the rectifiers and goes past both clamp limits. No node
    // works in place, so x keeps its values for the next one.
    struct ggml_tensor * x = random(GGML_TYPE_F32, 300, 1, 1, 1, -6.0f, 6.0f);
    struct ggml_tensor * nodes[] = {
        ggml_silu(ctx, x), ggml_gelu(ctx, x), ggml_gelu_quick(ctx, x), ggml_relu(ctx, x), ggml_tanh(ctx, x),
        ggml_sqr(ctx, x), ggml_scale(ctx, x, 0.125f), ggml_clamp(ctx, x, -1.0f, 1.0f), ggml_leaky_relu(ctx, x, 0.1f, false),
    };
    for (struct ggml_tensor * n : nodes) {
        SCOPED_TRACE(ggml_op_desc(n));
        const std::vector<float> want = cpu(n);
        // the CPU's GELU and SILU read half-precision tables
        expect_close(gpu(n, { x }), want, 2e-3f);
        x->backend = GGML_BACKEND_CPU;
        ggml_cuda_free_data(x);
        uploaded.clear();
    }
}

TEST_F(CudaOps, SoftMaxWithMaskAndAFullyMaskedRow) {
    struct ggml_tensor * x = random(GGML_TYPE_F32, 100, 6);
    struct ggml_tensor * mask = random(GGML_TYPE_F32, 100, 2, 1, 1, -1.0f, 0.0f);
    float * m = (float *) mask->data;
    // The mask has two rows for the six rows of x and is reused in turn, so its second row,
    // starting at m[100], blanks rows 1, 3 and 5. Row 1 of the result starts at got[100]. m[3]
    // masks a single column of the even rows, where exp(-infinity) gives exactly 0.
    for (int i = 0; i < 100; ++i) {
        m[100 + i] = -INFINITY; // every second row fully masked
    }
    m[3] = -INFINITY;
    struct ggml_tensor * n = ggml_soft_max_ext(ctx, x, mask, 0.5f);
    const std::vector<float> want = cpu(n);
    const std::vector<float> got = gpu(n, { x });
    expect_close(got, want, 2e-3f);
    EXPECT_TRUE(std::isnan(got[100])); // what the CPU gives: 0 / 0
    EXPECT_EQ(got[3], 0.0f);
}

TEST_F(CudaOps, RopeMatchesTheCpu) {
    const struct {
        const char * what;
        int mode, n_dims;
        enum ggml_type type;
        float freq_scale, ext_factor;
    } cases[] = {
        { "normal, partial rotation", 0, 32, GGML_TYPE_F32, 1.0f, 0.0f },
        { "neox, partial rotation, YaRN", 2, 32, GGML_TYPE_F32, 0.25f, 1.0f },
        { "neox, whole rows", 2, 64, GGML_TYPE_F32, 1.0f, 0.0f },
        { "normal, YaRN, f16", 0, 64, GGML_TYPE_F16, 0.5f, 1.0f },
        { "mode bit 0 keeps the positions", 1, 64, GGML_TYPE_F32, 1.0f, 0.0f },
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.what);
        struct ggml_tensor * x = random(c.type, 64, 4, 6);
        struct ggml_tensor * pos = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, 6);
        // One position per index of the third dimension: 3, 10, 17, 24, 31, 38. They neither start
        // at 0 nor run consecutively, so using the index in place of the stored position would
        // show.
        for (int i = 0; i < 6; ++i) {
            ((int32_t *) pos->data)[i] = 3 + 7 * i;
        }
        // After the mode come n_ctx 0, the original context 4096 and the base frequency 10000;
        // after ext_factor come the attention factor 1 and the YaRN limits 32 and 1.
        struct ggml_tensor * n = ggml_rope_custom(ctx, x, pos, c.n_dims, c.mode, 0, 4096, 10000.0f, c.freq_scale,
                                                  c.ext_factor, 1.0f, 32.0f, 1.0f);
        const std::vector<float> want = cpu(n);
        expect_close(gpu(n, { x }), want, c.type == GGML_TYPE_F16 ? 2e-3f : 1e-5f);
    }
}

TEST_F(CudaOps, GetRowsDequantizesLikeTheCpu) {
    for (enum ggml_type type : { GGML_TYPE_F32, GGML_TYPE_F16, GGML_TYPE_Q4_0, GGML_TYPE_Q4_1, GGML_TYPE_Q5_0,
                                 GGML_TYPE_Q5_1, GGML_TYPE_Q8_0 }) {
        SCOPED_TRACE(ggml_type_name(type));
        struct ggml_tensor * w = random(type, 96, 10);
        struct ggml_tensor * ids = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, 4);
        // A repeated row, the first and the last of ten, out of order. The zero tolerance below
        // demands the very values that the CPU decodes.
        const int32_t rows[4] = { 7, 0, 7, 9 };
        memcpy(ids->data, rows, sizeof(rows));
        struct ggml_tensor * n = ggml_get_rows(ctx, w, ids);
        const std::vector<float> want = cpu(n);
        expect_close(gpu(n, { w }), want, 0.0f);
    }
}

TEST_F(CudaOps, CopiesAndConversions) {
    // transposed into contiguous, F32 to F16: exact
    struct ggml_tensor * a = random(GGML_TYPE_F32, 40, 24);
    struct ggml_tensor * t = ggml_cont(ctx, ggml_transpose(ctx, a));
    const std::vector<float> want_t = cpu(t);
    upload({ a });
    // A second view is made because the first was built before a had device data. It borrows a's
    // extra, so it reads a's device memory through swapped strides. It stays out of uploaded, as
    // that extra is already freed through a.
    struct ggml_tensor * tv = ggml_transpose(ctx, a);
    tv->backend = GGML_BACKEND_GPU;
    tv->extra = a->extra;
    struct ggml_tensor * dst = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 24, 40);
    upload({ dst });
    ggml_cuda_cpy(tv, dst, nullptr);
    std::vector<float> back(24 * 40);
    // The copy is queued on a stream, so the device must finish before the result is read back.
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    ASSERT_EQ(cudaMemcpy(back.data(), ((struct ggml_cuda_tensor_extra *) dst->extra)->data_device[g_main_device],
                         back.size() * sizeof(float), cudaMemcpyDeviceToHost), cudaSuccess);
    expect_close(back, want_t, 0.0f);

    // F32 to F16 and the 32-value quantized types: the dequantized copy is
    // within one quantization step of the source
    for (enum ggml_type type : { GGML_TYPE_F16, GGML_TYPE_Q8_0, GGML_TYPE_Q4_0, GGML_TYPE_Q4_1 }) {
        SCOPED_TRACE(ggml_type_name(type));
        struct ggml_tensor * x = random(GGML_TYPE_F32, 4096, 8);
        struct ggml_tensor * q = ggml_new_tensor_2d(ctx, type, 4096, 8);
        upload({ x, q });
        ggml_cuda_cpy(x, q, nullptr);
        std::vector<uint8_t> bytes(ggml_nbytes(q));
        ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
        ASSERT_EQ(cudaMemcpy(bytes.data(), ((struct ggml_cuda_tensor_extra *) q->extra)->data_device[g_main_device],
                             bytes.size(), cudaMemcpyDeviceToHost), cudaSuccess);
        std::vector<float> deq(4096 * 8);
        ggml_internal_get_type_traits(type).to_float(bytes.data(), deq.data(), (int) deq.size());
        // Sources lie in -2 .. 2. Q8_0 scales by at most 2 / 127, about 0.016. Q4_1 cuts a range
        // of at most 4 into 15 steps, about 0.267, which also covers Q4_0's largest step of 2 / 8
        // = 0.25.
        const float step = type == GGML_TYPE_F16 ? 2e-3f : type == GGML_TYPE_Q8_0 ? 2.0f / 127 : 4.0f / 15;
        const float * src = (const float *) x->data;
        for (size_t i = 0; i < deq.size(); ++i) {
            ASSERT_NEAR(deq[i], src[i], step) << i;
        }
    }
}

TEST_F(CudaOps, ConvertersGiveTheCpuValues) {
    for (enum ggml_type type : { GGML_TYPE_F16, GGML_TYPE_Q4_0, GGML_TYPE_Q4_1, GGML_TYPE_Q5_0, GGML_TYPE_Q5_1,
                                 GGML_TYPE_Q8_0, GGML_TYPE_Q2_K, GGML_TYPE_Q3_K, GGML_TYPE_Q4_K, GGML_TYPE_Q5_K,
                                 GGML_TYPE_Q6_K }) {
        SCOPED_TRACE(ggml_type_name(type));
        // Types with 32-value blocks get 544 values, 17 blocks, so the count is not a multiple of
        // 256. The K types get 512, two blocks of 256.
        struct ggml_tensor * x = random(type, 512 + (ggml_blck_size(type) == 32 ? 32 : 0), 1);
        const int k = (int) ggml_nelements(x);
        std::vector<float> want(k);
        ggml_internal_get_type_traits(type).to_float(x->data, want.data(), k);

        ggml_cuda_set_device(g_main_device);
        cudaStream_t stream = g_cudaStreams[g_main_device][0];
        ggml_cuda_pool_holder<uint8_t> src;
        ggml_cuda_pool_holder<float> f32;
        ggml_cuda_pool_holder<half> f16;
        src.alloc(ggml_nbytes(x));
        f32.alloc(k);
        f16.alloc(k);
        ASSERT_EQ(cudaMemcpy(src.ptr, x->data, ggml_nbytes(x), cudaMemcpyHostToDevice), cudaSuccess);
        const to_fp32_cuda_t to_fp32 = ggml_cuda_to_fp32_for_type(type);
        ASSERT_NE(to_fp32, nullptr);
        to_fp32(src.ptr, f32.ptr, k, stream);
        std::vector<float> got(k);
        ASSERT_EQ(cudaStreamSynchronize(stream), cudaSuccess);
        ASSERT_EQ(cudaMemcpy(got.data(), f32.ptr, k * sizeof(float), cudaMemcpyDeviceToHost), cudaSuccess);
        for (int i = 0; i < k; ++i) {
            ASSERT_EQ(got[i], want[i]) << i;
        }
        const to_fp16_cuda_t to_fp16 = ggml_cuda_to_fp16_for_type(type);
        if (type == GGML_TYPE_F16) {
            EXPECT_EQ(to_fp16, nullptr);
            continue;
        }
        ASSERT_NE(to_fp16, nullptr);
        to_fp16(src.ptr, f16.ptr, k, stream);
        std::vector<ggml_fp16_t> got16(k);
        ASSERT_EQ(cudaStreamSynchronize(stream), cudaSuccess);
        ASSERT_EQ(cudaMemcpy(got16.data(), f16.ptr, k * 2, cudaMemcpyDeviceToHost), cudaSuccess);
        for (int i = 0; i < k; ++i) {
            // Both sides are raw 16-bit patterns, so the direct conversion must match the float
            // result rounded to half, bit for bit.
            ASSERT_EQ(got16[i], ggml_fp32_to_fp16(want[i])) << i;
        }
    }
    // The lookups answer null where there is no converter, so a caller has to test the pointer
    // before using it.
    EXPECT_EQ(ggml_cuda_to_fp32_for_type(GGML_TYPE_F32), nullptr);
    EXPECT_EQ(ggml_cuda_to_fp16_for_type(GGML_TYPE_F16), nullptr);
    EXPECT_EQ(ggml_cuda_to_fp32_for_type(GGML_TYPE_Q8_K), nullptr);
    EXPECT_EQ(ggml_cuda_to_fp16_for_type(GGML_TYPE_I32), nullptr);
}

TEST_F(CudaOps, RowOpsAndSpatialOps) {
    struct ggml_tensor * x = random(GGML_TYPE_F32, 64, 6, 2);
    struct ggml_tensor * x3 = random(GGML_TYPE_F32, 16, 4, 3);
    struct ggml_tensor * y3 = random(GGML_TYPE_F32, 16, 4, 2);
    struct ggml_tensor * w = random(GGML_TYPE_F32, 16, 2);
    struct ggml_tensor * kernel = random(GGML_TYPE_F16, 3, 2, 3);
    // With stride 2 and 1, padding 1 and 1, and dilation 1 and 2, the 3 x 2 kernel gives (9 + 2 -
    // 2 - 1) / 2 + 1 = 5 positions across and (7 + 2 - 2 - 1) / 1 + 1 = 7 down, for each of the
    // two images.
    struct ggml_tensor * image = random(GGML_TYPE_F32, 9, 7, 3, 2); // two images
    // The last argument of ggml_acc is a byte offset, so 8 starts the addition two floats into x3.
    // ggml_alibi is given 3 heads to match the third dimension of x3.
    struct ggml_tensor * nodes[] = {
        ggml_sum_rows(ctx, x), ggml_argsort(ctx, x, GGML_SORT_ASC), ggml_argsort(ctx, x, GGML_SORT_DESC),
        ggml_acc(ctx, x3, w, x3->nb[1], x3->nb[2], x3->nb[3], 8),
        ggml_alibi(ctx, x3, 0, 3, 8.0f), ggml_pad(ctx, x3, 3, 2, 1, 0), ggml_upscale(ctx, x3, 2),
        ggml_concat(ctx, x3, y3), ggml_im2col(ctx, kernel, image, 2, 1, 1, 1, 1, 2, true),
    };
    for (struct ggml_tensor * n : nodes) {
        SCOPED_TRACE(ggml_op_desc(n));
        const std::vector<float> want = cpu(n);
        expect_close(gpu(n, { n->src[0] }), want, 1e-5f);
        // x and x3 feed several nodes, so they go back to host tensors before the next CPU run.
        // Clearing the list keeps TearDown from freeing them again.
        for (struct ggml_tensor * t : uploaded) {
            ggml_cuda_free_data(t);
            t->backend = GGML_BACKEND_CPU;
        }
        uploaded.clear();
    }
}

TEST_F(CudaOps, CausalMaskLowersTheEntriesRightOfTheDiagonal) {
    struct ggml_tensor * x = random(GGML_TYPE_F32, 6, 3, 2);
    struct ggml_tensor * n = ggml_diag_mask_inf(ctx, x, 1);
    const std::vector<float> want = cpu(n); // the CPU writes -infinity
    const std::vector<float> got = gpu(n, { x });
    // With n_past 1, an entry is masked when its column exceeds its row + 1, so row 0 loses
    // columns 2 to 5. The GPU may write a huge finite negative there, hence the bound in place of
    // a comparison with -infinity; the other entries must be equal.
    for (size_t i = 0; i < got.size(); ++i) {
        if (std::isinf(want[i])) {
            EXPECT_LT(got[i], -1e38f) << i;
        } else {
            EXPECT_EQ(got[i], want[i]) << i;
        }
    }
}
