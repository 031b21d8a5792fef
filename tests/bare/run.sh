#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The README's Quick start as a new user on a bare Debian meets it: builds a minimal root of SUITE
# with mmdebstrap (variant apt) from this machine's own apt sources, with SUITE put in place of
# this machine's release, copies the checkout's tracked files into it and runs there, as root,
# the fenced sh blocks under the README's "Quick start" heading as they stand. A text block that
# follows an sh block is what that block must print on standard error, byte for byte. An sh block
# after the first that is one apt-get install line (the optional language toolchains) is left
# out at first: then only language.* tests may report themselves skipped (their reasons are
# shown); then it runs, with the blocks after it again. Every CTest summary with all the
# packages must say that all tests passed and none was skipped. Each further argument is a
# shell command run afterwards in the checkout inside the root, e.g.
#   tests/bare/run.sh trixie 'cmake --workflow --preset clang'
# VARNIQERR_WERROR and VARNIQERR_STRESS_SCALE reach the root. VARNIQERR_BARE_KEEP=1 keeps the
# root (its path is printed at the end). VARNIQERR_BARE_SOURCES names the apt sources to start
# from (default: this machine's, see below); VARNIQERR_BARE_SECURITY=0 leaves their security
# suite out, so that every architecture's packages come from the release itself (Debian 12's
# security suite carries no s390x, and multiarch needs one version of libc6 for all). Needs root
# and mmdebstrap.
# Usage: tests/bare/run.sh SUITE [COMMAND...]
set -euo pipefail

# In the root: the Quick start, then the commands in /root/bare-commands (NUL-separated).
if [ "${1:-}" = --inside ]; then
  cd /root/varniqerr
  kinds=() blocks=() fence="" text="" section=0
  while IFS= read -r line; do
    if [ -n "$fence" ]; then
      if [ "$line" = '```' ]; then
        kinds+=("$fence") blocks+=("$text") fence=""
      else
        text+="$line"$'\n'
      fi
    elif [ "$line" = "## Quick start" ]; then
      section=1
    elif [ $section = 1 ] && [[ $line == "## "* ]]; then
      break
    elif [ $section = 1 ] && [[ $line =~ ^\`\`\`([a-z]+)$ ]]; then
      fence=${BASH_REMATCH[1]} text=""
    fi
  done <README.md
  [ ${#blocks[@]} -gt 0 ] || { echo "FAILED: no fenced block under '## Quick start'" >&2; exit 1; }

  # An sh block after the first that is a single apt-get install line holds optional packages
  # (the language toolchains): the Quick start runs first without it, where the tests it serves
  # must report themselves skipped (language.*), naming what is missing; then with it, where
  # every test must run.
  optional=() first_sh=""
  for i in "${!blocks[@]}"; do
    [ "${kinds[i]}" = sh ] || continue
    if [ -z "$first_sh" ]; then
      first_sh=$i
    elif [[ ${blocks[i]} =~ ^apt-get\ install\ [^$'\n']*$'\n'$ ]]; then
      optional+=("$i")
    fi
  done
  is_optional() { [[ " ${optional[*]} " == *" $1 "* ]]; }

  out=/root/bare-out err=/root/bare-err summaries=/root/bare-summaries skipped=/root/bare-skipped
  # Runs sh block $1, compares its stderr with a text block that follows it, and adds the CTest
  # summaries it printed to $summaries and the tests it skipped to $skipped.
  run_block() {
    local i=$1 status=0
    printf '\n== Quick start, as root:\n%s' "${blocks[i]}"
    SECONDS=0
    bash -e -o pipefail -c "${blocks[i]}" 2>"$err" | tee "$out" || status=$?
    cat "$err" >&2
    echo "== exit $status after ${SECONDS}s"
    [ $status = 0 ] || { echo "FAILED: this Quick start block" >&2; exit 1; }
    grep -E '% tests passed|tests did not run' "$out" >>"$summaries" || true
    sed -n 's/^[[:space:]]*[0-9]* - \([^ ]*\) (Skipped)$/\1/p' "$out" >>"$skipped"
    if [ "${kinds[i + 1]:-}" = text ] && [ "$(cat "$err"; echo .)" != "${blocks[i + 1]}." ]; then
      printf 'FAILED: its standard error is not what the README shows:\n%s' "${blocks[i + 1]}" >&2
      exit 1
    fi
  }
  : >"$summaries"
  : >"$skipped"
  for i in "${!blocks[@]}"; do
    if [ "${kinds[i]}" = sh ] && ! is_optional "$i"; then run_block "$i"; fi
  done
  grep -q '% tests passed' "$summaries" || { echo "FAILED: the Quick start ran no test" >&2; exit 1; }
  if [ ${#optional[@]} -gt 0 ]; then
    printf '\n== skipped without the optional packages: %s\n' "$(tr '\n' ' ' <"$skipped")"
    cat build/*/Testing/Temporary/LastTest.log 2>/dev/null | grep '^SKIPPED: ' | sort -u
    if grep -v '^language\.' "$skipped" >&2 ||
      grep -v -e '^100% tests passed, 0 tests failed' -e 'tests did not run' "$summaries" >&2; then
      echo "FAILED: without the optional packages, tests failed or other tests than" \
        "language.* were skipped" >&2
      exit 1
    fi
    # With them: the optional blocks, then the blocks after the first of them, again.
    : >"$summaries"
    : >"$skipped"
    for i in "${!blocks[@]}"; do
      if [ "${kinds[i]}" = sh ] && [ "$i" -ge "${optional[0]}" ]; then run_block "$i"; fi
    done
    grep -q '% tests passed' "$summaries" ||
      { echo "FAILED: no test ran after the optional packages" >&2; exit 1; }
  fi
  if grep -v '^100% tests passed, 0 tests failed' "$summaries" >&2; then
    echo "FAILED: tests failed or were skipped after the README's apt-get lines" >&2
    exit 1
  fi

  while IFS= read -r -d '' command; do
    printf '\n== %s\n' "$command"
    SECONDS=0
    bash -e -o pipefail -c "$command" || { echo "FAILED after ${SECONDS}s: $command" >&2; exit 1; }
    echo "== done after ${SECONDS}s"
  done </root/bare-commands
  exit 0
fi

# From mmdebstrap's customize hook, given the root (with /proc, /dev and /sys mounted there).
if [ "${1:-}" = --hook ]; then
  root=$2
  mkdir "$root/root/varniqerr"
  git -C "$VARNIQERR_BARE_SOURCE" ls-files -z |
    tar -C "$VARNIQERR_BARE_SOURCE" --null -T - -cf - | tar -C "$root/root/varniqerr" -xf -
  cp "$VARNIQERR_BARE_WORK/commands" "$root/root/bare-commands"
  environment=(PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin HOME=/root
    DEBIAN_FRONTEND=noninteractive)
  for name in VARNIQERR_WERROR VARNIQERR_STRESS_SCALE; do
    if [ -n "${!name:-}" ]; then environment+=("$name=${!name}"); fi
  done
  # The certificates this machine trusts, for Node.js (npm) in the root: a network that inspects
  # TLS has a certificate authority of its own, which a bare root's bundle lacks.
  ca=${NODE_EXTRA_CA_CERTS:-/etc/ssl/certs/ca-certificates.crt}
  if [ -r "$ca" ]; then
    cp "$ca" "$root/root/host-ca-certificates.crt"
    environment+=(NODE_EXTRA_CA_CERTS=/root/host-ca-certificates.crt)
  fi
  exec chroot "$root" /usr/bin/env -i "${environment[@]}" \
    bash /root/varniqerr/tests/bare/run.sh --inside
fi

suite=${1:?usage: $0 SUITE [COMMAND...]}
shift
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d /tmp/bare-root.XXXXXX)
if [ "${VARNIQERR_BARE_KEEP:-0}" = 1 ]; then
  trap 'echo "root kept: $work/root"' EXIT
else
  trap 'rm -rf --one-file-system "$work"' EXIT
fi
# This machine's sources, with its release's name (also in -updates, -security) made SUITE's:
# the file named, else the first deb822 file apt has (debian.sources, or 0000debian.sources in a
# root that mmdebstrap made), else the one-line sources.list; mmdebstrap reads either format.
. /etc/os-release
sources=${VARNIQERR_BARE_SOURCES:-}
if [ -z "$sources" ]; then
  for sources in /etc/apt/sources.list.d/debian.sources /etc/apt/sources.list.d/*.sources \
    /etc/apt/sources.list; do
    [ -s "$sources" ] && break
  done
fi
case $sources in *.sources) list=$work/debian.sources ;; *) list=$work/debian.list ;; esac
sed "s/\b$VERSION_CODENAME\b/$suite/g" "$sources" >"$list"
if [ "${VARNIQERR_BARE_SECURITY:-1}" = 0 ]; then
  # deb822 stanzas are paragraphs; a one-line list has a line a suite
  case $list in
    *.sources) awk -v RS= -v ORS='\n\n' '!/-security/' "$list" >"$list.new" ;;
    *) grep -v -- -security "$list" >"$list.new" ;;
  esac
  mv "$list.new" "$list"
fi
if [ $# -gt 0 ]; then printf '%s\0' "$@" >"$work/commands"; else : >"$work/commands"; fi

export VARNIQERR_BARE_SOURCE=$source_dir VARNIQERR_BARE_WORK=$work
SECONDS=0
mmdebstrap --variant=apt --quiet \
  --customize-hook='bash "$VARNIQERR_BARE_SOURCE/tests/bare/run.sh" --hook "$1"' \
  "$suite" "$work/root" "$list"
echo "== $suite: the Quick start and ${#} more command(s) passed in a bare root, ${SECONDS}s"
