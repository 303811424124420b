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
# its own build folder: the tests build the CUDA backend for one architecture
# wherever nvcc is found, and sharing a folder would rebuild everything each
# time one script follows the other
BUILD=${BUILD_DIR:-build-run}
MODEL=${MODEL:-../shared/models/stories260K.gguf}

. scripts/cuda-archs.sh
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release "${qv_cuda_options[@]}"
cmake --build "$BUILD" -j "$(nproc)" --target quorvane-host
# The test model is tiny: one thread is the fastest way through it.
"$BUILD/quorvane-host" -m "$MODEL" -p "Once upon a time" -n 64 -t 1 --seed 42 "$@"
