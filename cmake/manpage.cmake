# Writes a manual page for a program from its own --help, at build time:
#
#   cmake -DPROGRAM=bin/configd-host -DNAME=configd-host -DSUMMARY="..." \
#         -DVERSION=1.0.0 -DOUTPUT=man/man1/configd-host.1 -P manpage.cmake
#
# The page holds the help text as it is (no fill), under NAME, DESCRIPTION
# and SEE ALSO, so it says what the program says and never falls behind it.
foreach(v PROGRAM NAME SUMMARY VERSION OUTPUT)
  if(NOT DEFINED ${v})
    message(FATAL_ERROR "manpage.cmake: ${v} is required")
  endif()
endforeach()
execute_process(COMMAND "${PROGRAM}" --help OUTPUT_VARIABLE help RESULT_VARIABLE rc
  ERROR_VARIABLE err)
if(NOT rc EQUAL 0 OR help STREQUAL "")
  message(FATAL_ERROR "manpage.cmake: ${PROGRAM} --help failed (${rc}): ${err}")
endif()
# roff: a backslash is written \e; a line may not begin with . or '.
string(REPLACE "\\" "\\e" help "${help}")
string(REGEX REPLACE "(^|\n)([.'])" "\\1\\\\&\\2" help "${help}")
string(TOUPPER "${NAME}" title)
set(others configd-host configd-capture configd-genmachine)
list(REMOVE_ITEM others ${NAME})
set(see "")
foreach(o ${others})
  if(see)
    string(APPEND see ",\n")
  endif()
  string(APPEND see ".BR ${o} (1)")
endforeach()
file(WRITE "${OUTPUT}.tmp" ".TH ${title} 1 \"\" \"configd ${VERSION}\" \"User Commands\"
.SH NAME
${NAME} \\- ${SUMMARY}
.SH DESCRIPTION
The text below is the program's own
.BR \\-\\-help .
.PP
.nf
${help}.fi
.SH SEE ALSO
${see}
.PP
The documentation installed with configd (README.md and docs/ below share/doc/configd).
")
execute_process(COMMAND "${CMAKE_COMMAND}" -E copy_if_different "${OUTPUT}.tmp" "${OUTPUT}")
file(REMOVE "${OUTPUT}.tmp")
