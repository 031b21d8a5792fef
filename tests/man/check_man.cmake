# Checks the manual page: groff renders PAGE with every warning on and says nothing, man -l shows
# it, and in a tree installed from BUILD_DIR into WORK, man finds the page under each of its names
# (MANPATH at that tree only) and groff renders the link pages there without a warning.
cmake_minimum_required(VERSION 3.25)

set(ENV{MANWIDTH} 80)
set(ENV{MANPAGER} cat)
set(ENV{PAGER} cat)
set(synopsis "void VARNIQ_errorPrintW(const char *format, ...);")

# Runs a command that must exit 0 with nothing on stderr; its stdout goes to out_var.
function(quiet out_var)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE out
    ERROR_VARIABLE err)
  if(NOT status EQUAL 0 OR NOT err STREQUAL "")
    string(REPLACE ";" " " command "${ARGN}")
    message(FATAL_ERROR "${command}: exit ${status}, stderr:\n${err}")
  endif()
  set(${out_var} "${out}" PARENT_SCOPE)
endfunction()

function(require_page what text)
  string(FIND "${text}" "${synopsis}" at)
  if(at EQUAL -1 OR NOT text MATCHES "\nNAME\n +varniqerr, +VARNIQ_errorProg")
    message(FATAL_ERROR "${what} does not show the page:\n${text}")
  endif()
endfunction()

quiet(ignored groff -man -ww -z "${PAGE}")
quiet(shown man -l "${PAGE}")
require_page("man -l ${PAGE}" "${shown}")

file(REMOVE_RECURSE "${WORK}")
quiet(ignored "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${WORK}")
set(ENV{MANPATH} "${WORK}/share/man")
foreach(name varniqerr VARNIQ_errorProg VARNIQ_errorPrint VARNIQ_errorPrintW)
  if(NOT EXISTS "${WORK}/share/man/man3/${name}.3")
    message(FATAL_ERROR "${name}.3 is not installed in ${WORK}/share/man/man3")
  endif()
  quiet(where man -w 3 ${name})
  string(STRIP "${where}" where)
  if(NOT where STREQUAL "${WORK}/share/man/man3/varniqerr.3")
    message(FATAL_ERROR "man -w 3 ${name} gives '${where}', not the installed page")
  endif()
  quiet(shown man 3 ${name})
  require_page("man 3 ${name}" "${shown}")
  execute_process(COMMAND groff -man -ww -z man3/${name}.3 WORKING_DIRECTORY "${WORK}/share/man"
    RESULT_VARIABLE status ERROR_VARIABLE err)
  if(NOT status EQUAL 0 OR NOT err STREQUAL "")
    message(FATAL_ERROR "groff -man -ww -z man3/${name}.3: exit ${status}\n${err}")
  endif()
endforeach()
