# Install rules: executables, systemd unit and manual pages. The Debian package (debian/)
# installs through them and adds its documents and examples itself.
include(GNUInstallDirs)

install(TARGETS zul-launcher RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR})
install(TARGETS zul-check RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# Literally lib/: CMAKE_INSTALL_LIBDIR is multiarch on Debian, and systemd looks there. The
# package sets /lib/systemd/system, where Debian 12's debhelper looks for units.
set(ZUL_SYSTEMD_UNIT_DIR lib/systemd/system CACHE STRING
  "Where the unit goes, absolute or below the install prefix")
# The unit names the service where it is installed. The unit in the tree says /usr/sbin,
# where the release preset and the package put it; the install-time prefix decides here, so
# that --prefix and DESTDIR work as for the other files.
set(zul_unit_source ${PROJECT_SOURCE_DIR}/packaging/zul-launcher.service)
set(zul_unit_script ${PROJECT_BINARY_DIR}/packaging/install-unit.cmake)
file(CONFIGURE OUTPUT ${zul_unit_script} @ONLY CONTENT [[
# Installs the systemd unit with ExecStart naming the installed zul-launcher.
set(sbin "@CMAKE_INSTALL_SBINDIR@")
if(NOT IS_ABSOLUTE "${sbin}")
  set(sbin "${CMAKE_INSTALL_PREFIX}/${sbin}")
endif()
file(READ "@zul_unit_source@" text)
string(REPLACE "ExecStart=/usr/sbin/zul-launcher" "ExecStart=${sbin}/zul-launcher"
  text "${text}")
set(unit "@ZUL_SYSTEMD_UNIT_DIR@")
if(NOT IS_ABSOLUTE "${unit}")
  set(unit "${CMAKE_INSTALL_PREFIX}/${unit}")
endif()
set(unit "${unit}/zul-launcher.service")
message(STATUS "Installing: $ENV{DESTDIR}${unit}")
file(WRITE "$ENV{DESTDIR}${unit}" "${text}")
file(CHMOD "$ENV{DESTDIR}${unit}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${unit}")
]])
install(SCRIPT ${zul_unit_script})

# Manual pages go in compressed, as Debian wants them; uncompressed where gzip is missing.
set(zul_man_pages man/zul-check.1 man/zul-experiment.5 man/zul-launcher.8)
find_program(ZUL_GZIP gzip)
set(zul_man_outputs)
foreach(page ${zul_man_pages})
  string(REGEX MATCH "[0-9]$" section ${page})
  get_filename_component(page_name ${page} NAME)
  if(ZUL_GZIP)
    set(out ${PROJECT_BINARY_DIR}/man/${page_name}.gz)
    # -n: no name or time stamp inside, so that rebuilt packages are alike.
    add_custom_command(OUTPUT ${out}
      COMMAND ${CMAKE_COMMAND} -E copy ${PROJECT_SOURCE_DIR}/${page}
        ${PROJECT_BINARY_DIR}/man/${page_name}
      COMMAND ${ZUL_GZIP} -9 -n -f ${PROJECT_BINARY_DIR}/man/${page_name}
      DEPENDS ${PROJECT_SOURCE_DIR}/${page}
      COMMENT "Compressing ${page_name}"
      VERBATIM)
    list(APPEND zul_man_outputs ${out})
  else()
    set(out ${PROJECT_SOURCE_DIR}/${page})
  endif()
  install(FILES ${out} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section})
endforeach()
if(zul_man_outputs)
  add_custom_target(zul-man ALL DEPENDS ${zul_man_outputs})
endif()
