# Tests of the client interface library (included from CMakeLists.txt).
if(NOT SORN_BUILD_TESTS)
  return()
endif()

# Unit tests: the library's objects linked straight in, over the fake transport.
sorn_test(InterfacesTest
  SOURCES EntryPointTest.cpp InterfaceObjectTest.cpp FramingTest.cpp CoreObjectTest.cpp CallbackGateTest.cpp
  LIBS Sorn_InterfacesObjects Sorn_IPCClientFake
  LABELS threads)

# The tables proved from C: a C program opens the core through the shared
# library's one export and calls through it.
add_executable(InterfacesCTest EntryPointCTest.c)
target_compile_options(InterfacesCTest PRIVATE -std=c99 -Wall -Wextra -pedantic -Werror)
target_link_libraries(InterfacesCTest PRIVATE Sorn_Interfaces)
add_test(NAME InterfacesCTest COMMAND InterfacesCTest)

# Exactly one exported name.
add_test(NAME InterfacesExportsOnlyEntryPoint
  COMMAND ${CMAKE_COMMAND} -DLIB=$<TARGET_FILE:Sorn_Interfaces> -P ${CMAKE_CURRENT_SOURCE_DIR}/CheckExports.cmake)

# Between real processes, with the real router: the echo peer in a helper.
add_executable(InterfacesTestHelper InterfacesTestHelper.cpp $<TARGET_OBJECTS:Sorn_InterfacesObjects>)
sorn_warnings(InterfacesTestHelper)
target_link_libraries(InterfacesTestHelper PRIVATE Sorn_Platform Sorn_General Sorn_IPCClient)

sorn_test(InterfacesProcessTest SOURCES InterfacesProcessTest.cpp LIBS Sorn_InterfacesObjects LABELS threads)
add_dependencies(InterfacesProcessTest InterfacesTestHelper IPCServerTestHelper)
target_compile_definitions(InterfacesProcessTest PRIVATE
  SORN_INTERFACES_HELPER="$<TARGET_FILE:InterfacesTestHelper>"
  SORN_ROUTER_HELPER="$<TARGET_FILE:IPCServerTestHelper>")
