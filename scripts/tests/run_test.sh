#!/usr/bin/env bash
# scripts/run.sh end to end, on the built hub, server and registry tool, under
# a HOME of its own: the server uses the hub run.sh started even with another
# hub registered, and Ctrl-C stops the server in order before the X server.
# Arguments: the source root and the build directory.
set -uo pipefail
root="$1"
build="$2"

work="$(mktemp -d)"
cleanup() {
  if [ -n "${run_pid:-}" ] && kill -0 "$run_pid" 2>/dev/null; then
    kill -KILL -- "-$run_pid" 2>/dev/null || true
  fi
  exec 7>&- 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
export HOME="$work/home"
mkdir -p "$HOME"
unset DISPLAY QV_HVX_ADDRESS QV_HVX_NAME
export QV_NO_BUILD=1 QV_BUILD_DIR="$build"
hublog="$build/hvx-standin.log"
# A sanitizer build's report in any program started here fails the test:
# the reports go to files (the last log_path of the options wins), read at
# the end. Other builds read no such options.
mkdir -p "$work/sanitizer"
for options in ASAN_OPTIONS UBSAN_OPTIONS LSAN_OPTIONS TSAN_OPTIONS; do
  export "$options=${!options:+${!options}:}log_path=$work/sanitizer/report"
done

failures=0
fail() {
  echo "FAILED: $*" >&2
  failures=$((failures + 1))
}
# expect_in FILE TEXT / expect_not_in FILE TEXT
expect_in() { grep -qF -- "$2" "$1" || fail "'$2' not in $1: $(cat "$1")"; }
expect_not_in() { ! grep -qF -- "$2" "$1" || fail "'$2' in $1: $(cat "$1")"; }
# The hub saw the application leave.
expect_unregistered() {
  grep -qE "application id [0-9]+ unregistered" "$hublog" || fail "no unregistration in $(cat "$hublog")"
}

# Another hub in the registry, alive for as long as this script runs.
"$build/tools/hvxregistry/hvxregistry" register other SOCKET:127.0.0.1:9 $$ \
  SOCKET:127.0.0.1:9 SOCKET:127.0.0.1:9 3 1 || fail "could not register the other hub"

# 1. The console's quit, without graphics.
echo quit | "$root/scripts/run.sh" -g >"$work/quit.out" 2>&1
status=$?
[ "$status" -eq 0 ] || fail "run.sh -g ended with $status: $(cat "$work/quit.out")"
expect_not_in "$work/quit.out" "More than one HVX is running"
expect_in "$hublog" "application DorvaleServer registered"
expect_unregistered

# Starts run.sh with graphics on its own X server, in a process group of its
# own as a terminal would, and waits for the server's prompt.
# Sanitizer builds run several times slower: their waits are that much longer.
wait_factor="${QV_TEST_WAIT_FACTOR:-1}"
start_interactive() {
  out="$work/$1.out"
  rm -f "$work/input"
  mkfifo "$work/input"
  exec 7<>"$work/input"
  setsid "$root/scripts/run.sh" <"$work/input" >"$out" 2>&1 &
  run_pid=$!
  for _ in $(seq $((600 * wait_factor))); do
    grep -qF "Enter Command" "$out" && break
    kill -0 "$run_pid" 2>/dev/null || break
    sleep 0.1
  done
  expect_in "$out" "Enter Command"
}
# Waits (at most 30 s, times the factor) for run.sh to end and expects status 0.
expect_run_ends() {
  local status=""
  for _ in $(seq $((300 * wait_factor))); do
    if ! kill -0 "$run_pid" 2>/dev/null; then
      wait "$run_pid"
      status=$?
      break
    fi
    sleep 0.1
  done
  [ "$status" = "0" ] || fail "run.sh ($1) ended with '${status:-still running}': $(cat "$out")"
  exec 7>&-
  run_pid=""
}

# 2. Ctrl-C: the terminal signals run.sh's whole process group, as here.
start_interactive interrupt
kill -INT -- "-$run_pid"
expect_run_ends "Ctrl-C"
expect_not_in "$out" "X connection"
expect_not_in "$out" "did not shut down cleanly"
expect_unregistered

# 3. The X server goes first: the server still leaves the hub in order.
start_interactive xlost
xvfb="$(pgrep -P "$run_pid" -x Xvfb || true)"
[ -n "$xvfb" ] || fail "no Xvfb under run.sh"
[ -z "$xvfb" ] || kill -TERM "$xvfb"
expect_run_ends "X server gone"
expect_in "$out" "Lost the connection to the X server, shutting down"
expect_unregistered

for report in "$work"/sanitizer/report.*; do
  [ -e "$report" ] && fail "a sanitizer reported in ${report##*/}: $(cat "$report")"
done

[ "$failures" -eq 0 ] || exit 1
echo "run.sh: all checks passed"
