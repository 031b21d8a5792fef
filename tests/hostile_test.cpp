// Hosts that treat stderr roughly: threads cancelled inside a printer, signals and send
// timeouts on a stalled fd 2, small thread stacks, a non-blocking fd 2, a host that positions
// stderr or points it at another stream. Each case runs in a forked child whose
// fd 2 is captured; a child that hangs is ended by alarm(2), so a hang fails instead of stalling.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <stdio_ext.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#include <varniq/library_error.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>
#include <thread>
#include <vector>

#include "capture.h"
#include "small_stack.h"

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
    EXPECT_TRUE(r.exited(0)) << c.what << ": status " << r.status;
    EXPECT_EQ(r.bytes,
              "ERROR: library after " + std::string(c.what) + "\nstdio after " + c.what + "\n");
  }
}

// Ends the process with status 99 after the given time, from a thread that takes no signal.
void exitAfter(unsigned seconds) {
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  std::thread([seconds] {
    ::sleep(seconds);
    ::_exit(99);
  }).detach();
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

void ignoreSignal(int) {}

// Installs a handler for signal without SA_RESTART, as a watchdog or Python does.
void catchWithoutRestart(int signal) {
  struct sigaction action {};
  action.sa_handler = ignoreSignal;
  sigemptyset(&action.sa_mask);
  ::sigaction(signal, &action, nullptr);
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

// The host's ways out of a stalled stderr: a signal its handler takes without SA_RESTART, and
// a send timeout. The printer returns soon after, the line dropped and errno as it was.
TEST(Interruption, SignalOrSendTimeoutEndsAStalledLine) {
  struct Case {
    const char *what;
    int (*stall)();  // points fd 2 at a stalled sink; returns an fd to close afterwards
    bool alarm;      // SIGALRM after 1 s
  } cases[] = {
      {"signal on a full pipe", [] { return pointStderrAt(Sink::FullPipe); }, true},
      {"signal while waiting on a full non-blocking pipe",
       [] { return pointStderrAt(Sink::FullNonBlockingPipe); }, true},
      {"send timeout", stalledSocketWithTimeout, false},
  };
  for (const Case &c : cases) {
    for (std::size_t length : {1000u, 20000u}) {
      const std::string text(length, 'i');
      capture::Result r = capture::run([&] {
        exitAfter(5);
        const int captured = ::dup(2);
        catchWithoutRestart(SIGALRM);
        const int other = c.stall();
        if (c.alarm) ::alarm(1);
        const auto start = std::chrono::steady_clock::now();
        errno = EDOM;
        VARNIQ_errorPrint("%s", text.c_str());
        const int after = errno;
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        ::dup2(captured, 2);
        ::close(other);
        if (after != EDOM) return 1;
        return seconds < 2 ? 0 : 3;
      });
      EXPECT_TRUE(r.exited(0)) << c.what << ", " << length << " bytes: status " << r.status;
      EXPECT_EQ(r.bytes, "");
    }
  }
}

// A storm of signals without SA_RESTART, every 100 us, while lines go to a slowly drained
// pipe: lines may be dropped, but every line that arrives is whole and in order.
TEST(Interruption, SignalStormLeavesOnlyWholeLinesInOrder) {
  constexpr int kLines = 3000;
  auto message = [](int i) {
    return std::to_string(i) + " " + std::string(static_cast<std::size_t>(i * 7919 % 3900), 's');
  };
  std::string got;
  const int status = capture::stream(
      [&] {
        ::fcntl(2, F_SETPIPE_SZ, 4096);
        catchWithoutRestart(SIGALRM);
        const itimerval storm{{0, 100}, {0, 100}};
        ::setitimer(ITIMER_REAL, &storm, nullptr);
        VARNIQ_errorProg("storm");
        for (int i = 0; i < kLines; ++i) VARNIQ_errorPrint("%s", message(i).c_str());
        const itimerval off{};
        ::setitimer(ITIMER_REAL, &off, nullptr);
        return 0;
      },
      [&](const char *data, std::size_t n) {
        got.append(data, n);
        ::usleep(50);
      });
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  int last = -1, arrived = 0;
  for (std::size_t at = 0; at < got.size();) {
    const std::size_t end = got.find('\n', at);
    ASSERT_NE(end, std::string::npos) << "a cut line at the end";
    const std::string line = got.substr(at, end - at);
    const int i = std::atoi(line.c_str() + std::strlen("storm: ERROR: "));
    ASSERT_GT(i, last) << "out of order after line " << last;
    ASSERT_EQ(line, "storm: ERROR: " + message(i)) << "line " << i << " is not whole";
    last = i;
    ++arrived;
    at = end + 1;
  }
  EXPECT_GT(arrived, 0);
  std::printf("%d of %d lines arrived under the storm\n", arrived, kLines);
}

#if defined(__SANITIZE_THREAD__)
// The test below races its stderr assignments against the printers' reads on purpose, as such a
// host does; ThreadSanitizer is told to let that race, and only that one, pass.
extern "C" const char *__tsan_default_suppressions() {
  return "race:HostStream_StderrReassignedWhileThreadsPrint_Test\n";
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

// fd 2 a SOCK_SEQPACKET socket keeps each write a message of its own: a streamed line's first
// write holds its whole head, so another writer's line cannot land inside the head.
TEST(LongLines, HeadGoesOutInOneWrite) {
  for (std::size_t length : {10000u, 50000u}) {
    const std::string text(length, 'h');
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(fds[0]);
      ::dup2(fds[1], 2);
      VARNIQ_errorProg("seqpacket");
      VARNIQ_errorPrint("%s", text.c_str());
      ::_exit(0);
    }
    ::close(fds[1]);
    std::vector<std::string> writes;
    static char message[1 << 17];
    for (ssize_t n; (n = ::recv(fds[0], message, sizeof message, 0)) > 0;) {
      writes.emplace_back(message, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    const std::string head = "seqpacket: ERROR: ";
    std::string all;
    for (const std::string &w : writes) all += w;
    EXPECT_EQ(all, head + text + "\n") << length;
    ASSERT_FALSE(writes.empty());
    EXPECT_EQ(writes[0].compare(0, head.size(), head), 0)
        << length << ": first write " << writes[0].substr(0, 40);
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

// fd 2 a non-blocking pipe that fills: each line waits for room instead of being dropped.
TEST(NonBlocking, EveryLineArrivesOnAFullNonBlockingPipe) {
  constexpr int kLines = 2000;
  auto message = [](int i) {
    return std::to_string(i) + " " + std::string(static_cast<std::size_t>(i * 7919 % 3990), 'n');
  };
  std::string expected;
  for (int i = 0; i < kLines; ++i) expected += "nb: ERROR: " + message(i) + "\n";
  std::string got;
  const int status = capture::stream(
      [&] {
        ::fcntl(2, F_SETPIPE_SZ, 4096);
        ::fcntl(2, F_SETFL, ::fcntl(2, F_GETFL) | O_NONBLOCK);
        VARNIQ_errorProg("nb");
        for (int i = 0; i < kLines; ++i) VARNIQ_errorPrint("%s", message(i).c_str());
        return (::fcntl(2, F_GETFL) & O_NONBLOCK) ? 0 : 1;  // the host's flag stays
      },
      [&](const char *data, std::size_t n) {
        got.append(data, n);
        ::usleep(100);  // a slow reader
      });
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  EXPECT_EQ(got.size(), expected.size());
  EXPECT_TRUE(got == expected) << "lines lost, cut or out of order";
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

// On a wide-oriented stderr a short line still arrives (it goes to the descriptor); a long one
// is refused by stdio, as fprintf's is, and leaves nothing behind, not even its newline.
TEST(HostStream, WideOrientedStderr) {
  const std::string big(9000, 'w');
  EXPECT_EQ(output([&] {
              std::fwide(stderr, 1);
              VARNIQ_errorPrint("short");
              VARNIQ_errorPrintW("%s", big.c_str());
              std::fwprintf(stderr, L"end\n");
            }),
            "ERROR: short\nend\n");
}

}  // namespace
