#!/usr/bin/env bash
# Installs framelens the ways a host application's developer gets it and builds the host program
# of docs/integration.md against each: an install into a temporary prefix (find_package and
# pkg-config), the source tree (add_subdirectory), and the Debian packages (cpack, lintian,
# dpkg -x).
# With the shared models and media, each host must find the dog in dog.jpg.
# Uses the test build ($BUILD_DIR, default build) for the prefix install; scratch in
# $BUILD_DIR/install-test.
set -euo pipefail
cd "$(dirname "$0")/.."
source_dir=$PWD
build_dir=$(realpath "${BUILD_DIR:-build}")
work=$build_dir/install-test
shared_dir=${FRAMELENS_SHARED_DIR:-$source_dir/../shared}
jobs=${JOBS:-$(nproc)}

fail() {
  echo "test-install: FAIL: $*" >&2
  exit 1
}
step() { echo "test-install: $*"; }

# The host sources the pages quote are the ones built here; the pages link what exists.
python3 scripts/check-readme-files.py tests/install/host/host.cpp \
  tests/install/host/CMakeLists.txt tests/install/host/Makefile

# The models, laid out under the names the library loads from the current directory.
models=""
if [ -f "$shared_dir/models/yolo-fastest-1.1-xl.cfg" ] && [ -f "$shared_dir/media/dog.jpg" ]; then
  models=$work/models
  rm -rf "$models" && mkdir -p "$models/cfg"
  ln -s "$(realpath "$shared_dir/models/yolo-fastest-1.1-xl.cfg")" "$models/cfg/yolov4.cfg"
  ln -s "$(realpath "$shared_dir/models/yolo-fastest-1.1-xl.weights")" "$models/yolov4.weights"
  dog=$(realpath "$shared_dir/media/dog.jpg")
else
  step "SKIP the runs on dog.jpg: needs $shared_dir/models and $shared_dir/media (the shared folder beside the project)"
fi

# Runs a host binary on dog.jpg (extra environment before it) and expects the dog, COCO class 16.
expect_dog() {
  local name=$1
  shift
  [ -n "$models" ] || return 0
  local output
  output=$(cd "$models" && env "$@" "$dog") || fail "$name exited with $? on dog.jpg"
  grep -q "^class 16, " <<<"$output" || fail "$name found no dog in dog.jpg: $output"
  step "$name finds the dog: $(grep '^class 16, ' <<<"$output" | head -1)"
}

# Runs an installed framelens program (no --library) on dog.jpg and expects the dog.
expect_program_dog() {
  local name=$1 program=$2
  [ -n "$models" ] || return 0
  local out=$work/program-out
  rm -rf "$out"
  "$program" --yolo-cfg "$models/cfg/yolov4.cfg" --yolo-weights "$models/yolov4.weights" \
    --objects --out "$out" "$dog" >/dev/null 2>"$work/program.log" ||
    fail "$name: $(cat "$work/program.log")"
  grep -q '"class":"dog"' "$out/results.jsonl" || fail "$name found no dog: $(cat "$out/results.jsonl")"
  step "$name finds the dog"
}

# Checks an installed library file: the SONAME and exactly the six functions exported.
check_library() {
  local library=$1
  local soname
  soname=$(objdump -p "$library" | awk '$1 == "SONAME" { print $2 }')
  [ "$soname" = "libframelens.so.$major" ] || fail "$library has SONAME '$soname'"
  local exported
  exported=$(nm -D --defined-only "$library" | awk '{ print $NF }' | sort | paste -sd ' ')
  [ "$exported" = "detect detect_face detect_parking_lot initcam initialize updatecam" ] ||
    fail "$library exports: $exported"
  step "$library: SONAME $soname, exports $exported"
}

version=$(sed -n 's/^#define FRAMELENS_VERSION_STRING "\(.*\)"$/\1/p' "$build_dir/include/framelens/version.h")
major=${version%%.*}
[ -n "$version" ] || fail "no version in $build_dir/include/framelens/version.h"

# 1. An install into a temporary prefix, from the test build.
prefix=$work/prefix
rm -rf "$prefix"
cmake --install "$build_dir" --prefix "$prefix" >/dev/null
libdir=$(dirname "$(find "$prefix" -name "libframelens.so.$version" | head -1)")
[ -f "$libdir/libframelens.so.$version" ] || fail "no libframelens.so.$version under $prefix"
[ "$(readlink "$libdir/libframelens.so.$major")" = "libframelens.so.$version" ] ||
  fail "libframelens.so.$major does not link to libframelens.so.$version"
[ "$(readlink "$libdir/libframelens.so")" = "libframelens.so.$major" ] ||
  fail "libframelens.so does not link to libframelens.so.$major"
check_library "$libdir/libframelens.so.$version"
for file in include/framelens/framelens.h include/framelens/export.h include/framelens/version.h \
  bin/framelens share/doc/framelens/README.md share/doc/framelens/docs/integration.md; do
  [ -f "$prefix/$file" ] || fail "the install lacks $file"
done
cmake -S tests/install/package-paths -B "$work/package-paths-prefix" \
  -DCMAKE_PREFIX_PATH="$prefix" -DEXPECTED_PREFIX="$prefix" >/dev/null ||
  fail "the CMake package in $prefix"
export PKG_CONFIG_PATH=$libdir/pkgconfig
[ "$(pkg-config --modversion framelens)" = "$version" ] || fail "framelens.pc version"
pc_path() { realpath -m "$(pkg-config --variable="$1" framelens)"; }
[ "$(pc_path libdir)" = "$libdir" ] || fail "framelens.pc names libdir $(pc_path libdir)"
[ "$(pc_path includedir)" = "$prefix/include" ] ||
  fail "framelens.pc names includedir $(pc_path includedir)"

# The host with find_package (CMake gives it a run path to the library) and with pkg-config.
rm -rf "$work/host-cmake"
cmake -S tests/install/host -B "$work/host-cmake" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_CXX_FLAGS="-Wall -Wextra -Wpedantic -Wshadow -Werror" >/dev/null
cmake --build "$work/host-cmake" >/dev/null
expect_dog "the find_package host" "$work/host-cmake/host"
rm -rf "$work/host-pkgconfig" && mkdir -p "$work/host-pkgconfig"
cp tests/install/host/host.cpp tests/install/host/Makefile "$work/host-pkgconfig/"
make -s -C "$work/host-pkgconfig" >/dev/null
expect_dog "the pkg-config host" LD_LIBRARY_PATH="$libdir" "$work/host-pkgconfig/host"
unset PKG_CONFIG_PATH

# The installed program finds the installed library from its own folder.
expect_program_dog "the installed framelens program" "$prefix/bin/framelens"

# 2. The host built together with the source tree (add_subdirectory).
cmake -S tests/install/subdirectory -B "$work/host-subdirectory" -DCMAKE_BUILD_TYPE=Release \
  -DFRAMELENS_SOURCE_DIR="$source_dir" >/dev/null
nice cmake --build "$work/host-subdirectory" -j"$jobs" >/dev/null
[ ! -e "$work/host-subdirectory/framelens/tests" ] || fail "add_subdirectory built the tests"
expect_dog "the add_subdirectory host" "$work/host-subdirectory/host"

# 3. The Debian packages, built as docs/integration.md says (prefix /usr, library and program only).
deb_build=$work/deb-build
cmake -S . -B "$deb_build" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
  -DFRAMELENS_BUILD_TESTS=OFF -DFRAMELENS_BUILD_BENCH=OFF >/dev/null
nice cmake --build "$deb_build" -j"$jobs" >/dev/null
rm -rf "$work/debs"
(cd "$deb_build" && cpack -G DEB -B "$work/debs" >"$work/cpack.log" 2>&1) ||
  fail "cpack: $(cat "$work/cpack.log")"
rm -rf "$work/debs/_CPack_Packages"
arch=$(dpkg --print-architecture)
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
runtime_deb=$work/debs/libframelens${major}_${version}-1_${arch}.deb
dev_deb=$work/debs/libframelens-dev_${version}-1_${arch}.deb
tools_deb=$work/debs/framelens-tools_${version}-1_${arch}.deb
for deb in "$runtime_deb" "$dev_deb" "$tools_deb"; do
  [ -f "$deb" ] || fail "cpack made no $(basename "$deb"): $(ls "$work/debs")"
done

# Each file in its package.
contents() { dpkg-deb -c "$1" | awk '{ print $6 }' | sed 's|^\./|/|'; }
expect_in() {
  local deb=$1 path=$2
  contents "$deb" | grep -qx "$path" || fail "$(basename "$deb") lacks $path"
}
expect_in "$runtime_deb" "/usr/lib/$multiarch/libframelens.so.$version"
expect_in "$runtime_deb" "/usr/lib/$multiarch/libframelens.so.$major"
expect_in "$dev_deb" "/usr/lib/$multiarch/libframelens.so"
expect_in "$dev_deb" "/usr/include/framelens/framelens.h"
expect_in "$dev_deb" "/usr/include/framelens/version.h"
expect_in "$dev_deb" "/usr/lib/$multiarch/cmake/framelens/framelensConfig.cmake"
expect_in "$dev_deb" "/usr/lib/$multiarch/pkgconfig/framelens.pc"
expect_in "$tools_deb" "/usr/bin/framelens"
if contents "$runtime_deb" | grep -q '^/usr/include\|libframelens\.so$'; then
  fail "$(basename "$runtime_deb") holds development files"
fi
dpkg-deb -f "$runtime_deb" Depends | grep -q "libopencv-core" ||
  fail "the library package does not depend on OpenCV's: $(dpkg-deb -f "$runtime_deb" Depends)"
dpkg-deb -f "$tools_deb" Depends | grep -q "libframelens$major (= $version-1)" ||
  fail "the program package does not depend on the library package"
# A library built with the XNNPACK engine links libXNNPACK and libpthreadpool, which its package
# must then bring.
if grep -q '^FRAMELENS_HAVE_XNNPACK:INTERNAL=ON' "$build_dir/CMakeCache.txt"; then
  for dependency in libxnnpack0 libpthreadpool0; do
    dpkg-deb -f "$runtime_deb" Depends | grep -q "$dependency" ||
      fail "the library package does not depend on $dependency: $(dpkg-deb -f "$runtime_deb" Depends)"
  done
fi
# A program built with --mqtt links libmosquitto, which its package must then bring.
if grep -q '^FRAMELENS_APP_MQTT:BOOL=ON' "$build_dir/CMakeCache.txt"; then
  dpkg-deb -f "$tools_deb" Depends | grep -q "libmosquitto1" ||
    fail "the program package does not depend on libmosquitto1: $(dpkg-deb -f "$tools_deb" Depends)"
fi

# lintian: no errors (warnings are listed).
lintian_log=$work/lintian.log
lintian --tag-display-limit 0 "$runtime_deb" "$dev_deb" "$tools_deb" >"$lintian_log" 2>&1 || true
grep -v '^running with root privileges' "$lintian_log" | sed 's/^/test-install: lintian: /' || true
if grep -q '^E: ' "$lintian_log"; then
  fail "lintian reports errors"
fi

# Unpacked into a scratch root: the .pc and the CMake package point at the unpacked files, and
# the hosts build and run against them.
root=$work/root
rm -rf "$root"
for deb in "$runtime_deb" "$dev_deb" "$tools_deb"; do dpkg -x "$deb" "$root"; done
root_libdir=$root/usr/lib/$multiarch
check_library "$root_libdir/libframelens.so.$version"
export PKG_CONFIG_PATH=$root_libdir/pkgconfig
[ "$(pc_path libdir)" = "$root_libdir" ] ||
  fail "the packaged framelens.pc names libdir $(pc_path libdir)"
[ "$(pc_path includedir)" = "$root/usr/include" ] ||
  fail "the packaged framelens.pc names includedir $(pc_path includedir)"
rm -rf "$work/root-host-pkgconfig" && mkdir -p "$work/root-host-pkgconfig"
cp tests/install/host/host.cpp tests/install/host/Makefile "$work/root-host-pkgconfig/"
make -s -C "$work/root-host-pkgconfig" >/dev/null
unset PKG_CONFIG_PATH
expect_dog "the pkg-config host on the packages" LD_LIBRARY_PATH="$root_libdir" \
  "$work/root-host-pkgconfig/host"
rm -rf "$work/package-paths-root" "$work/root-host-cmake"
cmake -S tests/install/package-paths -B "$work/package-paths-root" \
  -DCMAKE_PREFIX_PATH="$root/usr" -DEXPECTED_PREFIX="$root/usr" >/dev/null ||
  fail "the packaged CMake package"
cmake -S tests/install/host -B "$work/root-host-cmake" -DCMAKE_PREFIX_PATH="$root/usr" >/dev/null
cmake --build "$work/root-host-cmake" >/dev/null
expect_dog "the find_package host on the packages" "$work/root-host-cmake/host"
expect_program_dog "the packaged framelens program" "$root/usr/bin/framelens"
step "passed"
