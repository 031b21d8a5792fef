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
#if __has_include(<stdio_ext.h>)
#include <stdio_ext.h>
#define VARNIQ_HAVE_FWRITABLE 1
#endif

namespace {

constexpr size_t kNameSize = 32;
constexpr char kEllipsis[] = "...";
constexpr size_t kEllipsisLength = sizeof kEllipsis - 1;
constexpr size_t kKeptTail = kNameSize - 1 - kEllipsisLength;
// Linux keeps a write(2) of up to PIPE_BUF bytes whole on a pipe, so lines up to this size
// are built on the stack, before any lock is taken, and written in one call.
constexpr size_t kLineMax = 4096;
// Longer lines up to this size are built in one static buffer and written in one call too.
constexpr size_t kScratchSize = 65536;
// Room for a newline, "name: WARNING: ", the longest head a line can have, and the whole
// store's copy.
constexpr size_t kHeadMax = 48;
// What a format the C library refuses (a bad wide string, a width past INT_MAX) needs.
constexpr size_t kRefused = static_cast<size_t>(-1);

// The stored program name; zero-filled at load, so empty until VARNIQ_errorProg.
char _VARNIQerrorProgName[kNameSize];

// The buffer for lines over kLineMax bytes, and the flag that one caller at a time takes it
// with, under stderr's lock: a caller that finds it taken streams its line instead.
char _VARNIQerrorScratch[kScratchSize];
int _VARNIQerrorScratchTaken;

// Set while a line is cut short (the host's signal or timeout stopped it with part of it out):
// the next line begins with the newline it lacks, so that it does not run into it. Read and
// written under stderr's lock; atomic only because a host may point stderr at another stream.
bool _VARNIQerrorLineCut;

size_t append(char *to, const char *text, size_t length) {
  memcpy(to, text, length);
  return length;
}

// Copies "name: TAG: " (or "TAG: " with no name) to line and returns its length. The whole
// name store is copied and then measured, and the tag's size is known here, so every copy is a
// fixed-size one: a few moves. The bytes past the head are overwritten by the message.
template <size_t TagSize>
size_t putHead(char *line, const char (&tag)[TagSize]) {
  static_assert(1 + kNameSize + 2 + TagSize <= kHeadMax, "head buffer too small");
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

inline bool writable(FILE *stream) {
#ifdef VARNIQ_HAVE_FWRITABLE
  return __fwritable(stream) != 0;
#else
  return stream != nullptr;
#endif
}

inline bool lineCut() { return __atomic_load_n(&_VARNIQerrorLineCut, __ATOMIC_RELAXED); }

inline void setLineCut(bool cut) { __atomic_store_n(&_VARNIQerrorLineCut, cut, __ATOMIC_RELAXED); }

// Waits for room on a full fd; false when the call should end instead. EAGAIN on a blocking fd
// is the host's send timeout, so only a non-blocking fd is waited on. A signal ends the wait
// and the call: the kernel never restarts poll(2). A cancel in poll(2) leaves this frame by the
// C library's own longjmp, which AddressSanitizer does not see: its locals stay unpoisoned.
__attribute__((noinline, cold, no_sanitize_address)) bool waitForRoom(int fd) {
  if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || (flags & O_NONBLOCK) == 0) return false;
  pollfd room{fd, POLLOUT, 0};
  return poll(&room, 1, -1) > 0;
}

enum class Outcome { Whole, Dropped, Cut };

// Writes a finished line to fd, continuing a partial write. A signal (EINTR) or a send timeout
// ends the call wherever it comes, as the host asked: a hang it could not end would be worse
// than a cut line. write(2) and poll(2) are where a cancel acts.
inline Outcome writeLine(int fd, const char *data, size_t length) {
  size_t left = length;
  while (left > 0) {
    const ssize_t written = write(fd, data, left);
    if (written > 0) {
      data += written;
      left -= static_cast<size_t>(written);
    } else if (written == 0 || !waitForRoom(fd)) {
      return left == length ? Outcome::Dropped : Outcome::Cut;
    }
  }
  return Outcome::Whole;
}

// Flushes what the host left in the stream's buffer. On a full non-blocking fd the flush is
// waited out like a line's write; glibc and musl both drop a buffer whose write failed, so the
// retry finds it empty and the line follows whatever of the host's bytes got out.
inline bool flushHost(FILE *stream) {
  while (fflush_unlocked(stream) != 0) {
    if (!waitForRoom(fileno_unlocked(stream))) return false;
  }
  return true;
}

// Writes a finished line after whatever the host left in the stream's buffer, in one write(2)
// when it has a descriptor. The flush comes first so that the host's bytes precede the line;
// it also makes stdio drop the file position it may have cached, which the line then moves
// on, so a later fseek or ftell by the host counts the line. A stream that is not open for
// writing, or has no descriptor, gets the line through stdio, which refuses it or writes it
// as it would fprintf's.
inline void putLine(FILE *stream, const char *line, size_t length) {
  const int fd = fileno_unlocked(stream);
  if (fd < 0 || !writable(stream)) {
    fwrite_unlocked(line, 1, length, stream);
    fflush_unlocked(stream);
    return;
  }
  if (!flushHost(stream)) return;
  const bool wasCut = lineCut();
  if (wasCut && writeLine(fd, "\n", 1) != Outcome::Whole) return;
  const bool cut = writeLine(fd, line, length) == Outcome::Cut;
  if (cut != wasCut) setLineCut(cut);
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

// Builds "name: TAG: message\n" in the line buffer of the given size and returns its length,
// which is over size when the line does not fit, or kRefused when the C library refuses the
// format. The bytes past the head are overwritten by the message. It reads args to its end.
template <size_t TagSize>
inline size_t formatLine(char *line, size_t size, const char (&tag)[TagSize], const char *format,
                         va_list args) {
  const size_t headLength = putHead(line, tag);
  const int messageLength = vsnprintf(line + headLength, size - headLength, format, args);
  if (messageLength < 0) return kRefused;
  const size_t length = headLength + static_cast<size_t>(messageLength) + 1;
  if (length <= size) line[length - 1] = '\n';
  return length;
}

// Formats a line that fits in kLineMax bytes and writes it, returning 0; otherwise returns the
// length the line needs (or kRefused). Not inlined, so that the buffer's frame is gone before
// a longer line is built or streamed: that then needs only the variadic frame beside what the
// formatter needs.
template <size_t TagSize>
__attribute__((noinline)) size_t putShortLine(FILE *stream, bool shared, const char (&tag)[TagSize],
                                              const char *format, va_list args) {
  char line[kLineMax];
  va_list copy;  // args stays unread for a line that has to be formatted again
  va_copy(copy, args);
  const size_t length = formatLine(line, kLineMax, tag, format, copy);
  va_end(copy);
  if (length > kLineMax) return length;
  exclusive(shared, stream, [&] { putLine(stream, line, length); });
  return 0;
}

void releaseScratch(void *) { __atomic_store_n(&_VARNIQerrorScratchTaken, 0, __ATOMIC_RELEASE); }

// Writes the line built in the scratch buffer, then releases the buffer; a cancel at the write
// releases it too. Out of line for the same reason as underLock.
__attribute__((noinline)) void putScratchLine(FILE *stream, size_t length) {
  pthread_cleanup_push(releaseScratch, nullptr);
  putLine(stream, _VARNIQerrorScratch, length);
  releaseScratch(nullptr);
  pthread_cleanup_pop(0);
}

// Streams a line: its head in one write, then the message formatted straight onto the stream,
// unlimited in length, then the newline. A write that fails (a signal, a timeout, a full
// non-blocking fd) ends the line there, as the host asked; the next line then begins with the
// newline this one lacks. A format the C library refuses still ends its line, as after fprintf.
// A wide-oriented stream takes no byte output (stdio refuses the message as it refuses
// fprintf), so nothing is written there, not even a newline.
template <size_t TagSize>
void streamUnlocked(FILE *stream, const char (&tag)[TagSize], const char *format, va_list *args,
                    int callerErrno, bool refused) {
  if (fwide(stream, 0) > 0) return;
  char head[kHeadMax];
  const size_t lead = lineCut() ? 1 : 0;
  head[0] = '\n';
  const size_t headLength = lead + putHead(head + lead, tag);
  const size_t put = fwrite_unlocked(head, 1, headLength, stream);
  if (put > 0) setLineCut(true);
  if (put != headLength) return;
  errno = callerErrno;  // for %m
  if (vfprintf(stream, format, *args) < 0 && !refused) return;
  // fwrite, not fputc: on an unbuffered stream it writes straight through, so a cancel at that
  // write leaves no newline behind in stdio's one-byte buffer for the next output to carry.
  if (fwrite_unlocked("\n", 1, 1, stream) == 1 && fflush_unlocked(stream) == 0) setLineCut(false);
}

// Puts a line over kLineMax bytes, under the stream's lock. One of up to kScratchSize bytes is
// built in the scratch buffer and written like a short line. The buffer is taken under the lock,
// so threads printing to one stream never find it taken; one that does (a thread printing to
// another stream the host made stderr, or a signal handler of the thread that has it) streams
// its line, as it does a longer line, a refused format, or one whose length changed since it
// was measured.
template <size_t TagSize>
void putLongUnlocked(FILE *stream, const char (&tag)[TagSize], const char *format, va_list *args,
                     int callerErrno, size_t length) {
  if (length <= kScratchSize &&
      __atomic_exchange_n(&_VARNIQerrorScratchTaken, 1, __ATOMIC_ACQUIRE) == 0) {
    errno = callerErrno;  // for %m
    va_list copy;
    va_copy(copy, *args);
    const size_t built = formatLine(_VARNIQerrorScratch, kScratchSize, tag, format, copy);
    va_end(copy);
    if (built <= kScratchSize) {
      putScratchLine(stream, built);
      return;
    }
    releaseScratch(nullptr);
  }
  streamUnlocked(stream, tag, format, args, callerErrno, length == kRefused);
}

// A line that does not fit in kLineMax bytes: out of line, so that the short line's buffer is
// gone first.
template <size_t TagSize>
__attribute__((noinline, cold)) void putLongLine(FILE *stream, bool shared,
                                                 const char (&tag)[TagSize], const char *format,
                                                 va_list args, int callerErrno, size_t length) {
  va_list copy;  // a va_list of its own, whatever type the platform gives the parameter
  va_copy(copy, args);
  exclusive(shared, stream,
            [&] { putLongUnlocked(stream, tag, format, &copy, callerErrno, length); });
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
  const size_t length = putShortLine(stream, shared, tag, format, args);
  if (length != 0) putLongLine(stream, shared, tag, format, args, callerErrno, length);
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
