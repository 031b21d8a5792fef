/* SPDX-License-Identifier: MIT */
/* A C99 caller: prints before any name is set, then names itself and prints both kinds. */
#include <errno.h>
#include <string.h>

#include <varniq/library_error.h>

int main(void) {
  VARNIQ_errorPrint("no name yet %d", 1);
  VARNIQ_errorPrintW("still none");
  VARNIQ_errorProg("c99");
  errno = ERANGE;
  VARNIQ_errorPrint("value %s: %s", "big", strerror(errno));
  VARNIQ_errorPrintW("%c%c", 'o', 'k');
  return errno == ERANGE ? 0 : 1;
}
