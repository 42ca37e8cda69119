# Checks the line a shuffled run of a test program gives (shuffledorder.cpp)
# on the probe program: at the start of every shuffled run, again at the end
# of one that failed, never in an unshuffled run.
#   cmake -DPROGRAM=<shuffledorderprobe> -P shuffledorder_check.cmake
if(NOT PROGRAM)
  message(FATAL_ERROR "shuffledorder_check.cmake: PROGRAM not given")
endif()
set(repeat "${PROGRAM} --gtest_shuffle --gtest_random_seed=4242")
set(failures "")

set(ENV{QV_SHUFFLED_ORDER_FAIL} 1)
execute_process(COMMAND "${PROGRAM}" --gtest_shuffle --gtest_random_seed=4242 RESULT_VARIABLE status
                OUTPUT_VARIABLE output ERROR_QUIET)
string(FIND "${output}" "Note: repeat this order with: ${repeat}\n" start)
string(FIND "${output}" "Shuffled with a seed of 4242; repeat this order with: ${repeat}\n" end)
string(FIND "${output}" "[  FAILED  ] 1 test" summary)
if(NOT status EQUAL 1 OR start EQUAL -1 OR end EQUAL -1 OR end LESS summary)
  string(APPEND failures "a failed shuffled run (status ${status}) does not name its order at its start and end:\n${output}\n")
endif()

execute_process(COMMAND "${PROGRAM}" --gtest_shuffle --gtest_random_seed=4242 --gtest_filter=*Passes*
                RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_QUIET)
string(FIND "${output}" "Note: repeat this order with: ${repeat} '--gtest_filter=*Passes*'\n" start)
string(FIND "${output}" "Shuffled with a seed" end)
if(NOT status EQUAL 0 OR start EQUAL -1 OR NOT end EQUAL -1)
  string(APPEND failures "a filtered shuffled run that passed names the wrong command, or names it at its end:\n${output}\n")
endif()

unset(ENV{QV_SHUFFLED_ORDER_FAIL})
execute_process(COMMAND "${PROGRAM}" RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_QUIET)
string(FIND "${output}" "repeat this order" any)
if(NOT status EQUAL 0 OR NOT any EQUAL -1)
  string(APPEND failures "an unshuffled run names an order:\n${output}\n")
endif()

if(failures)
  message(FATAL_ERROR "${failures}")
endif()
