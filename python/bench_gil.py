#!/usr/bin/env python3
"""Shows that velmane releases the GIL while it filters.

Filters the same number of images twice: one call after the other on the main
thread, then each call on a Python thread of its own, all at once. Every
call asks the library for one thread (threads=1), so any gain comes from the
Python threads running side by side, which they can only do when the GIL is
released. A benchmark, not a test: the times depend on the machine.

    make python
    PYTHONPATH=build/python /usr/bin/python3 python/bench_gil.py [--calls 2] [--guide gray|colour|prepared]
"""

import argparse
import os
import sys
import threading
import time

import numpy as np

import velmane


def make_picture(rows, cols, seed):
    """A colour picture of smooth shapes and noise, the same for every seed."""
    rng = np.random.default_rng(seed)
    y, x = np.mgrid[0:rows, 0:cols].astype(np.float32)
    planes = [
        127 + 80 * np.sin(x / 37.0 + seed) * np.cos(y / 23.0),
        127 + 90 * np.sign(np.sin((x + y) / 51.0)),
        127 + 60 * np.cos(np.hypot(x - cols / 2, y - rows / 2) / 19.0),
    ]
    picture = np.stack(planes, axis=-1) + rng.normal(0, 12, (rows, cols, 3))
    return np.clip(picture, 0, 255).astype(np.uint8)


def make_jobs(calls, rows, cols, guide_kind):
    jobs = []
    for seed in range(calls):
        picture = make_picture(rows, cols, seed)
        if guide_kind == "gray":
            guide = np.ascontiguousarray(picture.mean(axis=-1).astype(np.uint8))
        elif guide_kind == "colour":
            guide = picture
        else:
            guide = velmane.prepare_guide(picture)
        jobs.append((picture, guide))
    return jobs


def filter_job(job, results, index):
    picture, guide = job
    results[index] = velmane.guided_median_filter(picture, guide, threads=1)


def run_sequential(jobs):
    results = [None] * len(jobs)
    start = time.perf_counter()
    for index, job in enumerate(jobs):
        filter_job(job, results, index)
    return time.perf_counter() - start, results


def run_concurrent(jobs):
    results = [None] * len(jobs)
    workers = [threading.Thread(target=filter_job, args=(job, results, i)) for i, job in enumerate(jobs)]
    start = time.perf_counter()
    for worker in workers:
        worker.start()
    for worker in workers:
        worker.join()
    return time.perf_counter() - start, results


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--calls", type=int, default=2, help="images filtered, one Python thread each")
    parser.add_argument("--rows", type=int, default=400)
    parser.add_argument("--cols", type=int, default=600)
    parser.add_argument("--guide", choices=("gray", "colour", "prepared"), default="gray")
    parser.add_argument("--repeat", type=int, default=3, help="runs of each; the best time counts")
    args = parser.parse_args()

    jobs = make_jobs(args.calls, args.rows, args.cols, args.guide)
    sequential = min(run_sequential(jobs)[0] for _ in range(args.repeat))
    concurrent_times = []
    for _ in range(args.repeat):
        elapsed, results = run_concurrent(jobs)
        concurrent_times.append(elapsed)
    concurrent = min(concurrent_times)
    expected = run_sequential(jobs)[1]
    same = all(np.array_equal(a, b) for a, b in zip(results, expected))

    print(f"{args.calls} calls on {args.rows} x {args.cols} colour pictures, {args.guide} guide, radius 10")
    print(f"  one after the other: {sequential * 1000:8.1f} ms")
    print(f"  {args.calls} Python threads:  {concurrent * 1000:8.1f} ms")
    print(f"  speed-up:            {sequential / concurrent:8.2f} x  (cores: {os.cpu_count()})")
    print(f"  same results:        {'yes' if same else 'NO'}")
    return 0 if same else 1


if __name__ == "__main__":
    sys.exit(main())
