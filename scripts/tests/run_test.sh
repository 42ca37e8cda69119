#!/usr/bin/env bash
# scripts/run.sh end to end, on the built hub, server and registry tool, under
# a HOME of its own: -h answers without starting anything, the server uses
# the hub run.sh started even with another hub registered, -g starts no X
# server, neither start warns, Ctrl-C stops the server in order before the
# X server, a slow or failing Xvfb is waited for or named, and a slow hub is
# waited for and named.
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

# run.sh starts every helper through setpriv: this one on the PATH notes
# each (one line of arguments) before it runs the real one.
real_setpriv="$(command -v setpriv)"
helpers="$work/helpers.log"
mkdir -p "$work/bin"
cat >"$work/bin/setpriv" <<EOF
#!/bin/sh
echo "\$*" >>"$helpers"
exec "$real_setpriv" "\$@"
EOF
chmod +x "$work/bin/setpriv"
export PATH="$work/bin:$PATH"

failures=0
fail() {
  echo "FAILED: $*" >&2
  failures=$((failures + 1))
}
# expect_in FILE TEXT / expect_not_in FILE TEXT
expect_in() { grep -qF -- "$2" "$1" || fail "'$2' not in $1: $(cat "$1")"; }
expect_not_in() { ! grep -qF -- "$2" "$1" || fail "'$2' in $1: $(cat "$1")"; }
# No log line of a warning, an error or worse in the server's output (the
# prompt may stand before one).
expect_quiet() {
  local noisy
  noisy="$(sed 's/^\(Enter Command (type help for command list): \)*//' "$1" | grep -E '^[WEF] ' || true)"
  [ -z "$noisy" ] || fail "$(grep -c . <<<"$noisy") warning or error lines in $1, the first: $(head -1 <<<"$noisy")"
}
# The hub saw the application leave.
expect_unregistered() {
  grep -qE "application id [0-9]+ unregistered" "$hublog" || fail "no unregistration in $(cat "$hublog")"
}

# Another hub in the registry, alive for as long as this script runs.
"$build/tools/hvxregistry/hvxregistry" register other SOCKET:127.0.0.1:9 $$ \
  SOCKET:127.0.0.1:9 SOCKET:127.0.0.1:9 3 1 || fail "could not register the other hub"

# 1. Help at once: the server's options, nothing started; before the first
# build it says how to build.
rm -f "$helpers"
"$root/scripts/run.sh" -h -g >"$work/help.out" 2>&1
status=$?
[ "$status" -eq 0 ] || fail "run.sh -h ended with $status: $(cat "$work/help.out")"
expect_in "$work/help.out" "Usage: scripts/run.sh"
expect_in "$work/help.out" "[-s | --save-render-target] [<folder>]"
[ ! -s "$helpers" ] || fail "run.sh -h started $(cat "$helpers")"
mkdir -p "$work/unbuilt"
QV_BUILD_DIR="$work/unbuilt" "$root/scripts/run.sh" --help >"$work/unbuilt.out" 2>&1
status=$?
[ "$status" -eq 0 ] || fail "run.sh --help before a build ended with $status: $(cat "$work/unbuilt.out")"
expect_in "$work/unbuilt.out" "is not built yet: scripts/build.sh"

# 2. The console's quit, without graphics: no X server.
rm -f "$helpers"
echo quit | "$root/scripts/run.sh" -g >"$work/quit.out" 2>&1
status=$?
[ "$status" -eq 0 ] || fail "run.sh -g ended with $status: $(cat "$work/quit.out")"
expect_not_in "$work/quit.out" "More than one HVX is running"
expect_in "$hublog" "application DorvaleServer registered"
expect_unregistered
expect_in "$helpers" "hvx-standin"
expect_not_in "$helpers" "Xvfb"

# Starts run.sh (with graphics, on its own X server, unless the arguments
# after the name say -g) in a process group of its own as a terminal would,
# and waits for the server's prompt.
# Sanitizer builds run several times slower: their waits are that much
# longer; on a busy machine they stretch with the load too (qv_wait_until).
wait_factor="${QV_TEST_WAIT_FACTOR:-1}"
source "$root/scripts/loadwait.sh"
# Output in FILE holds TEXT, or PID has ended.
shows_or_ended() { grep -qF -- "$2" "$1" 2>/dev/null || ! kill -0 "$3" 2>/dev/null; }
ended() { ! kill -0 "$1" 2>/dev/null; }
start_interactive() {
  out="$work/$1.out"
  shift
  rm -f "$work/input"
  mkfifo "$work/input"
  exec 7<>"$work/input"
  setsid "$root/scripts/run.sh" "$@" <"$work/input" >"$out" 2>&1 &
  run_pid=$!
  qv_wait_until $((60 * wait_factor)) shows_or_ended "$out" "Enter Command" "$run_pid"
  expect_in "$out" "Enter Command"
}
# Waits (at most 30 s, times the factor, stretched by the load) for run.sh to
# end and expects status 0.
expect_run_ends() {
  local status=""
  if qv_wait_until $((30 * wait_factor)) ended "$run_pid"; then
    wait "$run_pid"
    status=$?
  fi
  [ "$status" = "0" ] ||
    fail "run.sh ($1) ended with '${status:-still running after $qv_wait_bound_s s}': $(cat "$out")"
  exec 7>&-
  run_pid=""
}

# 3. A plain start, without graphics and with them (on an X server of
# run.sh's own), through the default room's load to a quit: no warning, no
# error.
for graphics in off on; do
  rm -f "$helpers"
  if [ "$graphics" = "off" ]; then
    start_interactive "quiet-$graphics" -g
  else
    start_interactive "quiet-$graphics"
  fi
  qv_wait_until $((60 * wait_factor)) shows_or_ended "$out" "Finished loading room archive" "$run_pid"
  expect_in "$out" "Finished loading room archive"
  echo quit >&7
  expect_run_ends "quiet start, graphics $graphics"
  expect_quiet "$out"
  if [ "$graphics" = "off" ]; then
    expect_not_in "$helpers" "Xvfb"
  else
    expect_in "$helpers" "Xvfb"
  fi
done

# 4. Ctrl-C: the terminal signals run.sh's whole process group, as here.
start_interactive interrupt
kill -INT -- "-$run_pid"
expect_run_ends "Ctrl-C"
expect_not_in "$out" "X connection"
expect_not_in "$out" "did not shut down cleanly"
expect_unregistered

# 5. The X server goes first: the server still leaves the hub in order.
start_interactive xlost
xvfb="$(pgrep -P "$run_pid" -x Xvfb || true)"
[ -n "$xvfb" ] || fail "no Xvfb under run.sh"
[ -z "$xvfb" ] || kill -TERM "$xvfb"
expect_run_ends "X server gone"
expect_in "$out" "Lost the connection to the X server, shutting down"
expect_unregistered

# 6. At a terminal (script(1) makes one): a Ctrl-C typed there ends it all,
# and no prompt follows the server's last line.
rm -f "$work/terminal-input"
mkfifo "$work/terminal-input"
exec 8<>"$work/terminal-input"
script -qfec "$root/scripts/run.sh -g" "$work/terminal.out" <"$work/terminal-input" >/dev/null 2>&1 &
terminal_pid=$!
qv_wait_until $((60 * wait_factor)) shows_or_ended "$work/terminal.out" "Enter Command" "$terminal_pid"
expect_in "$work/terminal.out" "Enter Command"
printf '\003' >&8
if ! qv_wait_until $((30 * wait_factor)) ended "$terminal_pid"; then
  fail "run.sh at a terminal still runs $qv_wait_bound_s s after Ctrl-C: $(cat "$work/terminal.out")"
  kill -KILL "$terminal_pid"
fi
exec 8>&-
last_lines="$(sed -n '/exiting from signal 2/,$p' "$work/terminal.out")"
[ -n "$last_lines" ] || fail "no exit message at the terminal: $(cat "$work/terminal.out")"
! grep -qF "Enter Command" <<<"$last_lines" || fail "a prompt after the exit message: $last_lines"

# 7. An Xvfb slower to get ready than run.sh's old fixed 10 s (a busy
# machine's) is waited for, and the wait says so; one that ends before it is
# ready is named with its exit code.
real_xvfb="$(command -v Xvfb)"
mkdir -p "$work/slowx" "$work/failingx"
printf '#!/bin/sh
sleep 12
exec "%s" "$@"
' "$real_xvfb" >"$work/slowx/Xvfb"
printf '#!/bin/sh
echo "cannot open the screen" >&2
exit 7
' >"$work/failingx/Xvfb"
chmod +x "$work/slowx/Xvfb" "$work/failingx/Xvfb"
PATH="$work/slowx:$PATH" start_interactive slow-xvfb
expect_in "$out" "run.sh: waiting for Xvfb to start"
echo quit >&7
expect_run_ends "a slow Xvfb"
PATH="$work/failingx:$PATH" "$root/scripts/run.sh" </dev/null >"$work/failing-xvfb.out" 2>&1
status=$?
[ "$status" -eq 1 ] || fail "run.sh with an Xvfb that fails ended with $status: $(cat "$work/failing-xvfb.out")"
expect_in "$work/failing-xvfb.out" "run.sh: Xvfb ended with exit code 7 before it was ready"
expect_in "$work/failing-xvfb.out" "cannot open the screen"

# 8. A stand-in hub slower to start than 10 s (a busy machine's) is waited
# for, and the wait says so: run.sh over a build folder whose hub waits 12 s
# before it runs the built one.
mkdir -p "$work/slowhub/tools/hubstandin" "$work/slowhub/tools/hvxregistry" "$work/slowhub/bin"
printf '#!/bin/sh
sleep 12
exec "%s" "$@"
' "$build/tools/hubstandin/hvx-standin" >"$work/slowhub/tools/hubstandin/hvx-standin"
chmod +x "$work/slowhub/tools/hubstandin/hvx-standin"
ln -s "$build/tools/hvxregistry/hvxregistry" "$work/slowhub/tools/hvxregistry/hvxregistry"
ln -s "$build/bin/DorvaleServer" "$work/slowhub/bin/DorvaleServer"
QV_BUILD_DIR="$work/slowhub" start_interactive slow-hub -g
expect_in "$out" "run.sh: waiting for the stand-in hub to start"
echo quit >&7
expect_run_ends "a slow hub"

for report in "$work"/sanitizer/report.*; do
  [ -e "$report" ] && fail "a sanitizer reported in ${report##*/}: $(cat "$report")"
done

[ "$failures" -eq 0 ] || exit 1
echo "run.sh: all checks passed"
