# Our own code builds warning-clean; third-party code is not held to it.
function(korvane_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror)
  # GCC 12 at -O3 warns about std::string's own inlined copies (its bug 105329), so an
  # optimised build would stop on library code.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    target_compile_options(${target} PRIVATE -Wno-restrict)
  endif()
endfunction()

# A GoogleTest suite registered with CTest, each test with a TIMEOUT (seconds).
# LABELS: unit (in-process) or e2e (whole processes); the sanitizer build runs both.
function(korvane_test name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 60)  # a deadlock fails the test instead of hanging the run
  endif()
  add_executable(${name} ${T_SOURCES})
  korvane_warnings(${name})
  target_link_libraries(${name} PRIVATE ${T_LIBS} korvane_leak_suppressions GTest::gtest GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS "${T_LABELS}" TIMEOUT ${T_TIMEOUT})
endfunction()
