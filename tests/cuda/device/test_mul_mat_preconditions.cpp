// Preconditions of the matrix products, each a fatal assertion quoting its
// condition before any device work: these run on any host.

#include "matmul/matmul.cuh"

#include "death-tests.h"

#include <gtest/gtest.h>

namespace {

class CudaMulMatPreconditions : public testing::Test {
protected:
    void SetUp() override {
        qv_no_debugger();
        // The third field is no_alloc, so tensors get shapes and strides but a null data pointer.
        // A launcher that touched data before its check would crash without the quoted text, and
        // the death test would fail.
        struct ggml_init_params params = { 1 << 20, nullptr, true };
        ctx = ggml_init(params);
    }
    void TearDown() override { ggml_free(ctx); }

    struct ggml_tensor * t(enum ggml_type type, int64_t ne0, int64_t ne1, int64_t ne2 = 1, int64_t ne3 = 1,
                           enum ggml_backend_type backend = GGML_BACKEND_GPU) {
        struct ggml_tensor * r = ggml_new_tensor_4d(ctx, type, ne0, ne1, ne2, ne3);
        r->backend = backend;
        return r;
    }

    struct ggml_context * ctx = nullptr;
};

void dmmv(const struct ggml_tensor * src0, const struct ggml_tensor * src1) {
    // dst and the device pointers are null, so a precondition has to stop the call before one of
    // them is read. This wrapper and mmvq share one signature, which lets the case table below
    // hold either as launch.
    ggml_cuda_op_dequantize_mul_mat_vec(src0, src1, nullptr, nullptr, nullptr, nullptr, nullptr, 0, src0->ne[1], 1,
                                        512, nullptr);
}

void mmvq(const struct ggml_tensor * src0, const struct ggml_tensor * src1) {
    ggml_cuda_op_mul_mat_vec_q(src0, src1, nullptr, nullptr, nullptr, nullptr, nullptr, 0, src0->ne[1], 1, 512, nullptr);
}

} // namespace

TEST_F(CudaMulMatPreconditions, DriverRefusesShapesItCannotSplitOrBroadcast) {
    // One split weight matrix meets two activation matrices: ne02 is 1 and ne12 is 2, so 1 < 2
    // trips the check.
    struct ggml_tensor * w_split = t(GGML_TYPE_Q4_0, 256, 64, 1, 1, GGML_BACKEND_GPU_SPLIT);
    struct ggml_tensor * x2 = t(GGML_TYPE_F32, 256, 1, 2);
    struct ggml_tensor * d2 = t(GGML_TYPE_F32, 64, 1, 2);
    EXPECT_DEATH(ggml_cuda_op_mul_mat(w_split, x2, d2, ggml_cuda_op_mul_mat_vec_q, true), "!\\(split && ne02 < ne12\\)");

    // Only the fourth dimension disagrees, 2 against 3.
    struct ggml_tensor * w = t(GGML_TYPE_F16, 64, 8, 1, 2);
    struct ggml_tensor * x = t(GGML_TYPE_F32, 64, 4, 1, 3);
    EXPECT_DEATH(ggml_cuda_op_mul_mat(w, x, t(GGML_TYPE_F32, 8, 4, 1, 3), ggml_cuda_op_mul_mat_cublas, false),
                 "ne03 == ne13");

    // ne[2] is 2 and the type is F16, so both sides of the || are false.
    struct ggml_tensor * xh = t(GGML_TYPE_F16, 64, 4, 2);
    EXPECT_DEATH(ggml_cuda_op_mul_mat(t(GGML_TYPE_F16, 64, 8, 2), xh, t(GGML_TYPE_F32, 8, 4, 2),
                                      ggml_cuda_op_mul_mat_cublas, false),
                 "src1->type == GGML_TYPE_F32 \\|\\| \\(src1->ne\\[2\\] == 1 && src1->ne\\[3\\] == 1\\)");
    // 4 >= 3 holds but 4 % 3 is 1, so only the divisibility half fails.
    EXPECT_DEATH(ggml_cuda_op_mul_mat(t(GGML_TYPE_F16, 64, 8, 3), t(GGML_TYPE_F32, 64, 4, 4), t(GGML_TYPE_F32, 8, 4, 4),
                                      ggml_cuda_op_mul_mat_cublas, false),
                 "ne12 >= ne02 && ne12 % ne02 == 0");
}

TEST_F(CudaMulMatPreconditions, MatrixVectorKernelsRefuseWhatTheyCannotRead) {
    // A case changes one property of an otherwise ordinary call, so the message shows which check
    // fired. The two that expect a bare false use a weight type that the launcher has no kernel
    // for.
    const struct {
        const char * what;
        void (*launch)(const struct ggml_tensor *, const struct ggml_tensor *);
        enum ggml_type w_type;
        int64_t ncols, x_rows;
        enum ggml_type x_type;
        const char * message;
    } cases[] = {
        { "F16 activations", dmmv, GGML_TYPE_Q4_0, 256, 1, GGML_TYPE_F16, "src1->type == GGML_TYPE_F32" },
        { "F16 row of 48", dmmv, GGML_TYPE_F16, 48, 1, GGML_TYPE_F32, "ncols % GGML_CUDA_DMMV_X == 0" },
        { "IQ2_XXS", dmmv, GGML_TYPE_IQ2_XXS, 256, 1, GGML_TYPE_F32, "GGML_ASSERT.*false" },
        { "two activation rows", mmvq, GGML_TYPE_Q4_0, 256, 2, GGML_TYPE_F32, "ggml_nrows\\(src1\\) == 1" },
        { "F16 weights", mmvq, GGML_TYPE_F16, 256, 1, GGML_TYPE_F32, "GGML_ASSERT.*false" },
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.what);
        struct ggml_tensor * w = t(c.w_type, c.ncols, 8);
        struct ggml_tensor * x = t(c.x_type, c.ncols, c.x_rows);
        EXPECT_DEATH(c.launch(w, x), c.message);
    }
}

TEST_F(CudaMulMatPreconditions, BatchedProductTakesOnlyUntransposedWholeF16Matrices) {
    // k is F16 and in order, so transposing it is its only flaw: the strides nb[0] and nb[1] go
    // from 2 and 128 to 128 and 2. The second call keeps the layout and changes only the type.
    struct ggml_tensor * k = t(GGML_TYPE_F16, 64, 32, 4);
    struct ggml_tensor * q = t(GGML_TYPE_F32, 64, 8, 4);
    EXPECT_DEATH(ggml_cuda_mul_mat_mat_batched_cublas(ggml_transpose(ctx, k), q, nullptr), "!ggml_is_transposed\\(src0\\)");
    EXPECT_DEATH(ggml_cuda_mul_mat_mat_batched_cublas(t(GGML_TYPE_F32, 64, 32, 4), q, nullptr),
                 "src0->type == GGML_TYPE_F16");
}

TEST_F(CudaMulMatPreconditions, MatrixMatrixKernelsNeedWholeQ8_1Blocks) {
    // the weight's type is not looked at before the row length
    struct ggml_tensor * w = t(GGML_TYPE_F32, 100, 64);
    // 100 values fill three Q8_1 blocks of 32 and leave 4 over.
    struct ggml_tensor * x = t(GGML_TYPE_F32, 100, 48);
    EXPECT_DEATH(ggml_cuda_op_mul_mat_q(w, x, t(GGML_TYPE_F32, 64, 48), nullptr, nullptr, nullptr, nullptr, 0, 64, 48,
                                        512, nullptr),
                 "ne10 % QK8_1 == 0");
}

TEST_F(CudaMulMatPreconditions, SingleColumnF16KernelsRefuseOtherLayoutsAndTypes) {
    struct ggml_tensor * k  = t(GGML_TYPE_F16, 64, 4, 40);
    // Swapping dimensions 1 and 2 turns strides 128 and 512 into 512 and 128, which is what counts
    // as permuted. The p021 call gets the plain k beside a permuted qp, so only its src0 half
    // fails; the nc calls then fail on type alone and on layout alone.
    struct ggml_tensor * kp = ggml_permute(ctx, k, 0, 2, 1, 3);
    struct ggml_tensor * qp = ggml_permute(ctx, t(GGML_TYPE_F32, 64, 8, 1), 0, 2, 1, 3);
    struct ggml_tensor * d  = t(GGML_TYPE_F32, 40, 1, 8);
    EXPECT_DEATH(ggml_cuda_mul_mat_vec_p021(k, qp, d), "ggml_is_permuted\\(src0\\) && ggml_is_permuted\\(src1\\)");
    struct ggml_tensor * f32 = t(GGML_TYPE_F32, 64, 40, 4);
    struct ggml_tensor * q1  = t(GGML_TYPE_F32, 64, 1, 8);
    EXPECT_DEATH(ggml_cuda_mul_mat_vec_nc(f32, q1, d), "src0->type == GGML_TYPE_F16");
    EXPECT_DEATH(ggml_cuda_mul_mat_vec_nc(kp, q1, d), "!ggml_is_permuted\\(src0\\)");
}

// An expert id outside 0 .. n_as − 1 is fatal, for one activation row and for
// several, before any device work.
TEST_F(CudaMulMatPreconditions, ExpertIdsOutOfRangeAreFatal) {
    struct ggml_tensor * experts[2] = { t(GGML_TYPE_Q4_0, 256, 64), t(GGML_TYPE_Q4_0, 256, 64) };
    for (int rows : { 1, 5 }) {
        SCOPED_TRACE(rows);
        std::vector<int32_t> id_values(rows, 1);
        // There are two experts, so with one row the id 2 is just past the end. With five rows the
        // ids are 1, 1, 1, 1, -1: the bad one comes last, so a check of the first row alone would
        // miss it.
        id_values[rows - 1] = rows == 1 ? 2 : -1;
        struct ggml_tensor * ids = t(GGML_TYPE_I32, 1, rows, 1, 1, GGML_BACKEND_CPU);
        // The context allocates no data, so the ids are lent from the vector, which has to outlive
        // the call below.
        ids->data = id_values.data();
        struct ggml_tensor * x = t(GGML_TYPE_F32, 256, rows);
        struct ggml_tensor * n = ggml_mul_mat_id(ctx, experts, 2, ids, 0, x);
        n->backend = GGML_BACKEND_GPU;
        EXPECT_DEATH(ggml_cuda_mul_mat_id(ids, x, n), "row_id >= 0 && row_id < n_as");
    }
}
