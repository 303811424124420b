#!/usr/bin/env bash
# Fuzzes the GGUF reader, the model loader, session files, the grammar parser,
# the older runtimes' loaders and the older LLaMA runtimes' session files,
# state images and LoRA adapters for a bounded total time (default 96 s),
# split evenly over the targets; every target runs even when an earlier one
# found a fault, and the script fails when any did.
#   scripts/fuzz.sh [total seconds] [extra libFuzzer flags...]
# FUZZ_TARGETS picks targets (default: gguf model session grammar older
# older_state).
# Seeds: the fixture files the GGUF tests and the hostile-model tests write
# (built in $BUILD_DIR, default "build"), the real model file, a session the
# session target writes at start-up, the grammars in tests/fuzz/seeds, the
# small model files of every older loader and the LoRA adapters that
# fuzz_older_seeds writes, and the session files and state images that the
# older_state target writes at start-up from the tiny LLaMA models
# fuzz_older_seeds puts in $FUZZ_DIR/models.
# Findings land in $FUZZ_DIR/findings/<target>.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh --fuzz

TOTAL_SECONDS=${1:-96}
shift || true
BUILD=${BUILD_DIR:-build}
FUZZ_BUILD=${FUZZ_DIR:-build-fuzz}
CLANG=${CLANG:-clang-14}
CLANGXX=${CLANGXX:-clang++-14}
TARGETS=(${FUZZ_TARGETS:-gguf model session grammar older older_state})
MODEL=$PWD/../shared/models/stories260K.gguf

SEEDS="$FUZZ_BUILD/seeds"
CORPUS="$FUZZ_BUILD/corpus"
FINDINGS="$FUZZ_BUILD/findings"
for t in "${TARGETS[@]}"; do
  mkdir -p "$SEEDS/$t" "$CORPUS/$t" "$FINDINGS/$t"
done
MODELS="$FUZZ_BUILD/models"
mkdir -p "$SEEDS/gguf" "$SEEDS/model" "$SEEDS/older" "$SEEDS/older_state" "$MODELS"

# 1. Seeds from the tests' fixtures.
if cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQV_BUILD_TESTS=ON >/dev/null &&
   cmake --build "$BUILD" -j "$(nproc)" --target gguf_test_reader gguf_test_writer llama_test_hostile_model fuzz_older_seeds; then
  rm -f "$SEEDS"/gguf/* "$SEEDS"/model/* "$SEEDS"/older/* "$SEEDS"/older_state/*
  QV_GGUF_SEED_DIR="$PWD/$SEEDS/gguf" "$BUILD/tests/gguf_test_reader" >/dev/null 2>&1 || true
  QV_GGUF_SEED_DIR="$PWD/$SEEDS/gguf" "$BUILD/tests/gguf_test_writer" --gtest_filter='GgufWriter.*' >/dev/null 2>&1 || true
  QV_MODEL_SEED_DIR="$PWD/$SEEDS/model" "$BUILD/tests/llama_test_hostile_model" >/dev/null 2>&1 || true
  "$BUILD/tests/fuzz_older_seeds" "$SEEDS/older" "$SEEDS/older_state" "$MODELS" || true
else
  echo "warning: the tests did not build; fuzzing from the seeds already in $SEEDS" >&2
fi
cp "$MODEL" "$SEEDS/gguf/"
cp "$MODEL" "$SEEDS/model/"
cp tests/fuzz/seeds/grammar/* "$SEEDS/grammar/" 2>/dev/null || true

# 2. The instrumented targets, in their own build directory.
cmake -S . -B "$FUZZ_BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER="$CLANG" -DCMAKE_CXX_COMPILER="$CLANGXX" -DQV_FUZZ=ON -DQV_CUDA=OFF >/dev/null
cmake --build "$FUZZ_BUILD" -j "$(nproc)" --target $(printf 'fuzz_%s ' "${TARGETS[@]}")

# 3. Run. The library's refusal lines would drown the log: stderr of the
# targets is closed (close_fd_mask=2), and stdout too for the older runtimes,
# which report their progress there; libFuzzer's own report still appears.
# Inputs may be as large as the largest seed of the target.
per_target=$(( TOTAL_SECONDS / ${#TARGETS[@]} ))
[ "$per_target" -ge 1 ] || per_target=1
failed=()
for t in "${TARGETS[@]}"; do
  case "$t" in
    gguf)    max_len=65536 ;;
    model)   max_len=1310720 ;;
    session) max_len=262144 ;;
    grammar) max_len=4096 ;;
    older)   max_len=131072 ;;
    older_state) max_len=131072 ;;
    *) echo "unknown fuzz target '$t'" >&2; exit 2 ;;
  esac
  close_fds=2
  case "$t" in older | older_state) close_fds=3 ;; esac
  limits=()
  asan_options=${ASAN_OPTIONS:-}
  if [ "$t" = older ]; then
    # The older loaders reserve the key and value memory of the file's
    # context length up front, as mappings whose pages only evaluations touch,
    # and refuse a model whose pool cannot be had: any other large request is
    # allowed too and fails as malloc fails outside the sanitizer, while
    # memory in use stays bounded by the RSS limit.
    limits=(-malloc_limit_mb=65536)
    asan_options="${asan_options:+$asan_options:}allocator_may_return_null=1"
  fi
  echo "fuzz_$t: ${per_target}s"
  if ! ASAN_OPTIONS="$asan_options" QV_FUZZ_MODEL="$MODEL" QV_FUZZ_SESSION_SEED="$PWD/$SEEDS/session/session.bin" \
       QV_FUZZ_OLDER_MODELS="$PWD/$MODELS" QV_FUZZ_OLDER_STATE_SEEDS="$PWD/$SEEDS/older_state" \
       "$FUZZ_BUILD/tests/fuzz/fuzz_$t" "$CORPUS/$t" "$SEEDS/$t" \
       -max_total_time="$per_target" -max_len="$max_len" -rss_limit_mb=2048 -timeout=10 \
       -close_fd_mask=$close_fds -artifact_prefix="$FINDINGS/$t/" -print_final_stats=1 "${limits[@]}" "$@"; then
    failed+=("$t")
  fi
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzzing found faults in: ${failed[*]} (inputs in $FINDINGS)" >&2
  exit 1
fi
