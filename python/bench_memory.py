#!/usr/bin/env python3
"""The resident memory one velmane call adds at its peak, measured as the C++
benchmark (bench/velmane_bench.cpp, PeakMemory) measures the library's.

Before each call, glibc maps every block of 128 KiB or more on its own (so
that freed blocks leave the resident set), freed memory is handed back
(malloc_trim) and the kernel's high-water mark is reset (5 written to
/proc/self/clear_refs); the peak added is VmHWM after the call minus VmRSS
before it. The inputs exist before the call; the result is counted, as in
the C++ benchmark. The budget is the C++ library's, 2 x input + output +
8 MiB per thread, plus the copies the binding makes of the image and the
guide while it holds the GIL (so that no Python thread can change the
pixels under the filter). Linux and glibc only. A benchmark, not a test.

    make python
    PYTHONPATH=build/python /usr/bin/python3 python/bench_memory.py [--megapixels 16]
"""

import argparse
import ctypes
import os

import numpy as np

import velmane

MIB = 1024.0 * 1024.0


def status_kib(key):
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith(key):
                return int(line.split()[1])
    raise RuntimeError(f"no {key} in /proc/self/status")


def peak_added_mib(call):
    libc = ctypes.CDLL("libc.so.6")
    libc.malloc_trim(0)
    with open("/proc/self/clear_refs", "w") as clear:
        clear.write("5")
    start = status_kib("VmRSS:")
    result = call()
    added = (status_kib("VmHWM:") - start) / 1024.0
    del result
    return added


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--megapixels", type=float, default=16.0)
    args = parser.parse_args()
    libc = ctypes.CDLL("libc.so.6")
    m_trim_threshold, m_mmap_threshold = -1, -3
    libc.mallopt(m_mmap_threshold, 128 * 1024)
    libc.mallopt(m_trim_threshold, 128 * 1024)

    side = int(round((args.megapixels * 1e6) ** 0.5))
    rng = np.random.default_rng(1)
    gray = rng.integers(0, 256, (side, side), dtype=np.uint8)
    colour = rng.integers(0, 256, (side, side, 3), dtype=np.uint8)
    depth = rng.integers(0, 65536, (side, side), dtype=np.uint16)
    unit = rng.random((side, side), dtype=np.float32)
    cores = os.cpu_count() or 1
    cases = [
        ("gray guided by itself", gray, gray, {}),
        ("colour guided by itself", colour, colour, {}),
        ("uint16 map, gray guide", depth, gray, {}),
        ("float map, colour guide", unit, colour, {}),
        ("float map, colour guide, values", unit, colour, {"precision": "values"}),
    ]
    print(f"{side} x {side} pixels ({side * side / 1e6:.1f} MP), {cores} cores, load {os.getloadavg()[0]:.1f}")
    print("| call | threads | peak MiB | library budget MiB | + binding copies MiB | peak / budget with copies |")
    print("|---|---|---|---|---|---|")
    for name, image, guide, options in cases:
        for threads in (1, 0):
            used = 1 if threads == 1 else min(cores, max(1, image.shape[0] * image.shape[1] // 16384))
            peak = peak_added_mib(lambda: velmane.guided_median_filter(image, guide, threads=threads, **options))
            budget = 3 * image.nbytes / MIB + 8 * used
            copies = (image.nbytes + guide.nbytes) / MIB
            print(f"| {name} | {used} | {peak:.0f} | {budget:.0f} | {copies:.0f} | {peak / (budget + copies):.2f} |")


if __name__ == "__main__":
    main()
