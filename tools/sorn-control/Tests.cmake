# sorn-control between real processes: the system service as the router,
# the tool as host and controller (included from CMakeLists.txt).
if(SORN_BUILD_TESTS AND TARGET sorn-console-device AND TARGET Sorn_Service)
  sorn_test(ControlProcessTest SOURCES ControlProcessTest.cpp LABELS threads)
  add_dependencies(ControlProcessTest Sorn_Service sorn-control sorn-console-device)
  target_compile_definitions(ControlProcessTest PRIVATE
    SORN_SERVICE_PROGRAM="$<TARGET_FILE:Sorn_Service>"
    SORN_CONTROL_PROGRAM="$<TARGET_FILE:sorn-control>"
    SORN_DEVICE_PROGRAM="$<TARGET_FILE:sorn-console-device>")
endif()
