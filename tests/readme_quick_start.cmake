# SPDX-License-Identifier: MIT
# The README's Quick start shows the example host's standard error: this runs the command of its
# sh block that starts build/default/examples/varniq-example (the last of that line's && parts),
# with the example built here (EXAMPLE, through EMULATOR in a cross build) in its place, in
# SOURCE_DIR, and compares its standard error with the text block that follows, byte for byte.
# Usage: cmake -DREADME=README.md -DSOURCE_DIR=DIR -DEXAMPLE=PROGRAM [-DEMULATOR=...] -P this
cmake_minimum_required(VERSION 3.25)

file(STRINGS "${README}" lines)
set(section FALSE)
set(fence "")
set(command "")
set(expected "")
set(state "")
foreach(line IN LISTS lines)
  if(line STREQUAL "## Quick start")
    set(section TRUE)
  elseif(section AND line MATCHES "^## ")
    break()
  elseif(section AND fence STREQUAL "" AND line MATCHES "^```([a-z]+)$")
    set(fence "${CMAKE_MATCH_1}")
  elseif(section AND NOT fence STREQUAL "" AND line STREQUAL "```")
    if(fence STREQUAL "text" AND state STREQUAL "command")
      set(state "done")
    endif()
    set(fence "")
  elseif(fence STREQUAL "sh" AND state STREQUAL "" AND
         line MATCHES "(^|&& )(build/default/examples/varniq-example( [^&]*)?)$")
    set(command "${CMAKE_MATCH_2}")
    set(state "command")
  elseif(fence STREQUAL "text" AND state STREQUAL "command")
    string(APPEND expected "${line}\n")
  endif()
endforeach()
if(NOT state STREQUAL "done" OR expected STREQUAL "")
  message(FATAL_ERROR "no sh block running build/default/examples/varniq-example, followed by "
    "a text block, under '## Quick start' in ${README}")
endif()

separate_arguments(arguments UNIX_COMMAND "${command}")
list(POP_FRONT arguments)
execute_process(COMMAND ${EMULATOR} "${EXAMPLE}" ${arguments} WORKING_DIRECTORY "${SOURCE_DIR}"
  RESULT_VARIABLE status OUTPUT_QUIET ERROR_VARIABLE got)
if(NOT status EQUAL 0 OR NOT got STREQUAL expected)
  message(FATAL_ERROR "$ ${command}\nexit ${status}\n--- the README shows\n${expected}"
    "--- got\n${got}---")
endif()
