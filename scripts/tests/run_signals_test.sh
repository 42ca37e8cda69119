#!/usr/bin/env bash
# scripts/run.sh under repeated interrupts: two and three Ctrl-C at varied
# gaps (during the start, while the server runs, during the clean-up after
# it), a TERM to run.sh alone and a SIGKILL of run.sh. Afterwards no process
# run.sh started (hub, Xvfb, server) may be left and the registry of the
# test's own HOME must hold no hub.
# Arguments: the source root and the build directory.
set -uo pipefail
root="$1"
build="$2"

work="$(mktemp -d)"
run_pid=""
cleanup() {
  if [ -n "$run_pid" ]; then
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
registry="$build/tools/hvxregistry/hvxregistry"
# Sanitizer builds run several times slower: their waits are that much
# longer; on a busy machine they stretch with the load too (qv_wait_until).
wait_factor="${QV_TEST_WAIT_FACTOR:-1}"
source "$root/scripts/loadwait.sh"

failures=0
fail() {
  echo "FAILED: $*" >&2
  failures=$((failures + 1))
}

# True while the process runs (a zombie has ended).
alive() {
  local state
  state="$(awk '{ print $3 }' "/proc/$1/stat" 2>/dev/null)" || return 1
  [ -n "$state" ] && [ "$state" != "Z" ]
}

# Waits (at most $2 tenths of a second, times the factor, stretched by the
# load) for the command in $1 to succeed.
wait_for() {
  qv_wait_until $((($2 * wait_factor + 9) / 10)) eval "$1"
}

# run_case LABEL WHEN SIGNAL TARGET [SERVER ARGUMENTS...] -- GAPS...
#   WHEN: "start" once the hub is registered (the server is still starting),
#         "prompt" once the server reads commands.
#   SIGNAL, TARGET: INT to the process group (a terminal's Ctrl-C), TERM to
#         run.sh alone, or KILL to run.sh alone; then one more of the same
#         after each gap (seconds).
run_case() {
  local label="$1" when="$2" signal="$3" target="$4"
  shift 4
  local arguments=()
  while [ "$#" -gt 0 ] && [ "$1" != "--" ]; do
    arguments+=("$1")
    shift
  done
  shift
  local gaps=("$@")
  local out="$work/$label.out"
  rm -f "$work/input"
  mkfifo "$work/input"
  exec 7<>"$work/input"
  # A process group of its own, as a terminal starts a command, with SIGINT
  # at its default (a script's background command would ignore it).
  setsid env --default-signal=INT,QUIT "$root/scripts/run.sh" "${arguments[@]}" <"$work/input" >"$out" 2>&1 &
  run_pid=$!
  local hub_name="hvx-standin.$run_pid"
  if [ "$when" = "start" ]; then
    wait_for '"$registry" list 2>/dev/null | grep -F "$hub_name" >/dev/null || ! alive "$run_pid"' 600 ||
      fail "$label: the hub never registered: $(cat "$out")"
  else
    wait_for 'grep -qF "Enter Command" "$out" || ! alive "$run_pid"' 600 ||
      fail "$label: no prompt: $(cat "$out")"
  fi
  # Everything run.sh started so far; the server too once it runs.
  local started=" $(pgrep -P "$run_pid" | tr '\n' ' ')"
  send() {
    if [ "$target" = "group" ]; then
      kill "-$signal" -- "-$run_pid" 2>/dev/null || true
    else
      kill "-$signal" "$run_pid" 2>/dev/null || true
    fi
  }
  send
  # The gaps are the stimulus, not waits for a result.
  for gap in "${gaps[@]}"; do
    sleep "$gap"
    started+=" $(pgrep -P "$run_pid" 2>/dev/null | tr '\n' ' ')"
    send
  done
  wait_for '! alive "$run_pid"' 600 || fail "$label: run.sh still runs: $(cat "$out")"
  wait "$run_pid" 2>/dev/null
  exec 7>&-
  run_pid=""
  [ -n "${started// /}" ] || fail "$label: run.sh had started nothing"
  local pid left=""
  for pid in $started; do
    if ! wait_for '! alive "$pid"' 200; then
      left+=" $pid ($(cat "/proc/$pid/comm" 2>/dev/null))"
    fi
  done
  [ -z "$left" ] || fail "$label: left running:$left"
  local hubs
  hubs="$("$registry" list 2>/dev/null | cut -f1)"
  [ -z "$hubs" ] || fail "$label: hubs still registered: $hubs"
  # Whatever is left would spoil the next case.
  for pid in $left; do
    [[ "$pid" =~ ^[0-9]+$ ]] && kill -KILL "$pid" 2>/dev/null
  done
}

# Ctrl-C twice and three times: the later ones while the server shuts down
# or while run.sh stops the X server and the hub.
run_case twice-0.3s prompt INT group -- 0.3
run_case twice-1.5s prompt INT group -- 1.5
run_case thrice prompt INT group -- 0.6 0.8
run_case thrice-no-graphics prompt INT group -g -- 0.3 1.2
# During the start: while run.sh waits for the X server or the server starts.
run_case start-twice start INT group -- 0.5
run_case start-thrice-no-graphics start INT group -g -- 0.05 1.0
# A TERM to run.sh alone reaches the server through it.
run_case term-alone prompt TERM self --
# run.sh ended at once: what it started goes with it.
run_case killed prompt KILL self --
run_case killed-at-start start KILL self -g --

[ "$failures" -eq 0 ] || exit 1
echo "run.sh under signals: all checks passed"
