#!/usr/bin/python3
"""Draws the benchmark figures from the results of a run of scripts/bench.

    bench/plot_results.py RESULTS [OUTDIR]

RESULTS is the run's bench.json (Google Benchmark's JSON) or bench.md (the
Markdown table, as pasted into bench/README.md). Writes into OUTDIR (default:
the folder of RESULTS):
  radius.png   ns per pixel and channel against the radius at 1 MP on one
               thread: the filter's four kinds of call, the brute-force peer
               and cv::medianBlur
  threads.png  speed-up against the thread count at radius 10 and 1 MP, for
               the filter's four kinds of call, beside the ideal speed-up
Needs matplotlib (Debian's python3-matplotlib).
"""

import json
import os
import pathlib
import re
import sys

KINDS = ("colour-self", "float-colour", "colour-gray", "off-gray")
COLOURS = dict(zip(KINDS, ("tab:blue", "tab:orange", "tab:green", "tab:red")))


def parse_name(name):
    """(what, kind, size, radius, threads) of what/kind/size/r:R/t:T[/...];
    medianBlur has no kind. None for names of another form."""
    parts = name.split("/")
    fields = {p.split(":", 1)[0]: p.split(":", 1)[1] for p in parts if ":" in p}
    # The plain parts before the first field; Google Benchmark appends
    # others ("manual_time") after the fields.
    first_field = next((i for i, p in enumerate(parts) if ":" in p), len(parts))
    plain = parts[:first_field]
    if "r" not in fields or "t" not in fields or len(plain) < 2:
        return None
    what, rest = plain[0], plain[1:]
    kind = rest[0] if len(rest) > 1 else ""
    return what, kind, rest[-1], int(fields["r"]), fields["t"]


def from_json(path):
    data = json.loads(path.read_text())
    results = {}
    for bench in data.get("benchmarks", []):
        if bench.get("run_type", "iteration") != "iteration" or "ns_px_ch" not in bench:
            continue
        key = parse_name(bench["name"])
        if key:
            results[key] = float(bench["ns_px_ch"])
    cores = data.get("context", {}).get("num_cpus") or os.cpu_count()
    return results, cores


def from_markdown(path):
    results = {}
    column = None
    for line in path.read_text().splitlines():
        cells = [c.strip() for c in line.strip().strip("|").split("|")]
        if "ns per pixel and channel" in cells:
            column = cells.index("ns per pixel and channel")
            continue
        if column is None or len(cells) <= column or not re.match(r"^[0-9.]+$", cells[column]):
            continue
        key = parse_name(cells[0])
        if key:
            results[key] = float(cells[column])
    found = re.search(r"(\d+) cores", path.read_text())
    return results, int(found.group(1)) if found else os.cpu_count()


def series(results, what, kind, size, threads):
    """Sorted (radius, ns) of one kind of call."""
    points = [(r, ns) for (w, k, s, r, t), ns in results.items() if (w, k, s, t) == (what, kind, size, threads)]
    return sorted(points)


def plot_radius(plt, results, out):
    figure, axis = plt.subplots(figsize=(6.4, 4.2), dpi=100)
    for kind in KINDS:
        for what, style in (("velmane", "-o"), ("brute-force", "--s")):
            points = series(results, what, kind, "1MP", "1")
            if points:
                label = f"{'filter' if what == 'velmane' else 'brute force'}, {kind}"
                axis.plot(*zip(*points), style, color=COLOURS[kind], label=label, markersize=4)
    blur = series(results, "medianBlur", "", "1MP", "1")
    if blur:
        axis.plot(*zip(*blur), ":^", color="black", label="cv::medianBlur", markersize=4)
    axis.set_yscale("log")
    axis.set_xlabel("radius (window 2r + 1 pixels square)")
    axis.set_ylabel("ns per pixel and channel (log scale)")
    axis.set_title("1 MP picture, one thread", fontsize=10)
    axis.grid(True, which="both", alpha=0.3)
    axis.legend(fontsize=7, ncol=2)
    figure.tight_layout()
    figure.savefig(out / "radius.png")


def plot_threads(plt, results, cores, out):
    figure, axis = plt.subplots(figsize=(6.4, 4.2), dpi=100)
    highest = 1
    for kind in KINDS:
        times = {t: ns for (w, k, s, r, t), ns in results.items() if (w, k, s, r) == ("velmane", kind, "1MP", 10)}
        if "1" not in times:
            continue
        points = sorted((cores if t == "all" else int(t), times["1"] / ns) for t, ns in times.items())
        highest = max(highest, points[-1][0])
        axis.plot(*zip(*points), "-o", color=COLOURS[kind], label=kind, markersize=4)
    axis.plot([1, highest], [1, highest], ":", color="gray", label="ideal")
    axis.set_xlabel(f"threads (the last point: all {cores} cores)")
    axis.set_ylabel("speed-up over one thread")
    axis.set_title("1 MP picture, radius 10", fontsize=10)
    axis.grid(True, alpha=0.3)
    axis.legend(fontsize=8)
    figure.tight_layout()
    figure.savefig(out / "threads.png")


def main(argv):
    if len(argv) not in (2, 3):
        print(__doc__.split("\n\n")[1].strip(), file=sys.stderr)
        return 2
    path = pathlib.Path(argv[1])
    out = pathlib.Path(argv[2]) if len(argv) == 3 else path.parent
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    results, cores = from_json(path) if path.suffix == ".json" else from_markdown(path)
    if not results:
        print(f"plot_results: no benchmark results in {path}", file=sys.stderr)
        return 1
    out.mkdir(parents=True, exist_ok=True)
    plot_radius(plt, results, out)
    plot_threads(plt, results, cores, out)
    print(f"plot_results: {out / 'radius.png'} and {out / 'threads.png'}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
