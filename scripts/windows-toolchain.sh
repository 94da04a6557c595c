#!/usr/bin/env bash
# Builds, once, the 64-bit Windows (mingw-w64, posix threads) libraries framelens needs into
# $FRAMELENS_WINDOWS_PREFIX (default ~/.cache/framelens-windows): libjpeg-turbo, libpng, protobuf,
# OpenCV 4.6 (core, imgproc, imgcodecs with JPEG and PNG, dnn, video, videoio with its built-in
# MJPEG AVI), GoogleTest/GoogleMock, and the header-only CLI11 and nlohmann-json, all from the
# Debian sources of the versions installed on the host (zlib is Debian's libz-mingw-w64-dev).
# A part whose stamp says it was built from the same sources with the same recipe is skipped.
# Usage: windows-toolchain.sh [--print-prefix | --is-complete]; FRAMELENS_WINDOWS_JOBS sets the
# build's parallel jobs (default: all cores).
set -euo pipefail
cd "$(dirname "$0")/.."
source_dir=$PWD

prefix=${FRAMELENS_WINDOWS_PREFIX:-${XDG_CACHE_HOME:-$HOME/.cache}/framelens-windows}
jobs=${FRAMELENS_WINDOWS_JOBS:-$(nproc)}
triplet=x86_64-w64-mingw32
toolchain_file=$source_dir/cmake/toolchains/mingw-w64.cmake
# Raised whenever a part's build options change, so that an older cache is rebuilt.
recipe=1
parts=(zlib libjpeg-turbo libpng protobuf opencv googletest headers)

# Debian source package of each part and the host package whose version it must match.
declare -A source_package=([libjpeg-turbo]=libjpeg-turbo [libpng]=libpng1.6 [protobuf]=protobuf
                           [opencv]=opencv)
declare -A host_package=([zlib]=libz-mingw-w64-dev [libjpeg-turbo]=libjpeg62-turbo
                         [libpng]=libpng16-16 [protobuf]=libprotobuf32 [opencv]=libopencv-core406
                         [googletest]=googletest [headers]="libcli11-dev nlohmann-json3-dev")

host_version() {
  local package versions=()
  for package in $1; do
    versions+=("$(dpkg-query -W -f='${Version}' "$package" 2>/dev/null || echo missing)")
  done
  echo "${versions[*]}"
}
stamp_of() { echo "recipe $recipe; $1 $(host_version "${host_package[$1]}")"; }
is_built() { [ -f "$prefix/stamps/$1" ] && [ "$(cat "$prefix/stamps/$1")" = "$(stamp_of "$1")" ]; }

case "${1:-}" in
  --print-prefix) echo "$prefix"; exit 0 ;;
  --is-complete)
    for part in "${parts[@]}"; do is_built "$part" || exit 1; done
    exit 0 ;;
  "") ;;
  *) echo "usage: $0 [--print-prefix | --is-complete]" >&2; exit 2 ;;
esac

for tool in $triplet-g++-posix $triplet-gcc-posix nasm protoc dpkg-source cmake; do
  command -v "$tool" >/dev/null ||
    { echo "windows-toolchain: $tool is missing (scripts/install-deps.sh installs it)" >&2; exit 1; }
done

sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)

# apt-get source needs deb-src entries: those of the archive the machine already uses.
ensure_deb_src() {
  if apt-get indextargets --format '$(CREATED_BY)' 2>/dev/null | grep -q '^Sources$'; then return; fi
  local file target=/etc/apt/sources.list.d/framelens-deb-src.sources
  echo "windows-toolchain: adding deb-src entries beside the machine's deb ones ($target)"
  for file in /etc/apt/sources.list.d/*.sources; do
    grep -q 'debian' "$file" || continue
    sed -e 's/^Types: deb$/Types: deb-src/' "$file"
    echo
  done | "${sudo_cmd[@]}" tee "$target" >/dev/null
  if [ -f /etc/apt/sources.list ] && grep -q '^deb ' /etc/apt/sources.list; then
    grep '^deb .*debian' /etc/apt/sources.list | sed 's/^deb /deb-src /' |
      "${sudo_cmd[@]}" tee /etc/apt/sources.list.d/framelens-deb-src.list >/dev/null
  fi
  "${sudo_cmd[@]}" apt-get -o DPkg::Lock::Timeout=900 update -qq
}

# The unpacked Debian source (patches applied) of $1 in the version of bookworm's archive, the
# one the host's binary packages come from. apt has checked the files against the archive's
# signed index, so dpkg-source need not look for the uploader's key.
fetch_source() {
  local package=$1 downloads=$prefix/downloads/$1
  mkdir -p "$downloads"
  if ! ls "$downloads"/*.dsc >/dev/null 2>&1; then
    ensure_deb_src
    (cd "$downloads" && apt-get source -qq --download-only "$package/bookworm" 2>&1 |
      grep -v 'unsandboxed' >&2 || true)
    ls "$downloads"/*.dsc >/dev/null 2>&1 ||
      { echo "windows-toolchain: apt-get source $package failed" >&2; exit 1; }
  fi
  local unpacked=$work/$package
  rm -rf "$unpacked"
  dpkg-source --no-check -x "$(ls "$downloads"/*.dsc | head -n 1)" "$unpacked" >/dev/null
  echo "$unpacked"
}

cross_cmake() {
  cmake -G "Unix Makefiles" -DCMAKE_TOOLCHAIN_FILE="$toolchain_file" \
    -DFRAMELENS_WINDOWS_PREFIX="$prefix" -DCMAKE_INSTALL_PREFIX="$prefix" \
    -DCMAKE_BUILD_TYPE=Release "$@" >"$log" 2>&1
}
build_install() {
  cmake --build "$1" -j"$jobs" >>"$log" 2>&1 && cmake --install "$1" >>"$log" 2>&1
}

build_zlib() {
  # Debian's mingw-w64 zlib is used as installed; its DLL goes beside the others.
  mkdir -p "$prefix/bin"
  cp /usr/$triplet/lib/zlib1.dll "$prefix/bin/"
}

build_libjpeg_turbo() {
  local src
  src=$(fetch_source libjpeg-turbo)
  # Static, with its SIMD code (nasm), as Debian's libjpeg62-turbo: same decoded pixels.
  cross_cmake -S "$src" -B "$work/libjpeg-turbo-build" -DENABLE_SHARED=OFF -DENABLE_STATIC=ON \
    -DWITH_TURBOJPEG=OFF -DWITH_SIMD=ON -DREQUIRE_SIMD=ON -DCMAKE_ASM_NASM_COMPILER=nasm
  build_install "$work/libjpeg-turbo-build"
}

build_libpng() {
  local src
  src=$(fetch_source libpng1.6)
  cross_cmake -S "$src" -B "$work/libpng-build" -DPNG_SHARED=OFF -DPNG_STATIC=ON -DPNG_TESTS=OFF \
    -DPNG_EXECUTABLES=OFF -DSKIP_INSTALL_PROGRAMS=ON
  build_install "$work/libpng-build"
}

build_protobuf() {
  local src
  src=$(fetch_source protobuf)
  # The library only: the host's protoc (same version) generates OpenCV's dnn sources.
  cross_cmake -S "$src" -B "$work/protobuf-build" -Dprotobuf_BUILD_TESTS=OFF \
    -Dprotobuf_BUILD_PROTOC_BINARIES=OFF -Dprotobuf_BUILD_LIBPROTOC=OFF \
    -Dprotobuf_BUILD_SHARED_LIBS=OFF -Dprotobuf_WITH_ZLIB=OFF -Dprotobuf_BUILD_EXAMPLES=OFF
  build_install "$work/protobuf-build"
}

build_opencv() {
  local src
  src=$(fetch_source opencv)
  # Debian's own choices where they bear on results (SSE2 baseline with the default run-time
  # dispatch, protobuf files regenerated with the host's protoc); only what framelens uses,
  # shared DLLs as on Linux, threads from winpthreads (Debian's TBB has no mingw build; OpenCV
  # looks for pthread.h on Unix only).
  cross_cmake -S "$src" -B "$work/opencv-build" \
    -DBUILD_SHARED_LIBS=ON -DBUILD_LIST=core,imgproc,imgcodecs,dnn,video,videoio \
    -DCMAKE_CXX_FLAGS_RELEASE="-O2" -DCMAKE_C_FLAGS_RELEASE="-O2" \
    -DCPU_BASELINE=SSE2 -DCPU_BASELINE_DISABLE=SSE3 \
    -DBUILD_TESTS=OFF -DBUILD_PERF_TESTS=OFF -DBUILD_EXAMPLES=OFF -DBUILD_opencv_apps=OFF \
    -DBUILD_DOCS=OFF -DBUILD_JAVA=OFF -DBUILD_opencv_python3=OFF -DBUILD_opencv_python2=OFF \
    -DBUILD_INFO_SKIP_TIMESTAMP=ON -DENABLE_PRECOMPILED_HEADERS=OFF \
    -DBUILD_ZLIB=OFF -DBUILD_JPEG=OFF -DBUILD_PNG=OFF -DBUILD_PROTOBUF=OFF -DBUILD_TIFF=OFF \
    -DBUILD_WEBP=OFF -DBUILD_OPENJPEG=OFF -DBUILD_OPENEXR=OFF -DBUILD_JASPER=OFF \
    -DWITH_JPEG=ON -DWITH_PNG=ON -DWITH_PROTOBUF=ON -DPROTOBUF_UPDATE_FILES=ON \
    -DProtobuf_PROTOC_EXECUTABLE=/usr/bin/protoc \
    -DWITH_TIFF=OFF -DWITH_WEBP=OFF -DWITH_OPENJPEG=OFF -DWITH_JASPER=OFF -DWITH_OPENEXR=OFF \
    -DWITH_IMGCODEC_HDR=ON -DWITH_IMGCODEC_SUNRASTER=ON -DWITH_IMGCODEC_PXM=ON \
    -DWITH_IMGCODEC_PFM=ON \
    -DWITH_FFMPEG=OFF -DWITH_GSTREAMER=OFF -DWITH_MSMF=OFF -DWITH_DSHOW=OFF -DWITH_OBSENSOR=OFF \
    -DVIDEOIO_ENABLE_PLUGINS=OFF -DWITH_OPENCL=OFF -DWITH_IPP=OFF -DWITH_ITT=OFF \
    -DWITH_EIGEN=OFF -DWITH_LAPACK=OFF -DWITH_TBB=OFF -DWITH_OPENMP=OFF -DWITH_PTHREADS_PF=ON -DHAVE_PTHREAD=1 \
    -DWITH_ADE=OFF -DWITH_QUIRC=OFF -DWITH_CAROTENE=OFF -DWITH_VULKAN=OFF -DWITH_CUDA=OFF \
    -DWITH_WIN32UI=OFF -DWITH_DIRECTX=OFF -DWITH_OPENCL_D3D11_NV=OFF -DWITH_1394=OFF \
    -DOPENCV_GENERATE_PKGCONFIG=OFF -DOPENCV_DOWNLOAD_TRIES_LIST= -DOPENCV_SKIP_VISIBILITY_HIDDEN=OFF \
    -DINSTALL_CREATE_DISTRIB=OFF -DOPENCV_BIN_INSTALL_PATH=bin -DOPENCV_LIB_INSTALL_PATH=lib \
    -DOPENCV_CONFIG_INSTALL_PATH=lib/cmake/opencv4 -DOPENCV_INCLUDE_INSTALL_PATH=include/opencv4 \
    -DOPENCV_3P_LIB_INSTALL_PATH=lib/opencv4/3rdparty -DOPENCV_LICENSES_INSTALL_PATH=share/licenses/opencv4 \
    -DOPENCV_OTHER_INSTALL_PATH=share/opencv4
  build_install "$work/opencv-build"
}

build_googletest() {
  cross_cmake -S /usr/src/googletest -B "$work/googletest-build" -DBUILD_GMOCK=ON \
    -DINSTALL_GTEST=ON -Dgtest_disable_pthreads=OFF
  build_install "$work/googletest-build"
}

build_headers() {
  # Header-only: Debian's installed headers and CMake packages, laid out as under /usr.
  mkdir -p "$prefix/include" "$prefix/share/cmake"
  cp -r /usr/include/CLI /usr/include/nlohmann "$prefix/include/"
  cp -r /usr/share/cmake/CLI11 /usr/share/cmake/nlohmann_json "$prefix/share/cmake/"
}

# The compiler's runtime DLLs beside the others, so that Wine finds all of them in one folder.
copy_runtime() {
  local gcc_dir
  gcc_dir=$(dirname "$($triplet-g++-posix -print-libgcc-file-name)")
  cp "$gcc_dir/libstdc++-6.dll" "$gcc_dir/libgcc_s_seh-1.dll" \
     /usr/$triplet/lib/libwinpthread-1.dll "$prefix/bin/"
}

mkdir -p "$prefix/stamps"
work=$prefix/work
total_start=$SECONDS
built_any=0
for part in "${parts[@]}"; do
  if is_built "$part"; then
    echo "windows-toolchain: $part up to date ($(cat "$prefix/stamps/$part"))"
    continue
  fi
  mkdir -p "$work" "$prefix/logs"
  log=$prefix/logs/$part.log
  : >"$log"
  start=$SECONDS
  echo "windows-toolchain: building $part with $jobs jobs (log: $log)"
  trap 'echo "windows-toolchain: $part failed; the end of $log:" >&2; tail -n 40 "$log" >&2' EXIT
  "build_${part//-/_}"
  trap - EXIT
  stamp_of "$part" >"$prefix/stamps/$part"
  built_any=1
  echo "windows-toolchain: $part built in $((SECONDS - start)) s"
done
copy_runtime
rm -rf "$work"
if [ "$built_any" = 1 ]; then
  echo "windows-toolchain: built in $((SECONDS - total_start)) s with $jobs jobs into $prefix"
else
  echo "windows-toolchain: $prefix up to date"
fi
