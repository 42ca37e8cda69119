#!/usr/bin/env bash
# Installs what is missing, builds and runs every test with CTest.
# Extra arguments go to ctest (for example -L gl, -LE gl, -R logging).
# The build shows its progress; QV_QUIET=1 keeps the install and build output
# short (see build.sh).
#
# Sanitizer builds, each in a build directory of its own:
#   scripts/test.sh --asan [ctest arguments]   AddressSanitizer + UndefinedBehaviorSanitizer (build-asan/)
#   scripts/test.sh --tsan [ctest arguments]   ThreadSanitizer (build-tsan/)
# For example `scripts/test.sh --tsan -R 'Concurrent|Thread|Race'`.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${QV_BUILD_DIR:-$root/build}"
configure=()

case "${1:-}" in
--asan)
  shift
  build="${QV_BUILD_DIR:-$root/build-asan}"
  configure=(-DQV_SANITIZE=ON -DQV_BUILD_BENCHMARKS=OFF)
  export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
  export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
  ;;
--tsan)
  shift
  build="${QV_BUILD_DIR:-$root/build-tsan}"
  configure=(-DCMAKE_CXX_FLAGS=-fsanitize=thread -DCMAKE_C_FLAGS=-fsanitize=thread
             -DCMAKE_EXE_LINKER_FLAGS=-fsanitize=thread -DCMAKE_SHARED_LINKER_FLAGS=-fsanitize=thread
             -DQV_BUILD_BENCHMARKS=OFF)
  export TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}"
  ;;
esac

"$root/scripts/install-deps.sh"
QV_BUILD_DIR="$build" QV_BUILD_TARGETS="" "$root/scripts/build.sh" "${configure[@]}"
cd "$build"
status=0
ctest --output-on-failure -j "${QV_TEST_JOBS:-$(nproc)}" "$@" || status=$?
# Each failed test's telling lines again, last: a long run's log is often read
# from its end. A failed whole run (its tests in a shuffled order) is named
# with its seed and the command that repeats that order.
if [ "$status" -ne 0 ] && [ -f Testing/Temporary/LastTest.log ]; then
  echo "Why each failed test failed (its whole output is above):"
  awk '
    function report() {
      if (name == "" || !failed) return
      print "- " name
      if (seed != "") print "    shuffled with seed " seed ", repeated by: " program " --gtest_shuffle --gtest_random_seed=" seed
      if (count > 0) printf "%s", lines
      else if (last == 0) print "    (no output)"
      else for (i = (last > 3 ? last - 2 : 1); i <= last; ++i) print "    " tail[i]
    }
    /^[0-9]+\/[0-9]+ Testing: / { report(); name = $0; sub(/^[0-9]+\/[0-9]+ Testing: /, "", name)
                                  lines = ""; count = 0; grab = 0; last = 0; failed = 0; inside = 0
                                  seed = ""; program = ""; next }
    # The program is the word before the shuffle option (a GL run names
    # its display launcher first).
    /^Command: / && !inside {
      n = split($0, words, "\" \"")
      for (i = 2; i <= n; ++i) if (words[i] == "--gtest_shuffle") program = words[i - 1]
      sub(/^Command: "/, "", program)
      next
    }
    inside && /^Note: Randomizing tests.* orders with a seed of [0-9]+/ {
      seed = $0; sub(/.* seed of /, "", seed); sub(/[^0-9].*/, "", seed)
    }
    /^Output:$/ { inside = 1; getline; next }
    /^<end of output>$/ { inside = 0; next }
    /^Test Failed\.$/ { failed = 1; next }
    inside {
      tail[++last] = substr($0, 1, 240)
      # A failure line and the few lines after it (the values compared and
      # the test'"'"'s own message), and any sanitizer summary or exception.
      if ($0 ~ /: Failure$/) grab = 12
      if (count < 40 && (grab > 0 || $0 ~ /^FAILED: |SUMMARY: [A-Za-z]+Sanitizer|exception/)) {
        lines = lines "    " substr($0, 1, 240) "\n"; ++count
      }
      if (grab > 0) --grab
    }
    END { report() }
  ' Testing/Temporary/LastTest.log
fi
exit "$status"
