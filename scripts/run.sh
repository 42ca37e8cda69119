#!/usr/bin/env bash
# Installs what is missing, builds, and runs the system: the stand-in hub in
# the background and Dorvale Server in the foreground with its default
# manifest. Type console commands into the server ("help" lists them, "quit"
# ends it; Ctrl-C stops it too). Without a display the server runs on an Xvfb
# of its own. The hub is stopped when the server ends; its log goes to
# $build/hvx-standin.log. Extra arguments go to the server (for example -r to
# show its window on a real display, -s to write its views as TGA files).
# QV_NO_BUILD=1 skips installing and building and runs what $build holds.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${QV_BUILD_DIR:-$root/build}"

if [ "${QV_NO_BUILD:-}" != "1" ]; then
  "$root/scripts/install-deps.sh"
  "$root/scripts/build.sh"
fi

hub="$build/tools/hubstandin/hvx-standin"
registry="$build/tools/hvxregistry/hvxregistry"
server="$build/bin/DorvaleServer"
name="hvx-standin.$$"

hub_pid=""
xvfb_pid=""
display_file=""
stop_process() {
  if [ -n "$1" ] && kill -0 "$1" 2>/dev/null; then
    kill -TERM "$1" 2>/dev/null || true
    wait "$1" 2>/dev/null || true
  fi
}
# The server has ended by now: the X server and the hub go after it.
stop_all() {
  stop_process "$xvfb_pid"
  stop_process "$hub_pid"
  if [ -n "$display_file" ]; then
    rm -f "$display_file"
  fi
}
trap stop_all EXIT

# Port 0: a free port. In a session of its own, like the X server below, so
# that Ctrl-C on the terminal reaches the server alone: the server leaves the
# hub in order, and the hub is stopped after it.
setsid "$hub" "$name" 0 >"$build/hvx-standin.log" 2>&1 </dev/null &
hub_pid=$!

# Wait for the hub's registry entry (at most 10 s) and take the address it
# registered: the server is handed this hub even when others are registered.
address=""
for _ in $(seq 100); do
  address="$("$registry" list 2>/dev/null | awk -F '\t' -v name="$name" '$1 == name { print $2; exit }')"
  if [ -n "$address" ]; then
    break
  fi
  if ! kill -0 "$hub_pid" 2>/dev/null; then
    break
  fi
  sleep 0.1
done
if [ -z "$address" ]; then
  echo "run.sh: the stand-in hub did not start; see $build/hvx-standin.log" >&2
  exit 1
fi

# Without a display: an Xvfb in a session of its own, so that Ctrl-C on the
# terminal reaches the server alone; the server shuts down in order and the
# X server is stopped after it. Xvfb picks a free display and writes it.
if [ -z "${DISPLAY:-}" ]; then
  display_file="$(mktemp)"
  setsid Xvfb -displayfd 3 -nolisten tcp -screen 0 1920x1080x24 3>"$display_file" \
    >"$build/xvfb.log" 2>&1 </dev/null &
  xvfb_pid=$!
  for _ in $(seq 100); do
    if [ -s "$display_file" ] || ! kill -0 "$xvfb_pid" 2>/dev/null; then
      break
    fi
    sleep 0.1
  done
  if [ ! -s "$display_file" ]; then
    echo "run.sh: Xvfb did not start; see $build/xvfb.log" >&2
    exit 1
  fi
  export DISPLAY=":$(tr -d '[:space:]' <"$display_file")"
fi

# Ctrl-C is the server's to handle; this script waits for it to end.
trap ':' INT
status=0
QV_HVX_ADDRESS="$address" "$server" "$@" || status=$?
trap - INT
# The server's exit code is 1 when every device of its manifest started.
if [ "$status" -eq 1 ]; then
  status=0
fi
exit "$status"
