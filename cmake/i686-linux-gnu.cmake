# SPDX-License-Identifier: MIT
# 32-bit x86 (Debian's i386): g++-i686-linux-gnu builds; an x86-64 kernel runs the programs itself
# (qemu-i386 7.2 hangs in pthread_create), against the multiarch C library (libc6:i386).
set(VARNIQERR_CROSS_TYPE i686-linux-gnu)
set(VARNIQERR_CROSS_PROCESSOR i686)
set(VARNIQERR_CROSS_LOADER /lib/ld-linux.so.2)
set(VARNIQERR_CROSS_QEMU "")
include(${CMAKE_CURRENT_LIST_DIR}/linux-gnu-cross.cmake)
