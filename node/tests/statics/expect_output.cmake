# Runs the check on one file and compares what it lists with EXPECTED,
# line for line; the check must also fail the run.
execute_process(COMMAND ${PYTHON} ${CHECK} ${FILE} WORKING_DIRECTORY ${DIR}
                OUTPUT_VARIABLE listed RESULT_VARIABLE code)
file(READ ${EXPECTED} expected)
if(NOT code EQUAL 1)
  message(FATAL_ERROR "the check exited ${code}, not 1, on ${FILE}")
endif()
if(NOT listed STREQUAL expected)
  message(FATAL_ERROR "the check listed:\n${listed}\nexpected:\n${expected}")
endif()
