// SPDX-License-Identifier: MIT
// A non-blocking fd 2 that fills: every line waits for room and arrives whole, after the host's
// pending bytes, and the host's flag stays.
#include "harness.h"

namespace {

using namespace hostile;

// fd 2 a non-blocking pipe that fills, drained by a slow reader: each line waits for room
// instead of being dropped, and a line of up to 64 KiB that goes out in parts is continued
// under stderr's lock, so that every line arrives whole, from one thread or several.
TEST(NonBlocking, EveryLineArrivesOnAFullNonBlockingPipe) {
  struct Case {
    const char *what;
    int threads, lines;
    std::size_t (*length)(int i);  // of the filler in a thread's i-th message
  } cases[] = {
      {"lines of up to 4,000 bytes", 1, 2000,
       [](int i) { return static_cast<std::size_t>(i * 7919 % 3990); }},
      {"lines of 5,000, 20,000 and 60,000 bytes from 3 threads", 3, 12,
       [](int i) {
         return std::size_t{i % 3 == 0 ? 5000u : i % 3 == 1 ? 20000u : 60000u};
       }},
  };
  for (const Case &c : cases) {
    auto message = [&](int t, int i) {
      return "t" + std::to_string(t) + " " + std::to_string(i) + " " +
             std::string(c.length(i), static_cast<char>('a' + t));
    };
    std::string got;
    const int status = capture::stream(
        [&] {
          ::alarm(60);  // a printer that hangs ends the child here
          ::fcntl(2, F_SETPIPE_SZ, 4096);
          ::fcntl(2, F_SETFL, ::fcntl(2, F_GETFL) | O_NONBLOCK);
          VARNIQ_errorProg("nb");
          std::vector<std::thread> threads;
          for (int t = 0; t < c.threads; ++t) {
            threads.emplace_back([&, t] {
              for (int i = 0; i < c.lines; ++i) VARNIQ_errorPrint("%s", message(t, i).c_str());
            });
          }
          for (std::thread &thread : threads) thread.join();
          return (::fcntl(2, F_GETFL) & O_NONBLOCK) ? 0 : 1;  // the host's flag stays
        },
        [&](const char *data, std::size_t n) {
          got.append(data, n);
          ::usleep(100);  // a slow reader
        });
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.what << ": status " << status;
    std::vector<int> next(static_cast<std::size_t>(c.threads), 0);
    int whole = 0, faults = 0;
    for (std::size_t at = 0; at < got.size();) {
      std::size_t end = got.find('\n', at);
      if (end == std::string::npos) end = got.size();
      const std::string line = got.substr(at, end - at);
      int t = -1, i = -1;
      const bool known =
          std::sscanf(line.c_str(), "nb: ERROR: t%d %d ", &t, &i) == 2 && t >= 0 && t < c.threads;
      if (known && i == next[static_cast<std::size_t>(t)] &&
          line == "nb: ERROR: " + message(t, i)) {
        ++next[static_cast<std::size_t>(t)];
        ++whole;
      } else if (++faults <= 3) {
        ADD_FAILURE() << c.what << ": a line lost, cut or out of order: \"" << line.substr(0, 40)
                      << "...\" (" << line.size() << " bytes)";
      }
      at = end + 1;
    }
    EXPECT_EQ(whole, c.threads * c.lines) << c.what << ": lines that arrived whole";
  }
}

// The host's bytes wait in a line- or fully buffered stderr while fd 2 is a full non-blocking
// pipe that a reader starts to drain 300 ms later: the flush that fails with EAGAIN is waited
// out like the line's own write, and the line arrives. glibc and musl drop a buffer whose
// write failed, so the host's bytes may be gone; what arrives of them comes first.
TEST(NonBlocking, LineArrivesAfterTheHostsPendingBytes) {
  const struct {
    const char *what;
    int mode;  // of stderr's buffer
    std::size_t length;
  } cases[] = {
      {"line-buffered, a short line", _IOLBF, 100},
      {"fully buffered, a 10,000-byte line", _IOFBF, 10000},
  };
  for (const auto &c : cases) {
    const std::string text(c.length, 'p');
    capture::Result r = capture::run([&] {
      exitAfter(10);
      const int captured = ::dup(2);
      const int reader = pointStderrAt(Sink::FullNonBlockingPipe);
      static char buffer[BUFSIZ];
      std::setvbuf(stderr, buffer, c.mode, sizeof buffer);
      std::fputs("host: ", stderr);
      std::string got;
      std::thread drainer([&] {
        ::usleep(300000);
        got = capture::drain(reader);
      });
      errno = EDOM;
      VARNIQ_errorPrint("%s", text.c_str());
      const int after = errno;
      ::dup2(captured, 2);  // the pipe's last writer: the reader sees its end
      drainer.join();
      got = withoutFiller(got);
      if (::write(2, got.data(), got.size()) != static_cast<ssize_t>(got.size())) return 4;
      return after == EDOM ? 0 : 1;
    });
    EXPECT_TRUE(r.exited(0)) << c.what << ": status " << r.status;
    const std::string line = "ERROR: " + text + "\n";
    const std::size_t host = r.bytes.size() - std::min(r.bytes.size(), line.size());
    EXPECT_TRUE(r.bytes.size() >= line.size() && r.bytes.compare(host, line.size(), line) == 0 &&
                std::string("host: ").compare(0, host, r.bytes, 0, host) == 0)
        << c.what << ": got " << r.bytes.size() << " bytes: \"" << r.bytes.substr(0, 40) << "\"";
  }
}

}  // namespace
