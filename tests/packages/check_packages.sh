#!/usr/bin/env bash
# Builds the Debian packages from the install rules of a configured and built BUILD_DIR and uses
# them as a user would: lists them, checks what each holds, extracts both into a scratch root and
# builds and runs the find_package and pkg-config consumers against that root only.
# Usage: tests/packages/check_packages.sh BUILD_DIR
set -euo pipefail
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
build_dir=$(cd "${1:?usage: $0 BUILD_DIR}" && pwd)
out=$build_dir/packages
root=$out/root
rm -rf "$out"
mkdir -p "$root"

(cd "$build_dir" && cpack -G DEB -B "$out" >"$out/cpack.log") || { cat "$out/cpack.log"; exit 1; }
runtime=$(echo "$out"/libvarniqerr6_*.deb)
dev=$(echo "$out"/libvarniqerr-dev_*.deb)

fail() { echo "FAILED: $*" >&2; exit 1; }
# The files (not folders) a package holds, one path a line without the leading ".".
files() { dpkg-deb -c "$1" | awk '$1 !~ /^d/ { print substr($6, 2) }'; }

for deb in "$runtime" "$dev"; do
  echo "== $(basename "$deb")"
  dpkg-deb -f "$deb" Package Version Depends
  dpkg-deb -c "$deb"
done

# The runtime package: the shared object and documents, nothing else.
library='/usr/lib\(/[^/]*\)\?/libvarniqerr-6.so'
files "$runtime" | grep -qx "$library" || fail "no library in $runtime"
stray=$(files "$runtime" | grep -vx "$library" |
  grep -v '^/usr/share/doc/libvarniqerr6/' || true)
[ -z "$stray" ] || fail "$runtime holds more than the library and its documents: $stray"

# The development package: all that builds against the library, and the library no more.
for want in /usr/include/varniq/library_error.h /pkgconfig/varniqerr.pc \
  /cmake/varniqerr/varniqerrConfig.cmake /cmake/varniqerr/varniqerrTargets.cmake \
  /usr/share/man/man3/varniqerr.3 /usr/share/man/man3/VARNIQ_errorProg.3 \
  /usr/share/man/man3/VARNIQ_errorPrint.3 /usr/share/man/man3/VARNIQ_errorPrintW.3; do
  files "$dev" | grep -q -- "$want\$" || fail "$dev lacks $want"
done
! files "$dev" | grep -q '\.so$' || fail "$dev holds a shared object"
version=$(dpkg-deb -f "$runtime" Version)
[ "$(dpkg-deb -f "$dev" Depends)" = "libvarniqerr6 (= $version)" ] ||
  fail "$dev does not depend on libvarniqerr6 $version"

dpkg-deb -x "$runtime" "$root"
dpkg-deb -x "$dev" "$root"
libdir=$(files "$runtime" | sed -n 's|^/usr/\(.*\)/libvarniqerr-6.so$|\1|p')
common=(-DPREFIX="$root/usr" -DSOURCE_DIR="$source_dir" "-DFORBIDDEN=$source_dir;$build_dir"
  -DLIBDIR="$libdir" -DC_COMPILER="${CC:-cc}" -DCXX_COMPILER="${CXX:-c++}" -DGENERATOR=Ninja)
for action in tree find_package pkg_config; do
  cmake "${common[@]}" -DACTION=$action -DWORK="$out/$action" \
    -P "$source_dir/tests/consumers/check.cmake"
  echo "packages: $action ok"
done
