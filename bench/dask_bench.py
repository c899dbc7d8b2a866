"""velmane.dask on a picture larger than one call: a gray guide and map in
zarr, filtered on a LocalCluster of worker processes into zarr.

    PYTHONPATH=build/python /usr/bin/python3 bench/dask_bench.py --size 40000 --workers 1,2,4,8

Writes the guide and the map (uint8, size x size, a synthetic scene of flat
regions with edges, texture and salt noise) into --store once, then for each
worker count starts a fresh LocalCluster (one thread per worker), filters the
map with velmane.dask.guided_median_filter and writes the result to zarr. It
prints, per worker count, the wall time of the filter and write, and each
worker's peak resident memory (its whole process, Python and libraries
included) next to the size of one band with its margins. The first band is
checked against the in-memory call on the same columns.
"""

import argparse
import json
import pathlib
import resource
import shutil
import time

import dask.array as da
import numpy as np
import zarr
from distributed import Client, LocalCluster

import velmane
import velmane.dask as vd

RADIUS = 10


def scene(block, block_info=None, noise=False):
    """A block of the synthetic scene at its place in the whole picture."""
    (row0, row1), (col0, col1) = block_info[None]["array-location"]
    rows = np.arange(row0, row1, dtype=np.int64)[:, None]
    cols = np.arange(col0, col1, dtype=np.int64)[None, :]
    regions = ((rows // 311) * 7 + (cols // 257) * 13 + ((rows + cols) // 401) * 5) % 9
    texture = (rows * 7 + cols * 3) % 23
    gray = (regions * 26 + texture).astype(np.uint8)
    if not noise:
        return gray
    salt = ((rows * 2654435761 + cols * 40503) % 97) == 0
    return np.where(salt, np.uint8(255), gray // 2 + 40).astype(np.uint8)


def write_inputs(store, size, chunk):
    for name, noise in (("guide", False), ("map", True)):
        path = store / f"{name}.zarr"
        if path.exists() and zarr.open(str(path), mode="r").shape == (size, size):
            continue
        shutil.rmtree(path, ignore_errors=True)
        blank = da.zeros((size, size), dtype=np.uint8, chunks=chunk)
        blank.map_blocks(scene, noise=noise, dtype=np.uint8).to_zarr(str(path))


def peak_kib():
    """The process's peak resident memory. Not getrusage's ru_maxrss: Linux
    keeps that across exec, so a worker would report the peak of the
    process it was started from."""
    with open("/proc/self/status") as status:
        return next(int(line.split()[1]) for line in status if line.startswith("VmHWM:"))


def current_kib():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * resource.getpagesize() // 1024


def run(store, workers, band_width):
    out_path = store / "out.zarr"
    shutil.rmtree(out_path, ignore_errors=True)
    with LocalCluster(
        n_workers=workers, threads_per_worker=1, processes=True, host="127.0.0.1", dashboard_address=None, memory_limit=0
    ) as cluster, Client(cluster) as client:
        start_kib = client.run(current_kib)
        image = da.from_zarr(str(store / "map.zarr"))
        guide = da.from_zarr(str(store / "guide.zarr"))
        begin = time.perf_counter()
        vd.guided_median_filter(image, guide, radius=RADIUS, band_width=band_width).to_zarr(str(out_path))
        seconds = time.perf_counter() - begin
        peaks = client.run(peak_kib)
    return seconds, sorted(start_kib.values()), sorted(peaks.values())


def check_first_band(store, band_width):
    image = zarr.open(str(store / "map.zarr"), mode="r")
    guide = zarr.open(str(store / "guide.zarr"), mode="r")
    out = zarr.open(str(store / "out.zarr"), mode="r")
    columns = min(image.shape[1], band_width + RADIUS)
    expected = velmane.guided_median_filter(image[:, :columns], guide[:, :columns], radius=RADIUS, threads=0)
    return np.array_equal(out[:, :band_width], expected[:, :band_width])


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--size", type=int, default=40000, help="rows and columns (40000)")
    parser.add_argument("--workers", default="1,2,4,8", help="worker counts (1,2,4,8)")
    parser.add_argument("--band-width", type=int, default=None, help="columns per band (about 16 MP per band)")
    parser.add_argument("--chunk", type=int, default=2000, help="zarr chunk side (2000)")
    parser.add_argument("--store", default="build-bench/dask", help="folder of the zarr stores")
    args = parser.parse_args()

    store = pathlib.Path(args.store)
    store.mkdir(parents=True, exist_ok=True)
    begin = time.perf_counter()
    write_inputs(store, args.size, args.chunk)
    print(f"inputs: {args.size} x {args.size} uint8 guide and map in {store} ({time.perf_counter() - begin:.0f} s)")
    band_width = args.band_width or max(1, min(args.size, vd.BAND_PIXELS // args.size))
    band_mib = args.size * min(args.size, band_width + 2 * RADIUS) / 2**20
    print(f"bands: {band_width} columns + {RADIUS} on either side; one band of input is {band_mib:.1f} MiB")

    rows = []
    for workers in (int(w) for w in args.workers.split(",")):
        seconds, start, peaks = run(store, workers, band_width)
        rows.append(
            {
                "workers": workers,
                "seconds": seconds,
                "start_MiB": [s / 1024 for s in start],
                "peak_MiB": [p / 1024 for p in peaks],
            }
        )
        print(
            f"{workers} workers: {seconds:7.1f} s, worker memory at start "
            f"{min(start) / 1024:.0f}-{max(start) / 1024:.0f} MiB, peak {min(peaks) / 1024:.0f}-{max(peaks) / 1024:.0f} MiB",
            flush=True,
        )
    same = check_first_band(store, band_width)
    print(f"first band equals the in-memory call on its columns: {same}")

    first = rows[0]["seconds"]
    print(f"\n| workers | seconds | speed-up over {rows[0]['workers']} | worker peak MiB (min-max) | band MiB |")
    print("|---:|---:|---:|---:|---:|")
    for row in rows:
        print(
            f"| {row['workers']} | {row['seconds']:.1f} | {first / row['seconds']:.2f} | "
            f"{min(row['peak_MiB']):.0f}-{max(row['peak_MiB']):.0f} | {band_mib:.1f} |"
        )
    (store / "dask_bench.json").write_text(
        json.dumps({"size": args.size, "band_width": band_width, "runs": rows, "first_band_exact": same}, indent=1)
    )
    return 0 if same else 1


if __name__ == "__main__":
    raise SystemExit(main())
