/* SPDX-License-Identifier: MIT */
/* Links the library target of the tree it adds; prints one error and one warning. */
#include <varniq/library_error.h>

int main(void) {
  VARNIQ_errorProg("parent-app");
  VARNIQ_errorPrint("built by %s", "add_subdirectory");
  VARNIQ_errorPrintW("installs %d files of varniqerr", 0);
  return 0;
}
