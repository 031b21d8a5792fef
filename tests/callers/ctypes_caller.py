"""Calls the library from Python with nothing but ctypes: loads it by its soname, calls the
three operations with %s and %d arguments and compares what reached fd 2 byte for byte.

Usage: ctypes_caller.py [--skip REASON]   (exits 77, the skip code, with --skip)
"""
import ctypes
import errno
import os
import sys
import tempfile

SKIP = 77


def captured(call):
    """Runs call() with fd 2 on a temporary file; returns the bytes written there."""
    sys.stderr.flush()
    saved = os.dup(2)
    with tempfile.TemporaryFile() as sink:
        os.dup2(sink.fileno(), 2)
        try:
            call()
        finally:
            os.dup2(saved, 2)
            os.close(saved)
        sink.seek(0)
        return sink.read()


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "--skip":
        print("SKIPPED:", sys.argv[2])
        return SKIP

    lib = ctypes.CDLL("libvarniqerr-6.so", use_errno=True)
    set_name = lib.VARNIQ_errorProg
    set_name.argtypes = [ctypes.c_char_p]
    set_name.restype = None
    error, warning = lib.VARNIQ_errorPrint, lib.VARNIQ_errorPrintW
    for printer in (error, warning):
        printer.argtypes = [ctypes.c_char_p]  # the fixed argument; the rest are variadic
        printer.restype = None

    long_name = b"/opt/tools/python-" + b"x" * 40
    erange = os.strerror(errno.ERANGE).encode()
    # (what is checked, call, the bytes expected on fd 2); the steps run in order in one process.
    steps = [
        ("no name at load", lambda: error(b"loaded by %s", b"soname"),
         b"ERROR: loaded by soname\n"),
        ("%s and %d", lambda: (set_name(b"ctypes"), error(b"%s has %d items", b"list", 3)),
         b"ctypes: ERROR: list has 3 items\n"),
        ("warning, %%", lambda: warning(b"%d%% done, %s", ctypes.c_int(-1), b"ok"),
         b"ctypes: WARNING: -1% done, ok\n"),
        ("both in a row", lambda: (error(b"%s", b"one"), warning(b"%s", b"two")),
         b"ctypes: ERROR: one\nctypes: WARNING: two\n"),
        ("%m shows the caller's errno",
         lambda: (ctypes.set_errno(errno.ERANGE), warning(b"%m")),
         b"ctypes: WARNING: " + erange + b"\n"),
        ("long name shortened", lambda: (set_name(long_name), error(b"%d", 7)),
         b"..." + long_name[-28:] + b": ERROR: 7\n"),
        ("name removed", lambda: (set_name(None), warning(b"%s=%d", b"x", 0)),
         b"WARNING: x=0\n"),
    ]
    failures = 0
    for what, call, expected in steps:
        got = captured(call)
        if got != expected:
            failures += 1
            print(f"{what}: expected {expected!r}, got {got!r}")

    ctypes.set_errno(errno.EDOM)
    captured(lambda: error(b"errno kept"))
    if ctypes.get_errno() != errno.EDOM:
        failures += 1
        print(f"errno: expected {errno.EDOM}, got {ctypes.get_errno()}")

    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
