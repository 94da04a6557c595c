#!/usr/bin/env bash
# Builds the libFuzzer targets (tests/fuzz/*_fuzz.cpp) with clang in a separate build folder
# and runs each for a bounded time, starting from its seeds in tests/fuzz/corpus/<name>/.
#
#   scripts/fuzz.sh [seconds per target] [name ...]
#
# Defaults: 30 s per target, every target. Environment: FUZZ_BUILD_DIR (build-fuzz), CXX_FUZZ
# (clang++), FUZZ_JOBS (build jobs, 8). New inputs go to <build>/corpus/<name>/ and crash inputs
# to <build>/artifacts/, never into the source tree. Exits non-zero when a target fails.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

seconds=${1:-30}
shift $(($# > 0 ? 1 : 0))
if ! [[ $seconds =~ ^[0-9]+$ ]] || ((seconds < 1)); then
  echo "fuzz.sh: seconds per target must be a positive whole number, not '$seconds'" >&2
  exit 2
fi
build=${FUZZ_BUILD_DIR:-build-fuzz}
cxx=${CXX_FUZZ:-clang++}
jobs=${FUZZ_JOBS:-8}

if ! command -v "$cxx" >/dev/null; then
  echo "fuzz.sh: $cxx not found; the fuzz targets need clang with libFuzzer" >&2
  exit 2
fi

cmake -S . -B "$build" -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DFRAMELENS_BUILD_FUZZERS=ON -DFRAMELENS_BUILD_BENCH=OFF -DFRAMELENS_BUILD_APP=OFF >/dev/null
cmake --build "$build" --target framelens_fuzzers -j"$jobs"

if (($# > 0)); then
  names=("$@")
else
  names=()
  for source in tests/fuzz/*_fuzz.cpp; do
    name=$(basename "$source" _fuzz.cpp)
    names+=("$name")
  done
fi

export ASAN_OPTIONS="abort_on_error=1:detect_leaks=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
mkdir -p "$build/artifacts"
failed=()
summary=()
for name in "${names[@]}"; do
  binary="$build/tests/fuzz/${name}_fuzz"
  if [[ ! -x $binary ]]; then
    echo "fuzz.sh: no target $binary" >&2
    failed+=("$name")
    continue
  fi
  work="$build/corpus/$name"
  seeds="tests/fuzz/corpus/$name"
  mkdir -p "$work"
  corpora=("$work")
  [[ -d $seeds ]] && corpora+=("$seeds")
  log="$build/artifacts/$name.log"
  echo "== $name: ${seconds} s"
  status=0
  "$binary" -max_total_time="$seconds" -timeout=10 -print_final_stats=1 \
    -artifact_prefix="$root/$build/artifacts/$name-" "${corpora[@]}" >"$log" 2>&1 || status=$?
  executions=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -n 1)
  coverage=$(grep -o 'cov: [0-9]*' "$log" | tail -n 1 || true)
  if ((status != 0)); then
    tail -n 40 "$log"
    summary+=("$name: FAILED (exit $status) after ${executions:-?} executions; log $log")
    failed+=("$name")
  else
    summary+=("$name: ${executions:-?} executions in ${seconds} s (${rate:-?}/s, ${coverage:-cov ?})")
  fi
done

echo
echo "== fuzzing summary"
printf '%s\n' "${summary[@]}"
if ((${#failed[@]} > 0)); then
  echo "failed: ${failed[*]}" >&2
  exit 1
fi
