# The hardening flags of a Debian build, as dpkg-buildflags gives them with every hardening feature on
# (DEB_BUILD_MAINT_OPTIONS=hardening=+all): fortified libc calls (-D_FORTIFY_SOURCE=2), the stack
# protector, and a read-only GOT bound at start-up (-Wl,-z,relro -Wl,-z,now). The package is built with
# them, and lintian checks for them. Only the hardening flags are taken: the optimisation and debug flags
# stay the build type's, and the sanitizer build, which must not fortify, does without.
option(FLESPI_HARDENING "Build with the Debian hardening flags of dpkg-buildflags" ON)
find_program(DPKG_BUILDFLAGS dpkg-buildflags)
if(FLESPI_HARDENING AND DPKG_BUILDFLAGS AND NOT FLESPI_SANITIZE)
  set(_flespi_hardening_compile "")
  set(_flespi_hardening_link "")
  foreach(kind CPPFLAGS CXXFLAGS LDFLAGS)
    execute_process(
      COMMAND ${CMAKE_COMMAND} -E env DEB_BUILD_MAINT_OPTIONS=hardening=+all ${DPKG_BUILDFLAGS} --get ${kind}
      OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
    separate_arguments(flags UNIX_COMMAND "${flags}")
    foreach(flag ${flags})
      if(kind STREQUAL "LDFLAGS")
        if(flag MATCHES "^-Wl,-z,")
          list(APPEND _flespi_hardening_link ${flag})
        endif()
      elseif(flag MATCHES "^-D_FORTIFY_SOURCE=|^-fstack-|^-fcf-protection|^-Wformat|^-Werror=format-security")
        list(APPEND _flespi_hardening_compile ${flag})
      endif()
    endforeach()
  endforeach()
  # Fortification needs the optimiser: glibc warns (and -Werror fails) without it, as in a Debug build.
  foreach(flag ${_flespi_hardening_compile})
    if(flag MATCHES "^-D_FORTIFY_SOURCE=")
      add_compile_options($<$<NOT:$<CONFIG:Debug>>:${flag}>)
    else()
      add_compile_options(${flag})
    endif()
  endforeach()
  add_link_options(${_flespi_hardening_link})
  message(STATUS "Hardening flags (dpkg-buildflags): ${_flespi_hardening_compile} ${_flespi_hardening_link}")
endif()
