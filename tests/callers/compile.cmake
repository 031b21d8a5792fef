# SPDX-License-Identifier: MIT
# Compiles SOURCE with COMPILER and FLAGS (a list) against the project's include folder INCLUDE.
#   EXPECT=pass          the compile must succeed without a diagnostic
#   EXPECT=format_error  it must fail, and for a format diagnostic (so a typo or a missing header
#                        cannot make the test pass)
# A compiler that was not found at configure time skips the test.
cmake_minimum_required(VERSION 3.25)

if(NOT COMPILER)
  message("SKIPPED: ${COMPILER_NAME} was not found when the project was configured")
  return()
endif()
execute_process(COMMAND "${COMPILER}" ${FLAGS} "-I${INCLUDE}" -c "${SOURCE}" -o /dev/null
  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
string(REPLACE ";" " " command "${COMPILER} ${FLAGS} -I${INCLUDE} -c ${SOURCE}")
if(EXPECT STREQUAL "pass")
  if(NOT status EQUAL 0 OR NOT out STREQUAL "")
    message(FATAL_ERROR "expected a clean compile: ${command}\n${out}")
  endif()
elseif(EXPECT STREQUAL "format_error")
  # gcc: [-Werror=format=]; clang: [-Werror,-Wformat]
  if(status EQUAL 0 OR NOT out MATCHES "error: [^\n]*format[^\n]*\\[-Werror[=,](-W)?format")
    message(FATAL_ERROR "expected a format error: ${command}\nexit ${status}\n${out}")
  endif()
else()
  message(FATAL_ERROR "unknown EXPECT '${EXPECT}'")
endif()
