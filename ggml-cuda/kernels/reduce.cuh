#pragma once

// The warp and block reductions of the kernels, written once for the device
// and the host tests.
//
// A warp reduction is a butterfly over its 32 lanes: at lane distances 16, 8,
// 4, 2, 1 every lane combines its value with that of the lane whose number
// differs in that bit (own value first), which leaves the total in every
// lane. A block of more than one warp then has lane 0 of each warp store its
// total in the warp's slot of 32 shared slots (a block of fewer than 32 warps
// first fills them with the reduction's identity) and every warp runs the
// butterfly once more over the slots.
//
// The code is written for the threads of one block through a policy that
// runs a statement on them: on the device (device_threads) the calling
// thread runs it on its own value, the lanes exchange values through the
// warp's shuffle and sync() is the block's barrier. The host tests run a
// block as one fiber per thread through a policy of the same members
// (tests/cuda/host-block.h), whose barriers and exchanges hold a thread
// until the others reach them. host_warp runs the 32 lanes of one warp in
// step for the host forms of warp-only code.

#include "kernels/hd.cuh"

#define WARP_SIZE 32

#ifdef __CUDA_ARCH__
#define QV_UNROLL _Pragma("unroll")
#else
#define QV_UNROLL
#endif

namespace ggml_cuda_kernels {

struct reduce_add {
    QV_HD float operator()(float a, float b) const { return a + b; }
};

struct reduce_max {
    QV_HD float operator()(float a, float b) const { return fmaxf(a, b); }
};

// The calling thread of a block on the device; a value is its register.
struct device_threads {
    typedef float value;
    int block_size;

    // the statement f(thread index) for the calling thread
    template <class F>
    QV_HD void each(F f) const {
#ifdef __CUDA_ARCH__
        f((int) threadIdx.x);
#else
        (void) f;
#endif
    }

    QV_HD float & own(value & v, int tid) const {
        (void) tid;
        return v;
    }

    // f(own value, the value of lane (lane xor mask) of the warp)
    template <class F>
    QV_HD void each_with_partner(value & v, int mask, F f) const {
#ifdef __CUDA_ARCH__
        f(v, __shfl_xor_sync(0xffffffff, v, mask, WARP_SIZE));
#else
        (void) v;
        (void) mask;
        (void) f;
#endif
    }

    QV_HD void sync() const {
#ifdef __CUDA_ARCH__
        __syncthreads();
#endif
    }
};

// The 32 lanes of one warp on the host, in step: an exchange reads the
// values from before it, as the shuffle does. It has no barrier, so no block
// code runs on it.
struct host_warp {
    struct value {
        float t[WARP_SIZE];
    };

    template <class F>
    QV_HD void each_with_partner(value & v, int mask, F f) const {
        const value before = v;
        for (int lane = 0; lane < WARP_SIZE; ++lane) {
            f(v.t[lane], before.t[lane ^ mask]);
        }
    }
};

// v reduced over the lanes of every warp; every lane gets its warp's result.
template <class threads, class op>
QV_HD void warp_reduce(const threads & th, typename threads::value & v, op combine) {
    QV_UNROLL
    for (int mask = WARP_SIZE / 2; mask > 0; mask >>= 1) {
        th.each_with_partner(v, mask, [&](float & own, float partner) { own = combine(own, partner); });
    }
}

// v reduced over the block (block_size a multiple of 32, at most 1024);
// every thread gets the result. slots: the block's 32 shared floats, which
// an earlier reduction of the same block may have used.
template <class threads, class op>
QV_HD void block_reduce(const threads & th, typename threads::value & v, float * slots, float identity, op combine) {
    warp_reduce(th, v, combine);
    if (th.block_size > WARP_SIZE) {
        th.sync(); // every thread has read the slots of an earlier reduction
        if (th.block_size < WARP_SIZE * WARP_SIZE) {
            th.each([&](int tid) {
                if (tid < WARP_SIZE) {
                    slots[tid] = identity;
                }
            });
            th.sync();
        }
        th.each([&](int tid) {
            if ((unsigned) tid % WARP_SIZE == 0) {
                slots[(unsigned) tid / WARP_SIZE] = th.own(v, tid);
            }
        });
        th.sync();
        th.each([&](int tid) { th.own(v, tid) = slots[(unsigned) tid % WARP_SIZE]; });
        warp_reduce(th, v, combine);
    }
}

// v: the 32 lanes of one warp, combined in place (host only).
template <class op>
inline void warp_reduce_host(float * v, op combine) {
    const host_warp th = {};
    host_warp::value x;
    memcpy(x.t, v, WARP_SIZE * sizeof(float));
    warp_reduce(th, x, combine);
    memcpy(v, x.t, WARP_SIZE * sizeof(float));
}

} // namespace ggml_cuda_kernels
