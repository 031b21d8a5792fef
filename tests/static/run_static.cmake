# SPDX-License-Identifier: MIT
# Runs PROGRAM, linked with the static archive, after checking what it needs at run time
# (readelf -d, READELF): neither libvarniqerr-6.so nor a C++ runtime, and with FULLY_STATIC ON no
# shared object and no program interpreter at all (musl-gcc -static). Then, with EXPECTED, as
# compare_stderr.cmake does (exit 0, standard error equal to the file EXPECTED); else it must
# exit 0, its standard output shown (a program that prints "SKIPPED: " skips itself).
# EMULATOR (a list) runs it in a cross build.
cmake_minimum_required(VERSION 3.25)

if(NOT READELF)
  set(READELF readelf)
endif()
execute_process(COMMAND "${READELF}" -d -l --wide "${PROGRAM}" OUTPUT_VARIABLE headers
  COMMAND_ERROR_IS_FATAL ANY)
string(REGEX MATCHALL "\\(NEEDED\\)[^\n]*\\[[^]\n]*\\]" entries "${headers}")
set(needed "")
foreach(entry IN LISTS entries)
  string(REGEX REPLACE ".*\\[(.*)\\]" "\\1" library "${entry}")
  list(APPEND needed "${library}")
endforeach()
foreach(library IN LISTS needed)
  if(library MATCHES "^(libvarniqerr|libstdc\\+\\+|libc\\+\\+)")
    message(FATAL_ERROR "${PROGRAM}, linked with the static archive, needs ${library}")
  endif()
endforeach()
if(FULLY_STATIC AND (needed OR headers MATCHES "INTERP"))
  message(FATAL_ERROR "${PROGRAM} is not fully static: it needs '${needed}'\n${headers}")
endif()

if(EXPECTED)
  include(${CMAKE_CURRENT_LIST_DIR}/../compare_stderr.cmake)
else()
  execute_process(COMMAND ${EMULATOR} ${PROGRAM} RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${PROGRAM} exited ${status}")
  endif()
endif()
