/* SPDX-License-Identifier: MIT */
/* A plugin that holds its own copy of the library: the static archive, linked into it. */
#include <varniq/library_error.h>

void two_copies_name(const char *name) { VARNIQ_errorProg(name); }

void two_copies_print(const char *message) { VARNIQ_errorPrint("%s", message); }
