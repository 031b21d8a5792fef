# SPDX-License-Identifier: MIT
"""The caller's lines of check_lines.cmake, from Python through ctypes or through cffi (its ABI
mode, no compiler). Each way gives every variadic argument its C type explicitly: ctypes would
pass a Python int as int (and refuses a float), cffi takes nothing but cdata there.

Usage: python_caller.py ctypes|cffi THREADS LINES LONG
"""
import errno
import sys
import threading


class Ctypes:
    """ctypes: the library loaded with use_errno=True, or %m would show ctypes' own errno."""

    def __init__(self):
        import ctypes

        lib = ctypes.CDLL("libvarniqerr-6.so", use_errno=True)
        lib.VARNIQ_errorProg.argtypes = [ctypes.c_char_p]
        for printer in (lib.VARNIQ_errorProg, lib.VARNIQ_errorPrint, lib.VARNIQ_errorPrintW):
            printer.restype = None
        for printer in (lib.VARNIQ_errorPrint, lib.VARNIQ_errorPrintW):
            printer.argtypes = [ctypes.c_char_p]  # the format; the rest are variadic
        self.set_name, self.error, self.warning = (
            lib.VARNIQ_errorProg, lib.VARNIQ_errorPrint, lib.VARNIQ_errorPrintW)
        self.int, self.unsigned = ctypes.c_int, ctypes.c_uint
        self.double, self.long_long = ctypes.c_double, ctypes.c_longlong
        self.text = ctypes.c_char_p
        self.set_errno, self.get_errno = ctypes.set_errno, ctypes.get_errno


class Cffi:
    """cffi: errno is ffi.errno, handed to the next call and taken from the last one."""

    def __init__(self):
        from cffi import FFI

        ffi = FFI()
        ffi.cdef("""
            void VARNIQ_errorProg(const char *name);
            void VARNIQ_errorPrint(const char *format, ...);
            void VARNIQ_errorPrintW(const char *format, ...);
        """)
        lib = ffi.dlopen("libvarniqerr-6.so")
        self.set_name = lambda name: lib.VARNIQ_errorProg(ffi.NULL if name is None else name)
        self.error, self.warning = lib.VARNIQ_errorPrint, lib.VARNIQ_errorPrintW
        self.int = lambda value: ffi.cast("int", value)
        self.unsigned = lambda value: ffi.cast("unsigned int", value)
        self.double = lambda value: ffi.cast("double", value)
        self.long_long = lambda value: ffi.cast("long long", value)
        self.text = lambda value: ffi.new("char[]", value)
        self.set_errno = lambda value: setattr(ffi, "errno", value)
        self.get_errno = lambda: ffi.errno


def main():
    way, threads, lines, long = sys.argv[1], *map(int, sys.argv[2:])
    try:
        c = Ctypes() if way == "ctypes" else Cffi()
    except ImportError as missing:
        print(f"SKIPPED: {missing.name} (Debian package python3-{missing.name}) is not "
              f"installed for {sys.executable}")
        return 0
    digits = b"0123456789" * 1000

    c.error(b"%s", c.text(b"no name at load"))
    for length in (31, 32, 100):
        c.set_name(digits[:length])
        c.warning(b"name of %d bytes", c.int(length))
    c.set_name(None)
    c.warning(b"name of %d bytes", c.int(0))
    c.set_name(b"caller")
    c.error(b"%d %s %.3f %lld %c %x %%", c.int(-42), c.text(b"text"), c.double(3.14159),
            c.long_long(9007199254740993), c.int(ord("Z")), c.unsigned(0xbeef))
    c.set_errno(errno.ERANGE)
    c.error(b"cannot convert: %m")
    c.warning(b"errno after the call: %d", c.int(c.get_errno()))
    c.error(b"%s", c.text(digits))  # 10,000 bytes

    def thread_lines(thread):  # both ways let other threads run during a call
        letter = bytes([ord("a") + thread])
        for i in range(lines):
            payload = letter * (100 if i % 2 == 0 else long)
            c.warning(b"thread %d line %d: %s", c.int(thread), c.int(i), c.text(payload))

    running = [threading.Thread(target=thread_lines, args=(t,)) for t in range(threads)]
    for thread in running:
        thread.start()
    for thread in running:
        thread.join()
    return 0


if __name__ == "__main__":
    sys.exit(main())
