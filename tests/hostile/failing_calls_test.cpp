// SPDX-License-Identifier: MIT
// The calls a printer makes, failing where a host cannot make them fail (interpose.h): a write
// that returns 0, fcntl and poll in the wait for room, fstat at a cut mark, fflush and fwrite in
// a streamed line, the flush of the host's pending bytes. Each time the printer returns, errno as
// it was, stderr's lock free; its line arrives whole, cut and ended by the next line's "\n", or
// not at all, never joined to the next line; the host's bytes come before it.
#include "harness.h"
#include "interpose.h"

namespace {

using namespace hostile;

// The end of a case: whether stderr's lock is free, then got as a report.
std::string lockAndBytes(const std::string &got) {
  const bool unlocked = ftrylockfile(stderr) == 0;
  if (unlocked) funlockfile(stderr);
  return std::string(unlocked ? "unlocked|" : "locked|") + got;
}

struct FailingCase {
  const char *what;
  std::size_t length;    // of the whole line
  bool nonBlockingFull;  // fd 2 a full non-blocking pipe (drained before the next line), or
                         // an empty pipe with room
  void (*plan)(interpose_plan &);
  const char *expected;  // "line": the whole line, "cut": the part moved and a "\n", "": none
};

TEST(FailingCalls, PrinterReturnsAndTheNextLineStandsAlone) {
  const FailingCase cases[] = {
      {"the first write returns 0 (errno EAGAIN left over) on a non-blocking fd", 100, false,
       [](interpose_plan &p) {
         p.write[0] = INTERPOSE_ZERO;
         p.error = EAGAIN;
       },
       ""},
      {"the first write moves 100 bytes, the next returns 0", 10000, false,
       [](interpose_plan &p) {
         p.write[0] = INTERPOSE_PART;
         p.part = 100;
         p.write[1] = INTERPOSE_ZERO;
         p.error = EAGAIN;
       },
       "cut"},
      {"fcntl fails in the wait for room", 100, true,
       [](interpose_plan &p) {
         p.fail_fcntl = ~0u;
         p.error = EBADF;
       },
       ""},
      {"fcntl fails in the wait for room, 10,000 bytes", 10000, true,
       [](interpose_plan &p) {
         p.fail_fcntl = ~0u;
         p.error = EBADF;
       },
       ""},
      {"poll fails in the wait for room", 100, true,
       [](interpose_plan &p) {
         p.fail_poll = ~0u;
         p.error = EINTR;
       },
       ""},
      {"poll fails in the wait for room, 10,000 bytes", 10000, true,
       [](interpose_plan &p) {
         p.fail_poll = ~0u;
         p.error = ENOMEM;
       },
       ""},
      {"fflush fails after a streamed line's message", 100000, false,
       [](interpose_plan &p) {
         refusePages = true;   // so that the line is streamed (where the test can refuse them)
         p.fail_fflush = ~1u;  // all but the first, the host's flush
         p.error = EIO;
       },
       "line"},
  };
  for (const FailingCase &c : cases) {
    const std::string text = messageOf(c.length, 'f'), line = "ERROR: " + text + "\n";
    capture::Result r = capture::run([&] {
      exitAfter(10);
      const int captured = ::dup(2);
      int fds[2];
      if (::pipe(fds) != 0) return endNow(5);
      ::fcntl(fds[1], F_SETPIPE_SZ, 1 << 20);
      if (c.nonBlockingFull) fillPipe(fds[1]);
      ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
      ::dup2(fds[1], 2);
      ::close(fds[1]);
      interpose_plan plan;
      interpose_plan_init(&plan, 2);
      c.plan(plan);
      errno = EDOM;
      interpose_arm(&plan);
      VARNIQ_errorPrint("%s", text.c_str());
      interpose_arm(nullptr);
      if (errno != EDOM) return endNow(6);
      std::string got = readAvailable(fds[0], 0);
      VARNIQ_errorPrint("next");
      got += readAvailable(fds[0], 0);
      ::dup2(captured, 2);
      return endNow(writeAll(2, lockAndBytes(withoutFiller(got))) ? 0 : 4);
    });
    EXPECT_TRUE(r.exited(0)) << c.what << ": status " << r.status
                             << " (6: errno changed, 99: the printer never returned)";
    const std::string expected = std::string(c.expected) == "line"  ? line
                                 : std::string(c.expected) == "cut" ? line.substr(0, 100) + "\n"
                                                                    : "";
    EXPECT_EQ(shown(r.bytes.substr(0, 200)),
              shown(("unlocked|" + expected + "ERROR: next\n").substr(0, 200)))
        << c.what << ": " << r.bytes.size() << " bytes";
    EXPECT_EQ(r.bytes.size(), std::strlen("unlocked|") + expected.size() + 12) << c.what;
  }
}

// The flush of the host's bytes pending in a fully buffered stderr fails: the printer returns,
// and nothing of its line comes before the host's bytes.
TEST(FailingCalls, HostsFlushFailsAndItsBytesStillComeFirst) {
  for (std::size_t length : {100u, 10000u, 100000u}) {
    const std::string text = messageOf(length, 'h'), line = "ERROR: " + text + "\n";
    capture::Result r = capture::run([&] {
      exitAfter(10);
      const int captured = ::dup(2);
      int fds[2];
      if (::pipe(fds) != 0) return endNow(5);
      ::fcntl(fds[1], F_SETPIPE_SZ, 1 << 20);
      ::dup2(fds[1], 2);
      ::close(fds[1]);
      static char buffer[BUFSIZ];
      std::setvbuf(stderr, buffer, _IOFBF, sizeof buffer);
      std::fputs("host: ", stderr);
      interpose_plan plan;
      interpose_plan_init(&plan, 2);
      plan.fail_fflush = 1u;
      plan.error = EIO;
      errno = EDOM;
      interpose_arm(&plan);
      VARNIQ_errorPrint("%s", text.c_str());
      interpose_arm(nullptr);
      if (errno != EDOM) return endNow(6);
      VARNIQ_errorPrint("next");
      std::fflush(stderr);
      std::string got = readAvailable(fds[0], 0);
      ::dup2(captured, 2);
      return endNow(writeAll(2, lockAndBytes(got)) ? 0 : 4);
    });
    EXPECT_TRUE(r.exited(0)) << length << ": status " << r.status;
    EXPECT_TRUE(r.bytes == "unlocked|host: ERROR: next\n" ||
                r.bytes == "unlocked|host: " + line + "ERROR: next\n")
        << length << ": \"" << shown(r.bytes.substr(0, 60)) << "\" (" << r.bytes.size()
        << " bytes)";
  }
}

// A stream with no descriptor (open_memstream) whose first fwrite fails, for a line of each
// path: the printer returns, and the stream then holds nothing of the line or the whole line,
// then the next line.
TEST(FailingCalls, FwriteFailsOnAStreamWithNoDescriptor) {
  for (std::size_t length : {100u, 10000u, 100000u}) {
    const std::string text = messageOf(length, 'm'), line = "ERROR: " + text + "\n";
    capture::Result r = capture::run([&] {
      exitAfter(10);
      char *memory = nullptr;
      std::size_t size = 0;
      FILE *const stream = ::open_memstream(&memory, &size);
      if (stream == nullptr) return endNow(5);
      FILE *const original = stderr;
      stderr = stream;
      interpose_plan plan;
      interpose_plan_init(&plan, 2);
      plan.fail_fwrite = 1u;
      plan.error = ENOMEM;
      errno = EDOM;
      interpose_arm(&plan);
      VARNIQ_errorPrint("%s", text.c_str());
      interpose_arm(nullptr);
      const int after = errno;
      VARNIQ_errorPrint("next");
      stderr = original;
      const bool unlocked = ftrylockfile(stream) == 0;
      if (unlocked) funlockfile(stream);
      std::fclose(stream);
      const std::string got(memory, size);
      std::free(memory);
      if (after != EDOM) return endNow(6);
      if (plan.fwrites == 0) return endNow(7);
      return endNow(writeAll(2, std::string(unlocked ? "unlocked|" : "locked|") + got) ? 0 : 4);
    });
    EXPECT_TRUE(r.exited(0)) << length << ": status " << r.status << " (7: no fwrite)";
    EXPECT_TRUE(r.bytes == "unlocked|ERROR: next\n" ||
                r.bytes == "unlocked|" + line + "ERROR: next\n")
        << length << ": \"" << shown(r.bytes.substr(0, 60)) << "\" (" << r.bytes.size()
        << " bytes)";
  }
}

// A line cut by a signal leaves a mark; the next line's check of the file behind fd 2 (fstat)
// fails, or the cut line's own fstat does: the printer returns, errno as it was, and the next
// line arrives whole at the end.
TEST(FailingCalls, FstatFailsAtACutMark) {
  for (bool atTheMark : {false, true}) {
    const char *const how = atTheMark ? "at the next line's check" : "when the line is cut";
    const std::string text = messageOf(20000, 'c');
    capture::Result r = capture::run([&] {
      exitAfter(10);
      const int captured = ::dup(2);
      catchSignal(SIGALRM);
      const int reader = emptyOnePagePipe();
      interpose_plan plan;
      interpose_plan_init(&plan, 2);
      plan.fail_fstat = ~0u;
      plan.error = EIO;
      {
        Signaller signaller(threadId());
        if (!atTheMark) interpose_arm(&plan);
        VARNIQ_errorPrint("%s", text.c_str());
        interpose_arm(nullptr);
      }
      std::string got = readAvailable(reader, 0);
      const std::size_t cut = got.size();
      ::fcntl(2, F_SETPIPE_SZ, 1 << 18);
      errno = EDOM;
      if (atTheMark) interpose_arm(&plan);
      VARNIQ_errorPrint("next");
      interpose_arm(nullptr);
      if (errno != EDOM) return endNow(6);
      got += readAvailable(reader, 0);
      ::dup2(captured, 2);
      if (cut == 0 || cut >= text.size()) return endNow(5);
      return endNow(writeAll(2, lockAndBytes(got.substr(cut))) ? 0 : 4);
    });
    EXPECT_TRUE(r.exited(0)) << how << ": status " << r.status << " (5: no line was cut)";
    EXPECT_TRUE(r.bytes == "unlocked|ERROR: next\n" || r.bytes == "unlocked|\nERROR: next\n")
        << how << ": \"" << shown(r.bytes) << "\"";
  }
}

}  // namespace
