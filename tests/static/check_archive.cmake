# SPDX-License-Identifier: MIT
# The static archive ARCHIVE defines the three operations as its only global names (nm -g
# --defined-only, every member) and leaves nothing of the C++ runtime undefined, so that a C
# program links it with the C compiler alone. NM is the nm that reads ARCHIVE's machine code (a
# cross build's own). A sanitized build (SANITIZE non-empty) adds the sanitizer's names, so the
# test skips itself there.
cmake_minimum_required(VERSION 3.25)

if(SANITIZE)
  message("SKIPPED: built with -fsanitize=${SANITIZE}, which adds the sanitizer runtime's "
          "names; the plain build runs this test")
  return()
endif()
if(NOT EXISTS "${ARCHIVE}")
  message(FATAL_ERROR "no static archive ${ARCHIVE}")
endif()
if(NOT NM)
  set(NM nm)
endif()

# "TYPE NAME" for each symbol nm lists, without addresses, member headers and blank lines.
function(symbols out_var)
  execute_process(COMMAND "${NM}" ${ARGN} "${ARCHIVE}" OUTPUT_VARIABLE listed
    COMMAND_ERROR_IS_FATAL ANY)
  string(REGEX MATCHALL "[^\n]+" lines "${listed}")
  set(found "")
  foreach(line IN LISTS lines)
    if(line MATCHES "^[0-9a-fA-F]* *([A-Za-z]) (.+)$")
      list(APPEND found "${CMAKE_MATCH_1} ${CMAKE_MATCH_2}")
    endif()
  endforeach()
  list(SORT found)
  set(${out_var} "${found}" PARENT_SCOPE)
endfunction()

symbols(defined -g --defined-only)
set(expected "T VARNIQ_errorPrint;T VARNIQ_errorPrintW;T VARNIQ_errorProg")
if(NOT defined STREQUAL expected)
  string(REPLACE ";" "\n  " defined "${defined}")
  message(FATAL_ERROR "${ARCHIVE} defines these global names:\n  ${defined}\n"
    "instead of the three operations alone")
endif()

# The C++ runtime's names: mangled ones (operator new, std::), its ABI support (__cxa_*, the
# personality routine __gxx_personality_v0) and the unwinder's resume, which only code with
# exceptions calls.
symbols(undefined -u)
set(runtime "")
foreach(symbol IN LISTS undefined)
  if(symbol MATCHES " (_Z|__cxa_|__gxx_|_Unwind_Resume)")
    list(APPEND runtime "${symbol}")
  endif()
endforeach()
if(runtime)
  string(REPLACE ";" "\n  " runtime "${runtime}")
  message(FATAL_ERROR "${ARCHIVE} needs the C++ runtime:\n  ${runtime}")
endif()
list(LENGTH undefined count)
message("${ARCHIVE}: the three operations global, ${count} names of the C library needed")
