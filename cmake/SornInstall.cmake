# Installation (cmake --install, DESTDIR honoured), laid out as the unit and
# the descriptors expect it:
#   <prefix>/lib/sorn/        the service, the engine, the console device and every
#                             shared library and module (the COM bridge, the plug-in)
#   <prefix>/bin/             the command-line tools
#   <prefix>/include/         Sorn_Interfaces.h, the public C header
#   <prefix>/lib/systemd/system/sorn-service.service, <prefix>/lib/sysusers.d/sorn.conf,
#   <prefix>/lib/tmpfiles.d/sorn.conf
#   <prefix>/share/doc/sorn/  README.md, the guides and the example scripts
#   /etc/sorn/services/       the descriptors, <name>.service (kept when present)
# The configuration folder is /etc/sorn whatever the prefix: the COM
# registration store has its fixed place there. Programs find the libraries
# through a RUNPATH relative to themselves, so the tree works where it lands.
include(GNUInstallDirs)

set(SORN_INSTALL_CONFIG_DIR /etc/sorn)

set(sorn_private_programs Sorn_Service Sorn_Engine sorn-console-device)
set(sorn_tools sorn-dump sorn-play sorn-send sorn-register sorn-debug sorn-control sorn-host)
set(sorn_libraries Sorn_Platform Sorn_General Sorn_IPCClient Sorn_IPCServer Sorn_Interfaces Sorn_ComRuntime
                   Sorn_InterfacesCOM Sorn Vorlane Ulv)

foreach(t ${sorn_private_programs} ${sorn_libraries})
  if(TARGET ${t})
    set_target_properties(${t} PROPERTIES INSTALL_RPATH "$ORIGIN")
    install(TARGETS ${t} RUNTIME DESTINATION lib/sorn LIBRARY DESTINATION lib/sorn)
  endif()
endforeach()
foreach(t ${sorn_tools})
  if(TARGET ${t})
    set_target_properties(${t} PROPERTIES INSTALL_RPATH "$ORIGIN/../lib/sorn")
    install(TARGETS ${t} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()
endforeach()

install(FILES ${CMAKE_SOURCE_DIR}/interfaces/Sorn_Interfaces.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${CMAKE_SOURCE_DIR}/service/units/sorn.sysusers.conf DESTINATION lib/sysusers.d RENAME sorn.conf)
install(FILES ${CMAKE_SOURCE_DIR}/service/units/sorn.tmpfiles.conf DESTINATION lib/tmpfiles.d RENAME sorn.conf)
install(FILES ${CMAKE_SOURCE_DIR}/README.md DESTINATION share/doc/sorn)
install(DIRECTORY ${CMAKE_SOURCE_DIR}/doc/ DESTINATION share/doc/sorn FILES_MATCHING PATTERN "*.md" PATTERN "*.c")
install(DIRECTORY ${CMAKE_SOURCE_DIR}/engine/script/examples/ DESTINATION share/doc/sorn/examples)

# The unit and the descriptors name the installed folders, which are known
# only when the install runs (cmake --install --prefix may change the prefix).
install(CODE "set(SORN_UNITS_SOURCE \"${CMAKE_SOURCE_DIR}/service/units\")
set(SORN_UNITS_STAGING \"${CMAKE_BINARY_DIR}/installed-units\")
set(SORN_CONFIG_DIR \"${SORN_INSTALL_CONFIG_DIR}\")")
install(SCRIPT ${CMAKE_SOURCE_DIR}/cmake/SornInstallUnits.cmake)
