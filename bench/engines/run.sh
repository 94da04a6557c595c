#!/usr/bin/env bash
# The engines report: OpenCV 4.6, the XNNPACK engine and ONNX Runtime side by side on the two
# ONNX networks (forward at 1 and 4 threads, detect per call, throughput of 1 to 2 x cores
# cameras, memory per extra instance), each figure with its load average.
#
#   bench/engines/run.sh [--build-dir DIR] [engines_bench options...]
#
# onnxruntime-node (npm) is installed into DIR/ort, beside the build, as the reference only
# (--ignore-scripts: its CPU library ships in the package; the install script only fetches the
# CUDA one).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="$root/build-bench"
if [ "${1:-}" = "--build-dir" ]; then
  build="$2"
  shift 2
fi
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DFRAMELENS_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" --target engines_bench -j"${BUILD_JOBS:-8}" >/dev/null
ort=()
if command -v npm >/dev/null && command -v node >/dev/null; then
  mkdir -p "$build/ort"
  [ -d "$build/ort/node_modules/onnxruntime-node" ] ||
    npm install --prefix "$build/ort" --no-audit --no-fund --ignore-scripts onnxruntime-node >/dev/null
  cp "$root/bench/engines/ort_forward.js" "$build/ort/"
  ort=(--ort "$build/ort/ort_forward.js")
else
  echo "engines: node and npm not found; ONNX Runtime is left out" >&2
fi
"$build/bench/engines_bench" "${ort[@]}" "$@"
