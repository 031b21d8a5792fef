/* SPDX-License-Identifier: MIT */
/* The interposed calls of interpose.h: each finds the C library's with dlsym(RTLD_NEXT), and
 * changes the call only for a thread that armed a plan. */
#define _GNU_SOURCE
#undef _FORTIFY_SOURCE /* poll would be the C library's inline wrapper */
#include "interpose.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#undef fwrite_unlocked /* a macro of glibc's for optimized C */

/* Gives a test thread scripted results for its I/O calls. Each interposed function looks up the C
   library's version on first use, keeps it in a static pointer, then consults the calling thread's
   armed plan and either fails with the plan's errno or forwards the call. The plan is held by
   pointer, so it must be initialised before it is armed and stay alive until it is disarmed. Its
   call counters are plain ints stepped by the calling thread; the waiting flag alone is accessed
   atomically. */
static _Thread_local struct interpose_plan *armed;

void interpose_plan_init(struct interpose_plan *plan, int fd) {
  memset(plan, 0, sizeof *plan);
  plan->fd = fd;
  /* Writes are numbered from 0, so the zero left by memset would make the first one wait; -1
     matches none. */
  plan->wait_after = -1;
}

void interpose_arm(struct interpose_plan *plan) { armed = plan; }

int interpose_waiting(struct interpose_plan *plan) {
  /* Pairs with the release store in waitForCancel: a thread that reads 1 also sees the counters
     and recorded bytes written before the wait. */
  return __atomic_load_n(&plan->waiting, __ATOMIC_ACQUIRE);
}

static void *real(const char *name) {
  void *const function = dlsym(RTLD_NEXT, name);
  if (function == NULL) abort();
  return function;
}

/* Waits at a cancellation point until the thread is cancelled. */
static void waitForCancel(struct interpose_plan *plan) {
  __atomic_store_n(&plan->waiting, 1, __ATOMIC_RELEASE);
  /* pause returns after a handled signal, hence the loop. */
  for (;;) pause();
}

/* Whether the k-th call (from 0) is in mask. */
static int inMask(unsigned mask, int k) { return k < 32 && (mask >> k & 1u) != 0; }

ssize_t write(int fd, const void *data, size_t length) {
  static ssize_t (*realWrite)(int, const void *, size_t);
  if (realWrite == NULL) realWrite = (ssize_t(*)(int, const void *, size_t))real("write");
  struct interpose_plan *const plan = armed;
  if (plan == NULL || fd != plan->fd) return realWrite(fd, data, length);
  const int call = plan->writes++;
  const enum interpose_write what = call < INTERPOSE_CALLS ? plan->write[call] : INTERPOSE_REAL;
  if (what == INTERPOSE_ZERO || what == INTERPOSE_FAIL) {
    /* Returning here skips both the recording and the wait, so wait_after has no effect on a write
       made to return 0 or fail. */
    errno = plan->error;
    return what == INTERPOSE_ZERO ? 0 : -1;
  }
  size_t want = what == INTERPOSE_NONE ? 0 : what == INTERPOSE_PART ? plan->part : length;
  if (want > length) want = length;
  ssize_t moved = 0;
  if (what == INTERPOSE_REAL) {
    moved = realWrite(fd, data, length);
  } else {
    /* The sink may take less than asked: with want 100 and 60 moved, the next write asks for 40. */
    while ((size_t)moved < want) {
      const ssize_t n = realWrite(fd, (const char *)data + moved, want - (size_t)moved);
      if (n <= 0) break;
      moved += n;
    }
  }
  if (moved > 0 && plan->record != NULL) {
    size_t keep = (size_t)moved;
    /* recorded never passes record_size, so the subtraction cannot wrap. With size 10, 8 recorded
       and 5 moved, 2 bytes are kept and the rest dropped. */
    if (keep > plan->record_size - plan->recorded) keep = plan->record_size - plan->recorded;
    memcpy(plan->record + plan->recorded, data, keep);
    plan->recorded += keep;
  }
  /* Comes after the recording, since a cancelled thread never returns from the wait. */
  if (call == plan->wait_after) waitForCancel(plan);
  return moved;
}

int fstat(int fd, struct stat *file) {
  static int (*realFstat)(int, struct stat *);
  if (realFstat == NULL) realFstat = (int (*)(int, struct stat *))real("fstat");
  struct interpose_plan *const plan = armed;
  /* Counts calls on any descriptor, failed ones included, but only while a plan is armed. A mask
     of 5 fails calls 0 and 2. */
  if (plan != NULL && inMask(plan->fail_fstat, plan->fstats++)) {
    errno = plan->error;
    return -1;
  }
  return realFstat(fd, file);
}

int fcntl(int fd, int command, ...) {
  static int (*realFcntl)(int, int, ...);
  if (realFcntl == NULL) realFcntl = (int (*)(int, int, ...))real("fcntl");
  va_list args;
  va_start(args, command);
  void *const argument = va_arg(args, void *); /* as the C library reads it */
  va_end(args);
  struct interpose_plan *const plan = armed;
  if (plan != NULL && inMask(plan->fail_fcntl, plan->fcntls++)) {
    errno = plan->error;
    return -1;
  }
  return realFcntl(fd, command, argument);
}

int poll(struct pollfd *fds, nfds_t n, int timeout) {
  static int (*realPoll)(struct pollfd *, nfds_t, int);
  if (realPoll == NULL) realPoll = (int (*)(struct pollfd *, nfds_t, int))real("poll");
  struct interpose_plan *const plan = armed;
  if (plan != NULL) {
    if (inMask(plan->fail_poll, plan->polls++)) {
      errno = plan->error;
      return -1;
    }
    /* A poll failed by the mask has already returned and does not wait. */
    if (plan->wait_in_poll) waitForCancel(plan);
  }
  return realPoll(fds, n, timeout);
}

int fflush_unlocked(FILE *stream) {
  static int (*realFflush)(FILE *);
  if (realFflush == NULL) realFflush = (int (*)(FILE *))real("fflush_unlocked");
  struct interpose_plan *const plan = armed;
  if (plan != NULL && inMask(plan->fail_fflush, plan->fflushes++)) {
    errno = plan->error;
    return EOF;
  }
  return realFflush(stream);
}

size_t fwrite_unlocked(const void *data, size_t size, size_t n, FILE *stream) {
  static size_t (*realFwrite)(const void *, size_t, size_t, FILE *);
  if (realFwrite == NULL) {
    realFwrite = (size_t(*)(const void *, size_t, size_t, FILE *))real("fwrite_unlocked");
  }
  struct interpose_plan *const plan = armed;
  if (plan != NULL && inMask(plan->fail_fwrite, plan->fwrites++)) {
    errno = plan->error;
    /* Zero items is how fwrite reports failure; the stream itself is left untouched. */
    return 0;
  }
  return realFwrite(data, size, n, stream);
}
