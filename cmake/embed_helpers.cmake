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
