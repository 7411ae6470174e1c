# SPDX-License-Identifier: MIT
# cmake -DSOURCE=doc/zumf32.3 -DOUTPUT=DIR -P man_groups.cmake
# Splits the FUNCTIONS section of zumf32(3) into one page per function group (each group begins
# with the line `.\" group: NAME TITLE`) and writes, for every function of a group, a page
# FUNCTION.3 that includes the group's page, so that `man QXOpenFile` finds it. Everything is
# handled as one string: the pages hold semicolons, which CMake lists would split.
file(READ ${SOURCE} text)
string(REGEX MATCH "(^|\n)\\.TH [^ ]+ 3 ([^\n]*)" th "${text}")
set(th_rest "${CMAKE_MATCH_2}")
set(marker ".\\\" group: ")
file(REMOVE_RECURSE ${OUTPUT})  # no page of a function that is gone
file(MAKE_DIRECTORY ${OUTPUT})
string(FIND "${text}" "\n.SH FUNCTIONS" start)
if(start LESS 0)
  message(FATAL_ERROR "${SOURCE}: no FUNCTIONS section")
endif()
string(SUBSTRING "${text}" ${start} -1 rest)
# The section ends at the next .SH after its own.
string(SUBSTRING "${rest}" 1 -1 after_heading)
string(FIND "${after_heading}" "\n.SH " end)
string(SUBSTRING "${after_heading}" 0 ${end} section)
set(groups "")
string(FIND "${section}" "${marker}" pos)
while(pos GREATER_EQUAL 0)
  string(SUBSTRING "${section}" ${pos} -1 section)
  string(FIND "${section}" "\n" eol)
  string(SUBSTRING "${section}" 0 ${eol} marker_line)
  string(LENGTH "${marker}" marker_length)
  string(SUBSTRING "${marker_line}" ${marker_length} -1 heading)
  string(REGEX MATCH "^([^ ]+) (.*)$" heading "${heading}")
  set(name "${CMAKE_MATCH_1}")
  set(title "${CMAKE_MATCH_2}")
  math(EXPR body_start "${eol} + 1")
  string(SUBSTRING "${section}" ${body_start} -1 section)
  string(FIND "${section}" "${marker}" pos)
  if(pos GREATER_EQUAL 0)
    string(SUBSTRING "${section}" 0 ${pos} body)
  else()
    set(body "${section}")
  endif()
  # Drop the group's own .SS heading: the page's NAME says it.
  string(REGEX REPLACE "^\\.SS [^\n]*\n" "" body "${body}")
  string(REGEX MATCHALL "\n\\.B [^\n(]*[ *][A-Za-z_]+\\(" declarations "\n${body}")
  set(functions "")
  foreach(declaration ${declarations})
    string(REGEX REPLACE ".*[ *]([A-Za-z_]+)\\($" "\\1" function "${declaration}")
    list(APPEND functions ${function})
  endforeach()
  if(NOT functions)
    message(FATAL_ERROR "${SOURCE}: group ${name} declares no function")
  endif()
  string(TOUPPER "${name}" upper)
  string(REPLACE "-" "\\-" roff_name "${name}")
  list(JOIN functions ", " function_list)
  file(WRITE ${OUTPUT}/${name}.3
    ".TH ${upper} 3 ${th_rest}\n"
    ".SH NAME\n${roff_name}, ${function_list} \\- ${title}\n"
    ".SH SYNOPSIS\n.nf\n.B #include <zumf32.h>\n.fi\n"
    ".SH DESCRIPTION\n"
    "These functions are part of\n.BR zumf32 (3),\nwhich describes sessions, the state buffer, result codes and configuration.\n"
    ".SH FUNCTIONS\n${body}"
    ".SH SEE ALSO\n.BR zumf32 (3)\n")
  foreach(function ${functions})
    file(WRITE ${OUTPUT}/${function}.3 ".so man3/${name}.3\n")
  endforeach()
  list(APPEND groups ${name})
endwhile()
if(NOT groups)
  message(FATAL_ERROR "${SOURCE}: no function groups")
endif()
