// SPDX-License-Identifier: MIT
// Cost of one error line: the library's printers beside the ways a program could print the same
// line, with stderr on /dev/null and on a pipe that another process drains. Every short way
// writes the same bytes, "bench: ERROR: cannot open /var/tmp/input-01.db: code 13\n" (the
// warning row says WARNING), and every way of a 10,000- or 60,000-byte line the same bytes as the
// others of its line; main checks that once before timing anything.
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
#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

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

// Lines of 10,000 and 60,000 bytes, "bench: ERROR: " to the newline, of two kinds: one %s of
// text, and many small conversions ("%d," of 1234, five bytes each, as a list or a table row is
// printed). Each way prints the same bytes as the others of its line.
constexpr int kSmallInt = 1234;  // "1234,": five bytes
constexpr std::size_t kSmallIntBytes = 5;
template <std::size_t Size>
constexpr std::size_t kMessageSize = Size - (sizeof kPrefix - 1) - 1;
template <std::size_t Size>
constexpr std::size_t kSmallInts = kMessageSize<Size> / kSmallIntBytes;
static_assert(kMessageSize<10000> % kSmallIntBytes == 0, "10,000 bytes of ints");
static_assert(kMessageSize<60000> % kSmallIntBytes == 0, "60,000 bytes of ints");

std::string repeated(const char *piece, std::size_t count) {
  std::string made;
  for (std::size_t i = 0; i < count; ++i) made += piece;
  return made;
}

template <std::size_t Size>
const std::string &textMessage() {
  static const std::string message(kMessageSize<Size>, 'x');
  return message;
}

template <std::size_t Size>
const std::string &textLine() {
  static const std::string line = kPrefix + textMessage<Size>() + "\n";
  return line;
}

// The library's format of the text kind: an array of its own for each size, so that no other
// row passes the same address (the library remembers long lines' formats by address).
template <std::size_t Size>
const char *textFormat() {
  static const char format[] = "%s";
  return format;
}

template <std::size_t Size>
const std::string &textFprintfFormat() {
  static const std::string format = std::string(kPrefix) + "%s\n";
  return format;
}

template <std::size_t Size>
const std::string &intsFormat() {
  static const std::string format = repeated("%d,", kSmallInts<Size>);
  return format;
}

template <std::size_t Size>
const std::string &intsFprintfFormat() {
  static const std::string format = kPrefix + intsFormat<Size>() + "\n";
  return format;
}

template <std::size_t Size>
const std::string &intsLine() {
  static const std::string line = kPrefix + repeated("1234,", kSmallInts<Size>) + "\n";
  return line;
}

template <std::size_t>
constexpr int smallInt() {
  return kSmallInt;
}

// One call with as many int arguments as the format has conversions.
template <std::size_t... I>
__attribute__((noinline)) void libraryIntsCall(const char *format, std::index_sequence<I...>) {
  VARNIQ_errorPrint(format, smallInt<I>()...);
}

template <std::size_t... I>
__attribute__((noinline)) void fprintfIntsCall(const char *format, std::index_sequence<I...>) {
  std::fprintf(stderr, format, smallInt<I>()...);
}

// Copies of a format, each at the start of pages of its own, handed out in turn. The library
// remembers the formats that made a 4097..65536-byte line, in a few slots keyed by the format's
// address, and skips their measuring pass; a row cycling through 64 copies passes, at every
// call, a format it has not seen since 63 other formats came by, and so times a first long line.
class FormatCopies {
 public:
  static constexpr std::size_t kCopies = 64;
  static constexpr std::size_t kPage = 4096;
  explicit FormatCopies(const std::string &format)
      : stride_((format.size() + kPage) / kPage * kPage), storage_(stride_ * (kCopies + 1)) {
    const auto start = reinterpret_cast<std::uintptr_t>(storage_.data());
    char *first = storage_.data() + (kPage - start % kPage) % kPage;
    for (std::size_t i = 0; i < kCopies; ++i) {
      copies_[i] = first + i * stride_;
      std::memcpy(copies_[i], format.c_str(), format.size() + 1);
    }
  }
  const char *next() {
    const char *format = copies_[next_];
    next_ = (next_ + 1) % kCopies;
    return format;
  }

 private:
  std::size_t stride_;
  std::vector<char> storage_;
  char *copies_[kCopies] = {};
  std::size_t next_ = 0;
};

template <std::size_t Size>
void libraryText() {
  VARNIQ_errorPrint(textFormat<Size>(), textMessage<Size>().c_str());
}

template <std::size_t Size>
void libraryTextFirst() {
  static FormatCopies copies("%s");
  VARNIQ_errorPrint(copies.next(), textMessage<Size>().c_str());
}

template <std::size_t Size>
void fprintfText() {
  std::fprintf(stderr, textFprintfFormat<Size>().c_str(), textMessage<Size>().c_str());
}

template <std::size_t Size>
void fprintfTextFirst() {
  static FormatCopies copies(textFprintfFormat<Size>());
  std::fprintf(stderr, copies.next(), textMessage<Size>().c_str());
}

// The floor of a line of Size bytes: one write(2) of it, formatted ahead of time. It stands for
// both kinds: a write's cost does not depend on the bytes.
template <std::size_t Size>
void floorText() {
  const std::string &line = textLine<Size>();
  if (::write(STDERR_FILENO, line.data(), line.size()) < 0) benchmark::DoNotOptimize(errno);
}

template <std::size_t Size>
void libraryInts() {
  libraryIntsCall(intsFormat<Size>().c_str(), std::make_index_sequence<kSmallInts<Size>>());
}

template <std::size_t Size>
void libraryIntsFirst() {
  static FormatCopies copies(intsFormat<Size>());
  libraryIntsCall(copies.next(), std::make_index_sequence<kSmallInts<Size>>());
}

template <std::size_t Size>
void fprintfInts() {
  fprintfIntsCall(intsFprintfFormat<Size>().c_str(), std::make_index_sequence<kSmallInts<Size>>());
}

template <std::size_t Size>
void fprintfIntsFirst() {
  static FormatCopies copies(intsFprintfFormat<Size>());
  fprintfIntsCall(copies.next(), std::make_index_sequence<kSmallInts<Size>>());
}

struct LongWay {
  std::string name;
  void (*print)();
  const std::string &(*line)();  // the bytes one call writes
};

// The rows of one line size, named e.g. line10k_ints_first_library_error: the library, one
// fprintf of the whole line, the same cycling through copies of the format, and the floor.
template <std::size_t Size>
std::vector<LongWay> sizedWays(const std::string &label) {
  return {
      {label + "_library_error", libraryText<Size>, textLine<Size>},
      {label + "_fprintf", fprintfText<Size>, textLine<Size>},
      {label + "_first_library_error", libraryTextFirst<Size>, textLine<Size>},
      {label + "_first_fprintf", fprintfTextFirst<Size>, textLine<Size>},
      {label + "_floor", floorText<Size>, textLine<Size>},
      {label + "_ints_library_error", libraryInts<Size>, intsLine<Size>},
      {label + "_ints_fprintf", fprintfInts<Size>, intsLine<Size>},
      {label + "_ints_first_library_error", libraryIntsFirst<Size>, intsLine<Size>},
      {label + "_ints_first_fprintf", fprintfIntsFirst<Size>, intsLine<Size>},
  };
}

const std::vector<LongWay> &longWays() {
  static const std::vector<LongWay> ways = [] {
    std::vector<LongWay> made = sizedWays<10000>("line10k");
    for (LongWay &way : sizedWays<60000>("line60k")) made.push_back(std::move(way));
    return made;
  }();
  return ways;
}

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
void run(benchmark::State &state, void (*print)(), int sink) {
  StderrOn redirected(sink);
  const long long before = writeCalls();
  for (auto _ : state) print();
  const long long after = writeCalls();
  state.SetItemsProcessed(state.iterations());
  if (before >= 0 && after >= 0 && state.iterations() > 0) {
    state.counters["writes_per_line"] =
        static_cast<double>(after - before) / static_cast<double>(state.iterations());
  }
}

// The first line of a threaded row's repetition, in ns of the steady clock: the earliest any of
// its threads began.
std::atomic<std::int64_t> groupStart;

std::int64_t steadyNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The same from several threads at once. Only the first thread moves fd 2: every thread waits
// at the loop's start until all are there, so the move comes before any line, and at its end
// until all are done. The first thread then counts the lines of all per second of the wall
// clock, from the first line of any thread to the end of the last (lines_per_second): Google
// Benchmark's own rate divides by the threads' mean time, each thread's from its own start,
// which counts too many lines a second when the threads outnumber the CPUs and take turns.
void runThreaded(benchmark::State &state, const Way &way, int sink) {
  std::optional<StderrOn> redirected;
  if (state.thread_index() == 0) {
    redirected.emplace(sink);
    groupStart.store(std::numeric_limits<std::int64_t>::max());
  }
  bool first = true;
  for (auto _ : state) {
    if (first) {
      first = false;
      std::int64_t start = steadyNs(), earliest = groupStart.load();
      while (start < earliest && !groupStart.compare_exchange_weak(earliest, start)) {
      }
    }
    way.print();
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0 && state.iterations() > 0) {
    const double seconds = static_cast<double>(steadyNs() - groupStart.load()) * 1e-9;
    state.counters["lines_per_second"] =
        static_cast<double>(state.iterations()) * state.threads() / seconds;
  }
}

// What one call of print writes to fd 2, read from a pipe large enough for a long line.
std::optional<std::string> written(void (*print)()) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return std::nullopt;
  ::fcntl(fds[1], F_SETPIPE_SZ, 1 << 20);
  {
    StderrOn redirected(fds[1]);
    print();
  }
  ::close(fds[1]);
  std::string got;
  char chunk[4096];
  ssize_t n;
  while ((n = ::read(fds[0], chunk, sizeof chunk)) > 0)
    got.append(chunk, static_cast<std::size_t>(n));
  ::close(fds[0]);
  if (n < 0) return std::nullopt;
  return got;
}

// Runs each way once into a pipe and checks that it writes exactly its expected line.
bool waysWriteTheSameLine() {
  bool same = true;
  for (const Way &way : kWays) {
    const std::optional<std::string> got = written(way.print);
    if (got != std::string(way.expected)) {
      std::fprintf(stderr, "%s writes %s instead of %s", way.name, got ? got->c_str() : "nothing",
                   way.expected);
      same = false;
    }
  }
  for (const LongWay &way : longWays()) {
    const std::optional<std::string> got = written(way.print);
    if (got != way.line()) {
      std::fprintf(stderr, "%s writes %zu bytes that are not its %zu-byte line\n", way.name.c_str(),
                   got ? got->size() : 0, way.line().size());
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
  const auto add = [](const std::string &way, void (*print)(), const char *sink, int fd) {
    benchmark::RegisterBenchmark((way + "/" + sink).c_str(), run, print, fd);
  };
  for (const auto &sink : sinks) {
    for (const Way &way : kWays) add(way.name, way.print, sink.name, sink.fd);
    for (const Way &way : kLongWays) add(way.name, way.print, sink.name, sink.fd);
    for (const LongWay &way : longWays()) add(way.name, way.print, sink.name, sink.fd);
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
