#!/usr/bin/env bash
# install-deps.sh against stand-ins of dpkg-query, apt-get and sudo on the
# PATH (nothing is installed): with everything installed it neither waits nor
# calls apt, even while another install holds the lock; while the lock is
# held it waits, then installs with apt's own lock wait, or installs nothing
# when the other install brought everything.
# Usage: installdeps_test.sh SCRIPT (the path of install-deps.sh)
set -uo pipefail

script="${1:?usage: installdeps_test.sh SCRIPT}"
work="$(mktemp -d)"
cleanup() {
  if [ -n "${run_pid:-}" ]; then kill "$run_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/bin"
# Every package reads as installed once $work/installed exists.
cat >"$work/bin/dpkg-query" <<EOF2
#!/bin/sh
[ -e "$work/installed" ] && printf 'install ok installed'
EOF2
# apt-get notes its arguments; an install installs everything.
cat >"$work/bin/apt-get" <<EOF2
#!/bin/sh
echo "\$*" >>"$work/apt.log"
case " \$* " in *" install "*) : >"$work/installed" ;; esac
EOF2
cat >"$work/bin/sudo" <<'EOF2'
#!/bin/sh
exec "$@"
EOF2
chmod +x "$work/bin/"*
export PATH="$work/bin:$PATH" QV_INSTALL_LOCK="$work/lock" QV_QUIET=1

failures=0
fail() {
  echo "FAILED: $*" >&2
  failures=$((failures + 1))
}
# Waits (at most 60 s) until FILE holds TEXT.
wait_for_text() {
  local deadline=$((SECONDS + 60))
  until grep -qF -- "$2" "$1" 2>/dev/null; do
    [ "$SECONDS" -lt "$deadline" ] || return 1
    sleep 0.05
  done
}
# Another install holds the lock until release_lock.
hold_lock() {
  : >"$QV_INSTALL_LOCK"
  exec 8<"$QV_INSTALL_LOCK"
  flock 8
}
release_lock() { exec 8<&-; }

# 1. Everything installed: no lock is needed, so a held one holds up nothing.
: >"$work/installed"
hold_lock
timeout 60 "$script" >"$work/out1" 2>&1
status=$?
release_lock
[ "$status" -eq 0 ] || fail "with everything installed the script ended with $status: $(cat "$work/out1")"
[ ! -s "$work/out1" ] || fail "with everything installed the script said: $(cat "$work/out1")"
[ ! -e "$work/apt.log" ] || fail "with everything installed apt ran: $(cat "$work/apt.log")"

# 2. Missing packages while another install runs: the script waits for it,
# then installs, apt waiting for its own lock too.
rm -f "$work/installed"
hold_lock
"$script" >"$work/out2" 2>&1 8<&- &
run_pid=$!
wait_for_text "$work/out2" "install-deps: waiting for another install to finish" ||
  fail "no wait for the held lock: $(cat "$work/out2")"
[ ! -e "$work/apt.log" ] || fail "apt ran while the lock was held: $(cat "$work/apt.log")"
release_lock
wait "$run_pid"
status=$?
run_pid=""
[ "$status" -eq 0 ] || fail "the waiting install ended with $status: $(cat "$work/out2")"
grep -q -- "-o DPkg::Lock::Timeout=600 update" "$work/apt.log" || fail "update without apt's lock wait: $(cat "$work/apt.log")"
grep -q -- "-o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends build-essential" "$work/apt.log" ||
  fail "install without apt's lock wait: $(cat "$work/apt.log")"

# 3. The other install brought everything while this one waited: nothing
# more is installed.
rm -f "$work/installed" "$work/apt.log"
hold_lock
"$script" >"$work/out3" 2>&1 8<&- &
run_pid=$!
wait_for_text "$work/out3" "install-deps: waiting for another install to finish" ||
  fail "no wait for the held lock: $(cat "$work/out3")"
: >"$work/installed"
release_lock
wait "$run_pid"
status=$?
run_pid=""
[ "$status" -eq 0 ] || fail "the second install ended with $status: $(cat "$work/out3")"
[ ! -e "$work/apt.log" ] || fail "apt ran after the other install brought everything: $(cat "$work/apt.log")"
grep -qF "installing" "$work/out3" && fail "the second install installed: $(cat "$work/out3")"

if [ "$failures" -ne 0 ]; then
  echo "$failures failure(s)" >&2
  exit 1
fi
echo "install-deps waits for the lock only when it installs"
