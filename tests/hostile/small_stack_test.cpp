// SPDX-License-Identifier: MIT
// Long lines from a thread with the smallest stack the platform allows, and lines from a signal
// handler on an alternate signal stack no larger than fprintf needs there.
#include <sys/mman.h>

#include "harness.h"

namespace {

using namespace hostile;

// Long lines stream from a frame that no longer holds the short line's buffer, so a thread
// with the smallest stack the platform allows (a page more on s390x: small_stack.h) can print
// them.
TEST(SmallStack, LongLinesFromAMinimalThreadStack) {
  for (std::size_t size : {9000u, 100000u}) {
    const std::string message(size, 's');
    capture::Result r = capture::run([&] {
      pthread_attr_t attr;
      pthread_attr_init(&attr);
      pthread_attr_setstacksize(&attr, SMALL_STACK);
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

// A line printed by a signal handler on an alternate signal stack (sigaltstack) of the given
// size, in a child whose fd 2 is /dev/null: whether it printed, rather than overflow the stack
// (into 64 KiB of PROT_NONE below it, which a large frame cannot jump).
bool printsOnAlternateStack(std::size_t size, bool library, const std::string &text) {
  static const std::string *line;
  static bool throughLibrary;
  line = &text;
  throughLibrary = library;
  const pid_t child = ::fork();
  if (child == 0) {
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 2);
    constexpr std::size_t kGuard = 65536;
    char *const area = static_cast<char *>(
        ::mmap(nullptr, kGuard + size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    if (area == MAP_FAILED || ::mprotect(area + kGuard, size, PROT_READ | PROT_WRITE) != 0) {
      ::_exit(2);
    }
    stack_t stack{};
    stack.ss_sp = area + kGuard;
    stack.ss_size = size;
    if (::sigaltstack(&stack, nullptr) != 0) ::_exit(3);  // a size it refuses: too small
    struct sigaction action {};
    action.sa_flags = SA_ONSTACK;
    action.sa_handler = [](int) {
      if (throughLibrary) {
        VARNIQ_errorPrint("%s", line->c_str());
      } else {
        std::fprintf(stderr, "ERROR: %s\n", line->c_str());
      }
      ::_exit(0);
    };
    sigaction(SIGUSR1, &action, nullptr);
    ::raise(SIGUSR1);
    ::_exit(4);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A crash handler's lines on an alternate signal stack of 6 KiB or more: the printer prints
// wherever fprintf does, short lines and long ones alike, and on x86-64 on the classic 8 KiB
// SIGSTKSZ too. (Below 6 KiB, on glibc 2.41 and musl, it needs one 512-byte step more than
// fprintf: tests/stack_probe.c measures it.)
TEST(SmallStack, AlternateSignalStackOfSixKiBOrMoreWhereverFprintfPrints) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's frames are larger than a plain build's";
#endif
  const std::string short_ = "a crash handler's line", long_ = messageOf(10000),
                    longest = messageOf(100000);
  for (std::size_t size : {6144u, 7168u, 8192u, 10240u, 13312u, 16384u}) {
    for (const std::string *text : {&short_, &long_, &longest}) {
      const bool fprintfPrints = printsOnAlternateStack(size, false, *text);
      const bool libraryPrints = printsOnAlternateStack(size, true, *text);
      EXPECT_TRUE(libraryPrints || !fprintfPrints) << text->size() << "-byte message on " << size
                                                   << " bytes: fprintf prints, the library not";
#if defined(__x86_64__) && defined(__GLIBC__)
      if (size >= 8192) {
        EXPECT_TRUE(libraryPrints) << text->size() << "-byte message on " << size;
      }
#endif
    }
  }
}

}  // namespace
