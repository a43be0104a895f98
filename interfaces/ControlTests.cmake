# Tests of the control-host and service-control objects (included from
# CMakeLists.txt).
if(NOT SORN_BUILD_TESTS)
  return()
endif()

# Unit tests: the objects linked straight in, over the fake transport.
sorn_test(ControlTest
  SOURCES ControlTest.cpp
  LIBS Sorn_InterfacesObjects Sorn_IPCClientFake Sorn_IPCServer
  LABELS threads)
