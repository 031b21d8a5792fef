// The printers allocate nothing. This binary replaces the C library's allocator with one that
// counts every call while a window is open; the C library itself calls the replacement too, so
// an allocation anywhere below a printer (formatting, stdio) is counted as well.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>
#include <varniq/library_error.h>

#include <atomic>
#include <cerrno>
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
long allocationsIn(void (*body)(), std::string &written) {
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

// Short lines (one write) and long ones (streamed), errors and warnings, after naming.
void printMany() {
  const char *volatile none = nullptr;
  VARNIQ_errorProg("a-program-name-longer-than-31-bytes");
  for (int i = 0; i < kRounds; ++i) {
    VARNIQ_errorPrint("short %1$d %2$s %2$s", i, "x");
    errno = ENOENT;
    VARNIQ_errorPrintW("%s: %m", "open");
    VARNIQ_errorPrint("%s", longText().c_str());
    VARNIQ_errorPrintW("%s %d", hugeText().c_str(), i);
    VARNIQ_errorPrint(none);
  }
  VARNIQ_errorProg("p");
  VARNIQ_errorPrintW("named %c", 'p');
}

std::string expectedOutput() {
  const std::string name = "...am-name-longer-than-31-bytes: ";
  std::string all;
  for (int i = 0; i < kRounds; ++i) {
    const std::string n = std::to_string(i);
    all += name + "ERROR: short " + n + " x x\n";
    all += name + "WARNING: open: " + std::strerror(ENOENT) + "\n";
    all += name + "ERROR: " + longText() + "\n";
    all += name + "WARNING: " + hugeText() + " " + n + "\n";
    all += name + "ERROR: (null)\n";
  }
  return all + "p: WARNING: named p\n";
}

TEST(Allocation, PrintersAllocateNothing) {
  if (!VARNIQ_OWN_ALLOCATOR) GTEST_SKIP() << "the sanitizer's runtime owns malloc and free here";
  const std::string expected = expectedOutput();  // also makes the texts, outside the window
  std::string written;
  // No warm-up: the count starts with the process's very first line on stderr.
  EXPECT_EQ(allocationsIn(printMany, written), 0);
  EXPECT_TRUE(written == expected) << "output differs, " << written.size() << " bytes";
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
