# qv_add_test(<target> SOURCES <file>... [LIBS <lib>...] [LABELS <label>...]
#             [GL] [TIMEOUT <seconds>] [WHOLE_TIMEOUT <seconds> | NOT_WHOLE])
# TIMEOUT bounds each test (default 300 s).
#
# One GoogleTest executable per component, registered with CTest test by test,
# and once more whole: "<target>.whole" (label "whole") runs all its tests in
# one process in a shuffled order, so a test that leans on what an earlier
# one left behind (or that leaves process-wide state changed) fails there.
# WHOLE_TIMEOUT bounds that run (default 600 s); NOT_WHOLE leaves it out, for
# a program whose tests keep their state in processes of their own and whose
# whole run would be the suite's longest by far.
# GL marks tests that need a display: they require the CTest fixture "xvfb",
# which starts one Xvfb for all of them, run through a launcher that points
# DISPLAY at it, and carry the label "gl" so they can be run or skipped as a
# group (ctest -L gl, ctest -LE gl). Run by hand, a GL test executable uses
# whatever DISPLAY the shell has. "<target>.nodisplay" runs a GL program
# without one: each test that needs a context must fail, none crash.
include(GoogleTest)

# The first X display number the GL test fixture tries; it moves on to the next
# free one when that is taken.
set(QV_XVFB_DISPLAY 87 CACHE STRING "First X display number the GL test fixture tries")
# The Vulkan driver that tests of the Vulkan back-end pin (Mesa's lavapipe).
set(QV_LAVAPIPE_ICD "/usr/share/vulkan/icd.d/lvp_icd.x86_64.json" CACHE FILEPATH "Vulkan ICD file the Vulkan tests use")
set(QV_XVFB_SCRIPT "${CMAKE_CURRENT_LIST_DIR}/xvfb/xvfb-fixture.sh")
set(QV_XVFB_STATE_DIR "${CMAKE_BINARY_DIR}/xvfb")
set(QV_XVFB_LAUNCHER "${QV_XVFB_STATE_DIR}/run-on-xvfb.sh")
set(QV_GL_NODISPLAY_SCRIPT "${CMAKE_CURRENT_LIST_DIR}/gltests/nodisplay.cmake")

# The seed of the whole runs' shuffled order. 0 takes a new one each run (from
# the clock): every run tries another order, and the run's output names the
# seed ("Randomizing tests' orders with a seed of N"), which repeats that order
# given here or to the program (--gtest_shuffle --gtest_random_seed=N).
set(QV_WHOLE_TEST_SEED 0 CACHE STRING "Seed of the shuffled order of the whole test-program runs (0: a new one each run)")

# Sanitizer builds: every test, and every process it starts (they inherit
# its environment), reads the project's suppressions of reports that lie in
# code not ours: libzmq's hand-over of messages between threads
# (ThreadSanitizer) and what the GL and Vulkan drivers keep until exit
# (LeakSanitizer). Appended, so options given in the environment stay.
set(QV_SANITIZER_SUPPRESSIONS_DIR "${CMAKE_CURRENT_LIST_DIR}/../scripts/sanitizers")
cmake_path(NORMAL_PATH QV_SANITIZER_SUPPRESSIONS_DIR)
set(QV_SANITIZER_TEST_ENVIRONMENT "")
if(CMAKE_CXX_FLAGS MATCHES "-fsanitize=[a-z,]*thread")
  list(APPEND QV_SANITIZER_TEST_ENVIRONMENT
    "TSAN_OPTIONS=string_append::suppressions=${QV_SANITIZER_SUPPRESSIONS_DIR}/tsan.supp")
endif()
if(QV_SANITIZE OR CMAKE_CXX_FLAGS MATCHES "-fsanitize=[a-z,]*(address|leak)")
  list(APPEND QV_SANITIZER_TEST_ENVIRONMENT
    "LSAN_OPTIONS=string_append::suppressions=${QV_SANITIZER_SUPPRESSIONS_DIR}/lsan.supp")
endif()

# A shuffled run of a test program names the command that repeats its order
# (see the source); linked into every test program.
if(QV_BUILD_TESTS)
  add_library(qvshuffledorder OBJECT "${CMAKE_CURRENT_LIST_DIR}/testmain/shuffledorder.cpp")
  target_link_libraries(qvshuffledorder PRIVATE GTest::gtest)
endif()

# A GL test program holds a connection to its display from its first test to
# its end, so that an X server that resets when its last client leaves never
# does so mid-run (see the source); linked into every GL test program.
if(QV_BUILD_TESTS)
  find_package(X11 REQUIRED)
  add_library(qvdisplayhold OBJECT "${CMAKE_CURRENT_LIST_DIR}/testmain/displayhold.cpp")
  target_link_libraries(qvdisplayhold PRIVATE GTest::gtest X11::X11)
endif()

# Sanitizer builds: a report in any child process of a test fails the test
# (see the source); linked into every test program.
if(QV_BUILD_TESTS AND QV_SANITIZER_TEST_ENVIRONMENT)
  add_library(qvchildsanitizerreports OBJECT "${CMAKE_CURRENT_LIST_DIR}/sanitizers/childsanitizerreports.cpp")
  target_link_libraries(qvchildsanitizerreports PRIVATE GTest::gtest)
endif()

# Sanitizer builds run several times slower (ThreadSanitizer most, and most
# of all where Mesa's software renderer runs under its interceptors): their
# tests get this many times the time-out a test states.
set(QV_TEST_TIMEOUT_FACTOR 1)
if(CMAKE_CXX_FLAGS MATCHES "-fsanitize=[a-z,]*thread")
  set(QV_TEST_TIMEOUT_FACTOR 5)
elseif(QV_SANITIZE OR CMAKE_CXX_FLAGS MATCHES "-fsanitize=[a-z,]*(address|leak)")
  set(QV_TEST_TIMEOUT_FACTOR 3)
endif()
# The same factor scales the waits inside the tests: test programs have it
# from the compiler (utilstestsupport/testwaits.h), scripts from the
# environment that qv_use_sanitizer_environment gives them. (A discovered
# test takes one environment entry only: gtest_discover_tests flattens its
# properties, so a second entry would be lost.)
set(QV_SCRIPT_TEST_ENVIRONMENT ${QV_SANITIZER_TEST_ENVIRONMENT})
if(NOT QV_TEST_TIMEOUT_FACTOR EQUAL 1)
  list(APPEND QV_SCRIPT_TEST_ENVIRONMENT "QV_TEST_WAIT_FACTOR=set:${QV_TEST_TIMEOUT_FACTOR}")
endif()

# The sanitizer environment and time-out on tests added by add_test:
# qv_use_sanitizer_environment(<test>... [TIMEOUT <seconds>]).
function(qv_use_sanitizer_environment)
  cmake_parse_arguments(ARG "" "TIMEOUT" "" ${ARGN})
  if(QV_SCRIPT_TEST_ENVIRONMENT)
    set_tests_properties(${ARG_UNPARSED_ARGUMENTS} PROPERTIES ENVIRONMENT_MODIFICATION "${QV_SCRIPT_TEST_ENVIRONMENT}")
  endif()
  if(ARG_TIMEOUT)
    math(EXPR timeout "${ARG_TIMEOUT} * ${QV_TEST_TIMEOUT_FACTOR}")
    set_tests_properties(${ARG_UNPARSED_ARGUMENTS} PROPERTIES TIMEOUT ${timeout})
  endif()
endfunction()

# The fixture's setup and cleanup tests, made once with the first GL test.
function(qv_add_xvfb_fixture)
  get_property(done GLOBAL PROPERTY QV_XVFB_FIXTURE_ADDED)
  if(done)
    return()
  endif()
  set_property(GLOBAL PROPERTY QV_XVFB_FIXTURE_ADDED TRUE)
  find_program(QV_XVFB_EXECUTABLE Xvfb REQUIRED)
  file(MAKE_DIRECTORY "${QV_XVFB_STATE_DIR}")
  file(CONFIGURE OUTPUT "${QV_XVFB_LAUNCHER}" CONTENT
"#!/bin/sh
# Runs a GL test on the fixture's X server. Generated by CMake.
exec \"${QV_XVFB_SCRIPT}\" exec \"${QV_XVFB_STATE_DIR}\" \"$@\"
")
  file(CHMOD "${QV_XVFB_LAUNCHER}" PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  add_test(NAME xvfb.start COMMAND "${QV_XVFB_SCRIPT}" start "${QV_XVFB_STATE_DIR}" "${QV_XVFB_DISPLAY}")
  # Its wait for the server stretches with the load up to six times 30 s.
  set_tests_properties(xvfb.start PROPERTIES FIXTURES_SETUP xvfb LABELS gl TIMEOUT 300)
  add_test(NAME xvfb.stop COMMAND "${QV_XVFB_SCRIPT}" stop "${QV_XVFB_STATE_DIR}")
  set_tests_properties(xvfb.stop PROPERTIES FIXTURES_CLEANUP xvfb LABELS gl TIMEOUT 60)
endfunction()

function(qv_add_test target)
  if(NOT QV_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "GL;NOT_WHOLE" "TIMEOUT;WHOLE_TIMEOUT" "SOURCES;LIBS;LABELS;ENVIRONMENT" ${ARGN})
  add_executable(${target} ${ARG_SOURCES})
  qv_use_unity_build(${target})
  if(ARG_GL)
    qv_add_xvfb_fixture()
    # gtest_discover_tests runs the executable (listing and each test) through
    # the target's emulator, whether cross-compiling or not.
    set_target_properties(${target} PROPERTIES CROSSCOMPILING_EMULATOR "${QV_XVFB_LAUNCHER}")
  endif()
  target_link_libraries(${target} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads
    qvshuffledorder)
  if(TARGET qvchildsanitizerreports)
    target_link_libraries(${target} PRIVATE qvchildsanitizerreports)
  endif()
  if(ARG_GL)
    target_link_libraries(${target} PRIVATE qvdisplayhold X11::X11)
  endif()
  # A test's time-out ends a test that hangs. The heaviest tests (a room at
  # its size bounds, trackers polled while they come and go) take half a
  # minute beside a busy machine's other work and several times that with
  # ctest -j at twice the processors on a machine others load too: the
  # default leaves them that room.
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  math(EXPR ARG_TIMEOUT "${ARG_TIMEOUT} * ${QV_TEST_TIMEOUT_FACTOR}")
  if(NOT ARG_WHOLE_TIMEOUT)
    set(ARG_WHOLE_TIMEOUT 600)
  endif()
  math(EXPR ARG_WHOLE_TIMEOUT "${ARG_WHOLE_TIMEOUT} * ${QV_TEST_TIMEOUT_FACTOR}")
  # What the single tests and the whole run share.
  set(labels ${ARG_LABELS})
  set(common "")
  set(launcher "")
  if(ARG_GL)
    list(APPEND labels gl)
    list(APPEND common FIXTURES_REQUIRED xvfb)
    set(launcher "${QV_XVFB_LAUNCHER}")
  endif()
  if(ARG_ENVIRONMENT)
    list(APPEND common ENVIRONMENT "${ARG_ENVIRONMENT}")
  endif()
  if(QV_SANITIZER_TEST_ENVIRONMENT)
    list(APPEND common ENVIRONMENT_MODIFICATION "${QV_SANITIZER_TEST_ENVIRONMENT}")
  endif()
  set(props TIMEOUT ${ARG_TIMEOUT} ${common})
  if(labels)
    list(APPEND props LABELS "${labels}")
  endif()
  gtest_discover_tests(${target}
    DISCOVERY_TIMEOUT 60
    PROPERTIES ${props})

  # A GL program without a display fails each test that needs a context and
  # runs to its end: no set-up carries on without its context. (Not the
  # programs that are not run whole: their tests start processes that draw.)
  if(ARG_GL AND NOT ARG_NOT_WHOLE)
    add_test(NAME ${target}.nodisplay
      COMMAND "${CMAKE_COMMAND}" -DPROGRAM=$<TARGET_FILE:${target}> -P "${QV_GL_NODISPLAY_SCRIPT}")
    set(nodisplay_labels ${ARG_LABELS} gl)
    set_tests_properties(${target}.nodisplay PROPERTIES TIMEOUT ${ARG_WHOLE_TIMEOUT} LABELS "${nodisplay_labels}")
    if(ARG_ENVIRONMENT)
      set_tests_properties(${target}.nodisplay PROPERTIES ENVIRONMENT "${ARG_ENVIRONMENT}")
    endif()
    if(QV_SANITIZER_TEST_ENVIRONMENT)
      set_tests_properties(${target}.nodisplay PROPERTIES ENVIRONMENT_MODIFICATION "${QV_SANITIZER_TEST_ENVIRONMENT}")
    endif()
  endif()

  # The whole program in one process, shuffled.
  if(ARG_NOT_WHOLE)
    return()
  endif()
  add_test(NAME ${target}.whole
    COMMAND ${launcher} $<TARGET_FILE:${target}> --gtest_shuffle --gtest_random_seed=${QV_WHOLE_TEST_SEED})
  list(APPEND labels whole)
  set_tests_properties(${target}.whole PROPERTIES TIMEOUT ${ARG_WHOLE_TIMEOUT} LABELS "${labels}" ${common})
endfunction()
