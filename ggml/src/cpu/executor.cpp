// Graph planning and the multi-threaded executor.
//
// Threads live for one ggml_graph_compute call. They meet without locks through
// two atomic counters: n_active (threads still in the current pass) and node_n
// (the node published to everyone). The thread that brings n_active to zero
// does all one-thread work (FINALIZE of the node just done, every following
// single-task node, INIT of the next shared node), resets n_active and only
// then publishes node_n, so a thread that finishes its share at once finds the
// counter already reset.

#include "cpu/cpu-impl.h"
#include "ggml-gpu-impl.h"

#include <atomic>
#include <pthread.h>
#include <sched.h>
#include <stdlib.h>

#define GGML_WORKER_STACK_SIZE ((size_t) 1 << 20)

// Pause steps a waiting thread spins before it starts yielding (some tens of
// microseconds).
#define GGML_WAIT_SPINS 1024

struct ggml_compute_state_shared {
    const struct ggml_cgraph * cgraph;
    const struct ggml_cplan  * cplan;

    int64_t perf_node_start_cycles;
    int64_t perf_node_start_time_us;

    int n_threads;

    // Each counter on a cache line of its own: the waiters poll node_n while
    // the others still count themselves out of n_active or claim pieces.
    alignas(64) std::atomic<int> n_active; // threads that have not finished the current pass
    alignas(64) std::atomic<int> node_n;   // node published to the other threads
    alignas(64) std::atomic<int> piece_n;  // next piece of the published node (ggml_compute_piece_counter)

    // Set by whichever thread sees the abort; from then on no thread takes
    // another share, and the whole computation reports the abort.
    alignas(64) std::atomic<bool> aborted;
};

struct ggml_compute_state {
    pthread_t thrd;
    int ith;
    struct ggml_compute_state_shared * shared;
    int ec;
};

// ---------------------------------------------------------------------------
// Planning

int ggml_get_n_tasks(struct ggml_tensor * node, int n_threads) {
    int n_tasks = 0;

    switch (node->op) {
        case GGML_OP_CPY:
        case GGML_OP_DUP:
        case GGML_OP_ADD:
        case GGML_OP_ADD1:
        case GGML_OP_ACC:
        case GGML_OP_MUL:
        case GGML_OP_DIV:
        case GGML_OP_CONCAT:
        case GGML_OP_SILU_BACK:
        case GGML_OP_NORM:
        case GGML_OP_RMS_NORM:
        case GGML_OP_RMS_NORM_BACK:
        case GGML_OP_GROUP_NORM:
        case GGML_OP_MUL_MAT:
        case GGML_OP_MUL_MAT_ID:
        case GGML_OP_OUT_PROD:
        case GGML_OP_DIAG_MASK_INF:
        case GGML_OP_DIAG_MASK_ZERO:
        case GGML_OP_SOFT_MAX_BACK:
        case GGML_OP_ROPE:
        case GGML_OP_ROPE_BACK:
        case GGML_OP_CONV_TRANSPOSE_1D:
        case GGML_OP_IM2COL:
        case GGML_OP_CONV_TRANSPOSE_2D:
        case GGML_OP_UPSCALE:
        case GGML_OP_PAD:
        case GGML_OP_ARGSORT:
        case GGML_OP_FLASH_ATTN:
        case GGML_OP_FLASH_FF:
        case GGML_OP_FLASH_ATTN_BACK:
        case GGML_OP_ADD_REL_POS:
        case GGML_OP_CROSS_ENTROPY_LOSS:
        case GGML_OP_CROSS_ENTROPY_LOSS_BACK:
            n_tasks = n_threads;
            break;

        case GGML_OP_NONE:
        case GGML_OP_SUB:
        case GGML_OP_SQR:
        case GGML_OP_SQRT:
        case GGML_OP_LOG:
        case GGML_OP_SUM:
        case GGML_OP_SUM_ROWS:
        case GGML_OP_MEAN:
        case GGML_OP_ARGMAX:
        case GGML_OP_REPEAT:
        case GGML_OP_REPEAT_BACK:
        case GGML_OP_SCALE:
        case GGML_OP_SET:
        case GGML_OP_CONT:
        case GGML_OP_RESHAPE:
        case GGML_OP_VIEW:
        case GGML_OP_PERMUTE:
        case GGML_OP_TRANSPOSE:
        case GGML_OP_GET_ROWS:
        case GGML_OP_GET_ROWS_BACK:
        case GGML_OP_DIAG:
        case GGML_OP_ALIBI:
        case GGML_OP_CLAMP:
        case GGML_OP_POOL_1D:
        case GGML_OP_POOL_2D:
        case GGML_OP_LEAKY_RELU:
        case GGML_OP_WIN_PART:
        case GGML_OP_WIN_UNPART:
        case GGML_OP_GET_REL_POS:
        case GGML_OP_MAP_UNARY:
        case GGML_OP_MAP_BINARY:
        case GGML_OP_MAP_CUSTOM1_F32:
        case GGML_OP_MAP_CUSTOM2_F32:
        case GGML_OP_MAP_CUSTOM3_F32:
            n_tasks = 1;
            break;

        case GGML_OP_UNARY:
            switch (ggml_get_unary_op(node)) {
                case GGML_UNARY_OP_ABS:
                case GGML_UNARY_OP_SGN:
                case GGML_UNARY_OP_NEG:
                case GGML_UNARY_OP_STEP:
                case GGML_UNARY_OP_TANH:
                case GGML_UNARY_OP_ELU:
                case GGML_UNARY_OP_RELU:
                    n_tasks = 1;
                    break;
                case GGML_UNARY_OP_GELU:
                case GGML_UNARY_OP_GELU_QUICK:
                case GGML_UNARY_OP_SILU:
                    n_tasks = n_threads;
                    break;
                default:
                    GGML_ASSERT(false);
            }
            break;

        case GGML_OP_SOFT_MAX: {
            const int64_t rows = ggml_nrows(node->src[0]);
            n_tasks = n_threads < 4 ? n_threads : 4;
            if (rows < n_tasks) {
                n_tasks = (int) rows;
            }
        } break;

        case GGML_OP_MAP_CUSTOM1:
        case GGML_OP_MAP_CUSTOM2:
        case GGML_OP_MAP_CUSTOM3: {
            // the task count sits in word 2 of the custom parameters
            const int32_t want = ggml_get_op_params_i32(node, 2);
            if (want == GGML_N_TASKS_MAX) {
                n_tasks = n_threads;
            } else {
                n_tasks = want < n_threads ? want : n_threads;
            }
        } break;

        case GGML_OP_COUNT:
            GGML_ASSERT(false);

        default:
            fprintf(stderr, "%s: op not implemented: ", "ggml_get_n_tasks");
            fprintf(stderr, "%d\n", (int) node->op);
            GGML_ASSERT(false);
    }

    return n_tasks;
}

// Bytes of the shared work buffer the node needs with n_tasks threads.
static size_t ggml_node_work_size(struct ggml_tensor * node, int n_tasks) {
    const struct ggml_tensor * src0 = node->src[0];
    const struct ggml_tensor * src1 = node->src[1];
    size_t cur = 0;

    switch (node->op) {
        case GGML_OP_CPY:
        case GGML_OP_DUP:
            if (ggml_is_quantized(node->type)) {
                cur = sizeof(float)*src0->ne[0]*n_tasks;
            }
            break;
        case GGML_OP_ADD:
        case GGML_OP_ADD1:
        case GGML_OP_OUT_PROD:
            if (ggml_is_quantized(src0->type)) {
                cur = sizeof(float)*src0->ne[0]*n_tasks;
            }
            break;
        case GGML_OP_ACC:
            if (ggml_is_quantized(src0->type)) {
                cur = sizeof(float)*src1->ne[0]*n_tasks;
            }
            break;
        case GGML_OP_MUL_MAT: {
            const enum ggml_type vec_dot_type = type_traits[src0->type].vec_dot_type;
            if (src1->type != vec_dot_type) {
                cur = ggml_row_size(vec_dot_type, ggml_nelements(src1));
            }
        } break;
        case GGML_OP_MUL_MAT_ID: {
            const struct ggml_tensor * a = node->src[2];
            const enum ggml_type vec_dot_type = type_traits[a->type].vec_dot_type;
            if (src1->type != vec_dot_type) {
                cur = GGML_PAD(ggml_row_size(vec_dot_type, ggml_nelements(src1)), sizeof(int64_t));
            }
            const int n_as = ggml_get_op_params_i32(node, 1);
            cur += sizeof(int64_t)*n_as*(src1->ne[1] + 1);
        } break;
        case GGML_OP_SOFT_MAX:
            cur = sizeof(float)*node->ne[0]*n_tasks;
            break;
        case GGML_OP_CONV_TRANSPOSE_1D: {
            GGML_ASSERT(node->src[0]->ne[3] == 1);
            GGML_ASSERT(node->src[1]->ne[2] == 1);
            GGML_ASSERT(node->src[1]->ne[3] == 1);
            const int64_t n = src0->ne[0]*src0->ne[1]*src0->ne[2] + src1->ne[0]*src1->ne[1];
            if (src0->type == GGML_TYPE_F16 && src1->type == GGML_TYPE_F32) {
                cur = sizeof(ggml_fp16_t)*n;
            } else if (src0->type == GGML_TYPE_F32 && src1->type == GGML_TYPE_F32) {
                cur = sizeof(float)*n;
            } else {
                GGML_ASSERT(false);
            }
        } break;
        case GGML_OP_CONV_TRANSPOSE_2D:
            cur = sizeof(ggml_fp16_t)*(src0->ne[0]*src0->ne[1]*src0->ne[2]*src0->ne[3] +
                                       src1->ne[0]*src1->ne[1]*src1->ne[2]);
            break;
        case GGML_OP_FLASH_ATTN:
            if (src1->type == GGML_TYPE_F32 || src1->type == GGML_TYPE_F16) {
                const int64_t P4 = GGML_PAD((int64_t)(int32_t) src1->ne[1], 4);
                cur = 2*sizeof(float)*P4*n_tasks;
            }
            break;
        case GGML_OP_FLASH_FF:
            if (src1->type == GGML_TYPE_F32 || src1->type == GGML_TYPE_F16) {
                cur = 2*sizeof(float)*src1->ne[1]*n_tasks;
            }
            break;
        case GGML_OP_FLASH_ATTN_BACK:
            if (src1->type == GGML_TYPE_F32 || src1->type == GGML_TYPE_F16) {
                // the kernel's layout: per thread two runs of X floats, a cache
                // line after each (S at 2·ith·(X + 16), SM X + 16 floats later)
                const int64_t D  = src0->ne[0];
                const int64_t P4 = GGML_PAD((int64_t)(int32_t) src1->ne[1], 4);
                const int64_t X  = D > P4 ? D : P4;
                cur = sizeof(float)*2*(X + 16)*n_tasks;
            }
            break;
        case GGML_OP_CROSS_ENTROPY_LOSS:
            cur = ggml_type_size(node->type)*(size_t) n_tasks*(src0->ne[0] + 1);
            break;
        default:
            break;
    }
    return cur;
}

struct ggml_cplan ggml_graph_plan(struct ggml_cgraph * cgraph, int n_threads) {
    if (n_threads <= 0) {
        n_threads = GGML_DEFAULT_N_THREADS;
    }

    size_t work_size = 0;
    for (int i = 0; i < cgraph->n_nodes; i++) {
        struct ggml_tensor * node = cgraph->nodes[i];
        const int n_tasks = ggml_get_n_tasks(node, n_threads);
        const size_t cur = ggml_node_work_size(node, n_tasks);
        work_size = cur > work_size ? cur : work_size;
    }
    if (work_size > 0) {
        // each thread's slice may start one cache line after the previous one
        work_size += 64*(size_t)(n_threads - 1);
    }

    struct ggml_cplan cplan = {};
    cplan.work_size = work_size;
    cplan.work_data = NULL;
    cplan.n_threads = n_threads;
    cplan.abort_callback = NULL;
    cplan.abort_callback_data = NULL;
    return cplan;
}

// ---------------------------------------------------------------------------
// Computing

static thread_local std::atomic<int> * g_piece_counter = NULL;

std::atomic<int> * ggml_compute_piece_counter(void) {
    return g_piece_counter;
}

// The GPU backend is offered every phase first; the CPU runs what it declines.
static inline void ggml_run_phase(struct ggml_compute_params * params, struct ggml_tensor * node) {
    if (node->op == GGML_OP_NONE) {
        return;
    }
    if (ggml_gpu_compute_forward(params, node)) {
        return;
    }
    ggml_compute_forward(params, node);
}

static inline bool ggml_abort_requested(const struct ggml_cplan * cplan) {
    return cplan->abort_callback != NULL && cplan->abort_callback(cplan->abort_callback_data);
}

// Node timing is off: stamps are 0 and nothing is added to the totals.
static void ggml_node_done(struct ggml_tensor * node) {
    node->perf_runs++;
}

static int ggml_graph_compute_thread(struct ggml_compute_state * state) {
    struct ggml_compute_state_shared * shared = state->shared;
    const struct ggml_cgraph * cgraph = shared->cgraph;
    const struct ggml_cplan  * cplan  = shared->cplan;
    const int n_threads = shared->n_threads;
    const int n_nodes   = cgraph->n_nodes;

    int node_n = -1;

    if (ggml_is_numa()) {
        ggml_numa_pin_thread(state->ith, n_threads);
    }

    while (true) {
        // Start of a pass. A thread that leaves here does not count itself out
        // of n_active, so nobody becomes the hand-off thread for this pass; the
        // bump of node_n releases the threads already waiting for one.
        if (shared->aborted.load() || ggml_abort_requested(cplan)) {
            shared->aborted.store(true);
            shared->node_n.fetch_add(1);
            return GGML_EXIT_ABORTED;
        }

        if (shared->n_active.fetch_sub(1) == 1) {
            // last one out: close the previous node
            struct ggml_compute_params params = {
                /*.type  =*/ GGML_TASK_FINALIZE,
                /*.ith   =*/ 0,
                /*.nth   =*/ 0,
                /*.wsize =*/ cplan->work_size,
                /*.wdata =*/ cplan->work_data,
            };

            if (node_n == -1) {
                node_n = 0;
            } else {
                struct ggml_tensor * node = cgraph->nodes[node_n];
                if (GGML_OP_HAS_FINALIZE[node->op]) {
                    params.nth = ggml_get_n_tasks(node, n_threads);
                    ggml_run_phase(&params, node);
                }
                ggml_node_done(node);
                node_n++;
            }

            // single-task nodes run here without waking anyone
            while (node_n < n_nodes) {
                struct ggml_tensor * node = cgraph->nodes[node_n];
                const int n_tasks = ggml_get_n_tasks(node, n_threads);

                shared->perf_node_start_cycles  = 0;
                shared->perf_node_start_time_us = 0;

                params.nth = n_tasks;
                if (GGML_OP_HAS_INIT[node->op]) {
                    params.type = GGML_TASK_INIT;
                    ggml_run_phase(&params, node);
                }
                if (n_tasks != 1) {
                    break; // shared with the other threads
                }

                params.type = GGML_TASK_COMPUTE;
                ggml_run_phase(&params, node);
                if (GGML_OP_HAS_FINALIZE[node->op]) {
                    params.type = GGML_TASK_FINALIZE;
                    ggml_run_phase(&params, node);
                }
                ggml_node_done(node);
                node_n++;

                if (ggml_abort_requested(cplan)) {
                    // the next node's INIT has not run: nobody may start it
                    shared->aborted.store(true);
                    break;
                }
            }

            // every thread has left the previous node: its pieces are all taken
            shared->piece_n.store(0, std::memory_order_relaxed);
            shared->n_active.store(n_threads);
            shared->node_n.store(node_n);

            if (shared->aborted.load()) {
                return GGML_EXIT_ABORTED;
            }
            if (node_n >= n_nodes) {
                return GGML_EXIT_SUCCESS;
            }
        } else {
            // wait for the next published node
            // After a matrix product (and before the first node) the wait is
            // likely long: give the processor away at once. Otherwise spin, but
            // not for ever: a thread still busy with its share may be queued on
            // this very processor, and a spinner that never yields keeps it
            // there until the scheduler's time slice runs out (milliseconds).
            const bool do_yield = node_n < 0 || cgraph->nodes[node_n]->op == GGML_OP_MUL_MAT;
            int spins = 0;
            int seen;
            while ((seen = shared->node_n.load()) == node_n) {
                if (do_yield || spins >= GGML_WAIT_SPINS) {
                    sched_yield();
                } else {
                    spins++;
                    _mm_pause();
                }
            }
            node_n = seen;
            if (shared->aborted.load()) {
                return GGML_EXIT_ABORTED;
            }
            if (node_n >= n_nodes) {
                return GGML_EXIT_SUCCESS;
            }
        }

        // this thread's share of the published node
        struct ggml_tensor * node = cgraph->nodes[node_n];
        const int n_tasks = ggml_get_n_tasks(node, n_threads);

        struct ggml_compute_params params = {
            /*.type  =*/ GGML_TASK_COMPUTE,
            /*.ith   =*/ state->ith,
            /*.nth   =*/ n_tasks,
            /*.wsize =*/ cplan->work_size,
            /*.wdata =*/ cplan->work_data,
        };
        if (state->ith < n_tasks) {
            ggml_run_phase(&params, node);
        }
    }
}

// Runs one thread's part of the call with the call's piece counter in view.
static int ggml_graph_compute_thread_counted(struct ggml_compute_state * state) {
    std::atomic<int> * const outer = g_piece_counter;
    g_piece_counter = &state->shared->piece_n;
    const int ec = ggml_graph_compute_thread(state);
    g_piece_counter = outer;
    return ec;
}

static void * ggml_graph_compute_thread_main(void * data) {
    struct ggml_compute_state * state = (struct ggml_compute_state *) data;
    state->ec = ggml_graph_compute_thread_counted(state);
    return NULL;
}

int ggml_graph_compute(struct ggml_cgraph * cgraph, struct ggml_cplan * cplan) {
    GGML_ASSERT(cplan);
    GGML_ASSERT(cplan->n_threads > 0);
    if (cplan->work_size > 0) {
        GGML_ASSERT(cplan->work_data);
    }

    const int n_threads = cplan->n_threads;

    struct ggml_compute_state_shared shared;
    shared.cgraph = cgraph;
    shared.cplan  = cplan;
    shared.perf_node_start_cycles  = 0;
    shared.perf_node_start_time_us = 0;
    shared.n_threads = n_threads;
    shared.n_active.store(n_threads);
    shared.node_n.store(-1);
    shared.piece_n.store(0);
    shared.aborted.store(false);

    // One record per thread; the caller is thread 0. A small fixed array
    // covers the usual counts without touching the heap.
    struct ggml_compute_state local_states[64];
    struct ggml_compute_state * workers = local_states;
    if (n_threads > 64) {
        workers = (struct ggml_compute_state *) malloc(sizeof(struct ggml_compute_state)*n_threads);
        GGML_ASSERT(workers != NULL);
    }

    for (int j = 0; j < n_threads; ++j) {
        workers[j].thrd   = pthread_self();
        workers[j].ith    = j;
        workers[j].shared = &shared;
        workers[j].ec     = GGML_EXIT_SUCCESS;
    }
    // Kernels need little stack. The C library keeps only so many bytes of
    // stacks of finished threads for reuse; at the default size a call with
    // many threads overflows that cache and maps and unmaps every stack anew,
    // which costs more than a small graph takes to compute.
    pthread_attr_t attr;
    GGML_ASSERT(pthread_attr_init(&attr) == 0);
    GGML_ASSERT(pthread_attr_setstacksize(&attr, GGML_WORKER_STACK_SIZE) == 0);
    for (int j = 1; j < n_threads; ++j) {
        const int rc = pthread_create(&workers[j].thrd, &attr, ggml_graph_compute_thread_main, &workers[j]);
        GGML_ASSERT(rc == 0);
    }
    pthread_attr_destroy(&attr);

    int compute_status = ggml_graph_compute_thread_counted(&workers[0]);

    // The workers end with the computation; only the caller outlives its pinning.
    if (ggml_is_numa()) {
        ggml_numa_unpin_thread();
    }

    for (int j = 1; j < n_threads; j++) {
        const int rc = pthread_join(workers[j].thrd, NULL);
        GGML_ASSERT(rc == 0);
    }
    if (shared.aborted.load()) {
        compute_status = GGML_EXIT_ABORTED;
    }

    if (workers != local_states) {
        free(workers);
    }

    cgraph->perf_runs++;
    return compute_status;
}

void ggml_graph_compute_with_ctx(struct ggml_context * ctx, struct ggml_cgraph * cgraph, int n_threads) {
    struct ggml_cplan cplan = ggml_graph_plan(cgraph, n_threads);

    struct ggml_object * obj = ggml_new_object(ctx, GGML_OBJECT_WORK_BUFFER, cplan.work_size);
    // the pool has printed why; computing without the buffer is not an option
    GGML_ASSERT(obj != NULL);

    cplan.work_data = (uint8_t *) ctx->mem_buffer + obj->offs;

    ggml_graph_compute(cgraph, &cplan);
}
