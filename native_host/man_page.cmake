# Writes the host's manual page from what it prints for --help, so the two never differ (as
# cmake/ManPage.cmake does for the program).
# cmake -DPROGRAM=<brennoway-native-host> -DVERSION=<x.y> -DOUTPUT=<brennoway-native-host.1> -P man_page.cmake
execute_process(COMMAND ${PROGRAM} --help OUTPUT_VARIABLE manual RESULT_VARIABLE status)
if(NOT status EQUAL 0 OR manual STREQUAL "")
    message(FATAL_ERROR "${PROGRAM} --help gave no manual (status ${status})")
endif()
string(REPLACE "\\" "\\e" manual "${manual}")
string(REPLACE "-" "\\-" manual "${manual}")
string(REGEX REPLACE "(^|\n)([.'])" "\\1\\\\&\\2" manual "${manual}")
string(REGEX REPLACE "\n$" "" manual "${manual}")
file(WRITE ${OUTPUT} ".TH BRENNOWAY\\-NATIVE\\-HOST 1 \"\" \"brennoway ${VERSION}\" \"User Commands\"
.SH NAME
brennoway\\-native\\-host \\- connects the Brennoway browser extension to Brennoway
.SH DESCRIPTION
.nf
${manual}
.fi
")
