#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the Debian packages as Debian does (dpkg-buildpackage, debian/ in SOURCE_DIR) and uses
# them as a user would. The files git tracks in SOURCE_DIR are copied into two scratch folders at
# different paths and built in each, a few seconds apart; then
#   - each package must hold exactly the files listed here (dpkg-deb -c), the debug symbols
#     those of the packaged library (its build id),
#   - the library must carry Debian's hardening (-z now, fortified calls, stack protector),
#   - the runtime package's symbols file must list the three functions in the version node
#     VARNIQERR_6 (and the node), and the static archive
#     in the development package must define them as its only global names, with the same
#     hardening and nothing of the C++ runtime needed,
#   - the library must stop the process on exactly the malformed formats of fortify_probe.c,
#   - the pc file must name /usr as its prefix: pkg-config prints nothing for --cflags and only
#     -lvarniqerr for --libs (with the build machine's own system folders, for a native build),
#   - both packages extracted into a scratch root must serve the find_package, pkg-config and
#     meson consumers (tests/consumers), shared and static, which see nothing but that root
#     (pkg-config and meson with the root as PKG_CONFIG_SYSROOT_DIR), also when the tree is
#     moved (pkg-config --define-variable=prefix=), and a user's -L after pkg-config's flags
#     must win (tests/consumers, link_order: the root's folders taken for the system's),
#   - lintian --pedantic must report no error, no warning and no pedantic tag on the .changes
#     and the .deb files,
#   - the two builds' .deb files must be byte for byte the same.
# Needs these Debian packages: build-essential debhelper cmake git lintian pkg-config
# ninja-build binutils (build-essential brings dpkg-dev, g++ and make); meson for the meson
# consumer, which reports itself skipped without it (and in a cross build).
# With -a ARCH the packages are cross-built for the Debian architecture ARCH (dpkg-buildpackage
# -a ARCH), e.g. arm64, which needs crossbuild-essential-ARCH and, through multiarch
# (dpkg --add-architecture ARCH), libc6-dev:ARCH; the consumers are then built with the cross
# compilers and the toolchain file cmake/GNU-TYPE.cmake, and run under the qemu-user program it
# names (i386 ones natively).
# Usage: tests/packages/check_packages.sh [-a ARCH] SOURCE_DIR [WORK_DIR]
# WORK_DIR (default: a new ${TMPDIR:-/tmp}/pack-check.XXXXXX) is emptied first and kept.
set -euo pipefail
host_arch=
if [ "${1:-}" = -a ]; then
  host_arch=${2:?usage: $0 [-a ARCH] SOURCE_DIR [WORK_DIR]}
  shift 2
fi
source_dir=$(cd "${1:?usage: $0 [-a ARCH] SOURCE_DIR [WORK_DIR]}" && pwd)
work=$(realpath -m "${2:-$(mktemp -d "${TMPDIR:-/tmp}/pack-check.XXXXXX")}")
started=$SECONDS

fail() { echo "FAILED: $*" >&2; exit 1; }

case $source_dir/ in "$work"/*) fail "WORK_DIR $work holds the source tree" ;; esac
rm -rf "$work"
mkdir -p "$work"

# Builds the tracked files of the source tree in folder $1; the packages land in $1.
build() {
  mkdir -p "$1/varniqerr"
  git -C "$source_dir" ls-files -z | tar -C "$source_dir" --null -T - -c | tar -C "$1/varniqerr" -x
  (cd "$1/varniqerr" && dpkg-buildpackage -us -uc -b ${host_arch:+-a "$host_arch"}) \
    >"$1/build.log" 2>&1 ||
    { tail -n 40 "$1/build.log"; fail "dpkg-buildpackage in $1/varniqerr (log: $1/build.log)"; }
  echo "packages: built in $1"
}
first=$work/first
second=$work/second/at/another/depth
build "$first"
sleep 2  # so that any build time that leaks into a package differs
build "$second"

version=$(dpkg-parsechangelog -l "$source_dir/debian/changelog" -S Version)
arch=$(dpkg-architecture ${host_arch:+-a "$host_arch"} -qDEB_HOST_ARCH 2>/dev/null)
multiarch=$(dpkg-architecture ${host_arch:+-a "$host_arch"} -qDEB_HOST_MULTIARCH 2>/dev/null)
deb() { echo "$first/$1_${version}_$arch.deb"; }
runtime=$(deb libvarniqerr-6)
dev=$(deb libvarniqerr-dev)
dbgsym=$(deb libvarniqerr-6-dbgsym)

# What a package holds apart from folders: "path" or "path -> target" a line, sorted.
contents() {
  dpkg-deb -c "$1" | awk '$1 !~ /^d/ { $1 = $2 = $3 = $4 = $5 = ""; sub(/^ *\./, ""); print }' |
    sort
}
# Fails unless package $1 holds exactly the lines on standard input. Plain files, not process
# substitution: a root made by mmdebstrap inside another may have no /dev/fd.
expect_contents() {
  sort >"$work/contents.expected"
  contents "$1" >"$work/contents.found"
  if ! diff -u "$work/contents.expected" "$work/contents.found" >"$work/contents.diff"; then
    cat "$work/contents.diff"
    fail "$(basename "$1") holds other files than listed (- listed, + in the package)"
  fi
}

for package in "$runtime" "$dev" "$dbgsym"; do
  [ -f "$package" ] || fail "no $(basename "$package") in $first"
  echo "== $(basename "$package")"
  dpkg-deb -f "$package" Package Version Architecture Multi-Arch Depends
  contents "$package"
done

lib=/usr/lib/$multiarch
expect_contents "$runtime" <<EOF
$lib/libvarniqerr-6.so
/usr/share/doc/libvarniqerr-6/changelog.gz
/usr/share/doc/libvarniqerr-6/copyright
EOF
cmake_dir=$lib/cmake/varniqerr
man=/usr/share/man/man3
expect_contents "$dev" <<EOF
/usr/include/varniq/library_error.h
$cmake_dir/varniqerrConfig.cmake
$cmake_dir/varniqerrConfigVersion.cmake
$cmake_dir/varniqerrTargets-none.cmake
$cmake_dir/varniqerrTargets.cmake
$lib/libvarniqerr.a
$lib/libvarniqerr.so -> libvarniqerr-6.so
$lib/pkgconfig/varniqerr.pc
/usr/share/doc/libvarniqerr-dev/changelog.gz
/usr/share/doc/libvarniqerr-dev/copyright
$man/VARNIQ_errorPrint.3.gz -> varniqerr.3.gz
$man/VARNIQ_errorPrintW.3.gz -> varniqerr.3.gz
$man/VARNIQ_errorProg.3.gz -> varniqerr.3.gz
$man/varniqerr.3.gz
EOF
[ "$(dpkg-deb -f "$dev" Depends)" = "libvarniqerr-6 (= $version)" ] ||
  fail "libvarniqerr-dev does not depend on libvarniqerr-6 (= $version)"

# The debug symbols are those of the packaged library: the file is named by its build id.
root=$work/root
dpkg-deb -x "$runtime" "$root"
library=$root$lib/libvarniqerr-6.so
build_id=$(readelf -n "$library" | sed -n 's/^ *Build ID: *//p')
[ -n "$build_id" ] || fail "the packaged library has no build id"
expect_contents "$dbgsym" <<EOF
/usr/lib/debug/.build-id/${build_id:0:2}/${build_id:2}.debug
/usr/share/doc/libvarniqerr-6-dbgsym -> libvarniqerr-6
EOF

# Debian's hardening flags reached the library and nothing of the project's undid them: bind now
# (-z now), and the checked formatting call and stack guard (_FORTIFY_SOURCE, stack protector).
# (Each listing is read whole first: grep -q ends at its first match, and under pipefail the
# listing's writer, killed by SIGPIPE, would fail the check.)
grep -q '(FLAGS) *BIND_NOW' <<<"$(readelf -dW "$library")" || fail "the library is not linked -z now"
dynamic_symbols=$(readelf --dyn-syms -W "$library")
for symbol in __vsnprintf_chk __stack_chk_fail; do
  grep -qw "$symbol" <<<"$dynamic_symbols" || fail "the library does not call $symbol"
done

# Programs built against the library depend on the version that brought each function.
expected_symbols="libvarniqerr-6.so libvarniqerr-6 #MINVER#
* Build-Depends-Package: libvarniqerr-dev
 VARNIQERR_6@VARNIQERR_6 6.1.0
 VARNIQ_errorPrint@VARNIQERR_6 6.1.0
 VARNIQ_errorPrintW@VARNIQERR_6 6.1.0
 VARNIQ_errorProg@VARNIQERR_6 6.1.0"
[ "$(dpkg-deb -I "$runtime" symbols)" = "$expected_symbols" ] ||
  fail "the symbols file of libvarniqerr-6 is not:"$'\n'"$expected_symbols"

# The archive: the same hardening as the library (fortified calls, stack guard), the three
# functions its only global names, no C++ runtime needed (read by the machine's own nm).
dpkg-deb -x "$dev" "$root"
archive=$root$lib/libvarniqerr.a
nm=nm
if [ "$arch" != "$(dpkg-architecture -qDEB_BUILD_ARCH)" ]; then
  nm=$(dpkg-architecture -a "$arch" -qDEB_HOST_GNU_TYPE 2>/dev/null)-nm
fi
# (i386's position-independent code calls the stack guard's failure through the C library's
# hidden __stack_chk_fail_local, which the link takes from libc_nonshared.a.)
undefined=$("$nm" -u "$archive")
for symbol in __vsnprintf_chk '__stack_chk_fail(_local)?'; do
  grep -qwE "$symbol" <<<"$undefined" || fail "the static archive does not call $symbol"
done
cmake -DARCHIVE="$archive" -DNM="$nm" -P "$source_dir/tests/static/check_archive.cmake"
echo "packages: static archive ok"

# The pc file names the prefix /usr as it is, so that pkg-config leaves out the system's folders:
# nothing for --cflags, -lvarniqerr alone for --libs, as Debian's own pc files give. The build
# machine's pkg-config knows its own architecture's folders only; the consumers' link_order case
# below checks the same for every architecture.
pc_dir=$root$lib/pkgconfig
prefix=$(PKG_CONFIG_LIBDIR=$pc_dir pkg-config --variable=prefix varniqerr)
[ "$prefix" = /usr ] || fail "the pc file's prefix is '$prefix', not /usr"
if [ "$arch" = "$(dpkg-architecture -qDEB_BUILD_ARCH)" ]; then
  for option in cflags libs; do
    flags=$(PKG_CONFIG_LIBDIR=$pc_dir pkg-config --$option varniqerr)
    flags=$(echo $flags)  # without the trailing blank pkg-config may add
    case $option in cflags) want= ;; libs) want=-lvarniqerr ;; esac
    [ "$flags" = "$want" ] || fail "pkg-config --$option varniqerr gives '$flags', not '$want'"
  done
  echo "packages: pkg-config gives -lvarniqerr alone"
else
  echo "packages: pkg-config's own system folders are $(dpkg-architecture -qDEB_BUILD_ARCH)'s;" \
    "link_order below checks the flags for $arch"
fi

common=(-DPREFIX="$root/usr" -DPC_PREFIX=/usr -DPC_SYSROOT="$root" -DSOURCE_DIR="$source_dir"
  -DLIBDIR="lib/$multiarch"
  "-DFORBIDDEN=$source_dir;$first;$work/second" -DGENERATOR=Ninja)
cc=${CC:-cc} emulator=()
if [ "$arch" = "$(dpkg-architecture -qDEB_BUILD_ARCH)" ]; then
  common+=(-DC_COMPILER="${CC:-cc}" -DCXX_COMPILER="${CXX:-c++}")
else
  gnu_type=$(dpkg-architecture -a "$arch" -qDEB_HOST_GNU_TYPE 2>/dev/null)
  toolchain=$source_dir/cmake/$gnu_type.cmake
  [ -f "$toolchain" ] || fail "no toolchain file $toolchain for the consumers of $arch packages"
  cc=$gnu_type-gcc
  common+=(-DC_COMPILER="$cc" -DCXX_COMPILER="$gnu_type-g++" -DTOOLCHAIN="$toolchain")
  # The qemu-user program the toolchain file names runs them (none for i386 on x86-64).
  qemu=$(sed -n 's/^set(VARNIQERR_CROSS_QEMU \([a-z0-9-]*\))$/\1/p' "$toolchain")
  emulator=(${qemu:+"$qemu"})
  common+=(-DEMULATOR="$qemu" -DCROSS=ON)
fi
# link_order puts a libz into the library folder: a root of its own.
link_root=$work/link_root
for package in "$runtime" "$dev"; do dpkg-deb -x "$package" "$link_root"; done
for action in tree find_package pkg_config moved meson link_order; do
  where=()
  if [ $action = link_order ]; then where=(-DPREFIX="$link_root/usr" -DPC_SYSROOT="$link_root"); fi
  out=$(cmake "${common[@]}" "${where[@]}" -DACTION=$action -DWORK="$work/$action" \
    -P "$source_dir/tests/consumers/check.cmake" 2>&1) || { echo "$out"; fail "$action"; }
  [ -z "$out" ] || echo "$out"
  case $out in
    *SKIPPED:*) echo "packages: $action skipped" ;;
    *) echo "packages: $action ok" ;;
  esac
done

# The hardened library stops the process on the malformed formats the documentation lists, and
# only on those: a caller built as Debian builds, linked by the development link.
"$cc" -O2 -D_FORTIFY_SOURCE=2 -Wall -Wextra -Werror -I"$root/usr/include" \
  "$source_dir/tests/packages/fortify_probe.c" -L"$root$lib" -lvarniqerr -o "$work/fortify_probe"
LD_LIBRARY_PATH=$root$lib "${emulator[@]}" "$work/fortify_probe" ||
  fail "the hardened library's stops are not those listed in tests/packages/fortify_probe.c"
echo "packages: fortified stops ok"

# Errors, warnings and pedantic tags fail; informational tags are shown.
lintian --pedantic --fail-on error,warning,pedantic --display-info \
  "$first/varniqerr_${version}_$arch.changes" ||
  fail "lintian reports an error, a warning or a pedantic tag"
echo "packages: lintian ok"

for package in "$runtime" "$dev" "$dbgsym"; do
  other=$second/$(basename "$package")
  cmp "$package" "$other" ||
    fail "two builds differ: $package $other (diffoscope shows how)"
done
echo "packages: the two builds are byte for byte the same"
echo "packages: all checks passed in $((SECONDS - started)) s ($work)"
