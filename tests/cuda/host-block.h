#pragma once

// One thread block of a kernel's shared body on the host, its threads run as
// the device may schedule them (kernels/reduce.cuh, kernels/mmq.cuh).
//
// Every thread of the block is a fiber that runs the whole body for its own
// thread index, as on the device. A barrier (sync) holds the fiber until
// every thread of the block has reached it; a warp exchange holds it until
// the 32 lanes of its warp have posted their values, so that the lanes of a
// warp stay in step at each exchange. Otherwise a fiber runs on until it
// waits, and only then does the next one run: the lowest-numbered runnable
// thread first, or the highest. A barrier left out therefore shows: in the
// first order a thread reads what a later one has not written yet, in the
// second a later thread overwrites what an earlier one has still to read.
//
// The fibers switch on the calling thread (x86-64 only) on stacks taken
// once and kept; nothing here may be used from two threads at once, nor from
// within a body. A switch saves and restores no floating-point control state:
// the fibers share the calling thread's (the SSE control and status register
// MXCSR, the x87 control word), so no body may change the rounding mode, the
// flush-to-zero or denormals-are-zero bits, the exception masks or the
// precision: that would change them for every other thread of the block,
// and for the caller after host_block_run.

#include <type_traits>

namespace ggml_cuda_kernels {

enum host_block_order {
    HOST_BLOCK_LOWEST_FIRST,
    HOST_BLOCK_HIGHEST_FIRST,
};

// both orders, for the tests to run each block in
extern const host_block_order host_block_orders[2];

// "lowest thread first" or "highest thread first", for a test's trace
const char * host_block_order_name(host_block_order order);

struct host_block;

// thread tid's value posted to its warp's exchange; returns that of lane
// (lane xor mask) once every lane of the warp has posted
float host_block_exchange(host_block * b, int tid, float v, int mask);

// waits until every thread of the block has called it
void host_block_sync(host_block * b, int tid);

// The calling thread of a block on the host: one fiber of host_block_run. A
// value is its own float, as on the device.
struct host_threads {
    typedef float value;
    int block_size;
    int tid;
    host_block * block;

    template <class F>
    void each(F f) const {
        f(tid);
    }

    float & own(value & v, int t) const {
        (void) t;
        return v;
    }

    template <class F>
    void each_with_partner(value & v, int mask, F f) const {
        f(v, host_block_exchange(block, tid, v, mask));
    }

    void sync() const { host_block_sync(block, tid); }
};

// Runs body(th, arg) on block_size threads (at most 1024; the exchanges of a
// last, partial warp wait for the lanes it has) in the given order. False when the threads cannot go on: some wait at a
// barrier or an exchange that others never reach (a message says where);
// the block's results are then incomplete.
bool host_block_run(int block_size, host_block_order order, void (*body)(const host_threads & th, void * arg),
                    void * arg);

template <class F>
bool host_block_run(int block_size, host_block_order order, F && body) {
    typedef typename std::remove_reference<F>::type body_type;
    return host_block_run(
        block_size, order, [](const host_threads & th, void * arg) { (*(body_type *) arg)(th); }, (void *) &body);
}

} // namespace ggml_cuda_kernels
