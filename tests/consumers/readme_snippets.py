# SPDX-License-Identifier: MIT
"""Runs the README's snippets against a tree installed at another prefix, as a user would: the
lines of its "Installed elsewhere" block, with that prefix put in, then every later sh block of
the section "Installing and using it", in order, in one shell with nothing else in its
environment but PATH and HOME; then `man 3 varniqerr`. The snippets come from README.md itself,
so the README cannot drift from what works. A comment in a block that shows a line,
`# name: ERROR: ...` or `/* name: WARNING: ... */`, is what the block must print on stderr, in
order; a block without one must print nothing there.

Usage: readme_snippets.py README PREFIX LIBDIR WORK [--skip REASON]
LIBDIR is the build's CMAKE_INSTALL_LIBDIR; the README's lines say lib, and another one is put in
their place.
"""
import os
import re
import shutil
import subprocess
import sys

SECTION = "## Installing and using it"
ELSEWHERE = "### Installed elsewhere"
SHOWN = re.compile(r"(?:# |/\* )([^ :]+: (?:ERROR|WARNING): .*?)(?: \*/)?$")


def sh_blocks(readme):
    """The sh blocks of SECTION after the ELSEWHERE heading, the first being its own block."""
    blocks, block, where = [], None, None
    for line in open(readme, encoding="utf-8").read().split("\n"):
        if block is not None:
            if line == "```":
                blocks.append("\n".join(block) + "\n")
                block = None
            else:
                block.append(line)
        elif line == SECTION:
            where = "section"
        elif where and line.startswith("## "):
            break
        elif where and line == ELSEWHERE:
            where = "elsewhere"
        elif where == "elsewhere" and line == "```sh":
            block = []
    return blocks


def main():
    readme, prefix, libdir, work = sys.argv[1:5]
    if sys.argv[5:6] == ["--skip"]:
        print("SKIPPED:", sys.argv[6])
        return 0
    for tool in ("cc", "cmake", "make", "pkg-config", "man"):  # make: CMake's default generator
        if shutil.which(tool) is None:
            print(f"SKIPPED: {tool} was not found")
            return 0
    blocks = sh_blocks(readme)
    if len(blocks) < 2 or "prefix=" not in blocks[0]:
        print(f"FAILED: no '{ELSEWHERE}' block setting prefix= in {readme}, or no snippet after it")
        return 1

    setup = re.sub(r"(?m)^prefix=\S*", "prefix='" + prefix + "'", blocks[0], count=1)
    if libdir != "lib":
        setup = setup.replace("$prefix/lib", "$prefix/" + libdir)
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work + "/home")
    environment = {"PATH": os.environ["PATH"], "HOME": work + "/home"}

    # Without those lines nothing may find the library, or the test would prove nothing.
    found = subprocess.run(["pkg-config", "--exists", "varniqerr"], env=environment)
    if found.returncode == 0:
        print("SKIPPED: pkg-config finds a varniqerr installed on this machine without the "
              "README's lines, which would hide their faults")
        return 0

    script = ["set -e -o pipefail", setup]
    for number, block in enumerate(blocks[1:], 1):
        script += [f"exec 2>{work}/stderr.{number}", block]
    script += [f"exec 2>{work}/stderr.man", f"man 3 varniqerr >{work}/man.txt"]
    run = subprocess.run(["bash", "-c", "\n".join(script)], cwd=work, env=environment,
                         stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)

    failures = 0
    for number, block in enumerate(blocks[1:], 1):
        expected = "".join(m.group(1) + "\n" for m in map(SHOWN.search, block.split("\n")) if m)
        try:
            got = open(f"{work}/stderr.{number}", encoding="utf-8", errors="replace").read()
        except FileNotFoundError:
            got = None
        if got != expected:
            failures += 1
            print(f"--- snippet {number}:\n{block}--- stderr expected:\n{expected}--- got:\n{got}")
    page = open(f"{work}/man.txt").read() if os.path.exists(f"{work}/man.txt") else ""
    if "VARNIQ_errorPrintW(const char *format, ...);" not in page:
        failures += 1
        print(f"man 3 varniqerr did not show the page; its stderr:\n"
              f"{open(work + '/stderr.man').read() if os.path.exists(work + '/stderr.man') else ''}")
    if run.returncode != 0 or failures:
        print(f"the snippets' shell: exit {run.returncode}, stdout:\n{run.stdout}")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
