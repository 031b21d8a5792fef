// SPDX-License-Identifier: MIT
// Whole lines under load: many processes and threads print into one pipe, and every line must
// arrive once, whole, in its thread's order, with not a byte more or less in all.
//
// VARNIQERR_STRESS_SCALE (default 1) scales the number of lines, for slow sanitizer builds.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>
#include <varniq/library_error.h>

#include <algorithm>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "capture.h"

namespace {

constexpr char kName[] = "stress";

// Mixes the numbers of one line into well-spread bits.
std::uint64_t mix(int proc, int thread, int seq) {
  std::uint64_t x = (static_cast<std::uint64_t>(proc) << 48) ^
                    (static_cast<std::uint64_t>(thread) << 32) ^ static_cast<std::uint64_t>(seq);
  x += 0x9E3779B97F4A7C15u;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9u;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBu;
  return x ^ (x >> 31);
}

std::uint32_t checksum(const char *text, std::size_t length) {
  std::uint32_t sum = 2166136261u;  // FNV-1a
  for (std::size_t i = 0; i < length; ++i) {
    sum = (sum ^ static_cast<unsigned char>(text[i])) * 16777619u;
  }
  return sum;
}

// Payloads are cut from this: every byte value but NUL and newline, in a scrambled order.
const std::string &patternText() {
  static const std::string text = [] {
    std::string t(1 << 18, ' ');
    for (std::size_t i = 0; i < t.size(); ++i) {
      t[i] = static_cast<char>(1 + mix(7, 7, static_cast<int>(i)) % 254);
      if (t[i] == '\n') t[i] = '!';
    }
    return t;
  }();
  return text;
}

struct Plan {
  int procs, threads, lines;
  std::size_t (*length)(int proc, int thread, int seq);  // of the payload

  bool isError(int p, int t, int s) const { return (mix(p, t, s) >> 7) & 1; }
  const char *prefix(int p, int t, int s) const {
    return isError(p, t, s) ? "stress: ERROR: " : "stress: WARNING: ";
  }
  const char *payload(int p, int t, int s) const {
    const std::size_t room = patternText().size() - length(p, t, s);
    return patternText().data() + mix(p, t, s) % room;
  }
};

// Every message opens with this fixed-width head, so its length is known ahead.
constexpr char kHead[] = "P%02d T%02d S%06d L%06zu C%08" PRIx32 " ";
constexpr std::size_t kHeadLength = 34;

// Prints a thread's lines, each "<head><payload>", errors and warnings mixed.
void printLines(const Plan &plan, int p, int t) {
  std::string text;
  for (int s = 0; s < plan.lines; ++s) {
    const std::size_t length = plan.length(p, t, s);
    const char *payload = plan.payload(p, t, s);
    char head[kHeadLength + 1];
    if (std::snprintf(head, sizeof head, kHead, p, t, s, length, checksum(payload, length)) !=
        static_cast<int>(kHeadLength)) {
      std::abort();
    }
    text.assign(head).append(payload, length);
    if (plan.isError(p, t, s)) {
      VARNIQ_errorPrint("%s", text.c_str());
    } else {
      VARNIQ_errorPrintW("%s", text.c_str());
    }
  }
}

// The body of the capturing child: forks the writers and reports whether all ended well.
int runWriters(const Plan &plan) {
  VARNIQ_errorProg(kName);
  for (int p = 0; p < plan.procs; ++p) {
    if (::fork() != 0) continue;
    std::vector<std::thread> threads;
    for (int t = 0; t < plan.threads; ++t) threads.emplace_back(printLines, std::cref(plan), p, t);
    for (std::thread &thread : threads) thread.join();
    leave_child(0);
  }
  int status = 0, failed = 0;
  while (::wait(&status) > 0) failed += !(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  return failed;
}

// Checks lines as they arrive and keeps the first few faults found.
class Checker {
 public:
  explicit Checker(const Plan &plan)
      : plan_(plan), next_(static_cast<std::size_t>(plan.procs * plan.threads), 0) {}

  void feed(const char *data, std::size_t size) {
    bytes_ += size;
    pending_.append(data, size);
    std::size_t start = 0, end;
    while ((end = pending_.find('\n', start)) != std::string::npos) {
      checkLine(pending_.data() + start, end - start);
      start = end + 1;
    }
    pending_.erase(0, start);
  }

  // Faults found, with what should have come but did not.
  std::string faults() {
    if (!pending_.empty()) fault("unterminated tail", pending_.data(), pending_.size());
    for (int p = 0; p < plan_.procs; ++p) {
      for (int t = 0; t < plan_.threads; ++t) {
        const int got = next_[static_cast<std::size_t>(p * plan_.threads + t)];
        if (got != plan_.lines) {
          faults_ += "P" + std::to_string(p) + " T" + std::to_string(t) + ": " +
                     std::to_string(got) + " lines in order, not " + std::to_string(plan_.lines) +
                     "\n";
        }
      }
    }
    return faults_;
  }

  std::size_t bytes() const { return bytes_; }

  std::size_t expectedBytes() const {
    std::size_t total = 0;
    for (int p = 0; p < plan_.procs; ++p) {
      for (int t = 0; t < plan_.threads; ++t) {
        for (int s = 0; s < plan_.lines; ++s) {
          total += std::strlen(plan_.prefix(p, t, s)) + kHeadLength + plan_.length(p, t, s) + 1;
        }
      }
    }
    return total;
  }

 private:
  void fault(const char *what, const char *line, std::size_t length) {
    if (++faultCount_ > 10) return;
    faults_ += std::string(what) + ": " + std::string(line, std::min<std::size_t>(length, 60)) +
               "... (" + std::to_string(length) + " bytes)\n";
  }

  void checkLine(const char *line, std::size_t length) {
    // sscanf measures its whole input, so it gets the start of the line on its own.
    const std::string start(line, std::min<std::size_t>(length, 64));
    const std::size_t at = start.find(" P");
    int p = -1, t = -1, s = -1;
    std::size_t size = 0;
    std::uint32_t sum = 0;
    if (at == std::string::npos ||
        std::sscanf(start.c_str() + at + 1, "P%d T%d S%d L%zu C%" SCNx32, &p, &t, &s, &size,
                    &sum) != 5 ||
        p < 0 || p >= plan_.procs || t < 0 || t >= plan_.threads || s < 0) {
      return fault("unreadable line", line, length);
    }
    const std::size_t prefix = std::strlen(plan_.prefix(p, t, s));
    if (std::string(line, at + 1) != plan_.prefix(p, t, s)) {
      return fault("wrong name or tag", line, length);
    }
    if (length != prefix + kHeadLength + size || size != plan_.length(p, t, s) ||
        checksum(line + prefix + kHeadLength, size) != sum) {
      return fault("torn line", line, length);
    }
    int &next = next_[static_cast<std::size_t>(p * plan_.threads + t)];
    if (s != next) return fault("lost, repeated or out of order", line, length);
    ++next;
  }

  const Plan &plan_;
  std::vector<int> next_;  // each thread's next sequence number
  std::string pending_;    // an incomplete last line
  std::size_t bytes_ = 0;
  int faultCount_ = 0;
  std::string faults_;
};

int scaled(int lines) {
  const char *scale = std::getenv("VARNIQERR_STRESS_SCALE");
  const double factor = scale ? std::atof(scale) : 1.0;
  return std::max(2, static_cast<int>(lines * factor));
}

void expectWholeLines(const Plan &plan) {
  Checker checker(plan);
  const int status =
      capture::stream([&] { return runWriters(plan); },
                      [&](const char *data, std::size_t n) { checker.feed(data, n); });
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "writers' status " << status;
  EXPECT_EQ(checker.faults(), "");
  EXPECT_EQ(checker.bytes(), checker.expectedBytes());
}

// Payloads of 1 to 4000 bytes: every line fits one write(2).
std::size_t shortLength(int p, int t, int s) {
  if (s < 2) return s == 0 ? 1 : 4000;  // both ends of the range, in every thread
  return 1 + mix(p, t, s) % 4000;
}

// Lines past 4096 bytes, streamed under stderr's lock; every third one short in between.
std::size_t longLength(int p, int t, int s) {
  if (s % 3 == 2) return shortLength(p, t, s);
  return 4097 + mix(p, t, s) % (128 * 1024);
}

TEST(Stress, EightProcessesOfEightThreadsOnOnePipe) {
  expectWholeLines(Plan{8, 8, scaled(5000), shortLength});
}

TEST(Stress, LongLinesFromThreadsOfOneProcess) {
  expectWholeLines(Plan{1, 8, scaled(300), longLength});
}

}  // namespace
