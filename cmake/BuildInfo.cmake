# Version, revision and build date are fixed into the binary at configure time.
execute_process(COMMAND git describe --tags --always --dirty
  WORKING_DIRECTORY ${CMAKE_SOURCE_DIR} OUTPUT_VARIABLE WP_GIT_DESCRIBE
  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
execute_process(COMMAND git rev-parse HEAD
  WORKING_DIRECTORY ${CMAKE_SOURCE_DIR} OUTPUT_VARIABLE WP_GIT_REVISION
  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
if(NOT WP_GIT_REVISION)
  set(WP_GIT_REVISION "unknown")
endif()
set(WP_VERSION "${PROJECT_VERSION}")
if(WP_GIT_DESCRIBE)
  set(WP_VERSION "${PROJECT_VERSION}+${WP_GIT_DESCRIBE}")
endif()
string(TIMESTAMP WP_BUILD_DATE "%Y-%m-%dT%H:%M:%SZ" UTC)
configure_file(${CMAKE_SOURCE_DIR}/cmake/buildinfo.cpp.in ${CMAKE_BINARY_DIR}/buildinfo.cpp @ONLY)
add_library(wp_buildinfo STATIC ${CMAKE_BINARY_DIR}/buildinfo.cpp)
target_include_directories(wp_buildinfo PUBLIC ${CMAKE_SOURCE_DIR}/src)
