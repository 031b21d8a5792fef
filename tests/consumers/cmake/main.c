/* SPDX-License-Identifier: MIT */
/* Names itself, then prints one error and one warning, which names the target it linked. */
#include <varniq/library_error.h>

int main(void) {
  VARNIQ_errorProg("cmake-consumer");
  VARNIQ_errorPrint("found by %s", "find_package");
  VARNIQ_errorPrintW("linked to %s %d", LINKED_TO, 6);
  return 0;
}
