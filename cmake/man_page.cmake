# Writes the manual page of vantry-host from the text of its --help.
# Arguments: HOST (the program), OUTPUT (the page), VERSION.
execute_process(COMMAND ${HOST} --help OUTPUT_VARIABLE help RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${HOST} --help failed: ${status}")
endif()
# roff: a backslash is written \e, and a line must not start with a dot or an apostrophe.
string(REPLACE "\\" "\\e" help "${help}")
string(REGEX REPLACE "(^|\n)([.'])" "\\1\\\\&\\2" help "${help}")
file(WRITE ${OUTPUT}
".TH VANTRY-HOST 1 \"\" \"vantry ${VERSION}\" \"User Commands\"\n"
".SH NAME\nvantry-host \\- serve folders to an NFS version 3 client through the Vantry library\n"
".SH DESCRIPTION\n.nf\n${help}.fi\n")
