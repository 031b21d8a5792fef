// The program-name store and the two line printers.
#include "varniq/library_error.h"

// Only the C library's headers: nothing of the C++ runtime is needed, with glibc or musl.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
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
// Linux keeps a write(2) of up to PIPE_BUF bytes whole on a pipe: lines up to this size are built
// on the stack, before any lock is taken.
constexpr size_t kLineMax = 4096;
// Longer lines up to kBufferSize bytes are built in one of kBuffers static buffers.
constexpr size_t kBufferSize = 65536, kBuffers = 8;
// Room for "name: WARNING: ", the longest head a line can have, and the whole store's copy.
constexpr size_t kHeadMax = 48;
// The lengths of a line whose format the C library refuses, and of one not measured yet.
constexpr size_t kRefused = static_cast<size_t>(-1), kUnmeasured = static_cast<size_t>(-2);
constexpr size_t kCutSlots = 4, kHintSlots = 2;
constexpr int kFutexWait = 0 | 128, kFutexWake = 1 | 128;  // private; musl has no linux/futex.h
// A buffer's owner with this bit set has formatted its line and is writing it.
constexpr uintptr_t kWriting = 1;
// How long a line waits for a buffer while every holder is still formatting (a printf hook may
// be waiting on something the waiter holds) before it streams instead.
constexpr long kFormattingWaitNs = 200 * 1000 * 1000;
constexpr int kYields = 16;

// The state kept between calls, all of it. Each piece says who owns it, and what becomes of it
// on a fork, a cancel, a nested call (a printf hook, or a thread it starts) and a stream's close.

// The stored program name; zero-filled at load, so empty until VARNIQ_errorProg, which alone
// writes it. A line copies it before formatting, so a nested call that renames changes only
// later lines; a fork's child keeps it.
char _VARNIQerrorProgName[kNameSize];

// Buffers for lines of 4097 to kBufferSize bytes. Buffer k is owned by the thread whose
// pthread_self() is in _VARNIQerrorBufferOwner[k] (0: free), from before the line is formatted
// until its write ends; no lock is held while it formats, so a printf hook never runs under
// stderr's lock. A cancel gives it back through a cleanup handler; a fork's child keeps the one
// its own thread owns (a fork from a hook) and gets the others free. A nested call takes another
// buffer and never waits for one, so it never waits on its caller; a call that finds all taken
// waits for a release (counted in _VARNIQerrorBufferReleases, slept on with a futex).
char _VARNIQerrorBuffers[kBuffers][kBufferSize];
uintptr_t _VARNIQerrorBufferOwner[kBuffers];
unsigned _VARNIQerrorBufferReleases;
unsigned _VARNIQerrorBufferWaiters;

// Streams whose last line was cut short: a signal, a send timeout or a cancel (through the
// cleanup handler) ended it with part of it out. A mark is owned by its stream and the file
// behind the stream's descriptor when the line was cut: the next line there, a nested one too,
// begins with the newline the cut one lacks and clears it; a mark whose stream now writes to
// another file (closed and another opened at its address, reopened, fd 2 replaced) is dropped.
// Set and cleared under the stream's lock (atomic because printers of other streams use other
// slots meanwhile); a line still being written leaves no mark, so a fork's child has only the
// marks of lines really cut, which it keeps.
struct CutMark {
  FILE *stream;
  alignas(8) unsigned long long device, inode;  // aligned: 32-bit machines load them atomically
};
CutMark _VARNIQerrorCutMarks[kCutSlots];
int _VARNIQerrorCutCount;  // marks in the slots, so that a line finds none with one load

// The last formats that made a line over kLineMax bytes: their next line is built straight in a
// buffer (a nested call finding none free measures first), skipping the stack pass. A hint, read
// without a lock: a hinted format's line of any length comes out right, so a cancel, a nested
// call or a fork leaves nothing to undo.
const char *_VARNIQerrorLongFormats[kHintSlots];

// How far the line being written has got, for the cleanup handler of a cancel.
struct Progress {
  FILE *stream;
  size_t writing;  // bytes asked of the write(2) under way, 0 outside one
  bool partial;    // part of the line is out and the rest is not
  bool more;       // the line goes on after the write under way
};

template <typename T>
inline T load(const T &from) {
  return __atomic_load_n(&from, __ATOMIC_RELAXED);
}

template <typename T>
inline void store(T &to, T value) {
  __atomic_store_n(&to, value, __ATOMIC_RELAXED);
}

size_t append(char *to, const char *text, size_t length) {
  memcpy(to, text, length);
  return length;
}

// Copies "name: TAG: " (or "TAG: " with no name) to line and returns its length. Every copy has
// a fixed size (the whole store, then measured; the tag), so each is a few moves.
template <size_t TagSize>
size_t putHead(char *line, const char (&tag)[TagSize]) {
  static_assert(1 + kNameSize + 2 + TagSize <= kHeadMax, "head buffer too small");
  memcpy(line, _VARNIQerrorProgName, kNameSize);
  size_t length = strlen(line);
  if (length > 0) length += append(line + length, ": ", 2);
  return length + append(line + length, tag, TagSize - 1);
}

// True while the process has a single thread: no other thread can then hold stderr's lock or
// cancel this one. Asked after the formatter ran, since a printf hook may start a thread.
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

// The file behind fd, as (device, inode); false if fstat fails.
bool fileOf(int fd, unsigned long long &device, unsigned long long &inode) {
  struct stat file;
  if (fstat(fd, &file) != 0) return false;
  device = file.st_dev;
  inode = file.st_ino;
  return true;
}

inline CutMark *findCut(FILE *stream) {
  if (load(_VARNIQerrorCutCount) == 0) return nullptr;
  for (CutMark &mark : _VARNIQerrorCutMarks) {
    if (load(mark.stream) == stream) return &mark;
  }
  return nullptr;
}

void clearCut(CutMark *mark) {
  store(mark->stream, static_cast<FILE *>(nullptr));
  __atomic_sub_fetch(&_VARNIQerrorCutCount, 1, __ATOMIC_RELAXED);
}

// The mark of a cut last line on this stream and on the file behind fd, or null; drops a mark
// the stream left on another file.
inline CutMark *cutMark(FILE *stream, int fd) {
  CutMark *const mark = findCut(stream);
  if (mark == nullptr) return nullptr;
  unsigned long long device, inode;
  if (fileOf(fd, device, inode) && device == load(mark->device) && inode == load(mark->inode)) {
    return mark;
  }
  clearCut(mark);
  return nullptr;
}

// With every slot taken by other streams' cut lines, the first is given up: that stream's next
// line then follows its cut one on the same line.
void markCut(FILE *stream, int fd) {
  unsigned long long device, inode;
  if (!fileOf(fd, device, inode)) return;
  CutMark *mark = findCut(stream);
  for (size_t k = 0; mark == nullptr && k < kCutSlots; ++k) {
    FILE *empty = nullptr;
    if (__atomic_compare_exchange_n(&_VARNIQerrorCutMarks[k].stream, &empty, stream, false,
                                    __ATOMIC_RELAXED, __ATOMIC_RELAXED)) {
      __atomic_add_fetch(&_VARNIQerrorCutCount, 1, __ATOMIC_RELAXED);
      mark = &_VARNIQerrorCutMarks[k];
    }
  }
  if (mark == nullptr) {
    mark = &_VARNIQerrorCutMarks[0];
    store(mark->stream, stream);
  }
  store(mark->device, device);
  store(mark->inode, inode);
}

// Whether the format is hinted; setHint hints it, in the first slot, or takes its hint back.
inline bool hinted(const char *format) {
  return load(_VARNIQerrorLongFormats[0]) == format || load(_VARNIQerrorLongFormats[1]) == format;
}

void setHint(const char *format, bool on) {
  const char *const first = load(_VARNIQerrorLongFormats[0]);
  if (on && first != format) store(_VARNIQerrorLongFormats[1], first);
  if (on) return store(_VARNIQerrorLongFormats[0], format);
  for (const char *&slot : _VARNIQerrorLongFormats) {
    if (load(slot) == format) store(slot, static_cast<const char *>(nullptr));
  }
}

// Whether a cancel cut the line, from how far it had got (a pending one acts at the test before a
// write, with nothing of it out). glibc before 2.41 acts inside a write(2) as the signal comes,
// losing the count of what it moved (probed on 2.36; musl and later glibc do not). The file then
// tells: a regular file or a device that never blocks took it all; a pipe, up to PIPE_BUF bytes
// whole or nothing; anywhere else (a terminal, a socket, a longer pipe write) any part may be out,
// and the line counts as cut: a blank line is better than one joined to the next.
bool cutByCancel(const Progress &p) {
#ifdef __GLIBC__
  const bool countLost = p.writing != 0 && strverscmp(gnu_get_libc_version(), "2.41") < 0;
#else
  const bool countLost = false;
#endif
  if (!countLost) return p.partial;
  struct stat file;
  const int fd = fileno_unlocked(p.stream);
  if (fd < 0 || fstat(fd, &file) != 0) return true;
  if (S_ISREG(file.st_mode) || (S_ISCHR(file.st_mode) && !isatty(fd))) return p.more;
  if (S_ISFIFO(file.st_mode) && p.writing <= PIPE_BUF) return p.partial || p.more;
  return true;
}

// Waits for room on a full fd; false when the call should end instead. EAGAIN on a blocking fd is
// the host's send timeout: only a non-blocking fd is waited on. A signal ends the wait and the call
// (poll(2) never restarts); a cancel leaves by a longjmp AddressSanitizer does not see.
__attribute__((noinline, cold, no_sanitize_address)) bool waitForRoom(int fd) {
  if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || (flags & O_NONBLOCK) == 0) return false;
  pollfd room{fd, POLLOUT, 0};
  return poll(&room, 1, -1) > 0;
}

enum class Outcome { Whole, Dropped, Cut };

// Writes a run of the line to fd, continuing a partial write, and keeps p up to date for a
// cancel, which acts at the test before the write, at the write or at the wait. A signal (EINTR)
// or a send timeout ends the call wherever it comes, as the host asked: a hang it could not end
// would be worse than a cut line.
inline Outcome writeRun(int fd, Progress &p, const char *data, size_t length) {
  if (!singleThreaded()) pthread_testcancel();
  size_t left = length;
  while (left > 0) {
    p.writing = left;
    const ssize_t written = write(fd, data, left);
    p.writing = 0;
    if (written > 0) {
      data += written;
      left -= static_cast<size_t>(written);
      p.partial = left > 0;
    } else if (written == 0 || !waitForRoom(fd)) {
      break;
    }
  }
  p.partial = false;
  return left == 0 ? Outcome::Whole : left == length ? Outcome::Dropped : Outcome::Cut;
}

// Flushes what the host left in the stream's buffer, waited out on a full non-blocking fd; glibc
// and musl drop a buffer whose write failed, so the line follows what of it got out.
inline bool flushHost(FILE *stream) {
  while (fflush_unlocked(stream) != 0) {
    if (!waitForRoom(fileno_unlocked(stream))) return false;
  }
  return true;
}

// Writes what comes first on fd: the host's buffered bytes, then the newline a cut line on this
// stream lacks, if it lacks one. False if the line should end here.
inline bool putBefore(int fd, Progress &p) {
  if (!flushHost(p.stream)) return false;
  CutMark *const mark = cutMark(p.stream, fd);
  if (mark == nullptr) return true;
  if (writeRun(fd, p, "\n", 1) != Outcome::Whole) return false;
  clearCut(mark);
  return true;
}

// Writes a finished line after whatever the host left in the stream's buffer, in one write(2).
// The flush also makes stdio drop the file position it may have cached, which the line then
// moves on, so a later fseek or ftell by the host counts the line.
void writeLine(Progress &p, const char *line, size_t length) {
  const int fd = descriptor(p.stream);
  if (fd < 0) {
    fwrite_unlocked(line, 1, length, p.stream);
    fflush_unlocked(p.stream);
  } else if (putBefore(fd, p) && writeRun(fd, p, line, length) == Outcome::Cut) {
    markCut(p.stream, fd);
  }
}

// A cancel under the lock: marks the line cut if it was, then releases the lock, as stdio does.
__attribute__((no_sanitize_address)) void unlockAfterCancel(void *progress) {
#ifdef VARNIQ_ASAN
  // The C library's longjmp brought the cancel here past frames whose stack AddressSanitizer
  // saw poisoned and never saw go; the frames this handler calls lie there.
  constexpr size_t kBelow = 16384;
  char *const frame = static_cast<char *>(__builtin_frame_address(0));
  __asan_unpoison_memory_region(frame - kBelow, kBelow);
#endif
  const Progress &p = *static_cast<const Progress *>(progress);
  if (cutByCancel(p)) markCut(p.stream, fileno_unlocked(p.stream));
  funlockfile(p.stream);
}

// Runs put() under the stream's lock. A cancel (deferred in the printers) acts only at a write
// or a wait inside put, or in a printf hook, where the cleanup handler releases the lock; the
// lock goes before the handler is popped, with nothing between that could act on a cancel. Out
// of line: the handler's registration may use setjmp.
template <typename Put>
__attribute__((noinline)) void underLock(Progress &p, const Put &put) {
  flockfile(p.stream);
  pthread_cleanup_push(unlockAfterCancel, &p);
  put();
  funlockfile(p.stream);
  pthread_cleanup_pop(0);
}

// Writes a finished line, under the stream's lock unless the process has one thread.
inline void putLine(FILE *stream, const char *line, size_t length) {
  Progress p{stream, 0, false, false};
  if (singleThreaded()) return writeLine(p, line, length);
  underLock(p, [&] { writeLine(p, line, length); });
}

// Builds "name: TAG: message\n" in the line buffer of the given size and returns its length,
// over size when the line does not fit, or kRefused. It reads args to its end.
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
// length the line needs (or kRefused). Not inlined, so that its frame is gone before a longer
// line is built or streamed.
template <size_t TagSize>
__attribute__((noinline)) size_t putShortLine(FILE *stream, const char (&tag)[TagSize],
                                              const char *format, va_list args) {
  char line[kLineMax];
  va_list copy;  // args stays unread for a line that has to be formatted again
  va_copy(copy, args);
  const size_t length = formatLine(line, kLineMax, tag, format, copy);
  va_end(copy);
  if (length > kLineMax) return length;
  putLine(stream, line, length);
  return 0;
}

// pthread_t is an integer on glibc and a pointer on musl: the cast that takes both.
inline uintptr_t thisThread() { return (uintptr_t)pthread_self(); }

long futex(unsigned *word, int op, unsigned value, const void *timeout) {
  return syscall(SYS_futex, word, op, value, timeout, nullptr, 0);
}

void releaseBuffer(void *buffer) {
  const size_t k = reinterpret_cast<uintptr_t>(buffer);
  __atomic_store_n(&_VARNIQerrorBufferOwner[k], uintptr_t{0}, __ATOMIC_RELEASE);
  __atomic_add_fetch(&_VARNIQerrorBufferReleases, 1, __ATOMIC_SEQ_CST);
  if (__atomic_load_n(&_VARNIQerrorBufferWaiters, __ATOMIC_SEQ_CST) != 0) {
    futex(&_VARNIQerrorBufferReleases, kFutexWake, 1, nullptr);
  }
}

// Takes a free buffer and returns its number, or kBuffers if the line goes without one: the caller
// owns one already (a nested call never waits on its caller), or every holder has been formatting
// for kFormattingWaitNs. Like a wait for stderr's lock, no cancellation point; no signal ends it.
size_t takeBuffer() {
  const uintptr_t self = thisThread();
  size_t taken = kBuffers;
  for (int yields = 0, timedOut = 0;;) {
    const unsigned releases = __atomic_load_n(&_VARNIQerrorBufferReleases, __ATOMIC_SEQ_CST);
    bool mine = false, writing = false;
    for (size_t k = 0; k < kBuffers && taken == kBuffers; ++k) {
      uintptr_t owner = __atomic_load_n(&_VARNIQerrorBufferOwner[k], __ATOMIC_RELAXED);
      if (owner == 0 && __atomic_compare_exchange_n(&_VARNIQerrorBufferOwner[k], &owner, self,
                                                    false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)) {
        taken = k;
      }
      mine |= (owner & ~kWriting) == self;
      writing |= (owner & kWriting) != 0;
    }
    if (taken != kBuffers || mine || (timedOut && !writing)) break;
    // A few turns given to the holders first: a sleep and a wake a line cost more than a line.
    if (++yields <= kYields && sched_yield() == 0) continue;
    const struct {
      long seconds, nanoseconds;  // the layout SYS_futex takes on every Linux machine
    } wait{0, kFormattingWaitNs};
    // A release after the load above changed the word; one after the count sees it and wakes.
    __atomic_add_fetch(&_VARNIQerrorBufferWaiters, 1, __ATOMIC_SEQ_CST);
    timedOut =
        futex(&_VARNIQerrorBufferReleases, kFutexWait, releases, writing ? nullptr : &wait) != 0 &&
        errno == ETIMEDOUT;
    __atomic_sub_fetch(&_VARNIQerrorBufferWaiters, 1, __ATOMIC_SEQ_CST);
  }
  return taken;
}

// Builds the line in buffer k, which the caller owns, and writes it if it fits; returns its
// length (or kRefused). A cancel in the formatter or at the write leaves this frame by the C
// library's longjmp, which AddressSanitizer does not see: its locals stay unpoisoned.
template <size_t TagSize>
__attribute__((noinline, no_sanitize_address)) size_t buildInBuffer(FILE *stream, size_t k,
                                                                    const char (&tag)[TagSize],
                                                                    const char *format,
                                                                    va_list args) {
  va_list copy;
  va_copy(copy, args);
  const size_t length = formatLine(_VARNIQerrorBuffers[k], kBufferSize, tag, format, copy);
  va_end(copy);
  if (length <= kBufferSize) {
    __atomic_or_fetch(&_VARNIQerrorBufferOwner[k], kWriting, __ATOMIC_RELAXED);
    putLine(stream, _VARNIQerrorBuffers[k], length);
  }
  return length;
}

// The same, giving buffer k back on return, and through the cleanup handler if a cancel acts in
// the formatter (a printf hook) or at the write. Out of line for the same reason as underLock.
template <size_t TagSize>
__attribute__((noinline)) size_t putBufferLine(FILE *stream, size_t k, const char (&tag)[TagSize],
                                               const char *format, va_list *args, int callerErrno) {
  size_t length;
  void *const buffer = reinterpret_cast<void *>(k);
  pthread_cleanup_push(releaseBuffer, buffer);
  errno = callerErrno;  // for %m
  length = buildInBuffer(stream, k, tag, format, *args);
  releaseBuffer(buffer);
  pthread_cleanup_pop(0);
  return length;
}

// Writes the head of a streamed line, after the host's bytes and the newline a cut line on the
// stream lacks; false if the line ends here (nothing of it out, or cut).
inline bool putStreamHead(Progress &p, int fd, const char *head, size_t length) {
  if (fd < 0) return fwrite_unlocked(head, 1, length, p.stream) == length;
  if (!putBefore(fd, p)) return false;
  p.more = true;
  const Outcome outcome = writeRun(fd, p, head, length);
  p.more = false;
  if (outcome == Outcome::Cut) markCut(p.stream, fd);
  return outcome == Outcome::Whole;
}

// Streams a line: its head in one write, then the message formatted straight onto the stream,
// unlimited in length, then the newline. A write that fails (a signal, a timeout, a full
// non-blocking fd) ends the line there, as the host asked; a refused format still ends it, as
// after fprintf. A wide-oriented stream takes no byte output, so it gets nothing.
template <size_t TagSize>
void streamUnlocked(Progress &p, const char (&tag)[TagSize], const char *format, va_list *args,
                    int callerErrno, bool refused) {
  FILE *const stream = p.stream;
  const int fd = descriptor(stream);
  if (fwide(stream, 0) > 0) return;
  char head[kHeadMax];
  if (!putStreamHead(p, fd, head, putHead(head, tag))) return;
  p.partial = true;
  errno = callerErrno;  // for %m
  // The newline goes straight to fd, as a run of the line, so that a cancel at its write is
  // judged like one at any other and stdio's buffer keeps no newline for the next output.
  const bool ended = (vfprintf(stream, format, *args) >= 0 || refused) &&
                     (fd >= 0 || fwrite_unlocked("\n", 1, 1, stream) == 1) &&
                     fflush_unlocked(stream) == 0 &&
                     (fd < 0 || writeRun(fd, p, "\n", 1) == Outcome::Whole);
  p.partial = false;
  if (!ended && fd >= 0) markCut(stream, fd);
}

// Puts a line over kLineMax bytes, or one of a hinted format (length kUnmeasured): built in a
// buffer and written like a short line, or measured on the stack first when a hinted format gets
// no buffer; a longer line, a refused format and one that gets no buffer are streamed. The format
// of any line over kLineMax bytes is hinted: for one longer than the buffer too, the pass into it
// costs less than the stack pass. Out of line, so that the short line's buffer is gone meanwhile.
template <size_t TagSize>
__attribute__((noinline, cold)) void putLongLine(FILE *stream, const char (&tag)[TagSize],
                                                 const char *format, va_list args, int callerErrno,
                                                 size_t length) {
  va_list copy;  // a va_list of its own, whatever type the platform gives the parameter
  va_copy(copy, args);
  const size_t k = length <= kBufferSize || length == kUnmeasured ? takeBuffer() : kBuffers;
  if (k != kBuffers) {
    length = putBufferLine(stream, k, tag, format, &copy, callerErrno);
  } else if (length == kUnmeasured) {
    errno = callerErrno;  // for %m
    length = putShortLine(stream, tag, format, copy);
  }
  if (length != 0) setHint(format, length > kLineMax && length != kRefused);
  if (length > kBufferSize || (k == kBuffers && length > kLineMax)) {
    Progress p{stream, 0, false, false};
    underLock(p, [&] { streamUnlocked(p, tag, format, &copy, callerErrno, length == kRefused); });
  }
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
  int cancelType = PTHREAD_CANCEL_DEFERRED;
  if (!singleThreaded()) pthread_setcanceltype(PTHREAD_CANCEL_DEFERRED, &cancelType);
  const size_t length = hinted(format) ? kUnmeasured : putShortLine(stream, tag, format, args);
  if (length != 0) putLongLine(stream, tag, format, args, callerErrno, length);
  if (cancelType != PTHREAD_CANCEL_DEFERRED) pthread_setcanceltype(cancelType, nullptr);
  errno = callerErrno;
}

// A fork's child has one thread, this one: it keeps the buffer it owns (a fork from a printf
// hook), and those of the parent's other threads are free.
void freeBuffersInChild() {
  const uintptr_t self = thisThread();
  for (uintptr_t &owner : _VARNIQerrorBufferOwner) {
    if ((load(owner) & ~kWriting) != self) store(owner, uintptr_t{0});
  }
  store(_VARNIQerrorBufferWaiters, 0u);
}

__attribute__((constructor)) void freeBuffersAtFork() {
  pthread_atfork(nullptr, nullptr, freeBuffersInChild);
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
