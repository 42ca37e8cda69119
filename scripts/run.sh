#!/usr/bin/env bash
# Installs what is missing, builds, and runs what the system has so far: the
# stand-in hub and, beside it, the sample device application in the
# foreground (type "help" or "quit" there; Ctrl-C stops it too). The hub is
# stopped when the application ends. Extra arguments go to the application.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${QV_BUILD_DIR:-$root/build}"

"$root/scripts/install-deps.sh"
"$root/scripts/build.sh" -DQV_BUILD_BENCHMARKS=OFF

hub="$build/tools/hubstandin/hvx-standin"
app="$build/tools/sampledeviceapp/sampledeviceapp"
name="hvx-standin.$$"

# Port 0: a free port; the application finds the hub by its registry name.
"$hub" "$name" 0 &
hub_pid=$!
stop_hub() {
  if kill -0 "$hub_pid" 2>/dev/null; then
    kill -TERM "$hub_pid" 2>/dev/null || true
    wait "$hub_pid" 2>/dev/null || true
  fi
}
trap stop_hub EXIT

# Wait for the hub's registry entry (at most 10 s).
for _ in $(seq 100); do
  if "$build/tools/hvxregistry/hvxregistry" list 2>/dev/null | grep -q "^$name"$'\t'; then
    break
  fi
  if ! kill -0 "$hub_pid" 2>/dev/null; then
    echo "run.sh: the stand-in hub did not start" >&2
    exit 1
  fi
  sleep 0.1
done

status=0
QV_HVX_NAME="$name" "$app" "$@" || status=$?
# The application's exit code is 1 when every device of its manifest started.
if [ "$status" -eq 1 ]; then
  status=0
fi
exit "$status"
