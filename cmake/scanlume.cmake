# Helpers that give every module the same shape:
#   scanlume_library(<name> SOURCES ... DEPS ...)   -> target scanlume_<name>, alias scanlume::<name>
#   scanlume_test(<name> SOURCES ... DEPS ... [LABELS ...] [PROPERTIES ...]) -> <name>_test, each gtest case one ctest test
#     (linked with testing/support: its main and its helpers)
#   scanlume_program(<target> OUTPUT <file name> SOURCES ... DEPS ...)
#   scanlume_bench(<name> SOURCES ... DEPS ...)     -> bench_<name> (bench/<topic>/ folders)
# Includes are written from the repository root: #include "internal/json/json.h".

# A module's sources share most of what they include and instantiate (the standard library,
# fmt, GoogleTest's assertions, the module's own headers): as one unit they are compiled in about
# half the time of one unit each, which is most of a cold build under the sanitizers. File-local
# names must therefore differ between the files of one module.
function(scanlume_compile_as_one_unit target)
  if(SCANLUME_UNITY)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 0)
    # A source's classes that hold its file-local types are, once included in the unit, what
    # GCC takes for a header's classes using another unit's anonymous namespace.
    target_compile_options(${target} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
  endif()
endfunction()

function(scanlume_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  set(target scanlume_${name})
  if(A_SOURCES)
    add_library(${target} STATIC ${A_SOURCES})
    scanlume_compile_as_one_unit(${target})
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
  scanlume_compile_as_one_unit(${target})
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
