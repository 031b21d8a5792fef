#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Instructions one short line costs in each way, counted by callgrind (stable where timings are
# not): printers_bench --lines printing 10,000 lines to /dev/null, less the same printing none,
# in a single-threaded host and in one that has made a thread.
# Usage: bench/instructions.sh [BUILD_DIR]   (default build/bench)
set -euo pipefail
program=${1:-build/bench}/bench/printers_bench
count() {
  local log
  log=$(mktemp)
  valgrind --tool=callgrind --callgrind-out-file=/dev/null --log-file="$log" \
    "$program" "$@" 2>/dev/null
  sed -n 's/.*Collected : \([0-9]*\).*/\1/p' "$log"
  rm -f "$log"
}
echo "| way | single-threaded host | threaded host |"
echo "|---|---:|---:|"
for way in library_error fprintf formatted_floor; do
  cells=()
  for host in "" --threaded-host; do
    none=$(count --lines "$way" 0 $host)
    many=$(count --lines "$way" 10000 $host)
    cells+=("$(((many - none) / 10000))")
  done
  echo "| $way | ${cells[0]} | ${cells[1]} |"
done
