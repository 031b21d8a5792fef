/* SPDX-License-Identifier: MIT */
/* Nothing comes before the header: it must stand alone, compiled as C and as C++. The function
 * calls all three operations so that their declarations are used. With VARNIQ_FORMAT_MISMATCH
 * set to 1 (error) or 2 (warning) that printer gets an int for %s, which its format attribute
 * must turn into a diagnostic. */
#include <varniq/library_error.h>

#ifndef VARNIQ_FORMAT_MISMATCH
#define VARNIQ_FORMAT_MISMATCH 0
#endif

void report(const char *what, int code);

void report(const char *what, int code) {
  VARNIQ_errorProg("header-alone");
#if VARNIQ_FORMAT_MISMATCH == 1
  VARNIQ_errorPrint("%s failed with %s", what, code);
#else
  VARNIQ_errorPrint("%s failed with %d", what, code);
#endif
#if VARNIQ_FORMAT_MISMATCH == 2
  VARNIQ_errorPrintW("%s returned %s", what, code);
#else
  VARNIQ_errorPrintW("%s returned %d", what, code);
#endif
}
