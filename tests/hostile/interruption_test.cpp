// SPDX-License-Identifier: MIT
// Signals (with and without SA_RESTART) and send timeouts on a stalled fd 2: the host's signal
// ends the call as it ends fprintf's, a line cut short does not swallow the next one, and a
// storm of signals leaves only whole lines in order.
#include "harness.h"

namespace {

using namespace hostile;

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
  // The cases run side by side, each in its own child: each waits a second for its first signal.
  struct Run {
    const Case *c;
    std::size_t length;
    std::string text;
  };
  std::vector<Run> runs;
  for (const Case &c : cases) {
    for (std::size_t length : {1000u, 20000u, 100000u})
      runs.push_back({&c, length, std::string(length, 'i')});
  }
  std::vector<std::function<int()>> bodies;
  for (const Run &run : runs) {
    bodies.emplace_back([&run] {
      const Case &c = *run.c;
      exitAfter(5);
      const int captured = ::dup(2);
      catchSignal(SIGALRM);
      const int other = c.stall();
      const itimerval timer{{0, 200000}, {1, 0}}, off{};
      if (c.alarm) ::setitimer(ITIMER_REAL, &timer, nullptr);
      const auto start = std::chrono::steady_clock::now();
      errno = EDOM;
      VARNIQ_errorPrint("%s", run.text.c_str());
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
  }
  const std::vector<capture::Result> results = capture::runTogether(bodies);
  for (std::size_t i = 0; i < runs.size(); ++i) {
    const char *const what = runs[i].c->what;
    const std::size_t length = runs[i].length;
    const capture::Result &r = results[i];
    EXPECT_TRUE(r.exited(0)) << what << ", " << length << " bytes: status " << r.status;
    std::size_t cut = 0;
    EXPECT_TRUE(nextOnItsOwnLine(r.bytes, "ERROR: " + runs[i].text + "\n", "ERROR: next\n", &cut))
        << what << ", " << length << " bytes: the sink got " << r.bytes.size()
        << " bytes, ending \"" << ending(r.bytes) << "\"";
  }
}

// Lines go to a stalled terminal until one does not fit, part of it out, while SIGALRM (no
// SA_RESTART) comes every 200 ms: the host's signal wins, and the call returns after it, errno
// as it was. On a blocking terminal the kernel turns the first signal into a short count (the
// part that went out), so the write of the rest is what the next signal ends: two at most. On a
// non-blocking one the wait for room is what the first ends. Then the terminal is read, and
// the next line starts on a line of its own.
TEST(Interruption, SignalEndsALineStalledOnATerminal) {
  // The cases run side by side, each in its own child on a terminal of its own.
  struct Run {
    bool nonBlocking;
    std::size_t length;
    std::string text;
  };
  std::vector<Run> runs;
  for (bool nonBlocking : {false, true}) {
    for (std::size_t length : {3000u, 20000u}) {
      runs.push_back({nonBlocking, length, std::string(length, 't')});
    }
  }
  std::vector<std::function<int()>> bodies;
  for (const Run &run : runs) {
    bodies.emplace_back([&run] {
      exitAfter(5);
      const int captured = ::dup(2);
      const int master = stalledTerminal(run.nonBlocking);
      VARNIQ_errorProg("pty");
      catchSignal(SIGALRM);
      const itimerval every{{0, 200000}, {0, 200000}}, off{};
      ::setitimer(ITIMER_REAL, &every, nullptr);
      int during = 0;
      for (int i = 0; i < 100 && during == 0; ++i) {
        const int before = signalsTaken;
        errno = EDOM;
        VARNIQ_errorPrint("%s", run.text.c_str());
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
  }
  const std::vector<capture::Result> results = capture::runTogether(bodies);
  for (std::size_t i = 0; i < runs.size(); ++i) {
    const capture::Result &r = results[i];
    const std::string &text = runs[i].text;
    const std::size_t length = runs[i].length;
    const char *const how = runs[i].nonBlocking ? "non-blocking" : "blocking";
    const int most = runs[i].nonBlocking ? 1 : 2;
    EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) >= 1 && WEXITSTATUS(r.status) <= most)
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

// The host's bytes wait in a fully buffered stderr while fd 2 is a full pipe nobody reads; a
// signal without SA_RESTART comes each time the printer blocks: the first ends the call (errno as
// it was), as it ends fprintf's flush. Then the pipe is drained, and the next line arrives on its
// own, after what of the host's bytes got out.
TEST(Interruption, SignalEndsAFlushOfTheHostsBytesOnAStalledPipe) {
  for (std::size_t length : {100u, 10000u, 100000u}) {
    const std::string text = messageOf(length, 'b');
    capture::Result r = capture::run([&] {
      exitAfter(10);
      const int captured = ::dup(2);
      catchSignal(SIGALRM);
      const int reader = pointStderrAt(Sink::FullPipe);
      static char buffer[BUFSIZ];
      std::setvbuf(stderr, buffer, _IOFBF, sizeof buffer);
      std::fputs("host: ", stderr);
      const int before = signalsTaken;
      errno = EDOM;
      {
        Signaller signaller(threadId());
        VARNIQ_errorPrint("%s", text.c_str());
      }
      const int during = signalsTaken - before, after = errno;
      std::string got = readAvailable(reader, 0);
      VARNIQ_errorPrint("next");
      got += readAvailable(reader, 0);
      ::dup2(captured, 2);
      return endNow(writeAll(2, std::to_string(during) + " " + std::to_string(after == EDOM) + "|" +
                                    withoutFiller(got))
                        ? 0
                        : 4);
    });
    EXPECT_TRUE(r.exited(0)) << length << ": status " << r.status
                             << " (99: the call never returned)";
    const std::size_t bar = r.bytes.find('|');
    EXPECT_EQ(r.bytes.substr(0, bar), "1 1")
        << length << ": signals that ended the call, errno kept";
    const std::string got = bar == std::string::npos ? "" : r.bytes.substr(bar + 1);
    const std::string next = "ERROR: next\n";
    const std::size_t host = got.size() - std::min(got.size(), next.size());
    EXPECT_TRUE(got.size() >= next.size() && got.compare(host, next.size(), next) == 0 &&
                std::string("host: ").compare(0, host, got, 0, host) == 0)
        << length << ": the pipe got \"" << shown(got.substr(0, 60)) << "\"";
  }
}

// A line cut by a signal leaves its mark; the pipe stays full. The next line's leading newline
// blocks, and one signal ends that call there: the line is dropped and the mark kept, so once the
// pipe is drained the line after starts with the newline.
TEST(Interruption, SignalAtACutLinesNewlineKeepsTheMark) {
  const std::string text = messageOf(20000, 'c');
  capture::Result r = capture::run([&] {
    exitAfter(10);
    const int captured = ::dup(2);
    catchSignal(SIGALRM);
    const int reader = emptyOnePagePipe();
    {
      Signaller signaller(threadId());
      VARNIQ_errorPrint("%s", text.c_str());
    }
    const int before = signalsTaken;
    errno = EDOM;
    {
      Signaller signaller(threadId());
      VARNIQ_errorPrint("second");
    }
    const int during = signalsTaken - before, after = errno;
    const std::string cut = readAvailable(reader, 0);
    VARNIQ_errorPrint("third");
    const std::string got = readAvailable(reader, 0);
    ::dup2(captured, 2);
    if (cut.empty() || cut.size() >= text.size()) return endNow(5);
    return endNow(writeAll(2, std::to_string(during) + " " + std::to_string(after == EDOM) + " \"" +
                                  shown(got) + "\"\n")
                      ? 0
                      : 4);
  });
  EXPECT_TRUE(r.exited(0)) << "status " << r.status << " (5: the first line was not cut)";
  EXPECT_EQ(r.bytes, "1 1 \"\\nERROR: third\\n\"\n")
      << "signals that ended the second call, errno kept, what followed the cut line";
}

}  // namespace
