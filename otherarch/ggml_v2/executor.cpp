// The graph executor: task counts and the work buffer, and the computation of
// a graph on the threads of one call (task-pool.h), through which the calling
// thread shares each multi-task node's COMPUTE phase with the workers. No
// kernel of this library works in FINALIZE, which therefore runs on the
// caller alone.

#include "ggml_v2-compute.h"
#include "ggml_v2-cuda.h"
#include "task-pool.h"

#include <atomic>

namespace {

thread_local std::atomic<int> * g_piece_counter = NULL;

// The COMPUTE phase of one node, shared out by the task pool.
struct ggml_v2_hand_out {
    struct ggml_v2_compute_params params;
    struct ggml_v2_tensor *       node;
    std::atomic<int> *            pieces; // ggml_v2_compute_piece_counter of the call
};

bool ggml_v2_run_task(void * arg, int ith) {
    const struct ggml_v2_hand_out * h = (const struct ggml_v2_hand_out *) arg;
    struct ggml_v2_compute_params params = h->params;
    params.ith = ith;
    g_piece_counter = h->pieces;
    ggml_v2_compute_forward(&params, h->node);
    return h->node->op == GGML_V2_OP_MUL_MAT;
}

} // namespace

std::atomic<int> * ggml_v2_compute_piece_counter(void) {
    return g_piece_counter;
}

// ---------------------------------------------------------------------------
// Plan

size_t ggml_v2_graph_plan_node(const struct ggml_v2_tensor * node, int n_threads, int * n_tasks) {
    const size_t n = (size_t) n_threads;
    const struct ggml_v2_tensor * src0 = node->src0;
    const struct ggml_v2_tensor * src1 = node->src1;

    size_t cur = 0;

    switch (node->op) {
        case GGML_V2_OP_CPY:
        case GGML_V2_OP_DUP:
            *n_tasks = n_threads;
            if (ggml_v2_is_quantized(node->type)) {
                cur = sizeof(float)*node->ne[0]*n;
            }
            break;
        case GGML_V2_OP_ADD:
        case GGML_V2_OP_ADD1:
            *n_tasks = n_threads;
            if (ggml_v2_is_quantized(src0->type)) {
                cur = sizeof(float)*src0->ne[0]*n;
            }
            break;
        case GGML_V2_OP_ACC:
            *n_tasks = n_threads;
            if (ggml_v2_is_quantized(src0->type)) {
                cur = sizeof(float)*src1->ne[0]*n;
            }
            break;
        case GGML_V2_OP_MUL:
        case GGML_V2_OP_GELU:
        case GGML_V2_OP_SILU:
        case GGML_V2_OP_SILU_BACK:
        case GGML_V2_OP_NORM:
        case GGML_V2_OP_RMS_NORM:
        case GGML_V2_OP_RMS_NORM_BACK:
        case GGML_V2_OP_SCALE:
        case GGML_V2_OP_DIAG_MASK_INF:
        case GGML_V2_OP_SOFT_MAX:
        case GGML_V2_OP_ROPE:
        case GGML_V2_OP_ROPE_BACK:
            *n_tasks = n_threads;
            break;
        case GGML_V2_OP_MUL_MAT:
            *n_tasks = n_threads;
            if (ggml_v2_cuda_can_mul_mat(src0, src1, (struct ggml_v2_tensor *) node)) {
                *n_tasks = 1; // the GPU unit does the whole product
                cur = ggml_v2_cuda_mul_mat_get_wsize(src0, src1, node);
            } else if (src0->type == GGML_V2_TYPE_F16 && src1->type == GGML_V2_TYPE_F32) {
                cur = GGML_V2_TYPE_SIZE[GGML_V2_TYPE_F16]*ggml_v2_nelements(src1); // src1 as half precision
            } else if (src0->type == GGML_V2_TYPE_F32 && src1->type == GGML_V2_TYPE_F32) {
                cur = 0;
            } else if (ggml_v2_is_quantized(src0->type) && src1->type == GGML_V2_TYPE_F32) {
                // src1 quantized to the dot-product partner of the layout in force
                const enum ggml_v2_type type_q = ggml_v2_select_quantize_fns(src0->type).vec_dot_type;
                cur = GGML_V2_TYPE_SIZE[type_q]*ggml_v2_nelements(src1)/GGML_V2_BLCK_SIZE[type_q];
            } else {
                GGML_V2_ASSERT(false);
            }
            break;
        case GGML_V2_OP_CONV_1D_1S:
        case GGML_V2_OP_CONV_1D_2S: {
            *n_tasks = n_threads;

            GGML_V2_ASSERT(node->src0->ne[3] == 1);
            GGML_V2_ASSERT(node->src1->ne[2] == 1);
            GGML_V2_ASSERT(node->src1->ne[3] == 1);

            const int nk  = (int) src0->ne[0];
            const int ew0 = (int) GGML_V2_PAD((uint32_t) src0->ne[1], 32u);
            size_t e = 0;
            if (src0->type == GGML_V2_TYPE_F16 && src1->type == GGML_V2_TYPE_F32) {
                e = sizeof(ggml_v2_fp16_t);
            } else if (src0->type == GGML_V2_TYPE_F32 && src1->type == GGML_V2_TYPE_F32) {
                e = sizeof(float);
            } else {
                GGML_V2_ASSERT(false);
            }
            cur = e*((size_t) nk*ew0*src0->ne[2] + (size_t) (2*(nk/2) + src1->ne[0])*ew0);
        } break;
        case GGML_V2_OP_FLASH_ATTN: {
            *n_tasks = n_threads;
            if (src1->type == GGML_V2_TYPE_F32 || src1->type == GGML_V2_TYPE_F16) {
                const size_t ne11 = GGML_V2_PAD((size_t) src1->ne[1], (size_t) GGML_V2_SOFT_MAX_UNROLL);
                cur = 2*sizeof(float)*ne11*n; // scores and their soft-max per task
            }
        } break;
        case GGML_V2_OP_FLASH_FF:
            *n_tasks = n_threads;
            if (src1->type == GGML_V2_TYPE_F32 || src1->type == GGML_V2_TYPE_F16) {
                cur = 2*sizeof(float)*src1->ne[1]*n;
            }
            break;
        case GGML_V2_OP_NONE:
        case GGML_V2_OP_SUB:
        case GGML_V2_OP_DIV:
        case GGML_V2_OP_SQR:
        case GGML_V2_OP_SQRT:
        case GGML_V2_OP_LOG:
        case GGML_V2_OP_SUM:
        case GGML_V2_OP_SUM_ROWS:
        case GGML_V2_OP_MEAN:
        case GGML_V2_OP_REPEAT:
        case GGML_V2_OP_ABS:
        case GGML_V2_OP_SGN:
        case GGML_V2_OP_NEG:
        case GGML_V2_OP_STEP:
        case GGML_V2_OP_RELU:
        case GGML_V2_OP_SET:
        case GGML_V2_OP_CONT:
        case GGML_V2_OP_RESHAPE:
        case GGML_V2_OP_VIEW:
        case GGML_V2_OP_PERMUTE:
        case GGML_V2_OP_TRANSPOSE:
        case GGML_V2_OP_GET_ROWS:
        case GGML_V2_OP_GET_ROWS_BACK:
        case GGML_V2_OP_DIAG:
        case GGML_V2_OP_DIAG_MASK_ZERO:
        case GGML_V2_OP_ALIBI:
        case GGML_V2_OP_MAP_UNARY:
        case GGML_V2_OP_MAP_BINARY:
            *n_tasks = 1;
            break;
        default:
            GGML_V2_ASSERT(false);
            break;
    }

    return cur;
}

// ---------------------------------------------------------------------------
// Computation

bool ggml_v2_graph_compute(struct ggml_v2_context * ctx, struct ggml_v2_cgraph * cgraph) {
    const int n_threads = cgraph->n_threads;
    GGML_V2_ASSERT(n_threads >= 1);

    // Plan and make the work tensor before any thread starts, so that a
    // context without room for it stops the call with nothing computed.
    size_t work_size = 0;
    for (int i = 0; i < cgraph->n_nodes; i++) {
        struct ggml_v2_tensor * node = cgraph->nodes[i];
        const size_t cur = ggml_v2_graph_plan_node(node, n_threads, &node->n_tasks);
        work_size = cur > work_size ? cur : work_size;
    }

    if (cgraph->work != NULL && work_size > cgraph->work_size) {
        GGML_V2_ASSERT(false); // a reused work tensor must hold every later plan
    }
    if (work_size > 0 && cgraph->work == NULL) {
        const size_t size = work_size + GGML_V2_CACHE_LINE_SIZE*(size_t) (n_threads - 1);
        struct ggml_v2_tensor * work = ggml_v2_new_tensor_1d(ctx, GGML_V2_TYPE_I8, (int64_t) size);
        if (work == NULL) {
            return false; // the context has printed why
        }
        if (work->data == NULL) {
            return false; // a context that allocates no data cannot hold it
        }
        cgraph->work_size = size;
        cgraph->work      = work;
    }

    struct task_pool pool;
    GGML_V2_ASSERT(task_pool_start(&pool, n_threads));

    // the piece counter of the call's products; a kernel the caller runs may
    // itself compute a graph: the counter in view is restored at the end
    std::atomic<int> n_claimed(0);
    std::atomic<int> * const outer_counter = g_piece_counter;

    for (int i = 0; i < cgraph->n_nodes; i++) {
        struct ggml_v2_tensor * node = cgraph->nodes[i];

        struct ggml_v2_compute_params params = {
            /*.type  =*/ GGML_V2_TASK_INIT,
            /*.ith   =*/ 0,
            /*.nth   =*/ node->n_tasks,
            /*.wsize =*/ cgraph->work ? ggml_v2_nbytes(cgraph->work) : 0,
            /*.wdata =*/ cgraph->work ? cgraph->work->data : NULL,
        };

        ggml_v2_compute_forward(&params, node);

        params.type = GGML_V2_TASK_COMPUTE;
        if (node->n_tasks > 1) {
            n_claimed.store(0, std::memory_order_relaxed);
            struct ggml_v2_hand_out h = { params, node, &n_claimed };
            task_pool_run(&pool, node->n_tasks, ggml_v2_run_task, &h);
        } else {
            ggml_v2_compute_forward(&params, node);
        }

        params.type = GGML_V2_TASK_FINALIZE;
        ggml_v2_compute_forward(&params, node);

        node->perf_runs++;
    }
    g_piece_counter = outer_counter;

    GGML_V2_ASSERT(task_pool_finish(&pool));

    cgraph->perf_runs++;
    return true;
}
