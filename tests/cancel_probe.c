/* SPDX-License-Identifier: MIT */
/* Measures what random cancels of a printing thread leave on fd 2, for VARNIQ_errorPrint and,
 * beside it, fprintf(stderr, "%s\n", ...) of the same bytes: on a pipe and a FIFO (both cut to a
 * 4096-byte buffer), a SOCK_STREAM socketpair (a small send buffer), a pseudo-terminal in raw mode
 * and a regular file, for short lines (1,000 bytes with the newline), long lines (20,000) and
 * longest lines (100,000, over 64 KiB: in pages of their own). For each of the 30 configurations a
 * forked child (ended by alarm(2) if it hangs) points fd 2 at the sink, a thread reads the other
 * end slowly (none for the file), and CANCELS times (default 1000, the first argument) a thread
 * prints lines in a loop, "ERROR: " and one letter repeated, the next letter for the next line; the
 * main thread cancels it after a random 0-2 ms, joins it and prints the marker line "ERROR: MARK"
 * with the same printer. Once the marker is read back, the bytes of that round are split at each
 * newline and each line counted as:
 *   whole    a printed line as it was printed
 *   cut      a first part of one, ended there (the library's newline before the next line)
 *   blank    an empty line: a cut mark set though nothing of the line was out
 *   joined   a first part of a line followed by the head of the next on the same line: the fault
 *            a cut mark is there to prevent
 *   odd      anything else (lost or repeated bytes); never expected
 * Prints a row for each sink and line class: blank and cut lines per 1,000 cancels and joined
 * lines for the library, blank lines per 1,000 and joined lines for fprintf, then a description
 * of the first joined or odd line of each configuration that had one. fd 2 goes back to what it
 * was once the printing threads are joined. Run it from a build tree, e.g.
 * build/default/tests/cancel_probe 1000, or with cmake --build build/PRESET --target
 * cancel_probe_table. Exits 1 if the library joined or garbled a line or a configuration could
 * not be measured (a sink this machine lacks, such as a terminal, is left out and said so). */
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>
#ifdef __GLIBC__
#include <gnu/libc-version.h>
#endif

#include <varniq/library_error.h>

enum { HEAD = 7, LETTERS = 26, CHUNK = 4096, SMALL_BUFFER = 4096 };
enum { MAX_DELAY_NS = 2000000, READER_PAUSE_NS = 20000, MARKER_WAIT_S = 2 };

static const char head[] = "ERROR: ", marker[] = "ERROR: MARK\n";

enum sink_kind { PIPE, FIFO, SOCKET, TERMINAL, REGULAR, SINKS };
static const char *const sink_names[SINKS] = {"pipe", "FIFO", "socket", "terminal", "file"};

enum { CLASSES = 3 };
static const char *const class_names[CLASSES] = {"short", "long", "longest"};
static const size_t class_lengths[CLASSES] = {1000, 20000, 100000}; /* with the newline */

enum outcome { MEASURED, NO_SINK, FAILED };

/* What one configuration saw, in memory shared with the child that measures it. */
struct counts {
  enum outcome outcome;
  long rounds, whole, cut, blank, joined, odd, markers;
  char note[240]; /* why it failed, or the first joined or odd line */
};

/* The configuration the child measures. */
static int library;          /* 1: VARNIQ_errorPrint, 0: fprintf */
static size_t line_length;   /* bytes of a line with its newline */
static char *lines[LETTERS]; /* "ERROR: " and a letter, line_length - 1 bytes, NUL-ended */
static struct counts *seen;

/* The bytes the reader thread took from the sink since the last round was counted. */
static int read_fd = -1;
static char *captured;
static size_t captured_length, captured_size;
static volatile sig_atomic_t stop_reading;
static pthread_mutex_t capture_lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t capture_grew = PTHREAD_COND_INITIALIZER;

static void note(const char *text) {
  if (seen->note[0] == '\0') snprintf(seen->note, sizeof seen->note, "%s", text);
}

static void fail(const char *what) {
  char text[200];
  snprintf(text, sizeof text, "%s: %s", what, strerror(errno));
  note(text);
  seen->outcome = FAILED;
}

/* Makes room for at least size bytes in captured; -1 if there is no memory for it. */
static int reserve(size_t size) {
  if (size <= captured_size) return 0;
  size += captured_size;
  char *grown = realloc(captured, size);
  if (grown == NULL) return -1;
  captured = grown;
  captured_size = size;
  return 0;
}

static int append(const char *bytes, size_t length) {
  if (reserve(captured_length + length) != 0) return -1;
  memcpy(captured + captured_length, bytes, length);
  captured_length += length;
  return 0;
}

static void pause_ns(long nanoseconds) {
  struct timespec wait = {0, nanoseconds};
  while (nanosleep(&wait, &wait) != 0 && errno == EINTR) {
  }
}

/* Reads the sink CHUNK bytes at a time with a pause after each read, so that a writer to a small
 * buffer spends much of its time blocked in write(2); until the end of file, or an error (a
 * terminal whose other side is closed), or a stop asked with nothing left to read. */
static void *read_slowly(void *unused) {
  char chunk[CHUNK];
  (void)unused;
  for (;;) {
    struct pollfd ready = {read_fd, POLLIN, 0};
    const int polled = poll(&ready, 1, 50);
    if (polled == 0 && stop_reading) break;
    if (polled <= 0) continue;
    const ssize_t got = read(read_fd, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    pthread_mutex_lock(&capture_lock);
    const int kept = append(chunk, (size_t)got);
    pthread_cond_broadcast(&capture_grew);
    pthread_mutex_unlock(&capture_lock);
    if (kept != 0) break;
    pause_ns(READER_PAUSE_NS);
  }
  return NULL;
}

/* Prints lines until cancelled. The test between lines is where a cancel acts with nothing of a
 * line out; musl's stdio has no cancellation point, so on musl fprintf's loop ends only there. */
static void *print_lines(void *unused) {
  (void)unused;
  for (size_t i = 0;; i = (i + 1) % LETTERS) {
    pthread_testcancel();
    if (library) {
      VARNIQ_errorPrint("%s", lines[i] + HEAD);
    } else {
      fprintf(stderr, "%s\n", lines[i]);
    }
  }
  return NULL;
}

static void print_marker(void) {
  if (library) {
    VARNIQ_errorPrint("%s", "MARK");
  } else {
    fputs(marker, stderr);
  }
}

/* Says what the first joined or odd line was: how much of which line, then what came next. */
static void describe(long round, const char *kind, const char *line, size_t length, size_t at) {
  char text[240];
  const char letter = length > HEAD ? line[HEAD] : '?';
  snprintf(text, sizeof text,
           "round %ld: %s line of %zu bytes: %zu bytes of a '%c' line of %zu, then \"%.*s\"%s",
           round, kind, length, at, letter, line_length, (int)(length - at < 24 ? length - at : 24),
           line + at, length - at > 24 ? "..." : "");
  note(text);
}

/* Counts the lines of one round, which ends with the marker line. */
static void count_round(long round, const char *bytes, size_t length) {
  const size_t longest = line_length - 1;
  while (length > 0) {
    const char *end = memchr(bytes, '\n', length);
    const size_t size = (size_t)(end - bytes);
    if (size == 0) {
      ++seen->blank;
    } else if (size == sizeof marker - 2 && memcmp(bytes, marker, size) == 0) {
      ++seen->markers;
    } else {
      const char letter = size > HEAD ? bytes[HEAD] : 'a';
      const int known = letter >= 'a' && letter < 'a' + LETTERS;
      if (known && size <= longest && memcmp(bytes, lines[letter - 'a'], size) == 0) {
        if (size == longest) {
          ++seen->whole;
        } else {
          ++seen->cut;
        }
      } else {
        const char *next = memmem(bytes + 1, size - 1, head, HEAD);
        if (next != NULL) {
          ++seen->joined;
          describe(round, "joined", bytes, size, (size_t)(next - bytes));
        } else {
          ++seen->odd;
          describe(round, "odd", bytes, size, 0);
        }
      }
    }
    length -= size + 1;
    bytes = end + 1;
  }
}

static int ends_with_marker(void) {
  const size_t size = sizeof marker - 1;
  return captured_length >= size && memcmp(captured + captured_length - size, marker, size) == 0;
}

/* Waits for the reader to have the round's marker, then counts the round; -1 if it never came. */
static int collect_from_reader(long round) {
  struct timespec deadline;
  clock_gettime(CLOCK_REALTIME, &deadline);
  deadline.tv_sec += MARKER_WAIT_S;
  int status = 0;
  pthread_mutex_lock(&capture_lock);
  while (!ends_with_marker() && status == 0) {
    if (pthread_cond_timedwait(&capture_grew, &capture_lock, &deadline) == ETIMEDOUT) status = -1;
  }
  if (status == 0) count_round(round, captured, captured_length);
  captured_length = 0;
  pthread_mutex_unlock(&capture_lock);
  return status;
}

/* Counts the round from the file (fd 2 is opened O_APPEND) and empties it for the next round. */
static int collect_from_file(int fd, long round) {
  struct stat file;
  if (fstat(fd, &file) != 0) return -1;
  const size_t size = (size_t)file.st_size;
  captured_length = 0;
  if (reserve(size) != 0) return -1;
  if (pread(fd, captured, size, 0) != (ssize_t)size) return -1;
  captured_length = size;
  if (!ends_with_marker()) return -1;
  count_round(round, captured, size);
  return ftruncate(fd, 0);
}

static int small_pipe_buffer(int fd) { return fcntl(fd, F_SETPIPE_SZ, SMALL_BUFFER) < 0 ? -1 : 0; }

/* Opens the sink: the descriptor fd 2 is to write to, and read_fd for its other end (-1 for the
 * file). Returns 0, or NO_SINK or FAILED (with the reason noted). */
static int open_sink(enum sink_kind kind, const char *directory, int *write_fd) {
  char path[200];
  int fds[2];
  switch (kind) {
    case PIPE:
      if (pipe(fds) != 0 || small_pipe_buffer(fds[1]) != 0) return fail("pipe"), FAILED;
      read_fd = fds[0];
      *write_fd = fds[1];
      return 0;
    case FIFO:
      snprintf(path, sizeof path, "%s/fifo.%ld", directory, (long)getpid());
      if (mkfifo(path, 0600) != 0) return fail("mkfifo"), FAILED;
      read_fd = open(path, O_RDONLY | O_NONBLOCK);
      *write_fd = read_fd < 0 ? -1 : open(path, O_WRONLY);
      unlink(path);
      if (*write_fd < 0 || small_pipe_buffer(*write_fd) != 0) return fail("FIFO"), FAILED;
      return fcntl(read_fd, F_SETFL, 0) == 0 ? 0 : (fail("FIFO"), FAILED);
    case SOCKET: {
      const int size = SMALL_BUFFER;
      if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0 ||
          setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &size, sizeof size) != 0 ||
          setsockopt(fds[0], SOL_SOCKET, SO_RCVBUF, &size, sizeof size) != 0) {
        return fail("socketpair"), FAILED;
      }
      read_fd = fds[0];
      *write_fd = fds[1];
      return 0;
    }
    case TERMINAL: {
      struct termios raw;
      read_fd = posix_openpt(O_RDWR | O_NOCTTY);
      if (read_fd < 0 || grantpt(read_fd) != 0 || unlockpt(read_fd) != 0 ||
          ptsname_r(read_fd, path, sizeof path) != 0 ||
          (*write_fd = open(path, O_RDWR | O_NOCTTY)) < 0) {
        return fail("no terminal here: posix_openpt"), NO_SINK;
      }
      /* raw: the newline goes out as it is, not as "\r\n" */
      if (tcgetattr(*write_fd, &raw) != 0) return fail("tcgetattr"), FAILED;
      cfmakeraw(&raw);
      return tcsetattr(*write_fd, TCSANOW, &raw) == 0 ? 0 : (fail("tcsetattr"), FAILED);
    }
    default:
      snprintf(path, sizeof path, "%s/file.%ld", directory, (long)getpid());
      *write_fd = open(path, O_RDWR | O_CREAT | O_EXCL | O_APPEND, 0600);
      unlink(path);
      return *write_fd < 0 ? (fail("open"), FAILED) : 0;
  }
}

/* The rounds of one configuration, in a child, fd 2 on the sink meanwhile. */
static void measure(enum sink_kind kind, const char *directory, long rounds) {
  int write_fd = -1;
  pthread_t reader;
  const int opened = open_sink(kind, directory, &write_fd);
  if (opened != 0) {
    seen->outcome = (enum outcome)opened;
    return;
  }
  if (read_fd >= 0 && pthread_create(&reader, NULL, read_slowly, NULL) != 0) {
    fail("pthread_create");
    return;
  }
  const int saved = dup(2);
  dup2(write_fd, 2);
  unsigned long long state = 0x9e3779b97f4a7c15ull ^ (unsigned long long)getpid();
  for (long round = 0; round < rounds && seen->outcome == MEASURED; ++round) {
    pthread_t printer;
    void *result = NULL;
    state ^= state << 13, state ^= state >> 7, state ^= state << 17;
    if (pthread_create(&printer, NULL, print_lines, NULL) != 0) {
      fail("pthread_create");
      break;
    }
    pause_ns((long)(state % (MAX_DELAY_NS + 1)));
    pthread_cancel(printer);
    pthread_join(printer, &result);
    if (result != PTHREAD_CANCELED) note("a printing thread was not cancelled");
    print_marker();
    const int collected = read_fd >= 0 ? collect_from_reader(round) : collect_from_file(2, round);
    if (collected != 0) {
      char text[80];
      snprintf(text, sizeof text, "round %ld: the marker line was not read back", round);
      note(text);
      seen->outcome = FAILED;
    }
    seen->rounds = round + 1;
  }
  dup2(saved, 2);
  close(saved);
  close(write_fd);
  if (read_fd >= 0) {
    stop_reading = 1;
    pthread_join(reader, NULL);
  }
}

/* Measures one configuration in a child, bounded by alarm(2); its counts land in *counts. */
static void run(struct counts *counts, enum sink_kind kind, size_t class, int by_library,
                const char *directory, long rounds) {
  memset(counts, 0, sizeof *counts);
  counts->outcome = FAILED;
  const pid_t child = fork();
  if (child < 0) return;
  if (child == 0) {
    alarm((unsigned)(3 + rounds / 100));
    prctl(PR_SET_TIMERSLACK, 1UL); /* pauses of microseconds, inherited by the threads */
    seen = counts;
    seen->outcome = MEASURED;
    library = by_library;
    line_length = class_lengths[class];
    for (size_t i = 0; i < LETTERS; ++i) {
      lines[i] = malloc(line_length);
      if (lines[i] == NULL) _exit(1);
      memcpy(lines[i], head, HEAD);
      memset(lines[i] + HEAD, 'a' + (int)i, line_length - 1 - HEAD);
      lines[i][line_length - 1] = '\0';
    }
    measure(kind, directory, rounds);
    _exit(0);
  }
  int status;
  if (waitpid(child, &status, 0) != child) return;
  if (WIFSIGNALED(status)) {
    counts->outcome = FAILED;
    snprintf(counts->note, sizeof counts->note, "ended by signal %d after %ld rounds%s",
             WTERMSIG(status), counts->rounds, WTERMSIG(status) == SIGALRM ? " (watchdog)" : "");
  }
}

static double per_thousand(long count, long rounds) {
  return rounds > 0 ? 1000.0 * (double)count / (double)rounds : 0.0;
}

int main(int argc, char **argv) {
  const long rounds = argc > 1 ? strtol(argv[1], NULL, 10) : 1000;
  if (rounds <= 0) {
    fprintf(stderr, "usage: %s [CANCELS]\n", argv[0]);
    return 2;
  }
  struct counts *all = mmap(NULL, 2 * SINKS * CLASSES * sizeof *all, PROT_READ | PROT_WRITE,
                            MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  char directory[] = "/tmp/cancel_probe.XXXXXX";
  if (all == MAP_FAILED || mkdtemp(directory) == NULL) return 1;
  setvbuf(stdout, NULL, _IOLBF, 0); /* no row left in the buffer for a forked child to repeat */
#ifdef __GLIBC__
  printf("glibc %s, ", gnu_get_libc_version());
#endif
  printf("%ld random cancels (0-2 ms) a configuration; per 1,000 cancels: blank and cut lines\n",
         rounds);
  printf("%-9s %-9s %10s %10s %10s %13s %14s\n", "sink", "line", "lib blank", "lib cut",
         "lib joined", "fprintf blank", "fprintf joined");
  int status = 0;
  for (size_t kind = 0; kind < SINKS; ++kind) {
    for (size_t class = 0; class < CLASSES; ++class) {
      struct counts *const lib = &all[(kind * CLASSES + class) * 2], *const host = lib + 1;
      run(lib, (enum sink_kind)kind, class, 1, directory, rounds);
      run(host, (enum sink_kind)kind, class, 0, directory, rounds);
      if (lib->outcome == NO_SINK || host->outcome == NO_SINK) {
        printf("%-9s %-9s   not measured: %s\n", sink_names[kind], class_names[class],
               lib->outcome == NO_SINK ? lib->note : host->note);
        continue;
      }
      const int failed = lib->outcome != MEASURED || host->outcome != MEASURED;
      printf("%-9s %-9s %10.1f %10.1f %10ld %13.1f %14ld%s\n", sink_names[kind], class_names[class],
             per_thousand(lib->blank, lib->rounds), per_thousand(lib->cut, lib->rounds),
             lib->joined, per_thousand(host->blank, host->rounds), host->joined,
             failed ? "  FAILED: see the notes" : "");
      if (failed || lib->joined != 0 || lib->odd != 0) status = 1;
    }
  }
  printf("notes (the first joined or odd line, or why a configuration failed):\n");
  for (size_t i = 0; i < 2 * SINKS * CLASSES; ++i) {
    const struct counts *const counts = &all[i];
    if (counts->note[0] == '\0' && counts->odd == 0 && counts->markers == counts->rounds) {
      continue;
    }
    printf(
        "  %s %s %s: %ld rounds, %ld whole, %ld cut, %ld blank, %ld joined, %ld odd, %ld "
        "markers%s%s\n",
        i % 2 == 0 ? "library" : "fprintf", sink_names[i / 2 / CLASSES],
        class_names[i / 2 % CLASSES], counts->rounds, counts->whole, counts->cut, counts->blank,
        counts->joined, counts->odd, counts->markers, counts->note[0] != '\0' ? "; " : "",
        counts->note);
  }
  rmdir(directory);
  return status;
}
