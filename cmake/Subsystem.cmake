# One static library per subsystem folder; sources are picked up by glob so that adding
# a file needs no build edit. main.cpp of the app folder belongs to the binary only.
function(wp_subsystem name)
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/${name}/*.cpp)
  list(FILTER srcs EXCLUDE REGEX "/src/app/main\\.cpp$|/src/util/boost_impl\\.cpp$")
  if(NOT srcs)
    set(srcs ${CMAKE_SOURCE_DIR}/cmake/empty.cpp)
  endif()
  add_library(wp_${name} STATIC ${srcs})
  target_include_directories(wp_${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(wp_${name} PUBLIC ${ARGN})
  target_precompile_headers(wp_${name} REUSE_FROM wp_boost)
endfunction()

# One test binary per subsystem: tests/<name>/*.cpp, plus shared helpers in tests/support.
function(wp_subsystem_tests name)
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/${name}/*.cpp)
  if(NOT srcs)
    return()
  endif()
  add_executable(test_${name} ${srcs})
  target_include_directories(test_${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(test_${name} PRIVATE wp_${name} wp_testsupport wp_buildinfo GTest::gtest GTest::gmock GTest::gtest_main)
  target_precompile_headers(test_${name} REUSE_FROM wp_boost)
  gtest_discover_tests(test_${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300
    WORKING_DIRECTORY ${CMAKE_BINARY_DIR})
endfunction()
