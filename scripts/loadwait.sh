# Waits that stretch with the machine's load, for scripts to source (bash).
# shellcheck shell=bash
#
# A script waits for an event (a helper's start, a prompt) up to a bound
# chosen on an idle machine; on a busy one every process gets a share of a
# processor and the event comes that many times later. The bound stretches
# as the programs' own bounds do: by the runnable threads per processor of
# the last minute's load average, at least 1 and at most 6 times (past that
# the work is stuck rather than slow), looked at again whenever the bound
# seems to have passed, so a load that grows while the wait runs (the load
# average follows the last minute) stretches it too.

# The machine's factor now, in hundredths (100 to 600).
qv_load_factor_pct() {
  local one rest centi processors pct
  if ! read -r one rest </proc/loadavg 2>/dev/null || [[ ! "$one" =~ ^[0-9]+\.[0-9][0-9]$ ]]; then
    echo 100
    return
  fi
  centi=$((10#${one/./}))
  processors="$(getconf _NPROCESSORS_ONLN 2>/dev/null || echo 1)"
  [ "$processors" -ge 1 ] 2>/dev/null || processors=1
  pct=$((centi / processors))
  ((pct < 100)) && pct=100
  ((pct > 600)) && pct=600
  echo "$pct"
}

# The load average of the last minute and the processors, for messages:
# "load average 29.05 on 8 processors".
qv_load_text() {
  local one rest
  read -r one rest </proc/loadavg 2>/dev/null || one="?"
  echo "load average $one on $(getconf _NPROCESSORS_ONLN 2>/dev/null || echo '?') processors"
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
