# Runs at install time (from cmake/SornInstall.cmake): fills the installed
# folders into the unit and the descriptor templates and installs them. A
# descriptor already in place is an operator's (its account= line, say) and
# is kept; the new one goes beside it as <name>.service.new, which the
# service never reads.
set(SORN_PROGRAM_DIR "${CMAKE_INSTALL_PREFIX}/lib/sorn")
set(SORN_DOC_DIR "${CMAKE_INSTALL_PREFIX}/share/doc/sorn")
file(MAKE_DIRECTORY "${SORN_UNITS_STAGING}")

configure_file("${SORN_UNITS_SOURCE}/sorn-service.service.in" "${SORN_UNITS_STAGING}/sorn-service.service" @ONLY)
file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/lib/systemd/system" TYPE FILE
     PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
     FILES "${SORN_UNITS_STAGING}/sorn-service.service")

set(services "${SORN_CONFIG_DIR}/services")
file(GLOB templates "${SORN_UNITS_SOURCE}/*.descriptor.in")
foreach(template ${templates})
  get_filename_component(file "${template}" NAME)
  string(REGEX REPLACE "\\.descriptor\\.in$" "" name "${file}")
  configure_file("${template}" "${SORN_UNITS_STAGING}/${name}.service" @ONLY)
  set(target "$ENV{DESTDIR}${services}/${name}.service")
  set(installed "${name}.service")
  if(EXISTS "${target}")
    file(READ "${target}" old)
    file(READ "${SORN_UNITS_STAGING}/${name}.service" new)
    if(NOT old STREQUAL new)
      set(installed "${name}.service.new")
      message(STATUS "Kept: ${target} (the new descriptor is beside it as ${installed})")
    endif()
  endif()
  file(INSTALL DESTINATION "${services}" TYPE FILE RENAME "${installed}"
       PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
       FILES "${SORN_UNITS_STAGING}/${name}.service")
endforeach()
