# Writes OUTPUT: a header defining MACRO as the text of INPUT, one C string
# literal per line, so that it concatenates with other literals at compile
# time. Run with cmake -DINPUT=... -DOUTPUT=... -DMACRO=... -P embedglsl.cmake
file(READ "${INPUT}" text)
string(REPLACE "\\" "\\\\" text "${text}")
string(REPLACE "\"" "\\\"" text "${text}")
string(REGEX REPLACE "\n$" "" text "${text}")
string(REPLACE "\n" "\\n\" \\\n    \"" text "${text}")
file(WRITE "${OUTPUT}" "// Generated from ${INPUT}; do not edit.\n#pragma once\n#define ${MACRO} \\\n    \"${text}\\n\"\n")
