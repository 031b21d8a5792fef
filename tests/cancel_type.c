/* SPDX-License-Identifier: MIT */
/* A thread in PTHREAD_CANCEL_ASYNCHRONOUS mode prints one line, then loops with no cancellation
 * point. Inside every write(2) the printer makes to fd 2, the thread's cancel type must be
 * deferred (an asynchronous cancel could strike with stderr's lock half-taken or the formatter
 * inside malloc); after the call it must be asynchronous again, so that a cancel ends the loop.
 * This program defines write, which the library's calls reach before the C library's: it reads
 * the cancel type there, not by the luck of timing. Lines of up to 64 KiB are the library's own
 * write(2) calls; longer ones go through stdio, whose writes are the C library's own business.
 * Failures are reported on stdout; the exit status is the number of failed cases, and a join
 * that hangs (the thread left deferred) ends the program by alarm(2). */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <varniq/library_error.h>

static _Thread_local int recording; /* set by the printing thread around its call */
static int writes_seen, deferred_writes;

ssize_t write(int fd, const void *data, size_t length) {
  static ssize_t (*real_write)(int, const void *, size_t);
  if (real_write == NULL) {
    real_write = (ssize_t(*)(int, const void *, size_t))dlsym(RTLD_NEXT, "write");
    if (real_write == NULL) abort();
  }
  if (fd == 2 && recording) {
    int type;
    pthread_setcanceltype(PTHREAD_CANCEL_DEFERRED, &type);
    pthread_setcanceltype(type, NULL);
    ++writes_seen;
    deferred_writes += type == PTHREAD_CANCEL_DEFERRED;
  }
  return real_write(fd, data, length);
}

static const char *text;
static volatile int printed;
static volatile unsigned long spins;

static void *print_then_spin(void *unused) {
  (void)unused;
  pthread_setcanceltype(PTHREAD_CANCEL_ASYNCHRONOUS, NULL);
  recording = 1;
  VARNIQ_errorPrint("%s", text);
  recording = 0;
  printed = 1;
  for (;;) ++spins; /* no cancellation point: only an asynchronous cancel ends this */
  return NULL;
}

int main(void) {
#ifdef __SANITIZE_THREAD__
  /* ThreadSanitizer delivers signals at points of its own, so an asynchronous cancel is not
   * asynchronous there and may stop the thread inside the sanitizer's bookkeeping. */
  printf("SKIPPED: asynchronous cancellation under ThreadSanitizer\n");
  return 0;
#endif
  const size_t lengths[] = {100, 10000, 60000};
  int failures = 0;
  dup2(open("/dev/null", O_WRONLY), 2);
  for (size_t i = 0; i < sizeof lengths / sizeof lengths[0]; ++i) {
    char *line = malloc(lengths[i] + 1);
    if (line == NULL) abort();
    memset(line, 'a', lengths[i]);
    line[lengths[i]] = '\0';
    text = line;
    printed = 0;
    writes_seen = deferred_writes = 0;
    printf("%zu bytes: ", lengths[i]);
    fflush(stdout); /* shows the case a hang ends in */
    pthread_t thread;
    if (pthread_create(&thread, NULL, print_then_spin, NULL) != 0) abort();
    alarm(5);
    while (!printed) usleep(1000);
    pthread_cancel(thread);
    pthread_join(thread, NULL);
    alarm(0);
    if (writes_seen == 0 || deferred_writes != writes_seen) {
      printf("FAILED: %d of %d writes to fd 2 ran deferred\n", deferred_writes, writes_seen);
      ++failures;
    } else {
      printf("%d writes, all deferred; cancelled asynchronously after\n", writes_seen);
    }
    free(line);
  }
  return failures;
}
