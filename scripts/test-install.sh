#!/usr/bin/env bash
# Installs framelens the ways a host application's developer gets it and builds the host program
# of docs/integration.md against each: an install into a temporary prefix (find_package and
# pkg-config), the source tree (add_subdirectory), and the Debian packages (cpack, lintian,
# dpkg -x). The Python module the same ways (the prefix's site-packages as a user site, the
# python3-framelens package unpacked), plus a wheel (python3 -m build) and pip, each in a venv;
# the systemd unit checked with systemd-analyze. As root, the four packages are also installed
# into the system with apt and removed again (FRAMELENS_SYSTEM_INSTALL_TEST=0 leaves that out).
# With the shared models and media, each host and each import must find the dog in dog.jpg.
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
  ln -s "$(realpath "$shared_dir/models/scrfd_2.5g_bnkps_shape640x640.onnx")" \
    "$models/scrfd_2.5g_bnkps_shape640x640.onnx"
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

# Imports an installed Python module with a command (the interpreter and its environment) from
# a neutral folder; it must come from module_dir, load the library file by default and, with the
# models, find the dog.
expect_python_dog() {
  local name=$1 module_dir=$2 library=$3
  shift 3
  local output
  output=$(cd "$work" && env -u PYTHONPATH -u LD_LIBRARY_PATH "$@" \
    "$source_dir/tests/install/python/find_dog.py" "$module_dir" "$library" \
    ${models:+"$models" "$dog"} 2>&1) || fail "$name: $output"
  if [ -n "$models" ]; then
    grep -q "^class 16, " <<<"$output" || fail "$name found no dog in dog.jpg: $output"
    step "$name imports and finds the dog: $(grep '^class 16, ' <<<"$output" | head -1)"
  else
    step "$name imports: $(grep '^framelens from ' <<<"$output")"
  fi
}

# Checks a systemd unit with systemd-analyze verify: it must pass, saying nothing but that a
# systemd older than 254 ignores the restart delay's growth (RestartSteps, RestartMaxDelaySec).
verify_unit() {
  local name=$1 unit=$2 output
  output=$(systemd-analyze verify --man=no "$unit" 2>&1) || fail "$name: systemd-analyze verify: $output"
  local other
  other=$(grep -v "Unknown key '\(RestartSteps\|RestartMaxDelaySec\)' in section \[Service\], ignoring" <<<"$output" || true)
  [ -z "$other" ] || fail "$name: systemd-analyze verify says: $other"
  step "$name: systemd-analyze verify passes"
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
  bin/framelens share/doc/framelens/README.md share/doc/framelens/LICENSE \
  share/doc/framelens/docs/integration.md; do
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

# The module in the prefix's lib/python3.X/site-packages: with the prefix as the user base (as
# $HOME/.local is), the interpreter's user site finds it, and it loads the prefix's library.
python=$(sed -n 's/^Python3_EXECUTABLE:[A-Z]*=//p' "$build_dir/CMakeCache.txt")
if compgen -G "$build_dir/python/framelens.*.so" >/dev/null; then
  python_xy=$("$python" -c 'import sys; print("python%d.%d" % sys.version_info[:2])')
  user_site=$prefix/lib/$python_xy/site-packages
  [ -f "$user_site/framelens.pyi" ] ||
    fail "the module is not in lib/$python_xy/site-packages: $(find "$prefix" -name 'framelens.*')"
  expect_python_dog "the module installed into a user base" "$user_site" \
    "$libdir/libframelens.so.$major" PYTHONUSERBASE="$prefix" "$python"
else
  python=""
  step "SKIP the Python module's installs: the test build has no module (pybind11-dev, python3-dev)"
fi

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
python_deb=$work/debs/python3-framelens_${version}-1_${arch}.deb
debs=("$runtime_deb" "$dev_deb" "$tools_deb")
[ -z "$python" ] || debs+=("$python_deb")
for deb in "${debs[@]}"; do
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
unit_dir=$(pkg-config --variable=systemdsystemunitdir systemd 2>/dev/null || echo /lib/systemd/system)
expect_in "$tools_deb" "$unit_dir/framelens@.service"
expect_in "$tools_deb" "/usr/share/doc/framelens-tools/camera-group.toml"
if [ -n "$python" ]; then
  contents "$python_deb" | grep -q '^/usr/lib/python3/dist-packages/framelens\.cpython-.*\.so$' ||
    fail "$(basename "$python_deb") lacks the module in /usr/lib/python3/dist-packages"
  expect_in "$python_deb" "/usr/lib/python3/dist-packages/framelens.pyi"
  python_depends=$(dpkg-deb -f "$python_deb" Depends)
  for wanted in "libframelens$major (= $version-1)" "python3-numpy" "python3 (>= ${python_xy#python})"; do
    grep -qF "$wanted" <<<"$python_depends" ||
      fail "$(basename "$python_deb") does not depend on $wanted: $python_depends"
  done
fi
# Each package's copyright file, in the machine-readable format, names the licence of LICENSE.
for deb in "${debs[@]}"; do
  package=$(dpkg-deb -f "$deb" Package)
  copyright=$(dpkg-deb --fsys-tarfile "$deb" | tar -xOf - "./usr/share/doc/$package/copyright") ||
    fail "$package has no /usr/share/doc/$package/copyright"
  grep -q '^Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' <<<"$copyright" &&
    grep -q '^License: Apache-2.0$' <<<"$copyright" &&
    grep -q '/usr/share/common-licenses/Apache-2.0' <<<"$copyright" ||
    fail "the copyright file of $package does not name the Apache License 2.0: $copyright"
done
cmp -s LICENSE /usr/share/common-licenses/Apache-2.0 || fail "LICENSE is not Debian's text of Apache-2.0"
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

# lintian: no errors and nothing about the copyright files (other warnings are listed).
lintian_log=$work/lintian.log
lintian --tag-display-limit 0 "${debs[@]}" >"$lintian_log" 2>&1 || true
grep -v '^running with root privileges' "$lintian_log" | sed 's/^/test-install: lintian: /' || true
if grep -q '^E: ' "$lintian_log"; then
  fail "lintian reports errors"
fi
if grep -E '^[EWI]: [^ ]+: [^ ]*(copyright|licen[cs]e)' "$lintian_log"; then
  fail "lintian reports on the copyright files"
fi

# Unpacked into a scratch root: the .pc and the CMake package point at the unpacked files, and
# the hosts build and run against them.
root=$work/root
rm -rf "$root"
for deb in "${debs[@]}"; do dpkg -x "$deb" "$root"; done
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
if [ -n "$python" ]; then
  expect_python_dog "the packaged module" "$root/usr/lib/python3/dist-packages" \
    "$root_libdir/libframelens.so.$major" PYTHONPATH="$root/usr/lib/python3/dist-packages" \
    "$python" -s
fi

# The packaged unit, with its program in the scratch root, passes systemd-analyze verify.
mkdir -p "$work/units"
sed "s|/usr/bin/framelens|$root/usr/bin/framelens|" "$root$unit_dir/framelens@.service" \
  >"$work/units/framelens@.service"
grep -q "^ExecStart=$root/usr/bin/framelens --config /etc/framelens/%i.toml " \
  "$work/units/framelens@.service" || fail "the unit does not run framelens --config /etc/framelens/%i.toml"
verify_unit "the packaged framelens@.service" "$work/units/framelens@lobby.service"

# The example config runs as it is (every key an option), with the sources and models replaced.
if [ -n "$models" ]; then
  rm -rf "$work/example-out"
  "$root/usr/bin/framelens" --config "$root/usr/share/doc/framelens-tools/camera-group.toml" \
    --models "$models" --camera 1="$dog" --camera 2="$dog" --out "$work/example-out" \
    >/dev/null 2>"$work/example.log" || fail "the example config: $(cat "$work/example.log")"
  # Its trackers report nothing on a camera's first frame, so the lines are what is checked: one
  # per camera, with faces on camera 1 only.
  results=$(cat "$work/example-out/results.jsonl")
  grep -q '^{"camera":1,"faces":\[' <<<"$results" && grep -q '^{"camera":2,"file"' <<<"$results" ||
    fail "the example config did not analyse both cameras as it says: $results"
  step "the example config runs: objects on cameras 1 and 2, faces on camera 1"
fi

# 4. The wheel (python3 -m build) and pip (pip install .), without downloads, from a copy of the
# sources, each installed into a venv that sees the system's numpy and cv2. One CMake build
# folder serves both. The wheel carries the module, its stubs and the library beside them, and
# names every OpenCV library they link as Requires-External.
if [ -n "$python" ]; then
  wheel_src=$work/wheel-src
  rm -rf "$wheel_src" "$work/wheels" "$work/venv-wheel" "$work/venv-pip"
  mkdir -p "$wheel_src"
  if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    git ls-files -z --cached --others --exclude-standard |
      xargs -0 -I{} sh -c '[ ! -f "$1" ] || echo "$1"' _ {} | tar -cf - -T - | tar -xf - -C "$wheel_src"
  else
    tar --exclude='./build*' --exclude='./out*' -cf - . | tar -xf - -C "$wheel_src"
  fi
  export FRAMELENS_CMAKE_BUILD_DIR=$work/wheel-cmake CMAKE_BUILD_PARALLEL_LEVEL=$jobs
  (cd "$wheel_src" && nice "$python" -m build --no-isolation --wheel --outdir "$work/wheels" . \
    >"$work/wheel.log" 2>&1) || fail "python3 -m build: $(tail -30 "$work/wheel.log")"
  wheel=$(ls "$work/wheels"/framelens-"$version"-*.whl)
  wheel_files=$("$python" -c 'import sys, zipfile; print("\n".join(zipfile.ZipFile(sys.argv[1]).namelist()))' "$wheel")
  for pattern in '^framelens\.cpython-.*\.so$' '^framelens\.pyi$' '^libframelens\.so$'; do
    grep -q "$pattern" <<<"$wheel_files" || fail "the wheel lacks $pattern: $wheel_files"
  done
  metadata=$("$python" -c 'import sys, zipfile; z = zipfile.ZipFile(sys.argv[1]); print(z.read(next(n for n in z.namelist() if n.endswith(".dist-info/METADATA"))).decode())' "$wheel")
  grep -q '^Requires-Dist: numpy' <<<"$metadata" || fail "the wheel does not require numpy: $metadata"
  grep -q '^License: Apache-2.0' <<<"$metadata" || fail "the wheel names no licence: $metadata"
  rm -rf "$work/wheel-so" && mkdir -p "$work/wheel-so"
  (cd "$work/wheel-so" && "$python" -c 'import sys, zipfile; zipfile.ZipFile(sys.argv[1]).extractall()' "$wheel")
  for library in "$work/wheel-so"/*.so; do
    for needed in $(objdump -p "$library" | awk '$1 == "NEEDED" && $2 ~ /^libopencv_/ { print $2 }'); do
      package=$(sed 's/^\(libopencv_[a-z0-9_]*\)\.so\.\([0-9]*\)$/\1\2/; s/_/-/g' <<<"$needed")
      grep -qx "Requires-External: $package" <<<"$metadata" ||
        fail "$(basename "$library") links $needed, but the wheel does not name $package"
    done
  done
  step "the wheel $(basename "$wheel"): $(grep '^Requires-External' <<<"$metadata" | sed 's/^Requires-External: //' | paste -sd ' ')"

  # The venv's own site-packages, as its interpreter reports it.
  venv_site() { "$1/bin/python" -c 'import sysconfig; print(sysconfig.get_path("platlib"))'; }
  "$python" -m venv --system-site-packages "$work/venv-wheel" || fail "python3 -m venv"
  "$work/venv-wheel/bin/python" -m pip install --no-index --no-cache-dir -q "$wheel" \
    >"$work/pip-wheel.log" 2>&1 || fail "pip install the wheel: $(cat "$work/pip-wheel.log")"
  site=$(venv_site "$work/venv-wheel")
  expect_python_dog "the wheel in a venv" "$site" "$site/libframelens.so" "$work/venv-wheel/bin/python"

  "$python" -m venv --system-site-packages "$work/venv-pip" || fail "python3 -m venv"
  (cd "$wheel_src" && "$work/venv-pip/bin/python" -m pip install --no-build-isolation --no-index \
    --no-cache-dir -q . >"$work/pip-source.log" 2>&1) ||
    fail "pip install --no-build-isolation .: $(tail -30 "$work/pip-source.log")"
  site=$(venv_site "$work/venv-pip")
  expect_python_dog "pip install . in a venv" "$site" "$site/libframelens.so" "$work/venv-pip/bin/python"
  unset FRAMELENS_CMAKE_BUILD_DIR CMAKE_BUILD_PARALLEL_LEVEL
fi

# 5. The packages installed into the system with apt, used, and removed again: as root only,
# when none of them is installed already, one such check at a time on the machine (a lock file).
system_packages=()
for deb in "${debs[@]}"; do system_packages+=("$(dpkg-deb -f "$deb" Package)"); done
installed_already() {
  dpkg-query -W -f='${Package} ${db:Status-Abbrev}\n' "${system_packages[@]}" 2>/dev/null |
    awk '$2 !~ /^[un]/ { print $1 }'
}
if [ "${FRAMELENS_SYSTEM_INSTALL_TEST:-1}" = 0 ]; then
  step "SKIP the install into the system: FRAMELENS_SYSTEM_INSTALL_TEST=0"
elif [ "$(id -u)" -ne 0 ]; then
  step "SKIP the install into the system: needs root"
else
  lock=/var/lock/framelens-system-install-test.lock
  [ -d /var/lock ] || lock=/tmp/framelens-system-install-test.lock
  exec 9>"$lock"
  flock -w 1800 9 || fail "another install test holds $lock"
  if [ -n "$(installed_already)" ]; then
    step "SKIP the install into the system: already installed: $(installed_already | paste -sd ' ')"
  else
    apt_get() {
      DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=900 -y -q --no-install-recommends "$@"
    }
    trap 'apt_get purge "${system_packages[@]}" >/dev/null 2>&1 || true' EXIT
    apt_get install "${debs[@]}" >"$work/apt-install.log" 2>&1 ||
      fail "apt-get install: $(tail -30 "$work/apt-install.log")"
    [ -z "$(dpkg --audit)" ] || fail "dpkg --audit after the install: $(dpkg --audit)"
    for package in "${system_packages[@]}"; do
      [ "$(dpkg-query -W -f='${db:Status-Abbrev}' "$package")" = "ii " ] ||
        fail "$package is not installed: $(dpkg-query -W -f='${db:Status-Abbrev}' "$package")"
    done
    grep -q "libframelens.so.$major " <<<"$(ldconfig -p)" || fail "ldconfig does not know libframelens.so.$major"
    expect_program_dog "the installed package's program" /usr/bin/framelens
    if [ -n "$python" ]; then
      expect_python_dog "the installed package's module" /usr/lib/python3/dist-packages \
        "/usr/lib/$multiarch/libframelens.so.$major" "$python" -s
    fi
    verify_unit "the installed framelens@.service" "framelens@lobby.service"
    apt_get purge "${system_packages[@]}" >"$work/apt-purge.log" 2>&1 ||
      fail "apt-get purge: $(tail -30 "$work/apt-purge.log")"
    trap - EXIT
    [ -z "$(installed_already)" ] || fail "still installed after the purge: $(installed_already)"
    [ -z "$(dpkg --audit)" ] || fail "dpkg --audit after the purge: $(dpkg --audit)"
    for deb in "${debs[@]}"; do
      while read -r path; do
        [ -d "$path" ] || { [ ! -e "$path" ] && [ ! -L "$path" ]; } || fail "$path is left after the purge"
      done < <(contents "$deb")
    done
    ! grep -q "libframelens" <<<"$(ldconfig -p)" || fail "ldconfig still lists libframelens after the purge"
    step "the ${#debs[@]} packages install into the system and purge cleanly"
  fi
  exec 9>&-
fi

step "passed"
