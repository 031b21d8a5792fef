// SPDX-License-Identifier: MIT
'use strict';
// The caller's lines of check_lines.cmake, from Node.js (18 and later) through the npm package
// koffi, the threads' lines from worker_threads. koffi wants the C type of every variadic
// argument before it: 'int' for %d and %c, 'double' for %f, 'long long' with a BigInt for %lld
// (a Number cannot hold 9007199254740993). The test runs it with fd 2 on a pipe, which Node makes
// O_NONBLOCK; it checks that it did, or the run would prove nothing about that case.
// Usage: node node_caller.js THREADS LINES LONG
const fs = require('fs');
const koffi = require('koffi');
const { Worker, isMainThread, workerData } = require('worker_threads');

const lib = koffi.load('libvarniqerr-6.so');
const setName = lib.func('void VARNIQ_errorProg(const char *name)');
const printError = lib.func('void VARNIQ_errorPrint(const char *format, ...)');
const printWarning = lib.func('void VARNIQ_errorPrintW(const char *format, ...)');

function threadLines({ thread, lines, long }) {
  const letter = String.fromCharCode(97 + thread);
  for (let i = 0; i < lines; i++) {
    const payload = letter.repeat(i % 2 === 0 ? 100 : long);
    printWarning('thread %d line %d: %s', 'int', thread, 'int', i, 'const char *', payload);
  }
}

function main() {
  const [threads, lines, long] = process.argv.slice(2).map(Number);
  const digits = '0123456789'.repeat(1000);

  process.stderr;  // Node sets up its stderr stream, and with it O_NONBLOCK on a pipe
  const fcntl = koffi.load('libc.so.6').func('int fcntl(int fd, int command, ...)');
  const F_GETFL = 3;
  const nonBlocking = (fcntl(2, F_GETFL) & fs.constants.O_NONBLOCK) !== 0;
  if (fs.fstatSync(2).isFIFO() && !nonBlocking) {
    console.log('fd 2 is a pipe, but Node did not make it O_NONBLOCK');
    process.exitCode = 1;
    return;
  }

  printError('%s', 'const char *', 'no name at load');
  for (const length of [31, 32, 100]) {
    setName(digits.slice(0, length));
    printWarning('name of %d bytes', 'int', length);
  }
  setName(null);
  printWarning('name of %d bytes', 'int', 0);
  setName('caller');
  printError('%d %s %.3f %lld %c %x %%', 'int', -42, 'const char *', 'text', 'double', 3.14159,
             'long long', 9007199254740993n, 'int', 'Z'.charCodeAt(0), 'unsigned int', 0xbeef);
  koffi.errno(koffi.os.errno.ERANGE);
  printError('cannot convert: %m');
  printWarning('errno after the call: %d', 'int', koffi.errno());
  printError('%s', 'const char *', digits);  // 10,000 bytes

  for (let thread = 0; thread < threads; thread++) {
    const worker = new Worker(__filename, { workerData: { thread, lines, long } });
    worker.on('error', (error) => {
      console.log(`worker ${thread}: ${error}`);
      process.exitCode = 1;
    });
  }
}

if (isMainThread) {
  main();
} else {
  threadLines(workerData);
}
