#!/usr/bin/env bash
# Builds the library and its tests with AddressSanitizer and
# UndefinedBehaviorSanitizer in their own build directory, then runs every test.
#   scripts/sanitize.sh [extra ctest flags...]
# A report of either sanitizer fails the test that produced it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
BUILD=${SANITIZE_DIR:-build-sanitize}
JOBS=${JOBS:-8}
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQV_BUILD_TESTS=ON \
  -DQV_SANITIZE=address,undefined -DQV_CUDA=OFF
cmake --build "$BUILD" -j "$JOBS"

# Allocations that cannot be had return NULL (or throw) as they do without the
# sanitizer, so the code's own refusal paths are what gets tested.
export ASAN_OPTIONS=${ASAN_OPTIONS:-allocator_may_return_null=1:detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}
ctest --test-dir "$BUILD" -j "$JOBS" --output-on-failure --timeout 1800 "$@"
