# SPDX-License-Identifier: MIT
# The library as a user meets it: installed into a prefix, then found, linked and run by outside
# projects that see nothing but that prefix. Run with cmake -P and one ACTION:
#   install       DESTDIR=WORK/staged cmake --install --strip BUILD_DIR --prefix PREFIX, check
#                 that it put down the files the README lists under PREFIX and nothing else, and
#                 that none names the staging folder; then put the staged tree in place at
#                 PREFIX, as a package's files are
#   tree          no file under PREFIX names a path from FORBIDDEN, none but the pc file names
#                 PREFIX itself, and no shared object has a run path
#   find_package  copy tests/consumers/cmake to WORK, configure it with CMAKE_PREFIX_PATH=PREFIX,
#                 build, run its programs (shared library, static archive), and compare their
#                 standard error byte for byte
#   pkg_config    the pc file names PC_PREFIX as its prefix, written as it is; pkg-config (searching
#                 PREFIX only) gives exactly PREFIX's -I and -L; compile tests/consumers/pkgconfig
#                 with one compiler command and those flags, run it, compare its standard error;
#                 and pkgconfig/static.c with the C compiler, -static and pkg-config --static
#   moved         copy the tree to WORK/moved, as a user may move an installed tree, and build
#                 the find_package consumer and the pkg-config one against the copy:
#                 find_package finds it from its own place, pkg-config with
#                 --define-variable=prefix=WORK/moved
#   link_order    the tree's folders taken for the system's own (pkg-config's system folders and
#                 the compiler's search path, as /usr is): pkg-config --cflags gives nothing and
#                 --libs only -lvarniqerr, so that in `cc link_order.c $(pkg-config --cflags
#                 --libs varniqerr) -Lmylib -lz` the user's mylib/libz.so is linked, not the
#                 libz.so put into the tree's library folder; with BUILD_DIR given, BUILD_DIR is
#                 first installed at PREFIX, since the case writes into the tree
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
# (OFF where the tree was built without the archive: its consumers are left out) and
# CROSS (ON in a cross build, which the meson project skips). PC_PREFIX is the prefix the pc
# file must name (default PREFIX); where the tree lies elsewhere (the packages' /usr, extracted
# into a scratch root), PC_SYSROOT is that root (PREFIX is PC_SYSROOT followed by PC_PREFIX), and
# pkg-config and meson get it as PKG_CONFIG_SYSROOT_DIR, as for a cross build's root.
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
if(NOT PC_PREFIX)
  set(PC_PREFIX "${PREFIX}")
endif()

# The consumers of the CMake package in tests/consumers/cmake, built in work against the tree at
# prefix, which they must find there; their standard error compared.
function(find_package_consumer prefix work)
  file(REMOVE_RECURSE "${work}")
  file(COPY "${SOURCE_DIR}/tests/consumers/cmake/" DESTINATION "${work}/src")
  run("${CMAKE_COMMAND}" -S "${work}/src" -B "${work}/build" -G "${GENERATOR}"
    "-DCMAKE_C_COMPILER=${C_COMPILER}" "-DCMAKE_PREFIX_PATH=${prefix}" ${toolchain}
    -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF -DCMAKE_EXPORT_COMPILE_COMMANDS=ON
    -DCONSUMER_STATIC=${STATIC})
  run("${CMAKE_COMMAND}" --build "${work}/build")

  set(PREFIX "${prefix}")  # for require_inside_prefix
  file(STRINGS "${work}/build/CMakeCache.txt" found REGEX "^varniqerr_DIR:")
  string(REGEX REPLACE "^[^=]*=" "" found "${found}")
  require_inside_prefix("the package found" "${found}")
  file(READ "${work}/build/compile_commands.json" commands)
  string(REGEX MATCHALL "-(I|isystem )[^ \"]+" includes "${commands}")
  foreach(include IN LISTS includes)
    string(REGEX REPLACE "^-(I|isystem )" "" include "${include}")
    require_inside_prefix("include path" "${include}")
  endforeach()
  require_soname_needed("${work}/build/cmake_consumer")
  run_paths("${work}/build/cmake_consumer" paths)
  foreach(path IN LISTS paths)
    require_inside_prefix("run path" "${path}")
  endforeach()

  string(CONCAT expected "cmake-consumer: ERROR: found by find_package\n"
                        "cmake-consumer: WARNING: linked to varniq::err 6\n")
  expect_lines("${expected}" ${EMULATOR} "${work}/build/cmake_consumer")
  if(STATIC)
    require_static_link("${work}/build/cmake_consumer_static")
    string(CONCAT expected "cmake-consumer: ERROR: found by find_package\n"
                          "cmake-consumer: WARNING: linked to varniq::err_static 6\n")
    expect_lines("${expected}" ${EMULATOR} "${work}/build/cmake_consumer_static")
  endif()
endfunction()

# pkg-config searching the tree at prefix alone, with the extra arguments given (a
# --define-variable for a moved tree); its flags must be exactly prefix's -I and -L. Then the C++
# consumer in tests/consumers/pkgconfig, built in work with one compiler command and those flags,
# runs with its standard error compared; with STATIC, also the C one linked -static with
# pkg-config --static.
function(pkg_config_consumer prefix work)
  file(REMOVE_RECURSE "${work}")
  file(MAKE_DIRECTORY "${work}")
  set(ENV{PKG_CONFIG_PATH} "${prefix}/${LIBDIR}/pkgconfig")
  set(ENV{PKG_CONFIG_LIBDIR} "${prefix}/${LIBDIR}/pkgconfig")  # and no system folder
  foreach(option cflags libs)
    execute_process(COMMAND pkg-config ${ARGN} --${option} varniqerr OUTPUT_VARIABLE flags
      OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
    set(${option} "${flags}")
  endforeach()
  # A non-system prefix gives its own folders, written as they are (a path through "..", which
  # pkg-config cannot tell from a system folder, is not).
  if(NOT cflags STREQUAL "-I${prefix}/include" OR
     NOT libs STREQUAL "-L${prefix}/${LIBDIR} -lvarniqerr")
    message(FATAL_ERROR "pkg-config ${ARGN} gives --cflags '${cflags}' and --libs '${libs}', "
      "not '-I${prefix}/include' and '-L${prefix}/${LIBDIR} -lvarniqerr'")
  endif()
  separate_arguments(flags UNIX_COMMAND "${cflags} ${libs}")
  run("${CXX_COMPILER}" -std=c++11 -Wall -Wextra -Werror -pedantic
    "${SOURCE_DIR}/tests/consumers/pkgconfig/main.cpp" ${flags} -o "${work}/pkgconfig_consumer")
  require_soname_needed("${work}/pkgconfig_consumer")

  string(CONCAT expected "pkgconfig-consumer: ERROR: flags from pkg-config\n"
                        "pkgconfig-consumer: WARNING: a C++ caller, 2 of 2\n")
  expect_lines("${expected}" "${CMAKE_COMMAND}" -E env "LD_LIBRARY_PATH=${prefix}/${LIBDIR}"
    ${EMULATOR} "${work}/pkgconfig_consumer")

  # pkg-config --static gives what a static link needs beyond the archive (Libs.private); with
  # -static the linker takes libvarniqerr.a, and the C library's archive.
  if(STATIC)
    execute_process(COMMAND pkg-config ${ARGN} --static --cflags --libs varniqerr
      OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
    separate_arguments(flags UNIX_COMMAND "${flags}")
    run("${C_COMPILER}" -std=c99 -Wall -Wextra -Werror -pedantic -static
      "${SOURCE_DIR}/tests/consumers/pkgconfig/static.c" ${flags} -o "${work}/pkgconfig_static")
    require_static_link("${work}/pkgconfig_static")
    string(CONCAT expected "pkgconfig-static: ERROR: flags from pkg-config --static\n"
                          "pkgconfig-static: WARNING: a C caller, 1 of 1\n")
    expect_lines("${expected}" ${EMULATOR} "${work}/pkgconfig_static")
  endif()
endfunction()

# The pc file's prefix, as pkg-config reads it from the tree at PREFIX (no sysroot applied).
function(pc_prefix out_var)
  set(ENV{PKG_CONFIG_LIBDIR} "${PREFIX}/${LIBDIR}/pkgconfig")
  unset(ENV{PKG_CONFIG_SYSROOT_DIR})
  execute_process(COMMAND pkg-config --variable=prefix varniqerr OUTPUT_VARIABLE value
    OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  set(${out_var} "${value}" PARENT_SCOPE)
endfunction()

unset(ENV{LD_LIBRARY_PATH})  # the consumers must find the library by what they were built with

if(ACTION STREQUAL "install")
  file(REMOVE_RECURSE "${WORK}" "${PREFIX}")
  set(staged "${WORK}/staged${PREFIX}")
  run("${CMAKE_COMMAND}" -E env "DESTDIR=${WORK}/staged"
    "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${PREFIX}" --strip)
  files_under("${WORK}/staged" everything)
  files_under("${staged}" installed)
  list(LENGTH everything staged_count)
  list(LENGTH installed installed_count)
  if(NOT staged_count EQUAL installed_count)
    message(FATAL_ERROR "DESTDIR=${WORK}/staged holds files outside ${PREFIX}: ${everything}")
  endif()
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
  # The staging folder is not part of the tree: no file may name it.
  execute_process(COMMAND grep -rlF -e "${WORK}/staged" "${WORK}/staged" OUTPUT_VARIABLE named)
  if(named)
    message(FATAL_ERROR "these files name the DESTDIR staging folder ${WORK}/staged:\n${named}")
  endif()
  # The development link names the library relatively, so that the tree can move.
  file(READ_SYMLINK "${staged}/${LIBDIR}/libvarniqerr.so" target)
  if(NOT target STREQUAL "libvarniqerr-6.so")
    message(FATAL_ERROR "${LIBDIR}/libvarniqerr.so points to '${target}', not libvarniqerr-6.so")
  endif()
  get_filename_component(parent "${PREFIX}" DIRECTORY)
  file(MAKE_DIRECTORY "${parent}")
  file(RENAME "${staged}" "${PREFIX}")

elseif(ACTION STREQUAL "tree")
  # The pc file names the prefix (which may lie inside a forbidden tree, as the tests' does);
  # nothing else may, so that the rest of the tree can move: the strings of each file, with the
  # prefix taken out, must name no forbidden path.
  files_under("${PREFIX}" files)
  set(naming_prefix "")
  foreach(file IN LISTS files)
    if(IS_SYMLINK "${PREFIX}/${file}")
      continue()
    endif()
    file(STRINGS "${PREFIX}/${file}" strings)
    string(FIND "${strings}" "${PREFIX}" at)
    if(NOT at EQUAL -1)
      list(APPEND naming_prefix "${file}")
    endif()
    string(REPLACE "${PREFIX}" "<prefix>" strings "${strings}")
    foreach(path IN LISTS FORBIDDEN)
      string(FIND "${strings}" "${path}" at)
      if(NOT at EQUAL -1)
        message(FATAL_ERROR "the installed ${file} names ${path}")
      endif()
    endforeach()
  endforeach()
  if(PC_PREFIX STREQUAL PREFIX AND NOT naming_prefix STREQUAL "${LIBDIR}/pkgconfig/varniqerr.pc")
    message(FATAL_ERROR "the files naming the prefix ${PREFIX} are '${naming_prefix}', not the "
      "pc file alone")
  endif()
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
  find_package_consumer("${PREFIX}" "${WORK}")

elseif(ACTION STREQUAL "pkg_config")
  find_program(pkg_config pkg-config)
  if(NOT pkg_config)
    message("SKIPPED: pkg-config was not found")
    return()
  endif()
  # The prefix as installed, written as it is: no ${pcfiledir}, no "..".
  pc_prefix(value)
  if(NOT value STREQUAL PC_PREFIX)
    message(FATAL_ERROR "the pc file's prefix is '${value}', not '${PC_PREFIX}'")
  endif()
  if(PC_SYSROOT)
    set(ENV{PKG_CONFIG_SYSROOT_DIR} "${PC_SYSROOT}")
  endif()
  pkg_config_consumer("${PREFIX}" "${WORK}")

elseif(ACTION STREQUAL "moved")
  find_program(pkg_config pkg-config)
  file(REMOVE_RECURSE "${WORK}")
  file(COPY "${PREFIX}/" DESTINATION "${WORK}/moved")
  find_package_consumer("${WORK}/moved" "${WORK}/find_package")
  if(NOT pkg_config)
    message("SKIPPED: pkg-config was not found (the find_package consumer passed)")
    return()
  endif()
  pkg_config_consumer("${WORK}/moved" "${WORK}/pkg_config"
    "--define-variable=prefix=${WORK}/moved")

elseif(ACTION STREQUAL "link_order")
  find_program(pkg_config pkg-config)
  if(NOT pkg_config)
    message("SKIPPED: pkg-config was not found")
    return()
  endif()
  file(REMOVE_RECURSE "${WORK}")
  if(BUILD_DIR)
    file(REMOVE_RECURSE "${PREFIX}")
    run("${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${PREFIX}")
  endif()
  set(lib "${PREFIX}/${LIBDIR}")
  # pkg-config leaves out the folders it is told are the system's (as it does /usr's). The
  # compiler searches them after every folder it is given (as it does /usr's): they come last
  # on its command line (-L applies to every -l wherever it stands; -idirafter follows -I).
  set(ENV{PKG_CONFIG_PATH} "${lib}/pkgconfig")
  set(ENV{PKG_CONFIG_LIBDIR} "${lib}/pkgconfig")
  set(ENV{PKG_CONFIG_SYSTEM_LIBRARY_PATH} "${PC_PREFIX}/${LIBDIR}")
  set(ENV{PKG_CONFIG_SYSTEM_INCLUDE_PATH} "${PC_PREFIX}/include")
  set(system_folders "-L${lib}" -idirafter "${PREFIX}/include")
  foreach(option cflags libs)
    execute_process(COMMAND pkg-config --${option} varniqerr OUTPUT_VARIABLE flags
      OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
    set(${option} "${flags}")
  endforeach()
  if(NOT cflags STREQUAL "" OR NOT libs STREQUAL "-lvarniqerr")
    message(FATAL_ERROR "with its folders the system's, pkg-config gives --cflags '${cflags}' "
      "and --libs '${libs}', not nothing and '-lvarniqerr'")
  endif()
  # The system's libz and the user's, each with a soname of its own and a development link.
  foreach(where "system:${lib}" "mylib:${WORK}/mylib")
    string(REGEX REPLACE ":.*" "" name "${where}")
    string(REGEX REPLACE "^[^:]*:" "" dir "${where}")
    file(MAKE_DIRECTORY "${dir}")
    run("${C_COMPILER}" -shared -fPIC "-DORIGIN=\"${name}\"" -Wl,-soname,libz-${name}.so
      "${SOURCE_DIR}/tests/consumers/pkgconfig/z.c" -o "${dir}/libz-${name}.so")
    file(CREATE_LINK "libz-${name}.so" "${dir}/libz.so" SYMBOLIC)
  endforeach()
  separate_arguments(flags UNIX_COMMAND "${cflags} ${libs}")
  set(program "${WORK}/link_order")
  run("${C_COMPILER}" -std=c99 -Wall -Wextra -Werror -pedantic
    "${SOURCE_DIR}/tests/consumers/pkgconfig/link_order.c" ${flags} "-L${WORK}/mylib" -lz
    ${system_folders} -o "${program}")
  require_soname_needed("${program}")
  execute_process(COMMAND readelf -d "${program}" OUTPUT_VARIABLE dynamic
    COMMAND_ERROR_IS_FATAL ANY)
  if(NOT dynamic MATCHES "\\(NEEDED\\)[^\n]*\\[libz-mylib\\.so\\]")
    message(FATAL_ERROR "-lz after the flags of pkg-config did not link mylib's libz:\n${dynamic}")
  endif()
  expect_lines("link-order: WARNING: -lz found in mylib\n" "${CMAKE_COMMAND}" -E env
    "LD_LIBRARY_PATH=${WORK}/mylib:${lib}" ${EMULATOR} "${program}")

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
  if(PC_SYSROOT)
    set(ENV{PKG_CONFIG_SYSROOT_DIR} "${PC_SYSROOT}")
  endif()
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
