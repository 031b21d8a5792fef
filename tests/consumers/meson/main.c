/* SPDX-License-Identifier: MIT */
/* Names itself, then prints one error and one warning, which says how it was linked. */
#include <varniq/library_error.h>

int main(void) {
  VARNIQ_errorProg("meson-consumer");
  VARNIQ_errorPrint("found by %s", "dependency('varniqerr')");
  VARNIQ_errorPrintW("linked %s", LINKED);
  return 0;
}
