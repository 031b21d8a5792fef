# SPDX-License-Identifier: MIT
"""Compiles and runs the examples of a Markdown page (docs/migrating.md) against a tree installed
at PREFIX, as a reader would, and compares what each command prints with what the page shows.

The page's ```c blocks are its programs: each starts with a comment naming its file,
`/* NAME.c: ... */`, and is written to WORK under that name. Its ```console blocks are sessions:
a line `$ command` is run with sh in WORK (stdout and stderr into one pipe, in order), and the
lines under it, blank ones too, up to the next `$ ` line or the block's end, are what it must
print; every command must exit 0 (a session shows an exit status with `echo "exit $?"`). Blocks
run in the page's order. `cc` is the C compiler given, pkg-config searches PREFIX alone and the
programs find the library through LD_LIBRARY_PATH.

Usage: doc_examples.py PAGE PREFIX LIBDIR WORK CC [--skip REASON]
"""
import os
import re
import shutil
import subprocess
import sys

NAMED = re.compile(r"^/\* ([A-Za-z0-9_.-]+\.c): ")


def blocks(page):
    """The page's c and console blocks, in order: (kind, lines)."""
    found, kind, lines = [], None, []
    for line in open(page, encoding="utf-8").read().split("\n"):
        if kind is None:
            match = re.fullmatch(r"```(c|console)", line)
            if match:
                kind, lines = match.group(1), []
        elif line == "```":
            found.append((kind, lines))
            kind = None
        else:
            lines.append(line)
    return found


def main():
    page, prefix, libdir, work, cc = sys.argv[1:6]
    if sys.argv[6:7] == ["--skip"]:
        print("SKIPPED:", sys.argv[7])
        return 0
    if shutil.which("pkg-config") is None:
        print("SKIPPED: pkg-config was not found")
        return 0
    found = blocks(page)
    if not any(kind == "console" for kind, _ in found):
        print(f"FAILED: no console block in {page}")
        return 1

    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work + "/bin")
    with open(work + "/bin/cc", "w") as wrapper:
        wrapper.write(f'#!/bin/sh\nexec "{cc}" "$@"\n')
    os.chmod(work + "/bin/cc", 0o755)
    pc_path = f"{prefix}/{libdir}/pkgconfig"
    environment = {"PATH": work + "/bin:" + os.environ["PATH"], "HOME": work,
                   "LC_ALL": "C", "PKG_CONFIG_PATH": pc_path, "PKG_CONFIG_LIBDIR": pc_path,
                   "LD_LIBRARY_PATH": f"{prefix}/{libdir}"}

    failures, commands, programs = 0, 0, set()
    for kind, lines in found:
        if kind == "c":
            match = NAMED.match(lines[0]) if lines else None
            if not match:
                print(f"FAILED: a c block does not start with /* NAME.c: ... */:\n{lines[:1]}")
                return 1
            if match.group(1) in programs:
                print(f"FAILED: two c blocks are named {match.group(1)}")
                return 1
            programs.add(match.group(1))
            with open(f"{work}/{match.group(1)}", "w", encoding="utf-8") as program:
                program.write("\n".join(lines) + "\n")
            continue
        session = []
        for line in lines:
            if line.startswith("$ "):
                session.append([line[2:], []])
            elif session:
                session[-1][1].append(line)
            else:
                print(f"FAILED: a console block starts with output, not a $ line: {line}")
                return 1
        for command, shown in session:
            commands += 1
            expected = "".join(line + "\n" for line in shown)
            run = subprocess.run(["sh", "-c", command], cwd=work, env=environment,
                                 stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=120)
            got = run.stdout.decode("utf-8", errors="replace")
            if run.returncode != 0 or got != expected:
                failures += 1
                print(f"--- $ {command}\nexit {run.returncode}\n--- the page shows:\n{expected}"
                      f"--- got:\n{got}---")
    print(f"{commands} commands of {page} run, {len(programs)} programs written in {work}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
