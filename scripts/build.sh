#!/usr/bin/env bash
# Configures and builds the project into build/ (or $QV_BUILD_DIR).
# Extra arguments go to the CMake configure step. The configure step's output
# and the build's progress ([done/total] per step) reach the terminal;
# QV_QUIET=1 keeps them in $build/configure.log and shows only what a failing
# step prints (and the configure log when configuring fails).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${QV_BUILD_DIR:-$root/build}"
jobs="${QV_JOBS:-$(nproc)}"
quiet="${QV_QUIET:-}"

if [ "$quiet" = "1" ]; then
  mkdir -p "$build"
  if ! cmake -S "$root" -B "$build" -G Ninja "$@" >"$build/configure.log" 2>&1; then
    cat "$build/configure.log" >&2
    echo "build.sh: configuring $build failed (log above, kept in $build/configure.log)" >&2
    exit 1
  fi
  # Ninja's --quiet leaves out the progress lines, not a failing step's output.
  cmake --build "$build" -j "$jobs" -- --quiet
else
  echo "build.sh: configuring $build"
  cmake -S "$root" -B "$build" -G Ninja "$@"
  echo "build.sh: building $build with $jobs jobs"
  cmake --build "$build" -j "$jobs"
fi
