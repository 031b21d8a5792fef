# SPDX-License-Identifier: MIT
# 32-bit Arm with hard float (Debian's armhf): g++-arm-linux-gnueabihf builds, qemu-arm runs
# the tests.
set(VARNIQERR_CROSS_TYPE arm-linux-gnueabihf)
set(VARNIQERR_CROSS_PROCESSOR armv7l)
set(VARNIQERR_CROSS_LOADER /lib/ld-linux-armhf.so.3)
set(VARNIQERR_CROSS_QEMU qemu-arm)
include(${CMAKE_CURRENT_LIST_DIR}/linux-gnu-cross.cmake)
