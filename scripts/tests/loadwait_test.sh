#!/usr/bin/env bash
# scripts/loadwait.sh's load reading and factor against utils/machineload.h's,
# of which the script is a port: on machines of the test's own (a /proc and
# /sys in a temporary folder, one per case) both read the same load average,
# processors and runnable threads and give the same factor; on this machine
# both read the same load average and processors.
# Usage: loadwait_test.sh SOURCE_DIR PROBE (utils-testprobe, which prints the
# C++ reading: "loadreading <proc> <sys>")
set -uo pipefail

root="${1:?usage: loadwait_test.sh SOURCE_DIR PROBE}"
probe="${2:?usage: loadwait_test.sh SOURCE_DIR PROBE}"
# shellcheck source=../loadwait.sh
source "$root/scripts/loadwait.sh"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
failed=0

# A thread's stat line in machine M: pid, tid, command name, state,
# processor (fields 4 to 38 are their own numbers).
thread() {
  local m="$1" pid="$2" tid="$3" name="$4" state="$5" cpu="$6" fields="" i
  for ((i = 4; i <= 38; i++)); do
    fields+=" $i"
  done
  mkdir -p "$m/proc/$pid/task/$tid"
  echo "$tid ($name) $state$fields $cpu 0 0 0 0 0 0 0 0 0 0 0 0 0" >"$m/proc/$pid/task/$tid/stat"
}

# name | loadavg's first field | processors online | allowed | expected
# reading and factor ("centi online allowed runnable pct"). Every machine has
# the same threads: runnable on 0, 2, 3 (twice, one of a name with blanks
# and parentheses) and 5; sleeping on 2.
kCases=(
  "a busy host, two of its processors|12.34|0-7|2-3|1234 8 2 3 154"
  "the whole machine|12.34|0-7|0-7|1234 8 8 -1 154"
  "a quiet host, its processors crowded|1.00|0-7|3|100 8 1 2 200"
  "a host past the most|99.99|0-7|5|9999 8 1 1 600"
  "an idle machine|0.10|0-3|0-1|10 4 2 1 100"
  "online by a list with a gap|3.00|0,2-3|0|300 3 1 1 100"
  "no load average|x|0-7|2-3|-1 8 2 3 150"
)
case_number=0
for case in "${kCases[@]}"; do
  IFS='|' read -r name load online allowed expected <<<"$case"
  case_number=$((case_number + 1))
  m="$work/machine$case_number"
  mkdir -p "$m/proc/thread-self" "$m/sys/devices/system/cpu"
  echo "$load 5.00 1.00 3/400 999" >"$m/proc/loadavg"
  echo "$online" >"$m/sys/devices/system/cpu/online"
  printf 'Name:\tx\nCpus_allowed:\tff\nCpus_allowed_list:\t%s\nState:\tR\n' "$allowed" >"$m/proc/thread-self/status"
  thread "$m" 10 10 busy R 0
  thread "$m" 10 11 "busy (loop) 2" R 3
  thread "$m" 10 12 sleeper S 2
  thread "$m" 20 20 other R 5
  thread "$m" 20 21 ") R 1 2" R 3
  thread "$m" 30 30 third R 2
  script_reading="$(qv_load_reading "$m/proc" "$m/sys")"
  read -r -a parts <<<"$script_reading"
  script="$script_reading $(qv_load_factor_of "${parts[@]}")"
  program="$("$probe" loadreading "$m/proc" "$m/sys")"
  if [ "$script" != "$expected" ] || [ "$program" != "$expected" ]; then
    echo "FAIL $name: expected '$expected', the script read '$script', the program '$program'"
    failed=1
  else
    echo "ok   $name: $expected"
  fi
done

# This machine: the load average and the processors agree (the runnable
# threads are read at different moments), under a taskset of one processor
# too, where the threads are counted.
for narrow in "" 0; do
  if [ -n "$narrow" ]; then
    prefix=(taskset -c "$narrow")
  else
    prefix=()
  fi
  read -r -a script <<<"$("${prefix[@]}" bash -c 'source "$1"; qv_load_reading' _ "$root/scripts/loadwait.sh")"
  read -r -a program <<<"$("${prefix[@]}" "$probe" loadreading /proc /sys)"
  # The load average may change between the two readings: within 0.5.
  if ((script[0] - program[0] > 50 || program[0] - script[0] > 50)) || [ "${script[*]:1:2}" != "${program[*]:1:2}" ] ||
    { ((script[3] < 0)) && ((program[3] >= 0)); } || { ((script[3] >= 0)) && ((program[3] < 0)); }; then
    echo "FAIL this machine${narrow:+ on processor $narrow}: the script read '${script[*]}', the program '${program[*]}'"
    failed=1
  else
    echo "ok   this machine${narrow:+ on processor $narrow}: '${script[*]}' and '${program[*]}'"
  fi
done
exit "$failed"
