# SPDX-License-Identifier: MIT
# Builds and runs one caller in another language and checks what reached its fd 2 (a pipe), byte
# for byte. Run with cmake -P and:
#   WORK      scratch folder, emptied first unless KEEP_WORK is set; BUILD and RUN run in it
#   BUILD     a list: the command that builds the caller (optional)
#   BUILD_SKIP  if set, a failed BUILD skips the test with this reason (e.g. npm found no registry)
#   RUN       a list: the command that runs the caller, given THREADS LINES LONG
#   ENV       a list of NAME=value set for BUILD and RUN
#   EXPECTED  the file the caller's stderr must start with (lines.expected)
#   THREADS, LINES, LONG  then THREADS threads (or processes) print LINES lines each, line I of
#             thread T being "caller: WARNING: thread T line I: " and a payload of 100 bytes (I
#             even) or LONG bytes (I odd), every byte the letter 'a' + T
# The stderr must hold the expected lines, then every thread's lines, each whole and once, each
# thread's in order (their interleaving is free), and nothing else. A caller that finds a tool it
# needs missing prints "SKIPPED: reason" on stdout and exits 0: the test then reports itself
# skipped. Anything else on stdout is the caller's complaint and fails the test.
cmake_minimum_required(VERSION 3.25)

foreach(setting IN LISTS ENV)
  string(REGEX MATCH "^([^=]+)=(.*)$" ignored "${setting}")
  set(ENV{${CMAKE_MATCH_1}} "${CMAKE_MATCH_2}")
endforeach()
if(NOT KEEP_WORK)
  file(REMOVE_RECURSE "${WORK}")
endif()
file(MAKE_DIRECTORY "${WORK}")

if(BUILD)
  execute_process(COMMAND ${BUILD} WORKING_DIRECTORY "${WORK}" RESULT_VARIABLE status
    OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT status EQUAL 0)
    string(REPLACE ";" " " command "${BUILD}")
    if(BUILD_SKIP)
      message("SKIPPED: ${BUILD_SKIP} (${command}: exit ${status})\n${out}")
      return()
    endif()
    message(FATAL_ERROR "build failed (${status}): ${command}\n${out}")
  endif()
endif()

execute_process(COMMAND ${RUN} ${THREADS} ${LINES} ${LONG} WORKING_DIRECTORY "${WORK}"
  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(status EQUAL 0 AND out MATCHES "^SKIPPED: ")
  message("${out}")
  return()
endif()
file(WRITE "${WORK}/stderr.txt" "${err}")  # kept for a look after a failure
string(REPLACE ";" " " command "${RUN}")
if(NOT status EQUAL 0 OR NOT out STREQUAL "")
  message(FATAL_ERROR "${command}: exit ${status}, stdout:\n${out}")
endif()

file(READ "${EXPECTED}" expected)
string(LENGTH "${expected}" length)
string(SUBSTRING "${err}" 0 ${length} head)
if(NOT head STREQUAL expected)
  message(FATAL_ERROR "${command}: stderr (${WORK}/stderr.txt) does not start with the lines of "
    "${EXPECTED}\n--- expected\n${expected}--- got\n${err}---")
endif()

# The threads' lines.
string(SUBSTRING "${err}" ${length} -1 rest)
if(NOT rest MATCHES "\n$")
  message(FATAL_ERROR "${command}: stderr (${WORK}/stderr.txt) does not end with a newline")
endif()
string(REGEX REPLACE "\n$" "" rest "${rest}")
string(REPLACE "\n" ";" lines "${rest}")
math(EXPR last_thread "${THREADS} - 1")
foreach(thread RANGE ${last_thread})
  set(next_${thread} 0)
endforeach()
set(letters abcdefghijklmnopqrstuvwxyz)
foreach(line IN LISTS lines)
  set(whole FALSE)
  if(line MATCHES "^caller: WARNING: thread ([0-9]+) line ([0-9]+): ([a-z]*)$")
    set(thread ${CMAKE_MATCH_1})
    set(number ${CMAKE_MATCH_2})
    set(payload "${CMAKE_MATCH_3}")
    string(LENGTH "${payload}" size)
    math(EXPR odd "${number} % 2")
    set(size_expected 100)
    if(odd)
      set(size_expected ${LONG})
    endif()
    if(thread LESS THREADS AND number EQUAL next_${thread} AND size EQUAL size_expected)
      string(SUBSTRING ${letters} ${thread} 1 letter)
      if(payload MATCHES "^${letter}+$")
        set(whole TRUE)
        math(EXPR next_${thread} "${number} + 1")
      endif()
    endif()
  endif()
  if(NOT whole)
    string(SUBSTRING "${line}" 0 200 start)
    message(FATAL_ERROR "${command}: a line that is not the next whole line of a thread "
      "(stderr in ${WORK}/stderr.txt), it starts with:\n${start}")
  endif()
endforeach()
foreach(thread RANGE ${last_thread})
  if(NOT next_${thread} EQUAL LINES)
    message(FATAL_ERROR "${command}: thread ${thread} printed ${next_${thread}} of ${LINES} lines")
  endif()
endforeach()
