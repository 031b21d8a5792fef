/* SPDX-License-Identifier: MIT */
/* A stand-in for libz.so, built twice by the link_order case of check.cmake: into the folder
 * taken for the system's and into the user's mylib, each saying which it is (ORIGIN). */
const char *z_origin(void);

const char *z_origin(void) { return ORIGIN; }
