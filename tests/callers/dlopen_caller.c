/* SPDX-License-Identifier: MIT */
/* Loads the library at run time by its soname, finds the three operations by their plain names
 * and calls them: first with the name empty, as it is at load, then with a name set. Problems
 * go to stdout, so that stderr holds nothing but the library's lines. */
#include <dlfcn.h>
#include <stdio.h>
#include <string.h>

typedef void (*NameFunction)(const char *name);
typedef void (*PrintFunction)(const char *format, ...);

/* Copies the address of symbol into *function, which has room for a function pointer. */
static int find(void *library, const char *symbol, void *function, size_t size) {
  void *address = dlsym(library, symbol);
  if (address == NULL) {
    printf("dlsym %s: %s\n", symbol, dlerror());
    return 0;
  }
  memcpy(function, &address, size); /* ISO C has no cast from object to function pointer */
  return 1;
}

int main(void) {
  void *library = dlopen("libvarniqerr-6.so", RTLD_NOW | RTLD_LOCAL);
  if (library == NULL) {
    printf("dlopen: %s\n", dlerror());
    return 1;
  }
  NameFunction setName;
  PrintFunction printError, printWarning;
  if (!find(library, "VARNIQ_errorProg", &setName, sizeof setName) ||
      !find(library, "VARNIQ_errorPrint", &printError, sizeof printError) ||
      !find(library, "VARNIQ_errorPrintW", &printWarning, sizeof printWarning)) {
    return 1;
  }
  printError("loaded by %s, no name yet", "soname");
  printWarning("%d symbols found by plain name", 3);
  setName("dlopen-caller");
  printError("name set, code %d", 42);
  printWarning("%s", "last line");
  return dlclose(library) == 0 ? 0 : 1;
}
