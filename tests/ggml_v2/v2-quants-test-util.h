#pragma once

// Shared by the tests of the second-generation block formats: random rows and
// random blocks of every format.

#include "v2-test-util.h"
#include "ggml_v2-quants-impl.h"

#include <cstring>
#include <random>
#include <vector>

// Floats of mixed kinds: uniform, on a coarse grid (so products land on
// halves), with repeated extremes of both signs, and whole blocks of zeros.
inline std::vector<float> v2_random_row(int n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    std::vector<float> x(n);
    for (int b = 0; b < n; b += 32) {
        const int kind = (b / 32) % 5;
        const float scale = std::ldexp(1.0f, (int) (rng() % 20) - 10);
        for (int i = b; i < b + 32 && i < n; i++) {
            switch (kind) {
                case 0: x[i] = u(rng) * scale; break;
                case 1: x[i] = (float) ((int) (rng() % 33) - 16) * 0.25f; break;    // halves of id-scaled steps
                case 2: x[i] = (i % 7 == 0) ? ((i % 2) ? -scale : scale) : u(rng) * scale; break;
                case 3: x[i] = (float) ((int) (rng() % 255) - 127); break;          // q8 grid
                default: x[i] = (i % 3 == 0) ? 0.0f : u(rng); break;
            }
        }
    }
    for (int i = 0; i < 32 && 4 * 32 + i < n; i++) x[4 * 32 + i] = 0.0f;
    return x;
}

// nb blocks with valid scales (from the reference quantizer) and every code
// bit random: the bytes after the scale header are overwritten.
inline std::vector<uint8_t> v2_random_blocks(ggml_v2_quantize_row_q_t reference, size_t block_bytes,
                                             size_t header_bytes, int qk, int nb, uint32_t seed) {
    const std::vector<float> x = v2_random_row(qk * nb, seed);
    std::vector<uint8_t> blocks(block_bytes * nb);
    reference(x.data(), blocks.data(), qk * nb);
    std::mt19937 rng(seed + 1);
    for (int b = 0; b < nb; b++) {
        for (size_t j = header_bytes; j < block_bytes; j++) {
            blocks[b * block_bytes + j] = (uint8_t) rng();
        }
    }
    return blocks;
}
