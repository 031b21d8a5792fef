-- SPDX-License-Identifier: MIT
-- The caller's lines of check_lines.cmake, from LuaJIT through its ffi. A Lua number given to a
-- variadic parameter goes as a double, so %d, %lld, %c and %x each get a cdata of their C type.
-- LuaJIT has no threads: the last lines come from forked processes.
-- Usage: luajit luajit_caller.lua THREADS LINES LONG
local ffi = require("ffi")
ffi.cdef([[
void VARNIQ_errorProg(const char *name);
void VARNIQ_errorPrint(const char *format, ...);
void VARNIQ_errorPrintW(const char *format, ...);
int fork(void);
int waitpid(int pid, int *status, int options);
void _exit(int status);
]])
local lib = ffi.load("libvarniqerr-6.so")
local ERANGE = 34 -- Linux

local threads, lines, long = tonumber(arg[1]), tonumber(arg[2]), tonumber(arg[3])
local digits = string.rep("0123456789", 1000)

lib.VARNIQ_errorPrint("%s", "no name at load")
for _, length in ipairs({31, 32, 100}) do
  lib.VARNIQ_errorProg(digits:sub(1, length))
  lib.VARNIQ_errorPrintW("name of %d bytes", ffi.new("int", length))
end
lib.VARNIQ_errorProg(nil)
lib.VARNIQ_errorPrintW("name of %d bytes", ffi.new("int", 0))
lib.VARNIQ_errorProg("caller")
lib.VARNIQ_errorPrint("%d %s %.3f %lld %c %x %%", ffi.new("int", -42), "text", 3.14159,
  9007199254740993LL, ffi.new("int", string.byte("Z")), ffi.new("unsigned int", 0xbeef))
ffi.errno(ERANGE)
lib.VARNIQ_errorPrint("cannot convert: %m")
lib.VARNIQ_errorPrintW("errno after the call: %d", ffi.new("int", ffi.errno()))
lib.VARNIQ_errorPrint("%s", digits) -- 10,000 bytes

local children = {}
for t = 0, threads - 1 do
  local pid = ffi.C.fork()
  if pid == 0 then
    local letter = string.char(string.byte("a") + t)
    for i = 0, lines - 1 do
      local payload = letter:rep(i % 2 == 0 and 100 or long)
      lib.VARNIQ_errorPrintW("thread %d line %d: %s", ffi.new("int", t), ffi.new("int", i), payload)
    end
    ffi.C._exit(0)
  end
  children[#children + 1] = pid
end
local status = ffi.new("int[1]")
for _, pid in ipairs(children) do
  if pid < 0 or ffi.C.waitpid(pid, status, 0) ~= pid or status[0] ~= 0 then
    print("a child process failed: pid " .. pid .. ", status " .. status[0])
    os.exit(1)
  end
end
