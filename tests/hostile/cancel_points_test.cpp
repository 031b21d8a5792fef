// SPDX-License-Identifier: MIT
// Cancels that act inside a printer's write(2) or its wait for room, made exact by the
// interposed write and poll (interpose.h): the write moves all it was given, or part, or nothing,
// and then waits at a cancellation point, where the thread is cancelled. On glibc before 2.41 a
// cancel that acts inside a write loses its count, so the printer judges by the kind of file
// whether the line was cut; a write that moved bytes and was then cancelled happens only there.
// A write that moved nothing and a wait for room are cancelled so on every glibc. The next line
// on that stream is checked byte for byte: a blank line where the printer cannot know and counts
// the line as cut, none where it can.
#include "harness.h"
#include "interpose.h"

namespace {

using namespace hostile;

// Points fd 2 at a file; returns an fd to close at the end (a pipe's read end, a terminal's
// master, a socket's peer), or -1.
int pipeWithRoom() {
  int fds[2];
  if (::pipe(fds) != 0) std::abort();
  ::fcntl(fds[1], F_SETPIPE_SZ, 1 << 20);
  ::dup2(fds[1], 2);
  ::close(fds[1]);
  return fds[0];
}

int regularFile() {
  char path[] = "/tmp/varniqerr-cancel-XXXXXX";
  const int fd = ::mkstemp(path);
  if (fd < 0) std::abort();
  ::unlink(path);
  ::dup2(fd, 2);
  ::close(fd);
  return -1;
}

int devNull() {
  ::dup2(::open("/dev/null", O_WRONLY), 2);
  return -1;
}

// A pty's slave in raw mode, nobody reading its master (the line never needs to fit: the
// interposed write moves none of it).
int terminal() {
  int slave;
  const int master = rawTerminal(&slave);
  ::dup2(slave, 2);
  ::close(slave);
  return master;
}

int streamSocket() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) std::abort();
  ::dup2(fds[1], 2);
  ::close(fds[1]);
  return fds[0];
}

int fullNonBlockingPipe() { return pointStderrAt(Sink::FullNonBlockingPipe); }

// A thread that arms its plan and prints its text once.
struct Armed {
  interpose_plan *plan;
  const char *text;
};

void *armAndPrint(void *arg) {
  auto *a = static_cast<Armed *>(arg);
  interpose_arm(a->plan);
  VARNIQ_errorPrint("%s", a->text);
  interpose_arm(nullptr);
  return nullptr;
}

// What the case's plan makes the printer's first write do before it waits.
enum class Moves { Nothing, All, WaitsInPoll };

TEST(CancelPoints, CancelInsideAWriteEndsTheLineAsTheFileTells) {
  const struct {
    const char *what;
    int (*sink)();
    std::size_t length;  // of the whole line
    Moves moves;
    bool fstatFails;      // the printer's first fstat (its judgment of the file) fails
    bool blankWhereLost;  // where the count is lost (glibc < 2.41), the next line starts "\n"
  } cases[] = {
      {"a short line blocked on a pipe, nothing out", pipeWithRoom, 100, Moves::Nothing, false,
       false},
      {"a 10,000-byte line blocked on a pipe, nothing out", pipeWithRoom, 10000, Moves::Nothing,
       false, true},
      {"a short line blocked on a terminal, nothing out", terminal, 100, Moves::Nothing, false,
       true},
      {"a short line blocked on a socket, nothing out", streamSocket, 100, Moves::Nothing, false,
       true},
      {"a short line after its whole write to a regular file", regularFile, 100, Moves::All, false,
       false},
      {"a 10,000-byte line after its whole write to a regular file", regularFile, 10000, Moves::All,
       false, false},
      {"a short line after its whole write to /dev/null", devNull, 100, Moves::All, false, false},
      {"a 10,000-byte line after its whole write to /dev/null", devNull, 10000, Moves::All, false,
       false},
      {"a short line waiting in poll on a full non-blocking pipe", fullNonBlockingPipe, 100,
       Moves::WaitsInPoll, false, false},
      {"a 10,000-byte line waiting in poll on a full non-blocking pipe", fullNonBlockingPipe, 10000,
       Moves::WaitsInPoll, false, false},
      {"a short line blocked on a pipe, nothing out, the file unknown (fstat fails)", pipeWithRoom,
       100, Moves::Nothing, true, true},
  };
  const bool countLost = cancelMayLoseCount();
  for (const auto &c : cases) {
    if (c.moves == Moves::All && !countLost) {
      // A write that moved bytes returns its count here; the cancel acts later.
      std::printf("%s: not run, this C library keeps a cancelled write's count\n", c.what);
      continue;
    }
    const std::string text = messageOf(c.length, 'w'), line = "ERROR: " + text + "\n";
    capture::Result r = capture::run([&] {
      exitAfter(10);
      const int captured = ::dup(2);
      const int other = c.sink();
      static char victims[1 << 17], nexts[1 << 10];
      interpose_plan plan, next;
      interpose_plan_init(&plan, 2);
      plan.write[0] = c.moves == Moves::All       ? INTERPOSE_ALL
                      : c.moves == Moves::Nothing ? INTERPOSE_NONE
                                                  : INTERPOSE_REAL;
      plan.wait_after = c.moves == Moves::WaitsInPoll ? -1 : 0;
      plan.wait_in_poll = c.moves == Moves::WaitsInPoll;
      plan.fail_fstat = c.fstatFails ? 1u : 0u;
      plan.error = EIO;
      plan.record = victims;
      plan.record_size = sizeof victims;
      Armed armed{&plan, text.c_str()};
      pthread_t thread;
      if (pthread_create(&thread, nullptr, armAndPrint, &armed) != 0) return endNow(2);
      while (!interpose_waiting(&plan)) ::usleep(100);
      pthread_cancel(thread);
      void *result = nullptr;
      pthread_join(thread, &result);
      if (result != PTHREAD_CANCELED) return endNow(3);
      if (c.moves == Moves::WaitsInPoll) readAvailable(other, 0);  // the filler: room again
      interpose_plan_init(&next, 2);
      next.record = nexts;
      next.record_size = sizeof nexts;
      interpose_arm(&next);
      VARNIQ_errorPrint("next");
      interpose_arm(nullptr);
      ::dup2(captured, 2);
      const std::string report = std::string(victims, plan.recorded) + "|" +
                                 std::string(nexts, next.recorded) + "|" +
                                 std::to_string(plan.fstats);
      return endNow(writeAll(2, report) ? 0 : 4);
    });
    EXPECT_TRUE(r.exited(0)) << c.what << ": status " << r.status
                             << " (2, 3: the thread was not cancelled)";
    // What the cancelled line's writes moved, what the next line's writes moved.
    const std::size_t bar = r.bytes.find('|'), bar2 = r.bytes.find('|', bar + 1);
    ASSERT_NE(bar2, std::string::npos) << c.what << ": " << r.bytes.substr(0, 80);
    const std::string moved = r.bytes.substr(0, bar),
                      after = r.bytes.substr(bar + 1, bar2 - bar - 1);
    EXPECT_EQ(moved, c.moves == Moves::All ? line : "") << c.what;
    const std::string expected =
        std::string(countLost && c.blankWhereLost ? "\n" : "") + "ERROR: next\n";
    EXPECT_EQ(shown(after), shown(expected)) << c.what;
    if (c.fstatFails) {
      EXPECT_GE(std::atoi(r.bytes.c_str() + bar2 + 1), countLost ? 1 : 0)
          << c.what << ": fstat calls (the setup)";
    }
  }
}

// A line over 64 KiB on a pipe whose first write (the head of a streamed line, or the whole
// line at once) goes out whole, then a cancel: on glibc before 2.41 it acts inside that write,
// losing its count; on later ones that write returns and the cancel acts at the next write, which
// moves nothing. Either way the next line starts on a line of its own: after a "\n" where the
// line was cut, and at most one blank line after a whole line whose count was lost.
TEST(CancelPoints, CancelAfterALongLinesFirstWriteLeavesTheNextLineOnItsOwn) {
  const bool countLost = cancelMayLoseCount();
  const std::string text = messageOf(100000, 's'), line = "ERROR: " + text + "\n";
  struct Printing {
    Armed armed;
    std::atomic<bool> done{false};
  };
  capture::Result r = capture::run([&] {
    exitAfter(10);
    const int captured = ::dup(2);
    const int reader = pipeWithRoom();
    interpose_plan plan;
    interpose_plan_init(&plan, 2);
    plan.write[0] = INTERPOSE_ALL;
    plan.write[1] = INTERPOSE_NONE;
    plan.wait_after = countLost ? 0 : 1;
    static Printing printing{{&plan, text.c_str()}};
    auto body = [](void *) -> void * {
      armAndPrint(&printing.armed);
      printing.done = true;
      return nullptr;
    };
    pthread_t thread;
    if (pthread_create(&thread, nullptr, body, nullptr) != 0) return endNow(2);
    while (!interpose_waiting(&plan) && !printing.done) ::usleep(100);
    if (interpose_waiting(&plan)) pthread_cancel(thread);
    pthread_join(thread, nullptr);
    std::string got = readAvailable(reader, 0);
    VARNIQ_errorPrint("next");
    got += readAvailable(reader, 0);
    ::dup2(captured, 2);
    return endNow(writeAll(2, std::to_string(plan.writes) + "|" + got) ? 0 : 4);
  });
  EXPECT_TRUE(r.exited(0)) << "status " << r.status;
  const std::size_t bar = r.bytes.find('|');
  ASSERT_NE(bar, std::string::npos);
  const std::string got = r.bytes.substr(bar + 1), next = "ERROR: next\n";
  std::size_t cut = 0;
  EXPECT_TRUE(nextOnItsOwnLine(got, line, next, &cut) || (countLost && got == line + "\n" + next))
      << r.bytes.substr(0, bar) << " writes; got " << got.size() << " bytes, ending \""
      << shown(ending(got)) << "\"";
}

// A thread with a cancel pending calls a printer on a terminal and on a socket, where a cancel
// inside a write would count the line as cut: the cancel acts before the write, with nothing out,
// and the next line starts with no newline.
TEST(CancelPoints, PendingCancelOnATerminalOrASocketLeavesNoNewline) {
  const struct {
    const char *what;
    int (*sink)();
  } cases[] = {{"a terminal", terminal}, {"a socket", streamSocket}};
  for (const auto &c : cases) {
    for (std::size_t length : {100u, 10000u}) {
      const std::string text = messageOf(length, 'q');
      capture::Result r = capture::run([&] {
        exitAfter(10);
        const int captured = ::dup(2);
        const int other = c.sink();
        static char victims[1 << 15], nexts[1 << 10];
        interpose_plan plan, next;
        interpose_plan_init(&plan, 2);
        plan.record = victims;
        plan.record_size = sizeof victims;
        Armed armed{&plan, text.c_str()};
        pthread_attr_t attr;
        pthread_attr_init(&attr);
        pthread_t thread;
        // The thread starts with its cancel pending: created, cancelled, then let go.
        static sem_t go;
        sem_init(&go, 0, 0);
        auto body = [](void *arg) -> void * {
          int old;
          pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &old);
          while (sem_wait(&go) != 0) {
          }
          pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, &old);
          return armAndPrint(arg);
        };
        if (pthread_create(&thread, &attr, body, &armed) != 0) return endNow(2);
        pthread_cancel(thread);
        sem_post(&go);
        void *result = nullptr;
        pthread_join(thread, &result);
        if (result != PTHREAD_CANCELED) return endNow(3);
        readAvailable(other, 0);
        interpose_plan_init(&next, 2);
        next.record = nexts;
        next.record_size = sizeof nexts;
        interpose_arm(&next);
        VARNIQ_errorPrint("next");
        interpose_arm(nullptr);
        ::dup2(captured, 2);
        return endNow(writeAll(2, std::string(victims, plan.recorded) + "|" +
                                      std::string(nexts, next.recorded))
                          ? 0
                          : 4);
      });
      EXPECT_TRUE(r.exited(0)) << c.what << ", " << length << ": status " << r.status
                               << " (3: the thread was not cancelled)";
      EXPECT_EQ(shown(r.bytes), shown("|ERROR: next\n")) << c.what << ", " << length;
    }
  }
}

}  // namespace
