# Writes the manual page from the text the built program prints for --help, so the two never differ.
# cmake -DPROGRAM=<brennoway> -DVERSION=<x.y> -DOUTPUT=<brennoway.1> -P ManPage.cmake
execute_process(COMMAND ${PROGRAM} --help OUTPUT_VARIABLE manual RESULT_VARIABLE status)
if(NOT status EQUAL 0 OR manual STREQUAL "")
    message(FATAL_ERROR "${PROGRAM} --help gave no manual (status ${status})")
endif()
# The manual is shown as it stands (no filling, no adjusting), so its aligned columns stay aligned.
# roff would read a backslash as an escape and a leading "." or "'" as a request; "-" must stay a
# minus so that options copied from the page work.
string(REPLACE "\\" "\\e" manual "${manual}")
string(REPLACE "-" "\\-" manual "${manual}")
string(REGEX REPLACE "(^|\n)([.'])" "\\1\\\\&\\2" manual "${manual}")
string(REGEX REPLACE "\n$" "" manual "${manual}")
file(WRITE ${OUTPUT} ".TH BRENNOWAY 1 \"\" \"brennoway ${VERSION}\" \"User Commands\"
.SH NAME
brennoway \\- multi\\-connection download manager for HTTP and HTTPS
.SH DESCRIPTION
.nf
${manual}
.fi
")
