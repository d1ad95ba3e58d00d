# Helpers that give every module the same shape:
#   scanlume_library(<name> SOURCES ... DEPS ...)   -> target scanlume_<name>, alias scanlume::<name>
#   scanlume_test(<name> SOURCES ... DEPS ... [LABELS ...] [PROPERTIES ...]) -> <name>_test, each gtest case one ctest test
#     (linked with testing/support: its main and its helpers)
#   scanlume_program(<target> OUTPUT <file name> SOURCES ... DEPS ...)
#   scanlume_bench(<name> SOURCES ... DEPS ...)     -> bench_<name> (bench/<topic>/ folders)
# Includes are written from the repository root: #include "internal/json/json.h".

function(scanlume_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  set(target scanlume_${name})
  if(A_SOURCES)
    add_library(${target} STATIC ${A_SOURCES})
    target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR})
    target_link_libraries(${target} PUBLIC ${A_DEPS})
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${CMAKE_SOURCE_DIR})
    target_link_libraries(${target} INTERFACE ${A_DEPS})
  endif()
  add_library(scanlume::${name} ALIAS ${target})
endfunction()

function(scanlume_test name)
  cmake_parse_arguments(A "" "TIMEOUT" "SOURCES;DEPS;LABELS;PROPERTIES" ${ARGN})
  if(NOT BUILD_TESTING)
    return()
  endif()
  set(target ${name}_test)
  add_executable(${target} ${A_SOURCES})
  target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR})
  # testing/support's main when that folder is configured, else GoogleTest's own.
  target_link_libraries(${target} PRIVATE ${A_DEPS} GTest::gmock
    $<IF:$<TARGET_EXISTS:scanlume_test_main>,scanlume_test_main,GTest::gtest_main> Threads::Threads)
  # A module's test sources share most of what they include and instantiate (GoogleTest's
  # assertions and printers, the module's own headers): as one unit they are compiled in about
  # half the time of one unit each, which is much of a cold build under the sanitizers.
  if(SCANLUME_UNITY_TESTS)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 0)
  endif()
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 120)
  endif()
  # Listing the tests of a binary under ThreadSanitizer on a loaded machine can take more than
  # the default five seconds.
  gtest_discover_tests(${target}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    TEST_PREFIX "${name}."
    PROPERTIES TIMEOUT ${A_TIMEOUT} LABELS "${name};${A_LABELS}" ${A_PROPERTIES})
endfunction()

function(scanlume_program target)
  cmake_parse_arguments(A "" "OUTPUT" "SOURCES;DEPS" ${ARGN})
  add_executable(${target} ${A_SOURCES})
  target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR})
  target_link_libraries(${target} PRIVATE ${A_DEPS} Threads::Threads)
  if(A_OUTPUT)
    set_target_properties(${target} PROPERTIES OUTPUT_NAME ${A_OUTPUT})
  endif()
  # All programs land in one folder so a program can find its siblings beside itself.
  set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
endfunction()

function(scanlume_bench name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  if(NOT SCANLUME_BENCH)
    return()
  endif()
  set(target bench_${name})
  add_executable(${target} ${A_SOURCES})
  target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR})
  target_link_libraries(${target} PRIVATE ${A_DEPS} benchmark::benchmark Threads::Threads)
  set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
endfunction()
