// SPDX-License-Identifier: MIT
// A printer waits only where fprintf(stderr, ...) waits: for stderr's lock, never for a buffer
// another line holds. More lines under way than the library has buffers (64), a host that holds
// stderr's lock while lines queue behind it, printf hooks that hold their lines, a record reader
// that stalls, and a fork from a signal handler inside a printer: every line is one write(2),
// and none waits on another.
#include "harness.h"

namespace {

using namespace hostile;

// More lines than the library has buffers.
constexpr int kManyLines = 70;

// fd 2 a SOCK_SEQPACKET socket whose records a thread collects until the test's writers are
// done, so that no writer blocks for want of a reader.
class RecordSink {
 public:
  RecordSink() {
    int fds[2];
    seqpacketPair(fds);
    saved_ = ::dup(2);
    ::dup2(fds[1], 2);
    ::close(fds[1]);
    reader_ = fds[0];
    thread_ = std::thread([this] { got_ = records(reader_, true); });
  }
  // The records, once every writer is done: fd 2 goes back, so the socket's last writer goes.
  std::vector<std::string> finish() {
    ::dup2(saved_, 2);
    ::close(saved_);
    thread_.join();
    ::close(reader_);
    return got_;
  }

 private:
  int saved_, reader_;
  std::thread thread_;
  std::vector<std::string> got_;
};

// How many of got are whole lines "ERROR: " + text of one of the texts, and the first that is
// not one, for a report.
std::pair<std::size_t, std::string> wholeLines(const std::vector<std::string> &got,
                                               const std::vector<std::string> &texts) {
  std::size_t whole = 0;
  std::string other;
  for (const std::string &record : got) {
    bool found = false;
    for (const std::string &text : texts) found = found || record == "ERROR: " + text + "\n";
    if (found) {
      ++whole;
    } else if (other.empty()) {
      other = std::to_string(record.size()) + " bytes: " + shown(record.substr(0, 60));
    }
  }
  return {whole, other};
}

// The host holds stderr's lock (flockfile, POSIX's way to keep its lines together) while other
// threads' lines, formatted, queue for it: 8 of them, and more than the library has buffers. Its
// own lines, long and short, go out at once, as fprintf's do; then the queued ones, each one
// write. A printer that waited for a buffer a queued line holds would hang here.
TEST(Waits, HostHoldingStderrNeverWaitsForTheLinesQueuedBehindIt) {
  for (int queued : {8, kManyLines}) {
    const std::string mine = messageOf(10000, 'h'), theirs = messageOf(10000, 'q');
    capture::Result r = capture::run([&] {
      exitAfter(10);
      const int captured = ::dup(2);
      RecordSink sink;
      std::atomic<int> started{0};
      std::vector<std::thread> threads;
      ::flockfile(stderr);
      for (int i = 0; i < queued; ++i) {
        threads.emplace_back([&] {
          ++started;
          VARNIQ_errorPrint("%s", theirs.c_str());
        });
      }
      while (started < queued) ::usleep(1000);
      ::usleep(100 * 1000);  // time for them to format and reach the lock
      VARNIQ_errorPrint("%s", mine.c_str());
      VARNIQ_errorPrint("short");
      ::funlockfile(stderr);
      for (std::thread &t : threads) t.join();
      const std::vector<std::string> got = sink.finish();
      const auto whole = wholeLines(got, {mine, "short", theirs});
      const bool first = got.size() >= 2 && got[0] == "ERROR: " + mine + "\n";
      return writeAll(captured, std::to_string(whole.first) + " of " + std::to_string(got.size()) +
                                    " whole" + (first ? ", the host's first" : "") + " " +
                                    whole.second + "\n")
                 ? 0
                 : 4;
    });
    const std::string all = std::to_string(queued + 2);
    EXPECT_TRUE(r.exited(0)) << queued << " queued: status " << r.status;
    EXPECT_EQ(r.bytes, all + " of " + all + " whole, the host's first \n") << queued << " queued";
  }
}

#ifdef __GLIBC__
// A printf hook (conversion %W, an int argument) that holds its line until the case lets it go:
// at its first call in a thread it waits at a barrier (all held lines under way at once), then
// until `go`, then makes hookText. The lines it holds are in the middle of their formatting.
pthread_barrier_t holdersIn;
std::atomic<bool> holding{false}, go{false};
char holdFormat[] = "%W";

int holdLine(FILE *stream, const printf_info *, const void *const *) {
  static thread_local bool held = false;  // a line formatted twice is held once
  if (!holding)
    return std::fputs(hookText.c_str(), stream) < 0 ? -1 : static_cast<int>(hookText.size());
  if (!held) {
    held = true;
    pthread_barrier_wait(&holdersIn);
  }
  while (!go) ::usleep(1000);
  return std::fputs(hookText.c_str(), stream) < 0 ? -1 : static_cast<int>(hookText.size());
}

// Lines whose printf hooks hold them in the middle of their formatting, 8 and more than the
// library has buffers, all under way at once (a barrier in the hook), while the host prints a
// 10,000-byte line and a short one: they go out at once, each one write, with no fallback where
// buffers are left (the kernel then refuses pages, so a line that got no buffer would be
// streamed in pieces). This is also the lock-order case: a hook that waits for something (a
// mutex) whose holder prints. Then the held lines go out, each one write too.
TEST(Waits, LinesHeldInTheirHooksStallNoOtherLine) {
  for (int held : {8, kManyLines}) {
    const std::string mine = messageOf(10000, 'h');
    capture::Result r = capture::run([&] {
      exitAfter(10);
      if (register_printf_specifier('W', holdLine, hookArguments) != 0) return 2;
      const int captured = ::dup(2);
      RecordSink sink;
      pthread_barrier_init(&holdersIn, nullptr, static_cast<unsigned>(held) + 1);
      VARNIQ_errorPrint(holdFormat, 0);  // once unheld: its format is known, as a host's would be
      holding = true;
      std::vector<std::thread> threads;
      for (int i = 0; i < held; ++i) threads.emplace_back([] { VARNIQ_errorPrint(holdFormat, 0); });
      pthread_barrier_wait(&holdersIn);
      // Past the library's buffers, the line takes pages of its own: refused, it would stream.
      refusePages = held < kManyLines;
      VARNIQ_errorPrint("%s", mine.c_str());
      VARNIQ_errorPrint("short");
      refusePages = false;
      const bool stillHeld = !go;
      go = true;
      for (std::thread &t : threads) t.join();
      const std::vector<std::string> got = sink.finish();
      const auto whole = wholeLines(got, {mine, "short", hookText});
      const bool first = got.size() >= 3 && got[1] == "ERROR: " + mine + "\n";
      return writeAll(captured, std::to_string(whole.first) + " of " + std::to_string(got.size()) +
                                    " whole" + (first && stillHeld ? ", the host's first" : "") +
                                    " " + whole.second + "\n")
                 ? 0
                 : 4;
    });
    const std::string all = std::to_string(held + 3);
    EXPECT_TRUE(r.exited(0)) << held << " held: status " << r.status;
    EXPECT_EQ(r.bytes, all + " of " + all + " whole, the host's first \n") << held << " held";
  }
}
#endif

// Threads print lines of 5 to 64 KiB (lengths from a fixed seed) to a SOCK_SEQPACKET fd 2 whose
// reader stalls now and then: every record is one whole line, and none is lost (a line that
// waited for a wake-up nobody sends would hang the case). 12 threads and more than the library
// has buffers; then the same in a child forked while the threads print.
TEST(Waits, LinesOfManyThreadsToAStallingRecordReader) {
  constexpr int kLines = 20;
  for (int threads : {12, kManyLines}) {
    for (bool inChild : {false, true}) {
      // qemu-user asserts (cpu == current_cpu) when a child forked while threads ran starts its
      // own, with no library involved: that case is for a real machine.
      if (inChild && std::getenv("VARNIQERR_EMULATED") != nullptr) continue;
#if defined(__SANITIZE_THREAD__)
      // Nor under ThreadSanitizer, whose runtime does not go on in such a child (exit 66).
      if (inChild) continue;
#endif
      std::vector<std::string> texts;
      std::mt19937 random(threads);
      for (int i = 0; i < 16; ++i) {
        texts.push_back(messageOf(5 * 1024 + random() % (59 * 1024), static_cast<char>('a' + i)));
      }
      // count threads of kLines lines each; each counts itself in printing after its first
      // line, and goes on until `until` is set, if given.
      auto printAll = [&](int count, std::atomic<int> *printing = nullptr,
                          const std::atomic<bool> *until = nullptr) {
        std::vector<std::thread> printers;
        for (int t = 0; t < count; ++t) {
          printers.emplace_back([&, t, printing, until] {
            for (int i = 0; i < kLines || (until != nullptr && !*until); ++i) {
              VARNIQ_errorPrint("%s",
                                texts[static_cast<std::size_t>(t + i) % texts.size()].c_str());
              if (i == 0 && printing != nullptr) ++*printing;
            }
          });
        }
        return printers;
      };
      auto check = [&](int captured, int count) {
        int fds[2];
        seqpacketPair(fds);
        const int saved = ::dup(2);
        ::dup2(fds[1], 2);
        ::close(fds[1]);
        std::vector<std::thread> printers = printAll(count);
        std::vector<std::string> got;
        std::string record(70000, '\0');
        for (;;) {
          if (got.size() % 50 == 49) ::usleep(2000);  // the reader stalls
          const ssize_t n = ::recv(fds[0], &record[0], record.size(), 0);
          if (n <= 0) break;
          got.emplace_back(record, 0, static_cast<std::size_t>(n));
          if (got.size() == static_cast<std::size_t>(count * kLines)) break;
        }
        for (std::thread &p : printers) p.join();
        ::dup2(saved, 2);
        ::close(saved);
        ::close(fds[0]);
        const auto whole = wholeLines(got, texts);
        return writeAll(captured, std::to_string(whole.first) + " of " +
                                      std::to_string(count * kLines) + " whole " + whole.second +
                                      "\n");
      };
      capture::Result r = capture::run([&] {
        exitAfter(25);
        const int captured = ::dup(2);
        if (!inChild) return check(captured, threads) ? 0 : 4;
        // Four threads print to the parent's fd 2, the fork comes while all four are inside
        // their loop of lines, none starting or ending: a thread's start or end allocates, and a
        // sanitizer's allocator (GCC 12's AddressSanitizer) does not give a child the locks
        // another thread held at the fork.
        std::atomic<int> printing{0};
        std::atomic<bool> forked{false};
        std::vector<std::thread> background = printAll(4, &printing, &forked);
        while (printing < 4) ::usleep(100);
        const pid_t child = ::fork();
        if (child == 0) {
          endIfHung(15);  // 70 threads' lines take 1.5 s under a sanitizer on a loaded machine
          ::_exit(check(captured, threads) ? 0 : 4);
        }
        forked = true;
        for (std::thread &b : background) b.join();
        int status = 0;
        ::waitpid(child, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : 5;
      });
      const std::string all = std::to_string(threads * kLines);
      const std::string what =
          std::to_string(threads) + " threads" + (inChild ? " in a child" : "");
      EXPECT_TRUE(r.exited(0)) << what << ": status " << r.status;
      // The forked case's parent threads print to the capture pipe too: only the child's report
      // is compared, found after them.
      const std::string report = all + " of " + all + " whole \n";
      EXPECT_TRUE(r.bytes.size() >= report.size() &&
                  r.bytes.compare(r.bytes.size() - report.size(), report.size(), report) == 0)
          << what << ": " << ending(r.bytes);
    }
  }
}

// A signal whose handler, installed with SA_RESTART, forks while its thread is inside a
// printer, in either of the two places a printer can be stopped: waiting for stderr's lock (the
// host holds it, 8 other threads' formatted lines of the same format queued there first), or
// blocked in its line's write on a full pipe (its buffer and the lock held).
// The child, a copy of that thread alone, goes on as fprintf's would: from the lock's wait, its
// line comes out (glibc gives a fork's child free stdio locks) and the child exits; from the
// write, it prints a long and a short line to a fd 2 of its own from the handler and exits.
enum class Stopped { AtTheLock, InTheWrite };
Stopped stoppedWhere;
std::atomic<bool> inForkedChild{false};
std::atomic<int> forkedChildStatus{-1};
std::string forkedChildLines;
const std::string forkedText = messageOf(10000, 'c');

void forkInHandler(int) {
  int fds[2];
  if (::pipe(fds) != 0) return;
  ::fcntl(fds[0], F_SETPIPE_SZ, 1 << 20);
  const pid_t child = ::fork();
  if (child == 0) {
    endIfHung();
    inForkedChild = true;
    if (stoppedWhere == Stopped::AtTheLock) return;  // back into the printer's wait
    ::dup2(fds[1], 2);
    VARNIQ_errorPrint("%s", forkedText.c_str());
    VARNIQ_errorPrint("child");
    ::_exit(0);
  }
  ::close(fds[1]);
  int status = 0;
  ::waitpid(child, &status, 0);
  static char buffer[16384];
  ssize_t n;
  while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0) {
    forkedChildLines.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  forkedChildStatus = status;
}

void *printThenEndAChild(void *arg) {
  printAndTellTid(arg);
  if (inForkedChild) ::_exit(0);
  return nullptr;
}

TEST(Waits, ForkFromARestartingHandlerInsideAPrinter) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer's runtime hangs in a fork from a signal handler";
#endif
  for (Stopped where : {Stopped::AtTheLock, Stopped::InTheWrite}) {
    const char *const what = where == Stopped::AtTheLock ? "at the lock" : "in the write";
    const std::string text = messageOf(10000);
    capture::Result r = capture::run([&] {
      exitAfter(10);
      ::signal(SIGPIPE, SIG_IGN);
      stoppedWhere = where;
      const int captured = ::dup(2);
      struct sigaction action {};
      action.sa_handler = forkInHandler;
      action.sa_flags = SA_RESTART;
      sigaction(SIGUSR1, &action, nullptr);
      int fds[2];
      std::vector<std::thread> queued;
      if (where == Stopped::AtTheLock) {
        seqpacketPair(fds);
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 2);
        VARNIQ_errorPrint("%s", text.c_str());  // the format known, as a host's would be
        ::dup2(fds[1], 2);
        ::flockfile(stderr);
        for (int i = 0; i < 8; ++i)
          queued.emplace_back([&] { VARNIQ_errorPrint("%s", text.c_str()); });
        ::usleep(100 * 1000);  // time for them to format and reach the lock
      } else if (::pipe(fds) != 0) {
        return 2;
      }
      ::dup2(fds[1], 2);
      if (where == Stopped::InTheWrite) fillPipe(2);
      Victim victim{text.c_str(), false, true};
      pthread_t thread;
      if (pthread_create(&thread, nullptr, printThenEndAChild, &victim) != 0) return 2;
      while (victim.tid == 0) ::usleep(1000);
      // Asleep: on the lock's futex, or in the write.
      for (int i = 0; i < 3000 && threadState(::getpid(), victim.tid) != 'S'; ++i) ::usleep(1000);
      ::usleep(20 * 1000);
      ::syscall(SYS_tgkill, ::getpid(), victim.tid.load(), SIGUSR1);
      while (forkedChildStatus == -1) ::usleep(1000);
      const int status = forkedChildStatus;
      bool childOk = WIFEXITED(status) && WEXITSTATUS(status) == 0;
      if (where == Stopped::AtTheLock) {
        ::funlockfile(stderr);
        pthread_join(thread, nullptr);
        for (std::thread &q : queued) q.join();
        // The child's copy of the line, then the parent's and the 8 queued: each the whole line.
        const std::vector<std::string> got = records(fds[0], false);
        childOk = childOk && got.size() == 10;
        for (const std::string &record : got)
          childOk = childOk && record == "ERROR: " + text + "\n";
      } else {
        childOk = childOk && forkedChildLines == "ERROR: " + forkedText + "\nERROR: child\n";
        ::close(fds[0]);  // the parent's write ends (EPIPE)
        pthread_join(thread, nullptr);
      }
      return writeAll(captured, childOk ? "child done\n" : "child: other\n") ? 0 : 4;
    });
    EXPECT_TRUE(r.exited(0)) << what << ": status " << r.status;
    EXPECT_EQ(r.bytes, "child done\n") << what;
  }
}

}  // namespace
