// SPDX-License-Identifier: MIT
//! The caller's lines of check_lines.cmake, from Rust with nothing but the standard library
//! (rustc 1.63 and later). Each variadic argument gets its C type with `as`: Rust refuses an f32
//! and the integers narrower than int there, but an i32 given for %lld compiles and prints garbage.
//! Usage: rust_caller THREADS LINES LONG
use std::env;
use std::ffi::CString;
use std::os::raw::{c_char, c_int, c_longlong, c_uint};
use std::ptr;
use std::thread;

#[link(name = "varniqerr-6")]
extern "C" {
    fn VARNIQ_errorProg(name: *const c_char);
    fn VARNIQ_errorPrint(format: *const c_char, ...);
    fn VARNIQ_errorPrintW(format: *const c_char, ...);
}

// glibc's errno of the calling thread (musl: the same function).
extern "C" {
    fn __errno_location() -> *mut c_int;
}

const ERANGE: c_int = 34; // Linux

/// A string literal as a C string: NUL-terminated, as a pointer.
macro_rules! c {
    ($text:expr) => {
        concat!($text, "\0").as_ptr() as *const c_char
    };
}

fn main() {
    let args: Vec<usize> = env::args().skip(1).map(|a| a.parse().unwrap()).collect();
    let (threads, lines, long) = (args[0], args[1], args[2]);
    let digits = "0123456789".repeat(1000);
    unsafe {
        VARNIQ_errorPrint(c!("%s"), c!("no name at load"));
        for length in [31, 32, 100] {
            let name = CString::new(&digits[..length]).unwrap();
            VARNIQ_errorProg(name.as_ptr());
            VARNIQ_errorPrintW(c!("name of %d bytes"), length as c_int);
        }
        VARNIQ_errorProg(ptr::null());
        VARNIQ_errorPrintW(c!("name of %d bytes"), 0 as c_int);
        VARNIQ_errorProg(c!("caller"));
        VARNIQ_errorPrint(
            c!("%d %s %.3f %lld %c %x %%"),
            -42 as c_int,
            c!("text"),
            3.14159f64,
            9007199254740993 as c_longlong,
            b'Z' as c_int,
            0xbeef as c_uint,
        );
        *__errno_location() = ERANGE;
        VARNIQ_errorPrint(c!("cannot convert: %m"));
        VARNIQ_errorPrintW(c!("errno after the call: %d"), *__errno_location());
        let message = CString::new(digits).unwrap(); // 10,000 bytes
        VARNIQ_errorPrint(c!("%s"), message.as_ptr());
    }

    let running: Vec<_> = (0..threads)
        .map(|t| {
            thread::spawn(move || {
                for i in 0..lines {
                    let size = if i % 2 == 0 { 100 } else { long };
                    let letter = (b'a' + t as u8) as char;
                    let payload = CString::new(letter.to_string().repeat(size)).unwrap();
                    unsafe {
                        VARNIQ_errorPrintW(
                            c!("thread %d line %d: %s"),
                            t as c_int,
                            i as c_int,
                            payload.as_ptr(),
                        );
                    }
                }
            })
        })
        .collect();
    for thread in running {
        thread.join().unwrap();
    }
}
