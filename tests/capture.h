// Test fixture: runs code in a forked child whose file descriptor 2 is the write end of a
// pipe, and hands back every byte the child wrote there and how the child ended.
#ifndef VARNIQ_TESTS_CAPTURE_H
#define VARNIQ_TESTS_CAPTURE_H

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <string>

namespace capture {

struct Result {
  std::string bytes;  // all that reached fd 2
  int status;         // as from waitpid
  bool exited(int code) const { return WIFEXITED(status) && WEXITSTATUS(status) == code; }
};

// Reads fd until end of file.
inline std::string drain(int fd) {
  std::string out;
  char chunk[65536];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n > 0) {
      out.append(chunk, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      return out;
    }
  }
}

// Runs body in a child with fd 2 on a pipe; the child exits with body's result.
inline Result run(const std::function<int()> &body) {
  int fds[2];
  if (::pipe(fds) != 0) std::abort();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    ::dup2(fds[1], 2);
    ::close(fds[1]);
    ::_exit(body());
  }
  ::close(fds[1]);
  Result result{drain(fds[0]), 0};
  ::close(fds[0]);
  ::waitpid(pid, &result.status, 0);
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
