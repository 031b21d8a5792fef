// SPDX-License-Identifier: MIT
// The seam: every detail of the C library and the kernel that the printers rely on, and every
// #if of the module. Porting to another C library means reading this file and no other.
//
//   descriptor(stream)      the fd a FILE writes to, or -1 (none, or not open for writing)
//   singleThreaded()        whether the process has one thread: no lock, and no cancel can come
//   cancelLosesCount()      whether a cancel inside write(2) loses the count it moved
//   thisThread()            the calling thread, as an integer
//   withCleanup(f, a, body) runs body with f(a) registered for a cancel (and, on glibc, for a
//                           longjmp out of a signal handler)
//   peekWord(at, &word)     reads a word that may lie in unmapped memory, without a fault
//   mapPages / unmapPages   pages from the kernel for one line
//   unpoisonBelowFrame()    AddressSanitizer's view of a stack a cancel left by a jump
#ifndef VARNIQ_SRC_SEAM_H
#define VARNIQ_SRC_SEAM_H

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/uio.h>
#include <unistd.h>

#ifdef __GLIBC__
#include <gnu/libc-version.h>
#endif
#if __has_include(<sys/single_threaded.h>)
#include <sys/single_threaded.h>
#define VARNIQ_HAVE_SINGLE_THREADED 1
#endif
#if __has_include(<stdio_ext.h>)
#include <stdio_ext.h>
#define VARNIQ_HAVE_FWRITABLE 1
#endif
#if defined(__SANITIZE_ADDRESS__)
#define VARNIQ_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VARNIQ_ASAN 1
#endif
#endif
#ifdef VARNIQ_ASAN
#include <sanitizer/asan_interface.h>
#endif

#ifdef __GLIBC__
// glibc's own cleanup list, the one its stdio registers stderr's lock on: a cancel runs it, and
// so does a longjmp (glibc's longjmp runs the records of the frames it leaves). Exported by glibc
// since 2.34 as the default version; pthread.h declares only its record.
extern "C" void _pthread_cleanup_push(struct _pthread_cleanup_buffer *, void (*)(void *),
                                      void *) noexcept;
extern "C" void _pthread_cleanup_pop(struct _pthread_cleanup_buffer *, int) noexcept;
#endif

namespace {

// True while the process has a single thread: no other thread can then hold stderr's lock or
// cancel this one. Ask it after the formatter ran: a printf hook may start a thread.
inline bool singleThreaded() {
#ifdef VARNIQ_HAVE_SINGLE_THREADED
  return __libc_single_threaded;
#else
  return false;
#endif
}

// The stream's descriptor, or -1 for one that takes the line through stdio: a stream with none
// (open_memstream), or one not open for writing, which stdio refuses as it refuses fprintf.
inline int descriptor(FILE *stream) {
#ifdef __GLIBC__
  // What __fwritable and fileno_unlocked read, without two calls a line: glibc's FILE is public,
  // and its flags _IO_NO_WRITES and _IO_IS_FILEBUF are part of its ABI.
  constexpr int kNoWrites = 0x0008, kFileBuffer = 0x2000;
  return (stream->_flags & (kNoWrites | kFileBuffer)) == kFileBuffer ? stream->_fileno : -1;
#else
#ifdef VARNIQ_HAVE_FWRITABLE
  if (__fwritable(stream) == 0) return -1;
#endif
  return fileno_unlocked(stream);
#endif
}

// glibc before 2.41 acts on a cancel inside write(2) as the signal comes, losing the count of
// what the call had moved (probed on 2.36; glibc 2.41, which fixed its bug 12683, and musl
// return the count and act at the next cancellation point).
inline bool cancelLosesCount() {
#ifdef __GLIBC__
  return strverscmp(gnu_get_libc_version(), "2.41") < 0;
#else
  return false;
#endif
}

// The calling thread, as an integer unique among live threads and kept by a fork's child: its
// thread pointer, one load where the compiler reads it, else pthread_self() (an integer on glibc,
// a pointer on musl: the cast takes both).
inline uintptr_t thisThread() {
#if defined(__x86_64__) || defined(__aarch64__)
  return reinterpret_cast<uintptr_t>(__builtin_thread_pointer());
#else
  return (uintptr_t)pthread_self();
#endif
}

// Runs body with routine(arg) registered as a cleanup record. On glibc the record goes on the C
// library's own list (no setjmp), which a cancel runs and a longjmp out of a signal handler runs
// too, as they release the lock stdio holds; elsewhere the standard macros (musl runs them on a
// cancel). Nothing here may run code that throws: a C++ exception runs no record and leaves it
// pointing into a dead frame, so only the write to a descriptor, never a printf hook, runs inside.
template <typename Body>
inline void withCleanup(void (*routine)(void *), void *arg, const Body &body) {
#ifdef __GLIBC__
  _pthread_cleanup_buffer record;
  _pthread_cleanup_push(&record, routine, arg);
  body();
  _pthread_cleanup_pop(&record, 0);
#else
  pthread_cleanup_push(routine, arg);
  body();
  pthread_cleanup_pop(0);
#endif
}

enum class Peek { Read, Unmapped, Unknown };

// Reads the word at `at` through the kernel, which fails with EFAULT where a plain load would
// fault (the stack of a thread that is gone): process_vm_readv, or where the kernel or an emulator
// refuses that (a seccomp filter, qemu-user), a write of the word into a pipe of its own, with
// cancellation disabled (write, read and close are cancellation points: a cancel there would leak
// the pipe; a pending one acts at the caller's next point). Unknown where neither can be made (no
// descriptor left): the caller must then assume the worst. The caller's errno stays.
inline Peek peekWord(const volatile uintptr_t *at, uintptr_t &word) {
  const int saved = errno;
  void *const address = const_cast<uintptr_t *>(at);
  iovec local{&word, sizeof word}, remote{address, sizeof word};
  Peek peek = Peek::Unknown;
  if (process_vm_readv(getpid(), &local, 1, &remote, 1, 0) == sizeof word) {
    peek = Peek::Read;
  } else if (errno == EFAULT) {
    peek = Peek::Unmapped;
  } else if (int state; pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &state) == 0) {
    if (int fds[2]; pipe2(fds, O_CLOEXEC) == 0) {
      if (write(fds[1], address, sizeof word) == sizeof word) {
        if (read(fds[0], &word, sizeof word) == sizeof word) peek = Peek::Read;
      } else if (errno == EFAULT) {
        peek = Peek::Unmapped;
      }
      close(fds[0]);
      close(fds[1]);
    }
    pthread_setcancelstate(state, nullptr);
  }
  errno = saved;
  return peek;
}

// Pages of the process's own for one line, or null if the kernel refuses them.
inline char *mapPages(size_t size) {
  void *const pages =
      mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return pages == MAP_FAILED ? nullptr : static_cast<char *>(pages);
}

inline void unmapPages(char *pages, size_t size) {
  if (pages != nullptr) munmap(pages, size);
}

// A cancel leaves the printer's frames by the C library's jump, which AddressSanitizer does not
// see: the stack it saw poisoned there stays so, and the frames a cleanup routine calls lie there.
__attribute__((always_inline, no_sanitize_address)) inline void unpoisonBelowFrame() {
#ifdef VARNIQ_ASAN
  constexpr size_t kBelow = 16384;
  char *const frame = static_cast<char *>(__builtin_frame_address(0));
  __asan_unpoison_memory_region(frame - kBelow, kBelow);
#endif
}

}  // namespace

#endif
