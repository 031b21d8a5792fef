/* SPDX-License-Identifier: MIT */
/* Ends a forked child as _exit does, having first written the coverage counters where the
 * program has them (the coverage preset links the gcov runtime into the static twins, whose
 * archive is instrumented): _exit would lose a child's counters, and with them every line that
 * only a child runs. __gcov_dump is a weak reference, null in every other build. */
#ifndef VARNIQ_TESTS_LEAVE_H
#define VARNIQ_TESTS_LEAVE_H

#include <unistd.h>

#ifdef __cplusplus
extern "C" {
#endif
void __gcov_dump(void) __attribute__((weak));
#ifdef __cplusplus
}
#endif

__attribute__((noreturn)) static inline void leave_child(int code) {
  if (__gcov_dump) __gcov_dump();
  _exit(code);
}

#endif
