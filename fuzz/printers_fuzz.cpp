// SPDX-License-Identifier: MIT
// Fuzzes the name store and both printers. An input is a flags byte, then a name (any bytes up
// to the first NUL, of any length), then a message (up to the next NUL or the end). The target
// sets the name, prints the message through "%s", captures fd 2 in a memfd and compares the
// bytes with its own model of the line.
#include <sanitizer/common_interface_defs.h>
#include <sys/mman.h>
#include <unistd.h>
#include <varniq/library_error.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

int captured = -1;    // the memfd that stands in for fd 2 during a call
int realStderr = -1;  // fd 2 as the fuzzer got it

struct Input {
  bool warning;
  bool nullName;  // VARNIQ_errorProg(nullptr) instead of the (then empty) name
  int callerErrno;
  std::string name, message;
};

Input parse(const std::uint8_t *data, std::size_t size) {
  const std::uint8_t flags = size > 0 ? data[0] : 0;
  const char *rest = reinterpret_cast<const char *>(data) + (size > 0);
  const char *end = reinterpret_cast<const char *>(data) + size;
  Input in{(flags & 1) != 0, (flags & 2) != 0, 1 + (flags >> 2), {}, {}};
  const std::size_t nameLength = strnlen(rest, static_cast<std::size_t>(end - rest));
  in.name.assign(rest, nameLength);
  rest += nameLength;
  if (rest < end) ++rest;  // the NUL after the name
  in.message.assign(rest, strnlen(rest, static_cast<std::size_t>(end - rest)));
  if (in.nullName) in.name.clear();
  return in;
}

// The line as it must be: a name of up to 31 bytes whole, a longer one as "..." and its last 28
// bytes; ": " only after a name; the tag; the message; one newline.
std::string expectedLine(const Input &in) {
  std::string name = in.name;
  if (name.size() > 31) name = "..." + name.substr(name.size() - 28);
  if (!name.empty()) name += ": ";
  return name + (in.warning ? "WARNING: " : "ERROR: ") + in.message + "\n";
}

// Runs the library on the input with fd 2 on the memfd; returns what it wrote there.
std::string printedLine(const Input &in, int &errnoAfter) {
  ::ftruncate(captured, 0);
  ::lseek(captured, 0, SEEK_SET);
  ::dup2(captured, 2);
  VARNIQ_errorProg(in.nullName ? nullptr : in.name.c_str());
  errno = in.callerErrno;
  if (in.warning) {
    VARNIQ_errorPrintW("%s", in.message.c_str());
  } else {
    VARNIQ_errorPrint("%s", in.message.c_str());
  }
  errnoAfter = errno;
  ::dup2(realStderr, 2);
  std::string bytes(static_cast<std::size_t>(::lseek(captured, 0, SEEK_END)), '\0');
  if (::pread(captured, &bytes[0], bytes.size(), 0) != static_cast<ssize_t>(bytes.size())) {
    std::abort();
  }
  return bytes;
}

// Prints bytes with everything but printable ASCII escaped.
void show(const char *label, const std::string &bytes) {
  std::fprintf(stderr, "%s (%zu bytes): \"", label, bytes.size());
  for (unsigned char c : bytes) {
    if (c >= 0x20 && c < 0x7F && c != '\\' && c != '"') {
      std::fputc(c, stderr);
    } else {
      std::fprintf(stderr, "\\x%02X", c);
    }
  }
  std::fputs("\"\n", stderr);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  captured = ::memfd_create("fd2", 0);
  realStderr = ::dup(2);
  if (captured < 0 || realStderr < 0) std::abort();
  // A sanitizer report made during a call must not land in the capture.
  __sanitizer_set_report_fd(reinterpret_cast<void *>(static_cast<std::intptr_t>(realStderr)));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const Input in = parse(data, size);
  int errnoAfter = 0;
  const std::string got = printedLine(in, errnoAfter);  // fd 2 is restored from here on
  const std::string want = expectedLine(in);
  if (got != want || errnoAfter != in.callerErrno) {
    std::fprintf(stderr, "mismatch: %s, %s name, errno %d before and %d after\n",
                 in.warning ? "warning" : "error", in.nullName ? "null" : "given", in.callerErrno,
                 errnoAfter);
    show("name    ", in.name);
    show("message ", in.message);
    show("expected", want);
    show("printed ", got);
    std::abort();
  }
  return 0;
}
