/* SPDX-License-Identifier: MIT */
// Test fixture: runs code in a forked child whose file descriptor 2 is the write end of a
// pipe, and hands back every byte the child wrote there and how the child ended.
#ifndef VARNIQ_TESTS_CAPTURE_H
#define VARNIQ_TESTS_CAPTURE_H

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "leave.h"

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
    leave_child(body());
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

// Runs each body in a child of its own, all at once, each child's fd 2 on a pipe of its own, so
// that cases that wait (for a timer, a slow reader) wait side by side; returns their statuses.
// sink gets (i, bytes) as child i's bytes come; each pipe is read again only pauseUs after its
// last read (a slow reader of its own for each child). One loop of this thread reads them all:
// a thread here would leave the later cases' children a process that is not single-threaded.
inline std::vector<int> streamTogether(
    const std::vector<std::function<int()>> &bodies,
    const std::function<void(std::size_t, const char *, std::size_t)> &sink, long pauseUs = 0) {
  std::vector<int> readers;
  std::vector<pid_t> pids;
  for (const std::function<int()> &body : bodies) {
    int fds[2];
    if (::pipe(fds) != 0) std::abort();
    ::fcntl(fds[0], F_SETPIPE_SZ, 1 << 20);
    const pid_t pid = ::fork();
    if (pid == 0) {
      for (int reader : readers) ::close(reader);  // the others' pipes end with their children
      ::close(fds[0]);
      ::dup2(fds[1], 2);
      ::close(fds[1]);
      leave_child(body());
    }
    ::close(fds[1]);
    readers.push_back(fds[0]);
    pids.push_back(pid);
  }
  using Clock = std::chrono::steady_clock;
  std::vector<Clock::time_point> notBefore(readers.size(), Clock::now());
  std::vector<char> chunk(1 << 20);
  for (std::size_t open = readers.size(); open > 0;) {
    const Clock::time_point now = Clock::now();
    std::vector<pollfd> ready;
    std::vector<std::size_t> which;
    Clock::time_point next = Clock::time_point::max();
    for (std::size_t i = 0; i < readers.size(); ++i) {
      if (readers[i] < 0) continue;
      if (notBefore[i] <= now) {
        ready.push_back({readers[i], POLLIN, 0});
        which.push_back(i);
      } else {
        next = std::min(next, notBefore[i]);
      }
    }
    timespec wait{0, 0}, *timeout = nullptr;
    if (next != Clock::time_point::max()) {
      const long long ns = std::chrono::duration_cast<std::chrono::nanoseconds>(next - now).count();
      wait = {static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
      timeout = &wait;
    }
    if (::ppoll(ready.data(), ready.size(), timeout, nullptr) <= 0) continue;
    for (std::size_t k = 0; k < ready.size(); ++k) {
      if (ready[k].revents == 0) continue;
      const std::size_t i = which[k];
      const ssize_t n = ::read(readers[i], chunk.data(), chunk.size());
      if (n > 0) {
        sink(i, chunk.data(), static_cast<std::size_t>(n));
        notBefore[i] = Clock::now() + std::chrono::microseconds(pauseUs);
      } else if (n == 0 || errno != EINTR) {
        ::close(readers[i]);
        readers[i] = -1;
        --open;
      }
    }
  }
  std::vector<int> statuses(pids.size(), 0);
  for (std::size_t i = 0; i < pids.size(); ++i) ::waitpid(pids[i], &statuses[i], 0);
  return statuses;
}

// The same, each child's bytes gathered.
inline std::vector<Result> runTogether(const std::vector<std::function<int()>> &bodies) {
  std::vector<Result> results(bodies.size(), Result{"", 0});
  const std::vector<int> statuses = streamTogether(
      bodies,
      [&](std::size_t i, const char *data, std::size_t n) { results[i].bytes.append(data, n); });
  for (std::size_t i = 0; i < results.size(); ++i) results[i].status = statuses[i];
  return results;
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
