# Sourced by run.sh and bench.sh: the CMake options that build the CUDA
# backend's device code only for the GPUs this machine has, or leave the
# backend off when it has none. QV_CUDA_ARCHS (any CMake architecture list, or
# "all") overrides the device query. Sets the array qv_cuda_options.

# compute capabilities of the GPUs present, as CMake architectures (8.6: 86),
# those the toolkit builds for (version 13 builds nothing below 7.5; the
# backend leaves older devices out)
qv_gpu_archs() {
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

qv_cuda_archs=${QV_CUDA_ARCHS:-$(qv_gpu_archs)}
if [ -n "$qv_cuda_archs" ]; then
  # the backend where nvcc is found (the build's own choice), for these devices
  qv_cuda_options=(-U QV_CUDA -DQV_CUDA_ARCHS="$qv_cuda_archs")
  echo "CUDA device code for: $qv_cuda_archs"
else
  qv_cuda_options=(-DQV_CUDA=OFF)
  echo "no GPU found: the CUDA backend is built off"
fi
