/* SPDX-License-Identifier: MIT */
/* A user's program linked as `cc link_order.c $(pkg-config --cflags --libs varniqerr) -Lmylib
 * -lz`: the libz it gets says where it was found. With varniqerr installed in the system's
 * folders, pkg-config must add no -L of its own, or the system's libz comes before mylib's. */
#include <varniq/library_error.h>

const char *z_origin(void); /* from z.c, in each libz.so */

int main(void) {
  VARNIQ_errorProg("link-order");
  VARNIQ_errorPrintW("-lz found in %s", z_origin());
  return 0;
}
