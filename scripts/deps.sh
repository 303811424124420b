#!/usr/bin/env bash
# Installs the build and test tools when they are missing (Debian).
set -euo pipefail
need=()
command -v cmake >/dev/null || need+=(cmake)
command -v ninja >/dev/null || need+=(ninja-build)
command -v g++ >/dev/null || need+=(g++)
[ -f /usr/include/gtest/gtest.h ] || need+=(libgtest-dev libgmock-dev)
for extra in "$@"; do
  case "$extra" in
    --bench) [ -f /usr/include/benchmark/benchmark.h ] || need+=(libbenchmark-dev)
             # the matrix-product benchmark prints OpenBLAS sgemm beside its own figures
             ls /usr/include/x86_64-linux-gnu/openblas*/cblas.h >/dev/null 2>&1 || need+=(libopenblas-dev) ;;
    --fuzz)  command -v clang++-14 >/dev/null || need+=(clang-14)
             ls /usr/lib/llvm-14/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a >/dev/null 2>&1 || need+=(libclang-rt-14-dev) ;;
  esac
done
if [ ${#need[@]} -gt 0 ]; then
  SUDO=""; [ "$(id -u)" = 0 ] || SUDO=sudo
  $SUDO apt-get update -q
  $SUDO apt-get install -y -q "${need[@]}"
fi
