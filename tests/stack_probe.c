/* Measures how much thread stack a printer needs, beside fprintf, for a short line and for lines
 * of 4097 and 100,000 bytes, on the C library it is built for. Two figures for each:
 *   smallest   the smallest pthread_attr_setstacksize that prints the line (found by bisection in
 *              STEP-byte steps; each try runs in a forked child with fd 2 on /dev/null, so a
 *              stack overflow ends only that child); never below PTHREAD_STACK_MIN
 *   room       the bytes below the thread's first frame on a stack of that smallest size (what
 *              the C library leaves of it after its own thread data), from pthread_getattr_np
 *   used       the bytes the call touched below its caller's frame, on a thread stack filled
 *              with a pattern beforehand
 * Run it from a build tree, e.g. build/default/tests/stack_probe, or with
 * cmake --build build/PRESET --target stack_probe_table, which runs it through a cross build's
 * emulator (qemu-s390x for build/s390x). Prints a table; exits 1 if a try cannot be made. */
#include <limits.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <varniq/library_error.h>

enum { STEP = 256, PATTERN = 0xa5, PROBE_STACK = 1 << 20 };

struct way {
  const char *name;
  int library; /* 1: VARNIQ_errorPrint, 0: fprintf(stderr, ...) */
  size_t length;
};

static const struct way ways[] = {
    {"library short", 1, 40}, {"library 4097", 1, 4097}, {"library 100000", 1, 100000},
    {"fprintf short", 0, 40}, {"fprintf 4097", 0, 4097}, {"fprintf 100000", 0, 100000},
};

static char *message;
static const struct way *current;
static volatile char *entry_frame;

static void *print(void *unused) {
  volatile char here = 0;
  (void)unused;
  entry_frame = &here;
  if (current->library) {
    VARNIQ_errorPrint("%s", message);
  } else {
    fprintf(stderr, "ERROR: %s\n", message);
  }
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
  if (pthread_getattr_np(pthread_self(), &attr) != 0 ||
      pthread_attr_getstack(&attr, &low, &size) != 0) {
    *(long *)room = -1;
    return NULL;
  }
  *(long *)room = (long)((const char *)&here - (const char *)low);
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

int main(void) {
  message = malloc(100000);
  if (message == NULL) return 1;
  FILE *null = freopen("/dev/null", "w", stderr); /* stays unbuffered, as stderr is */
  if (null == NULL) return 1;
  setvbuf(stderr, NULL, _IONBF, 0);
  printf("%-16s %10s %10s %10s   (PTHREAD_STACK_MIN %ld, steps of %d bytes)\n", "way", "smallest",
         "room", "used", (long)PTHREAD_STACK_MIN, STEP);
  int status = 0;
  for (size_t i = 0; i < sizeof ways / sizeof ways[0]; ++i) {
    choose(&ways[i]);
    long least = smallest(), space = room(least), depth = used();
    printf("%-16s %10ld %10ld %10ld\n", ways[i].name, least, space, depth);
    if (least < 0 || space < 0 || depth < 0) status = 1;
  }
  return status;
}
