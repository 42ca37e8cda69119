#!/usr/bin/env bash
# Configures and builds the project into build/ (or $QV_BUILD_DIR).
# Extra arguments go to the CMake configure step. QV_BUILD_TARGETS (names
# separated by blanks) builds only those targets and what they depend on;
# unset or empty, everything is built. The configure step's output
# and the build's progress ([done/total] per step) reach the terminal;
# QV_QUIET=1 keeps them in $build/configure.log and shows only what a failing
# step prints (and the configure log when configuring fails).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${QV_BUILD_DIR:-$root/build}"
jobs="${QV_JOBS:-$(nproc)}"
quiet="${QV_QUIET:-}"
targets=()
read -r -a targets <<<"${QV_BUILD_TARGETS:-}"
if [ ${#targets[@]} -gt 0 ]; then
  targets=(--target "${targets[@]}")
fi

if [ "$quiet" = "1" ]; then
  mkdir -p "$build"
  if ! cmake -S "$root" -B "$build" -G Ninja "$@" >"$build/configure.log" 2>&1; then
    cat "$build/configure.log" >&2
    echo "build.sh: configuring $build failed (log above, kept in $build/configure.log)" >&2
    exit 1
  fi
  # Ninja's --quiet leaves out the progress lines, not a failing step's output.
  cmake --build "$build" -j "$jobs" "${targets[@]}" -- --quiet
else
  echo "build.sh: configuring $build"
  cmake -S "$root" -B "$build" -G Ninja "$@"
  echo "build.sh: building ${QV_BUILD_TARGETS:-everything} in $build with $jobs jobs"
  cmake --build "$build" -j "$jobs" "${targets[@]}"
fi
