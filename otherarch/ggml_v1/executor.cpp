// The graph executor: plans each node's task count and work need, starts the
// workers of this call, runs every node's INIT on the calling thread, hands the
// COMPUTE phase of multi-task nodes (and the FINALIZE phase of the product of
// a transposed matrix, the only kernel that works in it) to all threads, and
// joins the workers before it returns. The caller takes task 0 of a node and
// worker j (1 to n_threads - 1) always task j.
//
// One hand-out costs each worker a single wake-up: the caller writes the
// workers' tasks while they wait, sets the count of pending workers and bumps
// the hand-out counter; each worker runs its task and counts itself out. A
// waiting thread spins a bounded number of pause steps and then yields the
// processor before every further poll: a thread it waits for may be queued
// on the same processor (more threads than processors, or a busy machine).

#include "ggml_v1-impl.h"

#include <immintrin.h>
#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <vector>

// Kernels need little stack; at the default size the C library maps and
// unmaps the stacks of every call's threads anew.
#define GGML_V1_WORKER_STACK_SIZE ((size_t) 1 << 20)

// Pause steps of a wait before it starts yielding (some tens of microseconds).
#define GGML_V1_WAIT_SPINS 1024

struct ggml_v1_compute_state_shared {
    int n_threads;

    // Each on a cache line of its own: the workers poll n_handed_out while
    // the others count themselves out of n_pending.
    alignas(64) std::atomic<int>  n_handed_out; // hand-outs so far in this call
    alignas(64) std::atomic<int>  n_pending;    // workers still on the last hand-out
    alignas(64) std::atomic<bool> stop;         // ends the workers
};

struct ggml_v1_compute_state {
    pthread_t thrd;

    struct ggml_v1_compute_params params;
    struct ggml_v1_tensor * node;

    struct ggml_v1_compute_state_shared * shared;
};

// One round of a wait; spins counts the rounds of this wait so far.
static inline void ggml_v1_wait_step(int * spins) {
    if (*spins < GGML_V1_WAIT_SPINS) {
        (*spins)++;
        _mm_pause();
    } else {
        sched_yield();
    }
}

// The worker loop: wait for a hand-out, run its task, count out.
static void * ggml_v1_graph_compute_thread(void * data) {
    struct ggml_v1_compute_state * state = (struct ggml_v1_compute_state *) data;
    struct ggml_v1_compute_state_shared * shared = state->shared;

    int seen = 0;
    while (true) {
        int spins = 0;
        int now;
        while ((now = shared->n_handed_out.load()) == seen) {
            if (shared->stop.load()) {
                return NULL;
            }
            ggml_v1_wait_step(&spins);
        }
        seen = now;
        if (state->params.ith < state->params.nth) {
            ggml_v1_compute_forward(&state->params, state->node);
        }
        shared->n_pending.fetch_sub(1); // publishes this task's results
    }
}

// With every worker done with the last hand-out, gives each its task of
// phase for node and releases them.
static void ggml_v1_hand_out(struct ggml_v1_compute_state_shared * shared, std::vector<ggml_v1_compute_state> & workers,
                             enum ggml_v1_task_type phase, struct ggml_v1_tensor * node, size_t wsize, void * wdata) {
    for (size_t j = 0; j < workers.size(); ++j) {
        workers[j].params = { phase, (int) j + 1, node->n_tasks, wsize, wdata };
        workers[j].node   = node;
    }
    shared->n_pending.store((int) workers.size());
    shared->n_handed_out.fetch_add(1); // publishes the tasks
}

// Returns when every worker has finished its task.
static void ggml_v1_wait_workers(struct ggml_v1_compute_state_shared * shared) {
    int spins = 0;
    while (shared->n_pending.load() != 0) {
        ggml_v1_wait_step(&spins);
    }
}

// The task count and work bytes of one node.
static size_t ggml_v1_plan_node(struct ggml_v1_tensor * node, int n_threads) {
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
            if (src0->nb[1] < src0->nb[0]) {
                return ggml_v1_nbytes(node)*node->n_tasks;
            }
            if (src0->type == GGML_V1_TYPE_F16 && src1->type == GGML_V1_TYPE_F32) {
                return sizeof(ggml_v1_fp16_t)*ggml_v1_nelements(src1);
            }
            if (src0->type == GGML_V1_TYPE_F32 && src1->type == GGML_V1_TYPE_F32) {
                return 0;
            }
            if (src0->type == GGML_V1_TYPE_Q4_0 && src1->type == GGML_V1_TYPE_F32) {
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
            const size_t ew0 = GGML_V1_PAD(node->src0->ne[1], 32);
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
                return (size_t) 2*sizeof(float)*n_threads*GGML_V1_PAD(k->ne[1], 4);
            }
            return 0;
        }

        case GGML_V1_OP_FLASH_FF: {
            node->n_tasks = n_threads;
            const struct ggml_v1_tensor * b0 = node->src1;
            if (b0->type == GGML_V1_TYPE_F32 || b0->type == GGML_V1_TYPE_F16) {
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
            node->n_tasks = 1;
            return 0;

        case GGML_V1_OP_COUNT:
            GGML_V1_ASSERT(false);
            return 0;
    }
    GGML_V1_ASSERT(false);
    return 0;
}

void ggml_v1_graph_compute(struct ggml_v1_context * ctx, struct ggml_v1_cgraph * cgraph) {
    if (cgraph->n_threads <= 0) {
        cgraph->n_threads = 8;
    }
    const int n_threads = cgraph->n_threads;

    struct ggml_v1_compute_state_shared state_shared;
    state_shared.n_threads = n_threads;
    state_shared.n_handed_out.store(0);
    state_shared.n_pending.store(0);
    state_shared.stop.store(false);

    std::vector<ggml_v1_compute_state> workers(n_threads > 1 ? n_threads - 1 : 0);
    if (n_threads > 1) {
        for (int j = 0; j < n_threads - 1; ++j) {
            workers[j].params = { GGML_V1_TASK_COMPUTE, j + 1, n_threads, 0, NULL };
            workers[j].node   = NULL;
            workers[j].shared = &state_shared;
        }
        // started only once the array is complete: a worker reads its own entry
        pthread_attr_t attr;
        GGML_V1_ASSERT(pthread_attr_init(&attr) == 0);
        GGML_V1_ASSERT(pthread_attr_setstacksize(&attr, GGML_V1_WORKER_STACK_SIZE) == 0);
        for (int j = 0; j < n_threads - 1; ++j) {
            const int rc = pthread_create(&workers[j].thrd, &attr, ggml_v1_graph_compute_thread, &workers[j]);
            GGML_V1_ASSERT(rc == 0);
        }
        pthread_attr_destroy(&attr);
    }

    size_t work_size = 0;
    for (int i = 0; i < cgraph->n_nodes; ++i) {
        const size_t need = ggml_v1_plan_node(cgraph->nodes[i], n_threads);
        if (need > work_size) {
            work_size = need;
        }
    }

    if (cgraph->work != NULL) {
        if (work_size > cgraph->work_size) {
            GGML_V1_ASSERT(false); // the graph's work tensor was made for a smaller need
        }
    } else if (work_size > 0) {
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

        struct ggml_v1_compute_params params = { GGML_V1_TASK_INIT, 0, node->n_tasks, wsize, wdata };
        ggml_v1_compute_forward(&params, node);

        if (node->n_tasks > 1) {
            ggml_v1_hand_out(&state_shared, workers, GGML_V1_TASK_COMPUTE, node, wsize, wdata);
        }
        params.type = GGML_V1_TASK_COMPUTE;
        ggml_v1_compute_forward(&params, node);
        if (node->n_tasks > 1) {
            ggml_v1_wait_workers(&state_shared);
        }

        // the product of a transposed src0 adds up its tasks' areas in FINALIZE
        const bool shared_finalize = node->n_tasks > 1 && node->op == GGML_V1_OP_MUL_MAT &&
                                     node->src0->nb[1] < node->src0->nb[0];
        if (shared_finalize) {
            ggml_v1_hand_out(&state_shared, workers, GGML_V1_TASK_FINALIZE, node, wsize, wdata);
        }
        params.type = GGML_V1_TASK_FINALIZE;
        ggml_v1_compute_forward(&params, node);
        if (shared_finalize) {
            ggml_v1_wait_workers(&state_shared);
        }

        node->perf_runs++;
    }

    if (n_threads > 1) {
        state_shared.stop.store(true);
        for (int j = 0; j < n_threads - 1; ++j) {
            const int rc = pthread_join(workers[j].thrd, NULL);
            GGML_V1_ASSERT(rc == 0);
        }
    }

    cgraph->perf_runs++;
}
