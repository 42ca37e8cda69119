#!/usr/bin/env bash
# Runs benchmark programs briefly and test programs under a HOME that stands
# for the user's own, and fails when any of them changed anything in it:
# every benchmark and test keeps to temporary folders of its own. Each
# argument is a program, then what it runs, separated by '|': benchmarks (a
# program whose name ends in _bench) matching any of them, or the tests
# (any other program) matching the GoogleTest filter given.
set -uo pipefail

work="$(mktemp -d)"
cleanup() { rm -rf "$work"; }
trap cleanup EXIT
export HOME="$work/home"
unset USERPROFILE
# What a user has: a configuration folder with a file of theirs in it.
mkdir -p "$HOME/.config/qvhvx"
echo "the user's own" >"$HOME/.config/qvhvx/logfile.txt"
listing() { (cd "$HOME" && find . -printf '%p %y %s %T@\n' | sort); }
before="$(listing)"

failures=0
for entry in "$@"; do
  program="${entry%%|*}"
  what="${entry#*|}"
  name="$(basename "$program")"
  if [[ "$name" == *_bench ]]; then
    "$program" --benchmark_min_time=0.01 --benchmark_filter="$what" >"$work/$name.out" 2>&1
  else
    "$program" --gtest_filter="$what" >"$work/$name.out" 2>&1
  fi
  status=$?
  if [ "$status" -ne 0 ]; then
    echo "FAILED: $name ended with $status:" >&2
    tail -20 "$work/$name.out" >&2
    failures=$((failures + 1))
  fi
  after="$(listing)"
  if [ "$after" != "$before" ]; then
    echo "FAILED: $name changed the home directory it was given:" >&2
    diff <(echo "$before") <(echo "$after") >&2
    failures=$((failures + 1))
    before="$after"
  fi
done

[ "$failures" -eq 0 ] || exit 1
echo "benchhome: $# programs left the home directory as they found it"
