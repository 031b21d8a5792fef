# SPDX-License-Identifier: MIT
# 64-bit big-endian IBM Z (Debian's s390x): g++-s390x-linux-gnu builds, qemu-s390x runs the tests.
set(VARNIQERR_CROSS_TYPE s390x-linux-gnu)
set(VARNIQERR_CROSS_PROCESSOR s390x)
set(VARNIQERR_CROSS_LOADER /lib/ld64.so.1)
set(VARNIQERR_CROSS_QEMU qemu-s390x)
include(${CMAKE_CURRENT_LIST_DIR}/linux-gnu-cross.cmake)
