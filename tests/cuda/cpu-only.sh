#!/usr/bin/env bash
# The shared library on a host without CUDA libraries:
#   cpu-only.sh <libquorvane.so> <quorvane-host> <model.gguf>
# 1. none of the CUDA libraries is among the libraries it needs;
# 2. the host program generates from the model with LD_LIBRARY_PATH cleared,
#    and the dynamic loader's trace of library searches and loads (LD_DEBUG
#    libs and files: a lookup that finds nothing shows as well as one that
#    loads) names no CUDA library but the driver, libcuda.so.1;
# 3. where a mount namespace can be made (as root, or through a user
#    namespace), the toolkit's folders /usr/local/cuda* are hidden under
#    empty file systems and the generation gives the same text. Where none
#    can be made, that part is skipped with a message.
set -euo pipefail
lib=$1 host=$2 model=$3

needed=$(readelf -d "$lib" | grep NEEDED || true)
if grep -qE 'libcuda|libcudart|libcublas' <<<"$needed"; then
  echo "libquorvane.so needs a CUDA library:"; echo "$needed"; exit 1
fi

generate() {
  env -u LD_LIBRARY_PATH "$@" "$host" -m "$model" -p 'Once upon a time' -n 8 -t 1 --top-k 1 2>/dev/null
}

trace=$(mktemp -d)
trap 'rm -rf "$trace"' EXIT
out=$(generate LD_DEBUG=libs,files LD_DEBUG_OUTPUT="$trace/ld")
grep -q 'Once upon a time, there was' <<<"$out" || { echo "no story generated:"; echo "$out"; exit 1; }
log=$(cat "$trace"/ld*)
grep -q 'find library=libquorvane' <<<"$log" || { echo "no loader trace of library searches"; exit 1; }

# every library the process looked up by name or opened by path
names=$(grep -oE '(find library|file)=[^ ]+' <<<"$log" | sed -E 's/^(find library|file)=//; s@.*/@@' | sort -u)
cuda=$(grep -E '^lib(cuda|cudart|cublas|cublasLt|nvrtc|nvJitLink|nvidia-ml|cufft|curand|cusparse|cusolver)[.-]' \
       <<<"$names" || true)
others=$(grep -vxF 'libcuda.so.1' <<<"$cuda" || true)
if [ -n "$others" ]; then
  echo "CUDA libraries other than the driver were looked up:"; echo "$others"; exit 1
fi

# the same generation with the toolkit's folders out of sight
toolkit=$(for d in /usr/local/cuda*; do [ -d "$d" ] && realpath "$d"; done | sort -u)
if [ -z "$toolkit" ]; then
  echo "ok: no CUDA library needed; only the driver looked up (${cuda:-none}); no toolkit folder to hide"
  exit 0
fi
# inner script: hide every folder given after the program and the model
# (each must then be empty), then generate as above
hide='prog=$1 model=$2; shift 2
for d in "$@"; do mount -t tmpfs none "$d" && [ -z "$(ls -A "$d")" ] || exit 97; done
[ "$prog" = - ] || exec env -u LD_LIBRARY_PATH "$prog" -m "$model" -p "Once upon a time" -n 8 -t 1 --top-k 1 2>/dev/null'
namespace=""
for how in "--mount" "--user --map-root-user --mount"; do
  # shellcheck disable=SC2086
  if unshare $how bash -c "$hide" hide - - $toolkit 2>/dev/null; then
    namespace=$how
    break
  fi
done
if [ -z "$namespace" ]; then
  echo "ok: no CUDA library needed; only the driver looked up (${cuda:-none});" \
       "skipped the run with the toolkit hidden: no mount namespace can be made here"
  exit 0
fi
# shellcheck disable=SC2086
hidden=$(unshare $namespace bash -c "$hide" hide "$host" "$model" $toolkit)
if [ "$hidden" != "$out" ]; then
  echo "the generation differs with the toolkit hidden:"; diff <(echo "$out") <(echo "$hidden") || true; exit 1
fi
echo "ok: no CUDA library needed; only the driver looked up (${cuda:-none}); the same text with $toolkit hidden"
