# Warnings for our own targets: call sorn_warnings(<target>) on each.
function(sorn_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra)
endfunction()

# sorn_test(<name> SOURCES ... LIBS ... [LABELS ...])
# One GoogleTest executable registered with CTest; LABELS lets CI pick subsets
# (label "threads" runs again under ThreadSanitizer).
function(sorn_test name)
  if(NOT SORN_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  sorn_warnings(${name})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest_main)
  set(props TIMEOUT 300)
  if(T_LABELS)
    list(APPEND props LABELS "${T_LABELS}")
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ${props})
endfunction()
