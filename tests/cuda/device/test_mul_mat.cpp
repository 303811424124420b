// Matrix products on an NVIDIA GPU against the CPU's products: the
// matrix-vector kernels of every weight type, the cuBLAS launcher through the
// driver (weights on the device or staged from the host) and the batched F16
// products of attention caches. Every test skips without a usable device.

#include "matmul/matmul.cuh"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

namespace {

class CudaMulMat : public testing::Test {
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
        if (ctx != nullptr) {
            ggml_free(ctx);
        }
    }

    struct ggml_tensor * random(enum ggml_type type, int64_t ne0, int64_t ne1, int64_t ne2 = 1) {
        struct ggml_tensor * t = ggml_new_tensor_3d(ctx, type, ne0, ne1, ne2);
        const int64_t n = ggml_nelements(t);
        std::vector<float> v(n);
        std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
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

    std::vector<float> cpu(struct ggml_tensor * node) {
        struct ggml_cgraph * gf = ggml_new_graph(ctx);
        ggml_build_forward_expand(gf, node);
        ggml_graph_compute_with_ctx(ctx, gf, 1);
        const float * p = (const float *) node->data;
        return std::vector<float>(p, p + ggml_nelements(node));
    }

    void upload(struct ggml_tensor * t) {
        t->backend = GGML_BACKEND_GPU;
        ggml_cuda_transform_tensor(t->data, t);
        uploaded.push_back(t);
    }

    // the node on the GPU with a host result
    std::vector<float> gpu(struct ggml_tensor * node) {
        memset(node->data, 0xFF, ggml_nbytes(node));
        struct ggml_compute_params params = {};
        params.type = GGML_TASK_COMPUTE;
        EXPECT_TRUE(ggml_cuda_compute_forward(&params, node));
        const float * p = (const float *) node->data;
        return std::vector<float>(p, p + ggml_nelements(node));
    }

    // within tol of the largest magnitude of the expected values
    static void expect_close(const std::vector<float> & got, const std::vector<float> & want, float tol) {
        ASSERT_EQ(got.size(), want.size());
        float scale = 1.0f;
        for (float w : want) {
            scale = std::fmax(scale, std::fabs(w));
        }
        for (size_t i = 0; i < got.size(); ++i) {
            ASSERT_NEAR(got[i], want[i], tol * scale) << i;
        }
    }

    struct ggml_context * ctx = nullptr;
    std::vector<struct ggml_tensor *> uploaded;
    std::mt19937 rng{ 99 };
};

} // namespace

// one column: the quantized kernels (q8_1 activations) or the dequantizing
// kernels, each against the CPU's product of the same weights
TEST_F(CudaMulMat, MatrixVectorOfEveryTypeMatchesTheCpu) {
    for (enum ggml_type type : { GGML_TYPE_F16, GGML_TYPE_Q4_0, GGML_TYPE_Q4_1, GGML_TYPE_Q5_0, GGML_TYPE_Q5_1,
                                 GGML_TYPE_Q8_0, GGML_TYPE_Q2_K, GGML_TYPE_Q3_K, GGML_TYPE_Q4_K, GGML_TYPE_Q5_K,
                                 GGML_TYPE_Q6_K }) {
        SCOPED_TRACE(ggml_type_name(type));
        struct ggml_tensor * w = random(type, 1024, 37);
        struct ggml_tensor * x = random(GGML_TYPE_F32, 1024, 1);
        struct ggml_tensor * n = ggml_mul_mat(ctx, w, x);
        const std::vector<float> want = cpu(n);
        upload(w);
        expect_close(gpu(n), want, 2e-2f);
    }
}

// several columns through cuBLAS: an F32 weight staged from the host (single
// precision) and a quantized weight on the device (half precision on 7.0+)
TEST_F(CudaMulMat, MatrixMatrixThroughCublasMatchesTheCpu) {
    struct ggml_tensor * wf = random(GGML_TYPE_F32, 256, 96);
    struct ggml_tensor * xf = random(GGML_TYPE_F32, 256, 70);
    struct ggml_tensor * nf = ggml_mul_mat(ctx, wf, xf);
    const std::vector<float> want_f = cpu(nf);
    expect_close(gpu(nf), want_f, 1e-4f);

    struct ggml_tensor * wq = random(GGML_TYPE_Q4_0, 512, 64);
    struct ggml_tensor * xq = random(GGML_TYPE_F32, 512, 33);
    struct ggml_tensor * nq = ggml_mul_mat(ctx, wq, xq);
    const std::vector<float> want_q = cpu(nq);
    upload(wq);
    expect_close(gpu(nq), want_q, 2e-2f);
}

// K·Q of an F16 cache: 8 heads against 8 (strided batches) and 2 against 8
// (pointer arrays, head i of Q with head i / 4 of K), all on the device
TEST_F(CudaMulMat, BatchedAttentionProductsOfF16Caches) {
    for (int kv_heads : { 8, 2 }) {
        SCOPED_TRACE(kv_heads);
        struct ggml_tensor * k = random(GGML_TYPE_F16, 64, 40, kv_heads);
        struct ggml_tensor * q = random(GGML_TYPE_F32, 64, 12, 8);
        struct ggml_tensor * n = ggml_mul_mat(ctx, k, q);
        const std::vector<float> want = cpu(n);
        upload(k);
        upload(q);
        upload(n);
        struct ggml_compute_params params = {};
        params.type = GGML_TASK_COMPUTE;
        ASSERT_TRUE(ggml_cuda_compute_forward(&params, n));
        std::vector<float> got(ggml_nelements(n));
        ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
        ASSERT_EQ(cudaMemcpy(got.data(), ((struct ggml_cuda_tensor_extra *) n->extra)->data_device[g_main_device],
                             got.size() * sizeof(float), cudaMemcpyDeviceToHost), cudaSuccess);
        expect_close(got, want, 2e-2f);
    }
}

// A weight split by rows over the machine's devices (all rows on one device
// when there is one): chunks of 128 columns on several streams with more
// than one device, the results copied into the node's host memory.
TEST_F(CudaMulMat, SplitWeightMatchesTheCpu) {
    for (int64_t cols : { 1, 300 }) {
        SCOPED_TRACE(cols);
        struct ggml_tensor * w = random(GGML_TYPE_Q8_0, 512, 256);
        struct ggml_tensor * x = random(GGML_TYPE_F32, 512, cols);
        struct ggml_tensor * n = ggml_mul_mat(ctx, w, x);
        const std::vector<float> want = cpu(n);
        w->backend = GGML_BACKEND_GPU_SPLIT;
        ggml_cuda_transform_tensor(w->data, w);
        uploaded.push_back(w);
        expect_close(gpu(n), want, 2e-2f);
    }
}

// Batches of every type the quantized matrix-matrix kernels cover, with the
// setting that prefers them: 130 rows (the last tile checked) and 70 columns
// (the last tile of columns partly past them).
TEST_F(CudaMulMat, MatrixMatrixQuantizedOfEveryTypeMatchesTheCpu) {
    g_mul_mat_q = true;
    for (enum ggml_type type : { GGML_TYPE_Q4_0, GGML_TYPE_Q4_1, GGML_TYPE_Q5_0, GGML_TYPE_Q5_1, GGML_TYPE_Q8_0,
                                 GGML_TYPE_Q2_K, GGML_TYPE_Q3_K, GGML_TYPE_Q4_K, GGML_TYPE_Q5_K, GGML_TYPE_Q6_K }) {
        SCOPED_TRACE(ggml_type_name(type));
        struct ggml_tensor * w = random(type, 768, 130);
        struct ggml_tensor * x = random(GGML_TYPE_F32, 768, 70);
        struct ggml_tensor * n = ggml_mul_mat(ctx, w, x);
        const std::vector<float> want = cpu(n);
        upload(w);
        ASSERT_EQ(ggml_cuda_mul_mat_choose(w, x, n, ggml_cuda_mul_mat_min_cc(), g_mul_mat_q), GGML_CUDA_MUL_MAT_MMQ);
        expect_close(gpu(n), want, 2e-2f);
    }
    g_mul_mat_q = false;
}

// Activation rows routed to three Q4_0 experts by either id column: 40 rows
// from the host (gathered per expert; in column 0 expert 1 is chosen by
// none), and one row on the device.
TEST_F(CudaMulMat, ExpertRowsMatchTheCpu) {
    struct ggml_tensor * experts[3];
    for (auto & e : experts) {
        e = random(GGML_TYPE_Q4_0, 256, 96);
    }
    struct node_case {
        int rows, col;
        struct ggml_tensor * node;
        std::vector<float> want;
    };
    std::vector<node_case> cases;
    for (int rows : { 40, 1 }) {
        struct ggml_tensor * ids = ggml_new_tensor_2d(ctx, GGML_TYPE_I32, 2, rows);
        for (int r = 0; r < rows; ++r) {
            ((int32_t *) ids->data)[2 * r]     = (r * 7) % 3 == 1 ? 2 : 0;
            ((int32_t *) ids->data)[2 * r + 1] = (r + 1) % 3;
        }
        for (int col : { 0, 1 }) {
            struct ggml_tensor * n = ggml_mul_mat_id(ctx, experts, 3, ids, col, random(GGML_TYPE_F32, 256, rows));
            cases.push_back({ rows, col, n, cpu(n) });
        }
    }
    for (auto & e : experts) {
        upload(e);
    }
    for (node_case & c : cases) {
        SCOPED_TRACE(testing::Message() << c.rows << " rows, id column " << c.col);
        if (c.rows > 1) {
            expect_close(gpu(c.node), c.want, 2e-2f);
            continue;
        }
        upload(c.node->src[1]);
        upload(c.node);
        struct ggml_compute_params params = {};
        params.type = GGML_TASK_COMPUTE;
        ASSERT_TRUE(ggml_cuda_compute_forward(&params, c.node));
        std::vector<float> got(ggml_nelements(c.node));
        ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
        ASSERT_EQ(cudaMemcpy(got.data(), ((struct ggml_cuda_tensor_extra *) c.node->extra)->data_device[g_main_device],
                             got.size() * sizeof(float), cudaMemcpyDeviceToHost), cudaSuccess);
        expect_close(got, c.want, 2e-2f);
    }
}

// The single-column kernels of F16 caches, called directly (the path choice
// takes them only below 7.0): a permuted key view and a strided view, 4 cache
// heads against 8 query heads.
TEST_F(CudaMulMat, SingleColumnF16KernelsMatchTheCpu) {
    struct ggml_tensor * k   = random(GGML_TYPE_F16, 64, 4, 40);
    struct ggml_tensor * q   = random(GGML_TYPE_F32, 64, 8, 1);
    struct ggml_tensor * big = random(GGML_TYPE_F16, 128, 40, 4);
    struct ggml_tensor * q1  = random(GGML_TYPE_F32, 64, 1, 8);
    struct ggml_tensor * kp = ggml_permute(ctx, k, 0, 2, 1, 3);
    struct ggml_tensor * qp = ggml_permute(ctx, q, 0, 2, 1, 3);
    struct ggml_tensor * kv = ggml_view_3d(ctx, big, 64, 40, 4, big->nb[1], big->nb[2], 0);
    struct ggml_tensor * n_p021 = ggml_mul_mat(ctx, kp, qp);
    struct ggml_tensor * n_nc   = ggml_mul_mat(ctx, kv, q1);
    const std::vector<float> want_p021 = cpu(n_p021);
    const std::vector<float> want_nc   = cpu(n_nc);
    for (struct ggml_tensor * t : { k, q, big, q1, n_p021, n_nc }) {
        upload(t);
    }
    // the views read their sources' device memory
    for (std::pair<struct ggml_tensor *, struct ggml_tensor *> v : { std::make_pair(kp, k), std::make_pair(qp, q),
                                                                     std::make_pair(kv, big) }) {
        v.first->backend = GGML_BACKEND_GPU;
        v.first->extra   = v.second->extra;
    }
    ggml_cuda_mul_mat_vec_p021(kp, qp, n_p021);
    ggml_cuda_mul_mat_vec_nc(kv, q1, n_nc);
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    for (std::pair<struct ggml_tensor *, const std::vector<float> *> r : { std::make_pair(n_p021, &want_p021),
                                                                            std::make_pair(n_nc, &want_nc) }) {
        std::vector<float> got(ggml_nelements(r.first));
        ASSERT_EQ(cudaMemcpy(got.data(), ((struct ggml_cuda_tensor_extra *) r.first->extra)->data_device[g_main_device],
                             got.size() * sizeof(float), cudaMemcpyDeviceToHost), cudaSuccess);
        expect_close(got, *r.second, 2e-2f);
    }
}
