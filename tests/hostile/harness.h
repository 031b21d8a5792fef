// SPDX-License-Identifier: MIT
// The harness of the hostile tests (tests/hostile/*_test.cpp): the rough hosts' tools that
// several files share. A case runs in a forked child whose fd 2 is captured (capture.h); what
// stalls fd 2 (full pipes, pipes with room for a few bytes, a stalled terminal, a socket with a
// send timeout), what interrupts or cancels a printer at a known point (a signaller that fires
// each time a thread sleeps in the kernel, a victim thread that reports its kernel id), what
// counts writes (SOCK_SEQPACKET records), and the watchdogs that end a child that hangs.
#ifndef VARNIQ_TESTS_HOSTILE_HARNESS_H
#define VARNIQ_TESTS_HOSTILE_HARNESS_H

#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <semaphore.h>
#include <signal.h>
#include <stdio_ext.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <termios.h>
#include <unistd.h>
#include <varniq/library_error.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "capture.h"
#include "small_stack.h"

#ifdef __GLIBC__
#include <gnu/libc-version.h>
#include <printf.h>  // register_printf_specifier
#endif

// While set, the kernel refuses the printers pages of their own (refused_pages.cpp), as it does
// past RLIMIT_AS or without memory: a line too long for its slot is then streamed. Only where
// canRefusePages (not under a sanitizer).
extern std::atomic<bool> refusePages;
extern const bool canRefusePages;
// While set, process_vm_readv fails with EPERM, as a seccomp filter makes it (refused_pages.cpp).
extern std::atomic<bool> refuseVmRead;

namespace hostile {

using capture::output;

// Where fd 2 points while a printing thread is cancelled.
enum class Sink { FullPipe, FullNonBlockingPipe, DevNull };

// True where a cancel can act inside a write(2) that has already moved bytes, losing its
// count: glibc before 2.41 (probed: 2.36 does, 2.41 and musl do not).
inline bool cancelMayLoseCount() {
#ifdef __GLIBC__
  int major = 0, minor = 0;
  return std::sscanf(gnu_get_libc_version(), "%d.%d", &major, &minor) == 2 &&
         (major < 2 || (major == 2 && minor < 41));
#else
  return false;
#endif
}

// Fills the pipe whose write end is fd, so that the next write blocks (or fails, non-blocking).
inline void fillPipe(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  static const char chunk[4096] = {};
  while (::write(fd, chunk, sizeof chunk) > 0) {
  }
  while (::write(fd, chunk, 1) > 0) {
  }
  ::fcntl(fd, F_SETFL, flags);
}

// Points fd 2 at the sink; returns the read end of a pipe sink (to close later), or -1.
inline int pointStderrAt(Sink sink) {
  if (sink == Sink::DevNull) {
    ::dup2(::open("/dev/null", O_WRONLY), 2);
    return -1;
  }
  int fds[2];
  if (::pipe(fds) != 0) std::abort();
  fillPipe(fds[1]);
  if (sink == Sink::FullNonBlockingPipe) ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
  ::dup2(fds[1], 2);
  ::close(fds[1]);
  return fds[0];
}

// Ends the process with status 99 after the given time, from a thread that takes no signal.
// The system call itself: ThreadSanitizer's _exit flushes stderr first, which waits for ever
// for the lock of a printer that is stuck.
inline void exitAfter(unsigned seconds) {
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  std::thread([seconds] {
    ::sleep(seconds);
    if (__gcov_dump) __gcov_dump();
    ::syscall(SYS_exit_group, 99);
  }).detach();
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

// Signals taken by the handler below, in this process (lock-free, so another thread may watch it).
inline std::atomic<int> signalsTaken{0};

inline void countSignal(int) { ++signalsTaken; }

// Installs a handler for signal that counts it, without SA_RESTART (as a watchdog or Python
// does) unless flags has it.
inline void catchSignal(int signal, int flags = 0) {
  struct sigaction action {};
  action.sa_handler = countSignal;
  action.sa_flags = flags;
  sigemptyset(&action.sa_mask);
  ::sigaction(signal, &action, nullptr);
}

// What is in fd now, or arrives while it keeps coming with gaps of less than quietMs.
inline std::string readAvailable(int fd, int quietMs) {
  std::string got;
  char chunk[65536];
  pollfd readable{fd, POLLIN, 0};
  while (::poll(&readable, 1, quietMs) > 0) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) break;
    got.append(chunk, static_cast<std::size_t>(n));
  }
  return got;
}

// The last 40 bytes of got, for a failure's message.
inline std::string ending(const std::string &got) {
  return got.substr(got.size() - std::min<std::size_t>(got.size(), 40));
}

// got without the NUL bytes a sink was filled with before the test's lines.
inline std::string withoutFiller(const std::string &got) {
  return got.substr(std::min(got.find_first_not_of('\0'), got.size()));
}

// True if got is whole copies of line, then a piece of it that a signal cut short and a
// newline, then next: the line after a cut one starts on a line of its own. *cut is the
// length of the piece (0 if none was cut).
inline bool nextOnItsOwnLine(const std::string &got, const std::string &line,
                             const std::string &next, std::size_t *cut) {
  std::size_t at = 0;
  while (got.compare(at, line.size(), line) == 0) at += line.size();
  *cut = 0;
  if (got.size() < at + next.size() || got.compare(got.size() - next.size(), next.size(), next)) {
    return false;
  }
  const std::size_t end = got.size() - next.size();
  if (end == at) return true;
  *cut = end - at - 1;
  return got[end - 1] == '\n' && *cut < line.size() && got.compare(at, *cut, line, 0, *cut) == 0;
}

// fd 2 a stream socket whose peer never reads, with a 200 ms send timeout, its buffer full.
inline int stalledSocketWithTimeout() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) std::abort();
  static const char chunk[4096] = {};
  while (::send(fds[1], chunk, sizeof chunk, MSG_DONTWAIT) > 0) {
  }
  while (::send(fds[1], chunk, 1, MSG_DONTWAIT) > 0) {
  }
  const timeval timeout{0, 200000};
  ::setsockopt(fds[1], SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  ::dup2(fds[1], 2);
  ::close(fds[1]);
  return fds[0];
}

// fd 2 a one-page pipe, full but for room bytes at the end of its page; returns its read end.
inline int pipeWithRoomFor(std::size_t room) {
  int fds[2];
  if (::pipe(fds) != 0) std::abort();
  const int size = ::fcntl(fds[1], F_SETPIPE_SZ, 4096);
  const std::string filler(static_cast<std::size_t>(size) - room, '\0');
  if (::write(fds[1], filler.data(), filler.size()) != static_cast<ssize_t>(filler.size())) {
    std::abort();
  }
  ::dup2(fds[1], 2);
  ::close(fds[1]);
  return fds[0];
}

// fd 2 the slave of a pty in raw mode (no output processing: bytes arrive as written) that
// nobody reads, like a terminal stopped with Ctrl-S: filled with NUL bytes until it takes no
// more, then one byte read, which lets it take a few KB (Linux moves its buffered bytes on).
// Returns the master.
// A pty in raw mode (no output processing: bytes arrive as written): returns its master, its
// slave in *slave.
inline int rawTerminal(int *slave) {
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) std::abort();
  *slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
  termios raw{};
  if (*slave < 0 || ::tcgetattr(*slave, &raw) != 0) std::abort();
  ::cfmakeraw(&raw);
  ::tcsetattr(*slave, TCSANOW, &raw);
  return master;
}

inline int stalledTerminal(bool nonBlocking) {
  int slave;
  const int master = rawTerminal(&slave);
  ::fcntl(slave, F_SETFL, O_NONBLOCK);
  static const char filler[4096] = {};
  for (int round = 0; round < 3; ++round) {  // until the kernel has moved all it will
    while (::write(slave, filler, sizeof filler) > 0) {
    }
    while (::write(slave, filler, 1) > 0) {
    }
    ::usleep(20000);
  }
  if (!nonBlocking) ::fcntl(slave, F_SETFL, 0);
  char byte;
  if (::read(master, &byte, 1) != 1) std::abort();
  ::usleep(50000);
  ::dup2(slave, 2);
  ::close(slave);
  return master;
}

// The message that makes "ERROR: message\n" (no name stored) length bytes long.
inline std::string messageOf(std::size_t length, char letter = 'x') {
  return std::string(length - std::strlen("ERROR: ") - 1, letter);
}

// The whole of a small file, or "" if it cannot be read.
inline std::string smallFile(const char *path) {
  const int fd = ::open(path, O_RDONLY);
  if (fd < 0) return "";
  char text[1024];
  const ssize_t n = ::read(fd, text, sizeof text);
  ::close(fd);
  return n > 0 ? std::string(text, static_cast<std::size_t>(n)) : "";
}

// The state letter of thread tid of process pid (R, S, Z, ...) from /proc, or '?' if it is gone.
inline char threadState(pid_t pid, pid_t tid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/task/%d/stat", static_cast<int>(pid),
                static_cast<int>(tid));
  const std::string stat = smallFile(path);
  const std::size_t end = stat.rfind(')');  // after the command's name, which may hold spaces
  return end == std::string::npos || end + 2 >= stat.size() ? '?' : stat[end + 2];
}

// True if the thread sleeps in the kernel other than on a futex (a lock, a join): in a printer,
// that is a write that blocks or a wait for room.
inline bool asleepInKernel(pid_t pid, pid_t tid) {
  if (threadState(pid, tid) != 'S') return false;
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/task/%d/wchan", static_cast<int>(pid),
                static_cast<int>(tid));
  return smallFile(path).find("futex") == std::string::npos;
}

// Waits until the thread sleeps in the kernel (true), or is gone or 3 s have passed (false).
inline bool waitUntilAsleep(pid_t pid, pid_t tid) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (std::chrono::steady_clock::now() < end) {
    const char state = threadState(pid, tid);
    if (state == '?' || state == 'Z' || state == 'X') return false;
    if (asleepInKernel(pid, tid)) return true;
    ::usleep(200);
  }
  return false;
}

inline pid_t threadId() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

// Ends the process with code at once, by the system call itself (see exitAfter): a thread left
// blocked in a printer holds stderr's lock, which ThreadSanitizer's _exit would wait for.
inline int endNow(int code) {
  if (__gcov_dump) __gcov_dump();
  ::syscall(SYS_exit_group, code);
  return code;
}

// In a child forked by a test's child: alarm(2) ends it if it hangs, whatever handler it got.
inline void endIfHung(unsigned seconds = 5) {
  ::signal(SIGALRM, SIG_DFL);
  ::alarm(seconds);
}

// A thread that prints text in a loop (once, if once), as printForever does, and tells its
// kernel thread id first. No C++ object lives in its frame (see printForever,
// cancellation_test.cpp).
struct Victim {
  const char *text;
  bool async;
  bool once;
  std::atomic<pid_t> tid{0};
};

inline void *printAndTellTid(void *arg) {
  auto *v = static_cast<Victim *>(arg);
  v->tid = threadId();
  if (v->async) pthread_setcanceltype(PTHREAD_CANCEL_ASYNCHRONOUS, nullptr);
  do {
    VARNIQ_errorPrint("%s", v->text);
  } while (!v->once);
  return nullptr;
}

// Starts a Victim thread and returns once it sleeps in the kernel inside a printer (its line's
// write blocked on fd 2); false if it never does.
inline bool startBlocked(Victim &v, pthread_t *thread) {
  if (pthread_create(thread, nullptr, printAndTellTid, &v) != 0) return false;
  for (int i = 0; i < 30000 && v.tid == 0; ++i) ::usleep(100);
  return v.tid != 0 && waitUntilAsleep(::getpid(), v.tid);
}

// fd 2 an empty pipe of one page that nobody reads: a line of more than a page puts its first page
// there and blocks, part of it out. Returns the read end, which must stay open.
inline int emptyOnePagePipe() { return pipeWithRoomFor(4096); }

// The host's watchdog, made exact: sends SIGALRM to a thread of this process each time it sleeps
// in the kernel, the next signal only once the handler (catchSignal's) has taken the last, until
// the object is destroyed. So a write that blocks is interrupted, and nothing else is.
class Signaller {
 public:
  explicit Signaller(pid_t tid) : tid_(tid) {
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    thread_ = std::thread([this] { run(); });
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
  }
  ~Signaller() {
    running_ = false;
    thread_.join();
  }

 private:
  void run() {
    while (running_) {
      if (!asleepInKernel(::getpid(), tid_)) {
        ::usleep(200);
        continue;
      }
      const int before = signalsTaken;
      ::syscall(SYS_tgkill, ::getpid(), tid_, SIGALRM);
      for (int i = 0; i < 10000 && signalsTaken == before; ++i) ::usleep(100);
    }
  }
  const pid_t tid_;
  std::atomic<bool> running_{true};
  std::thread thread_;
};

// A SOCK_SEQPACKET pair: a write to [1] is one record at [0], so records count writes. The send
// buffer has room for the longest line (the kernel may double the size asked for).
inline void seqpacketPair(int fds[2]) {
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds) != 0) std::abort();
  const int room = 1 << 18;
  ::setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
}

// The records waiting at fd, or, untilEnd, all of them until the peer is closed.
inline std::vector<std::string> records(int fd, bool untilEnd) {
  std::vector<std::string> got;
  static char message[1 << 18];
  for (ssize_t n; (n = ::recv(fd, message, sizeof message, untilEnd ? 0 : MSG_DONTWAIT)) > 0;) {
    got.emplace_back(message, static_cast<std::size_t>(n));
  }
  return got;
}

// The records' sizes (" 7 4089 1"), and their bytes end to end.
inline std::string sizesOf(const std::vector<std::string> &got) {
  std::string sizes;
  for (const std::string &record : got) sizes += " " + std::to_string(record.size());
  return sizes;
}

inline std::string joined(const std::vector<std::string> &got) {
  std::string all;
  for (const std::string &record : got) all += record;
  return all;
}

inline bool writeAll(int fd, const std::string &bytes) {
  return ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
}

// An unbuffered stream on a new pipe of one page that nobody reads yet; *reader is its read end.
inline FILE *onePagePipeStream(int *reader) {
  int fds[2];
  if (::pipe(fds) != 0) std::abort();
  ::fcntl(fds[1], F_SETPIPE_SZ, 4096);
  FILE *const stream = ::fdopen(fds[1], "w");
  if (stream == nullptr) std::abort();
  std::setvbuf(stream, nullptr, _IONBF, 0);
  *reader = fds[0];
  return stream;
}

// Prints the line on stream, made stderr for the call, and returns what its pipe got.
inline std::string printOn(FILE *stream, int reader, const char *text) {
  FILE *const original = stderr;
  stderr = stream;
  VARNIQ_errorPrint("%s", text);
  stderr = original;
  return readAvailable(reader, 0);
}

// "\n" shown as \n, for a report on one line.
inline std::string shown(const std::string &bytes) {
  std::string out;
  for (char c : bytes) out += c == '\n' ? std::string("\\n") : std::string(1, c);
  return out;
}

// False where the allocator holds freed memory back (AddressSanitizer's quarantine), so that a
// stream opened after another is closed never lands at its address.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kFreedMemoryReused = false;
#elif defined(__has_feature)
constexpr bool kFreedMemoryReused = !__has_feature(address_sanitizer);
#else
constexpr bool kFreedMemoryReused = true;
#endif

// False under ThreadSanitizer, whose runtime runs a thread of its own: no process has one thread.
#if defined(__SANITIZE_THREAD__)
constexpr bool kOneThreadPossible = false;
#elif defined(__has_feature)
constexpr bool kOneThreadPossible = !__has_feature(thread_sanitizer);
#else
constexpr bool kOneThreadPossible = true;
#endif

// True while the process has made no thread (the setup of a one-thread case); where the C
// library does not tell, true.
inline bool noThreadYet() {
#if __has_include(<sys/single_threaded.h>)
  return __libc_single_threaded;
#else
  return true;
#endif
}

// The watchdog of a case: a thread that ends the process (exitAfter), or, where the case needs a
// process with one thread, alarm(2), whose SIGALRM ends it.
inline void watchdog(bool threaded, unsigned seconds) {
  if (threaded) {
    exitAfter(seconds);
  } else {
    ::alarm(seconds);
  }
}

#ifdef __GLIBC__
// The argument types of the tests' printf hooks (register_printf_specifier): one int.
inline int hookArguments(const printf_info *, std::size_t n, int *types, int *sizes) {
  if (n > 0) {
    types[0] = PA_INT;
    sizes[0] = sizeof(int);
  }
  return 1;
}

// The 10,000-byte message the tests' printf hooks make.
inline const std::string hookText = messageOf(10000, 'k');
#endif

}  // namespace hostile

#endif
