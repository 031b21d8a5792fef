/* SPDX-License-Identifier: MIT */
// Threads printing the short line in a tight loop: N threads each print
// "bench: ERROR: cannot open /var/tmp/input-01.db: code 13" as fast as they can for a fixed time,
// through the library and through one fprintf, the two alternating, with stderr on /dev/null and
// on a pipe that a child process drains. A plain C program with no harness between the threads
// and the printer: a start barrier, a stop flag, and each thread's count of lines.
//
// Lines per second are all threads' lines over the wall clock from the first thread's start to
// the last one's end. Each round times every configuration (threads x sink) once with each way,
// adjacent in time, the order flipped every round; a configuration's figure is the median over
// the rounds of library / fprintf lines per second (above 1: the library prints more).
//
// Prints a tab-separated table on standard output, headed by comment lines that say the C
// library and the CPUs used (bench/ratios.py --tight reads it). Run it under taskset to pin it.
// With --length N they print a line of an N-byte message ("%s") instead.
// Usage: threads_bench [--seconds S] [--rounds R] [--threads N,N,...] [--length N]
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <varniq/library_error.h>
#ifdef __GLIBC__
#include <gnu/libc-version.h>
#endif

#define MAX_COUNTS 8
#define MAX_ROUNDS 64
#define MAX_THREADS 1024

static const char kLine[] = "bench: ERROR: cannot open /var/tmp/input-01.db: code 13\n";
static const char kPath[] = "/var/tmp/input-01.db";
enum { kCode = 13 };

static const char *longMessage;  // --length: the message of every line, or null

static void libraryLine(void) {
  if (longMessage != NULL) {
    VARNIQ_errorPrint("%s", longMessage);
  } else {
    VARNIQ_errorPrint("cannot open %s: code %d", kPath, kCode);
  }
}
static void fprintfLine(void) {
  if (longMessage != NULL) {
    fprintf(stderr, "bench: ERROR: %s\n", longMessage);
  } else {
    fprintf(stderr, "bench: ERROR: cannot open %s: code %d\n", kPath, kCode);
  }
}

static const struct {
  const char *name;
  void (*print)(void);
} kWays[] = {{"library", libraryLine}, {"fprintf", fprintfLine}};

static long long nowNs(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (long long)t.tv_sec * 1000000000LL + t.tv_nsec;
}

// One timed run: its threads wait at the barrier, then print until the flag is up.
struct Run {
  pthread_barrier_t start;
  atomic_int stop;
  void (*print)(void);
};

struct Worker {
  pthread_t thread;
  struct Run *run;
  unsigned long long lines;
  long long began, ended;
};

static void *work(void *arg) {
  struct Worker *w = arg;
  void (*print)(void) = w->run->print;
  unsigned long long lines = 0;
  pthread_barrier_wait(&w->run->start);
  w->began = nowNs();
  while (!atomic_load_explicit(&w->run->stop, memory_order_relaxed)) {
    print();
    ++lines;
  }
  w->ended = nowNs();
  w->lines = lines;
  return NULL;
}

// Lines per second of threads threads printing with print for seconds, on the current fd 2.
static double linesPerSecond(void (*print)(void), int threads, double seconds) {
  static struct Worker workers[MAX_THREADS];
  struct Run run;
  run.print = print;
  atomic_init(&run.stop, 0);
  if (pthread_barrier_init(&run.start, NULL, (unsigned)threads + 1) != 0) abort();
  for (int i = 0; i < threads; ++i) {
    workers[i].run = &run;
    if (pthread_create(&workers[i].thread, NULL, work, &workers[i]) != 0) abort();
  }
  pthread_barrier_wait(&run.start);
  const long long ns = (long long)(seconds * 1e9);
  const struct timespec pause = {(time_t)(ns / 1000000000LL), (long)(ns % 1000000000LL)};
  nanosleep(&pause, NULL);
  atomic_store_explicit(&run.stop, 1, memory_order_relaxed);
  unsigned long long lines = 0;
  long long began = 0, ended = 0;
  for (int i = 0; i < threads; ++i) {
    pthread_join(workers[i].thread, NULL);
    lines += workers[i].lines;
    if (i == 0 || workers[i].began < began) began = workers[i].began;
    if (i == 0 || workers[i].ended > ended) ended = workers[i].ended;
  }
  pthread_barrier_destroy(&run.start);
  return ended > began ? (double)lines * 1e9 / (double)(ended - began) : 0;
}

// A child process that empties the pipe's read end as fast as it can; returns the write end.
static int drainedPipe(pid_t *reader) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) abort();
  *reader = fork();
  if (*reader < 0) abort();
  if (*reader == 0) {
    static char chunk[1 << 20];
    close(fds[1]);
    for (;;) {
      const ssize_t n = read(fds[0], chunk, sizeof chunk);
      if (n == 0 || (n < 0 && errno != EINTR)) _exit(0);
    }
  }
  close(fds[0]);
  return fds[1];
}

// True if one call of print writes exactly kLine to fd 2.
static int writesTheLine(void (*print)(void)) {
  int fds[2];
  char got[256];
  if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return 0;
  const int saved = dup(STDERR_FILENO);
  dup2(fds[1], STDERR_FILENO);
  print();
  dup2(saved, STDERR_FILENO);
  close(saved);
  close(fds[1]);
  const ssize_t n = read(fds[0], got, sizeof got);
  close(fds[0]);
  return n == (ssize_t)(sizeof kLine - 1) && memcmp(got, kLine, sizeof kLine - 1) == 0;
}

static int compareDoubles(const void *a, const void *b) {
  const double x = *(const double *)a, y = *(const double *)b;
  return (x > y) - (x < y);
}

static double median(const double *values, int count) {
  double sorted[MAX_ROUNDS];
  memcpy(sorted, values, sizeof *values * (size_t)count);
  qsort(sorted, (size_t)count, sizeof *sorted, compareDoubles);
  return count % 2 ? sorted[count / 2] : (sorted[count / 2 - 1] + sorted[count / 2]) / 2;
}

static int usage(void) {
  fprintf(stderr,
          "usage: threads_bench [--seconds S] [--rounds R] [--threads N,N,...] [--length N]\n");
  return 2;
}

int main(int argc, char **argv) {
  double seconds = 0.25;
  int rounds = 5, counts[MAX_COUNTS] = {2, 8, 64}, nCounts = 3;
  for (int i = 1; i < argc; ++i) {
    if (i + 1 == argc) return usage();
    if (strcmp(argv[i], "--seconds") == 0) {
      seconds = atof(argv[++i]);
    } else if (strcmp(argv[i], "--rounds") == 0) {
      rounds = atoi(argv[++i]);
    } else if (strcmp(argv[i], "--length") == 0) {
      const long length = atol(argv[++i]);
      char *const message = length > 0 ? malloc((size_t)length + 1) : NULL;
      if (message == NULL) return usage();
      memset(message, 'x', (size_t)length);
      message[length] = '\0';
      longMessage = message;
    } else if (strcmp(argv[i], "--threads") == 0) {
      nCounts = 0;
      for (char *list = argv[++i], *end; *list != '\0' && nCounts < MAX_COUNTS; list = end) {
        counts[nCounts] = (int)strtol(list, &end, 10);
        if (end == list || counts[nCounts] < 1 || counts[nCounts] > MAX_THREADS) return usage();
        ++nCounts;
        if (*end == ',') ++end;
      }
    } else {
      return usage();
    }
  }
  if (seconds <= 0 || rounds < 1 || rounds > MAX_ROUNDS || nCounts == 0) return usage();

  VARNIQ_errorProg("bench");
  signal(SIGPIPE, SIG_IGN);
  for (size_t w = 0; longMessage == NULL && w < sizeof kWays / sizeof *kWays; ++w) {
    if (!writesTheLine(kWays[w].print)) {
      fprintf(stderr, "threads_bench: %s does not write \"%.*s\"\n", kWays[w].name,
              (int)sizeof kLine - 2, kLine);
      return 1;
    }
  }
  const int devNull = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (devNull < 0) return 1;
  pid_t reader;
  const int pipeEnd = drainedPipe(&reader);
  const struct {
    const char *name;
    int fd;
  } sinks[] = {{"devnull", devNull}, {"pipe", pipeEnd}};
  enum { kSinks = sizeof sinks / sizeof *sinks };

  // rates[sink][count][way][round]
  static double rates[kSinks][MAX_COUNTS][2][MAX_ROUNDS];
  const int saved = dup(STDERR_FILENO);
  for (int round = 0; round < rounds; ++round) {
    for (int s = 0; s < kSinks; ++s) {
      dup2(sinks[s].fd, STDERR_FILENO);
      for (int c = 0; c < nCounts; ++c) {
        for (int turn = 0; turn < 2; ++turn) {
          const int w = (turn + round) % 2;
          rates[s][c][w][round] = linesPerSecond(kWays[w].print, counts[c], seconds);
        }
      }
      dup2(saved, STDERR_FILENO);
    }
  }
  close(saved);
  close(pipeEnd);
  waitpid(reader, NULL, 0);

  cpu_set_t usable;
  const int cpus = sched_getaffinity(0, sizeof usable, &usable) == 0 ? CPU_COUNT(&usable) : 0;
#ifdef __GLIBC__
  printf("# glibc %s\n", gnu_get_libc_version());
#else
  printf("# C library unknown\n");
#endif
  if (longMessage != NULL) printf("# a message of %zu bytes\n", strlen(longMessage));
  printf("# cpus %d of %ld\n# rounds %d of %g s\n", cpus, sysconf(_SC_NPROCESSORS_CONF), rounds,
         seconds);
  printf("threads\tsink\tratio\tround_ratios\tlibrary_lines_per_s\tfprintf_lines_per_s\n");
  for (int s = 0; s < kSinks; ++s) {
    for (int c = 0; c < nCounts; ++c) {
      double ratios[MAX_ROUNDS];
      printf("%d\t%s\t", counts[c], sinks[s].name);
      for (int round = 0; round < rounds; ++round) {
        const double fprintfRate = rates[s][c][1][round];
        ratios[round] = fprintfRate > 0 ? rates[s][c][0][round] / fprintfRate : 0;
      }
      printf("%.3f\t", median(ratios, rounds));
      for (int round = 0; round < rounds; ++round) {
        printf("%s%.3f", round ? "," : "", ratios[round]);
      }
      printf("\t%.0f\t%.0f\n", median(rates[s][c][0], rounds), median(rates[s][c][1], rounds));
    }
  }
  return 0;
}
