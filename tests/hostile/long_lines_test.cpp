// Lines past 4096 bytes on a SOCK_SEQPACKET fd 2, whose records count the writes.
#include "harness.h"

namespace {

using namespace hostile;

// fd 2 a SOCK_SEQPACKET socket keeps each write a message of its own. A line of up to 64 KiB
// (name, separator, tag, message and newline) is one write, as a short line is; a longer one
// streams, its whole head in its first write, so another writer's line cannot land inside it.
TEST(LongLines, WholeUpTo64KiBInOneWriteHeadFirstBeyond) {
  const std::string head = "seqpacket: ERROR: ";
  const struct {
    std::size_t line;  // whole length
    bool oneWrite;
  } cases[] = {{10000, true}, {60000, true}, {65536, true}, {65537, false}, {100000, false}};
  for (const auto &c : cases) {
    const std::string text(c.line - head.size() - 1, 'h');
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds), 0);
    const int room = 1 << 18;  // a record must fit the send buffer (the kernel may double it)
    ::setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(fds[0]);
      ::dup2(fds[1], 2);
      ::alarm(10);
      VARNIQ_errorProg("seqpacket");
      VARNIQ_errorPrint("%s", text.c_str());
      leave_child(0);
    }
    ::close(fds[1]);
    std::vector<std::string> writes;
    static char message[1 << 18];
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
    EXPECT_EQ(writes[0].compare(0, head.size(), head), 0)
        << c.line << ": first write " << writes[0].substr(0, 40);
    if (c.oneWrite) {
      EXPECT_EQ(writes.size(), 1u) << c.line << "-byte line";
    }
  }
}

}  // namespace
