#pragma once

// Launch decisions of the operation launchers as plain host functions: which
// strides an operand is read with, the broadcast plan, block sizes and grid
// caps. No CUDA header is needed, so host tests check them directly.

#include "ggml.h"

#include <cstddef>
#include <cstdint>

#define GGML_CUDA_MAX_GRID_YZ 65535 // device limit of the second and third grid dimensions

struct ggml_cuda_dim3 {
    unsigned x, y, z;
};

// Byte strides of an operand as a launcher sees it: the tensor's own on the
// device, packed ones (rows and elements back to back) for an operand staged
// from host memory or a host destination, which the driver keeps packed.
void ggml_cuda_operand_nb(const struct ggml_tensor * t, size_t nb[4]);

// A grid extent capped at the device limit; kernels loop over the rest.
unsigned ggml_cuda_grid_cap(int64_t n);

// Plan of one broadcast binary launch. Leading dimensions whose extents agree
// in the destination and the second operand are merged into dimension 0 while
// every operand is packed across them. Element strides of dimension 0 must be
// 1 (fatal otherwise). The three-dimensional kernel loops over grid rows
// beyond the cap; a third grid extent above the cap selects the kernel with
// one-dimensional grid (unravel).
struct ggml_cuda_bcast_plan {
    int64_t ne[4];  // destination extents after merging
    int64_t ne1[4]; // second operand's extents after merging
    int64_t s[4];   // destination element strides
    int64_t s0[4];  // first operand element strides (the destination's without one)
    int64_t s1[4];  // second operand element strides
    struct ggml_cuda_dim3 block;
    struct ggml_cuda_dim3 grid;
    bool unravel;   // use the one-dimensional kernel
    bool empty;     // nothing to compute: no launch
};

// ne/nb: destination extents and byte strides (element size dst_ts); nb0:
// first operand byte strides (element size src0_ts) or null; ne1/nb1: the
// second operand's (float elements).
void ggml_cuda_bcast_plan_make(const int64_t ne[4], const size_t nb[4], size_t dst_ts,
                               const size_t * nb0, size_t src0_ts,
                               const int64_t ne1[4], const size_t nb1[4],
                               struct ggml_cuda_bcast_plan * plan);

// Threads of a soft-max row block: the smallest power of two of at least
// ncols, at least 32 and at most 1024.
int ggml_cuda_soft_max_threads(int64_t ncols);

// Threads of a row-normalisation block: 32 below 1024 columns, else 1024.
int ggml_cuda_norm_block_size(int64_t ncols);

// GROUP_NORM over one slab of ne0 * ne1 * ne2 values: elements per group and
// values per slab.
void ggml_cuda_group_norm_sizes(const int64_t ne[4], int num_groups, int64_t * group_size, int64_t * slab);

// The launch of a GROUP_NORM node: one block per group of every slab of the
// fourth dimension. The group count is word 0 of the node (fatal unless
// positive); the epsilon is fixed, the node carries none.
struct ggml_cuda_group_norm_plan {
    int     groups;
    int64_t group_size; // values per group
    int64_t slab;       // values per slab
    int64_t slabs;
    int     block_size;
    float   eps;
};

void ggml_cuda_group_norm_plan_make(const struct ggml_tensor * src0, const struct ggml_tensor * dst,
                                    struct ggml_cuda_group_norm_plan * plan);
