# Writes the manual page from the text the built program prints for --help, so the two never differ.
# cmake -DPROGRAM=<brennoway> -DVERSION=<x.y> -DLOCALE=<en_US.UTF-8|zh_CN.UTF-8> -DOUTPUT=<brennoway.1>
#       -P ManPage.cmake
# The program speaks the language LOCALE names (the builder's own locale variables are cleared).
execute_process(COMMAND ${CMAKE_COMMAND} -E env --unset=LANGUAGE --unset=LC_ALL --unset=LC_MESSAGES LANG=${LOCALE}
                    ${PROGRAM} --help
                OUTPUT_VARIABLE manual RESULT_VARIABLE status)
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
if(LOCALE MATCHES "^zh")
    set(NAME_LINE "brennoway \\- 多任务下载器（HTTP/HTTPS）")
else()
    set(NAME_LINE "brennoway \\- multi\\-connection download manager for HTTP and HTTPS")
endif()
file(WRITE ${OUTPUT} ".TH BRENNOWAY 1 \"\" \"brennoway ${VERSION}\" \"User Commands\"
.SH NAME
${NAME_LINE}
.SH DESCRIPTION
.nf
${manual}
.fi
")
