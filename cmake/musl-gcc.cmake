# SPDX-License-Identifier: MIT
# Build for musl on this machine with Debian's musl-tools: musl-gcc is a gcc wrapper
# that puts musl's headers, start files and libc in place of glibc's. The library's C++ source
# includes only C headers, so the same driver compiles it as C++ (for a .cpp file) and links no
# C++ runtime; -nostdinc++ keeps out libstdc++'s headers, which are configured for glibc. The
# programs run here through musl's loader (/lib/ld-musl-*.so.1). GoogleTest has no musl build
# in Debian: use VARNIQERR_BUILD_GTESTS=OFF (the musl preset does), which keeps the C tests.
set(CMAKE_C_COMPILER musl-gcc)
set(CMAKE_CXX_COMPILER musl-gcc)
set(CMAKE_CXX_FLAGS_INIT -nostdinc++)
