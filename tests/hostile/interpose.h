// SPDX-License-Identifier: MIT
/* The system calls the printers make, defined in the test program (interpose.c), which the
 * library's calls reach before the C library's (it calls the C library through its GOT): write,
 * fstat, fcntl, poll, fflush_unlocked and fwrite_unlocked. A thread that arms a plan has its
 * calls changed as the plan says, where a host could not make them fail or stop at one point;
 * every other call goes to the C library. Used by the CancelPoints and FailingCalls tests. */
#ifndef VARNIQ_TESTS_HOSTILE_INTERPOSE_H
#define VARNIQ_TESTS_HOSTILE_INTERPOSE_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* What one write(2) to the plan's descriptor does. */
enum interpose_write {
  INTERPOSE_REAL, /* the C library's write */
  INTERPOSE_NONE, /* moves nothing (then waits, if the plan says so) */
  INTERPOSE_ALL,  /* moves all it was given, in as many writes as it takes */
  INTERPOSE_PART, /* moves the plan's part bytes */
  INTERPOSE_ZERO, /* returns 0, errno set to the plan's error (a stale value) */
  INTERPOSE_FAIL  /* returns -1, errno the plan's error */
};

enum { INTERPOSE_CALLS = 8 };

struct interpose_plan {
  int fd;                                      /* whose writes the plan changes */
  enum interpose_write write[INTERPOSE_CALLS]; /* the thread's first writes to fd */
  size_t part;                                 /* for INTERPOSE_PART */
  int error;                                   /* errno of a changed call */
  int wait_after;   /* the write with this number (from 0), after it moved what it moves, waits
                       at a cancellation point (pause) until the thread is cancelled; -1: none */
  int wait_in_poll; /* every poll waits so */
  /* Bit k set: the thread's k-th call (from 0) of that function fails with errno error. */
  unsigned fail_fstat, fail_fcntl, fail_poll, fail_fflush, fail_fwrite;
  /* Counted by the interposer. */
  int writes, fstats, fcntls, polls, fflushes, fwrites;
  int waiting;  /* set when a call starts to wait: read it with interpose_waiting */
  char *record; /* the bytes the thread's writes to fd moved, if not null */
  size_t record_size, recorded;
};

/* A plan that changes nothing (every call the C library's), for fd. */
void interpose_plan_init(struct interpose_plan *plan, int fd);
/* Arms the plan for the calling thread; null disarms. */
void interpose_arm(struct interpose_plan *plan);
/* Whether a call of the plan's thread waits now (an atomic load, for another thread). */
int interpose_waiting(struct interpose_plan *plan);

#ifdef __cplusplus
}
#endif

#endif
