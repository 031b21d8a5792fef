// The program-name store and the two line printers.
#include "varniq/library_error.h"

// Only the C library's headers: the library needs nothing of the C++ runtime, and so builds
// against any C library (glibc, musl) with no C++ headers configured for it.
#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdio_ext.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <wchar.h>

namespace {

constexpr size_t kNameSize = 32;
constexpr char kEllipsis[] = "...";
constexpr size_t kEllipsisLength = sizeof kEllipsis - 1;
constexpr size_t kKeptTail = kNameSize - 1 - kEllipsisLength;
// Linux keeps a write(2) of up to PIPE_BUF bytes whole on a pipe, so lines up to this size
// are built here and written in one call.
constexpr size_t kLineMax = 4096;

// The stored program name; zero-filled at load, so empty until VARNIQ_errorProg.
char _VARNIQerrorProgName[kNameSize];

size_t append(char *to, const char *text, size_t length) {
  memcpy(to, text, length);
  return length;
}

// Copies "name: TAG: " (or "TAG: " with no name) to line and returns its length. The whole
// name store is copied and then measured, and the tag's size is known here, so every copy is a
// fixed-size one: a few moves. The bytes past the prefix are overwritten by the message.
template <size_t TagSize>
size_t putPrefix(char *line, const char (&tag)[TagSize]) {
  memcpy(line, _VARNIQerrorProgName, kNameSize);
  size_t length = strlen(line);
  if (length > 0) length += append(line + length, ": ", 2);
  return length + append(line + length, tag, TagSize - 1);
}

// The line's own write and wait go to the kernel through syscall(2), which, unlike write(2)
// and poll(2), is no cancellation point: a thread cancelled there would leave stderr locked.
inline ssize_t writeOnce(int fd, const char *data, size_t length) {
  return ::syscall(SYS_write, fd, data, length);
}

// Waits until fd takes more bytes; false if it cannot tell. Cold: only a full non-blocking fd
// comes here.
__attribute__((noinline, cold)) bool waitWritable(int fd) {
  pollfd writable{fd, POLLOUT, 0};
  for (;;) {
    if (::syscall(SYS_ppoll, &writable, 1, nullptr, nullptr, 0) >= 0) return true;
    if (errno != EINTR) return false;
  }
}

// Writes all of data, as a blocking write would: interrupted calls are retried, and a
// non-blocking fd that is full is waited on rather than given up.
inline void writeAll(int fd, const char *data, size_t length) {
  while (length > 0) {
    ssize_t written = writeOnce(fd, data, length);
    if (written < 0 && errno == EINTR) continue;
    if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && waitWritable(fd)) continue;
    if (written <= 0) return;
    data += written;
    length -= static_cast<size_t>(written);
  }
}

// Writes a finished line after whatever the host left in stderr's buffer, in one write(2)
// when stderr has a descriptor. The caller holds stderr's lock. The flush comes first so that
// the host's bytes precede the line; it also makes stdio drop the file position it may have
// cached, which the line then moves on, so a later fseek or ftell by the host counts the line.
// The flush writes the host's bytes through write(2), and a stream with no descriptor runs
// its own write function: cancellation waits while either may happen. Inline: it is the short
// line's path from both printers.
inline void putLine(const char *line, size_t length) {
  const int fd = fileno_unlocked(stderr);
  const bool mayCancel = fd < 0 || __fpending(stderr) != 0;
  int cancelState = PTHREAD_CANCEL_ENABLE;
  if (mayCancel) pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &cancelState);
  fflush_unlocked(stderr);
  if (fd >= 0) {
    writeAll(fd, line, length);
  } else {
    fwrite_unlocked(line, 1, length, stderr);
    fflush_unlocked(stderr);
  }
  if (mayCancel) pthread_setcancelstate(cancelState, nullptr);
}

// Takes stderr's lock. A line holds it only for its write(2), so a thread that finds it taken
// tries again a little while before it sleeps on it: sleeping and being woken cost more than
// the wait.
inline void lockStderr() {
  for (int tries = 0; tries < 64; ++tries) {
    if (ftrylockfile(stderr) == 0) return;
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();  // tells the core that this is a wait loop
#endif
  }
  flockfile(stderr);
}

// Formats a line that fits in kLineMax bytes and writes it; false if it does not fit. Not
// inlined, so that the buffer's frame is gone before a long line streams: a long line then
// needs only the variadic frame beside what vfprintf needs.
template <size_t TagSize>
__attribute__((noinline)) bool putShortLine(const char (&tag)[TagSize], const char *format,
                                            va_list args) {
  char line[kLineMax];
  const size_t prefixLength = putPrefix(line, tag);
  va_list copy;  // args stays unread for a line that has to be streamed
  va_copy(copy, args);
  const int messageLength = vsnprintf(line + prefixLength, kLineMax - prefixLength, format, copy);
  va_end(copy);
  if (messageLength < 0 || prefixLength + static_cast<size_t>(messageLength) >= kLineMax) {
    return false;
  }
  const size_t end = prefixLength + static_cast<size_t>(messageLength);
  line[end] = '\n';
  lockStderr();
  putLine(line, end + 1);
  funlockfile(stderr);
  return true;
}

// A message too long for one buffer goes straight onto the stream, unlimited in length, under
// stderr's lock so that no other line lands inside it. The prefix is written from the store
// and the tag themselves, with no buffer. A wide-oriented stream takes no byte output (stdio
// refuses the message as it refuses fprintf), so nothing is written there, not even a newline.
// stdio's writes are cancellation points: cancellation waits until the lock is released.
template <size_t TagSize>
inline __attribute__((always_inline)) void streamLine(const char (&tag)[TagSize],
                                                      const char *format, va_list args,
                                                      int callerErrno) {
  if (fwide(stderr, 0) > 0) return;
  int cancelState;
  pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &cancelState);
  flockfile(stderr);
  fputs_unlocked(_VARNIQerrorProgName, stderr);
  if (_VARNIQerrorProgName[0] != '\0') fputs_unlocked(": ", stderr);
  fwrite_unlocked(tag, 1, TagSize - 1, stderr);
  errno = callerErrno;
  vfprintf(stderr, format, args);
  fputc_unlocked('\n', stderr);
  fflush_unlocked(stderr);
  funlockfile(stderr);
  pthread_setcancelstate(cancelState, nullptr);
}

// A thread cancelled inside a printer while it held stderr's lock would leave it held for
// ever: the printers reach no cancellation point while they hold it, so a cancel acts at the
// caller's next cancellation point after the call.
template <size_t TagSize>
inline __attribute__((always_inline)) void printLine(const char (&tag)[TagSize], const char *format,
                                                     va_list args) {
  const int callerErrno = errno;
  if (format == nullptr) format = "(null)";
  if (!putShortLine(tag, format, args)) streamLine(tag, format, args, callerErrno);
  errno = callerErrno;
}

}  // namespace

extern "C" void VARNIQ_errorProg(const char *name) noexcept {
  if (name == nullptr) name = "";
  size_t length = strlen(name);
  char *to = _VARNIQerrorProgName;
  if (length >= kNameSize) {
    to += append(to, kEllipsis, kEllipsisLength);
    name += length - kKeptTail;
    length = kKeptTail;
  }
  to += append(to, name, length);
  memset(to, 0, static_cast<size_t>(_VARNIQerrorProgName + kNameSize - to));
}

extern "C" void VARNIQ_errorPrint(const char *format, ...) noexcept {
  va_list args;
  va_start(args, format);
  printLine("ERROR: ", format, args);
  va_end(args);
}

extern "C" void VARNIQ_errorPrintW(const char *format, ...) noexcept {
  va_list args;
  va_start(args, format);
  printLine("WARNING: ", format, args);
  va_end(args);
}
