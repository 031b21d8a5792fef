#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Reads printers_bench's JSON output (--benchmark_out=FILE) and prints, as Markdown tables, the
median ns per line of every row (with the spread of its repetitions as a coefficient of
variation) and the ratios the library is judged by. Medians of the repetitions are used when the
run has them (--benchmark_repetitions), else the median of the plain runs. Missed targets are
marked; the exit status says only whether the input was usable.

With --threads LABEL=FILE... it prints instead one table of the library's lines per second over
fprintf's from several runs side by side (all CPUs, two, one), with their median and minimum.

With --tight FILE... [--one FILE...] it reads threads_bench's tables (the tight-loop threads
program) instead: one column a run, the median and minimum over the configurations of the runs
before --one (all CPUs and two), and the minimum over those after it (one CPU)."""
import json
import statistics
import sys

SINKS = ("devnull", "pipe")
SHORT_WAYS = ("library_error", "library_warning", "floor", "formatted_floor", "fprintf", "warnx",
              "error", "naive", "spdlog")
# The ways a program could print the line instead of the library (the floors are not such ways).
OTHER_WAYS = ("fprintf", "warnx", "error", "naive", "spdlog")
LIBRARY = "library_error"
# Rows of lines of a given whole length, "bench: ERROR: " to the newline (printers_bench's
# sizedWays): label and row prefix.
SIZED = (("10,000", "line10k"), ("60,000", "line60k"))
# The conversions of a line of each size's "%d," kind, each printing "1234," (five bytes).
INTS = {"line10k": 1997, "line60k": 11997}
# The kinds of message of those lines: label, the row's part after the prefix (library row
# PREFIX_PART_library_error, fprintf row PREFIX_PART_fprintf). "first" rows cycle through 64
# copies of the format, so that the library meets each as a format it does not remember.
SIZED_KINDS = (("`%s`", ""), ("`%s`, first line of a format", "_first"),
               ("`%d,` x N", "_ints"), ("`%d,` x N, first line of a format", "_ints_first"))


def kind_label(kind, prefix):
    """The kind's label with its number of conversions in place of N."""
    return kind.replace(" x N", f" x {INTS[prefix]:,}")

def medians(report):
    """Maps each row's name to its median real time in ns, the number of runs behind it and
    their coefficient of variation (None for a single run)."""
    scale = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}
    aggregated, spread, plain = {}, {}, {}
    for row in report.get("benchmarks", []):
        name = row.get("run_name", row["name"])
        if row.get("run_type") == "aggregate":
            if row.get("aggregate_name") == "median":
                aggregated[name] = (row["real_time"] * scale[row.get("time_unit", "ns")],
                                    row.get("repetitions", 1))
            elif row.get("aggregate_name") == "cv":
                spread[name] = row["real_time"]  # a plain fraction, whatever the time unit
        else:
            plain.setdefault(name, []).append(row["real_time"] * scale[row.get("time_unit", "ns")])
    result = {}
    for name, times in plain.items():
        cv = (statistics.stdev(times) / statistics.mean(times)) if len(times) > 1 else None
        result[name] = (statistics.median(times), len(times), cv)
    for name, (ns, repetitions) in aggregated.items():
        result[name] = (ns, repetitions, spread.get(name))
    return result


def counter_medians(report, key):
    """Maps each row that has the counter key to its median over the runs (or repetitions)."""
    aggregated, plain = {}, {}
    for row in report.get("benchmarks", []):
        if key not in row:
            continue
        name = row.get("run_name", row["name"])
        if row.get("run_type") == "aggregate":
            if row.get("aggregate_name") == "median":
                aggregated[name] = row[key]
        else:
            plain.setdefault(name, []).append(row[key])
    result = {name: statistics.median(values) for name, values in plain.items()}
    result.update(aggregated)
    return result


def sized_rows(times, writes):
    """The rows of 10,000- and 60,000-byte lines as dicts: the library's, fprintf's and the
    floor's (one write(2) of the line) median ns and the write(2) calls per line."""
    rows = []
    for label, prefix in SIZED:
        for kind, part in SIZED_KINDS:
            for sink in SINKS:
                names = {way: f"{prefix}{part}_{way}/{sink}"
                         for way in ("library_error", "fprintf")}
                names["floor"] = f"{prefix}_floor/{sink}"
                found = {way: times.get(name) for way, name in names.items()}
                if found["library_error"] is None or found["fprintf"] is None:
                    continue
                rows.append({
                    "bytes": label, "kind": kind, "sink": sink, "part": part, "prefix": prefix,
                    "ns": {way: row[0] for way, row in found.items() if row is not None},
                    "writes": {way: writes.get(name) for way, name in names.items()}})
    return rows


def writes_cell(counts):
    """'library / fprintf' write(2) calls per line; more than one for the library is missed."""
    cells = ["-" if c is None else f"{c:.0f}" if abs(c - round(c)) < 0.05 else f"{c:.1f}"
             for c in counts]
    if counts[0] is not None and counts[0] > 1:
        cells[0] += " **missed**"
    return " / ".join(cells)


def print_sized(times, writes):
    """The rows of 10,000- and 60,000-byte lines: ns and write(2) calls per line, the library
    against fprintf of the same line, and on the pipe against the floor (on /dev/null a write
    costs next to nothing, so the floor says little there). A library line in more than one
    write misses its target."""
    rows = {(row["bytes"], row["kind"], row["sink"]): row for row in sized_rows(times, writes)}
    if not rows:
        return
    print("\nLines of 10,000 and 60,000 bytes, name to newline: median ns per line, the library "
          "over `fprintf` of the same line and, on the pipe, over the floor (one `write(2)` of the "
          "line formatted ahead of time); `write(2)` calls per line (target: one). \"first line "
          "of a format\": each call passes one of 64 copies of the format in turn, for both:\n")
    print("| bytes | message | /dev/null: library ns | fprintf ns | library / fprintf "
          "| pipe: library ns | fprintf ns | floor ns | library / fprintf | library / floor "
          "| writes on /dev/null, library / fprintf |")
    print("|---:|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
    for label, prefix in SIZED:
        for kind, _ in SIZED_KINDS:
            cells = []
            counts = None
            for sink in SINKS:
                row = rows.get((label, kind, sink))
                if row is None:
                    cells += ["-"] * (3 if sink == "devnull" else 5)
                    continue
                ns = row["ns"]
                library, fprintf = ns["library_error"], ns["fprintf"]
                cells += [f"{library:,.0f}", f"{fprintf:,.0f}"]
                if sink == "pipe":
                    floor = ns.get("floor")
                    cells.append("-" if floor is None else f"{floor:,.0f}")
                cells.append(f"{library / fprintf:.2f}")
                if sink == "pipe":
                    cells.append("-" if floor is None else f"{library / floor:.2f}")
                if counts is None:
                    counts = [row["writes"].get(way) for way in ("library_error", "fprintf")]
            if counts is None:
                continue
            print(f"| {label} | {kind_label(kind, prefix)} | {' | '.join(cells)} "
                  f"| {writes_cell(counts)} |")


def thread_rates(report):
    """Maps each threaded row (threaded_WAY/SINK with its thread count) to the median of its
    lines per second, all threads together: the row's lines_per_second (the wall clock from the
    first line of any thread to the end of the last), else, from an older printers_bench,
    Google Benchmark's items_per_second, which version 1.9 (Debian 13) reports for one thread
    and 1.7 (Debian 12, which writes no library_version) for all."""
    version = report.get("context", {}).get("library_version", "0")
    per_thread = tuple(int(part) for part in version.split(".")[:2] if part.isdigit()) >= (1, 9)
    aggregated, plain = {}, {}
    for row in report.get("benchmarks", []):
        name = row.get("run_name", row["name"])
        if not name.startswith("threaded_"):
            continue
        if "lines_per_second" in row:
            rate = row["lines_per_second"]
        elif "items_per_second" in row:
            rate = row["items_per_second"] * (row.get("threads", 1) if per_thread else 1)
        else:
            continue
        key = (name.split("/")[0], name.split("/")[1], row.get("threads", 1))
        if row.get("run_type") == "aggregate":
            if row.get("aggregate_name") == "median":
                aggregated[key] = rate
        else:
            plain.setdefault(key, []).append(rate)
    rates = {key: statistics.median(values) for key, values in plain.items()}
    rates.update(aggregated)
    return rates


def thread_leads(rates):
    """Maps (threads, sink) to the library's lines per second over fprintf's."""
    leads = {}
    for (way, sink, threads), library in rates.items():
        fprintf = rates.get(("threaded_fprintf", sink, threads))
        if way == "threaded_library_error" and library and fprintf:
            leads[(threads, sink)] = library / fprintf
    return leads


def print_thread_rates(rates):
    """The threaded rows' lines per second, and the library's over fprintf's."""
    counts = sorted({threads for _, _, threads in rates})
    if not counts:
        return
    leads = thread_leads(rates)
    print("\nLines per second, all threads together (median; higher is better), and library / "
          "`fprintf` of them (above 1: the library prints more lines a second):\n")
    print("| threads | library /dev/null | fprintf /dev/null | library / fprintf | library pipe "
          "| fprintf pipe | library / fprintf |")
    print("|---:|---:|---:|---:|---:|---:|---:|")
    for threads in counts:
        cells = []
        for sink in SINKS:
            library = rates.get(("threaded_library_error", sink, threads))
            fprintf = rates.get(("threaded_fprintf", sink, threads))
            lead = leads.get((threads, sink))
            cells += [f"{library:,.0f}" if library else "-", f"{fprintf:,.0f}" if fprintf else "-",
                      "-" if lead is None else f"{lead:.2f}"]
        print(f"| {threads} | {' | '.join(cells)} |")


def print_thread_summary(labelled):
    """One table of library / fprintf lines per second for several runs (LABEL=FILE, e.g. all
    CPUs and two), one column a run, and the median and minimum over every configuration."""
    columns = []
    for item in labelled:
        label, _, path = item.rpartition("=")
        with open(path, encoding="utf-8") as f:
            columns.append((label or path, thread_leads(thread_rates(json.load(f)))))
    keys = sorted({key for _, leads in columns for key in leads})
    if not keys:
        sys.stderr.write("ratios.py: no threaded rows in " + ", ".join(labelled) + "\n")
        return 1
    print("Library / `fprintf`, lines per second from several threads (above 1: the library "
          "prints more lines a second):\n")
    print("| threads | sink | " + " | ".join(label for label, _ in columns) + " |")
    print("|---:|---|" + "---:|" * len(columns))
    every = []
    for threads, sink in keys:
        cells = []
        for label, leads in columns:
            lead = leads.get((threads, sink))
            cells.append("-" if lead is None else f"{lead:.2f}")
            if lead is not None:
                every.append((lead, f"{threads} threads, {sink}, {label}"))
        print(f"| {threads} | {sink} | {' | '.join(cells)} |")
    lowest = min(every)
    middle = statistics.median(value for value, _ in every)
    print(f"\nOver the {len(every)} configurations: median {middle:.2f}, "
          f"minimum {lowest[0]:.2f} ({lowest[1]}).")
    return 0


def read_tight(path):
    """A threads_bench table: its label (the CPUs it used) and (threads, sink) -> (ratio, round
    ratios)."""
    label, ratios = path, {}
    with open(path, encoding="utf-8") as f:
        for line in f:
            fields = line.rstrip("\n").split("\t")
            if line.startswith("# cpus "):
                used, _, total = line[len("# cpus "):].strip().partition(" of ")
                label = f"{used} of {total} CPUs"
            elif not line.startswith("#") and fields[0].isdigit():
                ratios[(int(fields[0]), fields[1])] = (float(fields[2]), fields[3])
    return label, ratios


def print_tight(paths):
    """One table of threads_bench's library / fprintf lines per second, a column a run, and the
    summary line: median and minimum over the runs before --one, minimum over those after."""
    main_paths = paths[:paths.index("--one")] if "--one" in paths else paths
    one_paths = paths[len(main_paths) + 1:]
    columns = ([read_tight(path) + (False,) for path in main_paths] +
               [read_tight(path) + (True,) for path in one_paths])
    keys = sorted({key for _, ratios, _ in columns for key in ratios})
    if not keys:
        sys.stderr.write("ratios.py: no threads_bench rows in " + ", ".join(paths) + "\n")
        return 1
    print("Library / `fprintf`, lines per second of threads printing the short line in a tight "
          "loop (threads_bench; median of the rounds' ratios, above 1: the library prints more "
          "lines a second):\n")
    print("| threads | sink | " + " | ".join(label for label, _, _ in columns) + " |")
    print("|---:|---|" + "---:|" * len(columns))
    every, one = [], []
    for threads, sink in keys:
        cells = []
        for label, ratios, is_one in columns:
            found = ratios.get((threads, sink))
            cells.append("-" if found is None else f"{found[0]:.2f}")
            if found is not None:
                (one if is_one else every).append((found[0], f"{threads} threads, {sink}, {label}"))
        print(f"| {threads} | {sink} | {' | '.join(cells)} |")
    summary = []
    if every:
        lowest = min(every)
        summary.append(f"over the {len(every)} configurations median "
                       f"{statistics.median(v for v, _ in every):.2f}, minimum {lowest[0]:.2f} "
                       f"({lowest[1]})")
    if one:
        lowest = min(one)
        summary.append(f"one CPU minimum {lowest[0]:.2f} ({lowest[1]})")
    print("\nthreads_bench: " + "; ".join(summary) + ".")
    return 0


def main(argv):
    if len(argv) > 2 and argv[1] == "--tight":
        return print_tight(argv[2:])
    if len(argv) > 2 and argv[1] == "--threads":
        return print_thread_summary(argv[2:])
    if len(argv) != 2:
        sys.stderr.write("usage: ratios.py BENCHMARK_JSON\n"
                         "       ratios.py --threads LABEL=BENCHMARK_JSON...\n"
                         "       ratios.py --tight THREADS_BENCH_TABLE... [--one TABLE...]\n")
        return 2
    with open(argv[1], encoding="utf-8") as f:
        report = json.load(f)
    times = medians(report)

    def ns(way, sink):
        found = times.get(f"{way}/{sink}")
        return found[0] if found else None

    missing = [f"{way}/{sink}" for way in ("library_error", "formatted_floor", "naive")
               for sink in SINKS if ns(way, sink) is None]
    if missing:
        rates = thread_rates(report)
        if rates:  # a run of the threaded rows alone (--benchmark_filter=threaded)
            print_thread_rates(rates)
            return 0
        sys.stderr.write("ratios.py: rows missing from the input: " + ", ".join(missing) + "\n")
        return 1
    runs = min(count for _, count, _ in times.values())

    print(f"Median ns per line ({runs} or more runs of each row; cv: their spread):\n")
    print("| row | /dev/null | cv | pipe | cv |")
    print("|---|---:|---:|---:|---:|")
    for way in SHORT_WAYS + ("long_library_error", "long_vfprintf"):
        found = [times.get(f"{way}/{sink}") for sink in SINKS]
        if any(found):
            cells = []
            for row in found:
                if row is None:
                    cells += ["-", "-"]
                else:
                    cells += [f"{row[0]:,.0f}", "-" if row[2] is None else f"{row[2]:.2f}"]
            print(f"| {way} | {' | '.join(cells)} |")

    # Each ratio: a title, how to compute it on a sink, and the target it must meet (as a test
    # on the value) with the sinks the target applies to.
    def over(a, b):
        return lambda sink: (ns(a, sink) / ns(b, sink)
                             if ns(a, sink) is not None and ns(b, sink) is not None else None)

    def fastest_other(sink):
        found = [(ns(way, sink), way) for way in OTHER_WAYS if ns(way, sink) is not None]
        return min(found) if found else (None, None)

    # A single-threaded host skips stderr's lock; a threaded one takes it.
    host = report.get("context", {}).get("host", "threaded")
    limit = 1.05 if host == "single-threaded" else 1.08
    print_sized(times, counter_medians(report, "writes_per_line"))
    print(f"\nHost: {host}.")
    ratios = [
        (f"{LIBRARY} / formatted_floor", over(LIBRARY, "formatted_floor"),
         f"<= {limit} on /dev/null", lambda r: r <= limit, ("devnull",)),
        ("library_warning / formatted_floor", over("library_warning", "formatted_floor"),
         f"<= {limit} on /dev/null", lambda r: r <= limit, ("devnull",)),
        (f"naive / {LIBRARY}", over("naive", LIBRARY), ">= 4 on /dev/null", lambda r: r >= 4,
         ("devnull",)),
    ]
    for way in OTHER_WAYS:
        if way != "naive":
            ratios.append((f"{LIBRARY} / {way}", over(LIBRARY, way), "< 1", lambda r: r < 1, SINKS))
    ratios.append((f"{LIBRARY} / fastest other way",
                   lambda sink: (ns(LIBRARY, sink) / fastest_other(sink)[0]
                                 if fastest_other(sink)[0] else None), "< 1", lambda r: r < 1,
                   SINKS))
    ratios.append(("long_library_error / long_vfprintf",
                   over("long_library_error", "long_vfprintf"), "about 1", None, ()))

    print("\nRatios of medians (a ratio marked **missed** does not meet its target):\n")
    print("| ratio | /dev/null | pipe | target |")
    print("|---|---:|---:|---|")
    for title, ratio, target, meets, applies in ratios:
        cells = []
        for sink in SINKS:
            value = ratio(sink)
            if value is None:
                cells.append("-")
            elif meets is not None and sink in applies and not meets(value):
                cells.append(f"{value:.2f} **missed**")
            else:
                cells.append(f"{value:.2f}")
        print(f"| {title} | {' | '.join(cells)} | {target} |")
    print("\nFastest other way: " +
          ", ".join(f"{sink} {fastest_other(sink)[1]}" for sink in SINKS) + ".")
    print_thread_rates(thread_rates(report))
    if ns("spdlog", "devnull") is None:
        print("\nNo spdlog row: the benchmark was built without spdlog (libspdlog-dev).")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
