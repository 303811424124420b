#include "task-pool.h"

#include <immintrin.h>
#include <sched.h>
#include <stdlib.h>

namespace {

// Kernels need little stack; at the default size the C library maps and
// unmaps the stacks of every call's threads anew.
const size_t kWorkerStackSize = (size_t) 1 << 20;

// Pause steps of a wait before it starts yielding (some tens of microseconds).
const int kWaitSpins = 1024;

inline uint64_t tasks_word(uint32_t count, uint32_t next) { return (uint64_t) count << 32 | next; }
inline uint32_t tasks_count(uint64_t w) { return (uint32_t) (w >> 32); }
inline uint32_t tasks_next(uint64_t w) { return (uint32_t) w; }

// One round of a wait; spins counts the rounds of this wait so far.
inline void wait_step(int * spins) {
    if (*spins < kWaitSpins) {
        (*spins)++;
        _mm_pause();
    } else {
        sched_yield();
    }
}

// Claims and runs one task of the open hand-out; false when none is left.
// *long_task is the task function's answer.
bool run_a_task(struct task_pool * pool, bool * long_task) {
    uint64_t w = pool->tasks.load();
    while (tasks_next(w) < tasks_count(w)) {
        if (pool->tasks.compare_exchange_weak(w, w + 1)) {
            // the hand-out stays as it is until this task is done
            *long_task = pool->fn(pool->arg, (int) tasks_next(w));
            pool->n_done.fetch_add(1); // publishes this task's results
            return true;
        }
    }
    return false;
}

void * worker_main(void * data) {
    struct task_pool * pool = (struct task_pool *) data;
    // before the first hand-out the wait is likely long: yield at once
    int spins = kWaitSpins;
    while (true) {
        bool long_task;
        if (run_a_task(pool, &long_task)) {
            spins = long_task ? kWaitSpins : 0;
            continue;
        }
        if (pool->stop.load()) {
            return NULL;
        }
        wait_step(&spins);
    }
}

} // namespace

bool task_pool_start(struct task_pool * pool, int n_threads) {
    pool->n_threads = n_threads;
    pool->workers = NULL;
    pool->fn = NULL;
    pool->arg = NULL;
    pool->tasks.store(tasks_word(0, 0));
    pool->n_done.store(0);
    pool->stop.store(false);
    if (n_threads <= 1) {
        return true;
    }
    pool->workers = (pthread_t *) calloc((size_t) (n_threads - 1), sizeof(pthread_t));
    if (pool->workers == NULL) {
        return false;
    }
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) {
        free(pool->workers);
        pool->workers = NULL;
        return false;
    }
    bool ok = pthread_attr_setstacksize(&attr, kWorkerStackSize) == 0;
    int started = 0;
    for (; ok && started < n_threads - 1; started++) {
        ok = pthread_create(&pool->workers[started], &attr, worker_main, pool) == 0;
        if (!ok) {
            break;
        }
    }
    pthread_attr_destroy(&attr);
    if (!ok) {
        pool->n_threads = started + 1;
        task_pool_finish(pool);
        return false;
    }
    return true;
}

void task_pool_run(struct task_pool * pool, int n_tasks, task_pool_fn fn, void * arg) {
    pool->fn = fn;
    pool->arg = arg;
    pool->n_done.store(0, std::memory_order_relaxed);
    pool->tasks.store(tasks_word((uint32_t) n_tasks, 0)); // publishes the hand-out
    bool long_task;
    while (run_a_task(pool, &long_task)) {
    }
    int spins = 0;
    while (pool->n_done.load() != n_tasks) {
        wait_step(&spins);
    }
}

bool task_pool_finish(struct task_pool * pool) {
    bool ok = true;
    if (pool->workers != NULL) {
        pool->stop.store(true);
        for (int j = 0; j < pool->n_threads - 1; j++) {
            ok = pthread_join(pool->workers[j], NULL) == 0 && ok;
        }
        free(pool->workers);
        pool->workers = NULL;
    }
    return ok;
}
