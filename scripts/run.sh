#!/usr/bin/env bash
# Installs what is missing, builds the programs it runs, and runs the system:
# the stand-in hub in the background and Dorvale Server in the foreground with
# its default manifest. Type console commands into the server ("help" lists
# them, "quit" ends it; Ctrl-C stops it too). Without a display, and unless
# -g turns the graphics off, the server runs on an Xvfb of its own. The hub is
# stopped when the server ends; its log goes to $build/hvx-standin.log. Extra
# arguments go to the server (for example -r to show its window on a real
# display, -s to write its views as TGA files); -h prints the server's options
# at once. QV_NO_BUILD=1 skips installing and building and runs what $build
# holds; QV_QUIET=1 keeps the build's output short.
#
# Whatever signals arrive, and however often, what this script started ends
# with it: the helpers are started so that the kernel ends them when the
# script goes (even by SIGKILL), and the clean-up after the server ignores
# further INT, TERM, HUP and QUIT until it is done.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${QV_BUILD_DIR:-$root/build}"
# qv_wait_until: waits that stretch with the machine's load.
source "$root/scripts/loadwait.sh"

hub="$build/tools/hubstandin/hvx-standin"
registry="$build/tools/hvxregistry/hvxregistry"
server="$build/bin/DorvaleServer"
name="hvx-standin.$$"

# What the arguments ask for. getopt_long takes any unique prefix of a long
# option ("--disable" for "--disable-graphics"), so prefixes count too.
want_help=""
want_graphics=1
for arg in "$@"; do
  case "$arg" in
  -h | -Vh | --verbosity=h) want_help=1 ;;
  --h*) [[ "--help" == "$arg"* ]] && want_help=1 ;;
  -g) want_graphics="" ;;
  --d*) [[ "--disable-graphics" == "$arg"* ]] && want_graphics="" ;;
  esac
done

# Help needs neither a hub nor a display: answered before anything starts.
if [ -n "$want_help" ]; then
  cat <<EOF
Usage: scripts/run.sh [DorvaleServer options]
Installs what is missing and builds the programs it runs (QV_NO_BUILD=1:
neither; QV_QUIET=1: a short build log), starts the stand-in hub and, without
a display and without -g, an Xvfb, then DorvaleServer with the options below.
Ctrl-C or "quit" on its console ends it all.
EOF
  if [ ! -x "$server" ]; then
    echo
    echo "run.sh: $server is not built yet: scripts/build.sh (or scripts/run.sh without -h) builds it;"
    echo "then scripts/run.sh -h lists the server's options."
    exit 0
  fi
  exec "$server" "$@"
fi

# Only the programs started here and what they need at run time (the
# server's data folder, the sample room, the model-import helper): a fresh
# checkout's first run builds no test program. scripts/test.sh builds the rest.
run_targets="DorvaleServer dorvale-modelimport hvx-standin hvxregistry"
if [ "${QV_NO_BUILD:-}" != "1" ]; then
  "$root/scripts/install-deps.sh"
  QV_BUILD_TARGETS="$run_targets" "$root/scripts/build.sh"
fi

# Starts a helper in the background that the kernel ends (SIGTERM) when this
# script ends, however it ends; the pid is the helper's own (setpriv execs).
# A script's background commands start with INT and QUIT ignored, which no
# signal could then reach, and with /dev/null as input: INT and QUIT go back
# to their defaults, and the helper reads what the caller's input is.
start_helper() {
  setpriv --pdeathsig TERM env --default-signal=INT,QUIT "$@" <&0 &
}

hub_pid=""
xvfb_pid=""
server_pid=""
display_file=""
finishing=""
signals_seen=0

# Sends TERM to a helper and waits for it (at most 10 s), then SIGKILL. True
# when it had to kill.
stop_helper() {
  local pid="$1"
  if [ -z "$pid" ] || ! kill -0 "$pid" 2>/dev/null; then
    wait "$pid" 2>/dev/null || true
    return 1
  fi
  kill -TERM "$pid" 2>/dev/null || true
  for _ in $(seq 100); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  local killed=1
  if kill -0 "$pid" 2>/dev/null; then
    kill -KILL "$pid" 2>/dev/null || true
    killed=0
  fi
  wait "$pid" 2>/dev/null || true
  return "$killed"
}

# The one way out once something runs: ignores further stop signals, ends
# the server (when it still runs), the X server and the hub, then exits with
# $1. A second call (a signal that came before the first ignored it) returns
# at once and lets the first finish.
finish() {
  trap '' INT TERM HUP QUIT
  if [ -n "$finishing" ]; then
    return 0
  fi
  finishing=1
  set +e
  if [ -n "$server_pid" ]; then
    stop_helper "$server_pid"
  fi
  stop_helper "$xvfb_pid"
  # A hub that had to be killed left its registry entry behind.
  if stop_helper "$hub_pid"; then
    "$registry" remove "$name" >/dev/null 2>&1
  fi
  if [ -n "$display_file" ]; then
    rm -f "$display_file"
  fi
  exit "$1"
}
trap 'finish $?' EXIT

# A stop signal before the server runs ends everything at once. While the
# server runs, the first one makes sure the server has a stop signal of its
# own (a terminal's Ctrl-C reaches it directly; a signal sent to this script
# alone is passed on), and a second one ends it at once, as a second Ctrl-C
# does; this script ends after the server.
on_signal() {
  signals_seen=$((signals_seen + 1))
  if [ -z "$server_pid" ]; then
    finish $((128 + $1))
  fi
  if [ "$signals_seen" -gt 1 ]; then
    kill -KILL "$server_pid" 2>/dev/null || true
  elif ! server_has_stop_signal; then
    kill -TERM "$server_pid" 2>/dev/null || true
  fi
}
trap 'on_signal 1' HUP
trap 'on_signal 2' INT
trap 'on_signal 3' QUIT
trap 'on_signal 15' TERM

# True when the server has had SIGINT or SIGTERM, or has one pending. Its
# handlers are one-shot, so a signal it took shows as one that is caught no
# more while the other still is.
server_has_stop_signal() {
  local status caught pending
  status="$(cat "/proc/$server_pid/status" 2>/dev/null)" || return 0
  caught="0x$(sed -n 's/^SigCgt:[[:space:]]*//p' <<<"$status")"
  pending="0x$(sed -n 's/^ShdPnd:[[:space:]]*//p' <<<"$status")"
  local int=$((1 << 1)) term=$((1 << 14))
  if (((pending & (int | term)) != 0)); then
    return 0
  fi
  [ $(((caught & int) != 0)) -ne $(((caught & term) != 0)) ]
}

# Port 0: a free port. In a session of its own, like the X server below, so
# that Ctrl-C on the terminal reaches the server alone: the server leaves the
# hub in order, and the hub is stopped after it. Once stopped it answers half
# a second more (not the default 2 s): only applications other than the
# server, which has gone by then, may still have to leave it.
start_helper setsid "$hub" "$name" 0 --stop-grace 500 >"$build/hvx-standin.log" 2>&1 </dev/null
hub_pid=$!

# Wait for the hub's registry entry and take the address it registered: the
# server is handed this hub even when others are registered. The wait ends
# early when the hub ends; it is bounded by 30 s on an idle machine,
# stretched by the load (scripts/loadwait.sh). A hub that takes longer than
# 10 s (a busy machine) is said to be waited for, as Xvfb is below.
address=""
hub_said_slow=""
hub_started="$SECONDS"
hub_registered_or_gone() {
  address="$("$registry" list 2>/dev/null | awk -F '\t' -v name="$name" '$1 == name && !found { print $2; found = 1 }')"
  if [ -n "$address" ] || ! kill -0 "$hub_pid" 2>/dev/null; then
    return 0
  fi
  if [ -z "$hub_said_slow" ] && ((SECONDS - hub_started >= 10)); then
    hub_said_slow=1
    echo "run.sh: waiting for the stand-in hub to start ($(qv_load_text))" >&2
  fi
  return 1
}
if ! qv_wait_until 30 hub_registered_or_gone; then
  echo "run.sh: the stand-in hub did not register within $qv_wait_bound_s s ($(qv_load_text)); see $build/hvx-standin.log" >&2
  exit 1
fi
if [ -z "$address" ]; then
  echo "run.sh: the stand-in hub ended before it registered; see $build/hvx-standin.log" >&2
  exit 1
fi

# Without a display, and only when the server draws: an Xvfb in a session of
# its own, so that Ctrl-C on the terminal reaches the server alone; the
# server shuts down in order and the X server is stopped after it. Xvfb picks
# a free display and writes it once it accepts connections. It starts in
# seconds on an idle machine, far later on a busy one (it compiles its
# keymap with a program of its own): the wait ends when Xvfb names its
# display or ends, and is bounded by 30 s stretched by the load; one that
# lasts says so.
if [ -z "${DISPLAY:-}" ] && [ -n "$want_graphics" ]; then
  display_file="$(mktemp)"
  start_helper setsid Xvfb -displayfd 3 -nolisten tcp -screen 0 1920x1080x24 3>"$display_file" \
    >"$build/xvfb.log" 2>&1 </dev/null
  xvfb_pid=$!
  xvfb_said_slow=""
  xvfb_started="$SECONDS"
  xvfb_ready_or_gone() {
    if [ -s "$display_file" ] || ! kill -0 "$xvfb_pid" 2>/dev/null; then
      return 0
    fi
    if [ -z "$xvfb_said_slow" ] && ((SECONDS - xvfb_started >= 10)); then
      xvfb_said_slow=1
      echo "run.sh: waiting for Xvfb to start ($(qv_load_text))" >&2
    fi
    return 1
  }
  if ! qv_wait_until 30 xvfb_ready_or_gone; then
    echo "run.sh: Xvfb did not start within $qv_wait_bound_s s ($(qv_load_text)); see $build/xvfb.log." \
      "On a machine this busy, run again later, with DISPLAY set to an X server of your own, or with -g" >&2
    exit 1
  fi
  if [ ! -s "$display_file" ]; then
    xvfb_status=0
    wait "$xvfb_pid" || xvfb_status=$?
    xvfb_pid=""
    echo "run.sh: Xvfb ended with exit code $xvfb_status before it was ready; its log ($build/xvfb.log):" >&2
    tail -n 20 "$build/xvfb.log" >&2
    exit 1
  fi
  export DISPLAY=":$(tr -d '[:space:]' <"$display_file")"
fi

# The server reads this script's standard input and stays in its process
# group, so that the terminal's Ctrl-C reaches it. This script looks at it
# (and at signals) every 0.1 s.
QV_HVX_ADDRESS="$address" start_helper "$server" "$@" <&0
server_pid=$!
while kill -0 "$server_pid" 2>/dev/null; do
  sleep 0.1 || true
done
status=0
wait "$server_pid" || status=$?
server_pid=""
# The server's exit code is 1 when every device of its manifest started.
if [ "$status" -eq 1 ]; then
  status=0
fi
finish "$status"
