# Tests of the engine, application and device endpoints (included from
# CMakeLists.txt).
if(NOT SORN_BUILD_TESTS)
  return()
endif()

# Unit tests: the objects linked straight in, over the fake transport.
sorn_test(EndpointTest
  SOURCES EndpointTest.cpp
  LIBS Sorn_InterfacesObjects Sorn_IPCClientFake Sorn_IPCServer
  LABELS threads)

# One party of the system (engine, application or device) in a process of
# its own, speaking only through the shared library's tables.
add_executable(EndpointTestHelper EndpointTestHelper.cpp)
sorn_warnings(EndpointTestHelper)
target_link_libraries(EndpointTestHelper PRIVATE Sorn_Interfaces)

# The engine road between real processes through the real router.
sorn_test(EndpointProcessTest SOURCES EndpointProcessTest.cpp LABELS threads)
add_dependencies(EndpointProcessTest EndpointTestHelper IPCServerTestHelper)
target_compile_definitions(EndpointProcessTest PRIVATE
  SORN_ENDPOINT_HELPER="$<TARGET_FILE:EndpointTestHelper>"
  SORN_ROUTER_HELPER="$<TARGET_FILE:IPCServerTestHelper>")
