// SPDX-License-Identifier: MIT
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

// Cuts a 20,000-byte line on stream (made stderr for the call) with a signal each time the call
// blocks, its first page out; true if the pipe got part of the line, not all.
bool cutOn(FILE *stream, int reader, const std::string &text) {
  FILE *const original = stderr;
  stderr = stream;
  {
    Signaller signaller(threadId());
    VARNIQ_errorPrint("%s", text.c_str());
  }
  stderr = original;
  const std::size_t out = readAvailable(reader, 0).size();
  return out > 0 && out < std::strlen("ERROR: ") + text.size() + 1;
}

// The same for several streams at once: a thread blocks on each, part of its line out, then each
// is signalled each time it blocks, all at the same time. True if every pipe got part of a line.
bool cutAtOnce(FILE *const *streams, const int *readers, int n, const std::string &text) {
  std::vector<Victim> victims(static_cast<std::size_t>(n));
  std::vector<pthread_t> threads(static_cast<std::size_t>(n));
  FILE *const original = stderr;
  for (int i = 0; i < n; ++i) {
    victims[i].text = text.c_str();
    victims[i].async = false;
    victims[i].once = true;
    stderr = streams[i];  // read by thread i as its printer starts
    if (!startBlocked(victims[i], &threads[i])) return false;
  }
  stderr = original;
  {
    std::vector<std::unique_ptr<Signaller>> signallers;
    for (const Victim &victim : victims) signallers.emplace_back(new Signaller(victim.tid));
    for (pthread_t thread : threads) pthread_join(thread, nullptr);
  }
  bool cut = true;
  for (int i = 0; i < n; ++i) {
    const std::size_t out = readAvailable(readers[i], 0).size();
    cut = cut && out > 0 && out < std::strlen("ERROR: ") + text.size() + 1;
  }
  return cut;
}

// After the cuts, a line on each stream, in the order given; what each stream got, one a line.
std::string linesOnEach(FILE *const *streams, const int *readers, int n, bool backwards) {
  std::vector<std::string> got(static_cast<std::size_t>(n));
  for (int k = 0; k < n; ++k) {
    const int i = backwards ? n - 1 - k : k;
    const std::string text = "on " + std::to_string(i + 1);
    got[i] = printOn(streams[i], readers[i], text.c_str());
  }
  std::string report;
  for (int i = 0; i < n; ++i) report += std::to_string(i + 1) + " \"" + shown(got[i]) + "\"\n";
  return report;
}

// What linesOnEach reports when each stream's next line begins with the newline its cut line
// lacks, but for the streams in without (numbered from 1).
std::string newlinesBut(int n, std::vector<int> without) {
  std::string report;
  for (int i = 1; i <= n; ++i) {
    const bool none = std::find(without.begin(), without.end(), i) != without.end();
    report += std::to_string(i) + " \"" + (none ? "" : "\\n") + "ERROR: on " + std::to_string(i) +
              "\\n\"\n";
  }
  return report;
}

// Two and four streams (each an unbuffered stream on a one-page pipe), their lines cut one after
// another by a signal, or all at once from a thread on each; then a line on each, in the order
// the streams were cut and backwards: each begins with the newline its stream's cut line lacks.
// Five cut at once: the library keeps four marks, so exactly one of the five lines lacks it.
TEST(CutMarks, StreamsCutAtOnceEachGetTheirNewline) {
  const std::string text = messageOf(20000, 'c');
  for (int n : {2, 4, 5}) {
    for (bool together : {false, true}) {
      if (n == 5 && !together) continue;  // FifthCutIsNotRememberedAndTheFourKeepTheirs
      for (bool backwards : {false, true}) {
        const std::string how = std::to_string(n) + " streams cut " +
                                (together ? "at once" : "one after another") + ", lines " +
                                (backwards ? "backwards" : "in order");
        capture::Result r = capture::run([&] {
          exitAfter(10);
          catchSignal(SIGALRM);
          FILE *streams[5];
          int readers[5];
          for (int i = 0; i < n; ++i) streams[i] = onePagePipeStream(&readers[i]);
          bool cut = true;
          if (together) {
            cut = cutAtOnce(streams, readers, n, text);
          } else {
            for (int i = 0; i < n; ++i) cut = cutOn(streams[i], readers[i], text) && cut;
          }
          if (!cut) return endNow(5);
          return endNow(writeAll(2, linesOnEach(streams, readers, n, backwards)) ? 0 : 4);
        });
        EXPECT_TRUE(r.exited(0)) << how << ": status " << r.status << " (5: a line not cut)";
        if (n < 5) {
          EXPECT_EQ(r.bytes, newlinesBut(n, {})) << how;
        } else {
          int without = 0;
          for (int i = 1; i <= n; ++i) {
            if (r.bytes == newlinesBut(n, {i})) without = i;
          }
          EXPECT_NE(without, 0) << how << ": not exactly one line without its newline:\n"
                                << r.bytes;
        }
      }
    }
  }
}

// Five streams cut one after another while the four before still hold their marks: the fifth cut
// is not remembered (its stream's next line starts with no newline) and the first four keep
// theirs, in whatever order the next lines come.
TEST(CutMarks, FifthCutIsNotRememberedAndTheFourKeepTheirs) {
  const std::string text = messageOf(20000, 'c');
  for (bool backwards : {false, true}) {
    capture::Result r = capture::run([&] {
      exitAfter(10);
      catchSignal(SIGALRM);
      FILE *streams[5];
      int readers[5];
      for (int i = 0; i < 5; ++i) streams[i] = onePagePipeStream(&readers[i]);
      for (int i = 0; i < 5; ++i) {
        if (!cutOn(streams[i], readers[i], text)) return endNow(5);
      }
      return endNow(writeAll(2, linesOnEach(streams, readers, 5, backwards)) ? 0 : 4);
    });
    EXPECT_TRUE(r.exited(0)) << "status " << r.status << " (5: a line not cut)";
    EXPECT_EQ(r.bytes, newlinesBut(5, {5})) << (backwards ? "lines backwards" : "lines in order");
  }
}

// A cut stream's descriptor gets another file by dup2 (a line there starts with no newline: that
// file never had the cut line), then its own file back: the mark, dropped, stays dropped.
TEST(CutMarks, MarkDroppedByDup2StaysDroppedWhenItsFileComesBack) {
  const std::string text = messageOf(20000, 'c');
  capture::Result r = capture::run([&] {
    exitAfter(10);
    catchSignal(SIGALRM);
    int reader;
    FILE *const a = onePagePipeStream(&reader);
    const int fd = ::fileno(a), own = ::dup(fd);
    if (!cutOn(a, reader, text)) return endNow(5);
    int other[2];
    if (::pipe(other) != 0) return endNow(6);
    ::dup2(other[1], fd);
    const std::string elsewhere = printOn(a, other[0], "elsewhere");
    ::dup2(own, fd);
    const std::string back = printOn(a, reader, "back");
    return endNow(
        writeAll(2, "elsewhere \"" + shown(elsewhere) + "\", back \"" + shown(back) + "\"\n") ? 0
                                                                                              : 4);
  });
  EXPECT_TRUE(r.exited(0)) << "status " << r.status << " (5: the line was not cut)";
  EXPECT_EQ(r.bytes, "elsewhere \"ERROR: elsewhere\\n\", back \"ERROR: back\\n\"\n");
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
