// SPDX-License-Identifier: MIT
// What the kernel refuses where a host cannot make it refuse: this program's own functions take
// the C library's place for the printers too (the library calls them through its GOT).
// process_vm_readv fails with EPERM while refuseVmRead is set, as a seccomp filter (a
// container's) makes it, else goes to the kernel. mmap fails while refusePages is set; it is
// declared here without <sys/mman.h>, which on a 32-bit machine built for 64-bit file offsets
// renames mmap: both names are defined, each passing on to the C library's own. Not under a
// sanitizer, whose runtime maps memory through mmap before it can pass a call on: there
// canRefusePages is false and the cases that need it skip that part.
#include <dlfcn.h>
#include <errno.h>
#include <stddef.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>

std::atomic<bool> refusePages{false}, refuseVmRead{false};  // declared in harness.h

// Declared here without <sys/uio.h>, which makes it noexcept: an asynchronous cancel that lands
// in a noexcept frame ends the process in the C++ runtime.
struct iovec;
extern "C" ssize_t process_vm_readv(pid_t pid, const iovec *local, unsigned long localCount,
                                    const iovec *remote, unsigned long remoteCount,
                                    unsigned long flags) {
  if (refuseVmRead.load(std::memory_order_relaxed)) return errno = EPERM, -1;
  return syscall(SYS_process_vm_readv, pid, local, localCount, remote, remoteCount, flags);
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
extern const bool canRefusePages = false;
#else
extern const bool canRefusePages = true;

namespace {

void *const kMapFailed = reinterpret_cast<void *>(-1);

template <typename Map>
Map next(const char *name) {
  return reinterpret_cast<Map>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" void *mmap(void *at, size_t length, int protection, int flags, int fd, long offset) {
  if (refusePages.load(std::memory_order_relaxed)) return errno = ENOMEM, kMapFailed;
  static const auto map = next<void *(*)(void *, size_t, int, int, int, long)>("mmap");
  return map(at, length, protection, flags, fd, offset);
}

extern "C" void *mmap64(void *at, size_t length, int protection, int flags, int fd,
                        long long offset) {
  if (refusePages.load(std::memory_order_relaxed)) return errno = ENOMEM, kMapFailed;
  static const auto map = next<void *(*)(void *, size_t, int, int, int, long long)>("mmap64");
  return map(at, length, protection, flags, fd, offset);
}
#endif
