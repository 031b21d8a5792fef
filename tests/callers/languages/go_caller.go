// SPDX-License-Identifier: MIT
// The caller's lines of check_lines.cmake, from Go through cgo (Go 1.19 and later). cgo cannot
// call a variadic C function, so each kind of line is a small C function below that calls the
// printer with a constant format and typed arguments: the format never comes from Go.
// Usage: go_caller THREADS LINES LONG
package main

/*
#cgo LDFLAGS: -lvarniqerr-6
#include <errno.h>
#include <stdlib.h>
#include <varniq/library_error.h>

static void printText(const char *text) { VARNIQ_errorPrint("%s", text); }
static void warnNameLength(int length) { VARNIQ_errorPrintW("name of %d bytes", length); }
static void printMixed(int d, const char *s, double f, long long ll, char c, unsigned x) {
  VARNIQ_errorPrint("%d %s %.3f %lld %c %x %%", d, s, f, ll, c, x);
}
// errno is set in the same C call that prints: two cgo calls may run on two OS threads.
static void printConversionError(int code) {
  errno = code;
  VARNIQ_errorPrint("cannot convert: %m");
}
static void warnErrnoAfter(int code) { VARNIQ_errorPrintW("errno after the call: %d", code); }
static void warnThreadLine(int thread, int line, const char *payload) {
  VARNIQ_errorPrintW("thread %d line %d: %s", thread, line, payload);
}
*/
import "C"

import (
	"os"
	"runtime"
	"strconv"
	"strings"
	"sync"
	"syscall"
	"unsafe"
)

// cText returns text as a C string, which the caller frees.
func cText(text string) *C.char { return C.CString(text) }

func free(text *C.char) { C.free(unsafe.Pointer(text)) }

func main() {
	var args [3]int
	for i := range args {
		args[i], _ = strconv.Atoi(os.Args[i+1])
	}
	threads, lines, long := args[0], args[1], args[2]
	digits := strings.Repeat("0123456789", 1000)

	text := cText("no name at load")
	C.printText(text)
	free(text)
	for _, length := range []int{31, 32, 100} {
		name := cText(digits[:length])
		C.VARNIQ_errorProg(name) // not variadic: callable as it is
		C.warnNameLength(C.int(length))
		free(name) // the library keeps a copy
	}
	C.VARNIQ_errorProg(nil)
	C.warnNameLength(0)
	name := cText("caller")
	C.VARNIQ_errorProg(name)
	free(name)
	text = cText("text")
	C.printMixed(-42, text, 3.14159, 9007199254740993, 'Z', 0xbeef)
	free(text)
	// cgo's second result is errno as the call left it.
	_, err := C.printConversionError(C.int(syscall.ERANGE))
	code, _ := err.(syscall.Errno)
	C.warnErrnoAfter(C.int(code))
	text = cText(digits) // 10,000 bytes
	C.printText(text)
	free(text)

	var running sync.WaitGroup
	for t := 0; t < threads; t++ {
		running.Add(1)
		go func(t int) {
			defer running.Done()
			runtime.LockOSThread() // a thread of its own for each goroutine
			for i := 0; i < lines; i++ {
				size := 100
				if i%2 == 1 {
					size = long
				}
				payload := cText(strings.Repeat(string(rune('a'+t)), size))
				C.warnThreadLine(C.int(t), C.int(i), payload)
				free(payload)
			}
		}(t)
	}
	running.Wait()
}
