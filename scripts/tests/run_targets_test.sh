#!/usr/bin/env bash
# What scripts/run.sh builds: the targets it hands the build (learnt from a
# stand-in cmake on the PATH, in a build directory of its own), and in the
# real build's graph what they need: the programs run.sh starts and what the
# server reads at run time, and no test program, test library or benchmark.
# Arguments: the source root, the build directory, the ninja program.
set -uo pipefail
root="$1"
build="$2"
ninja="$3"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
export HOME="$work/home"
mkdir -p "$HOME" "$work/bin"
unset DISPLAY QV_NO_BUILD QV_BUILD_TARGETS

failures=0
fail() {
  echo "FAILED: $*" >&2
  failures=$((failures + 1))
}

# The stand-in notes each call (one line of arguments) and does nothing.
cat >"$work/bin/cmake" <<EOF
#!/bin/sh
echo "\$*" >>"$work/cmake.log"
EOF
chmod +x "$work/bin/cmake"
# Nothing is built there, so run.sh stops where it would start the hub.
PATH="$work/bin:$PATH" QV_BUILD_DIR="$work/build" QV_QUIET=1 "$root/scripts/run.sh" -g </dev/null \
  >"$work/run.out" 2>&1
build_line="$(grep -E -- '--build ' "$work/cmake.log" || true)"
[ "$(grep -c . <<<"$build_line")" -eq 1 ] || fail "not one build call: $(cat "$work/cmake.log")"
targets=()
read -r -a targets <<<"$(sed -n 's/.*--target \(.*\) -- .*/\1/p' <<<"$build_line")"
[ ${#targets[@]} -gt 0 ] || fail "run.sh builds everything: $build_line"

if [ ${#targets[@]} -gt 0 ]; then
  # Every command a build of the targets runs, in dependency order.
  "$ninja" -C "$build" -t commands "${targets[@]}" >"$work/commands" 2>"$work/commands.err" ||
    fail "ninja does not know ${targets[*]}: $(cat "$work/commands.err")"
  # What run.sh starts, and what the server reads beside itself.
  for needed in "-o bin/DorvaleServer" "-o bin/dorvale-modelimport" "-o tools/hubstandin/hvx-standin" \
    "-o tools/hvxregistry/hvxregistry" "bin/data.stamp" "bin/data/rooms/SampleRoom.room"; do
    grep -qF -- "$needed" "$work/commands" || fail "the run targets do not build $needed"
  done
  built_tests="$(grep -E -o '[^ ]*(_tests|_bench|gtest|gmock|benchmark|testsupport)[^ ]*' "$work/commands" | awk 'NR <= 5')"
  [ -z "$built_tests" ] || fail "the run targets build test code: $built_tests"
fi

[ "$failures" -eq 0 ] || exit 1
echo "run targets: ${targets[*]}, $(grep -c . "$work/commands") build steps; no test code"
