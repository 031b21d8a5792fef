// SPDX-License-Identifier: MIT
// A printf hook that leaves its line by siglongjmp (a host's timeout) or by a C++ throw (a C++
// host's error), again and again: nothing of the printer stays behind. Its buffers come back
// (other threads' long lines are one write even where the kernel refuses pages), stderr's lock
// is free, the thread's cancel type is its own again, and no cleanup record is left pointing into
// a dead frame (a later cancel of the thread would run it).
#include <dirent.h>
#include <setjmp.h>

#include <stdexcept>

#include "harness.h"

namespace {

using namespace hostile;

#ifdef __GLIBC__
enum class Way { Jump, Throw };
Way escapeWay;
int escapeAtCall =
    1;  // the hook's call, in its thread, that leaves the line; the others print nothing
thread_local int escapeCalls;
thread_local sigjmp_buf escapeTo;
char escapeFormat[] = "%K%s";  // the hook, then a string of the caller's

int escapeHook(FILE *, const printf_info *, const void *const *) {
  if (++escapeCalls != escapeAtCall) return 0;
  escapeCalls = 0;
  if (escapeWay == Way::Jump) siglongjmp(escapeTo, 1);
  throw std::runtime_error("the host's error");
}

// Prints through the hook, which leaves the line at once.
__attribute__((noinline)) void printAndEscape(const char *text) {
  if (escapeWay == Way::Jump) {
    if (sigsetjmp(escapeTo, 0) == 0) VARNIQ_errorPrint(escapeFormat, 0, text);
  } else {
    try {
      VARNIQ_errorPrint(escapeFormat, 0, text);
    } catch (const std::runtime_error &) {
    }
  }
}

// Many escapes, more than the library has buffers, from a thread that cancels asynchronously;
// then its cancel type, one line of its own, and a compute loop that only a cancel ends.
struct Escaper {
  std::atomic<int> cancelType{-1};
  std::atomic<bool> looping{false};
};

const std::string escapedText = messageOf(10000, 'e'), ownText = messageOf(10000, 'o');

// No C++ object lives in this frame, where an asynchronous cancel ends the loop (see printForever,
// cancellation_test.cpp), and the escapes happen in a frame of their own.
void *escapeThenLoop(void *arg) {
  auto *e = static_cast<Escaper *>(arg);
  pthread_setcanceltype(PTHREAD_CANCEL_ASYNCHRONOUS, nullptr);
  // Once whole first, so that a printer that remembers a long line's format meets the hook
  // where it registers cleanups for the line.
  escapeAtCall = 0;
  VARNIQ_errorPrint(escapeFormat, 0, escapedText.c_str());
  escapeAtCall = 1;
  escapeCalls = 0;
  for (int i = 0; i < 200; ++i) printAndEscape(escapedText.c_str());
  int type = -1;
  pthread_setcanceltype(PTHREAD_CANCEL_ASYNCHRONOUS, &type);
  e->cancelType = type;
  VARNIQ_errorPrint("%s", ownText.c_str());
#if defined(__SANITIZE_THREAD__)
  // An asynchronous cancel ends a ThreadSanitizer build in the C++ runtime (see
  // CancelledPrinterReleasesStderr, cancellation_test.cpp): here the loop is ended deferred.
  pthread_setcanceltype(PTHREAD_CANCEL_DEFERRED, nullptr);
  e->looping = true;
  for (;;) pthread_testcancel();
#else
  e->looping = true;
  for (volatile unsigned spin = 0;; spin = spin + 1) {
  }
#endif
  return nullptr;
}

TEST(Escape, AJumpOrThrowOutOfAHookLeavesNothingBehind) {
  for (Way way : {Way::Jump, Way::Throw}) {
#ifdef __arm__
    // On 32-bit Arm a C++ exception cannot leave a printf hook through glibc's printf, whose
    // frames its unwinder cannot pass: snprintf alone ends the process there (probed).
    if (way == Way::Throw) continue;
#endif
    const char *const what = way == Way::Jump ? "siglongjmp" : "throw";
    const std::string mine = messageOf(10000, 'm');
    capture::Result r = capture::run([&] {
      exitAfter(10);
      escapeWay = way;
      if (register_printf_specifier('K', escapeHook, hookArguments) != 0) return 2;
      const int captured = ::dup(2);
      int fds[2];
      seqpacketPair(fds);
      ::dup2(fds[1], 2);
      Escaper escaper;
      pthread_t thread;
      if (pthread_create(&thread, nullptr, escapeThenLoop, &escaper) != 0) return 2;
      while (!escaper.looping) ::usleep(1000);
      const bool unlocked = ::ftrylockfile(stderr) == 0;
      if (unlocked) ::funlockfile(stderr);
      // A buffer must be had: where none were, the line could only be streamed.
      refusePages = true;
      VARNIQ_errorPrint("%s", mine.c_str());
      refusePages = false;
      pthread_cancel(thread);  // asynchronous again: the loop ends; a stale record would crash
      void *result = nullptr;
      pthread_join(thread, &result);
      const std::vector<std::string> got = records(fds[0], false);
      const std::string report =
          std::string(unlocked ? "unlocked" : "locked") + ", type " +
          (escaper.cancelType == PTHREAD_CANCEL_ASYNCHRONOUS ? "asynchronous" : "deferred") + ", " +
          (result == PTHREAD_CANCELED ? "cancelled" : "not cancelled") + ", writes" + sizesOf(got) +
          (joined(got) ==
                   "ERROR: " + escapedText + "\nERROR: " + ownText + "\nERROR: " + mine + "\n"
               ? ", whole"
               : ", other bytes") +
          "\n";
      return writeAll(captured, report) ? 0 : 4;
    });
    EXPECT_TRUE(r.exited(0)) << what << ": status " << r.status;
    EXPECT_EQ(r.bytes, "unlocked, type asynchronous, cancelled, writes 10000 10000 10000, whole\n")
        << what;
  }
}

// A line streamed (over 64 KiB, the kernel refusing it pages) runs its hook under stderr's lock,
// as fprintf does (the hook leaves at its second call, the streamed pass, the first being the
// pass that measured the line): a longjmp out of the hook releases the lock (the C library's
// longjmp runs the printer's cleanup record, as it does stdio's own), and the thread's next line
// comes out whole.
TEST(Escape, AJumpOutOfAStreamedLinesHookReleasesTheLock) {
  if (!canRefusePages) GTEST_SKIP() << "a sanitizer's runtime owns mmap";
  capture::Result r = capture::run([&] {
    exitAfter(10);
    escapeWay = Way::Jump;
    escapeAtCall = 2;
    if (register_printf_specifier('K', escapeHook, hookArguments) != 0) return 2;
    const int captured = ::dup(2);
    static const std::string text = messageOf(70000, 's');
    std::thread printer([] {
      refusePages = true;
      printAndEscape(text.c_str());
      refusePages = false;
      VARNIQ_errorPrint("after");
    });
    printer.join();
    const bool unlocked = ::ftrylockfile(stderr) == 0;  // from another thread than the printer's
    if (unlocked) ::funlockfile(stderr);
    return writeAll(captured, unlocked ? "unlocked\n" : "locked\n") ? 0 : 4;
  });
  EXPECT_TRUE(r.exited(0)) << "status " << r.status;
  // The head went out before the hook left: the next line ends it.
  EXPECT_EQ(r.bytes, "ERROR: \nERROR: after\nunlocked\n");
}

// The descriptors open in this process.
int openDescriptors() {
  int count = 0;
  if (DIR *fds = ::opendir("/proc/self/fd")) {
    while (const dirent *entry = ::readdir(fds)) count += entry->d_name[0] != '.';
    ::closedir(fds);
  }
  return count;
}

// A thread whose cancel is pending when it prints: the cancel acts at the printer's first
// cancellation point.
void *printCancelled(void *) {
  pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
  pthread_cancel(pthread_self());
  pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, nullptr);
  VARNIQ_errorPrint("cancelled");
  return nullptr;
}

// Every slot left by a call a jump ended; the kernel will not read a word for the library (a
// container's seccomp filter), so a line that finds no slot free judges the gone calls through
// pipes. Lines whose cancel is pending are cancelled on the way, and leave no descriptor behind.
TEST(Escape, CancelsWhileGoneCallsAreJudgedLeaveNoDescriptor) {
  capture::Result r = capture::run([&] {
    exitAfter(10);
    escapeWay = Way::Jump;
    escapeAtCall = 1;
    if (register_printf_specifier('K', escapeHook, hookArguments) != 0) return 2;
    const int captured = ::dup(2);
    pointStderrAt(Sink::DevNull);
    for (int i = 0; i < 100; ++i) printAndEscape("left");
    refuseVmRead = true;
    const int before = openDescriptors();
    int cancelled = 0;
    for (int i = 0; i < 20; ++i) {
      pthread_t thread;
      if (pthread_create(&thread, nullptr, printCancelled, nullptr) != 0) return 2;
      void *result = nullptr;
      pthread_join(thread, &result);
      cancelled += result == PTHREAD_CANCELED;
    }
    const int after = openDescriptors();
    refuseVmRead = false;
    const std::string report = std::to_string(cancelled) + " cancelled, " +
                               std::to_string(after - before) + " descriptors more\n";
    return writeAll(captured, report) ? 0 : 4;
  });
  EXPECT_TRUE(r.exited(0)) << "status " << r.status;
  EXPECT_EQ(r.bytes, "20 cancelled, 0 descriptors more\n");
}
#endif

}  // namespace
