// SPDX-License-Identifier: MIT
// Writes to the stream's descriptor: what the host left in the stream's buffer first, then the
// newline a cut line on the stream owes, then the line in one write(2) (continued if the kernel
// takes part of it), waiting for room on a full non-blocking descriptor; and, for a cleanup
// routine, whether a line that a cancel or a jump stopped was cut.
//
// Rules:
//  W1. The host's controls win: a signal (EINTR), a send timeout (EAGAIN on a blocking fd) and a
//      cancel end the call wherever they come, a cut line ending with a mark (cut_marks.h); only
//      a full O_NONBLOCK fd is waited on (poll, which a signal also ends). The fd's flags are
//      never changed.
//  W2. A Progress says how far the line has got, for the cleanup routine that a cancel runs: it is
//      the caller's, on its stack, and lives for one line.
#ifndef VARNIQ_SRC_FD_WRITE_H
#define VARNIQ_SRC_FD_WRITE_H

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cut_marks.h"
#include "seam.h"

namespace {

// How far the line being written has got (W2).
struct Progress {
  FILE *stream;
  size_t writing = 0;                        // bytes asked of the write(2) under way, 0 outside one
  bool partial = false;                      // part of the line is out and the rest is not
  bool more = false;                         // the line goes on after the write under way
  bool locked = false;                       // the stream's lock is held
  int cancelType = PTHREAD_CANCEL_DEFERRED;  // the caller's, restored after the lock
};

enum class Outcome { Whole, Dropped, Cut };

// Waits for room on a full fd; false when the call should end instead (W1): EAGAIN on a blocking
// fd is the host's send timeout, and poll(2) never restarts after a signal.
__attribute__((noinline, cold)) inline bool waitForRoom(int fd) {
  if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || (flags & O_NONBLOCK) == 0) return false;
  pollfd room{fd, POLLOUT, 0};
  return poll(&room, 1, -1) > 0;
}

// Writes a run of the line to fd, continuing a partial write, and keeps p up to date for a
// cancel, which acts at the test before the write (nothing out), at the write or at the wait.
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

// Writes what comes before the line on fd: the host's buffered bytes, then the newline a cut
// line on this stream owes. False if the line should end here.
inline bool writeOwed(int fd, Progress &p) {
  if (!flushHost(p.stream)) return false;
  CutMark *const mark = cutMark(p.stream, fd);
  if (mark == nullptr) return true;
  if (writeRun(fd, p, "\n", 1) != Outcome::Whole) return false;
  clearCut(mark);
  return true;
}

// Writes a finished line after whatever the host left in the stream's buffer, in one write(2).
// The flush also makes stdio drop the file position it may have cached, which the line then
// moves on, so a later fseek or ftell by the host counts the line. A stream without a
// descriptor takes the line through stdio.
inline void writeLine(Progress &p, const char *line, size_t length) {
  const int fd = descriptor(p.stream);
  if (fd < 0) {
    fwrite_unlocked(line, 1, length, p.stream);
    fflush_unlocked(p.stream);
  } else if (writeOwed(fd, p) && writeRun(fd, p, line, length) == Outcome::Cut) {
    markCut(p.stream, fd);
  }
}

// Whether a line that a cancel (or a jump out of a signal handler) stopped was cut, from how far
// it had got: a pending cancel acts at the test before a write, with nothing of it out. Where
// the count of the write under way is lost (cancelLosesCount), the file tells: a regular file or
// a device that never blocks took it all; a pipe, up to PIPE_BUF bytes whole or nothing;
// anywhere else (a terminal, a socket, a longer pipe write) any part may be out, and the line
// counts as cut: a blank line is better than one joined to the next.
inline bool stoppedCut(const Progress &p) {
  if (p.writing == 0 || !cancelLosesCount()) return p.partial;
  struct stat file;
  const int fd = fileno_unlocked(p.stream);
  if (fd < 0 || fstat(fd, &file) != 0) return true;
  if (S_ISREG(file.st_mode) || (S_ISCHR(file.st_mode) && !isatty(fd))) return p.more;
  if (S_ISFIFO(file.st_mode) && p.writing <= PIPE_BUF) return p.partial || p.more;
  return true;
}

}  // namespace

#endif
