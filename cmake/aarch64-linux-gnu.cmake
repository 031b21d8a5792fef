# SPDX-License-Identifier: MIT
# arm64 (Debian's arm64): g++-aarch64-linux-gnu builds, qemu-aarch64 runs the tests.
set(VARNIQERR_CROSS_TYPE aarch64-linux-gnu)
set(VARNIQERR_CROSS_PROCESSOR aarch64)
set(VARNIQERR_CROSS_LOADER /lib/ld-linux-aarch64.so.1)
set(VARNIQERR_CROSS_QEMU qemu-aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/linux-gnu-cross.cmake)
