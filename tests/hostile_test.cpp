// Hosts that treat stderr roughly: threads cancelled inside a printer, small thread stacks, a
// non-blocking fd 2 and a host that positions stderr. Each case runs in a forked child whose
// fd 2 is captured; a child that hangs is ended by alarm(2), so a hang fails instead of stalling.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <unistd.h>
#include <varniq/library_error.h>

#include <cstdio>
#include <cstring>
#include <cwchar>
#include <string>
#include <thread>

#include "capture.h"

namespace {

using capture::output;

// Cancels a thread that prints in a loop while fd 2 is on the given sink, then checks that the
// main thread can still print, through the library and through stdio, within 3 s.
struct CancelCase {
  const char *what;
  int rounds;
  // Points fd 2 at the sink, starts the printing thread and cancels it once it is inside a
  // printer; returns the thread, which the caller joins after restoring fd 2.
  pthread_t (*start)();
};

void *printForever(void *) {
  const std::string text(1000, 'c');
  for (;;) {
    VARNIQ_errorPrint("%s", text.c_str());
    pthread_testcancel();
  }
  return nullptr;
}

pthread_t startPrinter() {
  pthread_t thread;
  if (pthread_create(&thread, nullptr, printForever, nullptr) != 0) std::abort();
  return thread;
}

int pipeReader = -1;  // read end of the full-pipe case, drained after the cancel

// fd 2 on a pipe nobody reads: the thread ends up blocked in write(2), inside the printer.
pthread_t cancelWhileBlocked() {
  int fds[2];
  if (::pipe(fds) != 0) std::abort();
  ::dup2(fds[1], 2);
  ::close(fds[1]);
  pipeReader = fds[0];
  const int capacity = ::fcntl(fds[0], F_GETPIPE_SZ);
  pthread_t thread = startPrinter();
  for (int queued = 0; queued < capacity - 1100;) {
    ::usleep(1000);
    ::ioctl(fds[0], FIONREAD, &queued);
  }
  ::usleep(20000);  // long enough for the next write to block
  pthread_cancel(thread);
  return thread;
}

// fd 2 on /dev/null: the thread spends nearly all its time inside the printer.
pthread_t cancelWhileLooping() {
  ::dup2(::open("/dev/null", O_WRONLY), 2);
  pthread_t thread = startPrinter();
  ::usleep(2000);
  pthread_cancel(thread);
  return thread;
}

TEST(Cancellation, CancelledPrinterLeavesStderrUsable) {
  const CancelCase cases[] = {
      {"blocked on a full pipe", 3, cancelWhileBlocked},
      {"looping on /dev/null", 20, cancelWhileLooping},
  };
  for (const CancelCase &c : cases) {
    capture::Result r = capture::run([&] {
      ::alarm(60);
      const int captured = ::dup(2);
      for (int round = 0; round < c.rounds; ++round) {
        pthread_t thread = c.start();
        std::thread drain;  // lets a thread that may not be cancelled inside write(2) finish it
        if (pipeReader >= 0) drain = std::thread([] { capture::drain(pipeReader); });
        pthread_join(thread, nullptr);
        ::dup2(captured, 2);  // also closes the full pipe's write end, so drain ends
        if (drain.joinable()) drain.join();
        if (pipeReader >= 0) ::close(pipeReader), pipeReader = -1;
      }
      ::alarm(3);  // a stderr lock left held ends the child here
      VARNIQ_errorPrint("library after %s", c.what);
      std::fprintf(stderr, "stdio after %s\n", c.what);
      return 0;
    });
    EXPECT_TRUE(r.exited(0)) << c.what << ": status " << r.status;
    EXPECT_EQ(r.bytes,
              "ERROR: library after " + std::string(c.what) + "\nstdio after " + c.what + "\n");
  }
}

// Long lines stream from a frame that no longer holds the short line's buffer, so a thread
// with the smallest stack the platform allows can print them.
TEST(SmallStack, LongLinesFromAMinimalThreadStack) {
  for (std::size_t size : {9000u, 100000u}) {
    const std::string message(size, 's');
    capture::Result r = capture::run([&] {
      pthread_attr_t attr;
      pthread_attr_init(&attr);
      pthread_attr_setstacksize(&attr, PTHREAD_STACK_MIN);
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
