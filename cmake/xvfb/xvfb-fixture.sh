#!/usr/bin/env bash
# The X server of the GL tests.
#
#   xvfb-fixture.sh start <state-dir> <first-display>
#   xvfb-fixture.sh stop  <state-dir>
#   xvfb-fixture.sh exec  <state-dir> <program> [arguments...]
#
# start: stops a server an earlier run left behind, then starts Xvfb on the
# first free display from <first-display> on and returns once it accepts
# connections. Xvfb itself refuses a display that is in use (and ends) and
# clears a stale lock whose owner is gone, so a taken number just moves us to
# the next one. A server that neither ends nor gets ready is slow, not
# refused (on a busy machine its start, keymap compiler included, takes many
# times its idle seconds): it has 30 s stretched by the machine's load
# (scripts/loadwait.sh) before the start fails and says so.
# The display number and the server's pid are kept in <state-dir>.
# stop: ends that server (only a process named Xvfb with the recorded pid).
# exec: runs the program with DISPLAY set to that server when one runs, as is
# otherwise (test discovery needs no display).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../../scripts/loadwait.sh"

command="${1:?command}"
state="${2:?state directory}"
shift 2

stop_server() {
  if [ -f "$state/pid" ]; then
    local pid
    pid="$(cat "$state/pid")"
    if [ -n "$pid" ] && [ "$(cat "/proc/$pid/comm" 2>/dev/null || true)" = "Xvfb" ]; then
      kill "$pid" 2>/dev/null || true
      for _ in $(seq 100); do
        [ -d "/proc/$pid" ] || break
        sleep 0.05
      done
    fi
  fi
  rm -f "$state/pid" "$state/display"
}

case "$command" in
start)
  first="${1:?first display}"
  mkdir -p "$state"
  stop_server
  # The server outlives this script once its pid is recorded; an interrupted
  # start ends the one it was starting, which nothing else knows of.
  pending=""
  on_interrupt() {
    trap '' INT TERM HUP
    if [ -n "$pending" ]; then
      kill "$pending" 2>/dev/null || true
    fi
    exit 130
  }
  trap on_interrupt INT TERM HUP
  for ((n = first; n < first + 64; n++)); do
    rm -f "$state/display"
    # Xvfb writes its display number to descriptor 3 once it accepts
    # connections. Its own session, so that nothing waiting on this script
    # waits on the server too.
    setsid Xvfb ":$n" -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp -noreset \
      3>"$state/display" >"$state/xvfb.log" 2>&1 </dev/null &
    pid=$!
    pending="$pid"
    ready_or_gone() { [ -s "$state/display" ] || ! kill -0 "$pid" 2>/dev/null; }
    if ! qv_wait_until 30 ready_or_gone; then
      kill "$pid" 2>/dev/null || true
      wait "$pid" 2>/dev/null || true
      pending=""
      echo "xvfb-fixture: Xvfb on :$n did not get ready within $qv_wait_bound_s s ($(qv_load_text)); its log:" >&2
      cat "$state/xvfb.log" >&2 || true
      exit 1
    fi
    if [ -s "$state/display" ]; then
      echo "$pid" >"$state/pid"
      pending=""
      echo "xvfb-fixture: Xvfb on :$(tr -d '[:space:]' <"$state/display") (pid $pid)"
      exit 0
    fi
    wait "$pid" 2>/dev/null || true
    pending=""
  done
  rm -f "$state/display"
  echo "xvfb-fixture: no display from :$first to :$((first + 63)) could be started; last server log:" >&2
  cat "$state/xvfb.log" >&2 || true
  exit 1
  ;;
stop)
  stop_server
  ;;
exec)
  if [ -s "$state/display" ]; then
    DISPLAY=":$(tr -d '[:space:]' <"$state/display")"
    export DISPLAY
  fi
  exec "$@"
  ;;
*)
  echo "xvfb-fixture: unknown command $command" >&2
  exit 2
  ;;
esac
