/* SPDX-License-Identifier: MIT */
/* A host program: names itself by its short name (argv[0] without its folders, the name err(3)
 * prints), then reports what goes wrong and carries on. */
#include <stdio.h>
#include <string.h>

#include <varniq/library_error.h>

int main(int argc, char **argv) {
  const char *slash = strrchr(argv[0], '/');
  VARNIQ_errorProg(slash != NULL ? slash + 1 : argv[0]);
  VARNIQ_errorPrintW("this is a demonstration; %d file(s) to read", argc - 1);
  for (int i = 1; i < argc; ++i) {
    FILE *file = fopen(argv[i], "rb");
    if (file == NULL) {
      /* %m is the text for errno as fopen left it. */
      VARNIQ_errorPrint("cannot open %s: %m", argv[i]);
      continue;
    }
    long bytes = 0;
    while (fgetc(file) != EOF) ++bytes;
    fclose(file);
    printf("%s: %ld bytes\n", argv[i], bytes);
  }
  return 0;
}
