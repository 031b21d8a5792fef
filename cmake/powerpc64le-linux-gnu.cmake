# SPDX-License-Identifier: MIT
# 64-bit little-endian POWER (Debian's ppc64el): g++-powerpc64le-linux-gnu builds, qemu-ppc64le
# runs the tests.
set(VARNIQERR_CROSS_TYPE powerpc64le-linux-gnu)
set(VARNIQERR_CROSS_PROCESSOR powerpc64le)
set(VARNIQERR_CROSS_LOADER /lib64/ld64.so.2)
set(VARNIQERR_CROSS_QEMU qemu-ppc64le)
include(${CMAKE_CURRENT_LIST_DIR}/linux-gnu-cross.cmake)
