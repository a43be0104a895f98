# Runs sorn-register on MODULE with SORN_COM_STORE set to STORE and checks
# that it fails (exit 1) with a line on stderr that matches EXPECTED.
set(ENV{SORN_COM_STORE} "${STORE}")
execute_process(COMMAND ${REGISTER} ${MODULE} OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc)
if(NOT rc EQUAL 1)
  message(FATAL_ERROR "sorn-register exited with ${rc} (expected 1):\n${out}${err}")
endif()
if(NOT err MATCHES "${EXPECTED}")
  message(FATAL_ERROR "sorn-register's message does not match \"${EXPECTED}\":\n${err}")
endif()
