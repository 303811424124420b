// Per-node dispatch of the CUDA backend: the handler table, the claim of the
// nodes the CPU executor offers, the peer-access switch and the
// single-device operation driver with its row-range copy.

#include "cuda-common.cuh"
#include "ops/ops.cuh"
#include "matmul/matmul.cuh"

static void ggml_cuda_nop(const struct ggml_tensor * src0, const struct ggml_tensor * src1, struct ggml_tensor * dst) {
    (void) src0;
    (void) src1;
    (void) dst;
}

// Ops whose handler is missing here are declined and run on the CPU.
static constexpr struct ggml_cuda_handler_table ggml_cuda_make_handlers(void) {
    struct ggml_cuda_handler_table t = {};
    t.op[GGML_OP_NONE]      = ggml_cuda_nop;
    t.op[GGML_OP_RESHAPE]   = ggml_cuda_nop;
    t.op[GGML_OP_VIEW]      = ggml_cuda_nop;
    t.op[GGML_OP_PERMUTE]   = ggml_cuda_nop;
    t.op[GGML_OP_TRANSPOSE] = ggml_cuda_nop;

    t.op[GGML_OP_MUL_MAT]       = ggml_cuda_mul_mat;
    t.op[GGML_OP_MUL_MAT_ID]    = ggml_cuda_mul_mat_id;
    t.op[GGML_OP_DUP]           = ggml_cuda_dup;
    t.op[GGML_OP_CONT]          = ggml_cuda_dup;
    t.op[GGML_OP_CPY]           = ggml_cuda_cpy;
    t.op[GGML_OP_GET_ROWS]      = ggml_cuda_get_rows;
    t.op[GGML_OP_ACC]           = ggml_cuda_acc;
    t.op[GGML_OP_ALIBI]         = ggml_cuda_alibi;
    t.op[GGML_OP_ROPE]          = ggml_cuda_rope;
    t.op[GGML_OP_ADD]           = ggml_cuda_add;
    t.op[GGML_OP_MUL]           = ggml_cuda_mul;
    t.op[GGML_OP_DIV]           = ggml_cuda_div;
    t.op[GGML_OP_REPEAT]        = ggml_cuda_repeat;
    t.op[GGML_OP_NORM]          = ggml_cuda_norm;
    t.op[GGML_OP_RMS_NORM]      = ggml_cuda_rms_norm;
    t.op[GGML_OP_GROUP_NORM]    = ggml_cuda_group_norm;
    t.op[GGML_OP_SQR]           = ggml_cuda_sqr;
    t.op[GGML_OP_SCALE]         = ggml_cuda_scale;
    t.op[GGML_OP_CLAMP]         = ggml_cuda_clamp;
    t.op[GGML_OP_LEAKY_RELU]    = ggml_cuda_leaky_relu;
    t.op[GGML_OP_SOFT_MAX]      = ggml_cuda_soft_max;
    t.op[GGML_OP_IM2COL]        = ggml_cuda_im2col;
    t.op[GGML_OP_PAD]           = ggml_cuda_pad;
    t.op[GGML_OP_UPSCALE]       = ggml_cuda_upscale;
    t.op[GGML_OP_CONCAT]        = ggml_cuda_concat;
    t.op[GGML_OP_SUM_ROWS]      = ggml_cuda_sum_rows;
    t.op[GGML_OP_DIAG_MASK_INF] = ggml_cuda_diag_mask_inf;
    t.op[GGML_OP_ARGSORT]       = ggml_cuda_argsort;

    t.unary[GGML_UNARY_OP_TANH]       = ggml_cuda_tanh;
    t.unary[GGML_UNARY_OP_RELU]       = ggml_cuda_relu;
    t.unary[GGML_UNARY_OP_GELU]       = ggml_cuda_gelu;
    t.unary[GGML_UNARY_OP_GELU_QUICK] = ggml_cuda_gelu_quick;
    t.unary[GGML_UNARY_OP_SILU]       = ggml_cuda_silu;
    return t;
}

const struct ggml_cuda_handler_table ggml_cuda_handlers = ggml_cuda_make_handlers();

// ---------------------------------------------------------------------------
// Node claim

bool ggml_cuda_compute_forward(struct ggml_compute_params * params, struct ggml_tensor * tensor) {
    if (!g_cublas_loaded) {
        return false;
    }
    const ggml_cuda_func_t func = ggml_cuda_claim(&ggml_cuda_handlers, tensor);
    if (func == nullptr) {
        return false;
    }
    // a claimed node runs once: on thread 0, in the COMPUTE phase
    if (params->ith != 0 || params->type == GGML_TASK_INIT || params->type == GGML_TASK_FINALIZE) {
        return true;
    }
    // switched here only, by the one thread that then uses the devices
    if (tensor->src[0] != nullptr && tensor->src[0]->backend == GGML_BACKEND_GPU_SPLIT) {
        GGML_ASSERT(tensor->src[1] != nullptr);
        ggml_cuda_set_peer_access(tensor->src[1]->ne[1]);
    }
    func(tensor->src[0], tensor->src[1], tensor);
    return true;
}

// ---------------------------------------------------------------------------
// Peer access

static bool g_peer_access_enabled = false;

void ggml_cuda_set_peer_access(const int n_tokens) {
    const bool enable_peer_access = n_tokens <= 128;
    if (g_peer_access_enabled == enable_peer_access) {
        return;
    }
    for (int id = 0; id < g_device_count; ++id) {
        ggml_cuda_set_device(id);
        CUDA_CHECK(cudaDeviceSynchronize());
    }
    for (int id = 0; id < g_device_count; ++id) {
        ggml_cuda_set_device(id);
        for (int id_other = 0; id_other < g_device_count; ++id_other) {
            if (id == id_other || (id != g_main_device && id_other != g_main_device)) {
                continue;
            }
            int can_access_peer;
            CUDA_CHECK_TEXT(cudaDeviceCanAccessPeer(&can_access_peer, g_cuda_ordinal[id], g_cuda_ordinal[id_other]),
                            "cudaDeviceCanAccessPeer(&can_access_peer, id, id_other)", __func__);
            if (!can_access_peer) {
                continue;
            }
            if (enable_peer_access) {
                CUDA_CHECK_TEXT(cudaDeviceEnablePeerAccess(g_cuda_ordinal[id_other], 0),
                                "cudaDeviceEnablePeerAccess(id_other, 0)", __func__);
            } else {
                CUDA_CHECK_TEXT(cudaDeviceDisablePeerAccess(g_cuda_ordinal[id_other]),
                                "cudaDeviceDisablePeerAccess(id_other)", __func__);
            }
        }
    }
    g_peer_access_enabled = enable_peer_access;
}

// ---------------------------------------------------------------------------
// Single-device driver

cudaError_t ggml_cuda_cpy_tensor_2d(void * dst, const struct ggml_tensor * src, int64_t i3, int64_t i2,
                                    int64_t i1_low, int64_t i1_high, cudaStream_t stream) {
    cudaMemcpyKind kind;
    const char * src_ptr;
    if (src->backend == GGML_BACKEND_CPU) {
        kind    = cudaMemcpyHostToDevice;
        src_ptr = (const char *) src->data;
    } else if (src->backend == GGML_BACKEND_GPU || src->backend == GGML_BACKEND_GPU_SPLIT) {
        GGML_ASSERT(src->backend != GGML_BACKEND_GPU_SPLIT || (i1_low == 0 && i1_high == src->ne[1]));
        kind = cudaMemcpyDeviceToDevice;
        const struct ggml_cuda_tensor_extra * extra = (const struct ggml_cuda_tensor_extra *) src->extra;
        int id;
        CUDA_CHECK(cudaGetDevice(&id));
        id = ggml_cuda_device_of_ordinal(id);
        GGML_ASSERT(id >= 0);
        src_ptr = (const char *) extra->data_device[id];
    } else {
        GGML_ASSERT(false);
    }
    char * dst_ptr = (char *) dst;

    const int64_t ne0 = src->ne[0];
    const size_t  nb0 = src->nb[0];
    const size_t  nb1 = src->nb[1];
    const size_t  nb2 = src->nb[2];
    const size_t  nb3 = src->nb[3];
    const size_t  ts  = ggml_type_size(src->type);
    const int64_t bs  = ggml_blck_size(src->type);
    const size_t  row_bytes = ts * ne0 / bs;
    const int64_t i1_diff   = i1_high - i1_low;

    const char * x = src_ptr + i1_low * nb1 + i2 * nb2 + i3 * nb3;
    if (nb0 == ts && nb1 == row_bytes) {
        return cudaMemcpyAsync(dst_ptr, x, i1_diff * nb1, kind, stream);
    }
    if (nb0 == ts) {
        return cudaMemcpy2DAsync(dst_ptr, row_bytes, x, nb1, row_bytes, i1_diff, kind, stream);
    }
    for (int64_t i1 = 0; i1 < i1_diff; ++i1) {
        const void * rx = (const void *) (x + i1 * nb1);
        void * rd = (void *) (dst_ptr + i1 * row_bytes);
        // element by element through the strides
        const cudaError_t r = cudaMemcpy2DAsync(rd, ts / bs, rx, nb0, ts / bs, ne0, kind, stream);
        if (r != cudaSuccess) {
            return r;
        }
    }
    return cudaSuccess;
}

void ggml_cuda_op_flatten(const struct ggml_tensor * src0, const struct ggml_tensor * src1, struct ggml_tensor * dst,
                          ggml_cuda_op_flatten_t op) {
    const int64_t nrows0   = ggml_nrows(src0);
    const bool    use_src1 = src1 != nullptr;
    const int64_t nrows1   = use_src1 ? ggml_nrows(src1) : 1;

    GGML_ASSERT(!use_src1 || src1->backend != GGML_BACKEND_GPU_SPLIT);
    GGML_ASSERT(dst->backend != GGML_BACKEND_GPU_SPLIT);

    const struct ggml_cuda_tensor_extra * src0_extra = (const struct ggml_cuda_tensor_extra *) src0->extra;
    const struct ggml_cuda_tensor_extra * src1_extra = use_src1 ? (const struct ggml_cuda_tensor_extra *) src1->extra : nullptr;
    const struct ggml_cuda_tensor_extra * dst_extra  = (const struct ggml_cuda_tensor_extra *) dst->extra;

    const bool src0_on_device = src0->backend == GGML_BACKEND_GPU || src0->backend == GGML_BACKEND_GPU_SPLIT;
    const bool src1_on_device = use_src1 && src1->backend == GGML_BACKEND_GPU;
    const bool dst_on_device  = dst->backend == GGML_BACKEND_GPU;

    ggml_cuda_set_device(g_main_device);
    cudaStream_t main_stream = g_cudaStreams[g_main_device][0];

    // released in reverse order of allocation as the scope ends
    ggml_cuda_pool_holder<float> src0_f;
    ggml_cuda_pool_holder<float> src1_f;
    ggml_cuda_pool_holder<float> dst_f;

    float * src0_ddf = nullptr;
    float * src1_ddf = nullptr;
    float * dst_ddf  = nullptr;

    if (src0_on_device) {
        src0_ddf = (float *) src0_extra->data_device[g_main_device];
    } else {
        src0_ddf = src0_f.alloc(ggml_nelements(src0));
        CUDA_CHECK(ggml_cuda_cpy_tensor_2d(src0_ddf, src0, 0, 0, 0, nrows0, main_stream));
    }
    if (use_src1) {
        if (src1_on_device) {
            src1_ddf = (float *) src1_extra->data_device[g_main_device];
        } else {
            src1_ddf = src1_f.alloc(ggml_nelements(src1));
            CUDA_CHECK(ggml_cuda_cpy_tensor_2d(src1_ddf, src1, 0, 0, 0, nrows1, main_stream));
        }
    }
    if (dst_on_device) {
        dst_ddf = (float *) dst_extra->data_device[g_main_device];
    } else {
        dst_ddf = dst_f.alloc(ggml_nelements(dst));
    }

    op(src0, src1, dst, src0_ddf, src1_ddf, dst_ddf, main_stream);
    CUDA_CHECK(cudaGetLastError());

    if (!dst_on_device) {
        CUDA_CHECK(cudaMemcpyAsync(dst->data, dst_ddf, ggml_nbytes(dst), cudaMemcpyDeviceToHost, main_stream));
    }
    if (dst->backend == GGML_BACKEND_CPU) {
        // the host reads the result before the executor moves on
        CUDA_CHECK(cudaDeviceSynchronize());
    }
}
