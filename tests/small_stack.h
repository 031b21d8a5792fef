/* SPDX-License-Identifier: MIT */
/* The thread stack on which the printers must print lines of any length (c_lines and
 * the hostile tests give a printing thread this much). glibc accepts no smaller stack than
 * PTHREAD_STACK_MIN (16 KiB on most machines, 128 KiB on arm64 and ppc64el). On s390x and
 * riscv64, whose frames are larger, a streamed line (over 64 KiB) needs up to 768 bytes more
 * than PTHREAD_STACK_MIN (tests/stack_probe measures it), so a page more is given there. musl's
 * minimum is 2048 bytes, which cannot hold the 4 KiB buffer that makes a line one write(2); a
 * printer there uses about 5.5 KB below its caller, so 8 KiB leaves a margin. */
#ifndef VARNIQ_TESTS_SMALL_STACK_H
#define VARNIQ_TESTS_SMALL_STACK_H

#include <limits.h>
#include <pthread.h>

#ifndef __GLIBC__
#define SMALL_STACK 8192
#elif defined(__s390x__) || defined(__riscv)
#define SMALL_STACK (PTHREAD_STACK_MIN + 4096)
#else
#define SMALL_STACK PTHREAD_STACK_MIN
#endif

#endif
