# The engine program's own parts (included from this folder's CMakeLists.txt):
# the COM link, and the tests that go with them.
add_library(Sorn_EngineLink STATIC ${CMAKE_CURRENT_LIST_DIR}/ComLink.cpp)
sorn_warnings(Sorn_EngineLink)
target_link_libraries(Sorn_EngineLink PUBLIC Sorn_ComRuntime Threads::Threads)

if(SORN_BUILD_TESTS)
  sorn_test(EngineLinkTest SOURCES ${CMAKE_CURRENT_LIST_DIR}/ComLinkTest.cpp LIBS Sorn_EngineLink LABELS threads)
  target_compile_definitions(EngineLinkTest PRIVATE SORN_COM_MODULE="$<TARGET_FILE:Sorn_InterfacesCOM>")
  add_dependencies(EngineLinkTest Sorn_InterfacesCOM)
endif()

add_library(Sorn_EngineProgram STATIC ${CMAKE_CURRENT_LIST_DIR}/CommandLine.cpp)
sorn_warnings(Sorn_EngineProgram)
target_link_libraries(Sorn_EngineProgram PUBLIC Sorn_EngineLink Sorn_Platform)
if(SORN_BUILD_TESTS)
  sorn_test(EngineProgramTest SOURCES ${CMAKE_CURRENT_LIST_DIR}/CommandLineTest.cpp LIBS Sorn_EngineProgram)
endif()
