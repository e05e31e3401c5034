# Makes answerd's table of the voice formats, answer_service/formats_table.py,
# from the one table of them, modem/voice_formats.def (the rows the C++
# programs are compiled with):
#   cmake -DDEF=modem/voice_formats.def -DOUT=.../formats_table.py -P formats_table.cmake
# A line that begins VOICE_FORMAT( but is not a row of the form the file's
# head gives stops the build, as does a table without rows.
file(STRINGS ${DEF} lines REGEX "^VOICE_FORMAT\\(")
set(quoted "\"[^\"\\\\]*\"")
set(number "[0-9]+")
set(row_re "^VOICE_FORMAT\\((${quoted}), (${quoted}), (${number}), (${number}), (${number}), (${number}), (.+)\\)$")
set(rows "")
foreach(line IN LISTS lines)
  if(NOT line MATCHES "${row_re}")
    message(FATAL_ERROR "${DEF}: not a row of the table: ${line}")
  endif()
  set(fields "${CMAKE_MATCH_1}, ${CMAKE_MATCH_2}, ${CMAKE_MATCH_3}, ${CMAKE_MATCH_4}, ${CMAKE_MATCH_5}, ${CMAKE_MATCH_6}")
  set(vsm "${CMAKE_MATCH_7}")
  if(vsm STREQUAL "nullptr")
    set(vsm "")
  elseif(NOT vsm MATCHES "^${quoted}(, ${quoted})*$")
    message(FATAL_ERROR "${DEF}: not a list of \"+VSM=?\" names: ${vsm}")
  else()
    string(APPEND vsm ",")
  endif()
  string(APPEND rows "    VoiceFormat(${fields}, (${vsm})),\n")
endforeach()
if(rows STREQUAL "")
  message(FATAL_ERROR "${DEF}: no rows")
endif()
set(text "\"\"\"The voice formats, one row each, in the order of modem/voice_formats.def,
which this file is made from by the build (tools/answerd/formats_table.cmake):
the same table the C++ programs are compiled with. Not to be edited.\"\"\"

import collections

VoiceFormat = collections.namedtuple(
    \"VoiceFormat\", \"name description sample_rate bits_per_sample bytes_per_second preference vsm_names\")

ROWS = (
${rows})
")
file(WRITE ${OUT}.tmp "${text}")
file(RENAME ${OUT}.tmp ${OUT})
