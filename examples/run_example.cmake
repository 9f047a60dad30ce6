# Runs one example and checks both its exit code and its output, which a test's
# PASS_REGULAR_EXPRESSION alone would not: a program that prints the right lines and then fails
# must fail the test.
#   cmake -DPROGRAM=P [-DARGUMENTS=a;b] [-DEMULATOR=wine] -DEXIT=N -DOUTPUT=REGEX -P run_example.cmake
cmake_policy(VERSION 3.25)
set(ENV{PELLAM_LINK} "")
execute_process(COMMAND ${EMULATOR} ${PROGRAM} ${ARGUMENTS}
                OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE status)
string(REPLACE "\r\n" "\n" out "${out}${err}")
if(NOT status STREQUAL EXIT OR NOT out MATCHES "${OUTPUT}")
  message(FATAL_ERROR "${PROGRAM} ${ARGUMENTS}: exit ${status} (expected ${EXIT})\n${out}\nexpected:\n${OUTPUT}")
endif()
message(STATUS "${out}")
