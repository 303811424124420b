#!/usr/bin/env bash
# The shared library on a host without CUDA libraries:
#   cpu-only.sh <libquorvane.so> <quorvane-host> <model.gguf>
# 1. none of the CUDA libraries is among the libraries it needs;
# 2. the host program generates from the model with LD_LIBRARY_PATH cleared,
#    and the dynamic loader's trace shows no CUDA library being loaded (when
#    a driver is installed, only the driver itself may appear).
set -euo pipefail
lib=$1 host=$2 model=$3

needed=$(readelf -d "$lib" | grep NEEDED || true)
if grep -qE 'libcuda|libcudart|libcublas' <<<"$needed"; then
  echo "libquorvane.so needs a CUDA library:"; echo "$needed"; exit 1
fi

trace=$(mktemp)
trap 'rm -f "$trace"*' EXIT
out=$(env -u LD_LIBRARY_PATH LD_DEBUG=files LD_DEBUG_OUTPUT="$trace" \
      "$host" -m "$model" -p 'Once upon a time' -n 8 -t 1 --top-k 1 2>/dev/null)
grep -q 'Once upon a time, there was' <<<"$out" || { echo "no story generated:"; echo "$out"; exit 1; }
loaded=$(cat "$trace"* | grep 'generating link map' || true)
grep -q 'libquorvane' <<<"$loaded" || { echo "no loader trace"; exit 1; }
if grep -E 'libcudart|libcublas' <<<"$loaded"; then
  echo "a CUDA library was loaded"; exit 1
fi
echo "ok: no CUDA library needed or loaded"
