// The program-name store and the two line printers.
#include "varniq/library_error.h"

// Only the C library's headers: the library needs nothing of the C++ runtime, and so builds
// against any C library (glibc, musl) with no C++ headers configured for it.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>
#include <wchar.h>
#if __has_include(<sys/single_threaded.h>)
#include <sys/single_threaded.h>
#define VARNIQ_HAVE_SINGLE_THREADED 1
#endif

namespace {

constexpr size_t kNameSize = 32;
constexpr char kEllipsis[] = "...";
constexpr size_t kEllipsisLength = sizeof kEllipsis - 1;
constexpr size_t kKeptTail = kNameSize - 1 - kEllipsisLength;
// Linux keeps a write(2) of up to PIPE_BUF bytes whole on a pipe, so lines up to this size
// are built here and written in one call.
constexpr size_t kLineMax = 4096;
// Room for "name: WARNING: ", the longest head a line can have, and the whole store's copy.
constexpr size_t kHeadMax = 48;

// The stored program name; zero-filled at load, so empty until VARNIQ_errorProg.
char _VARNIQerrorProgName[kNameSize];

size_t append(char *to, const char *text, size_t length) {
  memcpy(to, text, length);
  return length;
}

// Copies "name: TAG: " (or "TAG: " with no name) to line and returns its length. The whole
// name store is copied and then measured, and the tag's size is known here, so every copy is a
// fixed-size one: a few moves. The bytes past the head are overwritten by the message.
template <size_t TagSize>
size_t putHead(char *line, const char (&tag)[TagSize]) {
  static_assert(kNameSize + 2 + TagSize <= kHeadMax, "head buffer too small");
  memcpy(line, _VARNIQerrorProgName, kNameSize);
  size_t length = strlen(line);
  if (length > 0) length += append(line + length, ": ", 2);
  return length + append(line + length, tag, TagSize - 1);
}

// True while the process has a single thread. No other thread can then hold stderr's lock or
// cancel this one, and the flag never turns true again once a thread was made; a signal
// handler of the same thread would get the (recursive) lock anyway.
inline bool singleThreaded() {
#ifdef VARNIQ_HAVE_SINGLE_THREADED
  return __libc_single_threaded;
#else
  return false;
#endif
}

// Waits for room on a full fd; false when the call should end instead. EAGAIN on a blocking fd
// is the host's send timeout, so only a non-blocking fd is waited on. An interrupted wait ends
// the call unless part of the line is out already. A cancel in poll(2) leaves this frame by the
// C library's own longjmp, which AddressSanitizer does not see: its locals stay unpoisoned.
__attribute__((noinline, cold, no_sanitize_address)) bool waitForRoom(int fd, bool started) {
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || (flags & O_NONBLOCK) == 0) return false;
  pollfd writable{fd, POLLOUT, 0};
  while (poll(&writable, 1, -1) < 0) {
    if (errno != EINTR || !started) return false;
  }
  return true;
}

// Writes a finished line to fd. Before any byte is out, a signal (EINTR) or a send timeout
// ends the call and the line is dropped, as write(2) reports it; once part of it is out, the
// rest is written through signals, so that no cut line is left for the next one to join.
// write(2) and poll(2) are where a cancel acts.
inline void writeLine(int fd, const char *data, size_t length) {
  bool started = false;
  while (length > 0) {
    const ssize_t written = write(fd, data, length);
    if (written > 0) {
      data += written;
      length -= static_cast<size_t>(written);
      started = true;
      continue;
    }
    if (written == 0) return;
    if (errno == EINTR) {
      if (!started) return;
    } else if ((errno != EAGAIN && errno != EWOULDBLOCK) || !waitForRoom(fd, started)) {
      return;
    }
  }
}

// Writes a finished line after whatever the host left in the stream's buffer, in one write(2)
// when it has a descriptor. The flush comes first so that the host's bytes precede the line;
// it also makes stdio drop the file position it may have cached, which the line then moves
// on, so a later fseek or ftell by the host counts the line. A flush that fails (a signal, a
// timeout) ends the call too.
inline void putLine(FILE *stream, const char *line, size_t length) {
  if (fflush_unlocked(stream) != 0) return;
  const int fd = fileno_unlocked(stream);
  if (fd >= 0) {
    writeLine(fd, line, length);
  } else {
    fwrite_unlocked(line, 1, length, stream);
    fflush_unlocked(stream);
  }
}

void unlockStream(void *stream) { funlockfile(static_cast<FILE *>(stream)); }

// Runs put() under the stream's lock. The printers run with deferred cancellation, so a cancel
// acts only at a write or a wait inside put, where the cleanup handler releases the lock, as
// stdio does for fprintf. The lock goes before the handler is popped, with nothing between
// that could act on a cancel, so no path leaves it held. Out of line: the handler's
// registration may use setjmp.
template <typename Put>
__attribute__((noinline)) void underLock(FILE *stream, const Put &put) {
  flockfile(stream);
  pthread_cleanup_push(unlockStream, stream);
  put();
  funlockfile(stream);
  pthread_cleanup_pop(0);
}

// Runs put() under the stream's lock, or, in a process with one thread, with no lock at all.
template <typename Put>
inline void exclusive(bool shared, FILE *stream, const Put &put) {
  if (shared) {
    underLock(stream, put);
  } else {
    put();
  }
}

// Formats a line that fits in kLineMax bytes and writes it; false if it does not fit. Not
// inlined, so that the buffer's frame is gone before a long line streams: a long line then
// needs only the variadic frame beside what vfprintf needs.
template <size_t TagSize>
__attribute__((noinline)) bool putShortLine(FILE *stream, bool shared, const char (&tag)[TagSize],
                                            const char *format, va_list args) {
  char line[kLineMax];
  const size_t headLength = putHead(line, tag);
  va_list copy;  // args stays unread for a line that has to be streamed
  va_copy(copy, args);
  const int messageLength = vsnprintf(line + headLength, kLineMax - headLength, format, copy);
  va_end(copy);
  if (messageLength < 0 || headLength + static_cast<size_t>(messageLength) >= kLineMax) {
    return false;
  }
  const size_t end = headLength + static_cast<size_t>(messageLength);
  line[end] = '\n';
  exclusive(shared, stream, [&] { putLine(stream, line, end + 1); });
  return true;
}

// Streams a long line: its head in one write, then the message formatted straight onto the
// stream, unlimited in length, then the newline. A write that fails (a signal, a timeout, a
// full non-blocking fd) ends the line there: stdio has given up on it, and the host's
// interruption is honoured.
void streamUnlocked(FILE *stream, const char *head, size_t headLength, const char *format,
                    va_list *args, int callerErrno) {
  if (fwrite_unlocked(head, 1, headLength, stream) != headLength) return;
  errno = callerErrno;  // for %m
  if (vfprintf(stream, format, *args) < 0) return;
  // fwrite, not fputc: on an unbuffered stream it writes straight through, so a cancel at that
  // write leaves no newline behind in stdio's one-byte buffer for the next output to carry.
  fwrite_unlocked("\n", 1, 1, stream);
  fflush_unlocked(stream);
}

// A message too long for one buffer goes straight onto the stream under its lock, so that no
// other line lands inside it. A wide-oriented stream takes no byte output (stdio refuses the
// message as it refuses fprintf), so nothing is written there, not even a newline.
template <size_t TagSize>
__attribute__((noinline, cold)) void streamLine(FILE *stream, bool shared,
                                                const char (&tag)[TagSize], const char *format,
                                                va_list args, int callerErrno) {
  if (fwide(stream, 0) > 0) return;
  char head[kHeadMax];
  const size_t headLength = putHead(head, tag);
  va_list copy;  // a va_list of its own, whatever type the platform gives the parameter
  va_copy(copy, args);
  exclusive(shared, stream,
            [&] { streamUnlocked(stream, head, headLength, format, &copy, callerErrno); });
  va_end(copy);
}

// Prints one line to stderr, read once: a host may point stderr at another stream meanwhile.
// With other threads about, the caller's cancel type is made deferred for the call: an
// asynchronous cancel could strike anywhere, a lock half-taken or the formatter inside malloc.
template <size_t TagSize>
inline __attribute__((always_inline)) void printLine(const char (&tag)[TagSize], const char *format,
                                                     va_list args) {
  const int callerErrno = errno;
  FILE *const stream = stderr;
  if (format == nullptr) format = "(null)";
  const bool shared = !singleThreaded();
  int cancelType = PTHREAD_CANCEL_DEFERRED;
  if (shared) pthread_setcanceltype(PTHREAD_CANCEL_DEFERRED, &cancelType);
  if (!putShortLine(stream, shared, tag, format, args)) {
    streamLine(stream, shared, tag, format, args, callerErrno);
  }
  if (cancelType != PTHREAD_CANCEL_DEFERRED) pthread_setcanceltype(cancelType, nullptr);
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

extern "C" void VARNIQ_errorPrint(const char *format, ...) {
  va_list args;
  va_start(args, format);
  printLine("ERROR: ", format, args);
  va_end(args);
}

extern "C" void VARNIQ_errorPrintW(const char *format, ...) {
  va_list args;
  va_start(args, format);
  printLine("WARNING: ", format, args);
  va_end(args);
}
