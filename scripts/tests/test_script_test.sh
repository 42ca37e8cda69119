#!/usr/bin/env bash
# scripts/test.sh around stand-ins of cmake and ctest on the PATH: it builds
# everything whatever QV_BUILD_TARGETS says, and its closing summary names
# each failed whole run's seed with the command that repeats its order.
# Argument: the source root.
set -uo pipefail
root="$1"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
export HOME="$work/home"
mkdir -p "$HOME" "$work/bin"

failures=0
fail() {
  echo "FAILED: $*" >&2
  failures=$((failures + 1))
}

cat >"$work/bin/cmake" <<STUB
#!/bin/sh
echo "\$*" >>"$work/cmake.log"
STUB
# The ctest stand-in leaves a log as ctest does: a whole run that failed (on
# the display launcher), one that passed and a single test that failed.
cat >"$work/bin/ctest" <<'STUB'
#!/bin/sh
mkdir -p Testing/Temporary
cat >Testing/Temporary/LastTest.log <<'LOG'
Start testing: Dec 16 22:43 UTC
----------------------------------------------------------
1/3 Testing: scene_gl_tests.whole
1/3 Test: scene_gl_tests.whole
Command: "/b/xvfb/run-on-xvfb.sh" "/b/scene/scene_gl_tests" "--gtest_shuffle" "--gtest_random_seed=0"
Directory: /b/scene
"scene_gl_tests.whole" start time: Dec 16 22:43 UTC
Output:
----------------------------------------------------------
Running main() from ./googletest/src/gtest_main.cc
Note: Randomizing tests' orders with a seed of 4242 .
[ RUN      ] Scene.Draws
/s/scene_gl_test.cpp:10: Failure
Expected equality
[  FAILED  ] Scene.Draws (1 ms)
<end of output>
Test time =   1.00 sec
----------------------------------------------------------
Test Failed.
"scene_gl_tests.whole" end time: Dec 16 22:43 UTC
"scene_gl_tests.whole" time elapsed: 00:00:01
----------------------------------------------------------

2/3 Testing: utils_tests.whole
2/3 Test: utils_tests.whole
Command: "/b/utils/utils_tests" "--gtest_shuffle" "--gtest_random_seed=0"
Directory: /b/utils
"utils_tests.whole" start time: Dec 16 22:43 UTC
Output:
----------------------------------------------------------
Note: Randomizing tests' orders with a seed of 777 .
[  PASSED  ] 1 test.
<end of output>
Test time =   1.00 sec
----------------------------------------------------------
Test Passed.
----------------------------------------------------------

3/3 Testing: Scene.Draws
3/3 Test: Scene.Draws
Command: "/b/scene/scene_gl_tests" "--gtest_filter=Scene.Draws"
Directory: /b/scene
Output:
----------------------------------------------------------
/s/scene_gl_test.cpp:10: Failure
<end of output>
Test time =   1.00 sec
----------------------------------------------------------
Test Failed.
----------------------------------------------------------
LOG
exit 8
STUB
chmod +x "$work/bin/cmake" "$work/bin/ctest"

PATH="$work/bin:$PATH" QV_BUILD_DIR="$work/build" QV_QUIET=1 QV_BUILD_TARGETS=DorvaleServer \
  "$root/scripts/test.sh" >"$work/test.out" 2>&1
status=$?
[ "$status" -eq 8 ] || fail "test.sh ended with $status, not ctest's 8: $(cat "$work/test.out")"
grep -qF -- "--build" "$work/cmake.log" || fail "test.sh built nothing: $(cat "$work/cmake.log")"
! grep -qF -- "--target" "$work/cmake.log" || fail "test.sh builds only $(grep -F -- --build "$work/cmake.log")"

summary="$(sed -n '/^Why each failed test failed/,$p' "$work/test.out")"
seed_line="    shuffled with seed 4242, repeated by: /b/scene/scene_gl_tests --gtest_shuffle --gtest_random_seed=4242"
grep -qxF -- "$seed_line" <<<"$summary" || fail "no seed line for the failed whole run: $summary"
[ "$(grep -c 'shuffled with seed' <<<"$summary")" -eq 1 ] || fail "seeds named for other runs: $summary"
grep -qxF -- "- Scene.Draws" <<<"$summary" || fail "the failed single test is not named: $summary"

[ "$failures" -eq 0 ] || exit 1
echo "test.sh: all checks passed"
