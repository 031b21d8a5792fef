// The mark a cut line leaves, which makes the next line on its stream begin with the newline the
// cut one lacks: it belongs to its stream and to the file behind the stream's descriptor.
#include "harness.h"

namespace {

using namespace hostile;

const char kNewStreamElsewhere[] = "the new stream is elsewhere (the setup)";

// A signal (no SA_RESTART) cuts a 20,000-byte line on stream A, its first page out. The mark
// that makes the next line start with "\n" belongs to A for as long as A exists: a line on
// another stream B gets no newline, A's next line does; a new stream that fclose and fdopen put
// at A's address, and A reopened by freopen on another file, start with none.
TEST(Interruption, CutMarkBelongsToItsStreamWhileItExists) {
  const std::string cut = messageOf(20000, 'c');
  const struct {
    const char *what;
    std::string (*after)(FILE *a, int aReader);  // prints after the cut; reports what arrived
    const char *expected;
  } cases[] = {
      {"another stream, then the cut one",
       [](FILE *a, int aReader) {
         int bReader;
         FILE *const b = onePagePipeStream(&bReader);
         const std::string onB = printOn(b, bReader, "on B");
         return "B \"" + shown(onB) + "\", then A \"" + shown(printOn(a, aReader, "on A")) + "\"";
       },
       "B \"ERROR: on B\\n\", then A \"\\nERROR: on A\\n\""},
      {"a new stream at the closed one's address",
       [](FILE *a, int) {
         std::fclose(a);
         int cReader;
         FILE *const c = onePagePipeStream(&cReader);
         if (c != a) return std::string(kNewStreamElsewhere);
         return "C \"" + shown(printOn(c, cReader, "on C")) + "\"";
       },
       "C \"ERROR: on C\\n\""},
      {"the cut stream reopened on a file",
       [](FILE *a, int) {
         char path[] = "/tmp/varniqerr-reopened-XXXXXX";
         const int fd = ::mkstemp(path);
         if (fd < 0 || std::freopen(path, "w", a) != a) return std::string("no freopen");
         FILE *const original = stderr;
         stderr = a;
         VARNIQ_errorPrint("reopened");
         stderr = original;
         std::fclose(a);
         const std::string got = smallFile(path);
         ::unlink(path);
         ::close(fd);
         return "file \"" + shown(got) + "\"";
       },
       "file \"ERROR: reopened\\n\""},
  };
  for (const auto &c : cases) {
    capture::Result r = capture::run([&] {
      exitAfter(5);
      catchSignal(SIGALRM);
      int aReader;
      FILE *const a = onePagePipeStream(&aReader);
      FILE *const original = stderr;
      stderr = a;
      {
        Signaller signaller(threadId());
        VARNIQ_errorPrint("%s", cut.c_str());
      }
      stderr = original;
      const std::size_t out = readAvailable(aReader, 0).size();
      if (out == 0 || out >= std::strlen("ERROR: ") + cut.size() + 1) return 5;
      return writeAll(2, c.after(a, aReader) + "\n") ? 0 : 4;
    });
    EXPECT_TRUE(r.exited(0)) << c.what << ": status " << r.status << " (5: no line was cut)";
    if (!kFreedMemoryReused && r.bytes == std::string(kNewStreamElsewhere) + "\n") {
      std::printf("%s: not run, freed memory is held back\n", c.what);
      continue;
    }
    EXPECT_EQ(r.bytes, std::string(c.expected) + "\n") << c.what;
  }
}

// A line cut on a regular file (the host's RLIMIT_FSIZE stops its write part way, SIGXFSZ
// ignored), then the limit lifted: the next line there begins with the newline the cut one lacks,
// but not once the file is shorter than at the cut (truncated, or deleted and made anew, which on
// ext4 brings back the same inode number at once, its birth time too within the clock's tick).
TEST(Interruption, CutMarkHoldsOnlyWhileTheFileKeepsTheCutLine) {
  const struct {
    const char *what;
    void (*after)(const char *path);  // what the host does to the file after the cut
    const char *expected;             // the file's bytes after the next line
  } cases[] = {
      {"the same file", [](const char *) {}, "ERROR: cut\nERROR: next\n"},
      {"the file truncated", [](const char *) { ::ftruncate(2, 0); }, "ERROR: next\n"},
      {"the file deleted and made anew",
       [](const char *path) {
         const int null = ::open("/dev/null", O_WRONLY);
         ::dup2(null, 2);  // the old file's last descriptor goes, and with it its inode
         ::close(null);
         ::unlink(path);
         const int fd = ::open(path, O_CREAT | O_WRONLY | O_APPEND, 0600);
         ::dup2(fd, 2);
         ::close(fd);
       },
       "ERROR: next\n"},
  };
  for (const auto &c : cases) {
    char path[] = "/tmp/varniqerr-cut-XXXXXX";
    const int fd = ::mkstemp(path);
    ASSERT_GE(fd, 0);
    ::close(fd);
    capture::Result r = capture::run([&] {
      const int captured = ::dup(2);
      const int file = ::open(path, O_WRONLY | O_APPEND);  // as a log is
      ::dup2(file, 2);
      ::close(file);
      ::signal(SIGXFSZ, SIG_IGN);
      rlimit limit{}, saved{};
      ::getrlimit(RLIMIT_FSIZE, &saved);
      limit.rlim_cur = std::strlen("ERROR: cut");  // the line stops before its newline
      limit.rlim_max = saved.rlim_max;
      ::setrlimit(RLIMIT_FSIZE, &limit);
      VARNIQ_errorPrint("cut");
      ::setrlimit(RLIMIT_FSIZE, &saved);
      c.after(path);
      VARNIQ_errorPrint("next");
      return writeAll(captured, shown(smallFile(path)) + "\n") ? 0 : 4;
    });
    ::unlink(path);
    EXPECT_TRUE(r.exited(0)) << c.what << ": status " << r.status;
    EXPECT_EQ(r.bytes, shown(c.expected) + "\n") << c.what;
  }
}

}  // namespace
