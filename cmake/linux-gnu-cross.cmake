# SPDX-License-Identifier: MIT
# Cross build for Linux with glibc, with Debian's cross compilers (g++-TYPE), for the machine that
# a thin toolchain file (cmake/TYPE.cmake) names before it includes this file:
#   VARNIQERR_CROSS_TYPE       the GNU type, which prefixes the compilers: arm-linux-gnueabihf
#   VARNIQERR_CROSS_PROCESSOR  CMAKE_SYSTEM_PROCESSOR: armv7l
#   VARNIQERR_CROSS_LOADER     the program loader of that machine's multiarch C library (e.g.
#                              libc6:armhf): /lib/ld-linux-armhf.so.3
#   VARNIQERR_CROSS_QEMU       the qemu-user program that runs its programs here: qemu-arm; empty
#                              where this machine's kernel runs them (i386 on x86-64)
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${VARNIQERR_CROSS_PROCESSOR})
set(CMAKE_C_COMPILER ${VARNIQERR_CROSS_TYPE}-gcc)
set(CMAKE_CXX_COMPILER ${VARNIQERR_CROSS_TYPE}-g++)
# With the multiarch C library installed (which the package build needs, and its C++ runtime for
# the GoogleTest programs), programs run against it; else qemu runs them against the cross
# compilers' copy (libc6-ARCH-cross) in /usr/TYPE. Mixing the two hangs a forked child.
if(EXISTS ${VARNIQERR_CROSS_LOADER})
  set(CMAKE_CROSSCOMPILING_EMULATOR ${VARNIQERR_CROSS_QEMU})
elseif(VARNIQERR_CROSS_QEMU)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${VARNIQERR_CROSS_QEMU} -L /usr/${VARNIQERR_CROSS_TYPE})
else()
  message(FATAL_ERROR "${VARNIQERR_CROSS_TYPE} programs run here only with the multiarch C "
    "library, which installs ${VARNIQERR_CROSS_LOADER}")
endif()
