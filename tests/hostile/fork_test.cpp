// SPDX-License-Identifier: MIT
// A fork while another thread holds a buffer, streams a line or has had a line cut: the child
// prints as its parent would, and the parent's held line stays whole.
#include "harness.h"

namespace {

using namespace hostile;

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
      leave_child(0);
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
      leave_child(0);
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
          leave_child(0);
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
    if (child == 0) leave_child(0);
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

}  // namespace
