// SPDX-License-Identifier: MIT
// libvarniqerr: the program-name store and the two printers.
//
// Map: one translation unit, its parts in headers under src/, each owning its state and opening
// with its rules; a part calls only the parts above it.
//   seam.h          every C library and kernel detail, and every #if
//   cut_marks.h     streams whose last line was cut short, and the newline their next line owes
//   fd_write.h      writes to the descriptor: the host's bytes first, then the line in one
//                   write(2), the wait for room; whether a stopped line was cut
//   line_buffers.h  where a line is formatted: static slots taken without waiting, and pages
//                   mapped for a longer line
//   this file       the name store, formatting, stderr's lock, the choice of path, the printers
//
// The path of one line (the two printers differ in their tag alone):
//  1. stderr is read once. The line takes a slot and gets "name: TAG: " and then its message,
//     formatted by vsnprintf, with no lock held, nothing registered and the thread's cancel type
//     as the caller set it: the formatter and its printf hooks run as the host's own code, so a
//     hook that jumps or throws out leaves nothing behind but a slot its stamp gives back.
//  2. A line longer than its slot gets pages of its own, which the slot keeps for its next long
//     line, and is formatted again into them.
//  3. The line is written in one write(2), after what the host left in the stream's buffer and
//     the newline a cut line owes, under stderr's lock (unless the process has one thread); the
//     slot is given back.
//  4. Where no slot is free, the line is formatted on the stack (4 KiB, pages for a longer one);
//     where the kernel refuses pages or the C library refuses the format, it is streamed under
//     the lock with vfprintf, as fprintf prints.
// errno is the caller's for %m at every pass of the formatter, and again on return.
//
// Rules for stderr's lock:
//  L1. A printer waits for nothing but stderr's lock, and takes it only to write a formatted line
//      (or to stream one, as fprintf formats under it).
//  L2. While the lock is held, cancellation is deferred (an asynchronous cancel could strike with
//      the lock half-taken) and a cleanup record (seam.h: withCleanup) marks a line a cancel cut,
//      releases the lock and restores the caller's cancel type; on glibc a longjmp out of a
//      signal handler that interrupted the write runs it too.
//  L3. In a process with one thread (asked after the formatter ran, since a printf hook may start
//      a thread) no lock is taken and nothing is registered: no other thread can hold the lock or
//      cancel this one.
#include "varniq/library_error.h"

// Only the C library's headers: nothing of the C++ runtime is needed, with glibc or musl.
#include <assert.h>
#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <wchar.h>

#include "cut_marks.h"
#include "fd_write.h"
#include "line_buffers.h"
#include "seam.h"

namespace {

constexpr size_t kNameSize = 32;
constexpr char kEllipsis[] = "...";
constexpr size_t kEllipsisLength = sizeof kEllipsis - 1;
constexpr size_t kKeptTail = kNameSize - 1 - kEllipsisLength;
// The buffer a line gets on the stack where no slot is free: up to PIPE_BUF, which Linux keeps
// whole on a pipe.
constexpr size_t kStackLine = 4096;
// A severity tag, padded so that every copy of it has one size.
struct Tag {
  char text[16];
  size_t length;
};
constexpr Tag kError{"ERROR: ", 7}, kWarning{"WARNING: ", 9};
// Room for a head's copies: the whole store, ": " and a whole tag.
constexpr size_t kHeadMax = kNameSize + 2 + sizeof kError.text;
static_assert(kHeadMax < kStackLine && kStackLine <= kSlotSize, "line buffers too small");

// The stored program name: zero at load, so empty until VARNIQ_errorProg, which alone writes it.
// A line copies it before formatting, so a nested call that renames changes only later lines; a
// fork's child keeps it.
char _VARNIQerrorProgName[kNameSize];

// What a pass of the formatter made: the whole line, one longer than its room (length then says
// how long), or nothing, the C library having refused the format.
enum class Made { Whole, TooLong, Refused };
struct Formatted {
  Made made;
  size_t length;  // the line's, its newline included
};

size_t append(char *to, const char *text, size_t length) {
  memcpy(to, text, length);
  return length;
}

// Copies "name: TAG: " (or "TAG: " with no name) to line and returns its length. Each copy has a
// fixed size, so each is a few moves: the whole store, then the whole padded tag.
inline size_t copyHead(char *line, const Tag &tag) {
  memcpy(line, _VARNIQerrorProgName, kNameSize);
  size_t length = strlen(line);
  if (length > 0) length += append(line + length, ": ", 2);
  memcpy(line + length, tag.text, sizeof tag.text);
  return length + tag.length;
}

// errno as the caller left it: for %m at a pass of the formatter after a system call of the
// printer's, and on return. The one place the printers set errno.
inline void restoreErrno(int callerErrno) { errno = callerErrno; }

// Formats the message after the head already in line, into room bytes in all, and ends it with
// the newline; errno must be the caller's (for %m). args is left unread, for another pass.
Formatted formatMessage(char *line, size_t head, size_t room, const char *format, va_list args) {
  va_list copy;
  va_copy(copy, args);
  const int message = vsnprintf(line + head, room - head, format, copy);
  va_end(copy);
  if (message < 0) return {Made::Refused, 0};
  const size_t length = head + static_cast<size_t>(message) + 1;
  if (length > room) return {Made::TooLong, length};
  line[length - 1] = '\n';
  return {Made::Whole, length};
}

// The cleanup routine of the lock (L2), run by a cancel, or on glibc by a longjmp out of a
// signal handler: marks the line cut if it was, releases the lock, restores the cancel type
// (glibc ignores that once the thread is exiting).
__attribute__((no_sanitize_address)) void releaseAfterEscape(void *progress) {
  unpoisonBelowFrame();
  Progress &p = *static_cast<Progress *>(progress);
  if (p.locked) {
    p.locked = false;
    if (stoppedCut(p)) markCut(p.stream, fileno_unlocked(p.stream));
    funlockfile(p.stream);
  }
  if (p.cancelType != PTHREAD_CANCEL_DEFERRED) pthread_setcanceltype(p.cancelType, nullptr);
}

// Runs body under the stream's lock (L1, L2). The record is registered before the lock is taken
// and the cancel type restored after it is released, so that neither costs the other threads
// waiting for it. Out of line, so that the short path's frame stays small.
template <typename Body>
__attribute__((noinline)) void underLock(Progress &p, const Body &body) {
  assert(!p.locked);
  pthread_setcanceltype(PTHREAD_CANCEL_DEFERRED, &p.cancelType);
  withCleanup(releaseAfterEscape, &p, [&] {
    flockfile(p.stream);
    p.locked = true;
    body();
    p.locked = false;
    funlockfile(p.stream);
  });
  if (p.cancelType != PTHREAD_CANCEL_DEFERRED) pthread_setcanceltype(p.cancelType, nullptr);
}

// Writes a formatted line to the stream (L1, L3).
inline void deliverLine(FILE *stream, const char *line, size_t length) {
  Progress p{stream};
  if (singleThreaded()) return writeLine(p, line, length);
  underLock(p, [&] { writeLine(p, line, length); });
}

// Writes the head of a streamed line after what comes before it; false if the line ends here.
bool writeStreamHead(Progress &p, int fd, const char *head, size_t length) {
  if (fd < 0) return fwrite_unlocked(head, 1, length, p.stream) == length;
  if (!writeOwed(fd, p)) return false;
  p.more = true;
  const Outcome outcome = writeRun(fd, p, head, length);
  p.more = false;
  if (outcome == Outcome::Cut) markCut(p.stream, fd);
  return outcome == Outcome::Whole;
}

// Streams a line under the lock: its head in one write, then the message formatted straight
// onto the stream, then the newline, as fputs, vfprintf and fputc would. A write that fails (a
// signal, a timeout, a full non-blocking fd) ends the line there (W1); a refused format still
// ends its line. A wide-oriented stream takes no byte output, so it gets nothing.
void streamLine(FILE *stream, const char *head, size_t headLength, const char *format, va_list args,
                int callerErrno, bool refused) {
  Progress p{stream};
  va_list copy;
  va_copy(copy, args);
  underLock(p, [&] {
    const int fd = descriptor(stream);
    if (fwide(stream, 0) > 0 || !writeStreamHead(p, fd, head, headLength)) return;
    p.partial = true;
    restoreErrno(callerErrno);  // for %m
    // The newline goes straight to fd, as a run of the line, so that a cancel at its write is
    // judged like one at any other and stdio's buffer keeps no newline for the next output.
    const bool ended = (vfprintf(stream, format, copy) >= 0 || refused) &&
                       (fd >= 0 || fwrite_unlocked("\n", 1, 1, stream) == 1) &&
                       fflush_unlocked(stream) == 0 &&
                       (fd < 0 || writeRun(fd, p, "\n", 1) == Outcome::Whole);
    p.partial = false;
    if (!ended) markCut(stream, fd);
  });
  va_end(copy);
}

// Formats the line whose head is in the loan's memory and writes it (steps 1-4 of the map), then
// gives the loan back.
__attribute__((always_inline)) inline void printInLoan(FILE *stream, Loan &loan, size_t head,
                                                       const char *format, va_list args,
                                                       int callerErrno) {
  Formatted line = formatMessage(loan.memory, head, loan.room, format, args);
  // Pages for a longer line; the pass into them measures again, should a printf hook now make
  // the line longer still.
  for (int pass = 0; line.made == Made::TooLong && pass < 2; ++pass) {
    if (!widen(loan, line.length, head)) break;
    restoreErrno(callerErrno);
    line = formatMessage(loan.memory, head, loan.room, format, args);
  }
  if (line.made == Made::Whole) {
    deliverLine(stream, loan.memory, line.length);
  } else {
    streamLine(stream, loan.memory, head, format, args, callerErrno, line.made == Made::Refused);
  }
  giveBack(loan);
}

// Where no slot is free: the line on the stack, in a frame that exists only then.
__attribute__((noinline, cold)) void printWithoutSlot(FILE *stream, const Tag &tag,
                                                      const char *format, va_list args,
                                                      int callerErrno) {
  char line[kStackLine];
  Loan loan;
  loan.slot = nullptr;
  loan.memory = line;
  loan.room = sizeof line;
  printInLoan(stream, loan, copyHead(line, tag), format, args, callerErrno);
}

// Prints one line to stderr, read once: a host may point stderr at another stream meanwhile.
__attribute__((noinline)) void printLine(const Tag &tag, const char *format, va_list args) {
  const int callerErrno = errno;
  FILE *const stream = stderr;
  if (format == nullptr) format = "(null)";
  volatile uintptr_t stamp;  // in this frame, which lives as long as the call (line_buffers.h)
  Loan loan;
  loan.stamp = &stamp;
  if (takeSlot(loan)) {
    printInLoan(stream, loan, copyHead(loan.memory, tag), format, args, callerErrno);
  } else {
    printWithoutSlot(stream, tag, format, args, callerErrno);
  }
  restoreErrno(callerErrno);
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
  printLine(kError, format, args);
  va_end(args);
}

extern "C" void VARNIQ_errorPrintW(const char *format, ...) {
  va_list args;
  va_start(args, format);
  printLine(kWarning, format, args);
  va_end(args);
}
