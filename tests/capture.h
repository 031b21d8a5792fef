/* SPDX-License-Identifier: MIT */
// Test fixture: runs code in a forked child whose file descriptor 2 is the write end of a
// pipe, and hands back every byte the child wrote there and how the child ended.
#ifndef VARNIQ_TESTS_CAPTURE_H
#define VARNIQ_TESTS_CAPTURE_H

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace capture {

struct Result {
  std::string bytes;  // all that reached fd 2
  int status;         // as from waitpid
  bool exited(int code) const { return WIFEXITED(status) && WEXITSTATUS(status) == code; }
};

// Hands sink each chunk read from fd, until end of file. Big reads keep a fast writer moving.
inline void drainInto(int fd, const std::function<void(const char *, std::size_t)> &sink) {
  std::vector<char> chunk(1 << 20);
  for (;;) {
    ssize_t n = ::read(fd, chunk.data(), chunk.size());
    if (n > 0) {
      sink(chunk.data(), static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      return;
    }
  }
}

// Reads fd until end of file.
inline std::string drain(int fd) {
  std::string out;
  drainInto(fd, [&](const char *data, std::size_t n) { out.append(data, n); });
  return out;
}

// Runs body in a child with fd 2 on a pipe, hands sink the bytes as they come and returns the
// child's status; the child exits with body's result.
inline int stream(const std::function<int()> &body,
                  const std::function<void(const char *, std::size_t)> &sink) {
  int fds[2];
  if (::pipe(fds) != 0) std::abort();
  ::fcntl(fds[0], F_SETPIPE_SZ, 1 << 20);  // fewer wake-ups; a smaller pipe works too
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    ::dup2(fds[1], 2);
    ::close(fds[1]);
    ::_exit(body());
  }
  ::close(fds[1]);
  drainInto(fds[0], sink);
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status;
}

// Runs body in a child with fd 2 on a pipe; the child exits with body's result.
inline Result run(const std::function<int()> &body) {
  Result result{"", 0};
  result.status =
      stream(body, [&](const char *data, std::size_t n) { result.bytes.append(data, n); });
  return result;
}

// The same for a body with nothing to report but its output.
inline std::string output(const std::function<void()> &body) {
  return run([&] {
           body();
           return 0;
         })
      .bytes;
}

}  // namespace capture

#endif
