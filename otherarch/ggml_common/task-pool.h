// The threads of one graph computation of the older tensor libraries and the
// hand-out of a node's tasks to them.
//
// A hand-out publishes the task function and opens the tasks; the calling
// thread and the workers claim them one at a time from a shared word until
// none is left, and the caller returns once every claimed task has finished.
// A task computes the same whichever thread claims it, so a thread that the
// system has put aside leaves its share to the others instead of holding up
// the node. A waiting thread spins a bounded number of pause steps and then
// yields the processor before every further poll, so that a thread it waits
// for but which shares its processor (more threads than processors, or a
// busy machine) gets to run.

#pragma once

#include <pthread.h>
#include <stdint.h>

#include <atomic>

// Runs task ith of the open hand-out. True when the task was a long one of
// uneven length (a share of a matrix product): the thread's next wait is then
// likely long, and it gives the processor away at once.
typedef bool (*task_pool_fn)(void * arg, int ith);

struct task_pool {
    int         n_threads;
    pthread_t * workers; // n_threads - 1

    // The open hand-out: written by the caller only while no task of it can
    // be claimed, read by a thread after its claim.
    task_pool_fn fn;
    void *       arg;

    // Each on a cache line of its own: every thread polls and claims from
    // tasks (the task count and the next task, 32 bits each) while the ones
    // done count themselves in.
    alignas(64) std::atomic<uint64_t> tasks;
    alignas(64) std::atomic<int>      n_done;
    alignas(64) std::atomic<bool>     stop;
};

// Starts the n_threads - 1 workers. False when a thread could not be started
// (the ones started are joined again).
bool task_pool_start(struct task_pool * pool, int n_threads);

// Runs tasks 0 to n_tasks - 1 of fn on the caller and the workers; returns
// once all have finished.
void task_pool_run(struct task_pool * pool, int n_tasks, task_pool_fn fn, void * arg);

// Ends and joins the workers. False when a join failed.
bool task_pool_finish(struct task_pool * pool);
