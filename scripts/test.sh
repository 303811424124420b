#!/usr/bin/env bash
# Builds the library and its tests, then runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
BUILD=${BUILD_DIR:-build}
# one CUDA architecture keeps the build quick; every .cu file is still
# compiled wherever nvcc is found, whatever an earlier configuration of the
# folder chose (-U QV_CUDA: the build's own choice again)
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQV_BUILD_TESTS=ON -U QV_CUDA \
  -DQV_CUDA_ARCHS="${QV_CUDA_ARCHS:-75}"
cmake --build "$BUILD" -j "$(nproc)"
ctest --test-dir "$BUILD" -j "$(nproc)" --output-on-failure --timeout 600
