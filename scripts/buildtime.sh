#!/usr/bin/env bash
# Times a cold build as CI does it on a small machine: a fresh copy of the
# committed tree (HEAD) in a temporary directory, configured and built on N
# cores (default 2) with the compiler cache off, then every test run. Prints
# the wall time of configure, build and tests, the CPU time of the build, and
# the ten slowest steps from the build's .ninja_log.
#
#   scripts/buildtime.sh [N] [ctest arguments]
#   scripts/buildtime.sh --run [N]
#
# --run times a fresh clone's first scripts/run.sh instead: from its start
# (configure, the build of the programs it runs, the hub's and the server's
# start, graphics on an Xvfb of its own) to the server's first prompt; then
# it quits the server. Both print the machine's load average at the start
# and the end, beside the times: on a shared machine they say what the
# times are worth.
# QV_BUILDTIME_CPUS picks the CPUs (a taskset list, default 0 to N-1);
# QV_BUILDTIME_KEEP=1 keeps the temporary copy and prints where it is.
# Uncommitted changes are not in the copy: commit (or stash) them first.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
mode=all
if [ "${1:-}" = "--run" ]; then
  mode=run
  shift
fi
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
# The build's steps from its .ninja_log (start and end in milliseconds, the
# output's mtime, the output, the command's hash): a step has a line for
# each of its outputs (a custom command's outputs by their relative and
# their absolute path), so one step is one command hash with its start and
# end. CMake's check of its globs before each build (cmake.verify_globs) is
# not a step of the targets. Prints how many ran and their time summed,
# beside the count of steps the targets given (none: the default ones) take
# in this build's graph.
steps() {
  awk -F '\t' 'NR > 1 && $4 !~ /cmake\.verify_globs$/ && !seen[$5 FS $1 FS $2]++ { total += $2 - $1; n++ }
    END { printf "steps:     %d ran, %.0f s summed", n, total / 1000 }' "$build/.ninja_log"
  echo " (the build's graph has $(ninja -C "$build" -t commands "$@" | wc -l) for $([ $# -gt 0 ] && echo "$*" || echo "all its targets"))"
}
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.0f", b - a }'; }
load() { cut -d ' ' -f 1-3 /proc/loadavg; }
echo "load average at the start: $(load)"

if [ "$mode" = "run" ]; then
  # As a user at a terminal without a display: run.sh reads the console's
  # lines from a FIFO kept open here, under a HOME of its own.
  mkfifo "$work/input"
  exec 7<>"$work/input"
  mkdir -p "$work/home"
  t0="$(now)"
  (cd "$src" && exec env -u DISPLAY HOME="$work/home" QV_JOBS="$cores" QV_QUIET=1 \
    taskset -c "$cpus" scripts/run.sh) <"$work/input" >"$work/run.log" 2>&1 &
  run_pid=$!
  while ! grep -qF "Enter Command" "$work/run.log" && kill -0 "$run_pid" 2>/dev/null; do
    sleep 1
  done
  t1="$(now)"
  prompted=0
  grep -qF "Enter Command" "$work/run.log" && prompted=1
  echo quit >&7
  status=0
  wait "$run_pid" || status=$?
  exec 7>&-
  echo "load average at the end:   $(load)"
  if [ "$prompted" -eq 0 ]; then
    echo "buildtime: run.sh ended with $status before the server's prompt; its log:" >&2
    tail -40 "$work/run.log" >&2
    exit 1
  fi
  echo "run.sh to the server's prompt: $(elapsed "$t0" "$t1") s (run.sh then ended with $status)"
  # The targets run.sh builds, as it names them.
  read -r -a run_targets <<<"$(sed -n 's/^run_targets="\(.*\)"$/\1/p' "$src/scripts/run.sh")"
  steps "${run_targets[@]}"
  exit "$status"
fi

t0="$(now)"
taskset -c "$cpus" cmake -S "$src" -B "$build" -G Ninja >"$work/configure.log"
t1="$(now)"
taskset -c "$cpus" /usr/bin/time -f '%U %S' -o "$work/build.cpu" \
  cmake --build "$build" -j "$cores" >"$work/build.log"
t2="$(now)"
status=0
(cd "$build" && taskset -c "$cpus" ctest -j "$cores" --output-on-failure "$@") >"$work/test.log" 2>&1 || status=$?
t3="$(now)"

echo "load average at the end:   $(load)"
read -r user sys <"$work/build.cpu"
echo "configure: $(elapsed "$t0" "$t1") s"
echo "build:     $(elapsed "$t1" "$t2") s wall, $(awk -v u="$user" -v s="$sys" 'BEGIN { printf "%.0f", u + s }') s CPU (user+sys)"
echo "tests:     $(elapsed "$t2" "$t3") s ($(grep -E 'tests passed|tests failed' "$work/test.log" | tail -1))"
echo "total:     $(elapsed "$t0" "$t3") s"
steps
echo "ten slowest steps:"
awk -F '\t' 'NR > 1 && $4 !~ /cmake\.verify_globs$/ && !seen[$5 FS $1 FS $2]++ { printf "%8.1f s  %s\n", ($2 - $1) / 1000, $4 }' \
  "$build/.ninja_log" |
  sort -rn | awk 'NR <= 10'
if [ "$status" -ne 0 ]; then
  echo "buildtime: tests failed; the log:" >&2
  tail -40 "$work/test.log" >&2
fi
exit "$status"
