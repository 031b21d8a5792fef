#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The timing runs behind bench/README.md, side by side in one go: a single-threaded host (the
# threaded rows left out, since they make any process threaded) and a threaded host, each on all
# CPUs and pinned to two (taskset -c 0,1), and the threaded rows alone pinned to one CPU
# (taskset -c 0), where a spin on a lock could only lose; each row repeated 15 times in random
# order. Writes the JSON files, report.md (bench/ratios.py's tables, each headed by the CPUs it
# used, and the threads' library / fprintf over all the configurations) and, where gnuplot is
# installed, ratios.svg (bench/plot.py: every row over fprintf, a panel a run) to OUT_DIR. Then
# the tight-loop threads program on all CPUs, two and one (bench/threads.sh), whose table and
# summary line end report.md.
# Usage: bench/run.sh OUT_DIR [BUILD_DIR]   (default build/bench; build it with the bench preset)
set -euo pipefail
out=$1
build=${2:-build/bench}
program=$build/bench/printers_bench
here=$(dirname "$0")
mkdir -p "$out"
# Google Benchmark 1.8 and later want the time with its unit (and warn at every row without it);
# 1.7 (Debian 12) refuses the unit.
min_time=0.05s
"$program" --benchmark_list_tests --benchmark_min_time=$min_time >/dev/null 2>&1 || min_time=0.05
options=(--benchmark_enable_random_interleaving=true --benchmark_repetitions=15
  --benchmark_min_time=$min_time --benchmark_report_aggregates_only=true --benchmark_out_format=json)
names=(single threaded single-pinned threaded-pinned threaded-one)
declare -A pins=([single-pinned]=0,1 [threaded-pinned]=0,1 [threaded-one]=0)
declare -A arguments=([single]=--benchmark_filter=-threaded [threaded]=--threaded-host
  [single-pinned]=--benchmark_filter=-threaded [threaded-pinned]=--threaded-host
  [threaded-one]="--threaded-host --benchmark_filter=^threaded_")
declare -A labels
for name in "${names[@]}"; do
  pin=()
  [ -z "${pins[$name]:-}" ] || pin=(taskset -c "${pins[$name]}")
  used=$("${pin[@]}" nproc)
  host="threaded host"
  [[ $name != single* ]] || host="single-threaded host"
  [[ $name != threaded-one ]] || host="threaded rows"
  labels[$name]="$host, $used of $(nproc --all) CPUs"
  # shellcheck disable=SC2086  # the arguments are words
  "${pin[@]}" "$program" ${arguments[$name]} "${options[@]}" --benchmark_out="$out/$name.json" \
    >/dev/null
done
glibc=$(getconf GNU_LIBC_VERSION 2>/dev/null || echo "C library unknown")
{
  echo "## $glibc, $(nproc --all) CPUs"
  for name in "${names[@]}"; do
    echo
    echo "### $name: ${labels[$name]}"
    echo
    python3 "$here/ratios.py" "$out/$name.json"
  done
  echo
  echo "### Threads, all CPUs and two"
  echo
  python3 "$here/ratios.py" --threads "${labels[threaded]}=$out/threaded.json" \
    "${labels[threaded-pinned]}=$out/threaded-pinned.json"
  echo
  echo "### Threads, one CPU"
  echo
  python3 "$here/ratios.py" --threads "${labels[threaded-one]}=$out/threaded-one.json"
} >"$out/report.md"
"$here/threads.sh" "$out" "$build"
{
  echo
  echo "### Threads in a tight loop (threads_bench), all CPUs, two and one"
  echo
  cat "$out/threads.md"
} >>"$out/report.md"
if command -v gnuplot >/dev/null; then
  # A grid of three columns: all CPUs, two, one; the single-threaded host has no one-CPU run.
  python3 "$here/plot.py" "$out/ratios.svg" "printers_bench, $glibc: time per line / fprintf's" 3 \
    "${labels[single]}=$out/single.json" "${labels[single-pinned]}=$out/single-pinned.json" - \
    "${labels[threaded]}=$out/threaded.json" \
    "${labels[threaded-pinned]}=$out/threaded-pinned.json" \
    "${labels[threaded-one]}=$out/threaded-one.json"
  echo "run.sh: $out/report.md and $out/ratios.svg"
else
  echo "run.sh: no gnuplot (Debian: apt-get install gnuplot-nox), so no picture;" \
    "$out/report.md has the tables"
fi
