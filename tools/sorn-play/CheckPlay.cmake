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
foreach(bad "--until;x" "--app;name=a" "--until;10;--bogus" "--until;10;--app;name=a,at=11")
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

# Connections as the engine sees them: a device refused for want of its space
# is still sent its off message; a device whose connection is lost is sent
# nothing; a negative speed may be given as num=-1 as well as num=65535.
function(play_lines expected)
  execute_process(COMMAND ${PLAY} ${ARGN} OUTPUT_VARIABLE out RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0 OR NOT out STREQUAL expected)
    message(FATAL_ERROR "sorn-play ${ARGN}: exit ${rc}, output:\n${out}\nexpected:\n${expected}")
  endif()
endfunction()
play_lines("t=400 dev=lamp9 00 00 02 00 00 00\n# t=400 device: Could not find the Space for a new connection.\n"
           --until 500 --app name=app,at=0,space=0 --device name=lamp9,at=400,space=7)
set(lamp_off "t=0 dev=lamp 00 00 02 00 00 00 01 00 0E 00 04 00 6C 61 6D 70 06 00 63 6F 6C 6F 75 72\n")
play_lines("${lamp_off}" --until 400 --stop --app name=app,at=0 --device name=lamp,at=0
           --script src=lamp,at=0,file=${DATA}/lamp.sorn --disconnect src=lamp,at=100)
foreach(num 65535 -1)
  execute_process(COMMAND ${PLAY} --until 400 --app name=app,at=0 --device name=lamp,at=0
                          --script src=lamp,at=0,file=${DATA}/lamp.sorn --script src=app,at=20,file=${DATA}/red.sorn
                          --settime src=app,at=200,time=200 --speed src=app,at=200,num=${num},den=1
                  OUTPUT_VARIABLE out_${num} RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "sorn-play with num=${num}: exit ${rc}:\n${out_${num}}")
  endif()
endforeach()
if(NOT out_65535 STREQUAL out_-1)
  message(FATAL_ERROR "num=-1 and num=65535 differ:\n${out_65535}\n--\n${out_-1}")
endif()
foreach(bad "num=-32769,den=1" "num=65536,den=1" "num=-,den=1")
  execute_process(COMMAND ${PLAY} --until 10 --app name=a,at=0 --speed src=a,at=0,${bad}
                  OUTPUT_QUIET ERROR_QUIET RESULT_VARIABLE rc)
  if(NOT rc EQUAL 2)
    message(FATAL_ERROR "sorn-play --speed ${bad}: exit ${rc}, not 2")
  endif()
endforeach()

# An event that names no source (a typing slip in the scenario) is no result of
# the engine: it is told and the run fails with 5. What the engine refuses is a
# result: told, exit 0.
foreach(bad "--disconnect;src=b,at=0" "--settime;src=b,at=0,time=5" "--freeze;src=b,at=0,on=yes"
            "--speed;src=b,at=0,num=1,den=1" "--app;name=a,at=5" "--device;name=a,at=5")
  execute_process(COMMAND ${PLAY} --until 10 --app name=a,at=0 ${bad} OUTPUT_VARIABLE out RESULT_VARIABLE rc)
  if(NOT rc EQUAL 5 OR NOT out MATCHES "^# t=[05] [a-z]+: (no source named \"b\"|a source named \"a\" exists)\n$")
    message(FATAL_ERROR "sorn-play ${bad}: exit ${rc}, not 5, output:\n${out}")
  endif()
endforeach()
execute_process(COMMAND ${PLAY} --until 10 --app name=a,at=0 --speed src=a,at=0,num=1,den=0
                OUTPUT_VARIABLE out RESULT_VARIABLE rc)
if(NOT rc EQUAL 0 OR NOT out STREQUAL "# t=0 speed: speed refused: the denominator is 0\n")
  message(FATAL_ERROR "sorn-play with den=0: exit ${rc}, output:\n${out}")
endif()
