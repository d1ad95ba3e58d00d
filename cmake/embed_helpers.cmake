# Shared by the scripts that turn files into C++ sources at build time.

# Sets VARIABLE to HEX (as file(READ ... HEX) or string(HEX) give it) with every byte written as
# "\xNN", so no escape can run into the next character.
function(escape_hex_bytes hex variable)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\\\\x\\1" escaped "${hex}")
  set(${variable} "${escaped}" PARENT_SCOPE)
endfunction()

# Writes CONTENT to PATH only when it differs, so an unchanged source does not recompile.
function(write_if_changed path content)
  if(EXISTS "${path}")
    file(READ "${path}" previous)
    if(previous STREQUAL content)
      return()
    endif()
  endif()
  file(WRITE "${path}" "${content}")
endfunction()

# An included part replaces its line whole: its own last line end stands for the line's.
function(_embed_read_part root path variable)
  if(NOT EXISTS "${root}/${path}")
    message(FATAL_ERROR "page part ${path} does not exist")
  endif()
  file(READ "${root}/${path}" content)
  string(REGEX REPLACE "\n$" "" content "${content}")
  set(${variable} "${content}\n" PARENT_SCOPE)
endfunction()

# Sets VARIABLE to the file ROOT/PATH with every line that holds nothing but an include comment
# ("/* include: PART */" or "<!-- include: PART -->") replaced by the file at ROOT/PART, in
# place, until none is left, so a page is served as one file while it is kept in parts.
function(expand_includes root path variable)
  set(include_line "[ \t]*(/\\* include: [^ \t\n]+ \\*/|<!-- include: [^ \t\n]+ -->)[ \t]*\n")
  _embed_read_part("${root}" "${path}" page)
  set(page "\n${page}")  # every include line now follows a line end
  foreach(depth RANGE 8)
    string(REGEX MATCHALL "${include_line}" lines "${page}")
    if(NOT lines)
      break()
    endif()
    if(depth EQUAL 8)
      message(FATAL_ERROR "page parts include each other without end")
    endif()
    foreach(line IN LISTS lines)
      string(FIND "${page}" "\n${line}" at)
      if(at EQUAL -1)
        message(FATAL_ERROR "an include comment shares its line with other text: ${line}")
      endif()
      string(REGEX REPLACE "^[ \t]*(/\\* include: |<!-- include: )([^ \t\n]+).*$" "\\2" part
                           "${line}")
      _embed_read_part("${root}" "${part}" content)
      string(REPLACE "\n${line}" "\n${content}" page "${page}")
    endforeach()
  endforeach()
  string(SUBSTRING "${page}" 1 -1 page)
  set(${variable} "${page}" PARENT_SCOPE)
endfunction()
