// SPDX-License-Identifier: MIT
// Byte-exact tests of the name store and the two printers, on the real fd 2.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <varniq/library_error.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "capture.h"

namespace {

using capture::output;

// Sets the name, then prints one error with the message "m".
std::string errorAfterName(const char *name) {
  return output([&] {
    VARNIQ_errorProg(name);
    VARNIQ_errorPrint("m");
  });
}

// Parentheses make this the count-and-character constructor; braces would pick the initializer
// list and give two characters.
std::string repeat(char c, std::size_t n) { return std::string(n, c); }

// Bytes 0x80..0xFF and then 0x01..0x7F: every non-NUL byte value, 255 bytes.
std::string allBytes() {
  // The high bytes come first so that both cuts are telling: the first 31 bytes are 0x80 to 0x9E,
  // the last 28 are 0x64 to 0x7F. The counters are ints because an unsigned char could never pass
  // 0xFF to end the first loop.
  std::string s;
  for (int b = 0x80; b <= 0xFF; ++b) s += static_cast<char>(b);
  for (int b = 0x01; b < 0x80; ++b) s += static_cast<char>(b);
  return s;
}

TEST(NameStore, StoresShortNamesWholeAndShortensLongOnesFromTheFront) {
  // The tail after the run of d's is 26 bytes with its slash, so the 28 bytes kept are
  // "dd/tool-name-at-the-very-end".
  const std::string path = "/usr/local/lib/" + repeat('d', 300) + "/tool-name-at-the-very-end";
  const std::string high = allBytes();
  struct Case {
    std::string name;
    std::string prefix;  // expected start of the line
  } cases[] = {
      {"", ""},
      {"prog", "prog: "},
      {"./bin/prog", "./bin/prog: "},  // stored verbatim, directory and all
      {repeat('a', 31), repeat('a', 31) + ": "},
      {"wxyz" + repeat('b', 28), "..." + repeat('b', 28) + ": "},  // 32: first four dropped
      {path, "..." + path.substr(path.size() - 28) + ": "},
      {high.substr(0, 31), high.substr(0, 31) + ": "},
      {high, "..." + high.substr(high.size() - 28) + ": "},
      {"aaaaa\xE2\x82\xAC" + repeat('c', 26),
       "...\x82\xAC" + repeat('c', 26) + ": "},  // cuts a char
  };
  // A name of up to 31 bytes is expected whole. A longer one becomes three dots and its last 28
  // bytes, 31 again. The cut counts bytes, not characters: the last case has 5 + 3 + 26 = 34
  // bytes, so six go, the five a's and the 0xE2 that starts the three-byte character.
  for (const Case &c : cases) {
    EXPECT_EQ(errorAfterName(c.name.c_str()), c.prefix + "ERROR: m\n") << "name " << c.name;
  }
}

TEST(NameStore, EachNameReplacesTheLastWholly) {
  const std::string longName = repeat('L', 40);
  struct Case {
    std::vector<std::string> names;
    std::string prefix;
  } cases[] = {
      {{"first", ""}, ""},
      {{longName, "ab"}, "ab: "},
      {{"abcdefgh", "xy"}, "xy: "},
      {{"short", longName}, "..." + repeat('L', 28) + ": "},
      {{longName, "", "again"}, "again: "},
  };
  for (const Case &c : cases) {
    // All the names of a case are set within one captured call, so each meets what the one before
    // it left. A short name after a long one would show any leftover bytes, and an empty one must
    // remove the prefix, colon included.
    std::string got = output([&] {
      for (const std::string &name : c.names) VARNIQ_errorProg(name.c_str());
      VARNIQ_errorPrintW("m");
    });
    EXPECT_EQ(got, c.prefix + "WARNING: m\n") << "last name " << c.names.back();
  }
}

TEST(NameStore, NullNameActsAsEmpty) {
  EXPECT_EQ(output([] {
              VARNIQ_errorProg("prog");
              VARNIQ_errorProg(nullptr);
              VARNIQ_errorPrint("m");
            }),
            "ERROR: m\n");
}

TEST(Lines, FormatAndFrameEachMessage) {
  struct Case {
    const char *what;
    std::function<void()> print;
    std::string expected;
  } cases[] = {
      {"error", [] { VARNIQ_errorPrint("bad value %d in %s", 42, "input"); },
       "tool: ERROR: bad value 42 in input\n"},
      {"warning", [] { VARNIQ_errorPrintW("%.3f%%", 99.5); }, "tool: WARNING: 99.500%\n"},
      {"empty message", [] { VARNIQ_errorPrint("%s", ""); }, "tool: ERROR: \n"},
      {"inner newlines", [] { VARNIQ_errorPrintW("a\nb\n c"); }, "tool: WARNING: a\nb\n c\n"},
      {"trailing newline", [] { VARNIQ_errorPrint("done\n"); }, "tool: ERROR: done\n\n"},
      {"positional", [] { VARNIQ_errorPrint("%2$s then %1$s", "one", "two"); },
       "tool: ERROR: two then one\n"},
      {"percent in name is not a conversion",
       [] {
         // This replaces the name "tool" set before each case. A name pasted into the format
         // string would have its %s and %n acted on here.
         VARNIQ_errorProg("%s%n%d");
         VARNIQ_errorPrint("x");
       },
       "%s%n%d: ERROR: x\n"},
      {"two lines",
       [] {
         VARNIQ_errorPrint("1");
         VARNIQ_errorPrintW("2");
       },
       "tool: ERROR: 1\ntool: WARNING: 2\n"},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(output([&] {
                VARNIQ_errorProg("tool");
                c.print();
              }),
              c.expected)
        << c.what;
  }
}

TEST(Lines, NullFormatPrintsNullText) {
  // Through plain function pointers, which carry no format check to object to the null.
  void (*error)(const char *, ...) = VARNIQ_errorPrint;
  void (*warning)(const char *, ...) = VARNIQ_errorPrintW;
  // The first line expects no prefix, so no name may be set before it. The second shows that a
  // null format does not stop the name from being printed.
  EXPECT_EQ(output([&] {
              error(nullptr);
              VARNIQ_errorProg("p");
              warning(nullptr);
            }),
            "ERROR: (null)\np: WARNING: (null)\n");
}

TEST(Lines, LongMessagesArriveWholeAndOnce) {
  // "t: ERROR: " is 10 bytes, so a 4085-byte message makes a 4096-byte line.
  for (std::size_t size : {4085u, 4086u, 5000u, 65536u, (1u << 20) + 7u}) {
    // The closing "!" differs from the run of x's, so a message cut short or with its end repeated
    // cannot pass for a whole one.
    const std::string message = repeat('x', size - 1) + "!";
    std::string got = output([&] {
      VARNIQ_errorProg("t");
      VARNIQ_errorPrint("%s", message.c_str());
      VARNIQ_errorPrintW("after");
    });
    // The sum is the 10-byte prefix, the message, its newline, and the 18 bytes of "t: WARNING:
    // after\n".
    EXPECT_EQ(got.size(), 10 + size + 1 + 18) << "size " << size;
    // Comparing inside EXPECT_TRUE keeps a mismatch from dumping up to a megabyte of text into the
    // test log.
    EXPECT_TRUE(got == "t: ERROR: " + message + "\nt: WARNING: after\n") << "size " << size;
  }
}

// errno at entry must be errno on return, and %m must show it, whatever the writes do.
TEST(Errno, KeptAndShownByPercentMWhetherOutputWorksOrFails) {
  struct Case {
    const char *what;
    std::function<void()> breakFd2;
    bool seen;  // does the line reach the captured pipe?
  } cases[] = {
      {"working pipe", [] {}, true},
      {"closed fd 2", [] { ::close(2); }, false},
      {"dev full", [] { ::dup2(::open("/dev/full", O_WRONLY), 2); }, false},
  };
  const std::string reason = std::strerror(ENOENT);
  for (const Case &c : cases) {
    capture::Result r = capture::run([&] {
      c.breakFd2();
      // Set only after breakFd2, whose own system calls may change errno.
      errno = ENOENT;
      VARNIQ_errorPrint("open: %m");
      // The exit status tells which printer changed errno: 1 for the first, 2 for the second.
      if (errno != ENOENT) return 1;
      VARNIQ_errorPrintW("%s %m", "again");
      return errno == ENOENT ? 0 : 2;
    });
    EXPECT_TRUE(r.exited(0)) << c.what << ": status " << r.status;
    EXPECT_EQ(r.bytes, c.seen ? "ERROR: open: " + reason + "\nWARNING: again " + reason + "\n" : "")
        << c.what;
  }
}

TEST(OutputFailure, ReaderGoneWithSigpipeIgnoredReturnsNormally) {
  capture::Result r = capture::run([] {
    // With the read end closed, a write to fd 2 raises SIGPIPE; as that is ignored, the write
    // fails with EPIPE instead. Status 3 marks a failed setup, apart from the 1 for a changed
    // errno.
    int fds[2];
    if (::pipe(fds) != 0) return 3;
    ::close(fds[0]);
    ::dup2(fds[1], 2);
    ::signal(SIGPIPE, SIG_IGN);
    errno = EACCES;
    VARNIQ_errorPrint("short");
    VARNIQ_errorPrintW("%s", std::string(10000, 'y').c_str());
    return errno == EACCES ? 0 : 1;
  });
  EXPECT_TRUE(r.exited(0)) << "status " << r.status;
}

TEST(OutputFailure, ReaderGoneWithSigpipeDefaultEndsLikeAnyStdioWrite) {
  capture::Result r = capture::run([] {
    int fds[2];
    if (::pipe(fds) != 0) return 3;
    ::close(fds[0]);
    ::dup2(fds[1], 2);
    // The signal must end the process inside this call. Reaching the return would give a normal
    // exit, which the WIFSIGNALED check rejects.
    VARNIQ_errorPrint("short");
    return 0;
  });
  EXPECT_TRUE(WIFSIGNALED(r.status) && WTERMSIG(r.status) == SIGPIPE) << "status " << r.status;
}

// What the host left in a fully buffered stderr comes first, then the line, nothing lost.
TEST(HostStream, BufferedHostBytesComeFirst) {
  const std::string big = repeat('z', 5000);
  EXPECT_EQ(output([&] {
              // Static because stderr goes on using the buffer after this function returns. Its
              // 65536 bytes hold all the text written here, so the host's bytes are not flushed
              // merely because the buffer filled.
              static char buffer[1 << 16];
              std::setvbuf(stderr, buffer, _IOFBF, sizeof buffer);
              VARNIQ_errorProg("h");
              std::fputs("host says ", stderr);
              VARNIQ_errorPrint("short");
              std::fputs("more ", stderr);
              VARNIQ_errorPrintW("%s", big.c_str());
              std::fputs("tail", stderr);
              std::fflush(stderr);
            }),
            "host says h: ERROR: short\nmore h: WARNING: " + big + "\ntail");
}

// A stream with no descriptor in stderr's place still gets every line.
TEST(HostStream, MemoryStreamInPlaceOfStderr) {
  const std::string big = repeat('q', 6000);
  EXPECT_EQ(output([&] {
              char *text = nullptr;
              std::size_t size = 0;
              FILE *memory = ::open_memstream(&text, &size);
              FILE *saved = stderr;
              stderr = memory;
              VARNIQ_errorPrint("in memory %d", 1);
              VARNIQ_errorPrintW("%s", big.c_str());
              stderr = saved;
              // Closing the stream brings text and size up to date, so they are read only
              // afterwards. The buffer then belongs to the caller, hence the free. stderr is
              // restored first, so that it never names a closed stream.
              std::fclose(memory);
              std::fwrite(text, 1, size, stderr);
              std::free(text);
            }),
            "ERROR: in memory 1\nWARNING: " + big + "\n");
}

// A stream in stderr's place that the host last read from: the line goes where the stream
// stands, as the stream's own next write would, not past the bytes it read ahead.
TEST(HostStream, LineGoesWhereAReadStreamStands) {
  // A writable array, since mkstemp puts the chosen name in place of the X's.
  char path[] = "/tmp/varniqerr-read-XXXXXX";
  const int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  ::unlink(path);
  ASSERT_EQ(10, ::write(fd, "0123456789", 10));
  ::lseek(fd, 0, SEEK_SET);
  FILE *file = ::fdopen(fd, "r+");
  ASSERT_NE(nullptr, file);
  FILE *saved = stderr;
  stderr = file;
  const int first = std::fgetc(file);  // the stream reads ahead: fd's offset is now 10
  // The tests set names only inside captured functions, so none is set in this process and the
  // line has no prefix. A direct VARNIQ_errorProg call in a test would alter this result.
  VARNIQ_errorPrint("x");
  stderr = saved;
  char got[64];
  // pread takes its own offset, so it does not matter where the stream left the descriptor. It
  // must come before fclose, which closes fd and with it the unlinked file.
  const ssize_t n = ::pread(fd, got, sizeof got, 0);
  std::fclose(file);
  EXPECT_EQ('0', first);
  ASSERT_GE(n, 0);
  // "ERROR: x\n" is 9 bytes and replaces the digits 1 to 9 exactly. Written at the descriptor's
  // offset of 10, it would follow "0123456789" instead.
  EXPECT_EQ("0ERROR: x\n", std::string(got, static_cast<std::size_t>(n)));
}

// One line as "P<proc> T<thread> S<seq> L<len> <payload>", payload a run of one letter.
std::string concurrentLine(int proc, int thread, int seq, std::size_t length) {
  char head[64];
  int n = std::snprintf(head, sizeof head, "P%d T%d S%d L%zu ", proc, thread, seq, length);
  return std::string(head, static_cast<std::size_t>(n)) +
         repeat(static_cast<char>('a' + (proc * 7 + thread * 3 + seq) % 26), length);
}

TEST(Concurrency, ThreadsAndProcessesOnOnePipeGetWholeLines) {
  constexpr int kProcs = 4, kThreads = 4, kLines = 150;
  // Lengths run from 0 to 3949. The longest line possible is then 15 bytes of tag, 17 of numbers,
  // 3949 of payload and a newline, 3982 in all. That is below the 4096 bytes that Linux writes to
  // a pipe without interleaving, so keep the modulus under that bound.
  auto length = [](int t, int s) { return static_cast<std::size_t>((t * 977 + s * 131) % 3950); };
  capture::Result r = capture::run([&] {
    // Set once before the forks, so every child inherits the name and no thread changes it while
    // others print.
    VARNIQ_errorProg("conc");
    for (int p = 0; p < kProcs; ++p) {
      // The parent goes on to the next fork; the child runs the rest of the body and leaves
      // through leave_child, so it neither forks children of its own nor returns into the test.
      if (::fork() != 0) continue;
      std::vector<std::thread> threads;
      for (int t = 0; t < kThreads; ++t) {
        // Captured by value, as t changes while earlier threads are still running.
        threads.emplace_back([=] {
          for (int s = 0; s < kLines; ++s) {
            const std::string text = concurrentLine(p, t, s, length(t, s));
            if (s % 2) {
              VARNIQ_errorPrint("%s", text.c_str());
            } else {
              VARNIQ_errorPrintW("%s", text.c_str());
            }
          }
        });
      }
      for (std::thread &t : threads) t.join();
      leave_child(0);
    }
    // Runs until wait fails for lack of children, so every line has been written before the
    // captured function returns.
    while (::wait(nullptr) > 0) {
    }
    return 0;
  });
  ASSERT_TRUE(r.exited(0));
  std::vector<int> next(kProcs * kThreads, 0);  // each thread's next sequence number
  std::size_t start = 0, lines = 0;
  while (start < r.bytes.size()) {
    std::size_t end = r.bytes.find('\n', start);
    ASSERT_NE(end, std::string::npos) << "unterminated tail";
    const std::string line = r.bytes.substr(start, end - start);
    start = end + 1;
    int p = -1, t = -1, s = -1;
    std::size_t len = 0;
    // The tag holds no " P", so the first match is the space before the process number, whichever
    // tag the line has.
    const std::size_t at = line.find(" P");
    ASSERT_NE(at, std::string::npos) << line.substr(0, 80);
    ASSERT_EQ(std::sscanf(line.c_str() + at, " P%d T%d S%d L%zu", &p, &t, &s, &len), 4);
    // The numbers come from the pipe, so they are checked before they index next.
    ASSERT_TRUE(p >= 0 && p < kProcs && t >= 0 && t < kThreads) << line.substr(0, 80);
    const char *tag = s % 2 ? "conc: ERROR: " : "conc: WARNING: ";
    ASSERT_EQ(line, tag + concurrentLine(p, t, s, len)) << "torn line " << line.substr(0, 80);
    ASSERT_EQ(len, length(t, s));
    // Lines of different threads may mix freely, but each thread's own must arrive as 0, 1, 2 and
    // so on. A gap, a repeat or a swap fails here.
    ASSERT_EQ(s, next[static_cast<std::size_t>(p * kThreads + t)]++) << "lost or out of order";
    ++lines;
  }
  // The sequence check cannot notice lines missing from a thread's end; the total of 4 * 4 * 150 =
  // 2400 does.
  EXPECT_EQ(lines, static_cast<std::size_t>(kProcs * kThreads * kLines));
}

}  // namespace
