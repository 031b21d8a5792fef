/* SPDX-License-Identifier: MIT */
/* libvarniqerr-6.so as 6.0.0 exported it, for the program of old_program.c to be linked against:
 * the same soname and the three functions, unversioned (no version script). The bodies do
 * nothing; the program is linked against this stub, then run against the library built here. */
#include <varniq/library_error.h>

void VARNIQ_errorProg(const char *name) { (void)name; }

void VARNIQ_errorPrint(const char *format, ...) { (void)format; }

void VARNIQ_errorPrintW(const char *format, ...) { (void)format; }
