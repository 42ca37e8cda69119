#!/usr/bin/env bash
# Stress run of view sizes: several graphics servers at once, each sharing its frames through shared memory to a client that asks sizes the views' memory refuses and 1024 x 1024 for both views, on a few processors beside busy loops.
#
# Usage: scripts/viewsizes_stress.sh [runs] [servers] [processors] [busy loops] [rounds] [gears]
#   runs        runs one after another (default 20)
#   servers     servers at once in a run, each with its own Xvfb and hub (3)
#   processors  the processors everything is pinned to, a taskset list (0-2)
#   busy loops  `yes` loops pinned beside them (12)
#   rounds      rounds of the client's sequence a server gets (40)
#   gears       1: a glxgears (mesa-utils) beside each server on its X server,
#               more GL work in the driver beside the server's (0)
# Binaries come from $QV_BUILD_DIR (default build/); QV_STRESS_SERVER names
# another server executable (one built from another commit, to compare). A
# server that ends
# before it is told to (a signal, a core) is a death: the run says so, keeps
# the server's output and core file (the servers run with --dumpable) in the
# folder it names, and the script ends with 1 once all runs are done. A
# client that fails while its server lives is a failure too. Everything it
# starts it ends, also on Ctrl-C.
set -uo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${QV_BUILD_DIR:-$root/build}"
source "$root/scripts/loadwait.sh"

runs="${1:-20}"
servers="${2:-3}"
cpus="${3:-0-2}"
loops="${4:-12}"
rounds="${5:-40}"
gears="${6:-0}"
if [ "$gears" = 1 ] && ! command -v glxgears >/dev/null; then
  echo "viewsizes_stress.sh: glxgears is not installed (mesa-utils)" >&2
  exit 2
fi

hub="$build/tools/hubstandin/hvx-standin"
registry="$build/tools/hvxregistry/hvxregistry"
server="${QV_STRESS_SERVER:-$build/bin/DorvaleServer}"
client="$build/dorvaleserver/dorvale-sceneclient"
for program in "$hub" "$registry" "$server" "$client"; do
  if [ ! -x "$program" ]; then
    echo "viewsizes_stress.sh: $program is not built (scripts/test.sh builds the scene client)" >&2
    exit 2
  fi
done

work="$(mktemp -d /tmp/viewsizes_stress.XXXXXX)"
pids=()
busy=()

end_all() {
  local pid
  for pid in "${pids[@]}" "${busy[@]}"; do
    kill -TERM "$pid" 2>/dev/null || true
  done
  for pid in "${pids[@]}" "${busy[@]}"; do
    wait "$pid" 2>/dev/null || true
  done
  pids=()
  busy=()
}
trap 'end_all; exit 130' INT TERM
trap 'end_all' EXIT

ulimit -c unlimited
for _ in $(seq "$loops"); do
  taskset -c "$cpus" yes >/dev/null &
  busy+=($!)
done

deaths=0
failures=0
for run in $(seq "$runs"); do
  run_dir="$work/run$run"
  group_pids=()
  for group in $(seq "$servers"); do
    dir="$run_dir/server$group"
    mkdir -p "$dir/home"
    (
      cd "$dir" || exit 3
      export HOME="$dir/home"
      name="hvx-stress.$$.$run.$group"
      display_file="$dir/display"
      taskset -c "$cpus" Xvfb -displayfd 3 -nolisten tcp -screen 0 640x480x24 3>"$display_file" >xvfb.log 2>&1 </dev/null &
      xvfb=$!
      taskset -c "$cpus" "$hub" "$name" 0 --stop-grace 500 >hub.log 2>&1 </dev/null &
      hub_pid=$!
      address=""
      registered() {
        address="$("$registry" list 2>/dev/null | awk -F '\t' -v name="$name" '$1 == name && !found { print $2; found = 1 }')"
        [ -n "$address" ] && [ -s "$display_file" ]
      }
      outcome="start"
      if qv_wait_until 60 registered; then
        gears_pid=""
        if [ "$gears" = 1 ]; then
          DISPLAY=":$(cat "$display_file")" taskset -c "$cpus" glxgears >gears.log 2>&1 </dev/null &
          gears_pid=$!
        fi
        mkfifo console
        DISPLAY=":$(cat "$display_file")" QV_HVX_NAME="$name" taskset -c "$cpus" \
          "$server" --dumpable <console >server.log 2>&1 &
        server_pid=$!
        exec 4>console
        # The hub knows the device once the server registered it.
        client_done() {
          "$client" "$address" DorvaleServer viewsizes "$rounds" >client.log 2>&1
          client_status=$?
          [ "$client_status" -eq 0 ] || ! grep -q "does not know the device" client.log ||
            ! kill -0 "$server_pid" 2>/dev/null
        }
        client_status=1
        if qv_wait_until 120 client_done && [ "$client_status" -eq 0 ]; then
          outcome="ok"
        else
          outcome="client"
        fi
        if kill -0 "$server_pid" 2>/dev/null; then
          echo quit >&4
          status=0
          for _ in $(seq 600); do
            kill -0 "$server_pid" 2>/dev/null || break
            sleep 0.1
          done
          kill -KILL "$server_pid" 2>/dev/null
          wait "$server_pid"
          status=$?
          [ "$status" -eq 1 ] || outcome="quit $status"
        else
          wait "$server_pid"
          status=$?
          outcome="death $status"
        fi
        exec 4>&-
        [ -z "$gears_pid" ] || { kill -TERM "$gears_pid" 2>/dev/null; wait "$gears_pid" 2>/dev/null; }
      fi
      kill -TERM "$hub_pid" "$xvfb" 2>/dev/null
      wait "$hub_pid" "$xvfb" 2>/dev/null
      "$registry" remove "$name" >/dev/null 2>&1
      echo "$outcome" >outcome
    ) &
    group_pids+=($!)
    pids+=($!)
  done
  for pid in "${group_pids[@]}"; do
    wait "$pid"
  done
  pids=()
  line="run $run:"
  for group in $(seq "$servers"); do
    dir="$run_dir/server$group"
    outcome="$(cat "$dir/outcome" 2>/dev/null || echo none)"
    line+=" $outcome"
    case "$outcome" in
    ok) ;;
    death*) deaths=$((deaths + 1)) ;;
    *) failures=$((failures + 1)) ;;
    esac
  done
  echo "$line ($(qv_load_text))"
  # What went well is not kept; a death or failure is, with its core.
  for group in $(seq "$servers"); do
    dir="$run_dir/server$group"
    [ "$(cat "$dir/outcome" 2>/dev/null)" = ok ] && rm -rf "$dir"
  done
  rmdir "$run_dir" 2>/dev/null
done
[ "$gears" = 1 ] && beside="$loops busy loops and a glxgears a server" || beside="$loops busy loops"
echo "viewsizes_stress.sh: $runs runs of $servers servers on processors $cpus beside $beside:" \
  "$deaths deaths, $failures other failures"
if [ "$deaths" -ne 0 ] || [ "$failures" -ne 0 ]; then
  echo "viewsizes_stress.sh: the outputs and core files are in $work" >&2
  exit 1
fi
rm -rf "$work"
exit 0
