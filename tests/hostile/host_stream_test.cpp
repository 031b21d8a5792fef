// SPDX-License-Identifier: MIT
// Hosts that do odd things with stderr: point it at another stream while threads print (or flip
// it between two), open it only for reading, seek on it, orient it wide, print from a printf hook
// while the outer line is being built, or have a format refused before their own text.
#include "harness.h"

namespace {

using namespace hostile;

// A host that points stderr at another stream while threads print: each printer uses the
// stream it read at its start throughout, so no stream is left locked.
TEST(HostStream, StderrReassignedWhileThreadsPrint) {
  capture::Result r = capture::run([&] {
    const int captured = ::dup(2);
    ::dup2(::open("/dev/null", O_WRONLY), 2);
    FILE *const original = stderr;
    FILE *const other = std::fopen("/dev/null", "w");
    std::atomic<bool> printing{true};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&, t] {
        const std::string text(t % 2 ? 9000 : 100, 'r');  // short and streamed lines
        while (printing.load()) VARNIQ_errorPrint("%s", text.c_str());
      });
    }
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    for (int swap = 0; std::chrono::steady_clock::now() < end; ++swap) {
      stderr = swap % 2 ? original : other;
      ::usleep(50);
    }
    stderr = original;
    printing = false;
    ::alarm(3);  // a thread stuck on a lock ends the child here
    for (std::thread &thread : threads) thread.join();
    ::dup2(captured, 2);
    std::fputs("other\n", other);
    std::fflush(other);
    VARNIQ_errorPrint("after the swaps");
    return 0;
  });
  EXPECT_TRUE(r.exited(0)) << "status " << r.status;
  EXPECT_EQ(r.bytes, "ERROR: after the swaps\n");
}

// A stderr that is not open for writing (a read-write descriptor opened "r" by fdopen) gets
// nothing from a printer, as it gets nothing from fprintf: the descriptor is not written.
TEST(HostStream, StderrNotOpenForWritingGetsNothing) {
  for (std::size_t length : {100u, 10000u, 100000u}) {
    char path[] = "/tmp/varniqerr-readonly-XXXXXX";
    const int fd = ::mkstemp(path);
    ASSERT_GE(fd, 0);
    ::unlink(path);
    const std::string text(length, 'r');
    capture::Result r = capture::run([&] {
      FILE *const original = stderr;
      FILE *const reading = ::fdopen(::dup(fd), "r");
      if (reading == nullptr) return 2;
      stderr = reading;
      VARNIQ_errorPrint("%s", text.c_str());
      std::fprintf(stderr, "stdio %s\n", text.c_str());
      stderr = original;
      VARNIQ_errorPrint("after");
      return 0;
    });
    EXPECT_TRUE(r.exited(0)) << length << ": status " << r.status;
    EXPECT_EQ(r.bytes, "ERROR: after\n") << length;
    EXPECT_EQ(::lseek(fd, 0, SEEK_END), 0) << length << ": bytes reached the descriptor";
    ::close(fd);
  }
}

// A host that positions stderr sees the line accounted for, as after fprintf: its next
// output follows the line instead of overwriting it.
TEST(HostStream, PositionedStderrKeepsTheLine) {
  for (const char *mode : {"w", "a"}) {
    char path[] = "/tmp/varniqerr-seek-XXXXXX";
    const int fd = ::mkstemp(path);
    ASSERT_GE(fd, 0);
    ::close(fd);
    capture::Result r = capture::run([&] {
      if (std::freopen(path, mode, stderr) == nullptr) return 100;
      std::fputs("A\n", stderr);
      std::fseek(stderr, 0, SEEK_CUR);
      VARNIQ_errorPrint("B");
      std::fseek(stderr, 0, SEEK_CUR);
      std::fputs("C\n", stderr);
      std::fflush(stderr);
      return static_cast<int>(std::ftell(stderr));  // the exit code carries the position
    });
    std::FILE *file = std::fopen(path, "r");
    ASSERT_NE(file, nullptr);
    char text[64] = {};
    const std::size_t n = std::fread(text, 1, sizeof text - 1, file);
    std::fclose(file);
    ::unlink(path);
    EXPECT_EQ(std::string(text, n), "A\nERROR: B\nC\n") << mode;
    EXPECT_TRUE(r.exited(static_cast<int>(n))) << mode << ": ftell " << WEXITSTATUS(r.status);
  }
}

// On a wide-oriented stderr every line still arrives: it goes to the descriptor. A line that is
// streamed (over 64 KiB, the kernel refusing it pages of its own) is refused by stdio, as
// fprintf's is, and leaves nothing behind, not even its newline.
TEST(HostStream, WideOrientedStderr) {
  const std::string mid(9000, 'm'), big(70000, 'w'), bigger(150000, 'v');
  EXPECT_EQ(output([&] {
              std::fwide(stderr, 1);
              VARNIQ_errorPrint("short");
              VARNIQ_errorPrint("%s", mid.c_str());
              VARNIQ_errorPrintW("%s", big.c_str());
              refusePages = true;  // where it cannot, the line comes and is expected
              VARNIQ_errorPrintW("%s", bigger.c_str());  // more than the pages kept for big
              std::fwprintf(stderr, L"end\n");
            }),
            "ERROR: short\nERROR: " + mid + "\nWARNING: " + big + "\n" +
                (canRefusePages ? "" : "WARNING: " + bigger + "\n") + "end\n");
  // Wide text the host left in a buffered stderr comes first.
  EXPECT_EQ(output([] {
              static char buffer[BUFSIZ];
              std::setvbuf(stderr, buffer, _IOFBF, sizeof buffer);
              std::fwide(stderr, 1);
              std::fwprintf(stderr, L"host ");
              VARNIQ_errorPrint("short");
              std::fflush(stderr);
            }),
            "host ERROR: short\n");
}

// A streamed line (over 64 KiB, the kernel refusing it pages) whose head's write fails (fd 2
// closed) leaves stderr unoriented, as the host left it: its own wide output still works.
TEST(HostStream, StreamedLineWhoseHeadFailsLeavesStderrUnoriented) {
  if (!canRefusePages) GTEST_SKIP() << "a sanitizer's runtime owns mmap";
  const std::string big(70000, 'u');
  capture::Result r = capture::run([&] {
    const int captured = ::dup(2);
    ::close(2);
    refusePages = true;
    VARNIQ_errorPrint("%s", big.c_str());
    refusePages = false;
    const int orientation = std::fwide(stderr, 0);
    ::dup2(captured, 2);
    std::fwide(stderr, 1);
    std::fwprintf(stderr, L"orientation %d\n", orientation);
    return 0;
  });
  EXPECT_TRUE(r.exited(0)) << "status " << r.status;
  EXPECT_EQ(r.bytes, "orientation 0\n");
}

#ifdef __GLIBC__
// A printf hook (conversion %V) that makes a 10,000-byte message and, when nestedText is set,
// first prints a line of its own through the library: a nested call while the outer line is
// being built in the 64 KiB buffer.
const std::string *nestedText;
char nestedFormat[] = "%V";

int printNesting(FILE *stream, const printf_info *, const void *const *) {
  if (nestedText != nullptr) VARNIQ_errorPrintW("%s", nestedText->c_str());
  return std::fputs(hookText.c_str(), stream) < 0 ? -1 : static_cast<int>(hookText.size());
}

// The nested call finds the buffer taken and uses the stack, or streams a long line; both lines
// arrive whole, the nested one first, and the outer one is still one write. The outer format is
// printed once before, so that it is remembered and its line is built in the buffer in one pass,
// with the process single-threaded (no lock) and threaded (stderr's lock taken twice).
TEST(HostStream, NestedCallFromAPrintfHookWhileTheBufferIsHeld) {
  for (bool threaded : {false, true}) {
    for (std::size_t length : {std::size_t{100}, std::size_t{10000}}) {
      const std::string nested = std::string(length - std::strlen("WARNING: ") - 1, 'n');
      capture::Result r = capture::run([&] {
        exitAfter(5);
        if (register_printf_specifier('V', printNesting, hookArguments) != 0) return 2;
        if (threaded) std::thread([] {}).join();
        const int captured = ::dup(2);
        int fds[2];
        seqpacketPair(fds);
        ::dup2(fds[1], 2);
        nestedText = nullptr;
        VARNIQ_errorPrint(nestedFormat, 0);
        nestedText = &nested;
        VARNIQ_errorPrint(nestedFormat, 0);
        const std::vector<std::string> got = records(fds[0], false);
        const std::string outer = "ERROR: " + hookText + "\n";
        const bool ok = joined(got) == outer + "WARNING: " + nested + "\n" + outer &&
                        got.size() >= 3 && got.back() == outer;
        return writeAll(captured, ok ? "ok\n" : "writes:" + sizesOf(got) + "\n") ? 0 : 4;
      });
      EXPECT_TRUE(r.exited(0)) << length << (threaded ? ", threaded" : "") << ": " << r.status;
      EXPECT_EQ(r.bytes, "ok\n") << length << (threaded ? ", threaded" : "");
    }
  }
}
#endif

// A host flips stderr between two streams (fdopen of two pipes, unbuffered as stderr is) while 8
// threads print 10,000-byte lines, thread i of letter 'a' + i: a line in progress or cut on one
// stream leaves no mark on the other, so every line on either pipe is whole, of one letter, and
// none is blank.
TEST(HostStream, StderrFlippedBetweenTwoStreamsWhileThreadsPrint) {
  capture::Result r = capture::run([&] {
    exitAfter(20);
    int a[2], b[2];
    if (::pipe(a) != 0 || ::pipe(b) != 0) return 2;
    FILE *const original = stderr;
    FILE *const streams[2] = {::fdopen(a[1], "w"), ::fdopen(b[1], "w")};
    for (FILE *stream : streams) std::setvbuf(stream, nullptr, _IONBF, 0);
    std::string got[2];
    std::thread readers[2] = {std::thread([&] { got[0] = capture::drain(a[0]); }),
                              std::thread([&] { got[1] = capture::drain(b[0]); })};
    stderr = streams[0];
    std::atomic<bool> printing{true};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&, t] {
        const std::string text = messageOf(10000, static_cast<char>('a' + t));
        while (printing.load()) VARNIQ_errorPrint("%s", text.c_str());
      });
    }
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    for (int flip = 0; std::chrono::steady_clock::now() < end; ++flip) {
      stderr = streams[flip % 2];
      ::usleep(50);
    }
    // The printers stop before stderr is restored: a line started in between would go to the
    // captured fd 2, not to either stream.
    printing = false;
    for (std::thread &thread : threads) thread.join();
    stderr = original;
    for (FILE *stream : streams) std::fclose(stream);
    for (std::thread &reader : readers) reader.join();
    std::string lines[8];
    for (int t = 0; t < 8; ++t) lines[t] = "ERROR: " + messageOf(10000, static_cast<char>('a' + t));
    std::string report;
    for (int s = 0; s < 2; ++s) {
      int whole = 0, blank = 0, other = 0;
      for (std::size_t at = 0; at < got[s].size();) {
        std::size_t next = got[s].find('\n', at);
        if (next == std::string::npos) next = got[s].size();
        const std::string line = got[s].substr(at, next - at);
        at = next + 1;
        const int letter = line.size() > 7 ? line[7] - 'a' : -1;
        if (line.empty()) {
          ++blank;
        } else if (letter >= 0 && letter < 8 && line == lines[letter]) {
          ++whole;
        } else {
          ++other;
        }
      }
      report += "stream " + std::to_string(s + 1) + ": ";
      if (whole > 0 && blank == 0 && other == 0 && got[s].back() == '\n') {
        report += "whole lines\n";
      } else {
        report += std::to_string(whole) + " whole lines, " + std::to_string(blank) + " blank, " +
                  std::to_string(other) + " cut or mixed\n";
      }
    }
    return writeAll(2, report) ? 0 : 4;
  });
  EXPECT_TRUE(r.exited(0)) << "status " << r.status;
  EXPECT_TRUE(r.bytes == "stream 1: whole lines\nstream 2: whole lines\n")
      << r.bytes.substr(0, 200);
}

// A format the C library refuses, then the host's own fprintf: the printer's "\n" ends the
// refused line at once, before the host's text, not with its next line.
TEST(HostStream, RefusedFormatEndsItsLineBeforeTheHostsText) {
  static const wchar_t invalidWide[] = {L'a', static_cast<wchar_t>(0xD800), 0};
  const struct {
    const char *what;
    void (*print)();
  } cases[] = {
      {"%ls of a lone surrogate", [] { VARNIQ_errorPrint("before %ls after", invalidWide); }},
      {"a width past INT_MAX",
       [] {
         char format[32];
         std::snprintf(format, sizeof format, "before %%%lld%s", INT_MAX + 1LL, "d after");
         VARNIQ_errorPrint(format, 1);
       }},
  };
  for (const auto &c : cases) {
    capture::Result r = capture::run([&] {
      std::setlocale(LC_ALL, "C.UTF-8");
      c.print();
      std::fprintf(stderr, "host text\n");
      return 0;
    });
    EXPECT_TRUE(r.exited(0)) << c.what << ": status " << r.status;
    // "ERROR: ", what the C library wrote of the message (glibc: the text before the refused
    // conversion), the printer's "\n", then the host's line.
    const std::string head = "ERROR: ", tail = "\nhost text\n";
    const bool shape = r.bytes.size() >= head.size() + tail.size() &&
                       r.bytes.compare(0, head.size(), head) == 0 &&
                       r.bytes.compare(r.bytes.size() - tail.size(), tail.size(), tail) == 0;
    const std::string between =
        shape ? r.bytes.substr(head.size(), r.bytes.size() - head.size() - tail.size()) : "";
    EXPECT_TRUE(shape && std::string("before ").compare(0, between.size(), between) == 0)
        << c.what << ": got \"" << r.bytes << "\"";
  }
}

// A host that closed stdin before opening its log: stderr is a stream on descriptor 0, an
// unbuffered stream on a pipe made fd 0. Returns the pipe's read end; one page if small.
int stderrOnDescriptor0(bool small) {
  int fds[2];
  if (::pipe(fds) != 0) std::abort();
  ::fcntl(fds[1], F_SETPIPE_SZ, small ? 4096 : 1 << 20);
  ::dup2(fds[1], 0);
  ::close(fds[1]);
  FILE *const log = ::fdopen(0, "w");
  if (log == nullptr) std::abort();
  std::setvbuf(log, nullptr, _IONBF, 0);
  stderr = log;
  return fds[0];
}

// Lines on a stderr whose stream is on descriptor 0 arrive byte for byte, each with its newline,
// short ones, ones built in a buffer and ones over 64 KiB, first and with the format remembered.
TEST(HostStream, StderrOnDescriptor0GetsWholeLines) {
  for (std::size_t length : {100u, 10000u, 65536u, 100000u}) {
    const std::string text = messageOf(length, 'z'), line = "ERROR: " + text + "\n";
    capture::Result r = capture::run([&] {
      exitAfter(10);
      const int reader = stderrOnDescriptor0(false);
      VARNIQ_errorPrint("%s", text.c_str());
      VARNIQ_errorPrint("%s", text.c_str());  // the format remembered
      VARNIQ_errorPrint("next");
      return endNow(writeAll(2, readAvailable(reader, 0)) ? 0 : 4);
    });
    EXPECT_TRUE(r.exited(0)) << length << ": status " << r.status;
    EXPECT_TRUE(r.bytes == line + line + "ERROR: next\n")
        << length << ": got " << r.bytes.size() << " bytes, ending \"" << ending(r.bytes) << "\"";
  }
}

// On a stderr on descriptor 0 (a one-page pipe nobody reads yet), a line that a signal cuts, and
// one whose thread is cancelled with part of it out, are ended by the next line's "\n"; lines of
// 20,000 bytes (one write) and 100,000 (streamed).
TEST(HostStream, CutAndCancelledLinesOnDescriptor0AreEnded) {
  for (bool cancel : {false, true}) {
    for (std::size_t length : {20000u, 100000u}) {
      const char *const how = cancel ? "cancelled" : "cut by a signal";
      const std::string text = messageOf(length, 'z');
      Victim victim{text.c_str(), false, true};
      capture::Result r = capture::run([&] {
        exitAfter(10);
        const int captured = ::dup(2);
        catchSignal(SIGALRM);
        const int reader = stderrOnDescriptor0(true);
        if (cancel) {
          pthread_t thread;
          if (!startBlocked(victim, &thread)) return endNow(2);
          pthread_cancel(thread);
          pthread_join(thread, nullptr);
        } else {
          Signaller signaller(threadId());
          VARNIQ_errorPrint("%s", text.c_str());
        }
        std::string got = readAvailable(reader, 0);
        VARNIQ_errorPrint("next");
        got += readAvailable(reader, 0);
        return endNow(writeAll(captured, got) ? 0 : 4);
      });
      EXPECT_TRUE(r.exited(0)) << how << ", " << length << ": status " << r.status;
      std::size_t cut = 0;
      EXPECT_TRUE(nextOnItsOwnLine(r.bytes, "ERROR: " + text + "\n", "ERROR: next\n", &cut) &&
                  cut > 0)
          << how << ", " << length << ": got " << r.bytes.size() << " bytes, " << cut
          << " of the cut line, ending \"" << shown(ending(r.bytes)) << "\"";
    }
  }
}

// A stderr with no descriptor (open_memstream): after each call, the stream's size (read before
// fclose, so flushed by the printer) counts the whole line and its newline, for short lines,
// lines built in a buffer and lines over 64 KiB, first and remembered.
TEST(HostStream, StreamWithNoDescriptorGetsEachLineFlushed) {
  capture::Result r = capture::run([&] {
    exitAfter(10);
    char *memory = nullptr;
    std::size_t size = 0;
    FILE *const stream = ::open_memstream(&memory, &size);
    if (stream == nullptr) return endNow(5);
    FILE *const original = stderr;
    stderr = stream;
    std::string expected, report;
    for (std::size_t length : {100u, 10000u, 100000u, 10000u, 100000u, 100u, 70000u}) {
      const std::string text = messageOf(length, static_cast<char>('a' + length % 26));
      VARNIQ_errorPrint("%s", text.c_str());
      expected += "ERROR: " + text + "\n";
      if (size != expected.size() || std::string(memory, size) != expected) {
        report += "after a " + std::to_string(length) + "-byte line: " + std::to_string(size) +
                  " bytes of " + std::to_string(expected.size()) + "\n";
      }
    }
    stderr = original;
    std::fclose(stream);
    std::free(memory);
    return endNow(writeAll(2, report.empty() ? "every line whole and flushed\n" : report) ? 0 : 4);
  });
  EXPECT_TRUE(r.exited(0)) << "status " << r.status;
  EXPECT_EQ(r.bytes, "every line whole and flushed\n");
}

}  // namespace
