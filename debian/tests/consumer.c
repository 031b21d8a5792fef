/* SPDX-License-Identifier: MIT */
/* A C consumer of the installed packages: names itself, prints an error with %m (errno is the
 * caller's) and a warning that says how it was built (LINKED, a string). */
#include <errno.h>

#include <varniq/library_error.h>

int main(void) {
  VARNIQ_errorProg("consumer");
  errno = ENOENT;
  VARNIQ_errorPrint("cannot open %s: %m", "in.db");
  VARNIQ_errorPrintW("built %s", LINKED);
  return errno == ENOENT ? 0 : 1;
}
