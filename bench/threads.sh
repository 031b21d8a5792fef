#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The tight-loop threads program (threads_bench: N threads printing the short line as fast as
# they can, the library and fprintf alternating) on all CPUs, pinned to two (taskset -c 0,1) and
# pinned to one (taskset -c 0). Writes its three tables and threads.md (bench/ratios.py --tight:
# the table and the summary line, median and minimum over the 12 configurations of all CPUs and
# two, minimum on one CPU) to OUT_DIR; further arguments go to threads_bench (e.g. --seconds,
# --rounds for a short run).
# Usage: bench/threads.sh OUT_DIR [BUILD_DIR [THREADS_BENCH_ARGUMENT...]]   (default build/bench)
set -euo pipefail
out=$1
program=${2:-build/bench}/bench/threads_bench
shift $(($# < 2 ? $# : 2))
here=$(dirname "$0")
mkdir -p "$out"
"$program" "$@" >"$out/threads-all.tsv"
taskset -c 0,1 "$program" "$@" >"$out/threads-two.tsv"
taskset -c 0 "$program" "$@" >"$out/threads-one.tsv"
python3 "$here/ratios.py" --tight "$out/threads-all.tsv" "$out/threads-two.tsv" \
  --one "$out/threads-one.tsv" >"$out/threads.md"
