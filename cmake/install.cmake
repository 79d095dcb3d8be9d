# Install rules and the Debian package: executables, systemd unit and manual pages.
include(GNUInstallDirs)

install(TARGETS zul-launcher RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR})
install(TARGETS zul-check RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
if(ZUL_PACKAGE_BUILD)
  # As Debian's own tools strip: no symbols, and no .comment or .note sections naming the
  # compiler, which only make rebuilt packages differ.
  find_program(ZUL_STRIP NAMES strip REQUIRED)
  install(CODE "
    foreach(program \"${CMAKE_INSTALL_SBINDIR}/zul-launcher\" \"${CMAKE_INSTALL_BINDIR}/zul-check\")
      if(NOT IS_ABSOLUTE \"\${program}\")
        set(program \"\${CMAKE_INSTALL_PREFIX}/\${program}\")
      endif()
      execute_process(COMMAND \"${ZUL_STRIP}\" --remove-section=.comment --remove-section=.note
        --strip-unneeded \"\$ENV{DESTDIR}\${program}\" COMMAND_ERROR_IS_FATAL ANY)
    endforeach()")
endif()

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
# Literally lib/: CMAKE_INSTALL_LIBDIR is multiarch on Debian, and systemd looks here only.
set(unit "${CMAKE_INSTALL_PREFIX}/lib/systemd/system/zul-launcher.service")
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

# The package's documents: the copyright in Debian's machine-readable format, and the
# changelog, whose newest entry carries the project's version.
set(ZUL_PACKAGE_MAINTAINER "zul maintainers <maintainers@users.noreply.example>" CACHE STRING
  "Maintainer field of the Debian package")
configure_file(${PROJECT_SOURCE_DIR}/packaging/debian/changelog.in
  ${PROJECT_BINARY_DIR}/packaging/changelog @ONLY)
set(zul_doc_dir ${CMAKE_INSTALL_DATAROOTDIR}/doc/zul)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/debian/copyright DESTINATION ${zul_doc_dir})
if(ZUL_GZIP)
  add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/packaging/changelog.gz
    COMMAND ${ZUL_GZIP} -9 -n -k -f ${PROJECT_BINARY_DIR}/packaging/changelog
    DEPENDS ${PROJECT_BINARY_DIR}/packaging/changelog
    COMMENT "Compressing the changelog"
    VERBATIM)
  add_custom_target(zul-changelog ALL DEPENDS ${PROJECT_BINARY_DIR}/packaging/changelog.gz)
  install(FILES ${PROJECT_BINARY_DIR}/packaging/changelog.gz DESTINATION ${zul_doc_dir})
else()
  install(FILES ${PROJECT_BINARY_DIR}/packaging/changelog DESTINATION ${zul_doc_dir})
endif()

# cpack -G DEB in the build folder makes zul_<version>_<arch>.deb; the package preset's
# build is the one for it (hardening flags, stripped as Debian strips).
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME zul)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "zul maintainers")
set(CPACK_PACKAGE_CONTACT ${ZUL_PACKAGE_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "launches scheduled experiments on a testbed of sensor nodes")
set(CPACK_PACKAGE_DESCRIPTION [[
zul-launcher watches a drop folder for experiment descriptions. When an
experiment's start time comes, it builds the firmware with docker, writes each
node's sensor list over ssh, writes an Ansible inventory and launches the
playbook. zul-check checks descriptions and shows the queue of experiments.]])
# Staged through DESTDIR, so that the prefix the unit's ExecStart is written with is the
# package's own (the configured one, /usr for the release preset).
set(CPACK_SET_DESTDIR ON)
set(CPACK_STRIP_FILES OFF)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# ssh for the pushes, runuser (util-linux 2.23 and later) to act as the operator.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "openssh-client, util-linux (>= 2.23)")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "ansible-core, docker.io | docker-ce-cli")
# Maintainer scripts as dh_installsystemd --no-enable writes them, and a stop on removal.
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${PROJECT_SOURCE_DIR}/packaging/debian/postinst
  ${PROJECT_SOURCE_DIR}/packaging/debian/prerm
  ${PROJECT_SOURCE_DIR}/packaging/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
