# Tests of the debug-server endpoint, debug clients and sorn-debug (included
# from CMakeLists.txt).
if(NOT SORN_BUILD_TESTS)
  return()
endif()

# Unit tests: the objects linked straight in, over the fake transport with the router.
sorn_test(DebugTest
  SOURCES DebugTest.cpp
  LIBS Sorn_InterfacesObjects Sorn_IPCClientFake Sorn_IPCServer Sorn_General
  LABELS threads)
