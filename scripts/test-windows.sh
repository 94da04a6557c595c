#!/usr/bin/env bash
# The Windows build, for real, on Linux: the mingw-w64 libraries (scripts/windows-toolchain.sh,
# cached), the cross build of framelens.dll, framelens.exe and the tests (preset windows-mingw),
# the suite under Wine, the DLL's export table, and framelens.exe's records on the shared media
# against the Linux build's (LINUX_BUILD_DIR, default build/, built here when it lacks the
# program).
# Environment: BUILD_DIR (default build-mingw), FRAMELENS_WINDOWS_PREFIX (the libraries' cache),
# FRAMELENS_WINDOWS_MIN_CORES (fewest cores to build that cache within CI's time, default 4),
# FRAMELENS_WERROR.
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${BUILD_DIR:-build-mingw}
linux_build_dir=${LINUX_BUILD_DIR:-build}
shared_dir=$(realpath -m "${FRAMELENS_SHARED_DIR:-$PWD/../shared}")
min_cores=${FRAMELENS_WINDOWS_MIN_CORES:-4}
jobs=$(nproc)
say() { echo "test-windows: $*"; }

for tool in wine x86_64-w64-mingw32-g++-posix x86_64-w64-mingw32-objdump; do
  command -v "$tool" >/dev/null || { say "$tool is missing (scripts/install-deps.sh installs it)" >&2; exit 1; }
done

# Building the libraries takes long on few cores (see docs/windows.md for the figures): without a
# cache, such a machine leaves the stage out, and says so.
if ! bash scripts/windows-toolchain.sh --is-complete && [ "$jobs" -lt "$min_cores" ]; then
  say "skipped: no cached mingw-w64 libraries in $(bash scripts/windows-toolchain.sh --print-prefix)" \
    "and only $jobs cores (building them needs $min_cores or more within CI's time;" \
    "run scripts/windows-toolchain.sh once to fill the cache)"
  exit 0
fi
start=$SECONDS
bash scripts/windows-toolchain.sh
prefix=$(bash scripts/windows-toolchain.sh --print-prefix)
export FRAMELENS_WINDOWS_PREFIX=$prefix

launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
configure_log=$(mktemp)
cmake --preset windows-mingw -B "$build_dir" -DFRAMELENS_WERROR="${FRAMELENS_WERROR:-OFF}" \
  -DFRAMELENS_SHARED_DIR="$shared_dir" "${launcher[@]}" >"$configure_log" 2>&1 ||
  { cat "$configure_log" >&2; rm -f "$configure_log"; exit 1; }
rm -f "$configure_log"

# The test kit reads FRAMELENS_SHARED_DIR before the folder the build gave it: under Wine it must
# name the folder the Windows way (the build machine's root is Z:).
export FRAMELENS_SHARED_DIR="Z:$shared_dir"

# Wine: its own prefix, no display, no messages of its own; its server ends with this script.
WINEPREFIX=$(mktemp -d "${TMPDIR:-/tmp}/framelens-wine.XXXXXX")
export WINEPREFIX WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" WINEARCH=win64
unset DISPLAY WAYLAND_DISPLAY
cleanup() {
  wineserver -k 2>/dev/null || true
  rm -rf "$WINEPREFIX"
}
trap cleanup EXIT
wineboot --init >/dev/null 2>&1
export WINEPATH="Z:${prefix//\//\\}\\bin"

# The build runs the test programs to list their tests, under Wine like everything it runs.
cmake --build "$build_dir" -j"$jobs"
say "built in $((SECONDS - start)) s"

# The DLL exports the six functions, by their plain C names, and nothing else.
exports=$(x86_64-w64-mingw32-objdump -p "$build_dir/framelens.dll" |
  sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' | awk 'NR > 1 && NF == 3 { print $3 }' | sort)
expected=$(printf '%s\n' detect detect_face detect_parking_lot initcam initialize updatecam)
if [ "$exports" != "$expected" ]; then
  say "framelens.dll exports" $exports "; expected exactly" $expected >&2
  exit 1
fi
say "framelens.dll exports exactly: $(echo $exports)"

ctest_start=$SECONDS
# A Wine process now and then fails to start on a heavily loaded machine (no output, within
# milliseconds): the failed tests run once more, and are named, so that only a test that fails
# twice fails the stage.
if ! ctest --test-dir "$build_dir" --output-on-failure -j"$jobs" --timeout 600; then
  say "running the failed tests once more:" \
    $(sed 's/:.*//' "$build_dir/Testing/Temporary/LastTestsFailed.log" 2>/dev/null | tr '\n' ' ')
  ctest --test-dir "$build_dir" --output-on-failure --rerun-failed --timeout 600
fi
say "ctest under Wine took $((SECONDS - ctest_start)) s"

# framelens.exe against the Linux program on every shared medium: the same records.
if [ ! -d "$shared_dir/media" ] || [ ! -d "$shared_dir/models" ]; then
  say "records comparison skipped: no shared models and media in $shared_dir"
  exit 0
fi
if [ ! -x "$linux_build_dir/framelens" ]; then
  cmake -S . -B "$linux_build_dir" -DCMAKE_BUILD_TYPE=Release "${launcher[@]}" >/dev/null
  cmake --build "$linux_build_dir" -j"$jobs" --target framelens_app
fi
/usr/bin/python3 scripts/compare_windows_records.py --shared "$shared_dir" \
  --linux "$linux_build_dir/framelens" --windows "$build_dir/framelens.exe" \
  --work "$build_dir/records"
say "done in $((SECONDS - start)) s"
