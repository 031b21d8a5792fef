# The library as a user meets it: installed into a prefix, then found, linked and run by outside
# projects that see nothing but that prefix. Run with cmake -P and one ACTION:
#   install       cmake --install --strip BUILD_DIR into a staging folder, check that it holds
#                 the files the README lists and no other, then move it to PREFIX, so that
#                 anything depending on the path it was installed at breaks
#   tree          no file under PREFIX names a path from FORBIDDEN, no shared object has a run path
#   find_package  copy tests/consumers/cmake to WORK, configure it with CMAKE_PREFIX_PATH=PREFIX,
#                 build, run its programs (shared library, static archive), and compare their
#                 standard error byte for byte
#   pkg_config    compile tests/consumers/pkgconfig with one compiler command and the flags of
#                 pkg-config (searching PREFIX only), run it, compare its standard error; and
#                 pkgconfig/static.c with the C compiler, -static and pkg-config --static
#   meson         build tests/consumers/meson with meson, dependency('varniqerr') found by
#                 pkg-config in PREFIX only, shared and static (-Dstatic=true), run each program
#                 and compare its standard error (skipped without meson, or in a cross build)
#   subproject    build tests/consumers/subproject, which adds SOURCE_DIR with add_subdirectory,
#                 run its program and install it: only the program is installed
# Also: SOURCE_DIR (this source tree), WORK (scratch folder), LIBDIR (CMAKE_INSTALL_LIBDIR),
# FORBIDDEN (paths of the source and build trees), C_COMPILER, CXX_COMPILER, GENERATOR,
# SANITIZE (a sanitized library needs its runtime in the consumer, so all but install skip),
# TOOLCHAIN (the build's toolchain file, which the CMake projects get too), EMULATOR (a list:
# what runs the programs of a cross build, e.g. qemu-aarch64; empty in a native build) and STATIC
# (OFF where the tree was built without the static archive: its consumers are left out) and
# CROSS (ON in a cross build, which the meson project skips).
cmake_minimum_required(VERSION 3.25)

if(SANITIZE AND NOT ACTION MATCHES "^(install|subproject)$")
  message("SKIPPED: a library built with -fsanitize=${SANITIZE} needs the sanitizer runtime in "
          "every consumer; the plain build runs this test")
  return()
endif()

# Runs a command; on failure shows its output and stops.
function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT status EQUAL 0)
    string(REPLACE ";" " " command "${ARGN}")
    message(FATAL_ERROR "failed (${status}): ${command}\n${out}")
  endif()
endfunction()

# Fails unless path (after resolving links and "..") lies in PREFIX.
function(require_inside_prefix what path)
  file(REAL_PATH "${path}" real)
  file(REAL_PATH "${PREFIX}" root)
  cmake_path(IS_PREFIX root "${real}" NORMALIZE inside)
  if(NOT inside)
    message(FATAL_ERROR "${what} ${path} is outside the installed tree ${PREFIX}")
  endif()
endfunction()

# The RUNPATH and RPATH entries of an ELF file.
function(run_paths file out_var)
  execute_process(COMMAND readelf -d "${file}" OUTPUT_VARIABLE dynamic COMMAND_ERROR_IS_FATAL ANY)
  string(REGEX MATCHALL "\\((RUNPATH|RPATH)\\)[^\n]*\\[[^]\n]*\\]" entries "${dynamic}")
  set(paths "")
  foreach(entry IN LISTS entries)
    string(REGEX REPLACE ".*\\[(.*)\\]" "\\1" value "${entry}")
    string(REPLACE ":" ";" value "${value}")
    list(APPEND paths ${value})
  endforeach()
  set(${out_var} "${paths}" PARENT_SCOPE)
endfunction()

# Fails unless the ELF file needs the library by its soname, however it was linked (-lvarniqerr
# goes through the development link).
function(require_soname_needed file)
  execute_process(COMMAND readelf -d "${file}" OUTPUT_VARIABLE dynamic COMMAND_ERROR_IS_FATAL ANY)
  if(NOT dynamic MATCHES "\\(NEEDED\\)[^\n]*\\[libvarniqerr-6\\.so\\]")
    message(FATAL_ERROR "${file} does not need libvarniqerr-6.so:\n${dynamic}")
  endif()
endfunction()

# Fails unless the ELF file holds the library itself: it needs neither libvarniqerr-6.so nor a
# C++ runtime (the archive needs the C library alone).
function(require_static_link file)
  execute_process(COMMAND readelf -d "${file}" OUTPUT_VARIABLE dynamic COMMAND_ERROR_IS_FATAL ANY)
  if(dynamic MATCHES "\\(NEEDED\\)[^\n]*\\[(libvarniqerr[^]]*|libstdc\\+\\+[^]]*)\\]")
    message(FATAL_ERROR "${file}, linked with the static archive, needs ${CMAKE_MATCH_1}")
  endif()
endfunction()

# The files (and links) under folder dir, relative to it, sorted.
function(files_under dir out_var)
  file(GLOB_RECURSE found LIST_DIRECTORIES false RELATIVE "${dir}" "${dir}/*")
  list(SORT found)
  set(${out_var} "${found}" PARENT_SCOPE)
endfunction()

# Runs a consumer with an empty stdout expected and its stderr compared with expected.
function(expect_lines expected)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT status EQUAL 0 OR NOT out STREQUAL "" OR NOT err STREQUAL expected)
    message(FATAL_ERROR
      "exit ${status}\n--- expected stderr\n${expected}--- got stderr\n${err}--- stdout\n${out}---")
  endif()
endfunction()

set(toolchain "")
if(TOOLCHAIN)
  set(toolchain "-DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN}")
endif()

if(NOT DEFINED STATIC)
  set(STATIC ON)
endif()

unset(ENV{LD_LIBRARY_PATH})  # the consumers must find the library by what they were built with

if(ACTION STREQUAL "install")
  file(REMOVE_RECURSE "${WORK}" "${PREFIX}")
  run("${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${WORK}/staged" --strip)
  files_under("${WORK}/staged" installed)
  # The imported target's file is named by the build type.
  list(TRANSFORM installed REPLACE "-[a-z]+\\.cmake$" "-CONFIG.cmake" REGEX "Targets-")
  set(expected include/varniq/library_error.h ${LIBDIR}/cmake/varniqerr/varniqerrConfig.cmake
    ${LIBDIR}/cmake/varniqerr/varniqerrConfigVersion.cmake
    ${LIBDIR}/cmake/varniqerr/varniqerrTargets-CONFIG.cmake
    ${LIBDIR}/cmake/varniqerr/varniqerrTargets.cmake ${LIBDIR}/libvarniqerr-6.so
    ${LIBDIR}/libvarniqerr.so
    ${LIBDIR}/pkgconfig/varniqerr.pc share/man/man3/VARNIQ_errorPrint.3
    share/man/man3/VARNIQ_errorPrintW.3 share/man/man3/VARNIQ_errorProg.3
    share/man/man3/varniqerr.3)
  if(STATIC)
    list(APPEND expected ${LIBDIR}/libvarniqerr.a)
    list(SORT expected)
  endif()
  if(NOT installed STREQUAL expected)
    string(REPLACE ";" "\n  " installed "${installed}")
    string(REPLACE ";" "\n  " expected "${expected}")
    message(FATAL_ERROR "cmake --install put down\n  ${installed}\ninstead of\n  ${expected}")
  endif()
  # The development link names the library relatively, so that the tree can move.
  file(READ_SYMLINK "${WORK}/staged/${LIBDIR}/libvarniqerr.so" target)
  if(NOT target STREQUAL "libvarniqerr-6.so")
    message(FATAL_ERROR "${LIBDIR}/libvarniqerr.so points to '${target}', not libvarniqerr-6.so")
  endif()
  file(RENAME "${WORK}/staged" "${PREFIX}")

elseif(ACTION STREQUAL "tree")
  foreach(path IN LISTS FORBIDDEN)
    execute_process(COMMAND grep -rlF -e "${path}" "${PREFIX}" OUTPUT_VARIABLE named)
    if(named)
      message(FATAL_ERROR "these installed files name ${path}:\n${named}")
    endif()
  endforeach()
  file(GLOB_RECURSE libraries "${PREFIX}/*.so")
  if(NOT libraries)
    message(FATAL_ERROR "no shared object under ${PREFIX}")
  endif()
  foreach(library IN LISTS libraries)
    run_paths("${library}" paths)
    if(paths)
      message(FATAL_ERROR "${library} has a run path: ${paths}")
    endif()
  endforeach()

elseif(ACTION STREQUAL "find_package")
  file(REMOVE_RECURSE "${WORK}")
  file(COPY "${SOURCE_DIR}/tests/consumers/cmake/" DESTINATION "${WORK}/src")
  run("${CMAKE_COMMAND}" -S "${WORK}/src" -B "${WORK}/build" -G "${GENERATOR}"
    "-DCMAKE_C_COMPILER=${C_COMPILER}" "-DCMAKE_PREFIX_PATH=${PREFIX}" ${toolchain}
    -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF -DCMAKE_EXPORT_COMPILE_COMMANDS=ON
    -DCONSUMER_STATIC=${STATIC})
  run("${CMAKE_COMMAND}" --build "${WORK}/build")

  file(STRINGS "${WORK}/build/CMakeCache.txt" found REGEX "^varniqerr_DIR:")
  string(REGEX REPLACE "^[^=]*=" "" found "${found}")
  require_inside_prefix("the package found" "${found}")
  file(READ "${WORK}/build/compile_commands.json" commands)
  string(REGEX MATCHALL "-(I|isystem )[^ \"]+" includes "${commands}")
  foreach(include IN LISTS includes)
    string(REGEX REPLACE "^-(I|isystem )" "" include "${include}")
    require_inside_prefix("include path" "${include}")
  endforeach()
  require_soname_needed("${WORK}/build/cmake_consumer")
  run_paths("${WORK}/build/cmake_consumer" paths)
  foreach(path IN LISTS paths)
    require_inside_prefix("run path" "${path}")
  endforeach()

  string(CONCAT expected "cmake-consumer: ERROR: found by find_package\n"
                        "cmake-consumer: WARNING: linked to varniq::err 6\n")
  expect_lines("${expected}" ${EMULATOR} "${WORK}/build/cmake_consumer")
  if(STATIC)
    require_static_link("${WORK}/build/cmake_consumer_static")
    string(CONCAT expected "cmake-consumer: ERROR: found by find_package\n"
                          "cmake-consumer: WARNING: linked to varniq::err_static 6\n")
    expect_lines("${expected}" ${EMULATOR} "${WORK}/build/cmake_consumer_static")
  endif()

elseif(ACTION STREQUAL "pkg_config")
  find_program(pkg_config pkg-config)
  if(NOT pkg_config)
    message("SKIPPED: pkg-config was not found")
    return()
  endif()
  file(REMOVE_RECURSE "${WORK}")
  file(MAKE_DIRECTORY "${WORK}")
  set(ENV{PKG_CONFIG_PATH} "${PREFIX}/${LIBDIR}/pkgconfig")
  set(ENV{PKG_CONFIG_LIBDIR} "${PREFIX}/${LIBDIR}/pkgconfig")  # and no system folder
  execute_process(COMMAND pkg-config --cflags --libs varniqerr
    OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  execute_process(COMMAND pkg-config --variable=libdir varniqerr
    OUTPUT_VARIABLE libdir OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  separate_arguments(flags UNIX_COMMAND "${flags}")
  foreach(flag IN LISTS flags)
    if(flag MATCHES "^-[IL](.*)")
      require_inside_prefix("pkg-config path" "${CMAKE_MATCH_1}")
    endif()
  endforeach()
  require_inside_prefix("pkg-config libdir" "${libdir}")
  run("${CXX_COMPILER}" -std=c++11 -Wall -Wextra -Werror -pedantic
    "${SOURCE_DIR}/tests/consumers/pkgconfig/main.cpp" ${flags} -o "${WORK}/pkgconfig_consumer")
  require_soname_needed("${WORK}/pkgconfig_consumer")

  string(CONCAT expected "pkgconfig-consumer: ERROR: flags from pkg-config\n"
                        "pkgconfig-consumer: WARNING: a C++ caller, 2 of 2\n")
  expect_lines("${expected}"
    "${CMAKE_COMMAND}" -E env "LD_LIBRARY_PATH=${libdir}" ${EMULATOR} "${WORK}/pkgconfig_consumer")

  # pkg-config --static gives what a static link needs beyond the archive (Libs.private); with
  # -static the linker takes libvarniqerr.a, and the C library's archive.
  if(STATIC)
    execute_process(COMMAND pkg-config --static --cflags --libs varniqerr
      OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
    separate_arguments(flags UNIX_COMMAND "${flags}")
    run("${C_COMPILER}" -std=c99 -Wall -Wextra -Werror -pedantic -static
      "${SOURCE_DIR}/tests/consumers/pkgconfig/static.c" ${flags} -o "${WORK}/pkgconfig_static")
    require_static_link("${WORK}/pkgconfig_static")
    string(CONCAT expected "pkgconfig-static: ERROR: flags from pkg-config --static\n"
                          "pkgconfig-static: WARNING: a C caller, 1 of 1\n")
    expect_lines("${expected}" ${EMULATOR} "${WORK}/pkgconfig_static")
  endif()

elseif(ACTION STREQUAL "meson")
  find_program(meson meson)
  find_program(pkg_config pkg-config)
  if(NOT meson OR NOT pkg_config)
    message("SKIPPED: meson or pkg-config was not found (Debian: apt-get install meson)")
    return()
  endif()
  if(CROSS)
    message("SKIPPED: a cross build; meson would need a cross file of its own, and the native "
            "build runs this test")
    return()
  endif()
  file(REMOVE_RECURSE "${WORK}")
  set(ENV{PKG_CONFIG_PATH} "${PREFIX}/${LIBDIR}/pkgconfig")
  set(ENV{PKG_CONFIG_LIBDIR} "${PREFIX}/${LIBDIR}/pkgconfig")  # and no system folder
  set(ENV{CC} "${C_COMPILER}")
  set(forms shared)
  if(STATIC)
    list(APPEND forms static)
  endif()
  foreach(form IN LISTS forms)
    set(static false)
    if(form STREQUAL "static")
      set(static true)
    endif()
    run("${meson}" setup "${WORK}/${form}" "${SOURCE_DIR}/tests/consumers/meson"
      -Dstatic=${static} -Dwerror=true)
    run("${meson}" compile -C "${WORK}/${form}")
    set(program "${WORK}/${form}/meson_consumer")
    if(static)
      require_static_link("${program}")
    else()
      require_soname_needed("${program}")
    endif()
    string(CONCAT expected "meson-consumer: ERROR: found by dependency('varniqerr')\n"
                          "meson-consumer: WARNING: linked ${form}\n")
    expect_lines("${expected}"
      "${CMAKE_COMMAND}" -E env "LD_LIBRARY_PATH=${PREFIX}/${LIBDIR}" "${program}")
  endforeach()

elseif(ACTION STREQUAL "subproject")
  file(REMOVE_RECURSE "${WORK}")
  file(COPY "${SOURCE_DIR}/tests/consumers/subproject/" DESTINATION "${WORK}/src")
  run("${CMAKE_COMMAND}" -S "${WORK}/src" -B "${WORK}/build" -G "${GENERATOR}"
    "-DCMAKE_C_COMPILER=${C_COMPILER}" "-DCMAKE_CXX_COMPILER=${CXX_COMPILER}"
    "-DVARNIQERR_SOURCE_DIR=${SOURCE_DIR}" ${toolchain})
  run("${CMAKE_COMMAND}" --build "${WORK}/build")
  string(CONCAT expected "parent-app: ERROR: built by add_subdirectory\n"
                        "parent-app: WARNING: installs 0 files of varniqerr\n")
  expect_lines("${expected}" ${EMULATOR} "${WORK}/build/parent_app")
  run("${CMAKE_COMMAND}" --install "${WORK}/build" --prefix "${WORK}/prefix")
  files_under("${WORK}/prefix" installed)
  if(NOT installed STREQUAL "bin/parent_app")
    message(FATAL_ERROR "the parent project installed more than its program: ${installed}")
  endif()

else()
  message(FATAL_ERROR "unknown ACTION '${ACTION}'")
endif()
