# qv_add_test(<target> SOURCES <file>... [LIBS <lib>...] [LABELS <label>...]
#             [GL] [TIMEOUT <seconds>])
#
# One GoogleTest executable per component, registered with CTest test by test.
# GL marks tests that need a display: they run under the Xvfb fixture and carry
# the label "gl" so they can be run or skipped as a group.
include(GoogleTest)

function(qv_add_test target)
  if(NOT QV_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "GL" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${target} ${ARG_SOURCES})
  target_link_libraries(${target} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  set(labels ${ARG_LABELS})
  set(props TIMEOUT ${ARG_TIMEOUT})
  if(ARG_GL)
    list(APPEND labels gl)
    list(APPEND props FIXTURES_REQUIRED xvfb ENVIRONMENT "DISPLAY=:${QV_XVFB_DISPLAY}")
  endif()
  if(labels)
    list(APPEND props LABELS "${labels}")
  endif()
  gtest_discover_tests(${target}
    DISCOVERY_TIMEOUT 60
    PROPERTIES ${props})
endfunction()

# A display for GL tests: Xvfb started once by a CTest fixture.
set(QV_XVFB_DISPLAY 87 CACHE STRING "X display number the GL test fixture uses")
