#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Draws printers_bench's runs (bench/run.sh's JSON files) as one SVG with gnuplot: a panel a
run, a row a way of printing a line, its bar the way's time per line over fprintf's for the
same line on a log scale (left of 1: faster than fprintf), one bar for /dev/null and one for
the pipe. The threaded rows' time per line is one over their lines per second. Panels are laid
out in a grid of COLUMNS; a "-" in place of LABEL=FILE leaves a cell empty.
Usage: plot.py OUT.svg TITLE COLUMNS LABEL=FILE|-..."""
import json
import math
import os
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import ratios  # noqa: E402  (the same medians as the tables)

COLOURS = {  # (the library, the other ways and the floors)
    "devnull": (0x1F5FA8, 0xA9C4E6),
    "pipe": (0xD9711C, 0xF3C9A3),
}
LEGEND = ("upper bar (blue): stderr on /dev/null; lower bar (orange): on a drained pipe; "
          "dark: the library, light: other ways and the floors; threads: 1 / lines per second")
# The short line's ways over fprintf, with the library's own marked.
SHORT = (("library_error", True), ("library_warning", True), ("formatted_floor", False),
         ("floor", False), ("warnx", False), ("error", False), ("naive", False),
         ("spdlog", False))


def panel_rows(report):
    """The panel's rows, top to bottom: (label, is the library, {sink: ratio to fprintf})."""
    times = ratios.medians(report)

    def ns(name):
        found = times.get(name)
        return found[0] if found else None

    def over(a, b):
        return {sink: ns(f"{a}/{sink}") / ns(f"{b}/{sink}") for sink in ratios.SINKS
                if ns(f"{a}/{sink}") and ns(f"{b}/{sink}")}

    rows = [(f"short: {way}", mine, over(way, "fprintf")) for way, mine in SHORT]
    rows.append(("64 KiB message: library", True, over("long_library_error", "long_vfprintf")))
    for label, prefix in ratios.SIZED:
        size = label.replace(",000", "k")
        rows += [
            (f"{size} %s: library", True, over(f"{prefix}_library_error", f"{prefix}_fprintf")),
            (f"{size} %s: library, first line", True,
             over(f"{prefix}_first_library_error", f"{prefix}_first_fprintf")),
            (f"{size} %d, x {ratios.INTS[prefix]:,}: library", True,
             over(f"{prefix}_ints_library_error", f"{prefix}_ints_fprintf")),
            (f"{size} %d,: library, first line", True,
             over(f"{prefix}_ints_first_library_error", f"{prefix}_ints_first_fprintf")),
            (f"{size}: floor, one write", False, over(f"{prefix}_floor", f"{prefix}_fprintf")),
        ]
    leads = ratios.thread_leads(ratios.thread_rates(report))
    for threads in sorted({threads for threads, _ in leads}):
        rows.append((f"{threads} threads: library", True,
                     {sink: 1 / leads[(threads, sink)] for sink in ratios.SINKS
                      if (threads, sink) in leads}))
    return [row for row in rows if row[2]]


def quoted(text):
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'


def panel_script(index, label, rows, height_rows, x_range, place):
    """gnuplot commands for one panel: its data block and its plot."""
    lines = [f"$d{index} << EOD"]
    for i, (_, mine, found) in enumerate(rows):
        y = height_rows - 1 - i
        for sink, shift in (("devnull", 0.2), ("pipe", -0.2)):
            if sink not in found:
                continue
            ratio = found[sink]
            colour = COLOURS[sink][0 if mine else 1]
            lines.append(f"{y + shift} {min(ratio, 1)} {max(ratio, 1)} {y + shift - 0.18} "
                         f"{y + shift + 0.18} {colour} {ratio:.3g} {max(ratio, 1) * 1.06}")
    lines.append("EOD")
    # A tic's label is a format for its position: its "%" are doubled.
    tics = ", ".join(f"{quoted(name.replace('%', '%%'))} {height_rows - 1 - i}"
                     for i, (name, _, _) in enumerate(rows))
    x, y, width, height = place
    lines += [
        f"set origin {x},{y}", f"set size {width},{height}",
        f"set title {quoted(label)} noenhanced font ',12'",
        f"set xrange [{x_range[0]}:{x_range[1]}]", f"set yrange [-0.6:{height_rows - 0.4}]",
        f"set ytics ({tics}) noenhanced font ',9'",
        "unset arrow", "set arrow from 1, graph 0 to 1, graph 1 nohead lw 1.5 lc rgb 'black'",
    ]
    # A dotted line between groups of rows (the short line, 64 KiB, 10k, 60k, threads).
    def group(name):
        return "threads" if " threads" in name else name.split(" ")[0]

    for i in range(1, len(rows)):
        if group(rows[i][0]) != group(rows[i - 1][0]):
            y = height_rows - 0.5 - i
            lines.append(f"set arrow from graph 0, first {y} to graph 1, first {y} nohead "
                         "dt 3 lc rgb '#888888'")
    lines += [
        f"plot $d{index} using 2:1:2:3:4:5:6 with boxxyerror lc rgb variable notitle, "
        f"'' using 8:1:7 with labels left font ',8' notitle",
    ]
    return lines


def main(argv):
    if len(argv) < 5:
        sys.stderr.write(__doc__.split("\n")[-1] + "\n")
        return 2
    out, title, columns, cells = argv[1], argv[2], int(argv[3]), argv[4:]
    if shutil.which("gnuplot") is None:
        sys.stderr.write("plot.py: no gnuplot (Debian: apt-get install gnuplot-nox)\n")
        return 3
    panels = []
    for cell in cells:
        if cell == "-":
            panels.append(None)
            continue
        label, _, path = cell.rpartition("=")
        with open(path, encoding="utf-8") as f:
            panels.append((label, panel_rows(json.load(f))))
    values = [ratio for panel in panels if panel for _, _, found in panel[1]
              for ratio in found.values()]
    if not values:
        sys.stderr.write("plot.py: no rows to draw\n")
        return 1
    x_range = (10 ** math.floor(math.log10(min(min(values), 1) / 1.2)),
               10 ** math.ceil(math.log10(max(max(values), 1) * 1.6)))
    grid_rows = (len(panels) + columns - 1) // columns
    # Each grid row is as tall as its longest panel, so that every bar has the same thickness.
    heights = [max([len(p[1]) for p in panels[r * columns:(r + 1) * columns] if p] or [1])
               for r in range(grid_rows)]
    row_px, head_px, panel_extra_px = 24, 60, 70
    total_px = head_px + sum(h * row_px + panel_extra_px for h in heights)
    width_px = 560 * columns
    script = [
        f"set terminal svg size {width_px},{total_px} font 'sans,10' background rgb 'white'",
        f"set output {quoted(out)}",
        "set logscale x", "set format x '%g'", "set grid xtics lc rgb '#dddddd'",
        "set style fill solid 1.0 noborder", "set lmargin 30", "set rmargin 4",
        "set xlabel \"time per line / fprintf's (log scale; left of 1: faster)\" font ',9'",
        "set multiplot",
        f"set label 1 {quoted(title)} at screen 0.5, screen {1 - 22 / total_px} center "
        "noenhanced font ',14'",
        f"set label 2 {quoted(LEGEND)} at screen 0.5, screen {1 - 44 / total_px} center "
        "noenhanced font ',10'",
    ]
    top = total_px - head_px
    for r, rows_high in enumerate(heights):
        panel_px = rows_high * row_px + panel_extra_px
        top -= panel_px
        for c in range(columns):
            index = r * columns + c
            if index >= len(panels) or panels[index] is None:
                continue
            label, rows = panels[index]
            place = (c / columns, top / total_px, 1 / columns, panel_px / total_px)
            script += panel_script(index, label, rows, rows_high, x_range, place)
            script.append("unset label 1")
            script.append("unset label 2")
    script.append("unset multiplot")
    subprocess.run(["gnuplot"], input="\n".join(script) + "\n", text=True, check=True)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
