# SPDX-License-Identifier: MIT
# Every file git tracks in SOURCE_DIR names its licence in one of its first three lines (after a
# #! line or a manual page's .so line), as "SPDX-License-Identifier: MIT" in its own comment
# syntax, and names no other licence. Files with no comment syntax are left out, each kind for
# the reason given below. Without git, or outside a git checkout, the test skips itself.
# Usage: cmake -DSOURCE_DIR=DIR -P check_spdx.cmake
cmake_minimum_required(VERSION 3.25)

find_program(git git)
if(NOT git OR NOT EXISTS "${SOURCE_DIR}/.git")
  message("SKIPPED: ${SOURCE_DIR} is no git checkout (or git is missing), so its files are not "
          "known")
  return()
endif()
execute_process(COMMAND "${git}" -C "${SOURCE_DIR}" ls-files OUTPUT_VARIABLE files
  COMMAND_ERROR_IS_FATAL ANY)
string(REPLACE "\n" ";" files "${files}")

# No comment syntax: the licence text itself and Debian's copyright file, which state it; JSON;
# Debian's changelog and source format; bytes compared exactly (*.expected) or fed to the
# fuzzer (fuzz/corpus); the benchmark's drawn pictures, which bench/plot.py writes.
set(exempt "^(LICENSE|CMakePresets\\.json|debian/(copyright|changelog|source/format))$"
  "\\.expected$" "^fuzz/corpus/" "^bench/.*\\.svg$")

set(missing "")
set(other "")
foreach(file IN LISTS files)
  if(file STREQUAL "")
    continue()
  endif()
  set(left_out FALSE)
  foreach(pattern IN LISTS exempt)
    if(file MATCHES "${pattern}")
      set(left_out TRUE)
    endif()
  endforeach()
  if(left_out)
    continue()
  endif()
  file(STRINGS "${SOURCE_DIR}/${file}" head LIMIT_COUNT 3)
  string(REGEX MATCHALL "SPDX-License-Identifier: [^ ;*>-]+" identifiers "${head}")
  if(NOT identifiers)
    list(APPEND missing "${file}")
  elseif(NOT identifiers STREQUAL "SPDX-License-Identifier: MIT")
    list(APPEND other "${file}: ${identifiers}")
  endif()
endforeach()
if(missing OR other)
  list(JOIN missing "\n  " missing)
  list(JOIN other "\n  " other)
  message(FATAL_ERROR "no SPDX-License-Identifier: MIT in the first three lines of:\n  "
    "${missing}\nanother identifier in:\n  ${other}\n")
endif()
