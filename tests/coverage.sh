#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# How much of the library the suite runs, by gcov: the coverage preset instruments the static
# archive's object alone and runs the static twins of the test programs, every case of each;
# forked children write their counters before they leave (tests/leave.h). Prints gcov's lines and
# branches of each of the module's files (src/library_error.cpp and the parts it includes) and of
# them all together, and exits with ctest's status.
# Usage, from anywhere: bash tests/coverage.sh
set -euo pipefail
cd "$(dirname "$0")/.."
build=build/coverage
cmake --preset coverage >/dev/null
if [ -d "$build" ]; then find "$build" -name '*.gcda' -delete; fi
cmake --build --preset coverage
status=0
ctest --preset coverage || status=$?
data=$PWD/$build/CMakeFiles/varniqerr_static_objects.dir/src/library_error.cpp.gcda
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
(cd "$work" && gcov -b "$data" >summary)
# gcov names each file it reports on, then its figures: the library's own, then their sum.
awk '/^File / { mine = ($2 ~ /src\/[a-z_]+\.(cpp|h).$/); if (mine) print } /^$/ { mine = 0 }
  mine && /:/ { print }
  mine && /^Lines executed:/ { p = $0; sub(/.*:/, "", p); lines += $NF; run += p * $NF / 100 }
  mine && /^Taken at least once:/ { p = $0; sub(/.*:/, "", p); branches += $NF; taken += p * $NF / 100 }
  END { printf "All of src/: lines %.2f%% of %d, branches taken %.2f%% of %d\n",
          100 * run / lines, lines, 100 * taken / branches, branches }' "$work/summary"
exit "$status"
