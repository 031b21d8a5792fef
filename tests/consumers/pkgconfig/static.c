/* SPDX-License-Identifier: MIT */
/* Built with one C compiler command, -static and the flags of pkg-config --static: the static
 * archive, with nothing of the C++ runtime. Prints one error and one warning. */
#include <varniq/library_error.h>

int main(void) {
  VARNIQ_errorProg("pkgconfig-static");
  VARNIQ_errorPrint("flags from %s", "pkg-config --static");
  VARNIQ_errorPrintW("a C caller, %d of %d", 1, 1);
  return 0;
}
