#!/usr/bin/env bash
# scripts/shuffle_all.sh on a small CTest project of stand-in test programs:
# each runs in its folder with its environment under a HOME of its own; one
# that outlasts the time-out CTest gives its whole run is ended, with what it
# started, and tabled as failed with the command that repeats it; a program
# CTest does not run whole is bounded by its tests' time-outs added up; a
# failing one is tabled as failed; the script then exits 1.
# Argument: the source root.
set -uo pipefail
root="$1"

work="$(mktemp -d)"
pids="$work/pids"
cleanup() {
  # Whatever a stand-in left running (only when the script under test did
  # not end it) goes with the test.
  if [ -f "$pids" ]; then
    while read -r pid; do
      kill -KILL "$pid" 2>/dev/null || true
    done <"$pids"
  fi
  rm -rf "$work"
}
trap cleanup EXIT
export HOME="$work/home"
mkdir -p "$HOME" "$work/project" "$work/build"
unset DISPLAY

failures=0
fail() {
  echo "FAILED: $*" >&2
  failures=$((failures + 1))
}

# The stand-ins: gtest's closing line, then what each is named for. A hung
# one notes its own pid and that of a child it started, then sleeps.
standin() {
  local name="$1" body="$2"
  cat >"$work/build/$name" <<EOF
#!/usr/bin/env bash
echo "[==========] 3 tests from 1 test suite ran. (1 ms total)"
$body
EOF
  chmod +x "$work/build/$name"
}
standin passing_tests "echo \"home=\$HOME cwd=\$PWD marker=\${QV_MARKER:-} appended=\${QV_APPENDED:-}\"; exit 0"
standin failing_tests "exit 3"
hang="sleep 1000 & echo \$! >>'$pids'; echo \$\$ >>'$pids'; sleep 1000"
standin hung_tests "$hang"
standin unwhole_tests "$hang"

cat >"$work/project/CMakeLists.txt" <<EOF
cmake_minimum_required(VERSION 3.20)
project(standins NONE)
enable_testing()
file(MAKE_DIRECTORY "\${CMAKE_BINARY_DIR}/folder")
add_test(NAME passing.one COMMAND "\${CMAKE_BINARY_DIR}/passing_tests" --gtest_filter=One)
add_test(NAME passing.whole COMMAND "\${CMAKE_BINARY_DIR}/passing_tests" --gtest_shuffle)
set_tests_properties(passing.one passing.whole PROPERTIES WORKING_DIRECTORY "\${CMAKE_BINARY_DIR}/folder"
  ENVIRONMENT QV_MARKER=given ENVIRONMENT_MODIFICATION QV_APPENDED=string_append:-more)
add_test(NAME failing.whole COMMAND "\${CMAKE_BINARY_DIR}/failing_tests" --gtest_shuffle)
add_test(NAME hung.one COMMAND "\${CMAKE_BINARY_DIR}/hung_tests" --gtest_filter=One)
set_tests_properties(hung.one PROPERTIES TIMEOUT 900)
add_test(NAME hung.whole COMMAND "\${CMAKE_BINARY_DIR}/hung_tests" --gtest_shuffle)
set_tests_properties(hung.whole PROPERTIES TIMEOUT 2)
add_test(NAME unwhole.one COMMAND "\${CMAKE_BINARY_DIR}/unwhole_tests" --gtest_filter=One)
add_test(NAME unwhole.two COMMAND "\${CMAKE_BINARY_DIR}/unwhole_tests" --gtest_filter=Two)
set_tests_properties(unwhole.one PROPERTIES TIMEOUT 1)
set_tests_properties(unwhole.two PROPERTIES TIMEOUT 2)
EOF
cmake -S "$work/project" -B "$work/build" -G Ninja >"$work/configure.log" 2>&1 ||
  { cat "$work/configure.log" >&2; exit 1; }

QV_APPENDED=start QV_BUILD_DIR="$work/build" "$root/scripts/shuffle_all.sh" -j 4 -o "$work/out" 11 \
  >"$work/table.txt" 2>&1
status=$?
cat "$work/table.txt"

[ "$status" -eq 1 ] || fail "shuffle_all.sh ended with $status, not 1"
# row PROGRAM PASSED FAILED: the program's row of the table holds both.
row() {
  grep -qE "^$1 +3 +$2 +$3\$" "$work/table.txt" || fail "no row '$1 $2 $3' in the table"
}
row passing_tests "1/1" "-"
row failing_tests "0/1" "11"
row hung_tests "0/1" "11\(timeout\)"
row unwhole_tests "0/1" "11\(timeout\)"
grep -qF "hung_tests seed 11: timed out after 2 s" "$work/table.txt" || fail "the hung run's time-out not named"
grep -qF "unwhole_tests seed 11: timed out after 3 s" "$work/table.txt" ||
  fail "the program not run whole not bounded by its tests' time-outs added up"
grep -qF "failing_tests seed 11: exit code 3" "$work/table.txt" || fail "the failed run's exit code not named"
grep -qE "^  \(cd .*&& env HOME=.* timeout -k 10 2 $work/build/hung_tests --gtest_shuffle --gtest_random_seed=11\)\$" \
  "$work/table.txt" || fail "no command that repeats the hung run"
# The passing run's own folder, environment and HOME.
grep -qF "cwd=$work/build/folder marker=given appended=start-more" "$work/out/passing_tests.11.log" ||
  fail "the passing run's folder or environment: $(cat "$work/out/passing_tests.11.log")"
grep -qF "home=$HOME " "$work/out/passing_tests.11.log" && fail "the passing run used the caller's HOME"
# The hung programs and the children they started are gone. A child whose
# parent the signal ended first is reaped by init, which on a busy machine
# takes a while: until then it is a zombie, which runs no more. Past the
# time-out's own grace (KILL 10 s after TERM) a process still running is a
# failure.
ended() {
  local state
  state="$(awk '{ print $3 }' "/proc/$1/stat" 2>/dev/null)" || return 0
  [ -z "$state" ] || [ "$state" = "Z" ] || [ "$state" = "X" ]
}
while read -r pid; do
  for _ in $(seq 1 100); do
    ended "$pid" && break
    sleep 0.1
  done
  ended "$pid" || fail "process $pid of a hung run still runs"
done <"$pids"
[ "$(grep -c . "$pids")" -eq 4 ] || fail "the hung stand-ins noted $(grep -c . "$pids") pids, not 4"

if [ "$failures" -ne 0 ]; then
  echo "$failures failures" >&2
  exit 1
fi
echo "shuffle_all.sh: all cases passed"
