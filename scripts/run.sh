#!/usr/bin/env bash
# Builds the library and its host program, then generates a short story with
# the small test model. Extra arguments go to the host program, e.g.
#   bash scripts/run.sh -p "The cat" -n 80 --seed 7
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
BUILD=${BUILD_DIR:-build}
MODEL=${MODEL:-../shared/models/stories260K.gguf}
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release
cmake --build "$BUILD" -j "$(nproc)" --target quorvane-host
# The test model is tiny: one thread is the fastest way through it.
"$BUILD/quorvane-host" -m "$MODEL" -p "Once upon a time" -n 64 -t 1 --seed 42 "$@"
