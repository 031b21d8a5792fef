/* SPDX-License-Identifier: MIT */
/* Measures how much thread stack a printer needs, beside fprintf, for a short line and for lines
 * of 4097 and 100,000 bytes, on the C library it is built for. Two figures for each:
 *   smallest   the smallest pthread_attr_setstacksize that prints the line (found by bisection in
 *              STEP-byte steps; each try runs in a forked child with fd 2 on /dev/null, so a
 *              stack overflow ends only that child); never below PTHREAD_STACK_MIN
 *   room       the bytes below the thread's first frame on a stack of that smallest size (what
 *              the C library leaves of it after its own thread data), from pthread_getattr_np
 *   used       the bytes the call touched below its caller's frame, on a thread stack filled
 *              with a pattern beforehand
 * Then the same for a signal handler on an alternate stack (sigaltstack): the handler of SIGSEGV,
 * raised by a store to a PROT_NONE page, prints the short line and ends its child; measured in
 * the process before it made a thread (rows "1thr": the library has a path of its own for a
 * process with one thread) and after:
 *   smallest   the smallest sigaltstack size that prints it (bisection in ALT_STEP-byte steps,
 *              each try in a forked child; a size sigaltstack refuses counts as too small; a try
 *              fails if the call overflows the stack: into the guard page below, or past its
 *              lowest byte into the rest of its page, which is filled with a pattern and checked)
 *   room       the bytes below the handler's frame on a stack of that smallest size
 *   used       the bytes the call touched below the handler's frame
 * and below the table the bytes above the handler's frame (the signal frame that the kernel, or
 * the emulator, puts there), MINSIGSTKSZ (glibc's is SIGSTKSZ when _GNU_SOURCE is defined),
 * sysconf(_SC_MINSIGSTKSZ) where the C library has it (-1: not), the kernel's AT_MINSIGSTKSZ
 * (0: not given) and the least size sigaltstack takes.
 * Run it from a build tree, e.g. build/default/tests/stack_probe, or with
 * cmake --build build/PRESET --target stack_probe_table, which runs it through a cross build's
 * emulator (qemu-s390x for build/s390x). Prints a table; exits 1 if a try cannot be made. */
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/auxv.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <varniq/library_error.h>

#ifndef AT_MINSIGSTKSZ
#define AT_MINSIGSTKSZ 51
#endif

enum { STEP = 256, PATTERN = 0xa5, PROBE_STACK = 1 << 20 };
enum { ALT_STEP = 512, ALT_MAX = 256 << 10 };

struct way {
  const char *name;
  int library; /* 1: VARNIQ_errorPrint, 0: fprintf(stderr, ...) */
  size_t length;
  const char *format; /* the printer's, "%s" */
};

/* A "%s" of its own for each way of the printer: the library remembers, by its address, a format
 * that printed a line of 4097..65536 bytes and skips the 4 KiB pass for its next line, so a
 * shared one would carry the 4097-byte way's hint to the next way. Each way measures a format's
 * first line. */
static const char format_short[] = "%s", format_4097[] = "%s", format_100000[] = "%s",
                  format_alt[] = "%s";

static const struct way ways[] = {
    {"library short", 1, 40, format_short},
    {"library 4097", 1, 4097, format_4097},
    {"library 100000", 1, 100000, format_100000},
    {"fprintf short", 0, 40, NULL},
    {"fprintf 4097", 0, 4097, NULL},
    {"fprintf 100000", 0, 100000, NULL},
};

static char *message;
static const struct way *current;
static volatile char *entry_frame;

static void print_line(void) {
  if (current->library) {
    VARNIQ_errorPrint(current->format, message);
  } else {
    fprintf(stderr, "ERROR: %s\n", message);
  }
}

static void *print(void *unused) {
  volatile char here = 0;
  (void)unused;
  entry_frame = &here;
  print_line();
  return NULL;
}

/* Prepares the message of the way: the line is length bytes with "ERROR: " and the newline. */
static void choose(const struct way *way) {
  current = way;
  memset(message, 'x', way->length - 8);
  message[way->length - 8] = '\0';
}

/* 1 if a thread with a stack of size bytes prints the line, 0 if it crashes, -1 if the size is
 * refused or the try cannot be made. */
static int prints_with(size_t size) {
  pid_t child = fork();
  if (child < 0) return -1;
  if (child == 0) {
    pthread_attr_t attr;
    pthread_t thread;
    if (pthread_attr_init(&attr) != 0 || pthread_attr_setstacksize(&attr, size) != 0) _exit(3);
    if (pthread_create(&thread, &attr, print, NULL) != 0) _exit(3);
    pthread_join(thread, NULL);
    _exit(0);
  }
  int status;
  if (waitpid(child, &status, 0) != child) return -1;
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return 1;
  if (WIFSIGNALED(status)) return 0;
  return -1;
}

static long smallest(void) {
  size_t low = PTHREAD_STACK_MIN, high = PROBE_STACK;
  int at_low = prints_with(low);
  if (at_low < 0) return -1;
  if (at_low) return (long)low;
  if (prints_with(high) != 1) return -1;
  while (high - low > STEP) { /* low crashes, high prints */
    size_t middle = low + (high - low) / 2 / STEP * STEP;
    int result = prints_with(middle);
    if (result < 0) return -1;
    if (result) {
      high = middle;
    } else {
      low = middle;
    }
  }
  return (long)high;
}

static void *measure_room(void *room) {
  volatile char here = 0;
  pthread_attr_t attr;
  void *low;
  size_t size;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) {
    *(long *)room = -1;
    return NULL;
  }
  const int got = pthread_attr_getstack(&attr, &low, &size);
  pthread_attr_destroy(&attr); /* glibc allocates in it */
  *(long *)room = got != 0 ? -1 : (long)((const char *)&here - (const char *)low);
  return NULL;
}

/* The stack below the first frame of a thread with a stack of size bytes. */
static long room(long size) {
  long bytes = -1;
  pthread_attr_t attr;
  pthread_t thread;
  if (size < 0 || pthread_attr_init(&attr) != 0 ||
      pthread_attr_setstacksize(&attr, (size_t)size) != 0 ||
      pthread_create(&thread, &attr, measure_room, &bytes) != 0) {
    return -1;
  }
  pthread_join(thread, NULL);
  return bytes;
}

/* The stack bytes the call used below print's own frame, on a pattern-filled stack. */
static long used(void) {
  unsigned char *stack = mmap(NULL, PROBE_STACK, PROT_READ | PROT_WRITE,
                              MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (stack == MAP_FAILED) return -1;
  memset(stack, PATTERN, PROBE_STACK);
  pthread_attr_t attr;
  pthread_t thread;
  if (pthread_attr_init(&attr) != 0 || pthread_attr_setstack(&attr, stack, PROBE_STACK) != 0 ||
      pthread_create(&thread, &attr, print, NULL) != 0) {
    return -1;
  }
  pthread_join(thread, NULL);
  size_t lowest = 0;
  while (lowest < PROBE_STACK && stack[lowest] == PATTERN) ++lowest;
  long depth = (long)((const unsigned char *)entry_frame - (stack + lowest));
  munmap(stack, PROBE_STACK);
  return depth;
}

/* What a handler on the alternate stack saw, in memory shared with the child that ran it. */
struct alt_figures {
  long frame, room, used;
};

static struct alt_figures *alt_seen;
static volatile char *forbidden;  /* a PROT_NONE page: a store there raises SIGSEGV */
static unsigned char *alt_mapped; /* the pattern-filled pages the stack ends at the top of */
static unsigned char *alt_lowest; /* the stack's lowest byte */
static unsigned char *alt_top;    /* just past its highest byte */

/* Prints the line, records the figures and ends the child: 0 if the call stayed on the stack,
 * 4 if it wrote below its lowest byte. */
static void on_fault(int signal) {
  volatile char here = 0;
  (void)signal;
  print_line();
  unsigned char *const frame = (unsigned char *)&here;
  unsigned char *touched = alt_mapped;
  while (touched < alt_top && *touched == PATTERN) ++touched;
  alt_seen->frame = (long)(alt_top - frame);
  alt_seen->room = (long)(frame - alt_lowest);
  alt_seen->used = (long)(frame - touched);
  _exit(touched < alt_lowest ? 4 : 0);
}

/* In the child: a stack of size bytes at the top of pattern-filled pages above a guard page,
 * the handler, and the fault. Exits 2 if sigaltstack refuses the size, 3 if a step fails. */
static void fault_on_alt_stack(size_t size) {
  const size_t page = (size_t)sysconf(_SC_PAGESIZE);
  const size_t pages = (size + page - 1) / page * page;
  unsigned char *guard =
      mmap(NULL, page + pages, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (guard == MAP_FAILED || mprotect(guard, page, PROT_NONE) != 0) _exit(3);
  alt_mapped = guard + page;
  alt_top = alt_mapped + pages;
  alt_lowest = alt_top - size;
  memset(alt_mapped, PATTERN, pages);
  stack_t stack;
  memset(&stack, 0, sizeof stack);
  stack.ss_sp = alt_lowest;
  stack.ss_size = size;
  if (sigaltstack(&stack, NULL) != 0) _exit(2);
  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_handler = on_fault;
  action.sa_flags = SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  if (sigaction(SIGSEGV, &action, NULL) != 0) _exit(3);
  *forbidden = 1;
  _exit(3);
}

/* 1 if the handler prints the line on an alternate stack of size bytes, 0 if it crashes or
 * overflows the stack, 2 if sigaltstack refuses the size, -1 if the try cannot be made. */
static int alt_prints_with(size_t size) {
  pid_t child = fork();
  if (child < 0) return -1;
  if (child == 0) fault_on_alt_stack(size);
  int status;
  if (waitpid(child, &status, 0) != child) return -1;
  if (WIFSIGNALED(status)) return 0;
  switch (WEXITSTATUS(status)) {
    case 0:
      return 1;
    case 2:
      return 2;
    case 4:
      return 0;
    default:
      return -1;
  }
}

/* The smallest alternate stack the handler prints on, in ALT_STEP steps; its figures on that
 * stack (room) and on the largest one (frame, used) are left in *figures. */
static long alt_smallest(struct alt_figures *figures) {
  size_t low = 0, high = ALT_MAX; /* low is too small, high prints */
  if (alt_prints_with(high) != 1) return -1;
  *figures = *alt_seen;
  while (high - low > ALT_STEP) {
    size_t middle = low + (high - low) / 2 / ALT_STEP * ALT_STEP;
    int result = alt_prints_with(middle);
    if (result < 0) return -1;
    if (result == 1) {
      high = middle;
    } else {
      low = middle;
    }
  }
  if (alt_prints_with(high) != 1) return -1;
  figures->room = alt_seen->room;
  return (long)high;
}

/* The least size sigaltstack takes, by bisection; the stack is not used meanwhile. */
static long alt_least_taken(void) {
  static char bytes[ALT_MAX];
  stack_t stack, before;
  memset(&stack, 0, sizeof stack);
  stack.ss_sp = bytes;
  size_t low = 0, high = ALT_MAX; /* low is refused, high is taken */
  stack.ss_size = high;
  if (sigaltstack(&stack, &before) != 0) return -1;
  while (high - low > 1) {
    stack.ss_size = low + (high - low) / 2;
    if (sigaltstack(&stack, NULL) == 0) {
      high = stack.ss_size;
    } else {
      low = stack.ss_size;
    }
  }
  sigaltstack(&before, NULL); /* the one the thread had, if any (a sanitizer's) */
  return (long)high;
}

/* The rows of the alternate stack, for the short line: measured in a child of the process
 * before it made a thread (1thr: the library takes another path while the process has one
 * thread) and in one after. */
static const struct way alt_ways[] = {
    {"library alt 1thr", 1, 40, format_alt},
    {"fprintf alt 1thr", 0, 40, NULL},
    {"library altstack", 1, 40, format_alt},
    {"fprintf altstack", 0, 40, NULL},
};

enum { ALT_ALONE = 0, ALT_THREADED = 2, ALT_ROWS = 4 };

struct alt_row {
  long least;
  struct alt_figures figures;
};

static struct alt_row *alt_rows; /* ALT_ROWS of them, shared with the child that measures */

/* Maps the memory shared with the children and the page whose store faults; 0 if done. */
static int alt_setup(void) {
  alt_seen =
      mmap(NULL, sizeof *alt_seen, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  alt_rows = mmap(NULL, ALT_ROWS * sizeof *alt_rows, PROT_READ | PROT_WRITE,
                  MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  forbidden = mmap(NULL, 1, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (alt_seen == MAP_FAILED || alt_rows == MAP_FAILED || forbidden == MAP_FAILED) return 1;
  for (size_t i = 0; i < ALT_ROWS; ++i) {
    alt_rows[i].least = -1;
    alt_rows[i].figures.frame = alt_rows[i].figures.room = alt_rows[i].figures.used = -1;
  }
  return 0;
}

/* Measures the two rows from first on in a child, which prints each line once before its tries
 * so that they find the calls' symbols bound; this process stays as it was (the thread rows
 * measure first calls). */
static void alt_measure(size_t first) {
  pid_t child = fork();
  if (child < 0) return;
  if (child == 0) {
    for (size_t i = first; i < first + 2; ++i) {
      choose(&alt_ways[i]);
      print_line();
      alt_rows[i].least = alt_smallest(&alt_rows[i].figures);
    }
    _exit(0);
  }
  waitpid(child, NULL, 0);
}

/* Prints the rows and the line below them; returns 1 if a try could not be made. */
static int alt_print(void) {
  int status = 0;
  long frame = -1;
  for (size_t i = 0; i < ALT_ROWS; ++i) {
    const struct alt_row *row = &alt_rows[i];
    printf("%-16s %10ld %10ld %10ld\n", alt_ways[i].name, row->least, row->figures.room,
           row->figures.used);
    if (row->least < 0) status = 1;
    if (row->figures.frame > frame) frame = row->figures.frame;
  }
  long taken = alt_least_taken(), least_sysconf = -1;
#ifdef _SC_MINSIGSTKSZ
  least_sysconf = sysconf(_SC_MINSIGSTKSZ);
#endif
  printf(
      "altstack: SIGSEGV of a store to a PROT_NONE page, handler on sigaltstack, steps of %d "
      "bytes, 1thr before the process made a thread; signal frame above the handler %ld; "
      "MINSIGSTKSZ %ld, sysconf(_SC_MINSIGSTKSZ) %ld, AT_MINSIGSTKSZ %lu, least size "
      "sigaltstack takes %ld\n",
      ALT_STEP, frame, (long)MINSIGSTKSZ, least_sysconf, getauxval(AT_MINSIGSTKSZ), taken);
  return status;
}

int main(void) {
  message = malloc(100000);
  if (message == NULL) return 1;
  FILE *null = freopen("/dev/null", "w", stderr); /* stays unbuffered, as stderr is */
  if (null == NULL) return 1;
  setvbuf(stderr, NULL, _IONBF, 0);
  setvbuf(stdout, NULL, _IOLBF, 0); /* no row left in the buffer for a forked child to repeat */
  printf("%-16s %10s %10s %10s   (PTHREAD_STACK_MIN %ld, steps of %d bytes)\n", "way", "smallest",
         "room", "used", (long)PTHREAD_STACK_MIN, STEP);
  const int alt_ready = alt_setup() == 0;
  if (alt_ready) alt_measure(ALT_ALONE); /* before any thread is made */
  int status = 0;
  for (size_t i = 0; i < sizeof ways / sizeof ways[0]; ++i) {
    choose(&ways[i]);
    long least = smallest(), space = room(least), depth = used();
    printf("%-16s %10ld %10ld %10ld\n", ways[i].name, least, space, depth);
    if (least < 0 || space < 0 || depth < 0) status = 1;
  }
  if (alt_ready) alt_measure(ALT_THREADED);
  if (!alt_ready || alt_print() != 0) status = 1;
  free(message); /* so that LeakSanitizer (the asan build) does not fail the run */
  return status;
}
