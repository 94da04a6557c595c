#!/usr/bin/env bash
# Compiles every source of the library, the program, the tests and the benchmarks for 64-bit
# Windows with mingw-w64 (syntax only: no Windows build of OpenCV is at hand to link against).
# A source that does not compile for Windows fails here.
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${WINDOWS_CHECK_BUILD_DIR:-build-wincheck}
if ! command -v x86_64-w64-mingw32-g++-posix >/dev/null; then
  echo "windows-check: x86_64-w64-mingw32-g++-posix is missing (scripts/install-deps.sh installs it)" >&2
  exit 1
fi
# Configuring is enough: it lists every source with its own definitions and include folders.
cmake -S . -B "$build_dir" -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >/dev/null
# The Python module's sources include Python.h, whose pyconfig.h here is Linux's (it includes
# <sys/select.h>), so they are left to a build on Windows.
python3 scripts/windows_syntax_check.py "$build_dir" --jobs "$(nproc)" \
  --skip /python/src/ --skip /bench/python_overhead.cpp
