# Waits that stretch with the machine's load, for scripts to source (bash).
# shellcheck shell=bash
#
# A script waits for an event (a helper's start, a prompt) up to a bound
# chosen on an idle machine; on a busy one every process gets a share of a
# processor and the event comes that many times later. The bound stretches
# as the programs' own bounds do (utils/machineload.h, of which this is a
# port): by the runnable threads a processor of this shell carries, at
# least 1 and at most 6 times (past that the work is stuck rather than
# slow), looked at again whenever the bound seems to have passed, so a load
# that grows while the wait runs (the load average follows the last minute)
# stretches it too.

# The processors of a kernel's list ("0-3,8,10-11") as the words "0 1 2 3 8
# 10 11"; nothing for a text that is no list (as ProcessorsOfList in
# utils/machineload.h, which bounds the numbers below 4096).
qv_processors_of_list() {
  local list="${1%%[[:space:]]*}" part first last cpu out=""
  [[ "$list" =~ ^[0-9]+(-[0-9]+)?(,[0-9]+(-[0-9]+)?)*$ ]] || return 0
  IFS=, read -r -a parts <<<"$list"
  for part in "${parts[@]}"; do
    first="${part%-*}" last="${part#*-}"
    first=$((10#$first)) last=$((10#$last))
    if ((first > last || last >= 4096)); then
      return 0
    fi
    for ((cpu = first; cpu <= last; cpu++)); do
      out+="$cpu "
    done
  done
  echo "${out% }"
}

# The reading the factor is made of, as ReadLoad in utils/machineload.h
# makes it (this is a port of it; scripts/tests/loadwait_test.sh checks that
# the two agree): "CENTI ONLINE ALLOWED RUNNABLE", the load average of the
# last minute in hundredths (-1 unknown), the processors online, those this
# shell may use and the threads runnable now on those (-1: not counted, when
# they are all the processors online). PROC and SYS default to /proc and
# /sys.
qv_load_reading() {
  local proc="${1:-/proc}" sys="${2:-/sys}" one rest centi=-1 online allowed runnable=-1 line stat cpu
  local -a online_list allowed_list
  if read -r one rest 2>/dev/null <"$proc/loadavg" && [[ "$one" =~ ^[0-9]+\.[0-9][0-9]$ ]]; then
    centi=$((10#${one/./}))
  fi
  read -r -a online_list <<<"$(read -r line 2>/dev/null <"$sys/devices/system/cpu/online" && qv_processors_of_list "$line")"
  online=${#online_list[@]}
  if ((online == 0)); then
    online="$(getconf _NPROCESSORS_ONLN 2>/dev/null || echo 1)"
  fi
  line=""
  while read -r one rest; do
    if [ "$one" = "Cpus_allowed_list:" ]; then
      line="$rest"
      break
    fi
  done 2>/dev/null <"$proc/thread-self/status"
  read -r -a allowed_list <<<"$(qv_processors_of_list "$line")"
  allowed=${#allowed_list[@]}
  if ((allowed == 0)); then
    allowed="$(nproc 2>/dev/null || echo "$online")"
  elif ((allowed < online)); then
    local -A is_allowed=()
    for cpu in "${allowed_list[@]}"; do
      is_allowed[$cpu]=1
    done
    runnable=0
    # The stat's fields from the state on, after the command name's last
    # ')': the state first, the processor 37th.
    for stat in "$proc"/[0-9]*/task/[0-9]*/stat; do
      read -r line 2>/dev/null <"$stat" || continue
      line="${line##*) }"
      [[ "$line" == R\ * ]] || continue
      read -r -a fields <<<"$line"
      cpu="${fields[36]:-}"
      [[ "$cpu" =~ ^[0-9]+$ ]] && [ -n "${is_allowed[$cpu]:-}" ] && runnable=$((runnable + 1))
    done
  fi
  echo "$centi $online $allowed $runnable"
}

# The factor of a reading, in hundredths (100 to 600): the larger of the
# machine's (the load average over the processors online) and that of the
# processors this shell may use (the threads runnable on them over their
# number), as LoadFactorOf in utils/machineload.h.
qv_load_factor_of() {
  local centi="$1" online="$2" allowed="$3" runnable="$4" pct=100 own=100
  if ((centi > 0 && online >= 1)); then
    pct=$((centi / online))
  fi
  if ((runnable > 0 && allowed >= 1)); then
    own=$((runnable * 100 / allowed))
  fi
  ((own > pct)) && pct="$own"
  ((pct < 100)) && pct=100
  ((pct > 600)) && pct=600
  echo "$pct"
}

# The machine's factor now, in hundredths (100 to 600). PROC and SYS as
# qv_load_reading takes them.
qv_load_factor_pct() {
  local reading
  read -r -a reading <<<"$(qv_load_reading "$@")"
  qv_load_factor_of "${reading[@]}"
}

# The load, for messages: "load average 29.05 on 8 processors" and, where
# this shell may use fewer, ", 5 threads runnable on the 2 it may use".
qv_load_text() {
  local one rest reading text
  read -r one rest 2>/dev/null </proc/loadavg || one="?"
  read -r -a reading <<<"$(qv_load_reading)"
  text="load average $one on ${reading[1]} processors"
  if ((reading[3] >= 0)); then
    text+=", ${reading[3]} threads runnable on the ${reading[2]} it may use"
  fi
  echo "$text"
}

# qv_wait_until SECONDS COMMAND [ARGUMENTS...]
# Runs COMMAND in this shell every 0.1 s until it succeeds (returns 0 then)
# or SECONDS, stretched by the load, have passed (returns 1). Leaves the
# bound it ended with, in whole seconds, in qv_wait_bound_s.
qv_wait_until() {
  local seconds="$1" start now pct seen
  shift
  start="${EPOCHREALTIME/[.,]/}"
  pct="$(qv_load_factor_pct)"
  while :; do
    qv_wait_bound_s=$(((seconds * pct + 99) / 100))
    if "$@"; then
      return 0
    fi
    now="${EPOCHREALTIME/[.,]/}"
    if ((now - start > seconds * pct * 10000)); then
      seen="$(qv_load_factor_pct)"
      ((seen > pct)) && pct="$seen"
      if ((now - start > seconds * pct * 10000)); then
        qv_wait_bound_s=$(((seconds * pct + 99) / 100))
        return 1
      fi
    fi
    sleep 0.1
  done
}
