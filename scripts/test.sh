#!/usr/bin/env bash
# Configures, builds and runs the whole test suite (model tests skip without ../shared), then
# the install and packaging checks. FRAMELENS_WERROR=ON makes every compiler warning an error
# (CI builds so).
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${BUILD_DIR:-build}
cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=Release -DFRAMELENS_WERROR="${FRAMELENS_WERROR:-OFF}"
cmake --build "$build_dir" -j"$(nproc)"
ctest --test-dir "$build_dir" --output-on-failure -j"$(nproc)" --timeout 600
# Install, packages and outside consumers (reuses this build for the install).
BUILD_DIR=$build_dir bash scripts/test-install.sh
