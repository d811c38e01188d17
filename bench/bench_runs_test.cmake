# Runs the benchmark briefly: it must exit 0 and end with a JSON object that
# parses and carries its verdicts. No timing is asserted; the figures that
# do not depend on the machine's speed are: no allocation in any pass, and
# exactly a pass's system calls, in every controller model.
cmake_minimum_required(VERSION 3.19)  # string(JSON)

execute_process(COMMAND "${BENCH}" "${PASSES}" OUTPUT_VARIABLE output RESULT_VARIABLE result)
message("${output}")
if(NOT result EQUAL 0)
  message(FATAL_ERROR "stickbridge_bench exited with ${result}")
endif()

string(STRIP "${output}" output)
string(REGEX MATCH "[^\n]*$" lastLine "${output}")
string(JSON passes ERROR_VARIABLE jsonError GET "${lastLine}" passes)
if(jsonError)
  message(FATAL_ERROR "the last line is not the benchmark's JSON object: ${jsonError}")
endif()
if(NOT passes EQUAL PASSES)
  message(FATAL_ERROR "the JSON object reports ${passes} passes, not ${PASSES}")
endif()
string(JSON verdicts ERROR_VARIABLE jsonError LENGTH "${lastLine}" verdicts)
if(jsonError OR verdicts LESS 1)
  message(FATAL_ERROR "the JSON object carries no verdicts: ${jsonError}")
endif()

foreach(index RANGE 0 ${verdicts})
  if(index EQUAL verdicts)
    break()
  endif()
  string(JSON target GET "${lastLine}" verdicts ${index} target)
  string(JSON met GET "${lastLine}" verdicts ${index} met)
  if(target MATCHES "^(zero heap allocations per pass|exactly a pass's system calls)$" AND NOT met)
    message(FATAL_ERROR "the benchmark's deterministic figure is missed: ${target}")
  endif()
endforeach()
