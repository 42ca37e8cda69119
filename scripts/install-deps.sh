#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the benchmarks need.
# Idempotent: only what is missing is installed, and the package lists are
# refreshed only when something must be installed. apt's progress shows
# unless QV_QUIET=1.
set -euo pipefail

packages=(
  build-essential cmake ninja-build ccache pkg-config lld
  libgtest-dev libgmock-dev libbenchmark-dev
  libprotobuf-dev protobuf-compiler
  libzmq3-dev cppzmq-dev
  libjsoncpp-dev libglm-dev libssl-dev
  libspdlog-dev
  libopenh264-dev
  libglfw3-dev libgl-dev libegl-dev libx11-dev python3-glad libstb-dev libassimp-dev
  xvfb xauth mesa-utils libgl1-mesa-dri glslang-tools procps
  libvulkan-dev mesa-vulkan-drivers
  unzip libminizip-dev
  libseccomp-dev
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "install-deps: installing ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
if [ "${QV_QUIET:-}" = "1" ]; then
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
else
  $SUDO apt-get update -q
  $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
