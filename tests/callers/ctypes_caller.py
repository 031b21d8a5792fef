# SPDX-License-Identifier: MIT
"""Calls the library from Python with nothing but ctypes: loads it by its soname, calls the
three operations with %s and %d arguments and compares what reached fd 2 byte for byte; then
checks that a Python timer's exception ends a printer stalled on a full pipe.

Usage: ctypes_caller.py [--skip REASON]   (exits 77, the skip code, with --skip)
"""
import ctypes
import errno
import faulthandler
import os
import signal
import sys
import tempfile
import time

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


class Timeout(Exception):
    """Raised by the SIGALRM handler, as a Python watchdog would."""


def interrupted_on_stalled_stderr(error):
    """Prints in a loop to a full pipe that nobody reads. Python installs its signal handlers
    without SA_RESTART, so a 1 s timer whose handler raises must end the loop at about 1 s."""
    reader, writer = os.pipe()
    os.set_blocking(writer, False)
    for size in (4096, 1):
        try:
            while True:
                os.write(writer, b"f" * size)
        except BlockingIOError:
            pass
    os.set_blocking(writer, True)

    def raise_timeout(*_):
        raise Timeout()

    previous = signal.signal(signal.SIGALRM, raise_timeout)
    saved = os.dup(2)
    report = os.fdopen(os.dup(saved), "w")  # the real stderr, for the watchdog below
    os.dup2(writer, 2)
    start = time.monotonic()
    try:
        faulthandler.dump_traceback_later(10, exit=True, file=report)  # a printer that hangs
        signal.setitimer(signal.ITIMER_REAL, 1.0)
        deadline = start + 5
        while time.monotonic() < deadline:
            error(b"%s", b"s" * 1000)
        return None
    except Timeout:
        return time.monotonic() - start
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        faulthandler.cancel_dump_traceback_later()
        signal.signal(signal.SIGALRM, previous)
        os.dup2(saved, 2)
        for fd in (saved, reader, writer):
            os.close(fd)
        report.close()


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

    seconds = interrupted_on_stalled_stderr(error)
    if seconds is None or seconds > 2:
        failures += 1
        print(f"a timer's exception on a stalled stderr ended the loop after {seconds} s")

    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
