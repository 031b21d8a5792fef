#!/usr/bin/env bash
# The timing runs behind bench/README.md, side by side in one go: a single-threaded host (the
# threaded rows left out, since they make any process threaded) and a threaded host, each on all
# CPUs and pinned to two (taskset -c 0,1), each row repeated 15 times in random order. Writes the
# JSON files and report.md (bench/ratios.py's tables, headed by the CPU count) to OUT_DIR.
# Usage: bench/run.sh OUT_DIR [BUILD_DIR]   (default build/bench; build it with the bench preset)
set -euo pipefail
out=$1
program=${2:-build/bench}/bench/printers_bench
mkdir -p "$out"
options=(--benchmark_enable_random_interleaving=true --benchmark_repetitions=15
  --benchmark_min_time=0.05 --benchmark_report_aggregates_only=true --benchmark_out_format=json)
run() {  # NAME [taskset ...] PROGRAM-ARGS...
  local name=$1
  shift
  "$@" "${options[@]}" --benchmark_out="$out/$name.json" >/dev/null
}
run single "$program" --benchmark_filter=-threaded
run threaded "$program" --threaded-host
run single-pinned taskset -c 0,1 "$program" --benchmark_filter=-threaded
run threaded-pinned taskset -c 0,1 "$program" --threaded-host
for name in single threaded single-pinned threaded-pinned; do
  used=$(nproc)
  [[ $name != *pinned ]] || used=2
  echo "### $name: $used of $(nproc --all) CPUs"
  python3 bench/ratios.py "$out/$name.json"
  echo
done >"$out/report.md"
