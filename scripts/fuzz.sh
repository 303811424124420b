#!/usr/bin/env bash
# Fuzzes the GGUF reader for a bounded time (default 60 s).
#   scripts/fuzz.sh [seconds] [extra libFuzzer flags...]
# Seeds: the fixture files the GGUF tests write (built in $BUILD_DIR, default
# "build") plus the real model file. Findings land in $FUZZ_DIR/findings.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh --fuzz

SECONDS_TO_RUN=${1:-60}
shift || true
BUILD=${BUILD_DIR:-build}
FUZZ_BUILD=${FUZZ_DIR:-build-fuzz}
CLANG=${CLANG:-clang-14}
CLANGXX=${CLANGXX:-clang++-14}

# 1. Seeds from the tests' fixtures.
SEEDS="$FUZZ_BUILD/seeds"
CORPUS="$FUZZ_BUILD/corpus"
FINDINGS="$FUZZ_BUILD/findings"
mkdir -p "$SEEDS" "$CORPUS" "$FINDINGS"
if cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQV_BUILD_TESTS=ON >/dev/null &&
   cmake --build "$BUILD" -j "$(nproc)" --target gguf_test_reader gguf_test_writer; then
  rm -f "$SEEDS"/*
  QV_GGUF_SEED_DIR="$PWD/$SEEDS" "$BUILD/tests/gguf_test_reader" >/dev/null 2>&1 || true
  QV_GGUF_SEED_DIR="$PWD/$SEEDS" "$BUILD/tests/gguf_test_writer" --gtest_filter='GgufWriter.*' >/dev/null 2>&1 || true
else
  echo "warning: the GGUF tests did not build; fuzzing from the seeds already in $SEEDS" >&2
fi
cp ../shared/models/stories260K.gguf "$SEEDS/"

# 2. The instrumented target, in its own build directory.
cmake -S . -B "$FUZZ_BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER="$CLANG" -DCMAKE_CXX_COMPILER="$CLANGXX" -DQV_FUZZ=ON -DQV_CUDA=OFF >/dev/null
cmake --build "$FUZZ_BUILD" -j "$(nproc)" --target fuzz_gguf

# 3. Run. The reader's refusal lines would drown the log: stderr of the target
# is closed (close_fd_mask=2); libFuzzer's own report still appears.
echo "fuzzing for ${SECONDS_TO_RUN}s from $(ls "$SEEDS" | wc -l) seeds"
"$FUZZ_BUILD/tests/fuzz/fuzz_gguf" "$CORPUS" "$SEEDS" \
  -max_total_time="$SECONDS_TO_RUN" -max_len=65536 -rss_limit_mb=2048 -timeout=10 \
  -close_fd_mask=2 -artifact_prefix="$FINDINGS/" -print_final_stats=1 "$@"
