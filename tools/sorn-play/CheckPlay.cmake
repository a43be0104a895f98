# Runs sorn-play on the scripts of testdata/ and compares its output with the
# golden file beside them: the output form is stable.
set(cmd ${PLAY} --until 400 --decode --stop --app name=app,at=0 --device name=lamp,at=0
        --script src=lamp,at=0,file=${DATA}/lamp.sorn --script src=app,at=20,file=${DATA}/red.sorn)
execute_process(COMMAND ${cmd} OUTPUT_VARIABLE out RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "sorn-play exited with ${rc}:\n${out}")
endif()
file(READ ${DATA}/red.play expected)
if(NOT out STREQUAL expected)
  message(FATAL_ERROR "sorn-play output differs from ${DATA}/red.play:\n${out}")
endif()
foreach(bad "--until;x" "--app;name=a" "--until;10;--bogus")
  execute_process(COMMAND ${PLAY} ${bad} OUTPUT_QUIET ERROR_QUIET RESULT_VARIABLE rc)
  if(NOT rc EQUAL 2)
    message(FATAL_ERROR "sorn-play ${bad}: exit ${rc}, not 2")
  endif()
endforeach()
execute_process(COMMAND ${PLAY} --until 10 --app name=a,at=0 --script src=a,at=0,file=${DATA}/no-such.sorn
                OUTPUT_QUIET ERROR_QUIET RESULT_VARIABLE rc)
if(NOT rc EQUAL 3)
  message(FATAL_ERROR "sorn-play with an unreadable file: exit ${rc}, not 3")
endif()
