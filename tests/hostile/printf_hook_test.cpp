// SPDX-License-Identifier: MIT
// The host's code inside a line: printf hooks (glibc's register_printf_specifier) that fork,
// start threads that print or cancel the caller, lock a mutex whose holder prints, or print a
// remembered format's short or refused line.
#include "harness.h"

namespace {

using namespace hostile;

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
          leave_child(0);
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
#if defined(__powerpc64__)
  // qemu-ppc64le does not unwind a cancel out of a write(2) the main thread blocks in: a plain
  // C++ program whose main thread another cancels there never reaches its catch (probed); the
  // previous release's cleanup record, set with sigsetjmp, jumped past the signal frame.
  GTEST_SKIP() << "qemu-ppc64le cannot unwind a cancel of the main thread out of a write";
#endif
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
