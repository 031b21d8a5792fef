// The hostile tests' main program: the sanitizer settings every case shares, then GoogleTest.
#include <gtest/gtest.h>

#if defined(__SANITIZE_THREAD__)
// HostStream.StderrReassignedWhileThreadsPrint and StderrFlippedBetweenTwoStreamsWhileThreadsPrint
// (host_stream_test.cpp) and Fork.HeldLineArrivesWholeAfterTheParentPrintsOnAnotherStream
// (fork_test.cpp) race their stderr assignments against the printers' reads on purpose, as such
// a host does; ThreadSanitizer is told to let that race, and only that one, pass.
extern "C" const char *__tsan_default_suppressions() {
  return "race:HostStream_StderrReassignedWhileThreadsPrint_Test\n"
         "race:HostStream_StderrFlippedBetweenTwoStreamsWhileThreadsPrint_Test\n"
         "race:Fork_HeldLineArrivesWholeAfterTheParentPrintsOnAnotherStream_Test\n";
}
#endif

// The sanitizers' printf interceptors warn once, on fd 2, about a conversion they do not know
// (the hooks' %Y, %V and %H), which would land among the bytes a case compares; the library's own
// checks stay on. Read only by a sanitizer's runtime: inert in a plain build.
extern "C" const char *__asan_default_options() { return "check_printf=0"; }
extern "C" const char *__tsan_default_options() { return "check_printf=0"; }

int main(int argc, char **argv) {
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
