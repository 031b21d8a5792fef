/* Names itself, then prints one error and one warning. */
#include <varniq/library_error.h>

int main(void) {
  VARNIQ_errorProg("cmake-consumer");
  VARNIQ_errorPrint("found by %s", "find_package");
  VARNIQ_errorPrintW("linked to varniq::err %d", 6);
  return 0;
}
