#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs the packages' own test, debian/tests (autopkgtest), as Debian's CI runs a package's tests:
# builds the packages from a copy of SOURCE_DIR (its build/ and dpkg-buildpackage's leftovers
# left out) in WORK_DIR, then runs `autopkgtest DEBS COPY -- null`, which installs the test's
# dependencies and the built packages on this machine and runs the test against them alone.
# The null runner changes the machine it runs on: run it as root in a scratch root, as .ci/run
# does in the bare Debian 12 root that tests/bare/run.sh makes:
#   tests/bare/run.sh bookworm \
#     'apt-get install -y -q build-essential debhelper autopkgtest' \
#     'bash tests/packages/autopkgtest.sh . /root/autopkgtest'
# Needs these Debian packages: build-essential debhelper cmake autopkgtest.
# Usage: tests/packages/autopkgtest.sh SOURCE_DIR WORK_DIR
set -euo pipefail
source_dir=$(cd "${1:?usage: $0 SOURCE_DIR WORK_DIR}" && pwd)
work=$(realpath -m "${2:?usage: $0 SOURCE_DIR WORK_DIR}")
started=$SECONDS
case $source_dir/ in "$work"/*) echo "FAILED: WORK_DIR $work holds the source tree" >&2; exit 1 ;; esac

rm -rf "$work"
mkdir -p "$work/varniqerr"
tar -C "$source_dir" --exclude=./build --exclude='./obj-*' --exclude=./.git -cf - . |
  tar -C "$work/varniqerr" -xf -
(cd "$work/varniqerr" && dpkg-buildpackage -us -uc -b) >"$work/build.log" 2>&1 ||
  { tail -n 40 "$work/build.log"; echo "FAILED: dpkg-buildpackage (log: $work/build.log)" >&2; exit 1; }
version=$(dpkg-parsechangelog -l "$source_dir/debian/changelog" -S Version)
arch=$(dpkg --print-architecture)
# Exit status 0: every test passed (2 would mean one was skipped, 4 that one failed).
autopkgtest "$work/libvarniqerr-6_${version}_$arch.deb" "$work/libvarniqerr-dev_${version}_$arch.deb" \
  "$work/varniqerr/" -- null
echo "autopkgtest: debian/tests passed in $((SECONDS - started)) s ($work)"
