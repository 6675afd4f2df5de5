# Joins a script from its parts: each line "//@join <name>" of SOURCE is replaced by the whole of
# the file <name> beside SOURCE, and the result is written to OUTPUT.
#   cmake -DSOURCE=<file> -DOUTPUT=<file> -P join_sources.cmake

file(READ "${SOURCE}" text)
get_filename_component(folder "${SOURCE}" DIRECTORY)
string(REGEX MATCHALL "(^|\n)//@join [A-Za-z0-9_.-]+\n" markers "${text}")
if(NOT markers)
  message(FATAL_ERROR "${SOURCE} names no part to join")
endif()
foreach(marker IN LISTS markers)
  string(REGEX REPLACE "^\n?//@join ([A-Za-z0-9_.-]+)\n$" "\\1" name "${marker}")
  if(NOT EXISTS "${folder}/${name}")
    message(FATAL_ERROR "${SOURCE} joins ${name}, which is not beside it")
  endif()
  file(READ "${folder}/${name}" part)
  string(FIND "${text}" "//@join ${name}\n" at)
  string(LENGTH "//@join ${name}\n" marker_length)
  string(SUBSTRING "${text}" 0 ${at} before)
  math(EXPR after_at "${at} + ${marker_length}")
  string(SUBSTRING "${text}" ${after_at} -1 after)
  set(text "${before}${part}${after}")
endforeach()
file(WRITE "${OUTPUT}" "${text}")
