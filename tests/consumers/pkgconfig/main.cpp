// SPDX-License-Identifier: MIT
// Built with one compiler command and pkg-config's flags; prints one error and one warning.
#include <varniq/library_error.h>

int main() {
  VARNIQ_errorProg("pkgconfig-consumer");
  VARNIQ_errorPrint("flags from %s", "pkg-config");
  VARNIQ_errorPrintW("a C++ caller, %d of %d", 2, 2);
  return 0;
}
