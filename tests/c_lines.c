/* SPDX-License-Identifier: MIT */
/* Byte-exact lines, checked with nothing but the C library, so that it runs on every C library
 * the library builds for (glibc, musl) and under an emulator. Each case prints with fd 2 on a
 * temporary file (the threads' case: on a pipe; the repeated formats' case: on a SOCK_SEQPACKET
 * socket, which keeps each write apart) and compares every byte that arrived with what must
 * arrive. Failures are reported on stdout; the exit status is the number of failed cases. */
#include <errno.h>
#include <limits.h>
#include <locale.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <wchar.h>

#include <varniq/library_error.h>

#include "leave.h"
#include "small_stack.h"

/* strerror(ERANGE), the text %m must show: the C libraries word it differently. */
#ifdef __GLIBC__
#define RANGE_TEXT "Numerical result out of range"
#else
#define RANGE_TEXT "Result not representable"
#endif

/* A growing byte string: the expected output of a case. */
struct text {
  char *bytes;
  size_t length, room;
};

static void add(struct text *t, const char *bytes, size_t length) {
  if (t->length + length + 1 > t->room) {
    t->room = 2 * (t->length + length + 1);
    t->bytes = realloc(t->bytes, t->room);
    if (t->bytes == NULL) abort();
  }
  memcpy(t->bytes + t->length, bytes, length);
  t->length += length;
  t->bytes[t->length] = '\0';
}

static void addf(struct text *t, const char *format, ...) {
  char line[256];
  va_list args;
  va_start(args, format);
  int n = vsnprintf(line, sizeof line, format, args);
  va_end(args);
  add(t, line, (size_t)n);
}

/* count bytes of filler, '0' to '9' over and over from seed; terminated. */
static char *filler(size_t count, unsigned seed) {
  char *s = malloc(count + 1);
  if (s == NULL) abort();
  for (size_t i = 0; i < count; ++i) s[i] = (char)('0' + (i + seed) % 10);
  s[count] = '\0';
  return s;
}

static int failures;

static void fail(const char *what, const char *why) {
  printf("FAILED %s: %s\n", what, why);
  ++failures;
}

/* Compares got with expected; on a difference shows where. */
static void compare(const char *what, const char *got, size_t got_length,
                    const struct text *expected) {
  size_t at = 0;
  while (at < got_length && at < expected->length && got[at] == expected->bytes[at]) ++at;
  if (at == got_length && at == expected->length) return;
  printf("FAILED %s: %zu bytes arrived, %zu expected, first difference at byte %zu\n", what,
         got_length, expected->length, at);
  printf("  expected: \"%.60s\"\n  got:      \"%.*s\"\n", expected->bytes + at,
         (int)(got_length - at < 60 ? got_length - at : 60), got + at);
  ++failures;
}

/* fd 2 goes to a fresh temporary file for one case; the original fd 2 is kept in saved_fd. */
static int saved_fd = -1, capture_fd = -1;

static void capture_begin(void) {
  char path[] = "/tmp/c_lines.XXXXXX";
  capture_fd = mkstemp(path);
  if (capture_fd < 0) abort();
  unlink(path);
  fflush(stderr);
  dup2(capture_fd, 2);
}

/* Ends the capture and returns what reached fd 2 (to be freed), its length in *length. */
static char *capture_end(size_t *length) {
  fflush(stderr);
  dup2(saved_fd, 2);
  off_t size = lseek(capture_fd, 0, SEEK_END);
  char *bytes = malloc((size_t)size + 1);
  if (bytes == NULL || pread(capture_fd, bytes, (size_t)size, 0) != size) abort();
  close(capture_fd);
  *length = (size_t)size;
  return bytes;
}

/* Each case prints through the library and writes the bytes that must arrive to expected. */
struct test_case {
  const char *what;
  void (*run)(struct text *expected);
};

static void no_name(struct text *expected) {
  VARNIQ_errorPrint("before any name, %d", 1); /* the store is empty at load */
  VARNIQ_errorPrintW("%s", "still none");
  VARNIQ_errorProg("named");
  VARNIQ_errorProg("");
  VARNIQ_errorPrint("empty name");
  VARNIQ_errorProg("named");
  VARNIQ_errorProg(NULL);
  VARNIQ_errorPrintW("null name");
  addf(expected, "ERROR: before any name, 1\nWARNING: still none\n");
  addf(expected, "ERROR: empty name\nWARNING: null name\n");
}

static void names_of_31_and_32_bytes(struct text *expected) {
  const char *name31 = "abcdefghijklmnopqrstuvwxyz01234";
  const char *name32 = "abcdefghijklmnopqrstuvwxyz012345";
  VARNIQ_errorProg(name31);
  VARNIQ_errorPrint("kept whole");
  VARNIQ_errorProg(name32);
  VARNIQ_errorPrintW("shortened from the front");
  addf(expected, "%s: ERROR: kept whole\n", name31);
  addf(expected, "...%s: WARNING: shortened from the front\n", name32 + 4);
}

/* Lines of 4095 to 4098 bytes with name, tag and newline: the last to fit one write and the
 * first to be streamed. */
static void lines_around_4096_bytes(struct text *expected) {
  VARNIQ_errorProg("c-lines");
  const size_t prefix = sizeof "c-lines: ERROR: " - 1;
  for (size_t line = 4095; line <= 4098; ++line) {
    char *message = filler(line - prefix - 1, (unsigned)line);
    VARNIQ_errorPrint("%s", message);
    addf(expected, "c-lines: ERROR: ");
    add(expected, message, strlen(message));
    add(expected, "\n", 1);
    free(message);
  }
}

static void long_message(struct text *expected) {
  VARNIQ_errorProg("c-lines");
  char *message = filler(100000, 7);
  VARNIQ_errorPrintW("%s|%d|%s", message, 42, "end");
  addf(expected, "c-lines: WARNING: ");
  add(expected, message, strlen(message));
  addf(expected, "|42|end\n");
  free(message);
}

/* %m shows the caller's errno, in a short and in a streamed line, and errno is kept. */
static void percent_m_and_errno(struct text *expected) {
  VARNIQ_errorProg("c-lines");
  char *message = filler(5000, 3);
  errno = ERANGE;
  VARNIQ_errorPrint("short: %m");
  int after_short = errno;
  VARNIQ_errorPrintW("%s %m", message);
  int after_long = errno;
  addf(expected, "c-lines: ERROR: short: %s\n", RANGE_TEXT);
  addf(expected, "c-lines: WARNING: ");
  add(expected, message, strlen(message));
  addf(expected, " %s\n", RANGE_TEXT);
  if (after_short != ERANGE) fail("errno", "changed by a short line");
  if (after_long != ERANGE) fail("errno", "changed by a long line");
  free(message);
}

/* The host's bytes still in stderr's buffer come before the line, short or long. */
static void host_bytes_first(struct text *expected) {
  static char buffer[BUFSIZ];
  VARNIQ_errorProg("c-lines");
  setvbuf(stderr, buffer, _IOFBF, sizeof buffer);
  char *message = filler(6000, 1);
  fputs("host: buffered, ", stderr);
  VARNIQ_errorPrint("short");
  fputs("host: again, ", stderr);
  VARNIQ_errorPrintW("%s", message);
  fputs("host: last\n", stderr);
  fflush(stderr);
  setvbuf(stderr, NULL, _IONBF, 0);
  addf(expected, "host: buffered, c-lines: ERROR: short\nhost: again, c-lines: WARNING: ");
  add(expected, message, strlen(message));
  addf(expected, "\nhost: last\n");
  free(message);
}

/* Lines from a thread with the small stack above, in a child, so that an overflow is a failed
 * case rather than the end of the test. */
static void *print_lengths(void *unused) {
  (void)unused;
  char *long_one = filler(4097, 0), *longest = filler(100000, 0);
  VARNIQ_errorPrint("short");
  VARNIQ_errorPrint("%s", long_one);
  VARNIQ_errorPrintW("%s", longest);
  free(long_one);
  free(longest);
  return NULL;
}

static void small_stack(struct text *expected) {
  VARNIQ_errorProg("c-lines");
  pid_t child = fork();
  if (child == 0) {
    pthread_attr_t attr;
    pthread_t thread;
    if (pthread_attr_init(&attr) != 0 || pthread_attr_setstacksize(&attr, SMALL_STACK) != 0 ||
        pthread_create(&thread, &attr, print_lengths, NULL) != 0) {
      leave_child(2);
    }
    pthread_join(thread, NULL);
    leave_child(0);
  }
  int status = -1;
  waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    char why[96];
    snprintf(why, sizeof why, "a thread with a %d-byte stack ended with status %#x",
             (int)SMALL_STACK, status);
    fail("small stack", why);
  }
  char *long_one = filler(4097, 0), *longest = filler(100000, 0);
  addf(expected, "c-lines: ERROR: short\nc-lines: ERROR: ");
  add(expected, long_one, strlen(long_one));
  addf(expected, "\nc-lines: WARNING: ");
  add(expected, longest, strlen(longest));
  add(expected, "\n", 1);
  free(long_one);
  free(longest);
}

/* Formats that printf refuses: %ls of a wide string holding a lone surrogate under UTF-8, and a
 * width past INT_MAX. The width's format is built at run time, out of the compiler's view. */
static const wchar_t invalid_wide[] = {L'a', (wchar_t)0xD800, 0};
static char huge_width[32];

/* One line as stdio prints it: fputs of the head, vfprintf of the message, fputc of the newline. */
static void stdio_line(const char *head, const char *format, ...) {
  va_list args;
  va_start(args, format);
  fputs(head, stderr);
  vfprintf(stderr, format, args);
  fputc('\n', stderr);
  va_end(args);
}

/* The refused-format case's lines, through the library (library != 0) or through stdio. */
/* Appends to expected what print(arg) writes on fd 2 in a child whose fd 2 is a temporary
 * file: the reference the library's lines are compared with. */
static void add_child_output(void (*print)(const void *), const void *arg, struct text *expected) {
  char path[] = "/tmp/c_lines.XXXXXX";
  int reference = mkstemp(path);
  if (reference < 0) abort();
  unlink(path);
  pid_t child = fork();
  if (child == 0) {
    dup2(reference, 2);
    print(arg);
    leave_child(0);
  }
  waitpid(child, NULL, 0);
  off_t size = lseek(reference, 0, SEEK_END);
  char *bytes = malloc((size_t)size + 1);
  if (bytes == NULL || pread(reference, bytes, (size_t)size, 0) != size) abort();
  close(reference);
  add(expected, bytes, (size_t)size);
  free(bytes);
}

static void refused_lines(int library) {
  if (library) {
    VARNIQ_errorPrint("before %ls after", invalid_wide);
    VARNIQ_errorPrint("next line");
    VARNIQ_errorPrintW(huge_width, 1);
    VARNIQ_errorPrint("last line");
  } else {
    stdio_line("fmt: ERROR: ", "before %ls after", invalid_wide);
    stdio_line("fmt: ERROR: ", "next line");
    stdio_line("fmt: WARNING: ", huge_width, 1);
    stdio_line("fmt: ERROR: ", "last line");
  }
}

static void stdio_refused_lines(const void *unused) {
  (void)unused;
  refused_lines(0);
}

/* A refused format still ends its line, so the next line starts on its own: fd 2 holds what
 * stdio gives for the same lines, computed in a child whose fd 2 is another temporary file.
 * On glibc 2.36 that is "fmt: ERROR: before \nfmt: ERROR: next line\nfmt: WARNING: before \n"
 * "fmt: ERROR: last line\n" (the text up to the refused conversion, then the newline). */
static void refused_formats(struct text *expected) {
  snprintf(huge_width, sizeof huge_width, "before %%%lld%s", (long long)INT_MAX + 1, "d after");
  /* A lone surrogate is no character in UTF-8, nor in the C locale, which stays where the
   * machine cannot read the host's locale files (a big-endian one under qemu). */
  setlocale(LC_ALL, "C.UTF-8");
  VARNIQ_errorProg("fmt");
  errno = EDOM;
  refused_lines(1);
  if (errno != EDOM) fail("refused formats", "errno changed");
  fflush(stderr);
  add_child_output(stdio_refused_lines, NULL, expected);
  setlocale(LC_ALL, "C");
}

static const struct test_case cases[] = {
    {"no name", no_name}, /* first: it sees the store as it is at load */
    {"names of 31 and 32 bytes", names_of_31_and_32_bytes},
    {"lines around 4096 bytes", lines_around_4096_bytes},
    {"a 100,000-byte message", long_message},
    {"%m and errno", percent_m_and_errno},
    {"host's buffered bytes first", host_bytes_first},
    {"small thread stack", small_stack},
    {"refused formats", refused_formats},
};

/* One format printed several times in a row. The library knows a format that printed a line of
 * 4097 to 65536 bytes by the format's address, and formats its next lines straight into its
 * 64 KiB buffer: each of them must still be what stdio prints for it, and one of up to 64 KiB
 * still one write(2). A row's calls run under each head below in turn, in a fresh child: its first
 * call finds the format unknown, the later ones known, with the tag, the name and the length
 * changed between them. Every format takes (text, index, wide) and may stop before the last. */
enum { MOST_CALLS = 8 };

struct repeated_format {
  const char *what;
  const char *format;       /* the row's own string, passed as it is to every call */
  size_t lines[MOST_CALLS]; /* each call's whole line (head and newline included); 0 ends */
  unsigned refused;         /* bit i: call i passes a wide string that printf refuses */
};

/* "%s|%d|%2147483648ls <huge>": refused every time; built at run time like huge_width. */
static char huge_width_row[48];

static const struct repeated_format repeated_formats[] = {
    {"short lines", "%s|%d <short>", {64, 2000, 4096, 64}, 0},
    {"4096-byte lines", "%s|%d <4096>", {4096, 4096, 4096}, 0},
    {"4097-byte lines", "%s|%d <4097>", {4097, 4097, 4097}, 0},
    {"64 KiB lines", "%s|%d <65536>", {65536, 65536, 65536}, 0},
    {"lines of 64 KiB and a byte", "%s|%d <65537>", {65537, 65537, 65537}, 0},
    {"100,000-byte lines", "%s|%d <100000>", {100000, 100000}, 0},
    {"short and long by turns", "%s|%d <turns>", {64, 10000, 64, 10000, 64, 10000}, 0},
    {"long, then over 64 KiB", "%s|%d <over>", {10000, 70000, 10000, 70000, 10000}, 0},
    {"either side of 4096 bytes", "%s|%d <edge 4096>", {4097, 4096, 4097, 4097, 4096}, 0},
    {"either side of 64 KiB", "%s|%d <edge 64 KiB>", {4097, 65536, 65537, 65536, 65537, 65536}, 0},
    {"%m", "%s %m|%d <m>", {100, 5000, 5000, 100, 60000, 5000}, 0},
    {"long, then refused", "%s|%d|%ls <wide>", {10000, 10000, 10000, 64, 65536, 10000}, 0x2a},
    {"refused every time", huge_width_row, {64, 10000, 70000, 10000}, 0},
};

/* The heads a row's calls run under, in this order: a name and none, both tags, a name the
 * store shortens. */
static const struct head {
  const char *name, *text;
  int warning;
} heads[] = {
    {"c-lines", "c-lines: ERROR: ", 0},
    {"c-lines", "c-lines: WARNING: ", 1},
    {"", "ERROR: ", 0},
    {"", "WARNING: ", 1},
    {"abcdefghijklmnopqrstuvwxyz012345", "...efghijklmnopqrstuvwxyz012345: ERROR: ", 0},
};

enum { HEADS = sizeof heads / sizeof heads[0] };

static const wchar_t valid_wide[] = L"ok";

struct call {
  char *text; /* to be freed */
  int index, error, refused;
  const wchar_t *wide;
};

/* Call i of a row under head h: a filler, another each call, that makes the line the row's
 * length (as it is with a wide string printf takes), and errno for %m. */
static struct call make_call(const struct repeated_format *row, size_t h, size_t i) {
  struct call c;
  c.index = (int)(h * 10 + i);
  c.error = i % 2 ? EDOM : ERANGE;
  c.wide = (row->refused >> i & 1) ? invalid_wide : valid_wide;
  errno = c.error;
  int fixed = snprintf(NULL, 0, row->format, "", c.index, valid_wide);
  size_t length = row->lines[i], around = strlen(heads[h].text) + (size_t)fixed + 1;
  c.refused = fixed < 0 || c.wide == invalid_wide;
  if (fixed >= 0) {
    if (length < around) abort(); /* a row's line too short for its head and format */
    length -= around;
  }
  c.text = filler(length, (unsigned)(h * 10 + i));
  return c;
}

/* stdio_line with errno at error for the message's %m. */
static void stdio_line_errno(int error, const char *head, const char *format, ...) {
  va_list args;
  va_start(args, format);
  fputs(head, stderr);
  errno = error;
  vfprintf(stderr, format, args);
  fputc('\n', stderr);
  va_end(args);
}

/* Prints every call of a row under each head, through the library (library != 0) or through
 * stdio, and ends the process: status 3 if a printer changed errno. */
static void print_row(const struct repeated_format *row, int library) {
  int errno_changed = 0;
  for (size_t h = 0; h < HEADS; ++h) {
    VARNIQ_errorProg(heads[h].name);
    for (size_t i = 0; i < MOST_CALLS && row->lines[i] != 0; ++i) {
      struct call c = make_call(row, h, i);
      if (!library) {
        stdio_line_errno(c.error, heads[h].text, row->format, c.text, c.index, c.wide);
      } else {
        errno = c.error;
        if (heads[h].warning) {
          VARNIQ_errorPrintW(row->format, c.text, c.index, c.wide);
        } else {
          VARNIQ_errorPrint(row->format, c.text, c.index, c.wide);
        }
        if (errno != c.error) errno_changed = 1;
      }
      free(c.text);
    }
  }
  leave_child(errno_changed ? 3 : 0);
}

static void stdio_row_lines(const void *row) { print_row(row, 0); }

/* What stdio prints for a row, from a child whose fd 2 is a temporary file. */
static void stdio_row(const struct repeated_format *row, struct text *expected) {
  add_child_output(stdio_row_lines, row, expected);
}

/* What arrived on a SOCK_SEQPACKET socket, which keeps each write a message of its own: the
 * bytes, and each write's size. */
struct writes {
  struct text bytes;
  size_t *sizes, count;
};

static void *no_work(void *unused) { return unused; }

/* Prints a row through the library in a child whose fd 2 is a SOCK_SEQPACKET socket, with a
 * second thread made first when threaded (the printers then take stderr's lock), and returns
 * the child's status. */
static int library_row(const struct repeated_format *row, int threaded, struct writes *got) {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds) != 0) abort();
  const int room = 1 << 18; /* a write must fit the send buffer whole */
  setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
  pid_t child = fork();
  if (child == 0) {
    pthread_t thread;
    close(fds[0]);
    dup2(fds[1], 2);
    close(fds[1]);
    alarm(60);
    if (threaded &&
        (pthread_create(&thread, NULL, no_work, NULL) != 0 || pthread_join(thread, NULL) != 0)) {
      leave_child(2);
    }
    print_row(row, 1);
  }
  close(fds[1]);
  static char message[1 << 18];
  ssize_t n;
  while ((n = recv(fds[0], message, sizeof message, 0)) != 0) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    add(&got->bytes, message, (size_t)n);
    got->sizes = realloc(got->sizes, (got->count + 1) * sizeof *got->sizes);
    if (got->sizes == NULL) abort();
    got->sizes[got->count++] = (size_t)n;
  }
  close(fds[0]);
  int status = -1;
  waitpid(child, &status, 0);
  return status;
}

/* got holds the bytes expected: each call's line of up to 64 KiB came in one write of its own;
 * a longer or refused one in writes of its own, its whole head in the first. */
static void check_writes(const char *what, const struct repeated_format *row,
                         const struct writes *got) {
  size_t next = 0, at = 0;
  for (size_t h = 0; h < HEADS; ++h) {
    for (size_t i = 0; i < MOST_CALLS && row->lines[i] != 0; ++i) {
      struct call c = make_call(row, h, i);
      free(c.text);
      const char *start = got->bytes.bytes + at;
      const char *newline = memchr(start, '\n', got->bytes.length - at);
      size_t line = newline == NULL ? 0 : (size_t)(newline - start) + 1;
      size_t first = next < got->count ? got->sizes[next] : 0, sum = 0, count = 0;
      while (sum < line && next < got->count) {
        sum += got->sizes[next++];
        ++count;
      }
      const char *head = heads[h].text;
      if (line == 0 || sum != line) {
        printf("FAILED %s: call %zu under \"%s\": a write holds parts of two lines\n", what, i,
               head);
      } else if (!c.refused && line != row->lines[i]) {
        printf("FAILED %s: call %zu under \"%s\": the line has %zu bytes, not %zu\n", what, i, head,
               line, row->lines[i]);
      } else if (!c.refused && line <= 65536 && count != 1) {
        printf("FAILED %s: call %zu under \"%s\": a %zu-byte line in %zu writes\n", what, i, head,
               line, count);
      } else if (first < strlen(head)) {
        printf("FAILED %s: call %zu under \"%s\": a first write of %zu bytes\n", what, i, head,
               first);
      } else {
        at += line;
        continue;
      }
      ++failures;
      return;
    }
  }
}

static void repeated_lines(void) {
  snprintf(huge_width_row, sizeof huge_width_row, "%%s|%%d|%%%lldls <huge>",
           (long long)INT_MAX + 1);
  setlocale(LC_ALL, "C.UTF-8"); /* as in refused_formats */
  const size_t rows = sizeof repeated_formats / sizeof repeated_formats[0];
  for (size_t r = 0; r < rows; ++r) {
    const struct repeated_format *row = &repeated_formats[r];
    for (size_t other = 0; other < r; ++other) {
      if (repeated_formats[other].format == row->format) fail(row->what, "format shared");
    }
    struct text expected = {NULL, 0, 0};
    add(&expected, "", 0);
    stdio_row(row, &expected);
    for (int threaded = 0; threaded <= 1; ++threaded) {
      char what[96];
      snprintf(what, sizeof what, "repeated format, %s (%s)", row->what,
               threaded ? "two threads" : "one thread");
      struct writes got = {{NULL, 0, 0}, NULL, 0};
      add(&got.bytes, "", 0);
      int status = library_row(row, threaded, &got), before = failures;
      if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        char why[64];
        snprintf(why, sizeof why, "the printing child ended with status %#x%s", status,
                 WIFEXITED(status) && WEXITSTATUS(status) == 3 ? " (errno changed)" : "");
        fail(what, why);
      }
      compare(what, got.bytes.bytes, got.bytes.length, &expected);
      if (failures == before) check_writes(what, row, &got);
      free(got.bytes.bytes);
      free(got.sizes);
    }
    free(expected.bytes);
  }
  setlocale(LC_ALL, "C");
}

/* Threads printing at once into one pipe: every line arrives whole, once, in its thread's order.
 * Lengths run from short to 4096 bytes, with a streamed line now and then. */
enum { THREADS = 8, LINES = 200 };

static size_t thread_line_length(unsigned thread, unsigned index) {
  if (index % 50 == 49) return 6000 + thread;
  return 30 + (thread * 977 + index * 7919) % (4096 - 30 + 1);
}

/* The message of a line: "t<thread> i<index> " and filler up to the line's length. */
static char *thread_message(unsigned thread, unsigned index) {
  const size_t prefix = sizeof "threads: WARNING: " - 1;
  size_t length = thread_line_length(thread, index) - prefix - 1;
  char *message = filler(length, thread + index);
  char head[32];
  int n = snprintf(head, sizeof head, "t%u i%u ", thread, index);
  memcpy(message, head, (size_t)n);
  return message;
}

static void *print_many(void *arg) {
  unsigned thread = (unsigned)(size_t)arg;
  for (unsigned i = 0; i < LINES; ++i) {
    char *message = thread_message(thread, i);
    VARNIQ_errorPrintW("%s", message);
    free(message);
  }
  return NULL;
}

struct pipe_reader {
  int fd;
  struct text got;
};

static void *read_all(void *arg) {
  struct pipe_reader *reader = arg;
  char chunk[65536];
  ssize_t n;
  while ((n = read(reader->fd, chunk, sizeof chunk)) != 0) {
    if (n > 0) add(&reader->got, chunk, (size_t)n);
    if (n < 0 && errno != EINTR) break;
  }
  return NULL;
}

static void threads_into_one_pipe(void) {
  int fds[2];
  if (pipe(fds) != 0) abort();
  struct pipe_reader reader = {fds[0], {NULL, 0, 0}};
  add(&reader.got, "", 0);
  pthread_t read_thread, printers[THREADS];
  pthread_create(&read_thread, NULL, read_all, &reader);
  VARNIQ_errorProg("threads");
  fflush(stderr);
  dup2(fds[1], 2);
  close(fds[1]);
  for (unsigned t = 0; t < THREADS; ++t) {
    pthread_create(&printers[t], NULL, print_many, (void *)(size_t)t);
  }
  for (unsigned t = 0; t < THREADS; ++t) pthread_join(printers[t], NULL);
  dup2(saved_fd, 2); /* the pipe's last writer is gone: the reader sees its end */
  pthread_join(read_thread, NULL);
  close(fds[0]);

  unsigned next[THREADS] = {0};
  size_t lines = 0;
  char *line = reader.got.bytes, *end = reader.got.bytes + reader.got.length;
  while (line < end) {
    char *newline = memchr(line, '\n', (size_t)(end - line));
    unsigned thread, index;
    if (newline == NULL) {
      fail("threads", "the output does not end with a newline");
      break;
    }
    if (sscanf(line, "threads: WARNING: t%u i%u ", &thread, &index) != 2 || thread >= THREADS ||
        index != next[thread]) {
      printf("FAILED threads: line %zu is not the next of its thread: \"%.40s\"\n", lines, line);
      ++failures;
      break;
    }
    char *message = thread_message(thread, index);
    size_t length = (size_t)(newline - line) + 1;
    int whole = length == thread_line_length(thread, index) &&
                memcmp(line + sizeof "threads: WARNING: " - 1, message, strlen(message)) == 0;
    free(message);
    if (!whole) {
      printf("FAILED threads: line %zu (t%u i%u) is not whole\n", lines, thread, index);
      ++failures;
      break;
    }
    ++next[thread];
    ++lines;
    line = newline + 1;
  }
  if (lines != THREADS * LINES && failures == 0) fail("threads", "lines are missing");
  free(reader.got.bytes);
}

int main(void) {
  saved_fd = dup(2);
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    struct text expected = {NULL, 0, 0};
    add(&expected, "", 0);
    capture_begin();
    cases[i].run(&expected);
    size_t length;
    char *got = capture_end(&length);
    compare(cases[i].what, got, length, &expected);
    free(got);
    free(expected.bytes);
  }
  repeated_lines(); /* before the threads below: its children start with one thread */
  threads_into_one_pipe();
  if (failures == 0) printf("all cases passed\n");
  return failures;
}
