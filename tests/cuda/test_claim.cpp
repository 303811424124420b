// Which nodes the CUDA backend takes from the CPU executor, and which it says
// it supports; the decisions run without a GPU with the backend marked on.

#include "ggml-cuda-impl.h"

#include <gtest/gtest.h>

namespace {

// Checks the backend's decisions on single nodes: whether it claims one from the CPU executor,
// whether a host product is worth taking, and whether it supports an op. The fixture switches the
// backend on through the global g_cublas_loaded and gives each test its own handler table, filled
// with this empty function, because the decisions only need an entry that is not null. Tests build
// nodes without data, set backends, types or table entries on them, and ask again. The last tests
// turn to the backend's real table, and skip that part when it has no view handler.
void handler(const struct ggml_tensor *, const struct ggml_tensor *, struct ggml_tensor *) {}

// Every op has a handler; of the unary kinds only those the backend knows.
struct ggml_cuda_handler_table full_table() {
    // Zeroed first, so a unary kind not listed below keeps a null handler and counts as unknown.
    struct ggml_cuda_handler_table t = {};
    for (auto & h : t.op) {
        h = handler;
    }
    for (ggml_unary_op k : { GGML_UNARY_OP_TANH, GGML_UNARY_OP_RELU, GGML_UNARY_OP_GELU, GGML_UNARY_OP_GELU_QUICK,
                             GGML_UNARY_OP_SILU }) {
        t.unary[k] = handler;
    }
    return t;
}

class CudaClaim : public testing::Test {
protected:
    void SetUp() override {
        // The last field is no_alloc: tensors get shapes, strides and sources but no data, so 4
        // MiB is enough and no node here can really be computed.
        struct ggml_init_params params = { 1 << 22, nullptr, true };
        ctx = ggml_init(params);
        g_cublas_loaded = true;
    }
    void TearDown() override {
        // The flag is global and outlives the fixture, so it is put back for whatever test runs
        // next. A test may also clear it itself, since SetUp sets it again.
        g_cublas_loaded = false;
        ggml_free(ctx);
    }
    struct ggml_tensor * mat(ggml_type type, int64_t ne0, int64_t ne1, int64_t ne3 = 1) {
        return ggml_new_tensor_4d(ctx, type, ne0, ne1, 1, ne3);
    }
    // The table entry itself does not matter, only that the claim returned one.
    bool claimed(const struct ggml_tensor * t) { return ggml_cuda_claim(&table, t) != nullptr; }

    struct ggml_context * ctx = nullptr;
    // A member, and gtest builds a new fixture for each test, so a test can null an entry without
    // touching the others.
    struct ggml_cuda_handler_table table = full_table();
};

} // namespace

TEST_F(CudaClaim, HostProductsAreTakenOnlyWhenWorthIt) {
    struct ggml_tensor * w = mat(GGML_TYPE_F32, 64, 64);
    // New tensors are on the CPU backend, so size and type alone decide here: src1 is 64 by 64 and
    // so is the result.
    EXPECT_TRUE(claimed(ggml_mul_mat(ctx, w, mat(GGML_TYPE_F32, 64, 64))));
    EXPECT_TRUE(claimed(ggml_mul_mat(ctx, mat(GGML_TYPE_Q4_0, 64, 64), mat(GGML_TYPE_F32, 64, 64))));
    // src1's first extent below 32
    struct ggml_tensor * w16 = mat(GGML_TYPE_F32, 16, 64);
    // The result is still 64 by 64, so only src1's first extent of 16 can cause the refusal.
    EXPECT_FALSE(claimed(ggml_mul_mat(ctx, w16, mat(GGML_TYPE_F32, 16, 64))));
    // the result's second extent below 32
    EXPECT_FALSE(claimed(ggml_mul_mat(ctx, w, mat(GGML_TYPE_F32, 64, 8))));
    // element-wise work on host tensors stays on the CPU
    EXPECT_FALSE(claimed(ggml_add(ctx, w, w)));
}

TEST_F(CudaClaim, WhereTheOperandsLiveDecides) {
    struct ggml_tensor * a = mat(GGML_TYPE_F32, 8, 8);
    struct ggml_tensor * b = mat(GGML_TYPE_F32, 8, 8);
    struct ggml_tensor * add = ggml_add(ctx, a, b);
    const struct {
        ggml_backend_type node, src0, src1;
        bool claimed;
    } cases[] = {
        { GGML_BACKEND_GPU, GGML_BACKEND_CPU, GGML_BACKEND_CPU, true },
        { GGML_BACKEND_CPU, GGML_BACKEND_GPU, GGML_BACKEND_CPU, true },
        { GGML_BACKEND_CPU, GGML_BACKEND_GPU_SPLIT, GGML_BACKEND_CPU, true },
        { GGML_BACKEND_CPU, GGML_BACKEND_CPU, GGML_BACKEND_GPU, true },
        // a split node or a split second source does not count
        { GGML_BACKEND_GPU_SPLIT, GGML_BACKEND_CPU, GGML_BACKEND_CPU, false },
        { GGML_BACKEND_CPU, GGML_BACKEND_CPU, GGML_BACKEND_GPU_SPLIT, false },
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(testing::Message() << c.node << " " << c.src0 << " " << c.src1);
        // One node serves all the cases, so each case sets all three backends and nothing carries
        // over from the case before.
        add->backend = c.node;
        a->backend  = c.src0;
        b->backend  = c.src1;
        EXPECT_EQ(claimed(add), c.claimed);
    }
}

TEST_F(CudaClaim, RefusalsOfShapeKindAndMissingHandler) {
    // products over different fourth extents, even with the weight on the GPU
    struct ggml_tensor * w = mat(GGML_TYPE_F32, 64, 64, 2);
    w->backend = GGML_BACKEND_GPU;
    // Built with equal fourth extents because ggml_mul_mat asserts that the shapes fit. The source
    // is swapped afterwards to get 2 against 1, a node the builder would not make.
    struct ggml_tensor * mm = ggml_mul_mat(ctx, w, mat(GGML_TYPE_F32, 64, 64, 2));
    EXPECT_TRUE(claimed(mm));
    mm->src[1] = mat(GGML_TYPE_F32, 64, 64, 1);
    EXPECT_FALSE(claimed(mm));

    // unary kinds without a handler
    struct ggml_tensor * x = mat(GGML_TYPE_F32, 8, 8);
    x->backend = GGML_BACKEND_GPU;
    // x is on the GPU, which would be enough for a claim, so the missing handler is what refuses
    // abs; silu on the same tensor is taken.
    EXPECT_FALSE(claimed(ggml_abs(ctx, x)));
    EXPECT_TRUE(claimed(ggml_silu(ctx, x)));

    // an op without a handler
    table.op[GGML_OP_SCALE] = nullptr;
    EXPECT_FALSE(claimed(ggml_scale(ctx, x, 2.0f)));

    // with the backend off nothing is taken
    g_cublas_loaded = false;
    EXPECT_FALSE(claimed(ggml_silu(ctx, x)));
    // 64 by 64 float operands are claimed while the backend is on, so only the flag explains this
    // refusal.
    EXPECT_FALSE(claimed(ggml_mul_mat(ctx, mat(GGML_TYPE_F32, 64, 64), mat(GGML_TYPE_F32, 64, 64))));
}

TEST_F(CudaClaim, HostProductWorthTest) {
    // All extents are 64, large enough in each case, so the types alone decide. Only the type
    // fields change from case to case; there is no data to convert.
    struct ggml_tensor * src1 = mat(GGML_TYPE_F32, 64, 64);
    struct ggml_tensor * dst  = mat(GGML_TYPE_F32, 64, 64);
    const struct {
        ggml_type src0, src1, dst;
        bool worth;
    } cases[] = {
        { GGML_TYPE_F32, GGML_TYPE_F32, GGML_TYPE_F32, true },   { GGML_TYPE_F16, GGML_TYPE_F32, GGML_TYPE_F32, true },
        { GGML_TYPE_Q5_1, GGML_TYPE_F32, GGML_TYPE_F32, true },  { GGML_TYPE_I32, GGML_TYPE_F32, GGML_TYPE_F32, false },
        { GGML_TYPE_F32, GGML_TYPE_F16, GGML_TYPE_F32, false },  { GGML_TYPE_F32, GGML_TYPE_F32, GGML_TYPE_F16, false },
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(testing::Message() << c.src0 << " " << c.src1 << " " << c.dst);
        struct ggml_tensor * s0 = mat(c.src0, 64, 64);
        src1->type = c.src1;
        dst->type  = c.dst;
        EXPECT_EQ(ggml_cuda_can_mul_mat(s0, src1, dst), c.worth);
    }
    g_cublas_loaded = false;
    // The last case left dst as F16, which is refused by itself. With float types restored, only
    // the cleared flag can refuse.
    src1->type = dst->type = GGML_TYPE_F32;
    EXPECT_FALSE(ggml_cuda_can_mul_mat(mat(GGML_TYPE_F32, 64, 64), src1, dst));
}

// A claimed node runs once, on thread 0 in COMPUTE; every other call only
// reports it done. The view ops need no device work, so this runs anywhere
// the backend has its handlers.
TEST_F(CudaClaim, AClaimedNodeIsDoneOnEveryThreadAndPhase) {
    // The null test comes first because the calls below go through the backend's own table, not
    // the fixture's stubs.
    if (ggml_cuda_handlers.op[GGML_OP_VIEW] == nullptr) {
        GTEST_SKIP() << "built without the CUDA backend";
    }
    struct ggml_tensor * x = mat(GGML_TYPE_F32, 8, 8);
    x->backend = GGML_BACKEND_GPU;
    // The view stays on the CPU backend and is claimed through its source x, which is on the GPU.
    struct ggml_tensor * v = ggml_view_1d(ctx, x, 4, 0);
    // Four threads times three phases make twelve calls, and each must return true; a false would
    // leave the node to the CPU executor.
    for (int ith = 0; ith < 4; ++ith) {
        for (ggml_task_type phase : { GGML_TASK_INIT, GGML_TASK_COMPUTE, GGML_TASK_FINALIZE }) {
            struct ggml_compute_params params = {};
            params.type = phase;
            params.ith  = ith;
            params.nth  = 4;
            EXPECT_TRUE(ggml_cuda_compute_forward(&params, v)) << ith << " " << phase;
        }
    }
    g_cublas_loaded = false;
    struct ggml_compute_params params = {};
    params.type = GGML_TASK_COMPUTE;
    // The same node in COMPUTE on thread 0 is now declined, so the CPU executor would have to run
    // it.
    EXPECT_FALSE(ggml_cuda_compute_forward(&params, v));
}

TEST_F(CudaClaim, SupportedOpsFollowTypeRulesAndHandlers) {
    // Rows of 32 values fit the 32-value blocks of Q8_0; the Q4_K case below uses 256 because its
    // blocks hold 256 values.
    struct ggml_tensor * f32 = mat(GGML_TYPE_F32, 32, 4);
    struct ggml_tensor * f16 = mat(GGML_TYPE_F16, 32, 4);
    struct ggml_tensor * i32 = mat(GGML_TYPE_I32, 32, 4);
    struct ggml_tensor * i8  = mat(GGML_TYPE_I8, 32, 4);
    struct ggml_tensor * rows = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, 2);
    const struct {
        const char * what;
        struct ggml_tensor * node;
        bool supported;
    } cases[] = {
        { "cpy f16 to f32", ggml_cpy(ctx, f16, f32), false },
        { "cpy f32 to q8_0", ggml_cpy(ctx, f32, mat(GGML_TYPE_Q8_0, 32, 4)), true },
        { "cpy f16 to f16", ggml_cpy(ctx, f16, mat(GGML_TYPE_F16, 32, 4)), true },
        { "get_rows q4_k", ggml_get_rows(ctx, mat(GGML_TYPE_Q4_K, 256, 4), rows), false },
        { "get_rows q8_0", ggml_get_rows(ctx, mat(GGML_TYPE_Q8_0, 32, 4), rows), true },
        { "dup i32", ggml_dup(ctx, i32), false },
        { "dup i8", ggml_dup(ctx, i8), true },
        { "cont of a transposed i8", ggml_cont(ctx, ggml_transpose(ctx, i8)), false },
        { "cont of a transposed f32", ggml_cont(ctx, ggml_transpose(ctx, f32)), true },
        { "unary abs", ggml_abs(ctx, f32), false },
        { "unary gelu", ggml_gelu(ctx, f32), true },
        { "mul_mat", ggml_mul_mat(ctx, f32, mat(GGML_TYPE_F32, 32, 4)), true },
        { "sub", ggml_sub(ctx, f32, f32), false },
        { "soft_max", ggml_soft_max(ctx, f32), true },
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(ggml_cuda_op_types_supported(c.node), c.supported);
        // The stub table has a handler for each op, so both questions must give the same answer
        // here; the handler's part is tested separately below.
        EXPECT_EQ(ggml_cuda_supports_op(&table, c.node), c.supported);
    }
    // supported types are not enough: a handler has to compute it
    struct ggml_tensor * sm = ggml_soft_max(ctx, f32);
    // Only the table changes: the node is of the same kind as the soft_max case that passed above.
    table.op[GGML_OP_SOFT_MAX] = nullptr;
    EXPECT_FALSE(ggml_cuda_supports_op(&table, sm));
    // the backend's own table answers for the view ops it has
    if (ggml_cuda_handlers.op[GGML_OP_VIEW] != nullptr) {
        EXPECT_TRUE(ggml_cuda_supports_op(&ggml_cuda_handlers, ggml_view_1d(ctx, f32, 4, 0)));
        // and for expert products
        struct ggml_tensor * experts[2] = { mat(GGML_TYPE_Q4_0, 32, 8), mat(GGML_TYPE_Q4_0, 32, 8) };
        // One expert index for each of the 4 rows of the product's float operand; each of the two
        // experts is 32 by 8.
        struct ggml_tensor * ids = mat(GGML_TYPE_I32, 1, 4);
        EXPECT_TRUE(ggml_cuda_supports_op(&ggml_cuda_handlers,
                                          ggml_mul_mat_id(ctx, experts, 2, ids, 0, mat(GGML_TYPE_F32, 32, 4))));
    }
}

TEST_F(CudaClaim, BackendTableComputesEveryNonMatrixOpOfTheModelGraphs) {
    if (ggml_cuda_handlers.op[GGML_OP_VIEW] == nullptr) {
        GTEST_SKIP() << "built without the CUDA backend";
    }
    struct ggml_tensor * x = mat(GGML_TYPE_F32, 64, 4);
    struct ggml_tensor * row = mat(GGML_TYPE_F32, 64, 1);
    struct ggml_tensor * pos = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, 1);
    struct ggml_tensor * ids = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, 2);
    // The third extent of 1 matches the single position that rope takes and the single head given
    // to alibi.
    struct ggml_tensor * x3 = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, 64, 2, 1);
    // The kernel's third extent equals the image's, 2 channels each, as the two-dimensional im2col
    // requires.
    struct ggml_tensor * kernel = ggml_new_tensor_3d(ctx, GGML_TYPE_F16, 3, 3, 2);
    struct ggml_tensor * image = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, 8, 8, 2);
    struct ggml_tensor * nodes[] = {
        ggml_add(ctx, x, row), ggml_mul(ctx, x, row), ggml_div(ctx, x, row), ggml_repeat(ctx, row, x),
        ggml_rms_norm(ctx, x, 1e-5f), ggml_norm(ctx, x, 1e-5f), ggml_group_norm(ctx, x3, 2),
        ggml_silu(ctx, x), ggml_gelu(ctx, x), ggml_gelu_quick(ctx, x), ggml_relu(ctx, x), ggml_tanh(ctx, x),
        ggml_sqr(ctx, x), ggml_scale(ctx, x, 0.5f), ggml_clamp(ctx, x, -1.0f, 1.0f), ggml_leaky_relu(ctx, x, 0.1f, false),
        ggml_soft_max_ext(ctx, x, row, 0.125f), ggml_diag_mask_inf(ctx, x, 0),
        ggml_rope_custom(ctx, x3, pos, 64, 0, 0, 0, 10000.0f, 1.0f, 0.0f, 1.0f, 32.0f, 1.0f),
        ggml_cpy(ctx, x, mat(GGML_TYPE_F16, 64, 4)), ggml_cont(ctx, ggml_transpose(ctx, x)),
        ggml_get_rows(ctx, mat(GGML_TYPE_Q4_0, 64, 4), ids), ggml_acc(ctx, x, row, x->nb[1], x->nb[2], x->nb[3], 0),
        ggml_alibi(ctx, x3, 0, 1, 8.0f), ggml_sum_rows(ctx, x), ggml_argsort(ctx, x, GGML_SORT_ASC),
        ggml_im2col(ctx, kernel, image, 1, 1, 0, 0, 1, 1, true), ggml_pad(ctx, x, 1, 1, 0, 0),
        ggml_upscale(ctx, x3, 2), ggml_concat(ctx, x3, x3),
    };
    for (struct ggml_tensor * n : nodes) {
        // Names the op, or the unary kind, of the node that failed, since the loop shares one
        // expectation.
        SCOPED_TRACE(ggml_op_desc(n));
        EXPECT_TRUE(ggml_cuda_supports_op(&ggml_cuda_handlers, n));
    }
}
