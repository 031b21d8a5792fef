// Cost of one error line: the library's printers beside the ways a program could print the same
// line, with stderr on /dev/null and on a pipe that another thread drains. Every short way writes
// the same bytes, "bench: ERROR: cannot open /var/tmp/input-01.db: code 13\n" (the warning row
// says WARNING); main checks that once before timing anything.
#include <benchmark/benchmark.h>
#include <err.h>
#include <errno.h>
#include <error.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <varniq/library_error.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>

#ifdef VARNIQERR_BENCH_SPDLOG
#include <spdlog/logger.h>
#include <spdlog/sinks/stdout_sinks.h>
#endif

#define BENCH_PRINTF(fmt, args) __attribute__((__format__(__printf__, fmt, args)))

namespace {

constexpr char kName[] = "bench";
constexpr char kPrefix[] = "bench: ERROR: ";
constexpr char kFormat[] = "cannot open %s: code %d";
constexpr char kPath[] = "/var/tmp/input-01.db";  // 20 bytes
constexpr int kCode = 13;
constexpr char kLine[] = "bench: ERROR: cannot open /var/tmp/input-01.db: code 13\n";
constexpr char kWarningLine[] = "bench: WARNING: cannot open /var/tmp/input-01.db: code 13\n";
constexpr std::size_t kLongMessage = 64 * 1024;

// The message of the long case: 64 KiB of text, far past what the printers build in one buffer.
const std::string &longMessage() {
  static const std::string message(kLongMessage, 'x');
  return message;
}

// The floor: one write(2) of a line formatted ahead of time.
void floorWrite() {
  if (::write(STDERR_FILENO, kLine, sizeof kLine - 1) < 0) benchmark::DoNotOptimize(errno);
}

// The formatted floor: the prefix and vsnprintf into a stack buffer, then one write(2).
BENCH_PRINTF(1, 2) __attribute__((noinline)) void formattedFloor(const char *format, ...) {
  char line[4096];
  std::memcpy(line, kPrefix, sizeof kPrefix - 1);
  std::size_t length = sizeof kPrefix - 1;
  std::va_list args;
  va_start(args, format);
  const int n = std::vsnprintf(line + length, sizeof line - length - 1, format, args);
  va_end(args);
  if (n < 0) return;
  length += std::min(static_cast<std::size_t>(n), sizeof line - length - 2);
  line[length++] = '\n';
  if (::write(STDERR_FILENO, line, length) < 0) benchmark::DoNotOptimize(errno);
}

// The naive form: a line streamed onto stderr in six stdio calls.
BENCH_PRINTF(1, 2) __attribute__((noinline)) void naive(const char *format, ...) {
  std::fputs(kName, stderr);
  std::fputs(": ", stderr);
  std::fputs("ERROR: ", stderr);
  std::va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
  std::fputc('\n', stderr);
  std::fflush(stderr);
}

// The whole line through one vfprintf, as the long case's yardstick.
BENCH_PRINTF(1, 2) __attribute__((noinline)) void oneVfprintf(const char *format, ...) {
  std::va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
}

#ifdef VARNIQERR_BENCH_SPDLOG
// spdlog's thread-safe stderr sink with the bare message pattern; the message carries the prefix.
spdlog::logger &spdlogLogger() {
  static spdlog::logger logger = [] {
    spdlog::logger made("bench", std::make_shared<spdlog::sinks::stderr_sink_mt>());
    made.set_pattern("%v");
    return made;
  }();
  return logger;
}
#endif

void libraryError() { VARNIQ_errorPrint(kFormat, kPath, kCode); }
void fprintfLine() {
  std::fprintf(stderr, "bench: ERROR: cannot open %s: code %d\n", kPath, kCode);
}

struct Way {
  const char *name;
  void (*print)();
  const char *expected;  // the bytes one call writes
};

const Way kWays[] = {
    {"library_error", libraryError, kLine},
    {"library_warning", [] { VARNIQ_errorPrintW(kFormat, kPath, kCode); }, kWarningLine},
    {"floor", floorWrite, kLine},
    {"formatted_floor", [] { formattedFloor(kFormat, kPath, kCode); }, kLine},
    {"fprintf", fprintfLine, kLine},
    // warnx(3) and error(3) put "bench: " (the program name set in main) before the message.
    {"warnx", [] { warnx("ERROR: cannot open %s: code %d", kPath, kCode); }, kLine},
    {"error", [] { error(0, 0, "ERROR: cannot open %s: code %d", kPath, kCode); }, kLine},
    {"naive", [] { naive(kFormat, kPath, kCode); }, kLine},
#ifdef VARNIQERR_BENCH_SPDLOG
    {"spdlog", [] { spdlogLogger().error("bench: ERROR: cannot open {}: code {}", kPath, kCode); },
     kLine},
#endif
};

// Printed from 2, 8 and 64 threads at once: the library formats outside stderr's lock, fprintf
// inside it.
constexpr int kThreadCounts[] = {2, 8, 64};
const Way kThreadedWays[] = {
    {"threaded_library_error", libraryError, kLine},
    {"threaded_fprintf", fprintfLine, kLine},
};

const Way kLongWays[] = {
    {"long_library_error", [] { VARNIQ_errorPrint("%s", longMessage().c_str()); }, nullptr},
    {"long_vfprintf", [] { oneVfprintf("bench: ERROR: %s\n", longMessage().c_str()); }, nullptr},
};

// The message that makes a line of Size bytes, "bench: ERROR: " to the newline.
template <std::size_t Size>
const char *sizedMessage() {
  static const std::string message(Size - (sizeof kPrefix - 1) - 1, 'x');
  return message.c_str();
}

// Lines of 10,000 and 60,000 bytes: the library against fprintf of the same line.
const Way kSizedWays[] = {
    {"line10k_library_error", [] { VARNIQ_errorPrint("%s", sizedMessage<10000>()); }, nullptr},
    {"line10k_fprintf", [] { std::fprintf(stderr, "bench: ERROR: %s\n", sizedMessage<10000>()); },
     nullptr},
    {"line60k_library_error", [] { VARNIQ_errorPrint("%s", sizedMessage<60000>()); }, nullptr},
    {"line60k_fprintf", [] { std::fprintf(stderr, "bench: ERROR: %s\n", sizedMessage<60000>()); },
     nullptr},
};

// A pipe whose read end another process empties as fast as it can, for the life of the
// benchmark. A process, not a thread, so that the benchmark's own process keeps one thread.
class DrainedPipe {
 public:
  DrainedPipe() {
    if (::pipe2(fds_, O_CLOEXEC) != 0) std::abort();
    reader_ = ::fork();
    if (reader_ < 0) std::abort();
    if (reader_ == 0) {
      ::close(fds_[1]);
      static char chunk[1 << 20];
      for (;;) {
        const ssize_t n = ::read(fds_[0], chunk, sizeof chunk);
        if (n == 0 || (n < 0 && errno != EINTR)) ::_exit(0);
      }
    }
    ::close(fds_[0]);
  }
  ~DrainedPipe() {
    ::close(fds_[1]);
    ::waitpid(reader_, nullptr, 0);
  }
  DrainedPipe(const DrainedPipe &) = delete;
  DrainedPipe &operator=(const DrainedPipe &) = delete;
  int writeEnd() const { return fds_[1]; }

 private:
  int fds_[2];
  pid_t reader_;
};

// Points fd 2 at another descriptor while it lives.
class StderrOn {
 public:
  explicit StderrOn(int fd) : saved_(::dup(STDERR_FILENO)) { ::dup2(fd, STDERR_FILENO); }
  ~StderrOn() {
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
  }
  StderrOn(const StderrOn &) = delete;
  StderrOn &operator=(const StderrOn &) = delete;

 private:
  int saved_;
};

// The write(2) calls (write, writev, pwrite) this process has made so far: syscw in
// /proc/self/io, which counts the C library's own writes too. -1 where the kernel keeps no count.
long long writeCalls() {
  std::FILE *io = std::fopen("/proc/self/io", "r");
  if (io == nullptr) return -1;
  char key[32];
  long long value = 0, calls = -1;
  while (std::fscanf(io, "%31[^:]: %lld ", key, &value) == 2) {
    if (std::strcmp(key, "syscw") == 0) calls = value;
  }
  std::fclose(io);
  return calls;
}

// Times the way's line and counts its writes per line (the counter writes_per_line).
void run(benchmark::State &state, const Way &way, int sink) {
  StderrOn redirected(sink);
  const long long before = writeCalls();
  for (auto _ : state) way.print();
  const long long after = writeCalls();
  state.SetItemsProcessed(state.iterations());
  if (before >= 0 && after >= 0 && state.iterations() > 0) {
    state.counters["writes_per_line"] =
        static_cast<double>(after - before) / static_cast<double>(state.iterations());
  }
}

// The same from several threads at once. Only the first thread moves fd 2: every thread waits
// at the loop's start until all are there, so the move comes before any line.
void runThreaded(benchmark::State &state, const Way &way, int sink) {
  std::optional<StderrOn> redirected;
  if (state.thread_index() == 0) redirected.emplace(sink);
  for (auto _ : state) way.print();
  state.SetItemsProcessed(state.iterations());
}

// Runs each short way once into a pipe and checks that it writes exactly its expected line.
bool waysWriteTheSameLine() {
  bool same = true;
  for (const Way &way : kWays) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return false;
    {
      StderrOn redirected(fds[1]);
      way.print();
    }
    char got[256];
    const ssize_t n = ::read(fds[0], got, sizeof got);
    ::close(fds[0]);
    ::close(fds[1]);
    if (n < 0 || std::string(got, static_cast<std::size_t>(n)) != way.expected) {
      std::fprintf(stderr, "%s writes %.*s instead of %s", way.name,
                   static_cast<int>(n < 0 ? 0 : n), got, way.expected);
      same = false;
    }
  }
  return same;
}

// "--lines WAY N": prints WAY's line N times to stderr and nothing else, for an instruction
// count by callgrind (bench/instructions.sh): N = 10000 less N = 0 is the cost of 10,000 lines.
int printLines(const char *name, long count) {
  for (const Way &way : kWays) {
    if (std::strcmp(way.name, name) != 0) continue;
    for (; count > 0; --count) way.print();
    return 0;
  }
  std::fprintf(stderr, "printers_bench: no way named %s\n", name);
  return 2;
}

// Makes this process one that has had a second thread, as most hosts are: the C library then
// takes stream locks and checks for cancellation where a single-threaded process need not.
void becomeThreaded() {
  std::thread([] {}).join();
}

// Takes "--threaded-host" out of argv; true if it was there.
bool takeThreadedHost(int &argc, char **argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--threaded-host") != 0) continue;
    for (int j = i; j < argc; ++j) argv[j] = argv[j + 1];
    --argc;
    return true;
  }
  return false;
}

}  // namespace

int main(int argc, char **argv) {
  // warnx(3) and error(3) take the program name from the C library's own variables.
  program_invocation_name = const_cast<char *>(kName);
  program_invocation_short_name = const_cast<char *>(kName);
  VARNIQ_errorProg(kName);
  ::signal(SIGPIPE, SIG_IGN);
  const bool threadedHost = takeThreadedHost(argc, argv);
  if (threadedHost) becomeThreaded();
  if (argc == 4 && std::strcmp(argv[1], "--lines") == 0) {
    return printLines(argv[2], std::strtol(argv[3], nullptr, 10));
  }

  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  if (!waysWriteTheSameLine()) return 1;
  // Rows with several threads make any process threaded, so a single-threaded host's figures
  // come from a run that leaves them out (--benchmark_filter=-threaded).
  benchmark::AddCustomContext("host", threadedHost ? "threaded" : "single-threaded");

  const int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (devNull < 0) return 1;
  DrainedPipe pipe;
  const struct {
    const char *name;
    int fd;
  } sinks[] = {{"devnull", devNull}, {"pipe", pipe.writeEnd()}};
  // Rows are named way/sink, e.g. library_error/devnull.
  const auto add = [](const Way &way, const char *sink, int fd) {
    benchmark::RegisterBenchmark((std::string(way.name) + "/" + sink).c_str(), run, way, fd);
  };
  for (const auto &sink : sinks) {
    for (const Way &way : kWays) add(way, sink.name, sink.fd);
    for (const Way &way : kLongWays) add(way, sink.name, sink.fd);
    for (const Way &way : kSizedWays) add(way, sink.name, sink.fd);
    // Named e.g. threaded_fprintf/pipe/real_time/threads:8; judged by lines per second.
    for (const Way &way : kThreadedWays) {
      for (int threads : kThreadCounts) {
        benchmark::RegisterBenchmark((std::string(way.name) + "/" + sink.name).c_str(), runThreaded,
                                     way, sink.fd)
            ->Threads(threads)
            ->UseRealTime();
      }
    }
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  ::close(devNull);
  return 0;
}
