# Gives flespi_core the build's version and git commit (servicio/version.hpp). The source is rewritten at
# every build but only when its text changes, so nothing is recompiled until the commit moves.
set(FLESPI_VERSION_SOURCE ${CMAKE_BINARY_DIR}/generated/version.cpp)
add_custom_target(flespi_version
  COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${PROJECT_SOURCE_DIR} -DOUTPUT=${FLESPI_VERSION_SOURCE}
          -DVERSION=${PROJECT_VERSION} -P ${CMAKE_CURRENT_LIST_DIR}/write_version.cmake
  BYPRODUCTS ${FLESPI_VERSION_SOURCE}
  COMMENT "Recording the version and git commit"
  VERBATIM)
target_sources(flespi_core PRIVATE ${FLESPI_VERSION_SOURCE})
add_dependencies(flespi_core flespi_version)
