// The graph executor: plans each node's task count and work need, runs every
// node's INIT on the calling thread, and shares the COMPUTE phase of
// multi-task nodes (and the FINALIZE phase of the product of a transposed
// matrix, the only kernel that works in it) among the threads of the call
// (task-pool.h), which are joined before it returns.

#include "ggml_v1-impl.h"
#include "task-pool.h"

// One phase of one node, shared out by the task pool.
struct ggml_v1_hand_out {
    // Shared by the tasks of a phase; ith in here is only a placeholder.
    struct ggml_v1_compute_params params;
    struct ggml_v1_tensor *       node;
};

static bool ggml_v1_run_task(void * arg, int ith) {
    const struct ggml_v1_hand_out * h = (const struct ggml_v1_hand_out *) arg;
    // Each task sets ith in a copy of its own, because the other tasks read the same record at the
    // same time.
    struct ggml_v1_compute_params params = h->params;
    params.ith = ith;
    ggml_v1_compute_forward(&params, h->node);
    return false;
}

// The task count and work bytes of one node.
static size_t ggml_v1_plan_node(struct ggml_v1_tensor * node, int n_threads) {
    // The n_tasks stored here is read back by the compute loop, so a node has to be planned before
    // it runs.
    switch (node->op) {
        case GGML_V1_OP_ADD:
        case GGML_V1_OP_GELU:
        case GGML_V1_OP_NORM:
        case GGML_V1_OP_SCALE:
        case GGML_V1_OP_SOFT_MAX:
            node->n_tasks = n_threads;
            return 0;

        case GGML_V1_OP_MUL_MAT: {
            node->n_tasks = n_threads;
            const struct ggml_v1_tensor * src0 = node->src0;
            const struct ggml_v1_tensor * src1 = node->src1;
            // A transposed src0 is tested before the types: each task gets an area as large as the
            // result, to be added up in FINALIZE. An F32 result of {10, 4} takes 160 bytes, so 8
            // tasks need 1280.
            if (src0->nb[1] < src0->nb[0]) {
                return ggml_v1_nbytes(node)*node->n_tasks;
            }
            if (src0->type == GGML_V1_TYPE_F16 && src1->type == GGML_V1_TYPE_F32) {
                // Room for all of src1 as half floats, one copy for the node and not one per task.
                return sizeof(ggml_v1_fp16_t)*ggml_v1_nelements(src1);
            }
            if (src0->type == GGML_V1_TYPE_F32 && src1->type == GGML_V1_TYPE_F32) {
                return 0;
            }
            if (src0->type == GGML_V1_TYPE_Q4_0 && src1->type == GGML_V1_TYPE_F32) {
                // The cast comes first so that the product is formed in size_t and not in int. 64
                // values need 64*20/32 = 40 bytes.
                return (size_t) ggml_v1_nelements(src1)*20/32;
            }
            if (src0->type == GGML_V1_TYPE_Q4_1 && src1->type == GGML_V1_TYPE_F32) {
                return (size_t) ggml_v1_nelements(src1)*24/32;
            }
            GGML_V1_ASSERT(false);
            return 0;
        }

        case GGML_V1_OP_CONV_1D_1S:
        case GGML_V1_OP_CONV_1D_2S: {
            node->n_tasks = n_threads;
            GGML_V1_ASSERT(node->src0->ne[3] == 1);
            GGML_V1_ASSERT(node->src1->ne[2] == 1);
            GGML_V1_ASSERT(node->src1->ne[3] == 1);
            const size_t nk  = node->src0->ne[0];
            // Rounded up to a multiple of 32, so 80 becomes 96.
            const size_t ew0 = GGML_V1_PAD(node->src0->ne[1], 32);
            // The first term is src0 with its padded extent, the second is src1's length widened
            // by nk/2 on both sides. With nk 3, ew0 96, src0->ne[2] 2 and a length of 100 this is
            // 576 + 102*96 = 10368 values.
            const size_t n   = nk*ew0*node->src0->ne[2] + (2*(nk/2) + node->src1->ne[0])*ew0;
            if (node->src0->type == GGML_V1_TYPE_F16 && node->src1->type == GGML_V1_TYPE_F32) {
                return n*sizeof(ggml_v1_fp16_t);
            }
            if (node->src0->type == GGML_V1_TYPE_F32 && node->src1->type == GGML_V1_TYPE_F32) {
                return n*sizeof(float);
            }
            GGML_V1_ASSERT(false);
            return 0;
        }

        case GGML_V1_OP_FLASH_ATTN: {
            node->n_tasks = n_threads;
            const struct ggml_v1_tensor * k = node->src1;
            if (k->type == GGML_V1_TYPE_F32 || k->type == GGML_V1_TYPE_F16) {
                // Two float rows per task, their length rounded up to a multiple of 4: ne[1] 10
                // counts as 12, so 8 threads need 2*4*8*12 = 768 bytes.
                return (size_t) 2*sizeof(float)*n_threads*GGML_V1_PAD(k->ne[1], 4);
            }
            return 0;
        }

        case GGML_V1_OP_FLASH_FF: {
            node->n_tasks = n_threads;
            const struct ggml_v1_tensor * b0 = node->src1;
            if (b0->type == GGML_V1_TYPE_F32 || b0->type == GGML_V1_TYPE_F16) {
                // As for attention but without rounding: ne[1] 10 and 8 threads give 640 bytes.
                return (size_t) 2*sizeof(float)*n_threads*b0->ne[1];
            }
            return 0;
        }

        case GGML_V1_OP_NONE:
        case GGML_V1_OP_DUP:
        case GGML_V1_OP_SUB:
        case GGML_V1_OP_MUL:
        case GGML_V1_OP_DIV:
        case GGML_V1_OP_SQR:
        case GGML_V1_OP_SQRT:
        case GGML_V1_OP_SUM:
        case GGML_V1_OP_MEAN:
        case GGML_V1_OP_REPEAT:
        case GGML_V1_OP_ABS:
        case GGML_V1_OP_SGN:
        case GGML_V1_OP_NEG:
        case GGML_V1_OP_STEP:
        case GGML_V1_OP_RELU:
        case GGML_V1_OP_CPY:
        case GGML_V1_OP_RESHAPE:
        case GGML_V1_OP_VIEW:
        case GGML_V1_OP_PERMUTE:
        case GGML_V1_OP_TRANSPOSE:
        case GGML_V1_OP_GET_ROWS:
        case GGML_V1_OP_DIAG_MASK_INF:
        case GGML_V1_OP_ROPE:
            // One task keeps these ops on the calling thread with ith 0, which the copy kernel
            // asserts.
            node->n_tasks = 1;
            return 0;

        case GGML_V1_OP_COUNT:
            GGML_V1_ASSERT(false);
            return 0;
    }
    // The switch has no default, so an op value outside the enum ends here.
    GGML_V1_ASSERT(false);
    return 0;
}

void ggml_v1_graph_compute(struct ggml_v1_context * ctx, struct ggml_v1_cgraph * cgraph) {
    if (cgraph->n_threads <= 0) {
        cgraph->n_threads = 8;
    }
    const int n_threads = cgraph->n_threads;

    struct task_pool pool;
    // GGML_V1_ASSERT evaluates its argument in every build, so the call may stand inside it.
    GGML_V1_ASSERT(task_pool_start(&pool, n_threads));

    size_t work_size = 0;
    for (int i = 0; i < cgraph->n_nodes; ++i) {
        const size_t need = ggml_v1_plan_node(cgraph->nodes[i], n_threads);
        // The largest need is enough, not the sum, because nodes run one after another and reuse
        // the same buffer.
        if (need > work_size) {
            work_size = need;
        }
    }

    if (cgraph->work != NULL) {
        // Work space from an earlier call is never enlarged. Raising n_threads between calls can
        // raise the need and end here.
        if (work_size > cgraph->work_size) {
            GGML_V1_ASSERT(false); // the graph's work tensor was made for a smaller need
        }
    } else if (work_size > 0) {
        // Adds 64 bytes for each thread after the first: a need of 1280 with 8 threads gives 1728.
        cgraph->work_size = work_size + 64*(n_threads - 1);
        cgraph->work      = ggml_v1_new_tensor_1d(ctx, GGML_V1_TYPE_I8, (int32_t) cgraph->work_size);
        // the pool could not hold it (reported by the creation): no kernel that
        // needs work space may run without it
        GGML_V1_ASSERT(cgraph->work != NULL);
    }

    const size_t wsize = cgraph->work ? ggml_v1_nbytes(cgraph->work) : 0;
    void * wdata = cgraph->work ? cgraph->work->data : NULL;

    for (int i = 0; i < cgraph->n_nodes; ++i) {
        struct ggml_v1_tensor * node = cgraph->nodes[i];

        // INIT runs once, as task 0, but nth already holds the full task count.
        struct ggml_v1_compute_params params = { GGML_V1_TASK_INIT, 0, node->n_tasks, wsize, wdata };
        ggml_v1_compute_forward(&params, node);

        params.type = GGML_V1_TASK_COMPUTE;
        if (node->n_tasks > 1) {
            // The record lives on this stack frame, so the run must be over before the block is
            // left.
            struct ggml_v1_hand_out h = { params, node };
            task_pool_run(&pool, node->n_tasks, ggml_v1_run_task, &h);
        } else {
            ggml_v1_compute_forward(&params, node);
        }

        // the product of a transposed src0 adds up its tasks' areas in FINALIZE
        const bool shared_finalize = node->n_tasks > 1 && node->op == GGML_V1_OP_MUL_MAT &&
                                     node->src0->nb[1] < node->src0->nb[0];
        // Only the phase changes; a kernel sees the same task count and work buffer in all three
        // phases.
        params.type = GGML_V1_TASK_FINALIZE;
        if (shared_finalize) {
            struct ggml_v1_hand_out h = { params, node };
            task_pool_run(&pool, node->n_tasks, ggml_v1_run_task, &h);
        } else {
            // Other nodes get a single FINALIZE call as task 0, even when COMPUTE was shared out.
            ggml_v1_compute_forward(&params, node);
        }

        node->perf_runs++;
    }

    // Reached only after the last node's FINALIZE, since any node may still need the pool.
    GGML_V1_ASSERT(task_pool_finish(&pool));

    cgraph->perf_runs++;
}
