#pragma once

// The OpenBLAS reference of the matrix-product benchmarks (the benchmarks
// only link OpenBLAS; the library never does).

#ifdef QV_HAVE_OPENBLAS

#include "bench-memory.h"

#include <cblas.h>

#include <chrono>
#include <cstdint>
#include <random>
#include <vector>

namespace bench {

// Seconds of one cblas_sgemm C (N x M) = B (N x K) · A^T, A the M x K
// weights, on operands made at the first call of a shape.
inline double sgemm_seconds(int64_t M, int64_t K, int64_t N) {
    static std::vector<float> a, b, c;
    if (a.size() != (size_t) (M * K) || b.size() != (size_t) (N * K)) {
        a.assign((size_t) (M * K), 0.0f);
        b.assign((size_t) (N * K), 0.0f);
        c.assign((size_t) (N * M), 0.0f);
        std::mt19937 rng(3);
        std::uniform_real_distribution<float> u(-1.0f, 1.0f);
        for (float & v : a) v = u(rng);
        for (float & v : b) v = u(rng);
    }
    const auto t0 = std::chrono::steady_clock::now();
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, (int) N, (int) M, (int) K,
                1.0f, b.data(), (int) K, a.data(), (int) K, 0.0f, c.data(), (int) M);
    return seconds_since(t0);
}

} // namespace bench

#endif
