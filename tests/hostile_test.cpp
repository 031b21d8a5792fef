// Hosts that treat stderr roughly: threads cancelled inside a printer (or a printf hook), signals
// and send timeouts on a stalled fd 2, small thread stacks, a non-blocking fd 2, a host that
// positions stderr or points it at another stream (or flips it between two), a fork while another
// thread prints. Each case runs in a forked child whose fd 2 is captured; a child that hangs is
// ended by alarm(2), so a hang fails instead of stalling.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <semaphore.h>
#include <signal.h>
#include <stdio_ext.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <termios.h>
#include <unistd.h>
#include <varniq/library_error.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "capture.h"
#include "small_stack.h"

#ifdef __GLIBC__
#include <gnu/libc-version.h>
#include <printf.h>  // register_printf_specifier
#endif

namespace {

using capture::output;

// Where fd 2 points while a printing thread is cancelled.
enum class Sink { FullPipe, FullNonBlockingPipe, DevNull };

// Cancels a thread that prints lines of the given length in a loop, with no cancellation point
// of its own, while fd 2 is on the sink: the join must return within 3 s of the cancel, and the
// main thread must then print through the library and through stdio.
struct CancelCase {
  const char *what;
  Sink sink;
  std::size_t length;
  bool async;  // the thread runs with PTHREAD_CANCEL_ASYNCHRONOUS
  int rounds;
};

// True where a cancel can act inside a write(2) that has already moved bytes, losing its
// count: glibc before 2.41 (probed: 2.36 does, 2.41 and musl do not).
[[maybe_unused]] bool cancelMayLoseCount() {
#ifdef __GLIBC__
  int major = 0, minor = 0;
  return std::sscanf(gnu_get_libc_version(), "%d.%d", &major, &minor) == 2 &&
         (major < 2 || (major == 2 && minor < 41));
#else
  return false;
#endif
}

// What a printing thread prints, and how it may be cancelled.
struct Printer {
  const char *text;
  bool async;
};

// No C++ object lives in this frame: an asynchronous cancel stops a thread at any instruction,
// and where that falls in a frame with cleanups but outside its call sites, the C++ runtime ends
// the process (the host's frame, not the printer's).
void *printForever(void *arg) {
  const auto *p = static_cast<const Printer *>(arg);
  if (p->async) pthread_setcanceltype(PTHREAD_CANCEL_ASYNCHRONOUS, nullptr);
  for (;;) VARNIQ_errorPrint("%s", p->text);
  return nullptr;
}

// Fills the pipe whose write end is fd, so that the next write blocks (or fails, non-blocking).
void fillPipe(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  static const char chunk[4096] = {};
  while (::write(fd, chunk, sizeof chunk) > 0) {
  }
  while (::write(fd, chunk, 1) > 0) {
  }
  ::fcntl(fd, F_SETFL, flags);
}

// Points fd 2 at the sink; returns the read end of a pipe sink (to close later), or -1.
int pointStderrAt(Sink sink) {
  if (sink == Sink::DevNull) {
    ::dup2(::open("/dev/null", O_WRONLY), 2);
    return -1;
  }
  int fds[2];
  if (::pipe(fds) != 0) std::abort();
  fillPipe(fds[1]);
  if (sink == Sink::FullNonBlockingPipe) ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
  ::dup2(fds[1], 2);
  ::close(fds[1]);
  return fds[0];
}

TEST(Cancellation, CancelledPrinterReleasesStderr) {
  const CancelCase cases[] = {
      {"short lines blocked on a full pipe", Sink::FullPipe, 1000, false, 3},
      {"long lines blocked on a full pipe", Sink::FullPipe, 20000, false, 3},
      {"waiting on a full non-blocking pipe", Sink::FullNonBlockingPipe, 1000, false, 3},
      {"short lines looping on /dev/null", Sink::DevNull, 1000, false, 20},
      {"long lines looping on /dev/null", Sink::DevNull, 9000, false, 20},
      {"asynchronous, short lines on /dev/null", Sink::DevNull, 100, true, 40},
      {"asynchronous, long lines on /dev/null", Sink::DevNull, 9000, true, 40},
  };
  for (const CancelCase &c : cases) {
#if defined(__SANITIZE_THREAD__)
    // ThreadSanitizer gives every C++ frame a cleanup that leaves its shadow stack, printForever
    // too, so an asynchronous cancel between its calls ends the process in the C++ runtime: the
    // host's frame, not the printer. cancel_host.c has only C frames and covers these cases.
    if (c.async) continue;
#endif
    capture::Result r = capture::run([&] {
      const int captured = ::dup(2);
      const std::string text(c.length, 'c');
      Printer printer{text.c_str(), c.async};
      for (int round = 0; round < c.rounds; ++round) {
        const int reader = pointStderrAt(c.sink);
        pthread_t thread;
        if (pthread_create(&thread, nullptr, printForever, &printer) != 0) {
          return 2;
        }
        ::usleep(c.sink == Sink::DevNull ? 500 + 300 * (round % 7) : 50000);
        pthread_cancel(thread);
        ::alarm(3);  // a join that hangs ends the child here
        pthread_join(thread, nullptr);
        if (__fpending(stderr) != 0) return 3;  // a cut line's bytes left for the next output
        ::dup2(captured, 2);
        if (reader >= 0) ::close(reader);
      }
      // A stderr lock left held ends the child here.
      VARNIQ_errorPrint("library after %s", c.what);
      std::fprintf(stderr, "stdio after %s\n", c.what);
      return 0;
    });
    // The lines go to another file than the cancelled ones, so none begins with a newline.
    EXPECT_TRUE(r.exited(0)) << c.what << ": status " << r.status;
    EXPECT_EQ(r.bytes,
              std::string("ERROR: library after ") + c.what + "\nstdio after " + c.what + "\n");
  }
}

// Ends the process with status 99 after the given time, from a thread that takes no signal.
// The system call itself: ThreadSanitizer's _exit flushes stderr first, which waits for ever
// for the lock of a printer that is stuck.
void exitAfter(unsigned seconds) {
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  std::thread([seconds] {
    ::sleep(seconds);
    ::syscall(SYS_exit_group, 99);
  }).detach();
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

// Signals taken by the handler below, in this process (lock-free, so another thread may watch it).
std::atomic<int> signalsTaken{0};

void countSignal(int) { ++signalsTaken; }

// Installs a handler for signal that counts it, without SA_RESTART (as a watchdog or Python
// does) unless flags has it.
void catchSignal(int signal, int flags = 0) {
  struct sigaction action {};
  action.sa_handler = countSignal;
  action.sa_flags = flags;
  sigemptyset(&action.sa_mask);
  ::sigaction(signal, &action, nullptr);
}

// What is in fd now, or arrives while it keeps coming with gaps of less than quietMs.
std::string readAvailable(int fd, int quietMs) {
  std::string got;
  char chunk[65536];
  pollfd readable{fd, POLLIN, 0};
  while (::poll(&readable, 1, quietMs) > 0) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) break;
    got.append(chunk, static_cast<std::size_t>(n));
  }
  return got;
}

// The last 40 bytes of got, for a failure's message.
std::string ending(const std::string &got) {
  return got.substr(got.size() - std::min<std::size_t>(got.size(), 40));
}

// got without the NUL bytes a sink was filled with before the test's lines.
std::string withoutFiller(const std::string &got) {
  return got.substr(std::min(got.find_first_not_of('\0'), got.size()));
}

// True if got is whole copies of line, then a piece of it that a signal cut short and a
// newline, then next: the line after a cut one starts on a line of its own. *cut is the
// length of the piece (0 if none was cut).
bool nextOnItsOwnLine(const std::string &got, const std::string &line, const std::string &next,
                      std::size_t *cut) {
  std::size_t at = 0;
  while (got.compare(at, line.size(), line) == 0) at += line.size();
  *cut = 0;
  if (got.size() < at + next.size() || got.compare(got.size() - next.size(), next.size(), next)) {
    return false;
  }
  const std::size_t end = got.size() - next.size();
  if (end == at) return true;
  *cut = end - at - 1;
  return got[end - 1] == '\n' && *cut < line.size() && got.compare(at, *cut, line, 0, *cut) == 0;
}

// fd 2 a stream socket whose peer never reads, with a 200 ms send timeout, its buffer full.
int stalledSocketWithTimeout() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) std::abort();
  static const char chunk[4096] = {};
  while (::send(fds[1], chunk, sizeof chunk, MSG_DONTWAIT) > 0) {
  }
  while (::send(fds[1], chunk, 1, MSG_DONTWAIT) > 0) {
  }
  const timeval timeout{0, 200000};
  ::setsockopt(fds[1], SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  ::dup2(fds[1], 2);
  ::close(fds[1]);
  return fds[0];
}

// fd 2 a one-page pipe, full but for room bytes at the end of its page; returns its read end.
int pipeWithRoomFor(std::size_t room) {
  int fds[2];
  if (::pipe(fds) != 0) std::abort();
  const int size = ::fcntl(fds[1], F_SETPIPE_SZ, 4096);
  const std::string filler(static_cast<std::size_t>(size) - room, '\0');
  if (::write(fds[1], filler.data(), filler.size()) != static_cast<ssize_t>(filler.size())) {
    std::abort();
  }
  ::dup2(fds[1], 2);
  ::close(fds[1]);
  return fds[0];
}

// The host's ways out of a stalled stderr: a signal its handler takes without SA_RESTART, and
// a send timeout. The printer returns soon after, errno as it was, whether nothing of the line
// was out (a full sink) or its head was (a pipe with room for just the head: a long line's
// first write fits). A line cut short does not swallow the next one, which starts on a line
// of its own.
TEST(Interruption, SignalOrSendTimeoutEndsAStalledLine) {
  struct Case {
    const char *what;
    int (*stall)();  // points fd 2 at a stalled sink; returns the fd that reads it
    bool alarm;      // SIGALRM after 1 s, then every 200 ms (stdio retries a failed write once)
  } cases[] = {
      {"signal on a full pipe", [] { return pointStderrAt(Sink::FullPipe); }, true},
      {"signal while waiting on a full non-blocking pipe",
       [] { return pointStderrAt(Sink::FullNonBlockingPipe); }, true},
      {"send timeout", stalledSocketWithTimeout, false},
      {"signal on a pipe with room for just the head",
       [] { return pipeWithRoomFor(std::strlen("ERROR: ")); }, true},
  };
  for (const Case &c : cases) {
    for (std::size_t length : {1000u, 20000u, 100000u}) {
      const std::string text(length, 'i');
      capture::Result r = capture::run([&] {
        exitAfter(5);
        const int captured = ::dup(2);
        catchSignal(SIGALRM);
        const int other = c.stall();
        const itimerval timer{{0, 200000}, {1, 0}}, off{};
        if (c.alarm) ::setitimer(ITIMER_REAL, &timer, nullptr);
        const auto start = std::chrono::steady_clock::now();
        errno = EDOM;
        VARNIQ_errorPrint("%s", text.c_str());
        const int after = errno;
        ::setitimer(ITIMER_REAL, &off, nullptr);
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        std::string sunk = readAvailable(other, 0);  // room again for the next line
        VARNIQ_errorPrint("next");
        sunk += readAvailable(other, 0);
        ::dup2(captured, 2);
        ::close(other);
        sunk = withoutFiller(sunk);
        if (::write(2, sunk.data(), sunk.size()) != static_cast<ssize_t>(sunk.size())) return 4;
        if (after != EDOM) return 1;
        return seconds < 2 ? 0 : 3;
      });
      EXPECT_TRUE(r.exited(0)) << c.what << ", " << length << " bytes: status " << r.status;
      std::size_t cut = 0;
      EXPECT_TRUE(nextOnItsOwnLine(r.bytes, "ERROR: " + text + "\n", "ERROR: next\n", &cut))
          << c.what << ", " << length << " bytes: the sink got " << r.bytes.size()
          << " bytes, ending \"" << ending(r.bytes) << "\"";
    }
  }
}

// fd 2 the slave of a pty in raw mode (no output processing: bytes arrive as written) that
// nobody reads, like a terminal stopped with Ctrl-S: filled with NUL bytes until it takes no
// more, then one byte read, which lets it take a few KB (Linux moves its buffered bytes on).
// Returns the master.
int stalledTerminal(bool nonBlocking) {
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) std::abort();
  const int slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
  termios raw{};
  if (slave < 0 || ::tcgetattr(slave, &raw) != 0) std::abort();
  ::cfmakeraw(&raw);
  ::tcsetattr(slave, TCSANOW, &raw);
  ::fcntl(slave, F_SETFL, O_NONBLOCK);
  static const char filler[4096] = {};
  for (int round = 0; round < 3; ++round) {  // until the kernel has moved all it will
    while (::write(slave, filler, sizeof filler) > 0) {
    }
    while (::write(slave, filler, 1) > 0) {
    }
    ::usleep(20000);
  }
  if (!nonBlocking) ::fcntl(slave, F_SETFL, 0);
  char byte;
  if (::read(master, &byte, 1) != 1) std::abort();
  ::usleep(50000);
  ::dup2(slave, 2);
  ::close(slave);
  return master;
}

// Lines go to a stalled terminal until one does not fit, part of it out, while SIGALRM (no
// SA_RESTART) comes every 200 ms: the host's signal wins, and the call returns after it, errno
// as it was. On a blocking terminal the kernel turns the first signal into a short count (the
// part that went out), so the write of the rest is what the next signal ends: two at most. On a
// non-blocking one the wait for room is what the first ends. Then the terminal is read, and
// the next line starts on a line of its own.
TEST(Interruption, SignalEndsALineStalledOnATerminal) {
  for (bool nonBlocking : {false, true}) {
    for (std::size_t length : {3000u, 20000u}) {
      const std::string text(length, 't');
      const char *const how = nonBlocking ? "non-blocking" : "blocking";
      capture::Result r = capture::run([&] {
        exitAfter(5);
        const int captured = ::dup(2);
        const int master = stalledTerminal(nonBlocking);
        VARNIQ_errorProg("pty");
        catchSignal(SIGALRM);
        const itimerval every{{0, 200000}, {0, 200000}}, off{};
        ::setitimer(ITIMER_REAL, &every, nullptr);
        int during = 0;
        for (int i = 0; i < 100 && during == 0; ++i) {
          const int before = signalsTaken;
          errno = EDOM;
          VARNIQ_errorPrint("%s", text.c_str());
          if (errno != EDOM) return 10;
          during = signalsTaken - before;
        }
        ::setitimer(ITIMER_REAL, &off, nullptr);
        std::string shown = readAvailable(master, 100);
        VARNIQ_errorPrint("next");
        shown += readAvailable(master, 100);
        ::dup2(captured, 2);
        shown = withoutFiller(shown);
        if (::write(2, shown.data(), shown.size()) != static_cast<ssize_t>(shown.size())) {
          return 11;
        }
        return during;  // signals taken inside the call that a full terminal stalled
      });
      const int most = nonBlocking ? 1 : 2;
      EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) >= 1 &&
                  WEXITSTATUS(r.status) <= most)
          << how << ", " << length << " bytes: status " << r.status << " (a count of signals, or"
          << " 99: still blocked after 5 s)";
      std::size_t cut = 0;
      if (nextOnItsOwnLine(r.bytes, "pty: ERROR: " + text + "\n", "pty: ERROR: next\n", &cut)) {
        EXPECT_GT(cut, 0u) << how << ", " << length << " bytes: no line was cut (the setup)";
      } else {
        ADD_FAILURE() << how << ", " << length << " bytes: the terminal showed " << r.bytes.size()
                      << " bytes, ending \"" << ending(r.bytes) << "\"";
      }
    }
  }
}

// A storm of signals, every 100 us, while lines go to a slowly drained pipe. Without
// SA_RESTART lines may be dropped, but every line that arrives is whole and in order; with it
// (a profiler, a SIGCHLD handler) the kernel restarts or continues each write and nothing is
// cut or dropped, lines of up to 64 KiB included.
TEST(Interruption, SignalStormLeavesOnlyWholeLinesInOrder) {
  struct Case {
    const char *what;
    int flags;  // of the handler
    int lines;
    int longest;  // message length bound
  } cases[] = {
      {"without SA_RESTART", 0, 3000, 3900},
      {"with SA_RESTART", SA_RESTART, 300, 60000},
  };
  for (const Case &c : cases) {
    auto message = [&](int i) {
      return std::to_string(i) + " " +
             std::string(static_cast<std::size_t>(i * 7919 % c.longest), 's');
    };
    std::string got;
    const int status = capture::stream(
        [&] {
          ::fcntl(2, F_SETPIPE_SZ, 4096);
          catchSignal(SIGALRM, c.flags);
          const itimerval storm{{0, 100}, {0, 100}};
          ::setitimer(ITIMER_REAL, &storm, nullptr);
          VARNIQ_errorProg("storm");
          for (int i = 0; i < c.lines; ++i) VARNIQ_errorPrint("%s", message(i).c_str());
          const itimerval off{};
          ::setitimer(ITIMER_REAL, &off, nullptr);
          return 0;
        },
        [&](const char *data, std::size_t n) {
          got.append(data, n);
          ::usleep(50);
        });
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.what << ": status " << status;
    int last = -1, arrived = 0;
    for (std::size_t at = 0; at < got.size();) {
      const std::size_t end = got.find('\n', at);
      ASSERT_NE(end, std::string::npos) << c.what << ": a cut line at the end";
      const std::string line = got.substr(at, end - at);
      const int i = std::atoi(line.c_str() + std::strlen("storm: ERROR: "));
      ASSERT_GT(i, last) << c.what << ": out of order after line " << last;
      ASSERT_EQ(line, "storm: ERROR: " + message(i)) << c.what << ": line " << i << " is not whole";
      last = i;
      ++arrived;
      at = end + 1;
    }
    EXPECT_GT(arrived, 0) << c.what;
    if (c.flags & SA_RESTART) {
      EXPECT_EQ(arrived, c.lines) << c.what << ": lines dropped";
    }
    std::printf("%d of %d lines arrived under the storm %s\n", arrived, c.lines, c.what);
  }
}

#if defined(__SANITIZE_THREAD__)
// The test below, HostStream.StderrFlippedBetweenTwoStreamsWhileThreadsPrint and
// Fork.HeldLineArrivesWholeAfterTheParentPrintsOnAnotherStream race their stderr assignments
// against the printers' reads on purpose, as such a host does; ThreadSanitizer is told to let
// that race, and only that one, pass.
extern "C" const char *__tsan_default_suppressions() {
  return "race:HostStream_StderrReassignedWhileThreadsPrint_Test\n"
         "race:HostStream_StderrFlippedBetweenTwoStreamsWhileThreadsPrint_Test\n"
         "race:Fork_HeldLineArrivesWholeAfterTheParentPrintsOnAnotherStream_Test\n";
}
#endif

// A host that points stderr at another stream while threads print: each printer uses the
// stream it read at its start throughout, so no stream is left locked.
TEST(HostStream, StderrReassignedWhileThreadsPrint) {
  capture::Result r = capture::run([&] {
    const int captured = ::dup(2);
    ::dup2(::open("/dev/null", O_WRONLY), 2);
    FILE *const original = stderr;
    FILE *const other = std::fopen("/dev/null", "w");
    std::atomic<bool> printing{true};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&, t] {
        const std::string text(t % 2 ? 9000 : 100, 'r');  // short and streamed lines
        while (printing.load()) VARNIQ_errorPrint("%s", text.c_str());
      });
    }
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    for (int swap = 0; std::chrono::steady_clock::now() < end; ++swap) {
      stderr = swap % 2 ? original : other;
      ::usleep(50);
    }
    stderr = original;
    printing = false;
    ::alarm(3);  // a thread stuck on a lock ends the child here
    for (std::thread &thread : threads) thread.join();
    ::dup2(captured, 2);
    std::fputs("other\n", other);
    std::fflush(other);
    VARNIQ_errorPrint("after the swaps");
    return 0;
  });
  EXPECT_TRUE(r.exited(0)) << "status " << r.status;
  EXPECT_EQ(r.bytes, "ERROR: after the swaps\n");
}

// fd 2 a SOCK_SEQPACKET socket keeps each write a message of its own. A line of up to 64 KiB
// (name, separator, tag, message and newline) is one write, as a short line is; a longer one
// streams, its whole head in its first write, so another writer's line cannot land inside it.
TEST(LongLines, WholeUpTo64KiBInOneWriteHeadFirstBeyond) {
  const std::string head = "seqpacket: ERROR: ";
  const struct {
    std::size_t line;  // whole length
    bool oneWrite;
  } cases[] = {{10000, true}, {60000, true}, {65536, true}, {65537, false}, {100000, false}};
  for (const auto &c : cases) {
    const std::string text(c.line - head.size() - 1, 'h');
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds), 0);
    const int room = 1 << 18;  // a record must fit the send buffer (the kernel may double it)
    ::setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(fds[0]);
      ::dup2(fds[1], 2);
      ::alarm(10);
      VARNIQ_errorProg("seqpacket");
      VARNIQ_errorPrint("%s", text.c_str());
      ::_exit(0);
    }
    ::close(fds[1]);
    std::vector<std::string> writes;
    static char message[1 << 18];
    for (ssize_t n; (n = ::recv(fds[0], message, sizeof message, 0)) > 0;) {
      writes.emplace_back(message, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.line << ": status " << status;
    std::string all;
    for (const std::string &w : writes) all += w;
    EXPECT_TRUE(all == head + text + "\n") << c.line << ": " << all.size() << " bytes arrived";
    ASSERT_FALSE(writes.empty());
    EXPECT_EQ(writes[0].compare(0, head.size(), head), 0)
        << c.line << ": first write " << writes[0].substr(0, 40);
    if (c.oneWrite) {
      EXPECT_EQ(writes.size(), 1u) << c.line << "-byte line";
    }
  }
}

// Long lines stream from a frame that no longer holds the short line's buffer, so a thread
// with the smallest stack the platform allows (a page more on s390x: small_stack.h) can print
// them.
TEST(SmallStack, LongLinesFromAMinimalThreadStack) {
  for (std::size_t size : {9000u, 100000u}) {
    const std::string message(size, 's');
    capture::Result r = capture::run([&] {
      pthread_attr_t attr;
      pthread_attr_init(&attr);
      pthread_attr_setstacksize(&attr, SMALL_STACK);
      pthread_t thread;
      auto body = [](void *text) -> void * {
        VARNIQ_errorPrintW("%s", static_cast<const char *>(text));
        return nullptr;
      };
      if (pthread_create(&thread, &attr, body, const_cast<char *>(message.c_str())) != 0) return 2;
      pthread_join(thread, nullptr);
      return 0;
    });
    EXPECT_TRUE(r.exited(0)) << size << ": status " << r.status;
    EXPECT_TRUE(r.bytes == "WARNING: " + message + "\n") << size << ": got " << r.bytes.size();
  }
}

// fd 2 a non-blocking pipe that fills, drained by a slow reader: each line waits for room
// instead of being dropped, and a line of up to 64 KiB that goes out in parts is continued
// under stderr's lock, so that every line arrives whole, from one thread or several.
TEST(NonBlocking, EveryLineArrivesOnAFullNonBlockingPipe) {
  struct Case {
    const char *what;
    int threads, lines;
    std::size_t (*length)(int i);  // of the filler in a thread's i-th message
  } cases[] = {
      {"lines of up to 4,000 bytes", 1, 2000,
       [](int i) { return static_cast<std::size_t>(i * 7919 % 3990); }},
      {"lines of 5,000, 20,000 and 60,000 bytes from 3 threads", 3, 12,
       [](int i) {
         return std::size_t{i % 3 == 0 ? 5000u : i % 3 == 1 ? 20000u : 60000u};
       }},
  };
  for (const Case &c : cases) {
    auto message = [&](int t, int i) {
      return "t" + std::to_string(t) + " " + std::to_string(i) + " " +
             std::string(c.length(i), static_cast<char>('a' + t));
    };
    std::string got;
    const int status = capture::stream(
        [&] {
          ::alarm(60);  // a printer that hangs ends the child here
          ::fcntl(2, F_SETPIPE_SZ, 4096);
          ::fcntl(2, F_SETFL, ::fcntl(2, F_GETFL) | O_NONBLOCK);
          VARNIQ_errorProg("nb");
          std::vector<std::thread> threads;
          for (int t = 0; t < c.threads; ++t) {
            threads.emplace_back([&, t] {
              for (int i = 0; i < c.lines; ++i) VARNIQ_errorPrint("%s", message(t, i).c_str());
            });
          }
          for (std::thread &thread : threads) thread.join();
          return (::fcntl(2, F_GETFL) & O_NONBLOCK) ? 0 : 1;  // the host's flag stays
        },
        [&](const char *data, std::size_t n) {
          got.append(data, n);
          ::usleep(100);  // a slow reader
        });
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.what << ": status " << status;
    std::vector<int> next(static_cast<std::size_t>(c.threads), 0);
    int whole = 0, faults = 0;
    for (std::size_t at = 0; at < got.size();) {
      std::size_t end = got.find('\n', at);
      if (end == std::string::npos) end = got.size();
      const std::string line = got.substr(at, end - at);
      int t = -1, i = -1;
      const bool known =
          std::sscanf(line.c_str(), "nb: ERROR: t%d %d ", &t, &i) == 2 && t >= 0 && t < c.threads;
      if (known && i == next[static_cast<std::size_t>(t)] &&
          line == "nb: ERROR: " + message(t, i)) {
        ++next[static_cast<std::size_t>(t)];
        ++whole;
      } else if (++faults <= 3) {
        ADD_FAILURE() << c.what << ": a line lost, cut or out of order: \"" << line.substr(0, 40)
                      << "...\" (" << line.size() << " bytes)";
      }
      at = end + 1;
    }
    EXPECT_EQ(whole, c.threads * c.lines) << c.what << ": lines that arrived whole";
  }
}

// The host's bytes wait in a line- or fully buffered stderr while fd 2 is a full non-blocking
// pipe that a reader starts to drain 300 ms later: the flush that fails with EAGAIN is waited
// out like the line's own write, and the line arrives. glibc and musl drop a buffer whose
// write failed, so the host's bytes may be gone; what arrives of them comes first.
TEST(NonBlocking, LineArrivesAfterTheHostsPendingBytes) {
  const struct {
    const char *what;
    int mode;  // of stderr's buffer
    std::size_t length;
  } cases[] = {
      {"line-buffered, a short line", _IOLBF, 100},
      {"fully buffered, a 10,000-byte line", _IOFBF, 10000},
  };
  for (const auto &c : cases) {
    const std::string text(c.length, 'p');
    capture::Result r = capture::run([&] {
      exitAfter(10);
      const int captured = ::dup(2);
      const int reader = pointStderrAt(Sink::FullNonBlockingPipe);
      static char buffer[BUFSIZ];
      std::setvbuf(stderr, buffer, c.mode, sizeof buffer);
      std::fputs("host: ", stderr);
      std::string got;
      std::thread drainer([&] {
        ::usleep(300000);
        got = capture::drain(reader);
      });
      errno = EDOM;
      VARNIQ_errorPrint("%s", text.c_str());
      const int after = errno;
      ::dup2(captured, 2);  // the pipe's last writer: the reader sees its end
      drainer.join();
      got = withoutFiller(got);
      if (::write(2, got.data(), got.size()) != static_cast<ssize_t>(got.size())) return 4;
      return after == EDOM ? 0 : 1;
    });
    EXPECT_TRUE(r.exited(0)) << c.what << ": status " << r.status;
    const std::string line = "ERROR: " + text + "\n";
    const std::size_t host = r.bytes.size() - std::min(r.bytes.size(), line.size());
    EXPECT_TRUE(r.bytes.size() >= line.size() && r.bytes.compare(host, line.size(), line) == 0 &&
                std::string("host: ").compare(0, host, r.bytes, 0, host) == 0)
        << c.what << ": got " << r.bytes.size() << " bytes: \"" << r.bytes.substr(0, 40) << "\"";
  }
}

// A stderr that is not open for writing (a read-write descriptor opened "r" by fdopen) gets
// nothing from a printer, as it gets nothing from fprintf: the descriptor is not written.
TEST(HostStream, StderrNotOpenForWritingGetsNothing) {
  for (std::size_t length : {100u, 10000u, 100000u}) {
    char path[] = "/tmp/varniqerr-readonly-XXXXXX";
    const int fd = ::mkstemp(path);
    ASSERT_GE(fd, 0);
    ::unlink(path);
    const std::string text(length, 'r');
    capture::Result r = capture::run([&] {
      FILE *const original = stderr;
      FILE *const reading = ::fdopen(::dup(fd), "r");
      if (reading == nullptr) return 2;
      stderr = reading;
      VARNIQ_errorPrint("%s", text.c_str());
      std::fprintf(stderr, "stdio %s\n", text.c_str());
      stderr = original;
      VARNIQ_errorPrint("after");
      return 0;
    });
    EXPECT_TRUE(r.exited(0)) << length << ": status " << r.status;
    EXPECT_EQ(r.bytes, "ERROR: after\n") << length;
    EXPECT_EQ(::lseek(fd, 0, SEEK_END), 0) << length << ": bytes reached the descriptor";
    ::close(fd);
  }
}

// A host that positions stderr sees the line accounted for, as after fprintf: its next
// output follows the line instead of overwriting it.
TEST(HostStream, PositionedStderrKeepsTheLine) {
  for (const char *mode : {"w", "a"}) {
    char path[] = "/tmp/varniqerr-seek-XXXXXX";
    const int fd = ::mkstemp(path);
    ASSERT_GE(fd, 0);
    ::close(fd);
    capture::Result r = capture::run([&] {
      if (std::freopen(path, mode, stderr) == nullptr) return 100;
      std::fputs("A\n", stderr);
      std::fseek(stderr, 0, SEEK_CUR);
      VARNIQ_errorPrint("B");
      std::fseek(stderr, 0, SEEK_CUR);
      std::fputs("C\n", stderr);
      std::fflush(stderr);
      return static_cast<int>(std::ftell(stderr));  // the exit code carries the position
    });
    std::FILE *file = std::fopen(path, "r");
    ASSERT_NE(file, nullptr);
    char text[64] = {};
    const std::size_t n = std::fread(text, 1, sizeof text - 1, file);
    std::fclose(file);
    ::unlink(path);
    EXPECT_EQ(std::string(text, n), "A\nERROR: B\nC\n") << mode;
    EXPECT_TRUE(r.exited(static_cast<int>(n))) << mode << ": ftell " << WEXITSTATUS(r.status);
  }
}

// On a wide-oriented stderr a line of up to 64 KiB still arrives (it goes to the descriptor); a
// longer one is refused by stdio, as fprintf's is, and leaves nothing behind, not even its newline.
TEST(HostStream, WideOrientedStderr) {
  const std::string mid(9000, 'm'), big(70000, 'w');
  EXPECT_EQ(output([&] {
              std::fwide(stderr, 1);
              VARNIQ_errorPrint("short");
              VARNIQ_errorPrint("%s", mid.c_str());
              VARNIQ_errorPrintW("%s", big.c_str());
              std::fwprintf(stderr, L"end\n");
            }),
            "ERROR: short\nERROR: " + mid + "\nend\n");
  // Wide text the host left in a buffered stderr comes first.
  EXPECT_EQ(output([] {
              static char buffer[BUFSIZ];
              std::setvbuf(stderr, buffer, _IOFBF, sizeof buffer);
              std::fwide(stderr, 1);
              std::fwprintf(stderr, L"host ");
              VARNIQ_errorPrint("short");
              std::fflush(stderr);
            }),
            "host ERROR: short\n");
}

// The message that makes "ERROR: message\n" (no name stored) length bytes long.
std::string messageOf(std::size_t length, char letter = 'x') {
  return std::string(length - std::strlen("ERROR: ") - 1, letter);
}

// The whole of a small file, or "" if it cannot be read.
std::string smallFile(const char *path) {
  const int fd = ::open(path, O_RDONLY);
  if (fd < 0) return "";
  char text[1024];
  const ssize_t n = ::read(fd, text, sizeof text);
  ::close(fd);
  return n > 0 ? std::string(text, static_cast<std::size_t>(n)) : "";
}

// The state letter of thread tid of process pid (R, S, Z, ...) from /proc, or '?' if it is gone.
char threadState(pid_t pid, pid_t tid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/task/%d/stat", static_cast<int>(pid),
                static_cast<int>(tid));
  const std::string stat = smallFile(path);
  const std::size_t end = stat.rfind(')');  // after the command's name, which may hold spaces
  return end == std::string::npos || end + 2 >= stat.size() ? '?' : stat[end + 2];
}

// True if the thread sleeps in the kernel other than on a futex (a lock, a join): in a printer,
// that is a write that blocks or a wait for room.
bool asleepInKernel(pid_t pid, pid_t tid) {
  if (threadState(pid, tid) != 'S') return false;
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/task/%d/wchan", static_cast<int>(pid),
                static_cast<int>(tid));
  return smallFile(path).find("futex") == std::string::npos;
}

// Waits until the thread sleeps in the kernel (true), or is gone or 3 s have passed (false).
bool waitUntilAsleep(pid_t pid, pid_t tid) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (std::chrono::steady_clock::now() < end) {
    const char state = threadState(pid, tid);
    if (state == '?' || state == 'Z' || state == 'X') return false;
    if (asleepInKernel(pid, tid)) return true;
    ::usleep(200);
  }
  return false;
}

pid_t threadId() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

// Ends the process with code at once, by the system call itself (see exitAfter): a thread left
// blocked in a printer holds stderr's lock, which ThreadSanitizer's _exit would wait for.
int endNow(int code) {
  ::syscall(SYS_exit_group, code);
  return code;
}

// In a child forked by a test's child: alarm(2) ends it if it hangs, whatever handler it got.
void endIfHung() {
  ::signal(SIGALRM, SIG_DFL);
  ::alarm(5);
}

// A thread that prints text in a loop (once, if once), as printForever does, and tells its
// kernel thread id first. No C++ object lives in its frame (see printForever).
struct Victim {
  const char *text;
  bool async;
  bool once;
  std::atomic<pid_t> tid{0};
};

void *printAndTellTid(void *arg) {
  auto *v = static_cast<Victim *>(arg);
  v->tid = threadId();
  if (v->async) pthread_setcanceltype(PTHREAD_CANCEL_ASYNCHRONOUS, nullptr);
  do {
    VARNIQ_errorPrint("%s", v->text);
  } while (!v->once);
  return nullptr;
}

// Starts a Victim thread and returns once it sleeps in the kernel inside a printer (its line's
// write blocked on fd 2); false if it never does.
bool startBlocked(Victim &v, pthread_t *thread) {
  if (pthread_create(thread, nullptr, printAndTellTid, &v) != 0) return false;
  for (int i = 0; i < 30000 && v.tid == 0; ++i) ::usleep(100);
  return v.tid != 0 && waitUntilAsleep(::getpid(), v.tid);
}

// fd 2 an empty pipe of one page that nobody reads: a line of more than a page puts its first page
// there and blocks, part of it out. Returns the read end, which must stay open.
int emptyOnePagePipe() { return pipeWithRoomFor(4096); }

// The host's watchdog, made exact: sends SIGALRM to a thread of this process each time it sleeps
// in the kernel, the next signal only once the handler (catchSignal's) has taken the last, until
// the object is destroyed. So a write that blocks is interrupted, and nothing else is.
class Signaller {
 public:
  explicit Signaller(pid_t tid) : tid_(tid) {
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    thread_ = std::thread([this] { run(); });
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
  }
  ~Signaller() {
    running_ = false;
    thread_.join();
  }

 private:
  void run() {
    while (running_) {
      if (!asleepInKernel(::getpid(), tid_)) {
        ::usleep(200);
        continue;
      }
      const int before = signalsTaken;
      ::syscall(SYS_tgkill, ::getpid(), tid_, SIGALRM);
      for (int i = 0; i < 10000 && signalsTaken == before; ++i) ::usleep(100);
    }
  }
  const pid_t tid_;
  std::atomic<bool> running_{true};
  std::thread thread_;
};

// A SOCK_SEQPACKET pair: a write to [1] is one record at [0], so records count writes. The send
// buffer has room for the longest line (the kernel may double the size asked for).
void seqpacketPair(int fds[2]) {
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds) != 0) std::abort();
  const int room = 1 << 18;
  ::setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
}

// The records waiting at fd, or, untilEnd, all of them until the peer is closed.
std::vector<std::string> records(int fd, bool untilEnd) {
  std::vector<std::string> got;
  static char message[1 << 18];
  for (ssize_t n; (n = ::recv(fd, message, sizeof message, untilEnd ? 0 : MSG_DONTWAIT)) > 0;) {
    got.emplace_back(message, static_cast<std::size_t>(n));
  }
  return got;
}

// The records' sizes (" 7 4089 1"), and their bytes end to end.
std::string sizesOf(const std::vector<std::string> &got) {
  std::string sizes;
  for (const std::string &record : got) sizes += " " + std::to_string(record.size());
  return sizes;
}

std::string joined(const std::vector<std::string> &got) {
  std::string all;
  for (const std::string &record : got) all += record;
  return all;
}

bool writeAll(int fd, const std::string &bytes) {
  return ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
}

// A thread holds the 64 KiB buffer (blocked writing a 10,000-byte line to a pipe nobody reads)
// when the host forks. The child has the buffer free: its lines of 4097 to 65,536 bytes are one
// write(2) each (fd 2 a SOCK_SEQPACKET socket counts them), not streamed in pieces.
TEST(Fork, ChildOfTheBuffersHolderPrintsLongLinesInOneWrite) {
  const std::size_t lengths[] = {4097, 10000, 65536};
  // Out of the child's body, which returns while the holder still reads them.
  const std::string held = messageOf(10000, 'b');
  Victim holder{held.c_str(), false, false};
  capture::Result r = capture::run([&] {
    exitAfter(10);
    const int captured = ::dup(2);
    std::vector<std::string> texts;
    std::string expected;
    for (std::size_t length : lengths) {
      texts.push_back(messageOf(length));
      expected += "ERROR: " + texts.back() + "\n";
    }
    pthread_t thread;
    emptyOnePagePipe();
    if (!startBlocked(holder, &thread)) return endNow(2);
    int fds[2];
    seqpacketPair(fds);
    const pid_t child = ::fork();
    if (child == 0) {
      endIfHung();
      ::dup2(fds[1], 2);
      for (const std::string &text : texts) VARNIQ_errorPrint("%s", text.c_str());
      ::_exit(0);
    }
    ::close(fds[1]);
    const std::vector<std::string> got = records(fds[0], true);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (!writeAll(captured, "writes:" + sizesOf(got) + "\n")) return endNow(4);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return endNow(3);
    return endNow(joined(got) == expected ? 0 : 1);
  });
  EXPECT_TRUE(r.exited(0)) << "status " << r.status << " (1: other bytes, 2: the holder never"
                           << " blocked, 3: the child failed)";
  EXPECT_EQ(r.bytes, "writes: 4097 10000 65536\n");
}

// The same fork, the child's fd 2 a full non-blocking pipe that the parent reads slowly once the
// child waits: the child's 20,000-byte line waits for room and arrives whole.
TEST(Fork, ChildOfTheBuffersHolderWaitsOnAFullNonBlockingPipe) {
  const std::string text = messageOf(20000, 'w');
  const std::string held = messageOf(10000, 'b');
  Victim holder{held.c_str(), false, false};  // read by the holder until the child's end
  capture::Result r = capture::run([&] {
    exitAfter(10);
    const int captured = ::dup(2);
    pthread_t thread;
    emptyOnePagePipe();
    if (!startBlocked(holder, &thread)) return endNow(2);
    int fds[2];
    if (::pipe(fds) != 0) return endNow(5);
    ::fcntl(fds[1], F_SETPIPE_SZ, 4096);
    fillPipe(fds[1]);
    ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
    const pid_t child = ::fork();
    if (child == 0) {
      endIfHung();
      ::dup2(fds[1], 2);
      VARNIQ_errorPrint("%s", text.c_str());
      ::_exit(0);
    }
    ::close(fds[1]);
    waitUntilAsleep(child, child);  // waiting for room, or gone with the line lost
    std::string got;
    char chunk[1000];
    for (ssize_t n; (n = ::read(fds[0], chunk, sizeof chunk)) > 0; ::usleep(100)) {
      got.append(chunk, static_cast<std::size_t>(n));
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    if (!writeAll(captured, withoutFiller(got))) return endNow(4);
    return endNow(WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 3);
  });
  EXPECT_TRUE(r.exited(0)) << "status " << r.status;
  EXPECT_TRUE(r.bytes == "ERROR: " + text + "\n")
      << "got " << r.bytes.size() << " bytes, ending \"" << ending(r.bytes) << "\"";
}

// A forked child's first line starts as the parent left stderr: on a line of its own after a
// line that a signal really cut (the child's "\n" ends it, on the same pipe), with no stray "\n"
// while another thread is only in the middle of a line (streaming one over 64 KiB to a pipe
// nobody reads; the child prints to a pipe of its own).
TEST(Fork, ChildsFirstLineStartsAsTheParentLeftStderr) {
  const struct {
    const char *what;
    bool cut;  // a signal cut a 20,000-byte line; else a thread streams a 100,000-byte one
  } cases[] = {{"a signal cut a line", true}, {"another thread streams a line", false}};
  for (const auto &c : cases) {
    for (std::size_t length : {30u, 10000u, 100000u}) {
      const std::string first = messageOf(length, 'f');
      const std::string other = messageOf(c.cut ? 20000 : 100000, 'o');
      Victim streamer{other.c_str(), false, false};  // read by the streamer until the child's end
      capture::Result r = capture::run([&] {
        exitAfter(10);
        const int captured = ::dup(2);
        const int stalled = emptyOnePagePipe();
        pthread_t thread;
        if (c.cut) {
          catchSignal(SIGALRM);
          Signaller signaller(threadId());
          VARNIQ_errorPrint("%s", other.c_str());
        } else if (!startBlocked(streamer, &thread)) {
          return endNow(2);
        }
        int available = 0;
        if (::ioctl(stalled, FIONREAD, &available) != 0 || available == 0) return endNow(5);
        int fds[2];
        if (::pipe(fds) != 0) return endNow(6);
        const pid_t child = ::fork();
        if (child == 0) {
          endIfHung();
          if (!c.cut) ::dup2(fds[1], 2);
          VARNIQ_errorPrint("%s", first.c_str());
          ::_exit(0);
        }
        ::close(fds[1]);
        if (c.cut) ::dup2(captured, 2);  // the stalled pipe's last writer is now the child
        std::string got = capture::drain(c.cut ? stalled : fds[0]);
        got.erase(0, c.cut ? static_cast<std::size_t>(available) : 0);  // the cut line's part
        int status = 0;
        ::waitpid(child, &status, 0);
        if (!writeAll(captured, got)) return endNow(4);
        return endNow(WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 3);
      });
      EXPECT_TRUE(r.exited(0)) << c.what << ", " << length << ": status " << r.status;
      const std::string expected = (c.cut ? "\nERROR: " : "ERROR: ") + first + "\n";
      EXPECT_TRUE(r.bytes == expected)
          << c.what << ", a first line of " << length << " bytes: got " << r.bytes.size()
          << " bytes, starting \"" << r.bytes.substr(0, 12) << "\"";
    }
  }
}

// A thread blocked in the middle of a line is cancelled (deferred, or asynchronous, which the
// printer makes deferred inside); then the main thread prints. Its line starts on a line of its
// own: a "\n" ends the cut line. Where nothing of the line was out (a full pipe) the library
// cannot know whether the write took any of it, so one blank line is let pass there, no more.
TEST(Cancellation, LineAfterACancelMidLineStartsOnItsOwn) {
  const struct {
    const char *what;
    bool partOut;  // an empty one-page pipe: the line's first page out; else a full pipe
  } stalls[] = {{"part of it out", true}, {"nothing of it out", false}};
  for (const auto &s : stalls) {
    for (std::size_t length : {20000u, 60000u, 100000u}) {
      for (bool async : {false, true}) {
#if defined(__SANITIZE_THREAD__)
        if (async) continue;  // see CancelledPrinterReleasesStderr
#endif
        const std::string text = messageOf(length, 'c');
        capture::Result r = capture::run([&] {
          exitAfter(5);
          const int captured = ::dup(2);
          const int reader = s.partOut ? emptyOnePagePipe() : pointStderrAt(Sink::FullPipe);
          Victim victim{text.c_str(), async, false};
          pthread_t thread;
          if (!startBlocked(victim, &thread)) return 2;
          pthread_cancel(thread);
          pthread_join(thread, nullptr);
          std::string sunk = readAvailable(reader, 0);
          VARNIQ_errorPrint("next line");
          sunk += readAvailable(reader, 0);
          ::dup2(captured, 2);
          return writeAll(2, withoutFiller(sunk)) ? 0 : 4;
        });
        const char *const how = async ? "asynchronous" : "deferred";
        EXPECT_TRUE(r.exited(0)) << s.what << ", " << length << ", " << how << ": status "
                                 << r.status;
        std::size_t cut = 0;
        EXPECT_TRUE(nextOnItsOwnLine(r.bytes, "ERROR: " + text + "\n", "ERROR: next line\n", &cut))
            << s.what << ", " << length << " bytes, " << how << ": got " << r.bytes.size()
            << " bytes, ending \"" << ending(r.bytes) << "\"";
        EXPECT_EQ(cut > 0, s.partOut) << s.what << ", " << length << ", " << how << ": " << cut
                                      << " bytes of the cancelled line arrived (the setup)";
      }
    }
  }
}

// 3,000 threads, each cancelled at a random point of its long lines (20,000, 60,000 and 100,000
// bytes, streamed past 64 KiB) on a slowly drained one-page pipe, every other one asynchronous:
// no line ever runs into the next. Each line that arrives is whole, or a piece of its line ended
// by a "\n"; the blank lines (where a cancel struck before any byte was out) are counted.
TEST(Cancellation, RandomCancelsOfLongLinesJoinNoLines) {
  const int rounds = 3000;
  const std::size_t lengths[] = {20000, 60000, 100000};
  auto message = [&](int round) {
    return std::to_string(round) + " " + messageOf(lengths[round % 3], 'r');
  };
  std::string got;
  const int status = capture::stream(
      [&] {
        exitAfter(120);
        ::fcntl(2, F_SETPIPE_SZ, 4096);
        std::minstd_rand random(1);
        for (int round = 0; round < rounds; ++round) {
          const std::string text = message(round);
          bool async = round % 2 == 1;
#if defined(__SANITIZE_THREAD__)
          async = false;  // see CancelledPrinterReleasesStderr
#endif
          Victim victim{text.c_str(), async, false};
          pthread_t thread;
          if (pthread_create(&thread, nullptr, printAndTellTid, &victim) != 0) return 2;
          ::usleep(static_cast<useconds_t>(random() % 2000));
          pthread_cancel(thread);
          pthread_join(thread, nullptr);
        }
        VARNIQ_errorPrint("end");
        return 0;
      },
      [&](const char *data, std::size_t n) {
        got.append(data, n);
        ::usleep(50);  // a slow reader
      });
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  const std::string head = "ERROR: ";
  int whole = 0, cut = 0, blank = 0, faults = 0;
  std::string last;
  for (std::size_t at = 0; at < got.size();) {
    std::size_t end = got.find('\n', at);
    if (end == std::string::npos) end = got.size();
    last = got.substr(at, end - at);
    at = end + 1;
    if (last.empty()) {
      ++blank;
      continue;
    }
    if (last == "ERROR: end") break;
    std::string expected = head;
    if (last.size() > head.size()) expected += message(std::atoi(last.c_str() + head.size()));
    if (last == expected && last.size() > head.size()) {
      ++whole;
    } else if (last.size() <= expected.size() && expected.compare(0, last.size(), last) == 0) {
      ++cut;
    } else if (++faults <= 3) {
      ADD_FAILURE() << "a line joined to another or out of place: \"" << last.substr(0, 40)
                    << "...\" (" << last.size() << " bytes)";
    }
  }
  EXPECT_EQ(faults, 0);
  EXPECT_EQ(last, "ERROR: end") << "the last line";
  EXPECT_GT(cut, 0) << "no cancel cut a line (the setup)";
  RecordProperty("blank_lines", blank);
  std::printf("%d cancels: %d whole lines, %d cut lines, %d blank lines\n", rounds, whole, cut,
              blank);
}

// The sanitizers' printf interceptors warn once, on fd 2, about a conversion they do not know
// (the hook's %Y below), which would land among the bytes a case compares; the library's own
// checks stay on. Read only by a sanitizer's runtime: inert in a plain build.
extern "C" const char *__asan_default_options() { return "check_printf=0"; }
extern "C" const char *__tsan_default_options() { return "check_printf=0"; }

#ifdef __GLIBC__
// A printf hook (conversion %Y, with an int argument) that makes a 10,000-byte line. Its second
// call, the pass into the 64 KiB buffer on a format's first print, stops there until the thread
// is cancelled: in pause(2) (a cancellation point), or spinning, switched to asynchronous
// cancellation.
std::atomic<int> hookCalls{0};
bool hookSpins;
volatile bool hookDone;
sem_t inHook;
char hookFormat[] = "%Y";  // not a literal: the compiler's format check does not know %Y
const std::string hookText = messageOf(10000, 'k');

// Where the hook stops. No C++ object lives in this frame or the hook's (see printForever).
__attribute__((noinline)) void stopInHook() {
  if (hookSpins) pthread_setcanceltype(PTHREAD_CANCEL_ASYNCHRONOUS, nullptr);
  sem_post(&inHook);
  while (!hookDone) {
    if (!hookSpins) ::pause();
  }
}

int printHooked(FILE *stream, const printf_info *, const void *const *) {
  if (++hookCalls == 2) stopInHook();
  return std::fputs(hookText.c_str(), stream) < 0 ? -1 : static_cast<int>(hookText.size());
}

int hookArguments(const printf_info *, std::size_t n, int *types, int *sizes) {
  if (n > 0) {
    types[0] = PA_INT;
    sizes[0] = sizeof(int);
  }
  return 1;
}

void *printHookedLine(void *) {
  VARNIQ_errorPrint(hookFormat, 0);
  return nullptr;
}

// A thread cancelled inside a printf hook while its 10,000-byte line is being built in the 64 KiB
// buffer (under stderr's lock) leaves neither taken: stderr's lock is free (ftrylockfile), and the
// main thread's 10,000-byte line then arrives in one write (fd 2 a SOCK_SEQPACKET socket).
TEST(Cancellation, CancelInsideAPrintfHookFreesTheBuffer) {
  for (bool spins : {false, true}) {
#if defined(__SANITIZE_THREAD__)
    if (spins) continue;  // see CancelledPrinterReleasesStderr
#endif
    const char *const how = spins ? "spinning, asynchronous" : "in pause(2), deferred";
    const std::string text = messageOf(10000);
    capture::Result r = capture::run([&] {
      exitAfter(5);
      hookSpins = spins;
      sem_init(&inHook, 0, 0);
      if (register_printf_specifier('Y', printHooked, hookArguments) != 0) return 2;
      const int captured = ::dup(2);
      int fds[2];
      seqpacketPair(fds);
      ::dup2(fds[1], 2);
      pthread_t thread;
      if (pthread_create(&thread, nullptr, printHookedLine, nullptr) != 0) return 2;
      while (sem_wait(&inHook) != 0) {
      }
      pthread_cancel(thread);
      pthread_join(thread, nullptr);
      const bool unlocked = ftrylockfile(stderr) == 0;
      if (!unlocked) return writeAll(captured, "stderr locked\n") ? 0 : 4;
      funlockfile(stderr);
      VARNIQ_errorPrint("%s", text.c_str());
      const std::vector<std::string> got = records(fds[0], false);
      if (!writeAll(captured, "stderr unlocked, writes:" + sizesOf(got) + "\n")) return 4;
      return joined(got) == "ERROR: " + text + "\n" ? 0 : 1;
    });
    EXPECT_TRUE(r.exited(0)) << how << ": status " << r.status;
    EXPECT_EQ(r.bytes, "stderr unlocked, writes: 10000\n") << how;
  }
}

// A printf hook (conversion %V) that makes a 10,000-byte message and, when nestedText is set,
// first prints a line of its own through the library: a nested call while the outer line is
// being built in the 64 KiB buffer.
const std::string *nestedText;
char nestedFormat[] = "%V";

int printNesting(FILE *stream, const printf_info *, const void *const *) {
  if (nestedText != nullptr) VARNIQ_errorPrintW("%s", nestedText->c_str());
  return std::fputs(hookText.c_str(), stream) < 0 ? -1 : static_cast<int>(hookText.size());
}

// The nested call finds the buffer taken and uses the stack, or streams a long line; both lines
// arrive whole, the nested one first, and the outer one is still one write. The outer format is
// printed once before, so that it is remembered and its line is built in the buffer in one pass,
// with the process single-threaded (no lock) and threaded (stderr's lock taken twice).
TEST(HostStream, NestedCallFromAPrintfHookWhileTheBufferIsHeld) {
  for (bool threaded : {false, true}) {
    for (std::size_t length : {std::size_t{100}, std::size_t{10000}}) {
      const std::string nested = std::string(length - std::strlen("WARNING: ") - 1, 'n');
      capture::Result r = capture::run([&] {
        exitAfter(5);
        if (register_printf_specifier('V', printNesting, hookArguments) != 0) return 2;
        if (threaded) std::thread([] {}).join();
        const int captured = ::dup(2);
        int fds[2];
        seqpacketPair(fds);
        ::dup2(fds[1], 2);
        nestedText = nullptr;
        VARNIQ_errorPrint(nestedFormat, 0);
        nestedText = &nested;
        VARNIQ_errorPrint(nestedFormat, 0);
        const std::vector<std::string> got = records(fds[0], false);
        const std::string outer = "ERROR: " + hookText + "\n";
        const bool ok = joined(got) == outer + "WARNING: " + nested + "\n" + outer &&
                        got.size() >= 3 && got.back() == outer;
        return writeAll(captured, ok ? "ok\n" : "writes:" + sizesOf(got) + "\n") ? 0 : 4;
      });
      EXPECT_TRUE(r.exited(0)) << length << (threaded ? ", threaded" : "") << ": " << r.status;
      EXPECT_EQ(r.bytes, "ok\n") << length << (threaded ? ", threaded" : "");
    }
  }
}
#endif

// A host flips stderr between two streams (fdopen of two pipes, unbuffered as stderr is) while 8
// threads print 10,000-byte lines, thread i of letter 'a' + i: a line in progress or cut on one
// stream leaves no mark on the other, so every line on either pipe is whole, of one letter, and
// none is blank.
TEST(HostStream, StderrFlippedBetweenTwoStreamsWhileThreadsPrint) {
  capture::Result r = capture::run([&] {
    exitAfter(20);
    int a[2], b[2];
    if (::pipe(a) != 0 || ::pipe(b) != 0) return 2;
    FILE *const original = stderr;
    FILE *const streams[2] = {::fdopen(a[1], "w"), ::fdopen(b[1], "w")};
    for (FILE *stream : streams) std::setvbuf(stream, nullptr, _IONBF, 0);
    std::string got[2];
    std::thread readers[2] = {std::thread([&] { got[0] = capture::drain(a[0]); }),
                              std::thread([&] { got[1] = capture::drain(b[0]); })};
    stderr = streams[0];
    std::atomic<bool> printing{true};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&, t] {
        const std::string text = messageOf(10000, static_cast<char>('a' + t));
        while (printing.load()) VARNIQ_errorPrint("%s", text.c_str());
      });
    }
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    for (int flip = 0; std::chrono::steady_clock::now() < end; ++flip) {
      stderr = streams[flip % 2];
      ::usleep(50);
    }
    // The printers stop before stderr is restored: a line started in between would go to the
    // captured fd 2, not to either stream.
    printing = false;
    for (std::thread &thread : threads) thread.join();
    stderr = original;
    for (FILE *stream : streams) std::fclose(stream);
    for (std::thread &reader : readers) reader.join();
    std::string lines[8];
    for (int t = 0; t < 8; ++t) lines[t] = "ERROR: " + messageOf(10000, static_cast<char>('a' + t));
    std::string report;
    for (int s = 0; s < 2; ++s) {
      int whole = 0, blank = 0, other = 0;
      for (std::size_t at = 0; at < got[s].size();) {
        std::size_t next = got[s].find('\n', at);
        if (next == std::string::npos) next = got[s].size();
        const std::string line = got[s].substr(at, next - at);
        at = next + 1;
        const int letter = line.size() > 7 ? line[7] - 'a' : -1;
        if (line.empty()) {
          ++blank;
        } else if (letter >= 0 && letter < 8 && line == lines[letter]) {
          ++whole;
        } else {
          ++other;
        }
      }
      report += "stream " + std::to_string(s + 1) + ": ";
      if (whole > 0 && blank == 0 && other == 0 && got[s].back() == '\n') {
        report += "whole lines\n";
      } else {
        report += std::to_string(whole) + " whole lines, " + std::to_string(blank) + " blank, " +
                  std::to_string(other) + " cut or mixed\n";
      }
    }
    return writeAll(2, report) ? 0 : 4;
  });
  EXPECT_TRUE(r.exited(0)) << "status " << r.status;
  EXPECT_TRUE(r.bytes == "stream 1: whole lines\nstream 2: whole lines\n")
      << r.bytes.substr(0, 200);
}

// A thread blocked in a 20,000-byte line is cancelled; the main thread's next 20,000-byte line is
// one write (fd 2 a SOCK_SEQPACKET socket by then): the buffer was freed, and the "\n" that ends
// the cut line, if any, comes before it. With part of the cut line out on a pipe, before fd 2
// became the socket, no "\n" may come: the cut line's mark belongs to the pipe.
TEST(Cancellation, LineAfterACancelledLongLineIsOneWrite) {
  const struct {
    const char *what;
    bool partOut;  // blocked on an empty one-page pipe; else on the full socket itself
  } cases[] = {{"nothing of it out", false}, {"part of it out", true}};
  const std::string text = messageOf(20000);
  for (const auto &c : cases) {
    capture::Result r = capture::run([&] {
      exitAfter(5);
      const int captured = ::dup(2);
      int fds[2];
      seqpacketPair(fds);
      if (c.partOut) {
        emptyOnePagePipe();
      } else {
        static const char filler[1000] = {};
        while (::send(fds[1], filler, sizeof filler, MSG_DONTWAIT) > 0) {
        }
        ::dup2(fds[1], 2);
      }
      Victim victim{text.c_str(), false, false};
      pthread_t thread;
      if (!startBlocked(victim, &thread)) return 2;
      pthread_cancel(thread);
      pthread_join(thread, nullptr);
      records(fds[0], false);  // the filler
      ::dup2(fds[1], 2);
      VARNIQ_errorPrint("%s", text.c_str());
      std::string report = "writes:";
      for (const std::string &record : records(fds[0], false)) {
        report += record == "\n"                        ? " \\n"
                  : record == "ERROR: " + text + "\n"   ? " line"
                  : record == "\nERROR: " + text + "\n" ? " \\n+line"
                                                        : " " + std::to_string(record.size());
      }
      return writeAll(captured, report + "\n") ? 0 : 4;
    });
    EXPECT_TRUE(r.exited(0)) << c.what << ": status " << r.status;
    // Cut on the pipe, the line goes to the socket whole; cut on the socket itself, it follows
    // the newline the cut one lacks, or, where nothing of that was out, comes alone.
    EXPECT_TRUE(c.partOut ? r.bytes == "writes: line\n"
                          : r.bytes == "writes: \\n line\n" || r.bytes == "writes: line\n")
        << c.what << ": " << r.bytes;
  }
}

// A line cut by a signal (no SA_RESTART) after its first page was out, then lines: the first
// starts with the "\n" that ends the cut line, the next ones do not (no blank line), a line over
// 64 KiB included.
TEST(Interruption, LinesAfterACutLineStartOnTheirOwn) {
  const std::string big = messageOf(100000, 'b');
  const struct {
    const char *what;
    std::vector<std::string> next;
  } cases[] = {{"two short lines", {"one", "two"}},
               {"a line over 64 KiB, a short one", {big, "two"}}};
  for (const auto &c : cases) {
    for (std::size_t length : {20000u, 100000u}) {
      const std::string text = messageOf(length, 'c');
      capture::Result r = capture::run([&] {
        exitAfter(5);
        const int captured = ::dup(2);
        catchSignal(SIGALRM);
        const int reader = emptyOnePagePipe();
        {
          Signaller signaller(threadId());
          VARNIQ_errorPrint("%s", text.c_str());
        }
        std::string sunk = readAvailable(reader, 0);
        ::fcntl(2, F_SETPIPE_SZ, 1 << 18);  // room for all that follows
        for (const std::string &next : c.next) VARNIQ_errorPrint("%s", next.c_str());
        sunk += readAvailable(reader, 0);
        ::dup2(captured, 2);
        return writeAll(2, sunk) ? 0 : 4;
      });
      EXPECT_TRUE(r.exited(0)) << c.what << " after " << length << ": status " << r.status;
      std::string next;
      for (const std::string &line : c.next) next += "ERROR: " + line + "\n";
      std::size_t cut = 0;
      EXPECT_TRUE(nextOnItsOwnLine(r.bytes, "ERROR: " + text + "\n", next, &cut) && cut > 0)
          << c.what << " after a cut " << length << "-byte line: got " << r.bytes.size()
          << " bytes, " << cut << " of the cut line, ending \"" << ending(r.bytes) << "\"";
    }
  }
}

// A 100,000-byte line stalled after its head (a pipe with room for just the head) returns after
// no more signals (no SA_RESTART, sent each time the call blocks) than fprintf of the same line
// on the same kind of pipe needs.
TEST(Interruption, StalledLongLineEndsOnNoMoreSignalsThanFprintf) {
  const std::string text = messageOf(100000, 's');
  capture::Result r = capture::run([&] {
    exitAfter(10);
    const int captured = ::dup(2);
    catchSignal(SIGALRM);
    int needed[2] = {};
    for (int library = 0; library < 2; ++library) {
      const int reader = pipeWithRoomFor(std::strlen("ERROR: "));
      const int before = signalsTaken;
      Signaller signaller(threadId());
      if (library) {
        VARNIQ_errorPrint("%s", text.c_str());
      } else {
        std::fprintf(stderr, "ERROR: %s\n", text.c_str());
      }
      needed[library] = signalsTaken - before;
      std::clearerr(stderr);
      static_cast<void>(reader);  // left open: the pipe stays stalled, not broken
    }
    ::dup2(captured, 2);
    const std::string report =
        "fprintf " + std::to_string(needed[0]) + ", library " + std::to_string(needed[1]) + "\n";
    return writeAll(2, report) ? 0 : 4;
  });
  EXPECT_TRUE(r.exited(0)) << "status " << r.status;
  int byFprintf = 0, byLibrary = 0;
  ASSERT_EQ(std::sscanf(r.bytes.c_str(), "fprintf %d, library %d", &byFprintf, &byLibrary), 2)
      << r.bytes;
  EXPECT_GE(byFprintf, 1) << "fprintf never blocked (the setup)";
  EXPECT_GE(byLibrary, 1) << "the library never blocked (the setup)";
  EXPECT_LE(byLibrary, byFprintf) << "signals needed to end the call";
  std::printf("signals that ended a stalled 100,000-byte line: %s", r.bytes.c_str());
}

// A format the C library refuses, then the host's own fprintf: the printer's "\n" ends the
// refused line at once, before the host's text, not with its next line.
TEST(HostStream, RefusedFormatEndsItsLineBeforeTheHostsText) {
  static const wchar_t invalidWide[] = {L'a', static_cast<wchar_t>(0xD800), 0};
  const struct {
    const char *what;
    void (*print)();
  } cases[] = {
      {"%ls of a lone surrogate", [] { VARNIQ_errorPrint("before %ls after", invalidWide); }},
      {"a width past INT_MAX",
       [] {
         char format[32];
         std::snprintf(format, sizeof format, "before %%%lld%s", INT_MAX + 1LL, "d after");
         VARNIQ_errorPrint(format, 1);
       }},
  };
  for (const auto &c : cases) {
    capture::Result r = capture::run([&] {
      std::setlocale(LC_ALL, "C.UTF-8");
      c.print();
      std::fprintf(stderr, "host text\n");
      return 0;
    });
    EXPECT_TRUE(r.exited(0)) << c.what << ": status " << r.status;
    // "ERROR: ", what the C library wrote of the message (glibc: the text before the refused
    // conversion), the printer's "\n", then the host's line.
    const std::string head = "ERROR: ", tail = "\nhost text\n";
    const bool shape = r.bytes.size() >= head.size() + tail.size() &&
                       r.bytes.compare(0, head.size(), head) == 0 &&
                       r.bytes.compare(r.bytes.size() - tail.size(), tail.size(), tail) == 0;
    const std::string between =
        shape ? r.bytes.substr(head.size(), r.bytes.size() - head.size() - tail.size()) : "";
    EXPECT_TRUE(shape && std::string("before ").compare(0, between.size(), between) == 0)
        << c.what << ": got \"" << r.bytes << "\"";
  }
}

// The sizes of a streamed line's first two writes: its head, then stdio's first piece of the
// message (8 KiB on glibc 2.36, 128 bytes on 2.41's unbuffered stderr), printed once through a
// SOCK_SEQPACKET fd 2. {0, 0} if there were not two.
std::pair<std::size_t, std::size_t> streamedPieces() {
  int fds[2];
  seqpacketPair(fds);
  const int saved = ::dup(2);
  ::dup2(fds[1], 2);
  ::close(fds[1]);
  std::vector<std::string> got;
  std::thread reader([&] { got = records(fds[0], true); });
  VARNIQ_errorPrint("%s", messageOf(100000).c_str());
  ::dup2(saved, 2);  // the socket's last writer goes: the reader sees its end
  ::close(saved);
  reader.join();
  ::close(fds[0]);
  if (got.size() < 2) return {0, 0};
  return {got[0].size(), got[1].size()};
}

// A message over 64 KiB whose streamed line, on an empty one-page pipe, fills its last page to
// the end with stdio's pieces, so that the newline's write finds no room; 0 if there is none.
std::size_t messageEndingAPage(std::size_t head, std::size_t piece) {
  const std::size_t page = 4096, least = 70000;
  if (piece > 0 && piece % page == 0) return (least / piece + 1) * piece;
  if (piece == 0 || page % piece != 0 || head >= page) return 0;
  // The first page holds the head and the pieces that fit after it, each later page 4096 bytes.
  std::size_t pieces = (page - head) / piece;
  while (pieces * piece < least) pieces += page / piece;
  return pieces * piece;
}

// A thread cancelled while the write of its streamed line's newline blocks (head and message
// out, the one-page pipe full to its end) leaves nothing in stderr's buffer for the next output
// to carry; the next line starts on a line of its own.
TEST(Cancellation, CancelAtAStreamedLinesNewlineLeavesNothingPending) {
  capture::Result r = capture::run([&] {
    exitAfter(10);
    const int captured = ::dup(2);
    const auto pieces = streamedPieces();
    const std::size_t length = messageEndingAPage(pieces.first, pieces.second);
    if (length == 0 || pieces.first != std::strlen("ERROR: ")) return 5;
    const std::string text(length, 'n'), line = "ERROR: " + text;
    const int reader = emptyOnePagePipe();
    Victim victim{text.c_str(), false, true};
    pthread_t thread;
    if (pthread_create(&thread, nullptr, printAndTellTid, &victim) != 0) return 2;
    while (victim.tid == 0) ::usleep(100);
    std::string got;
    bool atNewline = false;
    while (!atNewline && waitUntilAsleep(::getpid(), victim.tid)) {
      int queued = 0;
      ::ioctl(reader, FIONREAD, &queued);
      atNewline = got.size() + static_cast<std::size_t>(queued) == line.size();
      static char page[4096];
      // Just what is there, so the writer is at most a page ahead; this frees the page.
      const ssize_t n = atNewline || queued == 0 ? 0 : ::read(reader, page, sizeof page);
      if (n > 0) got.append(page, static_cast<std::size_t>(n));
    }
    if (!atNewline) return 3;
    pthread_cancel(thread);
    pthread_join(thread, nullptr);
    const std::size_t pending = __fpending(stderr);
    got += readAvailable(reader, 0);
    VARNIQ_errorPrint("next");
    got += readAvailable(reader, 0);
    ::dup2(captured, 2);
    const std::string expected = line + "\nERROR: next\n";
    return writeAll(2, "pending " + std::to_string(pending) + ", " +
                           (got == expected ? "then the next line on its own" : "other bytes") +
                           "\n")
               ? 0
               : 4;
  });
  EXPECT_TRUE(r.exited(0)) << "status " << r.status
                           << " (3: the line never blocked at its newline, 5: no streamed line)";
  EXPECT_EQ(r.bytes, "pending 0, then the next line on its own\n");
}

// A thread blocked writing a 10,000-byte line to a full pipe holds the 64 KiB buffer when the
// host forks; then the parent prints a 20,000-byte line on another stream it made stderr. The
// held line still arrives whole once the pipe is drained (its bytes were not given to the
// parent's line), and the parent's line arrives whole on its own stream.
TEST(Fork, HeldLineArrivesWholeAfterTheParentPrintsOnAnotherStream) {
  const std::string held = messageOf(10000, 'h'), other = messageOf(20000, 'p');
  Victim holder{held.c_str(), false, true};
  capture::Result r = capture::run([&] {
    exitAfter(10);
    const int captured = ::dup(2);
    const int reader = pointStderrAt(Sink::FullPipe);
    pthread_t thread;
    if (!startBlocked(holder, &thread)) return endNow(2);
    const pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    int status = 0;
    ::waitpid(child, &status, 0);
    int fds[2];
    if (::pipe(fds) != 0) return endNow(5);
    ::fcntl(fds[0], F_SETPIPE_SZ, 1 << 20);
    FILE *const original = stderr, *const stream = ::fdopen(fds[1], "w");
    std::setvbuf(stream, nullptr, _IONBF, 0);
    stderr = stream;
    VARNIQ_errorPrint("%s", other.c_str());
    stderr = original;
    std::fclose(stream);
    const std::string parents = capture::drain(fds[0]);
    std::string got;
    std::thread drainer([&] { got = capture::drain(reader); });
    pthread_join(thread, nullptr);
    ::dup2(captured, 2);  // the full pipe's last writer goes: the drainer sees its end
    drainer.join();
    const bool whole = withoutFiller(got) == "ERROR: " + held + "\n";
    const std::string report =
        std::string("held line ") + (whole ? "whole" : "overwritten") + ", the parent's line " +
        (parents == "ERROR: " + other + "\n" ? "whole" : "other bytes") + "\n";
    return endNow(writeAll(2, report) ? 0 : 4);
  });
  EXPECT_TRUE(r.exited(0)) << "status " << r.status << " (2: the holder never blocked)";
  EXPECT_EQ(r.bytes, "held line whole, the parent's line whole\n");
}

// An unbuffered stream on a new pipe of one page that nobody reads yet; *reader is its read end.
FILE *onePagePipeStream(int *reader) {
  int fds[2];
  if (::pipe(fds) != 0) std::abort();
  ::fcntl(fds[1], F_SETPIPE_SZ, 4096);
  FILE *const stream = ::fdopen(fds[1], "w");
  if (stream == nullptr) std::abort();
  std::setvbuf(stream, nullptr, _IONBF, 0);
  *reader = fds[0];
  return stream;
}

// Prints the line on stream, made stderr for the call, and returns what its pipe got.
std::string printOn(FILE *stream, int reader, const char *text) {
  FILE *const original = stderr;
  stderr = stream;
  VARNIQ_errorPrint("%s", text);
  stderr = original;
  return readAvailable(reader, 0);
}

// "\n" shown as \n, for a report on one line.
std::string shown(const std::string &bytes) {
  std::string out;
  for (char c : bytes) out += c == '\n' ? std::string("\\n") : std::string(1, c);
  return out;
}

// False where the allocator holds freed memory back (AddressSanitizer's quarantine), so that a
// stream opened after another is closed never lands at its address.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kFreedMemoryReused = false;
#elif defined(__has_feature)
constexpr bool kFreedMemoryReused = !__has_feature(address_sanitizer);
#else
constexpr bool kFreedMemoryReused = true;
#endif

const char kNewStreamElsewhere[] = "the new stream is elsewhere (the setup)";

// A signal (no SA_RESTART) cuts a 20,000-byte line on stream A, its first page out. The mark
// that makes the next line start with "\n" belongs to A for as long as A exists: a line on
// another stream B gets no newline, A's next line does; a new stream that fclose and fdopen put
// at A's address, and A reopened by freopen on another file, start with none.
TEST(Interruption, CutMarkBelongsToItsStreamWhileItExists) {
  const std::string cut = messageOf(20000, 'c');
  const struct {
    const char *what;
    std::string (*after)(FILE *a, int aReader);  // prints after the cut; reports what arrived
    const char *expected;
  } cases[] = {
      {"another stream, then the cut one",
       [](FILE *a, int aReader) {
         int bReader;
         FILE *const b = onePagePipeStream(&bReader);
         const std::string onB = printOn(b, bReader, "on B");
         return "B \"" + shown(onB) + "\", then A \"" + shown(printOn(a, aReader, "on A")) + "\"";
       },
       "B \"ERROR: on B\\n\", then A \"\\nERROR: on A\\n\""},
      {"a new stream at the closed one's address",
       [](FILE *a, int) {
         std::fclose(a);
         int cReader;
         FILE *const c = onePagePipeStream(&cReader);
         if (c != a) return std::string(kNewStreamElsewhere);
         return "C \"" + shown(printOn(c, cReader, "on C")) + "\"";
       },
       "C \"ERROR: on C\\n\""},
      {"the cut stream reopened on a file",
       [](FILE *a, int) {
         char path[] = "/tmp/varniqerr-reopened-XXXXXX";
         const int fd = ::mkstemp(path);
         if (fd < 0 || std::freopen(path, "w", a) != a) return std::string("no freopen");
         FILE *const original = stderr;
         stderr = a;
         VARNIQ_errorPrint("reopened");
         stderr = original;
         std::fclose(a);
         const std::string got = smallFile(path);
         ::unlink(path);
         ::close(fd);
         return "file \"" + shown(got) + "\"";
       },
       "file \"ERROR: reopened\\n\""},
  };
  for (const auto &c : cases) {
    capture::Result r = capture::run([&] {
      exitAfter(5);
      catchSignal(SIGALRM);
      int aReader;
      FILE *const a = onePagePipeStream(&aReader);
      FILE *const original = stderr;
      stderr = a;
      {
        Signaller signaller(threadId());
        VARNIQ_errorPrint("%s", cut.c_str());
      }
      stderr = original;
      const std::size_t out = readAvailable(aReader, 0).size();
      if (out == 0 || out >= std::strlen("ERROR: ") + cut.size() + 1) return 5;
      return writeAll(2, c.after(a, aReader) + "\n") ? 0 : 4;
    });
    EXPECT_TRUE(r.exited(0)) << c.what << ": status " << r.status << " (5: no line was cut)";
    if (!kFreedMemoryReused && r.bytes == std::string(kNewStreamElsewhere) + "\n") {
      std::printf("%s: not run, freed memory is held back\n", c.what);
      continue;
    }
    EXPECT_EQ(r.bytes, std::string(c.expected) + "\n") << c.what;
  }
}

// A thread that spins (no cancellation point) until go, then prints its text once.
struct PendingVictim {
  const char *text;
  std::atomic<bool> go{false};
};

void *printWhenGo(void *arg) {
  auto *v = static_cast<PendingVictim *>(arg);
  while (!v->go.load()) {
  }
  VARNIQ_errorPrint("%s", v->text);
  return nullptr;
}

// A thread with a cancel already pending calls a printer with a long line: the cancel acts
// before any byte of it moves, so nothing of it is out and the next line starts with no
// newline, on /dev/null as on a pipe with room.
TEST(Cancellation, PendingCancelLeavesNoNewlineBeforeTheNextLine) {
  for (bool onPipe : {false, true}) {
    const char *const where = onPipe ? "a pipe with room" : "/dev/null";
    for (std::size_t length : {10000u, 100000u}) {
      const std::string text = messageOf(length, 'q');
      PendingVictim victim{text.c_str()};
      capture::Result r = capture::run([&] {
        exitAfter(5);
        const int captured = ::dup(2);
        int fds[2] = {-1, -1};
        if (!onPipe) {
          ::dup2(::open("/dev/null", O_WRONLY), 2);
        } else {
          if (::pipe(fds) != 0) return 5;
          ::fcntl(fds[0], F_SETPIPE_SZ, 1 << 20);
          ::dup2(fds[1], 2);
          ::close(fds[1]);
        }
        pthread_t thread;
        if (pthread_create(&thread, nullptr, printWhenGo, &victim) != 0) return 2;
        pthread_cancel(thread);
        victim.go = true;
        void *result = nullptr;
        pthread_join(thread, &result);
        if (result != PTHREAD_CANCELED) return 3;
        if (!onPipe) ::dup2(captured, 2);
        VARNIQ_errorPrint("next");
        if (!onPipe) return 0;
        const std::string got = readAvailable(fds[0], 0);
        ::dup2(captured, 2);
        return writeAll(2, got) ? 0 : 4;
      });
      EXPECT_TRUE(r.exited(0)) << where << ", " << length << ": status " << r.status
                               << " (3: the thread was not cancelled)";
      EXPECT_EQ(r.bytes, "ERROR: next\n")
          << where << ", a pending cancel, then a " << length << "-byte line";
    }
  }
}

// A thread printing 3,000-byte lines to a stalled terminal (a pty nobody reads, filled first)
// is cancelled where a line blocks with part of it out; the next line on that terminal starts on
// a line of its own: a terminal can block a write, so the cancel counts the line as cut.
TEST(Cancellation, LineAfterACancelOnAStalledTerminalStartsOnItsOwn) {
  const std::string text(3000 - std::strlen("pty: ERROR: ") - 1, 't');
  Victim victim{text.c_str(), false, false};
  capture::Result r = capture::run([&] {
    exitAfter(10);
    const int captured = ::dup(2);
    const int master = stalledTerminal(false);
    VARNIQ_errorProg("pty");
    pthread_t thread;
    if (!startBlocked(victim, &thread)) return endNow(2);
    pthread_cancel(thread);
    pthread_join(thread, nullptr);
    std::string got = readAvailable(master, 100);
    VARNIQ_errorPrint("next");
    got += readAvailable(master, 100);
    ::dup2(captured, 2);
    return endNow(writeAll(2, withoutFiller(got)) ? 0 : 4);
  });
  EXPECT_TRUE(r.exited(0)) << "status " << r.status << " (2: the printer never blocked)";
  std::size_t cut = 0;
  EXPECT_TRUE(nextOnItsOwnLine(r.bytes, "pty: ERROR: " + text + "\n", "pty: ERROR: next\n", &cut))
      << "the terminal showed " << r.bytes.size() << " bytes, ending \"" << ending(r.bytes) << "\"";
  EXPECT_GT(cut, 0u) << "no byte of the cancelled line was out (the setup)";
}

#ifdef __GLIBC__
// What the printf hook below (conversion %H, an int argument) runs before it makes the
// 10,000-byte message hookText: the host's code in the middle of a printer's line. The printers
// may call a hook more than once for one line; each case allows for that.
void (*hookAction)();
char actionFormat[] = "%H";
char actionFormatAndText[] = "%H%s";                       // then a string of the caller's
const std::string hookLine = "ERROR: " + hookText + "\n";  // %H's line: 10,000 bytes

int printAction(FILE *stream, const printf_info *, const void *const *) {
  if (hookAction != nullptr) hookAction();
  return std::fputs(hookText.c_str(), stream) < 0 ? -1 : static_cast<int>(hookText.size());
}

bool registerActionHook(void (*action)()) {
  hookAction = action;
  return register_printf_specifier('H', printAction, hookArguments) == 0;
}

// False under ThreadSanitizer, whose runtime runs a thread of its own: no process has one thread.
#if defined(__SANITIZE_THREAD__)
constexpr bool kOneThreadPossible = false;
#elif defined(__has_feature)
constexpr bool kOneThreadPossible = !__has_feature(thread_sanitizer);
#else
constexpr bool kOneThreadPossible = true;
#endif

// True while the process has made no thread (the setup of a one-thread case); where the C
// library does not tell, true.
bool noThreadYet() {
#if __has_include(<sys/single_threaded.h>)
  return __libc_single_threaded;
#else
  return true;
#endif
}

// The watchdog of a case: a thread that ends the process (exitAfter), or, where the case needs a
// process with one thread, alarm(2), whose SIGALRM ends it.
void watchdog(bool threaded, unsigned seconds) {
  if (threaded) {
    exitAfter(seconds);
  } else {
    ::alarm(seconds);
  }
}

// The hook forks at each of its calls in the printing process; each child makes its fd 2 a
// SOCK_SEQPACKET socket of its own and prints a line there from inside the hook, then its copy
// of the outer call goes on.
pid_t printingProcess;
pid_t forkedInHook[4];
int forksInHook;
int childsRecords = -1;
const std::string *childsText;

void forkInTheHook() {
  if (::getpid() != printingProcess || forksInHook == 4) return;
  const pid_t child = ::fork();
  if (child != 0) {
    forkedInHook[forksInHook++] = child;
    return;
  }
  endIfHung();
  int fds[2];
  seqpacketPair(fds);
  ::dup2(fds[1], 2);
  childsRecords = fds[0];
  VARNIQ_errorPrintW("%s", childsText->c_str());
}

// A fork from inside a printf hook of a 10,000-byte line, whose thread may hold a 64 KiB buffer:
// the child's hook prints a line of its own (short, or long enough for a buffer), and the child's
// outer line still arrives whole, in one write after it (as fprintf's would); the parent's too.
TEST(PrintfHook, ForkInsideAHookLeavesTheChildsOuterLineWhole) {
  const std::string childOk = "child: its own line, then the outer line whole in one write\n";
  const std::string parentOk = "parent: the outer line whole in one write\n";
  for (bool threaded : {false, true}) {
    if (!threaded && !kOneThreadPossible) continue;
    for (std::size_t length : {62u, 10000u}) {
      const std::string text(length - std::strlen("WARNING: ") - 1, 'f');
      const std::string childsLine = "WARNING: " + text + "\n";
      const std::string how = std::string(threaded ? "threaded" : "one thread") +
                              ", the child's line " + std::to_string(length) + " bytes";
      capture::Result r = capture::run([&] {
        childsText = &text;
        watchdog(false, 10);
        if (!registerActionHook(forkInTheHook)) return 2;
        if (threaded) std::thread([] {}).join();
        if (!threaded && !noThreadYet()) return 6;
        const int captured = ::dup(2);
        int fds[2];
        seqpacketPair(fds);
        ::dup2(fds[1], 2);
        printingProcess = ::getpid();
        VARNIQ_errorPrint(actionFormat, 0);
        if (::getpid() != printingProcess) {  // a child, after its copy of the call
          const std::vector<std::string> got = records(childsRecords, false);
          const bool ok = got.size() == 2 && got[0] == childsLine && got[1] == hookLine;
          writeAll(captured, ok ? childOk : "child: writes:" + sizesOf(got) + "\n");
          ::_exit(0);
        }
        const std::vector<std::string> got = records(fds[0], false);
        for (int i = 0; i < forksInHook; ++i) ::waitpid(forkedInHook[i], nullptr, 0);
        const bool ok = got.size() == 1 && got[0] == hookLine;
        return writeAll(captured, ok ? parentOk : "parent: writes:" + sizesOf(got) + "\n") ? 0 : 4;
      });
      EXPECT_TRUE(r.exited(0)) << how << ": status " << r.status;
      std::size_t children = 0;
      while (r.bytes.compare(children * childOk.size(), childOk.size(), childOk) == 0) ++children;
      EXPECT_TRUE(children >= 1 &&
                  r.bytes == std::string(r.bytes, 0, children * childOk.size()) + parentOk)
          << how << ": " << r.bytes;
    }
  }
}

// The hook starts a thread that prints a line and joins it. The thread's line is one write
// whoever holds a buffer (up to 64 KiB), and so is the outer line after it; where the process
// already had threads, no lock the outer call holds makes the join wait for ever.
const std::string *newThreadsText;

void printFromANewThread() {
  std::thread([] { VARNIQ_errorPrintW("%s", newThreadsText->c_str()); }).join();
}

TEST(PrintfHook, ThreadAHookStartsPrintsItsLineInOneWrite) {
  for (bool threaded : {false, true}) {
    if (!threaded && !kOneThreadPossible) continue;
    for (std::size_t length : {100u, 10000u, 65536u}) {
      const std::string text(length - std::strlen("WARNING: ") - 1, 'n');
      const std::string line = "WARNING: " + text + "\n";
      const char *const how = threaded ? "threaded" : "one thread so far";
      capture::Result r = capture::run([&] {
        watchdog(threaded, 5);
        if (!threaded && !noThreadYet()) return 6;
        if (!registerActionHook(printFromANewThread)) return 2;
        newThreadsText = &text;
        const int captured = ::dup(2);
        int fds[2];
        seqpacketPair(fds);
        ::dup2(fds[1], 2);
        VARNIQ_errorPrint(actionFormat, 0);
        const std::vector<std::string> got = records(fds[0], false);
        std::size_t lines = 0;
        while (lines < got.size() && got[lines] == line) ++lines;
        const bool ok = lines >= 1 && lines + 1 == got.size() && got.back() == hookLine;
        return writeAll(captured, ok ? "ok\n" : "writes:" + sizesOf(got) + "\n") ? 0 : 4;
      });
      EXPECT_TRUE(r.exited(0)) << how << ", " << length << ": status " << r.status
                               << " (99: still waiting after 5 s)";
      EXPECT_EQ(r.bytes, "ok\n") << how << ", the new thread's line " << length << " bytes";
    }
  }
}

// In a process with one thread so far, the hook starts a thread that streams a 300,000-byte line
// to a slowly read one-page pipe and returns once that thread waits on the pipe, mid-line. The
// outer line then waits for the streamed line: both arrive whole, one after the other.
Victim *streamer;
pthread_t streamerThread;

void startAStreamer() {
  if (streamer->tid != 0) return;  // once
  if (!startBlocked(*streamer, &streamerThread)) endNow(2);
}

TEST(PrintfHook, OuterLineStaysWholeWhileAThreadTheHookStartedStreams) {
  if (!kOneThreadPossible) GTEST_SKIP() << "no process has one thread here";
  const std::string big = messageOf(300000, 's');
  Victim victim{big.c_str(), false, true};
  std::string got;
  const int status = capture::stream(
      [&] {
        watchdog(false, 20);
        if (!noThreadYet()) return 6;
        if (!registerActionHook(startAStreamer)) return 2;
        ::fcntl(2, F_SETPIPE_SZ, 4096);
        streamer = &victim;
        VARNIQ_errorPrint(actionFormat, 0);
        pthread_join(streamerThread, nullptr);
        return 0;
      },
      [&](const char *data, std::size_t n) {
        got.append(data, n);
        ::usleep(1000);  // a slow reader
      });
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  const std::string streamed = "ERROR: " + big + "\n";
  const std::size_t outer = got.find("ERROR: k");
  EXPECT_TRUE(got == streamed + hookLine) << "got " << got.size() << " bytes, the outer line at "
                                          << outer << " of " << streamed.size() + hookLine.size();
}

// The hook starts a thread that cancels the caller, the process's only thread until then: once
// the caller is asleep in its 20,000-byte line's write (part of it out on an empty one-page pipe,
// or none on a full one), or at once while the hook waits in pause(2). The cancelled caller's
// unwinding ends in a catch that it never leaves (the frames above it, the test framework's,
// would swallow it, which glibc forbids); the thread then prints "next" on the same pipe, and
// two 10,000-byte lines on a SOCK_SEQPACKET fd 2, each one write: the buffer was freed.
pthread_t cancelledCaller;
pid_t cancelledCallersTid;
bool cancelInTheHook;
int callersPipe, callersCaptured;
std::atomic<bool> callerUnwound{false};

void *cancelTheCaller(void *) {
  if (!waitUntilAsleep(::getpid(), cancelledCallersTid)) endNow(2);
  pthread_cancel(cancelledCaller);
  for (int i = 0; i < 30000 && !callerUnwound; ++i) ::usleep(100);
  if (!callerUnwound) endNow(3);
  std::string sunk = readAvailable(callersPipe, 0);
  VARNIQ_errorPrint("next");
  sunk += readAvailable(callersPipe, 0);
  int fds[2];
  seqpacketPair(fds);
  ::dup2(fds[1], 2);
  const std::string text = messageOf(10000);
  for (int i = 0; i < 2; ++i) VARNIQ_errorPrint("%s", text.c_str());
  const std::string report = "writes:" + sizesOf(records(fds[0], false)) + "\n";
  endNow(writeAll(callersCaptured, report + withoutFiller(sunk)) ? 0 : 4);
  return nullptr;
}

void startTheCanceller() {
  static pthread_t canceller;
  if (canceller != pthread_t{}) return;  // once
  if (pthread_create(&canceller, nullptr, cancelTheCaller, nullptr) != 0) endNow(2);
  if (cancelInTheHook) {
    for (;;) ::pause();
  }
}

TEST(PrintfHook, CancelByAThreadTheHookStartedFreesTheCallersBuffer) {
  if (!kOneThreadPossible) GTEST_SKIP() << "no process has one thread here";
  const std::string rest = messageOf(20000 - hookText.size(), 'r');
  const std::string line = "ERROR: " + hookText + rest + "\n";
  enum Expect { CutThenOwnLine, NothingOrABlankWhereCountLost, NothingBefore };
  const struct {
    const char *what;
    bool fullPipe;
    bool inHook;
    Expect next;  // what comes before "next" on the pipe
  } cases[] = {
      {"blocked writing, part of its line out", false, false, CutThenOwnLine},
      {"blocked writing to a full pipe", true, false, NothingOrABlankWhereCountLost},
      {"waiting inside the hook", false, true, NothingBefore},
  };
  for (const auto &c : cases) {
#if defined(__arm__) || defined(__powerpc64__)
    // These machines run here under qemu-user, where a cancel of the main thread asleep in
    // pause(2) never acts or crashes, with no library involved (probed with a plain C program).
    if (c.inHook) continue;
#endif
    capture::Result r = capture::run([&] {
      watchdog(false, 10);
      if (!noThreadYet()) return 6;
      if (!registerActionHook(startTheCanceller)) return 2;
      cancelInTheHook = c.inHook;
      callersCaptured = ::dup(2);
      callersPipe = c.fullPipe ? pointStderrAt(Sink::FullPipe) : emptyOnePagePipe();
      cancelledCaller = pthread_self();
      cancelledCallersTid = threadId();
      try {
        VARNIQ_errorPrint(actionFormatAndText, 0, rest.c_str());
      } catch (...) {
        callerUnwound = true;
        for (;;) ::syscall(SYS_ppoll, nullptr, 0, nullptr, nullptr, 0);  // no cancellation point
      }
      return 7;
    });
    EXPECT_TRUE(r.exited(0)) << c.what << ": status " << r.status
                             << " (2: never blocked, 3: not cancelled, 7: the call returned)";
    const std::size_t end = r.bytes.find('\n');
    EXPECT_EQ(r.bytes.substr(0, end), "writes: 10000 10000") << c.what;
    const std::string sunk = end == std::string::npos ? "" : r.bytes.substr(end + 1);
    std::size_t cut = 0;
    const bool own = nextOnItsOwnLine(sunk, line, "ERROR: next\n", &cut);
    switch (c.next) {
      case CutThenOwnLine:
        EXPECT_TRUE(own && cut > 0) << c.what << ": the pipe got \"" << ending(sunk) << "\"";
        break;
      case NothingOrABlankWhereCountLost:
        EXPECT_TRUE(sunk == "ERROR: next\n" || (cancelMayLoseCount() && sunk == "\nERROR: next\n"))
            << c.what << ": the pipe got \"" << ending(sunk) << "\"";
        break;
      case NothingBefore:
        EXPECT_EQ(sunk, "ERROR: next\n") << c.what;
        break;
    }
  }
}

// A hook that locks the host's mutex M, of a 10,000-byte line (its format's first, or one
// printed before), while another thread holding M prints a short line: the printer does not run
// the hook under a lock that the holder's line needs, so both lines arrive, within 5 s, or the
// case reports a deadlock. Each call of the hook meets M held: the holder takes M, lets the hook
// in, waits until it sleeps on M, prints, lets M go and waits until the hook has had it.
pthread_mutex_t hostsMutex = PTHREAD_MUTEX_INITIALIZER;
sem_t hookTurn, hookEntered, hookLeft;
bool hookLocks;
std::atomic<pid_t> lockingHook{0};

void lockTheHostsMutex() {
  if (!hookLocks) return;
  while (sem_wait(&hookTurn) != 0) {
  }
  lockingHook = threadId();
  sem_post(&hookEntered);
  pthread_mutex_lock(&hostsMutex);
  pthread_mutex_unlock(&hostsMutex);
  sem_post(&hookLeft);
}

TEST(PrintfHook, HookThatLocksAMutexDoesNotDeadlockItsHolderPrinting) {
  const std::string holdersLine = "ERROR: the mutex's holder\n";
  for (bool remembered : {false, true}) {
    const char *const which = remembered ? "a format printed before" : "the format's first line";
    capture::Result r = capture::run([&] {
      exitAfter(20);
      if (!registerActionHook(lockTheHostsMutex)) return 2;
      sem_init(&hookTurn, 0, 0);
      sem_init(&hookEntered, 0, 0);
      sem_init(&hookLeft, 0, 0);
      if (remembered) {
        const int captured = ::dup(2);
        ::dup2(::open("/dev/null", O_WRONLY), 2);
        VARNIQ_errorPrint(actionFormat, 0);
        ::dup2(captured, 2);
      }
      hookLocks = true;
      std::atomic<bool> printed{false}, held{false};
      std::thread printer([&] {
        VARNIQ_errorPrint(actionFormat, 0);
        printed = true;
      });
      std::thread holder([&] {
        while (!printed) {
          pthread_mutex_lock(&hostsMutex);
          sem_post(&hookTurn);
          bool entered = false;
          while (!(entered = sem_trywait(&hookEntered) == 0) && !printed) ::usleep(100);
          for (int i = 0; entered && i < 10000 && threadState(::getpid(), lockingHook) != 'S';
               ++i) {
            ::usleep(100);
          }
          if (entered) VARNIQ_errorPrint("the mutex's holder");
          pthread_mutex_unlock(&hostsMutex);
          while (entered && sem_wait(&hookLeft) != 0) {  // M is the hook's before it is taken again
          }
        }
        held = true;
      });
      const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      while (!(printed && held) && std::chrono::steady_clock::now() < end) ::usleep(1000);
      if (!(printed && held)) return endNow(writeAll(2, "deadlock\n") ? 1 : 4);
      printer.join();
      holder.join();
      return 0;
    });
    EXPECT_TRUE(r.exited(0)) << which << ": status " << r.status << " (1: a deadlock)";
    std::size_t lines = 0;
    while (r.bytes.compare(lines * holdersLine.size(), holdersLine.size(), holdersLine) == 0) {
      ++lines;
    }
    EXPECT_TRUE(lines >= 1 && r.bytes.size() == lines * holdersLine.size() + hookLine.size() &&
                r.bytes.compare(lines * holdersLine.size(), hookLine.size(), hookLine) == 0)
        << which << ": " << lines << " lines of the holder, then \""
        << r.bytes.substr(lines * holdersLine.size(), 40) << "\"";
  }
}

// The hook prints, through the library, a format that made 10,000-byte lines before (so it may
// be remembered), now a short line or one the C library refuses (%ls of a lone surrogate in a
// UTF-8 locale), while the outer line, of a format printed before too, is being built. What the
// hook's call wrote is read back in the hook: the short line is one write, the refused one ends
// with its newline there, not with the outer line's; the outer line follows, one write, whole.
const char *nestedMessage;
const wchar_t *nestedWide;
bool hookNests;
char rememberedFormat[] = "%s%ls";
int nestedRecords;
std::vector<std::string> *writtenInHook;

void printARememberedFormat() {
  if (!hookNests) return;
  VARNIQ_errorPrintW(rememberedFormat, nestedMessage, nestedWide);
  for (std::string &record : records(nestedRecords, false)) writtenInHook->push_back(record);
}

// The number of lines bytes holds, each "WARNING: ", a piece of start of text, "\n"; 0 if it
// holds anything else.
std::size_t refusedLines(const std::string &bytes, const std::string &text) {
  const std::string head = "WARNING: ";
  std::size_t lines = 0;
  for (std::size_t at = 0; at < bytes.size(); ++lines) {
    const std::size_t end = bytes.find('\n', at);
    if (end == std::string::npos || bytes.compare(at, head.size(), head) != 0) return 0;
    const std::size_t piece = end - at - head.size();
    if (piece > text.size() || bytes.compare(at + head.size(), piece, text, 0, piece) != 0) {
      return 0;
    }
    at = end + 1;
  }
  return lines;
}

TEST(PrintfHook, NestedShortAndRefusedLinesOfARememberedFormat) {
  static const wchar_t invalidWide[] = {L'a', static_cast<wchar_t>(0xD800), 0};
  const struct {
    const char *what;
    const char *message;
    const wchar_t *wide;
    bool refused;
  } cases[] = {{"a short line", "short", L"", false},
               {"a refused line", "refused ", invalidWide, true}};
  for (bool threaded : {false, true}) {
    for (const auto &c : cases) {
      const std::string how = std::string(c.what) + (threaded ? ", threaded" : ", one thread");
      const std::string longer = messageOf(10000, 'l');
      capture::Result r = capture::run([&] {
        watchdog(threaded, 5);
        std::setlocale(LC_ALL, "C.UTF-8");
        if (!registerActionHook(printARememberedFormat)) return 2;
        const int captured = ::dup(2);
        ::dup2(::open("/dev/null", O_WRONLY), 2);
        for (int i = 0; i < 2; ++i) VARNIQ_errorPrintW(rememberedFormat, longer.c_str(), L"w");
        hookNests = false;
        VARNIQ_errorPrint(actionFormat, 0);
        int fds[2];
        seqpacketPair(fds);
        ::dup2(fds[1], 2);
        nestedRecords = fds[0];
        std::vector<std::string> inHook;
        writtenInHook = &inHook;
        nestedMessage = c.message;
        nestedWide = c.wide;
        hookNests = true;
        VARNIQ_errorPrint(actionFormat, 0);
        const std::vector<std::string> after = records(fds[0], false);
        std::size_t nested = 0;
        if (c.refused) {
          nested = refusedLines(joined(inHook), "refused a");
        } else {
          while (nested < inHook.size() && inHook[nested] == "WARNING: short\n") ++nested;
          if (nested != inHook.size()) nested = 0;
        }
        const bool outer = after.size() == 1 && after[0] == hookLine;
        if (nested >= 1 && outer) return writeAll(captured, "ok\n") ? 0 : 4;
        return writeAll(captured, "in the hook:" + sizesOf(inHook) + " \"" +
                                      shown(joined(inHook).substr(0, 60)) +
                                      "\", after it:" + sizesOf(after) + "\n")
                   ? 0
                   : 4;
      });
      EXPECT_TRUE(r.exited(0)) << how << ": status " << r.status;
      EXPECT_EQ(r.bytes, "ok\n") << how;
    }
  }
}
#endif

}  // namespace
