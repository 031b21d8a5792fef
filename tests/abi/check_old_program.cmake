# SPDX-License-Identifier: MIT
# A program linked against the unversioned libvarniqerr-6.so of 6.0.0 runs unchanged against the
# library built here, whose three functions are in the version node VARNIQERR_6. PROGRAM was
# linked against STUB (tests/abi/unversioned_stub.c: that soname, the three functions
# unversioned); LIBRARY is the real library. The test shows, with READELF (the build's readelf):
#   - the program needs libvarniqerr-6.so and has no run path; its three references carry no
#     version, and it needs no version of libvarniqerr-6.so;
#   - the library defines each of the three once, as the default version NAME@@VARNIQERR_6;
#   - run with the library's folder in LD_LIBRARY_PATH (and LD_BIND_NOW=1, so that every
#     reference is bound at start), the program exits 0 and prints its two lines byte for byte;
#     with glibc, LD_DEBUG=bindings shows each unversioned reference bound in LIBRARY;
#   - run with STUB's folder instead, it prints nothing: the folder given decides which library
#     serves it, so the lines above came from LIBRARY.
# EMULATOR (a list) runs the program in a cross build; C_LIBRARY is glibc or musl; WORK a scratch
# folder. A sanitized LIBRARY needs its runtime in the program, so the test skips itself there.
cmake_minimum_required(VERSION 3.25)

if(SANITIZE)
  message("SKIPPED: built with -fsanitize=${SANITIZE}, whose library needs the sanitizer runtime "
          "in the program; the plain build runs this test")
  return()
endif()
if(NOT READELF)
  set(READELF readelf)
endif()
set(names VARNIQ_errorProg VARNIQ_errorPrint VARNIQ_errorPrintW)

function(readelf out_var)
  execute_process(COMMAND "${READELF}" -W ${ARGN} OUTPUT_VARIABLE out COMMAND_ERROR_IS_FATAL ANY)
  set(${out_var} "${out}" PARENT_SCOPE)
endfunction()

# The program: needs the soname, no run path, unversioned references, no version of the library.
readelf(dynamic -d "${PROGRAM}")
if(NOT dynamic MATCHES "\\(NEEDED\\)[^\n]*\\[libvarniqerr-6\\.so\\]")
  message(FATAL_ERROR "${PROGRAM} does not need libvarniqerr-6.so:\n${dynamic}")
endif()
if(dynamic MATCHES "\\((RUNPATH|RPATH)\\)[^\n]*")
  message(FATAL_ERROR "${PROGRAM} has a run path, which would choose the library for it: "
    "${CMAKE_MATCH_0}")
endif()
readelf(symbols --dyn-syms "${PROGRAM}")
foreach(name IN LISTS names)
  if(NOT symbols MATCHES " UND ${name}\n")
    message(FATAL_ERROR "${PROGRAM} has no unversioned reference to ${name}:\n${symbols}")
  endif()
endforeach()
readelf(versions -V "${PROGRAM}")
if(versions MATCHES "File: libvarniqerr")
  message(FATAL_ERROR "${PROGRAM} needs a version of libvarniqerr-6.so:\n${versions}")
endif()

# The library: each function defined once, as the default version of VARNIQERR_6.
readelf(symbols --dyn-syms "${LIBRARY}")
foreach(name IN LISTS names)
  string(REGEX MATCHALL "[^\n]* ${name}(@[^\n]*)?\n" entries "${symbols}")
  # (ppc64el's readelf shows the local entry point, "[<localentry>: 8]", before the index)
  if(NOT entries MATCHES "^[^;]* FUNC +GLOBAL +DEFAULT +(\\[<localentry>: [0-9]+\\] +)?[0-9]+ ${name}@@VARNIQERR_6\n$")
    message(FATAL_ERROR "${LIBRARY} does not define ${name} once, as ${name}@@VARNIQERR_6:\n"
      "${entries}")
  endif()
endforeach()

file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}")
get_filename_component(library_dir "${LIBRARY}" DIRECTORY)
get_filename_component(stub_dir "${STUB}" DIRECTORY)
set(debug "")
if(C_LIBRARY STREQUAL "glibc")
  set(debug LD_DEBUG=bindings "LD_DEBUG_OUTPUT=${WORK}/bindings")
endif()
execute_process(
  COMMAND "${CMAKE_COMMAND}" -E env "LD_LIBRARY_PATH=${library_dir}" LD_BIND_NOW=1 ${debug}
    ${EMULATOR} "${PROGRAM}"
  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
string(CONCAT expected
  "old-program: ERROR: linked against 6.0.0, errno: No such file or directory\n"
  "old-program: WARNING: 3 references, none versioned\n")
if(NOT status EQUAL 0 OR NOT out STREQUAL "" OR NOT err STREQUAL expected)
  message(FATAL_ERROR "against ${LIBRARY}: exit ${status}\n--- expected stderr\n${expected}"
    "--- got stderr\n${err}--- stdout\n${out}---")
endif()

# glibc's loader names the file each reference was bound to; an unversioned reference is shown
# without a version (a versioned one ends in [VARNIQERR_6]).
if(debug)
  file(GLOB logs "${WORK}/bindings.*")
  set(bindings "")
  foreach(log IN LISTS logs)
    file(READ "${log}" text)
    string(APPEND bindings "${text}")
  endforeach()
  file(REAL_PATH "${LIBRARY}" real_library)
  foreach(name IN LISTS names)
    string(REGEX MATCH "binding file [^\n]* to ([^\n]*) \\[0\\]: normal symbol `${name}'[^\n]*"
      binding "${bindings}")
    if(NOT binding)
      message(FATAL_ERROR "LD_DEBUG=bindings shows no binding of ${name}:\n${bindings}")
    endif()
    file(REAL_PATH "${CMAKE_MATCH_1}" bound)
    if(NOT bound STREQUAL real_library OR binding MATCHES "\\[VARNIQERR")
      message(FATAL_ERROR "${name} is not bound, unversioned, in ${LIBRARY}: ${binding}")
    endif()
    message("${binding}")
  endforeach()
endif()

# The stub's folder instead: the stub serves the program, and it prints nothing.
execute_process(
  COMMAND "${CMAKE_COMMAND}" -E env "LD_LIBRARY_PATH=${stub_dir}" ${EMULATOR} "${PROGRAM}"
  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT status EQUAL 0 OR NOT "${out}${err}" STREQUAL "")
  message(FATAL_ERROR "against the stub in ${stub_dir}: exit ${status}, output:\n${out}${err}")
endif()
