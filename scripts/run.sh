#!/usr/bin/env bash
# Installs what is missing, builds, and runs the system: the stand-in hub in
# the background and Dorvale Server in the foreground with its default
# manifest. Type console commands into the server ("help" lists them, "quit"
# ends it; Ctrl-C stops it too). Without a display the server runs under
# xvfb-run. The hub is stopped when the server ends; its log goes to
# $build/hvx-standin.log. Extra arguments go to the server (for example -r to
# show its window on a real display, -s to write its views as TGA files).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${QV_BUILD_DIR:-$root/build}"

"$root/scripts/install-deps.sh"
"$root/scripts/build.sh" -DQV_BUILD_BENCHMARKS=OFF

hub="$build/tools/hubstandin/hvx-standin"
registry="$build/tools/hvxregistry/hvxregistry"
server="$build/bin/DorvaleServer"
name="hvx-standin.$$"

# Port 0: a free port; the server finds the hub by its registry name.
"$hub" "$name" 0 >"$build/hvx-standin.log" 2>&1 </dev/null &
hub_pid=$!
stop_hub() {
  if kill -0 "$hub_pid" 2>/dev/null; then
    kill -TERM "$hub_pid" 2>/dev/null || true
    wait "$hub_pid" 2>/dev/null || true
  fi
}
trap stop_hub EXIT

# Wait for the hub's registry entry (at most 10 s).
found=0
for _ in $(seq 100); do
  if "$registry" list 2>/dev/null | grep -q "^$name"$'\t'; then
    found=1
    break
  fi
  if ! kill -0 "$hub_pid" 2>/dev/null; then
    break
  fi
  sleep 0.1
done
if [ "$found" -ne 1 ]; then
  echo "run.sh: the stand-in hub did not start; see $build/hvx-standin.log" >&2
  exit 1
fi

run=("$server")
if [ -z "${DISPLAY:-}" ]; then
  run=(xvfb-run -a -s "-screen 0 1920x1080x24" "$server")
fi
status=0
QV_HVX_NAME="$name" "${run[@]}" "$@" || status=$?
# The server's exit code is 1 when every device of its manifest started.
if [ "$status" -eq 1 ]; then
  status=0
fi
exit "$status"
