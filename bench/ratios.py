#!/usr/bin/env python3
"""Reads printers_bench's JSON output (--benchmark_out=FILE) and prints, as Markdown tables, the
median ns per line of every row (with the spread of its repetitions as a coefficient of
variation) and the ratios the library is judged by. Medians of the repetitions are used when the
run has them (--benchmark_repetitions), else the median of the plain runs. Missed targets are
marked; the exit status says only whether the input was usable."""
import json
import statistics
import sys

SINKS = ("devnull", "pipe")
SHORT_WAYS = ("library_error", "library_warning", "floor", "formatted_floor", "fprintf", "warnx",
              "error", "naive", "spdlog")
# The ways a program could print the line instead of the library (the floors are not such ways).
OTHER_WAYS = ("fprintf", "warnx", "error", "naive", "spdlog")
LIBRARY = "library_error"
# Rows of lines of a given whole length: the library and fprintf of the same line.
SIZED = (("10,000", "line10k"), ("60,000", "line60k"))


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


def print_sized(times, writes):
    """The rows of 10,000- and 60,000-byte lines: ns and write(2) calls per line, library
    against fprintf. A library line in more than one write misses its target."""
    rows = []
    for label, prefix in SIZED:
        for sink in SINKS:
            library, fprintf = (times.get(f"{prefix}_{way}/{sink}") for way in
                                ("library_error", "fprintf"))
            if library is None or fprintf is None:
                continue
            counts = [writes.get(f"{prefix}_{way}/{sink}") for way in ("library_error", "fprintf")]
            cells = ["-" if c is None else f"{c:.1f}" for c in counts]
            if counts[0] is not None and counts[0] > 1:
                cells[0] += " **missed**"
            rows.append(f"| {label} | {sink} | {library[0]:,.0f} | {fprintf[0]:,.0f} | "
                        f"{library[0] / fprintf[0]:.2f} | {cells[0]} | {cells[1]} |")
    if not rows:
        return
    print("\nLines of 10,000 and 60,000 bytes, name to newline: median ns per line and write(2) "
          "calls per line, the library against `fprintf` of the same line (target: one write):\n")
    print("| bytes | sink | library ns | fprintf ns | library / fprintf | library writes "
          "| fprintf writes |")
    print("|---:|---|---:|---:|---:|---:|---:|")
    print("\n".join(rows))


def thread_rates(report):
    """Maps each threaded row (threaded_WAY/SINK with its thread count) to the median of its
    lines per second, all threads together. Google Benchmark 1.9 (Debian 13) reports a threaded
    row's rate for one thread, 1.7 (Debian 12, which writes no library_version) for all."""
    version = report.get("context", {}).get("library_version", "0")
    per_thread = tuple(int(part) for part in version.split(".")[:2] if part.isdigit()) >= (1, 9)
    aggregated, plain = {}, {}
    for row in report.get("benchmarks", []):
        name = row.get("run_name", row["name"])
        if not name.startswith("threaded_") or "items_per_second" not in row:
            continue
        key = (name.split("/")[0], name.split("/")[1], row.get("threads", 1))
        rate = row["items_per_second"] * (row.get("threads", 1) if per_thread else 1)
        if row.get("run_type") == "aggregate":
            if row.get("aggregate_name") == "median":
                aggregated[key] = rate
        else:
            plain.setdefault(key, []).append(rate)
    rates = {key: statistics.median(values) for key, values in plain.items()}
    rates.update(aggregated)
    return rates


def print_thread_rates(rates):
    """The threaded rows' lines per second, and the library's lead over fprintf."""
    counts = sorted({threads for _, _, threads in rates})
    if not counts:
        return
    print("\nLines per second, all threads together (median; higher is better), and the "
          "library's lead over fprintf (target: > 1):\n")
    print("| threads | library /dev/null | fprintf /dev/null | lead | library pipe "
          "| fprintf pipe | lead |")
    print("|---:|---:|---:|---:|---:|---:|---:|")
    for threads in counts:
        cells = []
        for sink in SINKS:
            library = rates.get(("threaded_library_error", sink, threads))
            fprintf = rates.get(("threaded_fprintf", sink, threads))
            cells += [f"{library:,.0f}" if library else "-", f"{fprintf:,.0f}" if fprintf else "-",
                      f"{library / fprintf:.2f}" if library and fprintf else "-"]
        print(f"| {threads} | {' | '.join(cells)} |")


def main(argv):
    if len(argv) != 2:
        sys.stderr.write("usage: ratios.py BENCHMARK_JSON\n")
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
        print("No spdlog row: the benchmark was built without spdlog (libspdlog-dev).")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
