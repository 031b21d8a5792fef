# SPDX-License-Identifier: MIT
# Compares the dynamic interface of LIBRARY (soname, needed libraries, defined dynamic symbols)
# with the checked-in REFERENCE, line for line. A reference line ending in "[NAME...]" holds only
# where each NAME is the C library (C_LIBRARY: glibc or musl) or the machine's GNU type
# (ARCHITECTURE, e.g. arm-linux-gnueabihf). NM is the nm that reads LIBRARY's machine code (the
# cross build's own). A sanitized build (SANITIZE non-empty) links the sanitizer runtime and
# exports its hooks, so the test skips itself there.
cmake_minimum_required(VERSION 3.25)

if(SANITIZE)
  message("SKIPPED: built with -fsanitize=${SANITIZE}, which adds the sanitizer runtime's "
          "needs and symbols; the plain build runs this test")
  return()
endif()

execute_process(COMMAND readelf -d --wide "${LIBRARY}" OUTPUT_VARIABLE dynamic
  COMMAND_ERROR_IS_FATAL ANY)
if(NOT NM)
  set(NM nm)
endif()
execute_process(COMMAND "${NM}" -D --defined-only "${LIBRARY}" OUTPUT_VARIABLE symbols
  COMMAND_ERROR_IS_FATAL ANY)

set(got "")
string(REGEX MATCHALL "\\((SONAME|NEEDED)\\)[^\n]*" entries "${dynamic}")
foreach(entry IN LISTS entries)
  if(entry MATCHES "^\\(([A-Z]+)\\)[^[]*\\[(.*)\\]$")
    string(TOLOWER "${CMAKE_MATCH_1}" tag)
    list(APPEND got "${tag} ${CMAKE_MATCH_2}")
  else()
    list(APPEND got "unparsed: ${entry}")
  endif()
endforeach()
string(REGEX MATCHALL "[^\n]+" lines "${symbols}")
foreach(line IN LISTS lines)
  # "address type name"; the address may be missing
  if(line MATCHES "^([0-9a-fA-F]+ +)?([^ ].*)$")
    # A version node's own symbol: binutils' nm shows "A NODE", llvm-nm "A NODE@@NODE".
    set(entry "${CMAKE_MATCH_2}")
    if(entry MATCHES "^A ([A-Za-z0-9_.]+)@@([A-Za-z0-9_.]+)$" AND
       CMAKE_MATCH_1 STREQUAL CMAKE_MATCH_2)
      set(entry "A ${CMAKE_MATCH_1}")
    endif()
    list(APPEND got "${entry}")
  endif()
endforeach()

file(STRINGS "${REFERENCE}" reference REGEX "^[^#]")
set(expected "")
foreach(line IN LISTS reference)
  if(line MATCHES "^(.*[^ ]) +\\[([a-z0-9_ -]+)\\]$")
    set(entry "${CMAKE_MATCH_1}")
    separate_arguments(names UNIX_COMMAND "${CMAKE_MATCH_2}")
    list(REMOVE_ITEM names "${C_LIBRARY}" "${ARCHITECTURE}")
    if(NOT names)
      list(APPEND expected "${entry}")
    endif()
  else()
    list(APPEND expected "${line}")
  endif()
endforeach()
list(SORT got)
list(SORT expected)
if(NOT got STREQUAL expected)
  set(missing ${expected})
  list(REMOVE_ITEM missing ${got})
  set(extra ${got})
  list(REMOVE_ITEM extra ${expected})
  list(JOIN missing "\n  " missing)
  list(JOIN extra "\n  " extra)
  message(FATAL_ERROR "${LIBRARY} differs from ${REFERENCE}\n"
    "in the reference, not in the library:\n  ${missing}\n"
    "in the library, not in the reference:\n  ${extra}\n")
endif()
