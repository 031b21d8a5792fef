// SPDX-License-Identifier: MIT
// The caller's lines of check_lines.cmake, from C++: the header's declarations are called as they
// are, and the compiler checks each format against its arguments.
// Usage: cpp_caller THREADS LINES LONG
#include <varniq/library_error.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

int main(int argc, char **argv) {
  if (argc != 4) return 2;
  const int threads = std::atoi(argv[1]), lines = std::atoi(argv[2]);
  const std::size_t longLength = std::strtoul(argv[3], nullptr, 10);
  std::string digits;
  for (int i = 0; i < 1000; i++) digits += "0123456789";

  VARNIQ_errorPrint("%s", "no name at load");
  for (int length : {31, 32, 100}) {
    VARNIQ_errorProg(digits.substr(0, length).c_str());  // a std::string itself is no char *
    VARNIQ_errorPrintW("name of %d bytes", length);
  }
  VARNIQ_errorProg(nullptr);
  VARNIQ_errorPrintW("name of %d bytes", 0);
  VARNIQ_errorProg("caller");
  VARNIQ_errorPrint("%d %s %.3f %lld %c %x %%", -42, "text", 3.14159, 9007199254740993LL, 'Z',
                    0xbeefu);
  errno = ERANGE;
  VARNIQ_errorPrint("cannot convert: %m");
  VARNIQ_errorPrintW("errno after the call: %d", errno);
  VARNIQ_errorPrint("%s", digits.c_str());  // 10,000 bytes

  std::vector<std::thread> running;
  for (int t = 0; t < threads; t++) {
    running.emplace_back([=] {
      for (int i = 0; i < lines; i++) {
        const std::string payload(i % 2 == 0 ? 100 : longLength, static_cast<char>('a' + t));
        VARNIQ_errorPrintW("thread %d line %d: %s", t, i, payload.c_str());
      }
    });
  }
  for (std::thread &thread : running) thread.join();
  return 0;
}
