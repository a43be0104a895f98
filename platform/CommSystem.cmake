# The communication system's tests: multi-process tests drive real helper
# processes (CommSystemTestHelper), each test in its own IPC namespace.
if(SORN_BUILD_TESTS)
  add_executable(CommSystemTestHelper ${CMAKE_CURRENT_SOURCE_DIR}/CommSystemTestHelper.cpp)
  sorn_warnings(CommSystemTestHelper)
  target_link_libraries(CommSystemTestHelper PRIVATE Sorn_Platform)

  sorn_test(CommSystemTests
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/ThisCommSystemTest.cpp
    LIBS Sorn_Platform
    LABELS threads)
  if(TARGET CommSystemTests)
    add_dependencies(CommSystemTests CommSystemTestHelper)
    target_compile_definitions(CommSystemTests PRIVATE
      SORN_COMM_TEST_HELPER="$<TARGET_FILE:CommSystemTestHelper>")
  endif()
endif()
