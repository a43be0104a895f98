# Runs sorn-dump on SCRIPT (as a file argument or on standard input, INPUT =
# file | stdin) and compares its output with EXPECTED.
if(INPUT STREQUAL "stdin")
  execute_process(COMMAND ${DUMP} INPUT_FILE ${SCRIPT} OUTPUT_VARIABLE out RESULT_VARIABLE rc)
else()
  execute_process(COMMAND ${DUMP} ${SCRIPT} OUTPUT_VARIABLE out RESULT_VARIABLE rc)
endif()
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "sorn-dump exited with ${rc}")
endif()
file(READ ${EXPECTED} expected)
if(NOT out STREQUAL expected)
  message(FATAL_ERROR "sorn-dump output differs from ${EXPECTED}:\n${out}")
endif()
