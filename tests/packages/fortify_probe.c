/* SPDX-License-Identifier: MIT */
/* Which malformed formats make the hardened library stop the process: each case prints once in a
 * child whose fd 2 is a pipe, and its stderr and end must be those listed. The packaged library's
 * checked printf (_FORTIFY_SOURCE) stops on %n in a format held in writable memory and on a
 * positional argument left out; every other case must print its line and return. glibc tells
 * writable memory by /proc/self/maps: where that cannot be read (no /proc mounted), it lets %n
 * through, and so must the library. The table goes to stdout; exit 1 if any case differs. */
#define _POSIX_C_SOURCE 200809L
#include <varniq/library_error.h>

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

enum Arguments { kStrings, kInts, kCount };

struct Case {
  const char *format;
  int writable;             /* the format is copied into writable memory first */
  enum Arguments arguments; /* "one", "two", "three"; 1, 2, 3; or a pointer for %n */
  const char *printed;      /* the line a plain build prints */
  const char *stop;         /* glibc's message as it ends the process, or NULL if it prints */
};

static const char kWritableN[] = "*** %n in writable segment detected ***\n";
static const char kPositional[] = "*** invalid %N$ use detected ***\n";

static const struct Case kCases[] = {
    {"abc%n", 0, kCount, "ERROR: abc\n", NULL},
    {"abc%n", 1, kCount, "ERROR: abc\n", kWritableN},
    {"abc%hhn", 1, kCount, "ERROR: abc\n", kWritableN},
    {"abc%1$n", 1, kCount, "ERROR: abc\n", kWritableN},
    {"%2$s", 0, kStrings, "ERROR: two\n", kPositional},
    {"%1$s %3$s", 0, kStrings, "ERROR: one three\n", kPositional},
    {"%1$*3$d", 0, kInts, "ERROR:   1\n", kPositional},
    {"%3$s %1$s %2$s", 0, kStrings, "ERROR: three one two\n", NULL},
    {"%3$s %1$s %2$s", 1, kStrings, "ERROR: three one two\n", NULL},
    {"%1$s %s", 0, kStrings, "ERROR: one one\n", NULL},
    {"%0$s", 0, kStrings, "ERROR: %0$s\n", NULL},
    {"%y", 0, kStrings, "ERROR: %y\n", NULL},
    {"%s", 0, kStrings, "ERROR: one\n", NULL},
};

static int count;

static void print(const struct Case *c) {
  const char *format = c->writable ? strdup(c->format) : c->format;
  if (format == NULL) _exit(3);
  switch (c->arguments) {
    case kStrings:
      VARNIQ_errorPrint(format, "one", "two", "three");
      break;
    case kInts:
      VARNIQ_errorPrint(format, 1, 2, 3);
      break;
    case kCount:
      VARNIQ_errorPrint(format, &count);
      break;
  }
}

/* Runs one case in a child; 1 if it went as listed. */
static int check(const struct Case *c, int mapsReadable) {
  const char *stop = c->stop == kWritableN && !mapsReadable ? NULL : c->stop;
  const char *expected = stop != NULL ? stop : c->printed;
  int fds[2];
  if (pipe(fds) != 0) return 0;
  const pid_t pid = fork();
  if (pid == 0) {
    signal(SIGABRT, SIG_DFL);
    dup2(fds[1], 2);
    close(fds[0]);
    close(fds[1]);
    print(c);
    _exit(0);
  }
  close(fds[1]);
  char got[512];
  size_t length = 0;
  ssize_t n;
  while (length < sizeof got - 1 && (n = read(fds[0], got + length, sizeof got - 1 - length)) > 0) {
    length += (size_t)n;
  }
  got[length] = '\0';
  close(fds[0]);
  /* qemu-user, running a cross build's probe, adds a line of its own when a signal kills it. */
  char *emulator = strstr(got, "qemu: ");
  if (emulator != NULL && (emulator == got || emulator[-1] == '\n')) *emulator = '\0';
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return 0;
  const int stopped = WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT;
  const int returned = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  const int ok = strcmp(got, expected) == 0 && (stop != NULL ? stopped : returned);
  printf("%-4s %-16s %-9s %s: %s", ok ? "ok" : "FAIL", c->format,
         c->writable ? "writable" : "read-only",
         stopped    ? "stops"
         : returned ? "prints"
                    : "dies",
         got[0] != '\0' ? got : "(nothing)\n");
  return ok;
}

int main(void) {
  const int mapsReadable = access("/proc/self/maps", R_OK) == 0;
  if (!mapsReadable) printf("no /proc/self/maps: %%n in writable memory must print\n");
  int failures = 0;
  for (size_t i = 0; i < sizeof kCases / sizeof kCases[0]; i++) {
    failures += !check(&kCases[i], mapsReadable);
  }
  return failures == 0 ? 0 : 1;
}
