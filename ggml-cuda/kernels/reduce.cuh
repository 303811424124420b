#pragma once

// The device's warp and block reductions run lane by lane on the host, in the
// device's order, for the host forms of the kernels that reduce.
//
// A warp reduction is a butterfly over its 32 lanes: at lane distances 16, 8,
// 4, 2, 1 every lane combines its value with that of the lane whose number
// differs in that bit (own value first), which leaves the total in every
// lane. A block of more than one warp then has lane 0 of each warp store its
// total in the warp's slot of 32 shared slots (the slots of absent warps hold
// the reduction's identity) and every warp runs the butterfly once more over
// the slots.

#include <math.h>
#include <string.h>

namespace ggml_cuda_kernels {

// v: the 32 lanes of one warp, combined in place with op(own, partner).
template <class op>
inline void warp_reduce_host(float * v, op combine) {
    for (int mask = 16; mask > 0; mask >>= 1) {
        float next[32];
        for (int l = 0; l < 32; ++l) {
            next[l] = combine(v[l], v[l ^ mask]);
        }
        memcpy(v, next, sizeof(next));
    }
}

// v: one value per thread of a block of block_size threads (a multiple of
// 32, at most 1024), reduced in place; returns what every thread holds
// afterwards.
template <class op>
inline float block_reduce_host(float * v, int block_size, float identity, op combine) {
    for (int w = 0; w < block_size / 32; ++w) {
        warp_reduce_host(v + 32 * w, combine);
    }
    if (block_size <= 32) {
        return v[0];
    }
    float slots[32];
    for (int l = 0; l < 32; ++l) {
        slots[l] = identity;
    }
    for (int w = 0; w < block_size / 32; ++w) {
        slots[w] = v[32 * w];
    }
    warp_reduce_host(slots, combine);
    for (int t = 0; t < block_size; ++t) {
        v[t] = slots[t % 32];
    }
    return slots[0];
}

struct reduce_add {
    float operator()(float a, float b) const { return a + b; }
};

struct reduce_max {
    float operator()(float a, float b) const { return fmaxf(a, b); }
};

} // namespace ggml_cuda_kernels
