/* SPDX-License-Identifier: MIT */
/* A program linked against the unversioned libvarniqerr-6.so of 6.0.0 (unversioned_stub.c): its
 * references to the three functions carry no version. check_old_program.cmake runs it against
 * the library built here, whose definitions are in the version node VARNIQERR_6. */
#include <errno.h>

#include <varniq/library_error.h>

int main(void) {
  VARNIQ_errorProg("old-program");
  errno = ENOENT;
  VARNIQ_errorPrint("linked against 6.0.0, errno: %m");
  VARNIQ_errorPrintW("%d references, none versioned", 3);
  return 0;
}
