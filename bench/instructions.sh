#!/usr/bin/env bash
# Instructions one short line costs in each way, counted by callgrind (stable where timings are
# not): printers_bench --lines printing 10,000 lines to /dev/null, less the same printing none.
# Usage: bench/instructions.sh [BUILD_DIR]   (default build/bench)
set -euo pipefail
program=${1:-build/bench}/bench/printers_bench
count() {
  local log
  log=$(mktemp)
  valgrind --tool=callgrind --callgrind-out-file=/dev/null --log-file="$log" \
    "$program" --lines "$1" "$2" 2>/dev/null
  sed -n 's/.*Collected : \([0-9]*\).*/\1/p' "$log"
  rm -f "$log"
}
for way in library_error fprintf formatted_floor; do
  none=$(count "$way" 0)
  many=$(count "$way" 10000)
  echo "$way: $(((many - none) / 10000)) instructions a line"
done
