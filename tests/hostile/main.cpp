// SPDX-License-Identifier: MIT
// The hostile tests' main program: the sanitizer settings every case shares, each case's bound
// in seconds, then GoogleTest.
#include <gtest/gtest.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "capture.h"

#if defined(__SANITIZE_THREAD__)
// HostStream.StderrReassignedWhileThreadsPrint and StderrFlippedBetweenTwoStreamsWhileThreadsPrint
// (host_stream_test.cpp), Fork.HeldLineArrivesWholeAfterTheParentPrintsOnAnotherStream
// (fork_test.cpp) and CutMarks.StreamsCutAtOnceEachGetTheirNewline (cut_mark_test.cpp) race
// their stderr assignments against the printers' reads on purpose, as such a host does;
// ThreadSanitizer is told to let that race, and only that one, pass.
extern "C" const char *__tsan_default_suppressions() {
  return "race:HostStream_StderrReassignedWhileThreadsPrint_Test\n"
         "race:HostStream_StderrFlippedBetweenTwoStreamsWhileThreadsPrint_Test\n"
         "race:Fork_HeldLineArrivesWholeAfterTheParentPrintsOnAnotherStream_Test\n"
         "race:CutMarks_StreamsCutAtOnceEachGetTheirNewline_Test\n";
}
#endif

// The sanitizers' printf interceptors warn once, on fd 2, about a conversion they do not know
// (the hooks' %Y, %V and %H), which would land among the bytes a case compares; the library's own
// checks stay on. Read only by a sanitizer's runtime: inert in a plain build.
extern "C" const char *__asan_default_options() { return "check_printf=0"; }
extern "C" const char *__tsan_default_options() { return "check_printf=0"; }

namespace {

// Each case (a TEST) has this many seconds, times VARNIQERR_TIME_SCALE (CMake sets it for runs
// under an emulator or a sanitizer), before the watchdog names it as hung and ends it: the
// slowest case takes about 1 s here and 10 s under qemu-user, so a loaded machine has plenty. A
// timer that is not a thread (a case may need a process with one thread) and whose signal no case
// uses; a forked child keeps neither the timer nor, once it execs or installs its own, the handler.
constexpr unsigned kCaseSeconds = 30;
const int kWatchdogSignal = SIGUSR2;
char hungMessage[512];
std::size_t hungLength;
timer_t caseTimer;

unsigned fromEnvironment(const char *name, unsigned otherwise) {
  const char *const value = std::getenv(name);
  const long parsed = value != nullptr ? std::atol(value) : 0;
  return parsed > 0 ? static_cast<unsigned>(parsed) : otherwise;
}

// Says which case hung, ends the children it left (this process leads their group), and exits.
void endTheHungCase(int) {
  if (::write(1, hungMessage, hungLength) < 0) {
  }
  if (::getpgrp() == ::getpid()) {
    ::signal(SIGTERM, SIG_IGN);
    ::kill(0, SIGTERM);
  }
  ::_exit(124);
}

class CaseBound : public testing::EmptyTestEventListener {
 public:
  explicit CaseBound(unsigned seconds) : seconds_(seconds) {}

  void OnTestStart(const testing::TestInfo &test) override {
    const int n =
        std::snprintf(hungMessage, sizeof hungMessage,
                      "\n[  HUNG    ] %s.%s still running after %u s: a hang, ended here\n",
                      test.test_suite_name(), test.name(), seconds_);
    hungLength = n < 0 ? 0 : std::min(static_cast<std::size_t>(n), sizeof hungMessage - 1);
    const itimerspec once{{0, 0}, {static_cast<time_t>(seconds_), 0}};
    timer_settime(caseTimer, 0, &once, nullptr);
  }

  void OnTestEnd(const testing::TestInfo &) override {
    const itimerspec off{};
    timer_settime(caseTimer, 0, &off, nullptr);
  }

 private:
  const unsigned seconds_;
};

// Watchdog.HangsOnPurpose, registered only when VARNIQERR_HANG_ON_PURPOSE is set (the CTest test
// hostile.watchdog_names_a_hung_case): a printer blocked for ever on a full pipe in a child
// without a timer of its own, its parent waiting for its bytes; the watchdog must name it.
class HangsOnPurpose : public testing::Test {
 public:
  void TestBody() override {
    capture::run([] {
      int fds[2];
      if (::pipe(fds) != 0) return 2;
      ::dup2(fds[1], 2);
      static const char chunk[4096] = {};
      ::fcntl(2, F_SETFL, O_NONBLOCK);
      while (::write(2, chunk, sizeof chunk) > 0) {
      }
      ::fcntl(2, F_SETFL, 0);
      std::fputs("a line no one reads\n", stderr);
      return 0;
    });
  }
};

}  // namespace

int main(int argc, char **argv) {
  testing::InitGoogleTest(&argc, argv);
  const unsigned seconds = fromEnvironment("VARNIQERR_CASE_SECONDS", kCaseSeconds) *
                           fromEnvironment("VARNIQERR_TIME_SCALE", 1);
  // The cases' children (and theirs) join this process's group, so that the watchdog can end
  // them too; a shell's job or a CTest run is no group that anything else shares.
  if (::getpgrp() != ::getpid()) ::setpgid(0, 0);
  struct sigaction action {};
  action.sa_handler = endTheHungCase;
  sigemptyset(&action.sa_mask);
  ::sigaction(kWatchdogSignal, &action, nullptr);
  sigevent event{};
  event.sigev_notify = SIGEV_SIGNAL;
  event.sigev_signo = kWatchdogSignal;
  if (timer_create(CLOCK_MONOTONIC, &event, &caseTimer) != 0) return 125;
  testing::UnitTest::GetInstance()->listeners().Append(new CaseBound(seconds));
  if (std::getenv("VARNIQERR_HANG_ON_PURPOSE") != nullptr) {
    testing::RegisterTest("Watchdog", "HangsOnPurpose", nullptr, nullptr, __FILE__, __LINE__,
                          []() -> testing::Test * { return new HangsOnPurpose; });
  }
  return RUN_ALL_TESTS();
}
