#!/usr/bin/env bash
# Builds the benchmarks and runs them; pass a name to run one family, e.g.
#   bash scripts/bench.sh bench_matmul --benchmark_filter=MatVec
# Figures are only meaningful on an otherwise idle machine.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh --bench
BUILD=${BUILD_DIR:-build-bench}
# device code only for the GPUs present, as scripts/run.sh builds it
. scripts/cuda-archs.sh
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQV_BUILD_BENCH=ON -DQV_BUILD_TESTS=OFF "${qv_cuda_options[@]}" >/dev/null
cmake --build "$BUILD" -j "$(nproc)"
if [ $# -gt 0 ]; then
  name=$1; shift
  "$BUILD/bench/$name" "$@"
else
  for b in "$BUILD"/bench/bench_*; do
    echo "== $(basename "$b")"
    "$b"
  done
fi
