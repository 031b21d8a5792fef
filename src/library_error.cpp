// The program-name store and the two line printers.
#include "varniq/library_error.h"

#include <stdio_ext.h>
#include <unistd.h>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

constexpr std::size_t kNameSize = 32;
constexpr char kEllipsis[] = "...";
constexpr std::size_t kEllipsisLength = sizeof kEllipsis - 1;
constexpr std::size_t kKeptTail = kNameSize - 1 - kEllipsisLength;
// Linux keeps a write(2) of up to PIPE_BUF bytes whole on a pipe, so lines up to this size
// are built here and written in one call.
constexpr std::size_t kLineMax = 4096;

// The stored program name; zero-filled at load, so empty until VARNIQ_errorProg.
char _VARNIQerrorProgName[kNameSize];

std::size_t append(char *to, const char *text, std::size_t length) {
  std::memcpy(to, text, length);
  return length;
}

// Copies "name: TAG: " (or "TAG: " with no name) to line and returns its length. The whole
// name store is copied and then measured, and the tag's size is known here, so every copy is a
// fixed-size one: a few moves. The bytes past the prefix are overwritten by the message.
template <std::size_t TagSize>
std::size_t putPrefix(char *line, const char (&tag)[TagSize]) {
  std::memcpy(line, _VARNIQerrorProgName, kNameSize);
  std::size_t length = std::strlen(line);
  if (length > 0) length += append(line + length, ": ", 2);
  return length + append(line + length, tag, TagSize - 1);
}

void writeAll(int fd, const char *data, std::size_t length) {
  while (length > 0) {
    ssize_t written = ::write(fd, data, length);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    data += written;
    length -= static_cast<std::size_t>(written);
  }
}

// Writes a finished line after whatever the host left in stderr's buffer, in one write(2)
// when stderr has a descriptor. The caller holds stderr's lock. The first fflush is skipped
// when the stream holds no output and was not last read, since it would then do nothing.
// Inline: it is the short line's path from both printers.
inline void putLine(const char *line, std::size_t length) {
  if (__fpending(stderr) != 0 || __freading(stderr) != 0) std::fflush(stderr);
  int fd = fileno(stderr);
  if (fd >= 0) {
    writeAll(fd, line, length);
  } else {
    std::fwrite(line, 1, length, stderr);
    std::fflush(stderr);
  }
}

// A message too long for one buffer goes straight onto the stream, unlimited in length.
void streamLine(const char *prefix, std::size_t prefixLength, const char *format, std::va_list args,
                int callerErrno) {
  std::fwrite(prefix, 1, prefixLength, stderr);
  errno = callerErrno;
  std::vfprintf(stderr, format, args);
  std::fputc('\n', stderr);
  std::fflush(stderr);
}

template <std::size_t TagSize>
void printLine(const char (&tag)[TagSize], const char *format, std::va_list args) {
  const int callerErrno = errno;
  if (format == nullptr) format = "(null)";
  char line[kLineMax];
  const std::size_t prefixLength = putPrefix(line, tag);
  std::va_list again;
  va_copy(again, args);
  const int messageLength =
      std::vsnprintf(line + prefixLength, kLineMax - prefixLength, format, args);
  flockfile(stderr);
  if (messageLength >= 0 && prefixLength + static_cast<std::size_t>(messageLength) < kLineMax) {
    const std::size_t end = prefixLength + static_cast<std::size_t>(messageLength);
    line[end] = '\n';
    putLine(line, end + 1);
  } else {
    streamLine(line, prefixLength, format, again, callerErrno);
  }
  funlockfile(stderr);
  va_end(again);
  errno = callerErrno;
}

}  // namespace

extern "C" void VARNIQ_errorProg(const char *name) noexcept {
  if (name == nullptr) name = "";
  std::size_t length = std::strlen(name);
  char *to = _VARNIQerrorProgName;
  if (length >= kNameSize) {
    to += append(to, kEllipsis, kEllipsisLength);
    name += length - kKeptTail;
    length = kKeptTail;
  }
  to += append(to, name, length);
  std::memset(to, 0, static_cast<std::size_t>(_VARNIQerrorProgName + kNameSize - to));
}

extern "C" void VARNIQ_errorPrint(const char *format, ...) noexcept {
  std::va_list args;
  va_start(args, format);
  printLine("ERROR: ", format, args);
  va_end(args);
}

extern "C" void VARNIQ_errorPrintW(const char *format, ...) noexcept {
  std::va_list args;
  va_start(args, format);
  printLine("WARNING: ", format, args);
  va_end(args);
}
