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

# The Python module's tests, with the interpreter it was built for; after the C++ tests, so that
# their timings and the face tracker's wall-clock expiry do not share the machine with them.
python_config="$build_dir/python-tests.json"
if [ -f "$python_config" ]; then
  python=$(sed -n 's/^Python3_EXECUTABLE:[A-Z]*=//p' "$build_dir/CMakeCache.txt")
  status=0
  PYTHONDONTWRITEBYTECODE=1 FRAMELENS_PYTHON_TEST_CONFIG="$python_config" \
    "$python" -m pytest -p no:cacheprovider -q tests/python || status=$?
  case $status in
    0) ;;
    5) echo "test.sh: pytest found no tests in tests/python" >&2; exit 1 ;;
    *) echo "test.sh: the Python module's tests failed (pytest exit code $status)" >&2; exit 1 ;;
  esac
else
  echo "test.sh: the Python module is not built (it needs pybind11-dev, python3-dev and" \
    "python3-numpy); its tests did not run" >&2
fi
