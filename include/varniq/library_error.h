/* SPDX-License-Identifier: MIT */
/* Error and warning lines on standard error for the VARNIQ library family.
 *
 * Each printer writes one line, "name: ERROR: message\n" or "name: WARNING: message\n"
 * (without "name: " while no name is set), flushes it, keeps errno and returns.
 * The printers may run in many threads at once; set the name while no other thread prints. */
#ifndef VARNIQ_LIBRARY_ERROR_H
#define VARNIQ_LIBRARY_ERROR_H

#if defined(__GNUC__) || defined(__clang__)
#define VARNIQ_EXPORT __attribute__((__visibility__("default")))
#define VARNIQ_PRINTF(fmt, args) __attribute__((__format__(__printf__, fmt, args)))
#else
#define VARNIQ_EXPORT
#define VARNIQ_PRINTF(fmt, args)
#endif

#if defined(__cplusplus) && __cplusplus >= 201103L
#define VARNIQ_NOEXCEPT noexcept
#elif defined(__cplusplus)
#define VARNIQ_NOEXCEPT throw()
#else
#define VARNIQ_NOEXCEPT
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Sets the program name that opens every line; over 31 bytes it keeps "..." and the last 28.
 * An empty or null name removes it. Not safe while another thread prints or sets it. */
VARNIQ_EXPORT void VARNIQ_errorProg(const char *name) VARNIQ_NOEXCEPT;

/* The printers throw nothing, but like fprintf they are cancellation points: a cancelled thread
 * unwinds through them, so they are not declared noexcept (a noexcept caller would end the
 * process there). */

/* Writes "name: ERROR: " and the printf-formatted message as one line to stderr. */
VARNIQ_EXPORT VARNIQ_PRINTF(1, 2) void VARNIQ_errorPrint(const char *format, ...);

/* Writes "name: WARNING: " and the printf-formatted message as one line to stderr. */
VARNIQ_EXPORT VARNIQ_PRINTF(1, 2) void VARNIQ_errorPrintW(const char *format, ...);

#ifdef __cplusplus
}
#endif

#endif /* VARNIQ_LIBRARY_ERROR_H */
