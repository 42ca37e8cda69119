#!/usr/bin/env bash
# Times a cold build as CI does it on a small machine: a fresh copy of the
# committed tree (HEAD) in a temporary directory, configured and built on N
# cores (default 2) with the compiler cache off, then every test run. Prints
# the wall time of configure, build and tests, the CPU time of the build, and
# the ten slowest steps from the build's .ninja_log.
#
#   scripts/buildtime.sh [N] [ctest arguments]
#
# QV_BUILDTIME_CPUS picks the CPUs (a taskset list, default 0 to N-1);
# QV_BUILDTIME_KEEP=1 keeps the temporary copy and prints where it is.
# Uncommitted changes are not in the copy: commit (or stash) them first.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cores=2
if [[ "${1:-}" =~ ^[0-9]+$ ]]; then
  cores="$1"
  shift
fi
cpus="${QV_BUILDTIME_CPUS:-0-$((cores - 1))}"

"$root/scripts/install-deps.sh"

work="$(mktemp -d)"
cleanup() {
  if [ "${QV_BUILDTIME_KEEP:-}" = "1" ]; then
    echo "buildtime: kept $work"
  else
    rm -rf "$work"
  fi
}
trap cleanup EXIT

src="$work/src"
build="$work/src/build"
mkdir -p "$src"
git -C "$root" archive HEAD | tar -x -C "$src"
echo "buildtime: $(git -C "$root" rev-parse --short HEAD) on CPUs $cpus, $cores jobs, compiler cache off"

export CCACHE_DISABLE=1
now() { date +%s.%N; }
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.0f", b - a }'; }

t0="$(now)"
taskset -c "$cpus" cmake -S "$src" -B "$build" -G Ninja >"$work/configure.log"
t1="$(now)"
taskset -c "$cpus" /usr/bin/time -f '%U %S' -o "$work/build.cpu" \
  cmake --build "$build" -j "$cores" >"$work/build.log"
t2="$(now)"
status=0
(cd "$build" && taskset -c "$cpus" ctest -j "$cores" --output-on-failure "$@") >"$work/test.log" 2>&1 || status=$?
t3="$(now)"

read -r user sys <"$work/build.cpu"
echo "configure: $(elapsed "$t0" "$t1") s"
echo "build:     $(elapsed "$t1" "$t2") s wall, $(awk -v u="$user" -v s="$sys" 'BEGIN { printf "%.0f", u + s }') s CPU (user+sys)"
echo "tests:     $(elapsed "$t2" "$t3") s ($(grep -E 'tests passed|tests failed' "$work/test.log" | tail -1))"
echo "total:     $(elapsed "$t0" "$t3") s"
# .ninja_log: start and end in milliseconds, then the output.
awk -F '\t' 'NR > 1 { total += $2 - $1; n++ } END { printf "steps:     %d, %.0f s summed\n", n, total / 1000 }' "$build/.ninja_log"
echo "ten slowest steps:"
awk -F '\t' 'NR > 1 { printf "%8.1f s  %s\n", ($2 - $1) / 1000, $4 }' "$build/.ninja_log" | sort -rn | head -10
if [ "$status" -ne 0 ]; then
  echo "buildtime: tests failed; the log:" >&2
  tail -40 "$work/test.log" >&2
fi
exit "$status"
