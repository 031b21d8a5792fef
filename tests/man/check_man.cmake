# SPDX-License-Identifier: MIT
# Checks the manual page: groff renders PAGE with every warning on and says nothing, man -l shows
# it, and in the tree installed at PREFIX, man finds the page under each of its names (MANPATH at
# that tree only) and groff renders the link pages there without a warning; then the page's
# example is built in WORK and run against that tree (LIBDIR: CMAKE_INSTALL_LIBDIR; SANITIZE:
# the build's sanitizers: a sanitized build does not run the example). The page's cc is the
# build's C compiler (C_COMPILER), and its ./programs run through EMULATOR (a list) if set.
cmake_minimum_required(VERSION 3.25)

# The page's tools, and pkg-config for its example: a missing one skips the test, by name.
foreach(tool groff man pkg-config)
  find_program(found_${tool} ${tool})
  if(NOT found_${tool})
    message("SKIPPED: ${tool} was not found")
    return()
  endif()
endforeach()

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

set(ENV{MANPATH} "${PREFIX}/share/man")
foreach(name varniqerr VARNIQ_errorProg VARNIQ_errorPrint VARNIQ_errorPrintW)
  if(NOT EXISTS "${PREFIX}/share/man/man3/${name}.3")
    message(FATAL_ERROR "${name}.3 is not installed in ${PREFIX}/share/man/man3")
  endif()
  quiet(where man -w 3 ${name})
  string(STRIP "${where}" where)
  if(NOT where STREQUAL "${PREFIX}/share/man/man3/varniqerr.3")
    message(FATAL_ERROR "man -w 3 ${name} gives '${where}', not the installed page")
  endif()
  quiet(shown man 3 ${name})
  require_page("man 3 ${name}" "${shown}")
  execute_process(COMMAND groff -man -ww -z man3/${name}.3
    WORKING_DIRECTORY "${PREFIX}/share/man"
    RESULT_VARIABLE status ERROR_VARIABLE err)
  if(NOT status EQUAL 0 OR NOT err STREQUAL "")
    message(FATAL_ERROR "groff -man -ww -z man3/${name}.3: exit ${status}\n${err}")
  endif()
endforeach()

# The example: its program is compiled and the commands under it are run as printed, against the
# installed tree only, and must print what the page shows. A sanitized library needs its runtime
# in the program, so sanitized builds stop here.
if(SANITIZE)
  return()
endif()
file(READ "${PAGE}" page)
string(FIND "${page}" "\n.SH EXAMPLE\n" at)
string(SUBSTRING "${page}" ${at} -1 page)
foreach(block program session)
  string(FIND "${page}" "\n.EX\n" begin)
  string(FIND "${page}" "\n.EE\n" end)
  if(begin EQUAL -1 OR end LESS begin)
    message(FATAL_ERROR "the EXAMPLE section lacks its ${block} in .EX/.EE")
  endif()
  math(EXPR begin "${begin} + 5")
  math(EXPR length "${end} - ${begin} + 1")
  string(SUBSTRING "${page}" ${begin} ${length} text)
  math(EXPR end "${end} + 5")
  string(SUBSTRING "${page}" ${end} -1 page)
  # The roff escapes used there, turned into what the reader sees.
  string(REPLACE "\\-" "-" text "${text}")
  string(REPLACE "\\[aq]" "'" text "${text}")
  foreach(escape "\\&" "\\fB" "\\fP")
    string(REPLACE "${escape}" "" text "${text}")
  endforeach()
  if(text MATCHES "\\\\")
    message(FATAL_ERROR "an escape this test does not know in the example:\n${text}")
  endif()
  set(${block} "${text}")
endforeach()

file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}")
file(WRITE "${WORK}/demo.c" "${program}")
set(ENV{PKG_CONFIG_PATH} "${PREFIX}/${LIBDIR}/pkgconfig")
set(ENV{PKG_CONFIG_LIBDIR} "${PREFIX}/${LIBDIR}/pkgconfig")
set(ENV{LD_LIBRARY_PATH} "${PREFIX}/${LIBDIR}")
if(C_COMPILER)
  file(WRITE "${WORK}/bin/cc" "#!/bin/sh\nexec \"${C_COMPILER}\" \"$@\"\n")
  file(CHMOD "${WORK}/bin/cc" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
  set(ENV{PATH} "${WORK}/bin:$ENV{PATH}")
endif()

# Runs one "$ command" of the session and compares its output with the lines printed under it.
function(run_shown command shown)
  set(run sh -c "${command}")
  if(EMULATOR AND command MATCHES "^\\./")
    string(REPLACE ";" " " emulator "${EMULATOR}")
    set(run sh -c "${emulator} ${command}")
  endif()
  execute_process(COMMAND ${run} WORKING_DIRECTORY "${WORK}"
    RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT status EQUAL 0 OR NOT "${out}${err}" STREQUAL "${shown}")
    message(FATAL_ERROR
      "$ ${command}\nexit ${status}\n--- the page shows\n${shown}--- got\n${out}${err}---")
  endif()
endfunction()

string(REPLACE "\n" ";" lines "${session}")
set(command "")
foreach(line IN LISTS lines)
  if(line MATCHES "^\\$ (.*)$")
    if(command)
      run_shown("${command}" "${shown}")
    endif()
    set(command "${CMAKE_MATCH_1}")
    set(shown "")
  elseif(NOT line STREQUAL "")
    string(APPEND shown "${line}\n")
  endif()
endforeach()
run_shown("${command}" "${shown}")
