// Long lines from a thread with the smallest stack the platform allows.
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

}  // namespace
