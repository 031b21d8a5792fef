/* SPDX-License-Identifier: MIT */
/* A C host cancels threads blocked or looping inside a printer, deferred and asynchronous, and
 * then prints from its main thread: every join returns and stderr is left unlocked. A join or a
 * print that hangs ends the process by alarm(2). */
#define _GNU_SOURCE
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <varniq/library_error.h>

static char text[20001];

static void *print_forever(void *async) {
  if (async) pthread_setcanceltype(PTHREAD_CANCEL_ASYNCHRONOUS, NULL);
  for (;;) VARNIQ_errorPrint("%s", text);
  return NULL;
}

/* Points fd 2 at a full pipe (returning its read end) or at /dev/null (returning -1). */
static int point_stderr(int full_pipe) {
  int fds[2];
  if (!full_pipe) {
    dup2(open("/dev/null", O_WRONLY), 2);
    return -1;
  }
  if (pipe2(fds, O_NONBLOCK) != 0) abort();
  while (write(fds[1], text, 4096) > 0) {
  }
  while (write(fds[1], text, 1) > 0) {
  }
  fcntl(fds[1], F_SETFL, 0);
  dup2(fds[1], 2);
  close(fds[1]);
  return fds[0];
}

static void cancel_one(int full_pipe, size_t length, int async, int captured) {
  pthread_t thread;
  int reader = point_stderr(full_pipe);
  memset(text, 'c', length);
  text[length] = '\0';
  if (pthread_create(&thread, NULL, print_forever, async ? text : NULL) != 0) abort();
  usleep(full_pipe ? 50000 : 1000);
  pthread_cancel(thread);
  alarm(3);
  pthread_join(thread, NULL);
  dup2(captured, 2);
  if (reader >= 0) close(reader);
}

int main(void) {
  const int captured = dup(2);
  const size_t lengths[] = {1000, 20000};
  size_t i;
  int round;
  for (i = 0; i < 2; ++i) {
#ifndef __GLIBC__
    /* musl's stdio writes are no cancellation points, for fprintf as for a streamed line: a
     * thread blocked or looping in them cannot be cancelled, so only short lines are there. */
    if (lengths[i] > 4096) continue;
#endif
    cancel_one(1, lengths[i], 0, captured);
    for (round = 0; round < 10; ++round) cancel_one(0, lengths[i], 0, captured);
#ifndef __SANITIZE_THREAD__
    /* ThreadSanitizer delivers signals at points of its own, so there an asynchronous cancel is
     * not asynchronous and may stop the thread inside the sanitizer's bookkeeping. */
    for (round = 0; round < 10; ++round) cancel_one(0, lengths[i], 1, captured);
#endif
  }
  alarm(3);
  VARNIQ_errorPrint("library after the cancels");
  fprintf(stderr, "stdio after the cancels\n");
  return 0;
}
