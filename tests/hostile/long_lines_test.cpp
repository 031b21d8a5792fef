// SPDX-License-Identifier: MIT
// Lines past 4096 bytes on a SOCK_SEQPACKET fd 2, whose records count the writes.
#include "harness.h"

namespace {

using namespace hostile;

// fd 2 a SOCK_SEQPACKET socket keeps each write a message of its own. A line of any length
// (name, separator, tag, message and newline) is one write, as a short line is. Where the kernel
// refuses a line over 64 KiB pages of its own, it streams, its head alone in its first write, so
// another writer's line cannot land inside the head.
TEST(LongLines, OneWriteAtAnyLengthHeadAloneFirstWhenStreamed) {
  const std::string head = "seqpacket: ERROR: ";
  const struct {
    std::size_t line;  // whole length
    bool refused;      // the kernel refuses pages
    bool oneWrite;
  } cases[] = {{10000, false, true}, {60000, false, true},  {65536, false, true},
               {65537, false, true}, {100000, false, true}, {200000, false, true},
               {65536, true, true},  {65537, true, false},  {100000, true, false}};
  for (const auto &c : cases) {
    if (c.refused && !canRefusePages) continue;
    const std::string text(c.line - head.size() - 1, 'h');
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds), 0);
    const int room = 1 << 19;  // a record must fit the send buffer (the kernel may double it)
    ::setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(fds[0]);
      ::dup2(fds[1], 2);
      ::alarm(10);
      VARNIQ_errorProg("seqpacket");
      refusePages = c.refused;
      VARNIQ_errorPrint("%s", text.c_str());
      leave_child(0);
    }
    ::close(fds[1]);
    std::vector<std::string> writes;
    static char message[1 << 19];
    for (ssize_t n; (n = ::recv(fds[0], message, sizeof message, 0)) > 0;) {
      writes.emplace_back(message, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.line << ": status " << status;
    std::string all;
    for (const std::string &w : writes) all += w;
    EXPECT_TRUE(all == head + text + "\n") << c.line << ": " << all.size() << " bytes arrived";
    ASSERT_FALSE(writes.empty());
    if (c.oneWrite) {
      EXPECT_EQ(writes.size(), 1u) << c.line << "-byte line";
    } else {
      EXPECT_EQ(writes[0], head) << c.line << ": first write " << writes[0].substr(0, 40);
    }
  }
}

// A slot keeps the pages its longest line got, up to 1 MiB: the thread's next line that long is
// one write even where the kernel now refuses pages; past 1 MiB they are given back, and such a
// line then streams. Seen through a wide-oriented stderr, where stdio refuses a streamed line and
// so nothing of it arrives.
TEST(LongLines, ASlotKeepsItsLongLinesPagesUpToOneMiB) {
  if (!canRefusePages) GTEST_SKIP() << "a sanitizer's runtime owns mmap";
  for (std::size_t length : {100000u, 2000000u}) {
    const std::string text = messageOf(length);
    const std::string got = output([&] {
      std::fwide(stderr, 1);
      VARNIQ_errorPrint("%s", text.c_str());
      refusePages = true;
      VARNIQ_errorPrint("%s", text.c_str());
    });
    const std::string line = "ERROR: " + text + "\n";
    EXPECT_TRUE(got == (length <= (1u << 20) ? line + line : line))
        << length << ": " << got.size() << " bytes";
  }
}

}  // namespace
