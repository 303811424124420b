#!/usr/bin/env bash
# Builds the library and its host program, then generates a short story with
# the small test model. Extra arguments go to the host program, e.g.
#   bash scripts/run.sh -p "The cat" -n 80 --seed 7
# The CUDA backend's device code is built only for the GPUs this machine has
# (their compute capabilities, from nvidia-smi or the toolkit's device query);
# with none the backend is built off, which generates the same text.
# QV_CUDA_ARCHS=all (or any CMake architecture list) builds for those instead.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
BUILD=${BUILD_DIR:-build}
MODEL=${MODEL:-../shared/models/stories260K.gguf}

# compute capabilities of the GPUs present, as CMake architectures (8.6: 86),
# those the toolkit builds for (version 13 builds nothing below 7.5; the
# backend leaves older devices out)
gpu_archs() {
  local caps="" nvcc supported
  nvcc=$(command -v nvcc || echo /usr/local/cuda/bin/nvcc)
  if command -v nvidia-smi >/dev/null; then
    caps=$(nvidia-smi --query-gpu=compute_cap --format=csv,noheader 2>/dev/null | tr -d '. ' || true)
  fi
  if [ -z "$caps" ] && [ -x "$(dirname "$nvcc")/__nvcc_device_query" ]; then
    caps=$("$(dirname "$nvcc")/__nvcc_device_query" 2>/dev/null | tr ',' '\n' || true)
  fi
  caps=$(grep -xE '[0-9]+' <<<"$caps" | sort -nu || true)
  if [ -n "$caps" ] && [ -x "$nvcc" ]; then
    supported=$("$nvcc" --list-gpu-arch 2>/dev/null | sed -n 's/^compute_//p' || true)
    [ -z "$supported" ] || caps=$(grep -xF -f <(echo "$supported") <<<"$caps" || true)
  fi
  paste -sd ';' <<<"$caps"
}

archs=${QV_CUDA_ARCHS:-$(gpu_archs)}
if [ -n "$archs" ]; then
  # the backend where nvcc is found (the build's own choice), for these devices
  cuda=(-U QV_CUDA -DQV_CUDA_ARCHS="$archs")
  echo "CUDA device code for: $archs"
else
  cuda=(-DQV_CUDA=OFF)
  echo "no GPU found: the CUDA backend is built off"
fi
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release "${cuda[@]}"
cmake --build "$BUILD" -j "$(nproc)" --target quorvane-host
# The test model is tiny: one thread is the fastest way through it.
"$BUILD/quorvane-host" -m "$MODEL" -p "Once upon a time" -n 64 -t 1 --seed 42 "$@"
