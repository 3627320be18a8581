# Debian's hardening flags (fortify, stack protector, format checks, RELRO, BIND_NOW; GCC
# builds position-independent executables by default there), taken from dpkg-buildflags
# with every hardening feature on. Release builds (the package is one) get them; so does
# any build configured with -DQM_HARDEN=ON. The optimisation and debug-information flags
# in dpkg-buildflags' output are dropped: the build type decides those.
option(QM_HARDEN "Build with dpkg-buildflags' hardening flags (on by default for Release)"
       ${QM_HARDEN_DEFAULT})

function(qm_dpkg_buildflags variable output)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env DEB_BUILD_MAINT_OPTIONS=hardening=+all
            ${QM_DPKG_BUILDFLAGS} --get ${variable}
    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
    OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  separate_arguments(flags UNIX_COMMAND "${flags}")
  list(FILTER flags EXCLUDE REGEX "^-(O.*|g.*)$")
  set(${output} ${flags} PARENT_SCOPE)
endfunction()

if(QM_HARDEN)
  find_program(QM_DPKG_BUILDFLAGS dpkg-buildflags REQUIRED)
  qm_dpkg_buildflags(CPPFLAGS qm_cppflags)
  qm_dpkg_buildflags(CFLAGS qm_cflags)
  qm_dpkg_buildflags(CXXFLAGS qm_cxxflags)
  qm_dpkg_buildflags(LDFLAGS qm_ldflags)
  add_compile_options(${qm_cppflags} "$<$<COMPILE_LANGUAGE:C>:${qm_cflags}>"
                      "$<$<COMPILE_LANGUAGE:CXX>:${qm_cxxflags}>")
  add_link_options(${qm_ldflags})
  message(STATUS "Hardening flags: ${qm_cppflags} ${qm_cxxflags} ${qm_ldflags}")
endif()
