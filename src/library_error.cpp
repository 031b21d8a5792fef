// The program-name store and the two line printers.
#include "varniq/library_error.h"

// Only the C library's headers: the library needs nothing of the C++ runtime, and so builds
// against any C library (glibc, musl) with no C++ headers configured for it.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>
#include <wchar.h>
#ifdef __GLIBC__
#include <gnu/libc-version.h>
#endif
#if __has_include(<sys/single_threaded.h>)
#include <sys/single_threaded.h>
#define VARNIQ_HAVE_SINGLE_THREADED 1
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
// The length of a line not measured yet.
constexpr size_t kUnmeasured = static_cast<size_t>(-2);
constexpr size_t kCutSlots = 4;
constexpr size_t kHintSlots = 2;
// Tries of stderr's lock before waiting on it: a holder about to finish hands it over sooner.
constexpr int kLockSpins = 40;

// The state kept between calls, all of it. Each piece says who takes it, and what becomes of it
// on a fork, a cancel and a nested call (a printf hook or a signal handler that prints).

// The stored program name; zero-filled at load, so empty until VARNIQ_errorProg, which alone
// writes it. A line copies it before formatting, so a nested call that renames changes only
// later lines; a fork's child keeps it.
char _VARNIQerrorProgName[kNameSize];

// The buffer for lines of up to kScratchSize bytes that are not built on the stack, and its
// flag. A printer takes the flag (under stderr's lock when the process has threads) and gives it
// back when its write ends; a cancel in the formatter or at the write gives it back through a
// cleanup handler; the child of a fork gets it free (a thread of the parent may have held it).
// A caller that finds it taken (a nested call, a printer of another stream the host made
// stderr) uses the stack, or streams a longer line.
char _VARNIQerrorScratch[kScratchSize];
int _VARNIQerrorScratchTaken;

// Streams whose last line was cut short: a signal, a send timeout or a cancel (through the
// cleanup handler) ended it with part of it out. The next line on that stream, a nested one
// too, begins with the newline the cut one lacks and clears the mark. Marked and cleared by the
// printer holding that stream's lock (atomic because printers of other streams use other slots
// meanwhile); a line still being written leaves no mark, so a fork's child has only the marks
// of lines really cut, which it keeps.
FILE *_VARNIQerrorCutStreams[kCutSlots];
int _VARNIQerrorCutCount;  // marks in the slots, so that a line finds none with one load

// The last formats that made a line over kLineMax bytes: their next line is built straight in
// the buffer (and streamed if longer), without the stack pass that would only measure it. A hint,
// read without the lock and set under it: a hinted format's line of any length comes out right, so
// a cancel, a nested call or a fork leaves nothing to undo.
const char *_VARNIQerrorLongFormats[kHintSlots];

// How far the line being written has got, for the cleanup handler of a cancel.
struct Progress {
  FILE *stream;
  size_t writing;  // bytes asked of the write(2) under way, 0 outside one
  bool partial;    // part of the line is out and the rest is not
  bool more;       // the line goes on after the write under way
};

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

inline bool cutMarked(FILE *stream) {
  if (__atomic_load_n(&_VARNIQerrorCutCount, __ATOMIC_RELAXED) == 0) return false;
  for (FILE *&slot : _VARNIQerrorCutStreams) {
    if (__atomic_load_n(&slot, __ATOMIC_RELAXED) == stream) return true;
  }
  return false;
}

// With every slot taken by other streams' cut lines, the first is given up: that stream's next
// line then follows its cut one on the same line.
void markCut(FILE *stream) {
  if (cutMarked(stream)) return;
  for (FILE *&slot : _VARNIQerrorCutStreams) {
    FILE *empty = nullptr;
    if (__atomic_compare_exchange_n(&slot, &empty, stream, false, __ATOMIC_RELAXED,
                                    __ATOMIC_RELAXED)) {
      __atomic_add_fetch(&_VARNIQerrorCutCount, 1, __ATOMIC_RELAXED);
      return;
    }
  }
  __atomic_store_n(&_VARNIQerrorCutStreams[0], stream, __ATOMIC_RELAXED);
}

void clearCut(FILE *stream) {
  for (FILE *&slot : _VARNIQerrorCutStreams) {
    if (__atomic_load_n(&slot, __ATOMIC_RELAXED) == stream) {
      __atomic_store_n(&slot, nullptr, __ATOMIC_RELAXED);
      __atomic_sub_fetch(&_VARNIQerrorCutCount, 1, __ATOMIC_RELAXED);
    }
  }
}

inline bool hinted(const char *format) {
  for (const char *&slot : _VARNIQerrorLongFormats) {
    if (__atomic_load_n(&slot, __ATOMIC_RELAXED) == format) return true;
  }
  return false;
}

// Hints the format, in the first slot, or takes its hint back.
void setHint(const char *format, bool on) {
  const char *const first = __atomic_load_n(&_VARNIQerrorLongFormats[0], __ATOMIC_RELAXED);
  if (on && first != format) {
    __atomic_store_n(&_VARNIQerrorLongFormats[1], first, __ATOMIC_RELAXED);
    __atomic_store_n(&_VARNIQerrorLongFormats[0], format, __ATOMIC_RELAXED);
  } else if (!on) {
    for (const char *&slot : _VARNIQerrorLongFormats) {
      if (__atomic_load_n(&slot, __ATOMIC_RELAXED) == format) {
        __atomic_store_n(&slot, nullptr, __ATOMIC_RELAXED);
      }
    }
  }
}

// True where a cancel can act inside a write(2) that has already moved bytes, so that the
// count is lost: glibc before 2.41 acts on one as the signal arrives, wherever the system call
// stood (probed on 2.36). musl, and glibc since, act only on a call that has had no effect.
bool cancelMayLoseCount() {
#ifdef __GLIBC__
  int major = 0, minor = 0;
  const char *version = gnu_get_libc_version();
  for (; *version >= '0' && *version <= '9'; ++version) major = major * 10 + (*version - '0');
  if (*version == '.') ++version;
  for (; *version >= '0' && *version <= '9'; ++version) minor = minor * 10 + (*version - '0');
  return major < 2 || (major == 2 && minor < 41);
#else
  return false;
#endif
}

// Whether a cancel cut the line, from how far it had got. Where the C library may have lost a
// write's count, the kind of file tells what that write can have done: on a regular file or a
// device that never blocks it finished; on a pipe, up to PIPE_BUF bytes went whole or not at
// all; anywhere else any part may be out, and the line counts as cut, since a blank line is
// better than one joined to the next.
bool cutByCancel(const Progress &p) {
  if (p.writing == 0 || !cancelMayLoseCount()) return p.partial;
  struct stat file;
  const int fd = fileno_unlocked(p.stream);
  if (fd < 0 || fstat(fd, &file) != 0) return true;
  if (S_ISREG(file.st_mode) || (S_ISCHR(file.st_mode) && !isatty(fd))) return p.more;
  if (S_ISFIFO(file.st_mode) && p.writing <= PIPE_BUF) return p.partial || p.more;
  return true;
}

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

// The same in the middle of a line's write: no write is under way meanwhile.
__attribute__((noinline, cold)) bool waitForRoom(int fd, Progress &p) {
  const size_t writing = p.writing;
  p.writing = 0;
  const bool room = waitForRoom(fd);
  p.writing = writing;
  return room;
}

enum class Outcome { Whole, Dropped, Cut };

// Writes a run of the line to fd, continuing a partial write, and keeps p up to date for a
// cancel, which acts at the write or the wait. A signal (EINTR) or a send timeout ends the call
// wherever it comes, as the host asked: a hang it could not end would be worse than a cut line.
inline Outcome writeRun(int fd, Progress &p, const char *data, size_t length) {
  size_t left = length;
  Outcome outcome = Outcome::Whole;
  p.writing = left;
  while (left > 0) {
    const ssize_t written = write(fd, data, left);
    if (written == static_cast<ssize_t>(left)) break;
    if (written > 0) {
      data += written;
      left -= static_cast<size_t>(written);
      p.writing = left;
      p.partial = true;
    } else if (written == 0 || !waitForRoom(fd, p)) {
      outcome = left == length ? Outcome::Dropped : Outcome::Cut;
      break;
    }
  }
  p.writing = 0;
  p.partial = false;
  return outcome;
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

// Writes the newline a cut line on this stream lacks, if it lacks one; false if that failed.
inline bool endCutLine(int fd, Progress &p) {
  if (!cutMarked(p.stream)) return true;
  if (writeRun(fd, p, "\n", 1) != Outcome::Whole) return false;
  clearCut(p.stream);
  return true;
}

// Writes a finished line after whatever the host left in the stream's buffer, in one write(2)
// when it has a descriptor. The flush comes first so that the host's bytes precede the line;
// it also makes stdio drop the file position it may have cached, which the line then moves
// on, so a later fseek or ftell by the host counts the line. A stream that is not open for
// writing, or has no descriptor, gets the line through stdio, which refuses it or writes it
// as it would fprintf's.
inline void putLine(Progress &p, const char *line, size_t length) {
  FILE *const stream = p.stream;
  const int fd = fileno_unlocked(stream);
  if (fd < 0 || !writable(stream)) {
    fwrite_unlocked(line, 1, length, stream);
    fflush_unlocked(stream);
    return;
  }
  if (!flushHost(stream) || !endCutLine(fd, p)) return;
  if (writeRun(fd, p, line, length) == Outcome::Cut) markCut(stream);
}

// A cancel under the lock: marks the line cut if it was, then releases the lock, as stdio does
// for fprintf.
__attribute__((no_sanitize_address)) void unlockAfterCancel(void *progress) {
#ifdef VARNIQ_ASAN
  // The C library's longjmp brought the cancel here past frames whose stack AddressSanitizer
  // saw poisoned and never saw go; the frames this handler calls lie there.
  constexpr size_t kBelow = 16384;
  char *const frame = static_cast<char *>(__builtin_frame_address(0));
  __asan_unpoison_memory_region(frame - kBelow, kBelow);
#endif
  const Progress &p = *static_cast<const Progress *>(progress);
  if (cutByCancel(p)) markCut(p.stream);
  funlockfile(p.stream);
}

inline void spinPause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  __asm__ __volatile__("yield");
#endif
}

// Takes the stream's lock. A short spin first: the holder of a line's lock lets it go within a
// write, and taking it then saves two futex calls.
void lockStream(FILE *stream) {
  for (int spin = 0; spin < kLockSpins; ++spin) {
    if (ftrylockfile(stream) == 0) return;
    spinPause();
  }
  flockfile(stream);
}

// Runs put() under the stream's lock. The printers run with deferred cancellation, so a cancel
// acts only at a write or a wait inside put (or in a printf hook), where the cleanup handler
// releases the lock. The lock goes before the handler is popped, with nothing between that
// could act on a cancel, so no path leaves it held. Out of line: the handler's registration
// may use setjmp.
template <typename Put>
__attribute__((noinline)) void underLock(Progress &p, const Put &put) {
  lockStream(p.stream);
  pthread_cleanup_push(unlockAfterCancel, &p);
  put();
  funlockfile(p.stream);
  pthread_cleanup_pop(0);
}

// Runs put() under the stream's lock, or, in a process with one thread, with no lock at all.
template <typename Put>
inline void exclusive(bool shared, Progress &p, const Put &put) {
  if (shared) {
    underLock(p, put);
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
// length the line needs (or kRefused), or kUnmeasured for a hinted format, whose line is likely
// longer. Not inlined, so that the buffer's frame is gone before a longer line is built or
// streamed: that then needs only the variadic frame beside what the formatter needs.
template <size_t TagSize>
__attribute__((noinline)) size_t putShortLine(FILE *stream, bool shared, const char (&tag)[TagSize],
                                              const char *format, va_list args) {
  if (hinted(format)) return kUnmeasured;
  Progress p{stream, 0, false, false};
  char line[kLineMax];
  va_list copy;  // args stays unread for a line that has to be formatted again
  va_copy(copy, args);
  const size_t length = formatLine(line, kLineMax, tag, format, copy);
  va_end(copy);
  if (length > kLineMax) return length;
  exclusive(shared, p, [&] { putLine(p, line, length); });
  return 0;
}

void releaseScratch(void *) { __atomic_store_n(&_VARNIQerrorScratchTaken, 0, __ATOMIC_RELEASE); }

bool takeScratch() {
  return __atomic_exchange_n(&_VARNIQerrorScratchTaken, 1, __ATOMIC_ACQUIRE) == 0;
}

// The same in a process with one thread, where only a signal handler of this thread could take
// the buffer meanwhile, and gives it back before it returns: no atomic exchange is needed.
inline bool takeScratchAlone() {
  if (__atomic_load_n(&_VARNIQerrorScratchTaken, __ATOMIC_RELAXED) != 0) return false;
  __atomic_store_n(&_VARNIQerrorScratchTaken, 1, __ATOMIC_RELAXED);
  __atomic_signal_fence(__ATOMIC_SEQ_CST);
  return true;
}

// Builds the line in the scratch buffer, which the caller has taken, writes it if it fits, and
// returns its length (or kRefused). A cancel in the formatter or at the write leaves this frame
// by the C library's longjmp, which AddressSanitizer does not see: its locals stay unpoisoned.
template <size_t TagSize>
__attribute__((noinline, no_sanitize_address)) size_t buildInScratch(Progress &p,
                                                                     const char (&tag)[TagSize],
                                                                     const char *format,
                                                                     va_list args) {
  va_list copy;
  va_copy(copy, args);
  const size_t length = formatLine(_VARNIQerrorScratch, kScratchSize, tag, format, copy);
  va_end(copy);
  if (length <= kScratchSize) putLine(p, _VARNIQerrorScratch, length);
  return length;
}

// The same under the stream's lock. The buffer is given back on return, and by the cleanup
// handler if a cancel acts in the formatter (a printf hook) or at the write. Out of line for
// the same reason as underLock.
template <size_t TagSize>
__attribute__((noinline)) size_t putScratchLine(Progress &p, const char (&tag)[TagSize],
                                                const char *format, va_list *args,
                                                int callerErrno) {
  size_t length;
  pthread_cleanup_push(releaseScratch, nullptr);
  errno = callerErrno;  // for %m
  length = buildInScratch(p, tag, format, *args);
  releaseScratch(nullptr);
  pthread_cleanup_pop(0);
  return length;
}

// In a process with one thread, whose printer holds the buffer (taken by the caller), any line
// up to kScratchSize bytes is built there in one pass, with no lock and no cancel to guard
// against, and with no 4 KiB buffer on the stack. errno is still the caller's. Returns 0, or the
// length of a line that is longer or refused, to be streamed.
template <size_t TagSize>
__attribute__((noinline)) size_t putSoleLine(FILE *stream, const char (&tag)[TagSize],
                                             const char *format, va_list args) {
  Progress p{stream, 0, false, false};
  const size_t length = buildInScratch(p, tag, format, args);
  releaseScratch(nullptr);
  return length <= kScratchSize ? 0 : length;
}

// Writes the head of a streamed line, after the newline a cut line on the stream lacks; false
// if the line ends here (nothing of it out, or cut).
inline bool putStreamHead(Progress &p, char *head, size_t length) {
  FILE *const stream = p.stream;
  const int fd = fileno_unlocked(stream);
  if (fd >= 0 && writable(stream)) {
    if (!flushHost(stream)) return false;
    p.more = true;
    const Outcome outcome = writeRun(fd, p, head, length);
    p.more = false;
    if (outcome == Outcome::Cut) markCut(stream);
    return outcome == Outcome::Whole;
  }
  const size_t put = fwrite_unlocked(head, 1, length, stream);
  if (put > 0 && put < length) markCut(stream);
  return put == length;
}

// Streams a line: its head in one write, then the message formatted straight onto the stream,
// unlimited in length, then the newline. A write that fails (a signal, a timeout, a full
// non-blocking fd) ends the line there, as the host asked, and the next line begins with the
// newline this one lacks. A format the C library refuses still ends its line, as after
// fprintf. A wide-oriented stream takes no byte output (stdio refuses the message as it
// refuses fprintf), so nothing is written there, not even a newline.
template <size_t TagSize>
void streamUnlocked(Progress &p, const char (&tag)[TagSize], const char *format, va_list *args,
                    int callerErrno, bool refused) {
  FILE *const stream = p.stream;
  if (fwide(stream, 0) > 0) return;
  char head[kHeadMax];
  const bool wasCut = cutMarked(stream);
  head[0] = '\n';
  const size_t headLength = wasCut + putHead(head + wasCut, tag);
  if (!putStreamHead(p, head, headLength)) return;
  if (wasCut) clearCut(stream);
  p.partial = true;
  errno = callerErrno;  // for %m
  // fwrite, not fputc: on an unbuffered stream it writes straight through, so a cancel at that
  // write leaves no newline behind in stdio's one-byte buffer for the next output to carry.
  const bool ended = (vfprintf(stream, format, *args) >= 0 || refused) &&
                     fwrite_unlocked("\n", 1, 1, stream) == 1 && fflush_unlocked(stream) == 0;
  p.partial = false;
  if (!ended) markCut(stream);
}

// Puts a line over kLineMax bytes, or one of a hinted format (length kUnmeasured), under the
// stream's lock. One of up to kScratchSize bytes is built in the scratch buffer and written
// like a short line. The buffer is taken under the lock, so threads printing to one stream
// never find it taken. A longer line, a refused format and a caller that finds the buffer
// taken stream the line. The format of any line over kLineMax bytes is hinted: for a line
// longer than the buffer too, the pass into it costs less than the stack pass, which would
// format as much past its end only to measure it.
template <size_t TagSize>
void putLongUnlocked(Progress &p, const char (&tag)[TagSize], const char *format, va_list *args,
                     int callerErrno, size_t length) {
  bool written = false;
  if ((length <= kScratchSize || length == kUnmeasured) && takeScratch()) {
    length = putScratchLine(p, tag, format, args, callerErrno);
    written = length <= kScratchSize;
  }
  setHint(format, length > kLineMax && length != kRefused);
  if (!written) streamUnlocked(p, tag, format, args, callerErrno, length == kRefused);
}

// A line that does not fit in kLineMax bytes, or one of a hinted format: out of line, so that
// the short line's buffer is not on the stack meanwhile.
template <size_t TagSize>
__attribute__((noinline, cold)) void putLongLine(FILE *stream, bool shared,
                                                 const char (&tag)[TagSize], const char *format,
                                                 va_list args, int callerErrno, size_t length) {
  Progress p{stream, 0, false, false};
  va_list copy;  // a va_list of its own, whatever type the platform gives the parameter
  va_copy(copy, args);
  exclusive(shared, p, [&] { putLongUnlocked(p, tag, format, &copy, callerErrno, length); });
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
  const size_t length = !shared && takeScratchAlone()
                            ? putSoleLine(stream, tag, format, args)
                            : putShortLine(stream, shared, tag, format, args);
  if (length != 0) putLongLine(stream, shared, tag, format, args, callerErrno, length);
  if (cancelType != PTHREAD_CANCEL_DEFERRED) pthread_setcanceltype(cancelType, nullptr);
  errno = callerErrno;
}

// A fork's child has one thread: a buffer another thread of the parent held is free in it.
void freeScratchInChild() { releaseScratch(nullptr); }

__attribute__((constructor)) void freeScratchAtFork() {
  pthread_atfork(nullptr, nullptr, freeScratchInChild);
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
