# SPDX-License-Identifier: MIT
# Every file git tracks in SOURCE_DIR names its licence, MIT, with an SPDX line in one of its
# first three lines (after a #! line or a manual page's .so line), in its own comment syntax, and
# names no other licence. Files with no comment syntax are left out, each kind for
# the reason given below. Without git, or outside a git checkout, the files are those under
# SOURCE_DIR but the output of a build.
# Usage: cmake -DSOURCE_DIR=DIR -P check_spdx.cmake
cmake_minimum_required(VERSION 3.25)

find_program(git git)
if(git AND EXISTS "${SOURCE_DIR}/.git")
  execute_process(COMMAND "${git}" -C "${SOURCE_DIR}" ls-files OUTPUT_VARIABLE files
    COMMAND_ERROR_IS_FATAL ANY)
  string(REPLACE "\n" ";" files "${files}")
else()
  # A copy of the tracked files (as in tests/bare/run.sh's root): every file but what a build
  # or dpkg-buildpackage leaves (.gitignore).
  file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE "${SOURCE_DIR}" "${SOURCE_DIR}/*")
  list(FILTER files EXCLUDE REGEX "^(build|obj-[^/]*|\\.git)/|(^|/)__pycache__/")
  list(FILTER files EXCLUDE REGEX "^debian/(\\.debhelper/|tmp/|libvarniqerr-[^/]*/|files$|\
debhelper-build-stamp$|[^/]*\\.debhelper\\.log$|[^/]*\\.substvars$)")
  list(FILTER files EXCLUDE REGEX "^\\.git$")  # a worktree's .git file
endif()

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
  list(REMOVE_DUPLICATES identifiers)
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
