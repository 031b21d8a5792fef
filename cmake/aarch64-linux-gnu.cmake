# Cross build for arm64 Linux with glibc: Debian's cross compilers (g++-aarch64-linux-gnu) build,
# and qemu-aarch64 (qemu-user) runs what the tests run.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
# With Debian's multiarch arm64 C library installed (libc6:arm64, which the arm64 package build
# needs too, and libstdc++6:arm64 for the GoogleTest programs), programs run against it; else
# against the cross compilers' copy (libc6-arm64-cross). Mixing the two hangs a forked child.
if(EXISTS /lib/ld-linux-aarch64.so.1)
  set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64)
else()
  set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64 -L /usr/aarch64-linux-gnu)
endif()
