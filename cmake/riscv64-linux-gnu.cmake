# SPDX-License-Identifier: MIT
# 64-bit RISC-V (Debian's riscv64): g++-riscv64-linux-gnu builds, qemu-riscv64 runs the tests.
set(VARNIQERR_CROSS_TYPE riscv64-linux-gnu)
set(VARNIQERR_CROSS_PROCESSOR riscv64)
set(VARNIQERR_CROSS_LOADER /lib/ld-linux-riscv64-lp64d.so.1)
set(VARNIQERR_CROSS_QEMU qemu-riscv64)
include(${CMAKE_CURRENT_LIST_DIR}/linux-gnu-cross.cmake)
