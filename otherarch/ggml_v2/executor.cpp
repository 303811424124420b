// The graph executor: task counts and the work buffer, worker threads started
// per call, and the hand-out through which the calling thread gives each
// multi-task node's COMPUTE phase to the workers. No kernel of this library
// works in FINALIZE, which therefore runs on the caller alone.
//
// A hand-out publishes the node and opens its tasks; the caller and the
// workers claim them one at a time from a shared word until none is left,
// and the caller waits until every claimed task has finished. A task computes
// the same whichever thread claims it, so a thread that the system has put
// aside leaves its share to the others instead of holding up the node. A
// waiting thread spins a bounded number of pause steps and then yields the
// processor before every further poll, so that a thread it waits for but
// which shares its processor (more threads than processors, or a busy
// machine) gets to run.

#include "ggml_v2-compute.h"
#include "ggml_v2-cuda.h"

#include <atomic>
#include <immintrin.h>
#include <pthread.h>
#include <sched.h>
#include <stdlib.h>

namespace {

// Kernels need little stack; at the default size the C library maps and
// unmaps the stacks of every call's threads anew.
#define GGML_V2_WORKER_STACK_SIZE ((size_t) 1 << 20)

// Pause steps of a wait before it starts yielding (some tens of microseconds).
#define GGML_V2_WAIT_SPINS 1024

// The claim word: the task count of the open hand-out and the next task to
// claim, 32 bits each; next == count when none is left.
inline uint64_t ggml_v2_tasks_word(uint32_t count, uint32_t next) { return (uint64_t) count << 32 | next; }
inline uint32_t ggml_v2_tasks_count(uint64_t w) { return (uint32_t) (w >> 32); }
inline uint32_t ggml_v2_tasks_next(uint64_t w) { return (uint32_t) w; }

struct ggml_v2_compute_state_shared {
    int n_threads;

    // The open hand-out: written by the caller only while no task of it can
    // be claimed, read by a thread after its claim.
    struct ggml_v2_compute_params params;
    struct ggml_v2_tensor *       node;

    // Each on a cache line of its own: every thread polls and claims from
    // tasks while the ones done count themselves in.
    alignas(64) std::atomic<uint64_t> tasks;     // claim word
    alignas(64) std::atomic<int>      n_done;    // finished tasks of the open hand-out
    alignas(64) std::atomic<int>      n_claimed; // ggml_v2_compute_piece_counter of the call
    alignas(64) std::atomic<bool>     stop_flag;
};

struct ggml_v2_compute_state {
    pthread_t thrd;

    struct ggml_v2_compute_state_shared * shared;
};

// One round of a wait; spins counts the rounds of this wait so far.
inline void ggml_v2_wait_step(int * spins) {
    if (*spins < GGML_V2_WAIT_SPINS) {
        (*spins)++;
        _mm_pause();
    } else {
        sched_yield();
    }
}

// With every task of the last hand-out done, open the tasks of node.
void ggml_v2_hand_out(struct ggml_v2_compute_state_shared * shared, const struct ggml_v2_compute_params * params,
                      struct ggml_v2_tensor * node) {
    shared->params = *params;
    shared->node = node;
    shared->n_claimed.store(0, std::memory_order_relaxed);
    shared->n_done.store(0, std::memory_order_relaxed);
    shared->tasks.store(ggml_v2_tasks_word((uint32_t) params->nth, 0)); // publishes the hand-out
}

// Claims and runs one task of the open hand-out; false when none is left.
// *op is the operation of the node whose task ran.
bool ggml_v2_run_a_task(struct ggml_v2_compute_state_shared * shared, enum ggml_v2_op * op) {
    uint64_t w = shared->tasks.load();
    while (ggml_v2_tasks_next(w) < ggml_v2_tasks_count(w)) {
        if (shared->tasks.compare_exchange_weak(w, w + 1)) {
            // the hand-out stays as it is until this task is done
            struct ggml_v2_compute_params params = shared->params;
            params.ith = (int) ggml_v2_tasks_next(w);
            ggml_v2_compute_forward(&params, shared->node);
            *op = shared->node->op;
            shared->n_done.fetch_add(1); // publishes this task's results
            return true;
        }
    }
    return false;
}

// Returns once every task of the last hand-out has finished.
void ggml_v2_wait_for_tasks(struct ggml_v2_compute_state_shared * shared, int n_tasks) {
    int spins = 0;
    while (shared->n_done.load() != n_tasks) {
        ggml_v2_wait_step(&spins);
    }
}

thread_local std::atomic<int> * g_piece_counter = NULL;

void * ggml_v2_graph_compute_thread(void * data) {
    struct ggml_v2_compute_state * state = (struct ggml_v2_compute_state *) data;
    struct ggml_v2_compute_state_shared * shared = state->shared;
    g_piece_counter = &shared->n_claimed;

    // Before the first hand-out and after a share of a matrix product (long
    // and uneven shares) the wait is likely long: give the processor away at
    // once, as other waits do after their first spins.
    int spins = GGML_V2_WAIT_SPINS;
    while (true) {
        enum ggml_v2_op op;
        if (ggml_v2_run_a_task(shared, &op)) {
            spins = op == GGML_V2_OP_MUL_MAT ? GGML_V2_WAIT_SPINS : 0;
            continue;
        }
        if (shared->stop_flag.load()) {
            return NULL;
        }
        ggml_v2_wait_step(&spins);
    }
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

    struct ggml_v2_compute_state_shared state_shared;
    state_shared.n_threads = n_threads;
    state_shared.node = NULL;
    state_shared.tasks.store(ggml_v2_tasks_word(0, 0));
    state_shared.n_done.store(0);
    state_shared.n_claimed.store(0);
    state_shared.stop_flag.store(false);

    struct ggml_v2_compute_state * workers = NULL;
    if (n_threads > 1) {
        workers = (struct ggml_v2_compute_state *) calloc((size_t) (n_threads - 1), sizeof(*workers));
        GGML_V2_ASSERT(workers != NULL);

        pthread_attr_t attr;
        GGML_V2_ASSERT(pthread_attr_init(&attr) == 0);
        GGML_V2_ASSERT(pthread_attr_setstacksize(&attr, GGML_V2_WORKER_STACK_SIZE) == 0);
        for (int j = 0; j < n_threads - 1; j++) {
            workers[j].shared = &state_shared;

            const int rc = pthread_create(&workers[j].thrd, &attr, ggml_v2_graph_compute_thread, &workers[j]);
            GGML_V2_ASSERT(rc == 0);
        }
        pthread_attr_destroy(&attr);
    }

    // the caller claims pieces beside the workers (a kernel it runs may itself
    // compute a graph: the counter in view is restored at the end)
    std::atomic<int> * const outer_counter = g_piece_counter;
    g_piece_counter = n_threads > 1 ? &state_shared.n_claimed : NULL;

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
            ggml_v2_hand_out(&state_shared, &params, node);
            enum ggml_v2_op op;
            while (ggml_v2_run_a_task(&state_shared, &op)) {
            }
            ggml_v2_wait_for_tasks(&state_shared, node->n_tasks);
        } else {
            ggml_v2_compute_forward(&params, node);
        }

        params.type = GGML_V2_TASK_FINALIZE;
        ggml_v2_compute_forward(&params, node);

        node->perf_runs++;
    }
    g_piece_counter = outer_counter;

    if (n_threads > 1) {
        state_shared.stop_flag.store(true);

        for (int j = 0; j < n_threads - 1; j++) {
            const int rc = pthread_join(workers[j].thrd, NULL);
            GGML_V2_ASSERT(rc == 0);
        }
        free(workers);
    }

    cgraph->perf_runs++;
    return true;
}
