// SPDX-License-Identifier: MIT
// The printers allocate nothing of their own. This binary replaces the C library's allocator
// with one that counts every call while a window is open; the C library itself calls the
// replacement too, so an allocation anywhere below a printer (formatting, stdio) is counted as
// well. The C library's formatting may allocate (glibc 2.41's %m does, twice a call), so each
// printer call is measured against a plain vsnprintf of the same format and arguments in the same
// process, and may make no allocator call beyond it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>
#include <varniq/library_error.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VARNIQ_OWN_ALLOCATOR 0  // the sanitizer's runtime owns the allocator
#else
#define VARNIQ_OWN_ALLOCATOR 1
#endif

namespace {

std::atomic<bool> counting{false};
std::atomic<long> calls{0};

}  // namespace

#if VARNIQ_OWN_ALLOCATOR
namespace {
void count() {
  if (counting.load(std::memory_order_relaxed)) calls.fetch_add(1, std::memory_order_relaxed);
}
}  // namespace

extern "C" {
void *__libc_malloc(std::size_t size);
void *__libc_calloc(std::size_t count, std::size_t size);
void *__libc_realloc(void *old, std::size_t size);
void *__libc_memalign(std::size_t alignment, std::size_t size);
void __libc_free(void *block);

void *malloc(std::size_t size) noexcept {
  count();
  return __libc_malloc(size);
}
void *calloc(std::size_t n, std::size_t size) noexcept {
  count();
  return __libc_calloc(n, size);
}
void *realloc(void *old, std::size_t size) noexcept {
  count();
  return __libc_realloc(old, size);
}
// free(nullptr) does nothing and is not counted: the C library's message lookup behind %m
// makes such a call.
void free(void *block) noexcept {
  if (block != nullptr) count();
  __libc_free(block);
}
void *memalign(std::size_t alignment, std::size_t size) noexcept {
  count();
  return __libc_memalign(alignment, size);
}
void *aligned_alloc(std::size_t alignment, std::size_t size) noexcept {
  count();
  return __libc_memalign(alignment, size);
}
int posix_memalign(void **block, std::size_t alignment, std::size_t size) noexcept {
  count();
  if (alignment % sizeof(void *) != 0 || (alignment & (alignment - 1)) != 0) return EINVAL;
  void *got = __libc_memalign(alignment, size);
  if (got == nullptr) return ENOMEM;
  *block = got;
  return 0;
}
}
#endif

namespace {

// Counts the allocator calls made by body, with fd 2 on an in-memory file whose bytes are
// returned in written. Nothing else runs in this process meanwhile.
template <class Body>
long allocationsIn(Body body, std::string &written) {
  const int file = ::memfd_create("stderr", 0);
  const int saved = ::dup(2);
  ::dup2(file, 2);
  calls = 0;
  counting = true;
  body();
  counting = false;
  ::dup2(saved, 2);
  ::close(saved);
  written.assign(static_cast<std::size_t>(::lseek(file, 0, SEEK_END)), '\0');
  if (::pread(file, &written[0], written.size(), 0) != static_cast<ssize_t>(written.size())) {
    written = "(unreadable)";
  }
  ::close(file);
  return calls;
}

constexpr int kRounds = 200;
const std::string &longText() {
  static const std::string text(5000, 'L');
  return text;
}
const std::string &hugeText() {
  static const std::string text(64 * 1024, 'H');
  return text;
}

// What the printers do beyond the C library: a plain vsnprintf into a stack buffer.
VARNIQ_PRINTF(1, 2) void plain(const char *format, ...) {
  char buffer[4096];
  std::va_list args;
  va_start(args, format);
  std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
}

// Through a plain function pointer, which carries no format check to object to a null format.
void (*const printNull)(const char *, ...) = VARNIQ_errorPrint;

struct Case {
  const char *name;                // set by VARNIQ_errorProg inside the window
  const char *prefix;              // what that name becomes at the start of a line
  void (*print)(int round);        // one printer call
  void (*plain)(int round);        // vsnprintf of the same format and arguments
  const char *call;                // the printer call as written, for messages
  std::string (*line)(int round);  // the line print writes, after the prefix
};

// The print, plain and call members of a case from one printer and its arguments, in which i
// is the round.
#define VARNIQ_CALL(printer, ...)                                                           \
  [](int i) { (void)i, printer(__VA_ARGS__); }, [](int i) { (void)i, plain(__VA_ARGS__); }, \
      #printer "(" #__VA_ARGS__ ")"

constexpr const char *kLongName = "a-program-name-longer-than-31-bytes";
constexpr const char *kShortened = "...am-name-longer-than-31-bytes: ";

// Short lines (one write) and long ones (streamed), errors and warnings, named and unnamed.
const Case kCases[] = {
    {kLongName, kShortened, VARNIQ_CALL(VARNIQ_errorPrint, "short %1$d %2$s %2$s", i, "x"),
     [](int i) { return "ERROR: short " + std::to_string(i) + " x x\n"; }},
    {kLongName, kShortened, VARNIQ_CALL(VARNIQ_errorPrintW, "%s: %m", "open"),
     [](int) { return std::string("WARNING: open: ") + std::strerror(ENOENT) + "\n"; }},
    {kLongName, kShortened, VARNIQ_CALL(VARNIQ_errorPrint, "%s", longText().c_str()),
     [](int) { return "ERROR: " + longText() + "\n"; }},
    {kLongName, kShortened, VARNIQ_CALL(VARNIQ_errorPrintW, "%s %d", hugeText().c_str(), i),
     [](int i) { return "WARNING: " + hugeText() + " " + std::to_string(i) + "\n"; }},
    {kLongName, kShortened, [](int) { printNull(nullptr); }, [](int) { plain("(null)"); },
     "VARNIQ_errorPrint(nullptr)", [](int) { return std::string("ERROR: (null)\n"); }},
    {"p", "p: ", VARNIQ_CALL(VARNIQ_errorPrintW, "named %c", 'p'),
     [](int) { return std::string("WARNING: named p\n"); }},
};

TEST(Allocation, PrintersAllocateNothingBeyondFormatting) {
  if (!VARNIQ_OWN_ALLOCATOR) GTEST_SKIP() << "the sanitizer's runtime owns malloc and free here";
  // No warm-up: the first case's printer makes the process's very first line on stderr (its
  // baseline, run first, writes nothing there).
  for (const Case &c : kCases) {
    std::string expected;  // made outside the windows, and so are the texts
    for (int i = 0; i < kRounds; ++i) expected += c.prefix + c.line(i);
    std::string written;
    const long formatting = allocationsIn(
        [&] {
          for (int i = 0; i < kRounds; ++i) {
            errno = ENOENT;
            c.plain(i);
          }
        },
        written);
    const long printing = allocationsIn(
        [&] {
          VARNIQ_errorProg(c.name);
          for (int i = 0; i < kRounds; ++i) {
            errno = ENOENT;
            c.print(i);
          }
        },
        written);
    EXPECT_LE(printing, formatting)
        << c.call << " " << kRounds << " times: allocator calls beyond vsnprintf's";
    EXPECT_TRUE(written == expected)
        << c.call << ": output differs, " << written.size() << " bytes";
  }
}

// The counter itself must see allocations, also those the C library makes inside its calls.
TEST(Allocation, CounterSeesDirectAndCLibraryAllocations) {
  if (!VARNIQ_OWN_ALLOCATOR) GTEST_SKIP() << "the sanitizer's runtime owns malloc and free here";
  std::string unused;
  EXPECT_EQ(allocationsIn(
                [] {
                  void *(*volatile allocate)(std::size_t) = std::malloc;
                  std::free(allocate(16));
                },
                unused),
            2);
  EXPECT_GT(allocationsIn(
                [] {
                  char *text = nullptr;
                  std::size_t size = 0;
                  FILE *memory = ::open_memstream(&text, &size);
                  std::fputs("grows", memory);
                  std::fclose(memory);
                  std::free(text);
                },
                unused),
            0);
}

}  // namespace
