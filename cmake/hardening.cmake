# Debian's build flags with every hardening feature (fortify, stack protector, relro,
# bind-now, PIE), as a package built by the distribution's own tools gets them.
find_program(ZUL_DPKG_BUILDFLAGS dpkg-buildflags REQUIRED)
foreach(kind CPPFLAGS CXXFLAGS LDFLAGS)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env DEB_BUILD_MAINT_OPTIONS=hardening=+all
      ${ZUL_DPKG_BUILDFLAGS} --get ${kind}
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
    OUTPUT_VARIABLE zul_${kind} OUTPUT_STRIP_TRAILING_WHITESPACE
    COMMAND_ERROR_IS_FATAL ANY)
  separate_arguments(zul_${kind} UNIX_COMMAND "${zul_${kind}}")
endforeach()
add_compile_options(${zul_CPPFLAGS} ${zul_CXXFLAGS})
add_link_options(${zul_LDFLAGS})
message(STATUS "Package build flags: ${zul_CPPFLAGS} ${zul_CXXFLAGS}; linker: ${zul_LDFLAGS}")
