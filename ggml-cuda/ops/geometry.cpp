// Launch decisions of the operation launchers (see geometry.h).

#include "ops/geometry.h"

#include <algorithm>

// Works from where the tensor lives, not from whether its own strides happen to be packed.
void ggml_cuda_operand_nb(const struct ggml_tensor * t, size_t nb[4]) {
    if (t->backend == GGML_BACKEND_GPU || t->backend == GGML_BACKEND_GPU_SPLIT) {
        for (int i = 0; i < 4; ++i) {
            nb[i] = t->nb[i];
        }
        return;
    }
    nb[0] = ggml_type_size(t->type);
    // For a quantized type nb[0] is the size of a block of values, so the row size cannot be
    // computed as nb[0] * ne[0].
    nb[1] = ggml_row_size(t->type, t->ne[0]);
    nb[2] = nb[1] * t->ne[1];
    nb[3] = nb[2] * t->ne[2];
}

// The lower bound of 1 keeps an empty extent from giving a zero grid dimension: 0 becomes 1, 70000
// becomes 65535.
unsigned ggml_cuda_grid_cap(int64_t n) {
    return (unsigned) std::min<int64_t>(std::max<int64_t>(n, 1), GGML_CUDA_MAX_GRID_YZ);
}

// whether dimension 1 follows dimension 0 without a gap
static bool bcast_packed01(const int64_t * ne, const int64_t * nb) {
    return nb[1] == nb[0] * ne[0];
}

// The statement order matters, as each line reads values that the next ones overwrite. Extents {4,
// 3, 2, 5} with strides {4, 16, 48, 96} become {12, 2, 5, 1} with {4, 48, 96, 480}; the last
// stride is computed from the shifted values and belongs to an extent of 1.
static void bcast_merge01(int64_t * ne, int64_t * nb) {
    ne[0] *= ne[1];
    ne[1] = ne[2];
    ne[2] = ne[3];
    ne[3] = 1;
    nb[1] = nb[2];
    nb[2] = nb[3];
    nb[3] = nb[2] * ne[2];
}

// Works in three steps: merge dimensions on local copies, turn byte strides into element strides,
// then size block and grid from the merged extents. A null nb0 makes the first operand borrow the
// destination's strides and element size.
void ggml_cuda_bcast_plan_make(const int64_t ne[4], const size_t nb[4], size_t dst_ts,
                               const size_t * nb0, size_t src0_ts,
                               const int64_t ne1[4], const size_t nb1[4],
                               struct ggml_cuda_bcast_plan * plan) {
    int64_t E[4], P[4], F[4], Q[4], R[4];
    bool empty = false;
    for (int i = 0; i < 4; ++i) {
        E[i] = ne[i];
        P[i] = (int64_t) nb[i];
        F[i] = ne1[i];
        Q[i] = (int64_t) nb1[i];
        R[i] = nb0 != nullptr ? (int64_t) nb0[i] : (int64_t) nb[i];
        empty = empty || ne[i] <= 0 || ne1[i] <= 0;
    }
    const size_t r_ts = nb0 != nullptr ? src0_ts : dst_ts;

    // merge while the leading extents agree and every operand is packed
    for (int i = 1; i < 4 && !empty; ++i) {
        bool equal = true;
        for (int j = 0; j <= i; ++j) {
            // Compares the extents as passed in, not the merged ones, because round i folds
            // original dimension i into dimension 0. With {4, 3, 2, 1} against {4, 3, 1, 1}, round
            // 1 merges to {12, 2, 1, 1} and {12, 1, 1, 1}, and round 2 stops at 2 against 1.
            equal = equal && ne[j] == ne1[j];
        }
        // One gap in any operand ends the merging, since a merged dimension is walked with a
        // single stride and later dimensions can only join through this one.
        if (!equal || !bcast_packed01(E, P) || !bcast_packed01(F, Q) || !bcast_packed01(E, R)) {
            break;
        }
        // the first operand has the destination's extents
        int64_t Er[4] = { E[0], E[1], E[2], E[3] };
        // Merging changes the extents too, so R is merged on a copy of E taken before E itself is
        // merged.
        bcast_merge01(Er, R);
        bcast_merge01(E, P);
        bcast_merge01(F, Q);
    }

    for (int i = 0; i < 4; ++i) {
        plan->ne[i]  = E[i];
        plan->ne1[i] = F[i];
        plan->s[i]   = P[i] / (int64_t) dst_ts;
        plan->s0[i]  = R[i] / (int64_t) r_ts;
        plan->s1[i]  = Q[i] / (int64_t) sizeof(float);
    }
    plan->empty   = empty;
    plan->unravel = false;
    plan->block   = { 1, 1, 1 };
    plan->grid    = { 1, 1, 1 };
    // An empty plan leaves before the stride checks, with block and grid already set to 1.
    if (empty) {
        return;
    }
    const int64_t s0  = plan->s[0];
    const int64_t s10 = plan->s1[0];
    GGML_ASSERT(s0 == 1);
    GGML_ASSERT(s10 == 1);
    GGML_ASSERT(plan->s0[0] == 1);

    // A block has at most 128 threads, shared out to x first, then y, then z. Extents {64, 10, 3,
    // 1} give hne0 = 32, a block of 32 x 4 x 1 and a grid of 1 x 3 x 3. No divisor can be zero, as
    // every extent is at least 1 here.
    const int64_t block_size = 128;
    const int64_t hne0 = std::max<int64_t>(E[0] / 2, 1);
    const int64_t bx = std::min<int64_t>(hne0, block_size);
    const int64_t by = std::min<int64_t>(E[1], block_size / bx);
    const int64_t bz = std::min<int64_t>(std::min<int64_t>(E[2] * E[3], block_size / bx / by), 64);
    const int64_t gx = (hne0 + bx - 1) / bx;
    const int64_t gy = (E[1] + by - 1) / by;
    const int64_t gz = (E[2] * E[3] + bz - 1) / bz;

    // Only z forces the flat kernel, because y is merely capped below. Extents {256, 1, 70000, 1}
    // give gz = 70000, so the 17920000 elements are spread over 140000 blocks of 128.
    if (gz > GGML_CUDA_MAX_GRID_YZ) {
        const int64_t n = E[0] * E[1] * E[2] * E[3];
        plan->unravel = true;
        plan->block = { (unsigned) block_size, 1, 1 };
        plan->grid  = { (unsigned) std::min<int64_t>((n + block_size - 1) / block_size, INT32_MAX), 1, 1 };
        return;
    }
    plan->block = { (unsigned) bx, (unsigned) by, (unsigned) bz };
    plan->grid  = { (unsigned) gx, ggml_cuda_grid_cap(gy), (unsigned) gz };
}

// 100 columns give 128 threads; 5000 columns stop at 1024, so a row may be wider than its block.
int ggml_cuda_soft_max_threads(int64_t ncols) {
    int threads = 32;
    while (threads < ncols && threads < 1024) {
        threads *= 2;
    }
    return threads;
}

int ggml_cuda_norm_block_size(int64_t ncols) {
    return ncols < 1024 ? 32 : 1024;
}

// Dimension 2 is divided rounding up, so the last group can be short: {8, 8, 10, 1} in 4 groups
// gives 192 values per group but a slab of 640, not 768.
void ggml_cuda_group_norm_sizes(const int64_t ne[4], int num_groups, int64_t * group_size, int64_t * slab) {
    *group_size = ne[0] * ne[1] * ((ne[2] + num_groups - 1) / num_groups);
    *slab = ne[0] * ne[1] * ne[2];
}

void ggml_cuda_group_norm_plan_make(const struct ggml_tensor * src0, const struct ggml_tensor * dst,
                                    struct ggml_cuda_group_norm_plan * plan) {
    const int num_groups = dst->op_params[0];
    // Has to come before the sizes are computed, which divide by the group count.
    GGML_ASSERT(num_groups > 0);
    plan->groups = num_groups;
    ggml_cuda_group_norm_sizes(src0->ne, num_groups, &plan->group_size, &plan->slab);
    plan->slabs = src0->ne[3];
    // The block is chosen by the values in a whole group, not by the row length.
    plan->block_size = ggml_cuda_norm_block_size(plan->group_size);
    plan->eps = 1e-6f;
}
