/* Prints N copies of the benchmark's short line in one way, for an instruction count:
 *   valgrind --tool=callgrind instructions WAY N
 * run once with N = 0 and once with N = 10000; the difference over N is the cost of one line.
 * WAY is library_error, fprintf or formatted_floor (the prefix and vsnprintf into a stack
 * buffer, then one write(2)). */
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#include <varniq/library_error.h>

static const char kPrefix[] = "bench: ERROR: ";

__attribute__((noinline, format(printf, 1, 2))) static void formattedFloor(const char *format,
                                                                           ...) {
  char line[4096];
  size_t length = sizeof kPrefix - 1;
  memcpy(line, kPrefix, length);
  va_list args;
  va_start(args, format);
  const int n = vsnprintf(line + length, sizeof line - length - 1, format, args);
  va_end(args);
  if (n < 0 || (size_t)n >= sizeof line - length - 1) return;
  length += (size_t)n;
  line[length++] = '\n';
  if (write(STDERR_FILENO, line, length) < 0) return;
}

static void libraryError(void) {
  VARNIQ_errorPrint("cannot open %s: code %d", "/var/tmp/input-01.db", 13);
}

static void fprintfLine(void) {
  fprintf(stderr, "bench: ERROR: cannot open %s: code %d\n", "/var/tmp/input-01.db", 13);
}

static void floorLine(void) {
  formattedFloor("cannot open %s: code %d", "/var/tmp/input-01.db", 13);
}

int main(int argc, char **argv) {
  static const struct {
    const char *name;
    void (*print)(void);
  } ways[] = {
      {"library_error", libraryError}, {"fprintf", fprintfLine}, {"formatted_floor", floorLine}};
  for (size_t w = 0; argc == 3 && w < sizeof ways / sizeof ways[0]; ++w) {
    if (strcmp(argv[1], ways[w].name) != 0) continue;
    VARNIQ_errorProg("bench");
    for (long i = strtol(argv[2], NULL, 10); i > 0; --i) ways[w].print();
    return 0;
  }
  fputs("usage: instructions library_error|fprintf|formatted_floor N\n", stdout);
  return 2;
}
