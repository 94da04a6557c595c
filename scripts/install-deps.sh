#!/usr/bin/env bash
# Installs everything framelens needs to build, test, benchmark and run (Debian bookworm).
# Idempotent and non-interactive; run as root or with sudo available.
set -euo pipefail

packages=(
  build-essential cmake pkg-config
  dpkg-dev binutils file lintian
  libopencv-dev libxnnpack-dev libpthreadpool-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libcli11-dev nlohmann-json3-dev
  libmosquitto-dev mosquitto mosquitto-clients
  clang libclang-rt-dev clang-format
  opencv-doc gnuplot-nox
  python3 python3-numpy python3-onnx
  python3-pytest curl wget
  g++-mingw-w64-x86-64-posix
  python3-dev pybind11-dev python3-opencv
)

missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" ||
    missing+=("$package")
done
if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: all packages present"
  exit 0
fi

sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
echo "install-deps: installing ${missing[*]}"
"${sudo_cmd[@]}" apt-get update -qq
DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends \
  "${missing[@]}"
