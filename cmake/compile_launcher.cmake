# What each compile runs through: ccache where it is installed and, under Ninja in a folder whose
# path Ninja cannot read back from a dependency file, cmake/relative-depfile.
#
# Ninja 1.11 reads a path in a compiler's dependency file only as far as a character it does not
# take for part of a name: "'", "&", "*", "?", "`" and "^" among them, and no escape there lets
# one through. Under "O'Brien & co" every object would depend on files that do not exist, and
# every build would compile everything again. There the dependency file names the checkout's and
# the build folder's files relative to the build folder, where Ninja runs each compile: with the
# build folder in the checkout, as the scripts' are, those paths hold only the project's own
# names. (ccache does the same where CCACHE_BASEDIR names the checkout, as .ci/run sets it; a
# start does not.) Elsewhere the compile runs as it is, at no cost.

# Sets OUT to whether Ninja reads PATH whole from a dependency file as GCC writes it: a blank,
# "#" and "$" GCC escapes and Ninja undoes the escape; bytes from 0x80 on (UTF-8's letters) are
# part of a name; any other character not in the class below ends the path.
function(scanlume_depfile_reads_whole out path)
  string(REGEX REPLACE "[][A-Za-z0-9+,/_:.~(){}%=@!$# -]" "" rest "${path}")
  string(HEX "${rest}" rest_hex)
  if(rest_hex MATCHES "^(..)*[0-7]")
    set(${out} FALSE PARENT_SCOPE)
  else()
    set(${out} TRUE PARENT_SCOPE)
  endif()
endfunction()

# Sets OUT to PATH as GCC writes it in a dependency file, escaped for a sed expression: as a
# pattern matching only itself, or (REPLACEMENT) as text put in its place.
function(scanlume_depfile_sed_text out path)
  cmake_parse_arguments(A "REPLACEMENT" "" "" ${ARGN})
  string(REGEX REPLACE "([ \t#])" "\\\\\\1" text "${path}")
  string(REPLACE "$" "$$" text "${text}")
  string(REPLACE "\\" "\\\\" text "${text}")
  if(A_REPLACEMENT)
    string(REGEX REPLACE "([&/])" "\\\\\\1" text "${text}")
  else()
    string(REGEX REPLACE "([.*[^$/])" "\\\\\\1" text "${text}")
  endif()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# Sets OUT to the launcher that rewrites each dependency file with rules written into the build
# folder: a path starting with the build folder loses it, one starting with the checkout starts
# with the way from the build folder to the checkout instead.
function(scanlume_relative_depfile_launcher out)
  scanlume_depfile_sed_text(build_pattern "${CMAKE_BINARY_DIR}")
  scanlume_depfile_sed_text(source_pattern "${CMAKE_SOURCE_DIR}")
  file(RELATIVE_PATH build_to_source "${CMAKE_BINARY_DIR}" "${CMAKE_SOURCE_DIR}")
  # With one "/" after it (CMake gives "../../" but "../../a"), or empty where they are one.
  string(REGEX REPLACE "([^/])$" "\\1/" build_to_source "${build_to_source}")
  scanlume_depfile_sed_text(source_replacement "${build_to_source}" REPLACEMENT)
  # The build folder first: it may lie inside the checkout.
  set(rules "${CMAKE_BINARY_DIR}/CMakeFiles/relative-depfile.sed")
  file(WRITE "${rules}"
    "s/\\(^\\| \\)${build_pattern}\\//\\1/g\n"
    "s/\\(^\\| \\)${source_pattern}\\//\\1${source_replacement}/g\n")
  set(${out} "${CMAKE_SOURCE_DIR}/cmake/relative-depfile" "${rules}" PARENT_SCOPE)
endfunction()

set(scanlume_compile_launcher)
if(CMAKE_GENERATOR MATCHES "Ninja")
  scanlume_depfile_reads_whole(scanlume_source_read_whole "${CMAKE_SOURCE_DIR}")
  scanlume_depfile_reads_whole(scanlume_build_read_whole "${CMAKE_BINARY_DIR}")
  if(NOT scanlume_source_read_whole OR NOT scanlume_build_read_whole)
    scanlume_relative_depfile_launcher(scanlume_compile_launcher)
  endif()
endif()
find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
  list(APPEND scanlume_compile_launcher ${CCACHE_PROGRAM})
endif()
if(scanlume_compile_launcher)
  set(CMAKE_CXX_COMPILER_LAUNCHER ${scanlume_compile_launcher})
  set(CMAKE_C_COMPILER_LAUNCHER ${scanlume_compile_launcher})
endif()
