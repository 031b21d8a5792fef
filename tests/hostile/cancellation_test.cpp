// SPDX-License-Identifier: MIT
// Threads cancelled inside a printer, deferred and asynchronous: blocked on a full pipe, looping
// on /dev/null, mid-line, at random points of long lines, inside a printf hook, at a streamed
// line's newline, with a cancel pending before the line, on a stalled terminal. The thread joins,
// stderr's lock and the buffers are free, and the next line starts on a line of its own.
#include "harness.h"

namespace {

using namespace hostile;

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

// Joins a cancelled thread; a join that hangs ends the child by alarm(3), armed again on return
// for what follows. Under qemu-user glibc 2.36 (armhf, seen once in some thousands of asynchronous
// cancels on a loaded machine) can wait forever, in its cancellable write's epilogue, for a
// cancel signal the emulator never delivers: a thread in fprintf(stderr, ...) hangs there alike
// (probed). There the join waits 3 s, then sends the cancel again with a signal that interrupts
// that wait, and waits 3 s more: a thread that waits for anything else stays hung.
bool joinCancelled(pthread_t thread) {
  ::alarm(3);
  if (std::getenv("VARNIQERR_EMULATED") == nullptr) return pthread_join(thread, nullptr) == 0;
  ::alarm(0);
  timespec until{};
  clock_gettime(CLOCK_REALTIME, &until);
  until.tv_sec += 3;
  if (pthread_timedjoin_np(thread, nullptr, &until) != 0) {
    catchSignal(SIGUSR2);  // a handler without SA_RESTART: the signal ends the wait
    pthread_cancel(thread);
    pthread_kill(thread, SIGUSR2);
    until.tv_sec += 3;
    if (pthread_timedjoin_np(thread, nullptr, &until) != 0) return false;
  }
  ::alarm(3);
  return true;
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
        if (!joinCancelled(thread)) return 4;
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
          // Asleep with its first page out: a thread can sleep in the kernel before its write too
          // (mapping a long line's pages, under an emulator), so the page is waited for.
          for (int i = 0; s.partOut && i < 3000; ++i) {
            int queued = 0;
            ::ioctl(reader, FIONREAD, &queued);
            if (queued > 0 && asleepInKernel(::getpid(), victim.tid)) break;
            ::usleep(1000);
          }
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
// by a "\n"; the blank lines (where a cancel struck before any byte was out) are counted. The
// rounds run in four children side by side, each on a pipe and a reader of its own, so that
// their waits overlap. Random, not exact: where a cancel lands decides which path is tested
// (the formatter, a write that moved part of a run, the wait between stdio's pieces, the
// newline), and what each path must leave is checked exactly by the cases that stop a printer
// at one point (CancelPoints, cancel_points_test.cpp, with the printer's write interposed); this
// one looks for the interleavings those cases do not know.
TEST(Cancellation, RandomCancelsOfLongLinesJoinNoLines) {
  const int rounds = 3000, children = 4;
  const std::size_t lengths[] = {20000, 60000, 100000};
  auto message = [&](int round) {
    return std::to_string(round) + " " + messageOf(lengths[round % 3], 'r');
  };
  std::vector<std::function<int()>> bodies;
  for (int child = 0; child < children; ++child) {
    bodies.emplace_back([&, child] {
      exitAfter(120);
      ::fcntl(2, F_SETPIPE_SZ, 4096);
      std::minstd_rand random(static_cast<unsigned>(1 + child));
      for (int round = child * rounds / children; round < (child + 1) * rounds / children;
           ++round) {
        const std::string text = message(round);
        bool async = round % 2 == 1;
#if defined(__SANITIZE_THREAD__)
        async = false;  // see CancelledPrinterReleasesStderr
#elif defined(__arm__)
        // On 32-bit Arm an asynchronous cancel that lands at some instructions of these long
        // lines' path is unwound into a frame that is not on the thread's stack, and the C++
        // runtime ends the process (std::terminate, from the cores: 2 to 4 times in 140 runs of
        // this case under qemu-arm on a loaded machine, never with deferred cancels, never on
        // the other machines). Arm's unwind tables describe a function's body, not each of its
        // instructions. The other cases cancel asynchronously on Arm too.
        async = false;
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
    });
  }
  std::vector<std::string> got(children);
  const std::vector<int> statuses = capture::streamTogether(
      bodies, [&](std::size_t i, const char *data, std::size_t n) { got[i].append(data, n); },
      50);  // a slow reader for each
  const std::string head = "ERROR: ";
  int whole = 0, cut = 0, blank = 0, faults = 0;
  for (int child = 0; child < children; ++child) {
    const int status = statuses[child];
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "child " << child << ": status " << status;
    const std::string &bytes = got[child];
    std::string last;
    for (std::size_t at = 0; at < bytes.size();) {
      std::size_t end = bytes.find('\n', at);
      if (end == std::string::npos) end = bytes.size();
      last = bytes.substr(at, end - at);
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
    EXPECT_EQ(last, "ERROR: end") << "the last line of child " << child;
  }
  EXPECT_EQ(faults, 0);
  EXPECT_GT(cut, 0) << "no cancel cut a line (the setup)";
  RecordProperty("blank_lines", blank);
  std::printf("%d cancels: %d whole lines, %d cut lines, %d blank lines\n", rounds, whole, cut,
              blank);
}

#ifdef __GLIBC__
// A printf hook (conversion %Y, with an int argument) that makes a 10,000-byte line. Its first
// call, the line's pass into the buffer it is formatted in, stops there until the thread
// is cancelled: in pause(2) (a cancellation point), or spinning, switched to asynchronous
// cancellation.
std::atomic<int> hookCalls{0};
bool hookSpins;
volatile bool hookDone;
sem_t inHook;
char hookFormat[] = "%Y";  // not a literal: the compiler's format check does not know %Y

// Where the hook stops. No C++ object lives in this frame or the hook's (see printForever).
__attribute__((noinline)) void stopInHook() {
  if (hookSpins) pthread_setcanceltype(PTHREAD_CANCEL_ASYNCHRONOUS, nullptr);
  sem_post(&inHook);
  while (!hookDone) {
    if (!hookSpins) ::pause();
  }
}

int printHooked(FILE *stream, const printf_info *, const void *const *) {
  if (++hookCalls == 1) stopInHook();
  return std::fputs(hookText.c_str(), stream) < 0 ? -1 : static_cast<int>(hookText.size());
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
#endif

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
// to carry; the next line starts on a line of its own. A line over 64 KiB is streamed where the
// kernel refuses it pages of its own.
TEST(Cancellation, CancelAtAStreamedLinesNewlineLeavesNothingPending) {
  if (!canRefusePages) GTEST_SKIP() << "a sanitizer's runtime owns mmap";
  capture::Result r = capture::run([&] {
    exitAfter(10);
    refusePages = true;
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

}  // namespace
