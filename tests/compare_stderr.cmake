# SPDX-License-Identifier: MIT
# Runs PROGRAM (through EMULATOR, a list, when it is set) and fails unless it exits 0 and its
# standard error equals the file EXPECTED.
execute_process(COMMAND ${EMULATOR} ${PROGRAM} RESULT_VARIABLE status ERROR_VARIABLE got)
file(READ ${EXPECTED} expected)
if(NOT status EQUAL 0 OR NOT got STREQUAL expected)
  message(FATAL_ERROR "exit ${status}\n--- expected\n${expected}--- got\n${got}---")
endif()
