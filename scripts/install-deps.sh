#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the benchmarks need.
# Idempotent: only what is missing is installed, and the package lists are
# refreshed only when something must be installed. apt's progress shows
# unless QV_QUIET=1. Runs at once on one machine wait for each other.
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
  libseccomp-dev libcap-ng-dev
  libfuse3-dev
)

# The packages of the list that are not installed, into missing.
find_missing() {
  missing=()
  local p
  for p in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep "install ok installed" >/dev/null; then
      missing+=("$p")
    fi
  done
}

find_missing
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

# Two of these scripts at once (test.sh and run.sh started together on a
# fresh machine) take turns: the second waits for the first, then installs
# only what is still missing. apt itself waits for a package manager run by
# anything else (QV_APT_LOCK_TIMEOUT seconds, 600 by default) instead of
# failing at once on its lock.
lock="${QV_INSTALL_LOCK:-/tmp/qv-install-deps.lock}"
if [ ! -e "$lock" ]; then
  : >"$lock" 2>/dev/null || true
fi
# Read-only: a lock file another user made serves as well.
if { exec 9<"$lock"; } 2>/dev/null; then
  if ! flock -n 9; then
    echo "install-deps: waiting for another install to finish (lock $lock)"
    flock 9
  fi
else
  echo "install-deps: cannot open $lock; not waiting for other installs" >&2
fi
find_missing
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "install-deps: installing ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
apt_wait=(-o "DPkg::Lock::Timeout=${QV_APT_LOCK_TIMEOUT:-600}")
if [ "${QV_QUIET:-}" = "1" ]; then
  $SUDO apt-get "${apt_wait[@]}" update -qq
  $SUDO apt-get "${apt_wait[@]}" install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
else
  $SUDO apt-get "${apt_wait[@]}" update -q
  $SUDO apt-get "${apt_wait[@]}" install -y -q --no-install-recommends "${missing[@]}"
fi
