# A GL test program run without a display: every set-up that needs a context
# fails its test, and the run goes on to its end (its summary printed, status
# 1) instead of carrying on without a context into a crash.
#   cmake -DPROGRAM=<test program> -P nodisplay.cmake
if(NOT PROGRAM)
  message(FATAL_ERROR "nodisplay.cmake: PROGRAM not given")
endif()
unset(ENV{DISPLAY})
unset(ENV{WAYLAND_DISPLAY})
# Leaks of a run cut short are not what this looks for.
set(ENV{ASAN_OPTIONS} "$ENV{ASAN_OPTIONS}:detect_leaks=0")
execute_process(COMMAND "${PROGRAM}" RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE errors)
string(REGEX MATCH "\\[==========\\] [0-9]+ tests? from [0-9]+ test suites? ran" summary "${output}")
if(NOT status STREQUAL "1" OR NOT summary)
  message(FATAL_ERROR "${PROGRAM} without a display ended with ${status} (want 1, each test failed "
                      "clearly and the run whole)${errors}\n${output}")
endif()
string(REGEX MATCH "\\[  PASSED  \\] [0-9]+ tests?" passed "${output}")
message(STATUS "${PROGRAM} without a display: ${summary}; ${passed} needed no context")
