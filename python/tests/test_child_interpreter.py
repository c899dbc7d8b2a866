"""Calls that once killed the interpreter (an abort, a crash). Each runs in
a child interpreter, so that a crash fails its test instead of the whole run;
the child prints one line per call, which the test compares."""

import pickle
import subprocess
import sys
import textwrap

import numpy as np
import pytest

SETUP = """
import copy, pickle
import numpy as np
import velmane
rng = np.random.default_rng(5)
guide = rng.integers(0, 256, (20, 30, 3), dtype=np.uint8)
image = rng.integers(0, 256, (20, 30), dtype=np.uint8)
def outcome(call):
    try:
        return "ok " + repr(call())
    except Exception as error:
        return f"{type(error).__name__}: {error}"
"""


def run_child(body):
    child = subprocess.run(
        [sys.executable, "-c", SETUP + textwrap.dedent(body)], capture_output=True, text=True, timeout=300
    )
    assert child.returncode == 0, f"the child ended with {child.returncode}: {child.stderr[-2000:]}"
    return child.stdout.splitlines()


PROTOCOLS = range(pickle.HIGHEST_PROTOCOL + 1)


@pytest.mark.parametrize("protocol", PROTOCOLS)
def test_a_palette_travels_by_pickle_under_every_protocol(protocol):
    lines = run_child(
        f"""
        palette = velmane.guide_palette(velmane.occupied_cells(guide), 12.0, "iv1")
        expected = velmane.guided_median_filter(image, velmane.index_guide(guide, palette), threads=1)
        for travelled in (pickle.loads(pickle.dumps(palette, {protocol})), copy.deepcopy(palette)):
            same = np.array_equal(velmane.guided_median_filter(image, velmane.index_guide(guide, travelled)), expected)
            print(same, travelled.clusters == palette.clusters, travelled.sigma, travelled.kind)
        """
    )
    assert lines == ["True True 12.0 iv1"] * 2


# (id, call on a prepared guide): every way pickle and copy reduce an object.
PREPARED_REDUCTIONS = [(f"protocol {p}", f"pickle.dumps(prepared, {p})") for p in PROTOCOLS] + [
    ("__reduce__", "prepared.__reduce__()"),
    ("__reduce_ex__(1)", "prepared.__reduce_ex__(1)"),
    ("copy", "copy.copy(prepared)"),
]


@pytest.mark.parametrize("call", [c[1] for c in PREPARED_REDUCTIONS], ids=[c[0] for c in PREPARED_REDUCTIONS])
def test_a_prepared_guide_refuses_pickling_with_a_python_error(call):
    lines = run_child(
        f"""
        prepared = velmane.prepare_guide(guide)
        print(outcome(lambda: {call}))
        print(velmane.guided_median_filter(image, prepared).shape)
        """
    )
    assert lines == [
        "TypeError: cannot pickle a PreparedGuide: pickle its guide array (or a GuidePalette) and "
        "prepare it where it is used",
        "(20, 30)",
    ]


# (dtype, channels, thread count): counts from 2**29 up once overflowed
# arithmetic on the thread count (a crash, or a read of unfilled memory).
HUGE_THREADS = [
    (np.uint8, 3, 2**29),
    (np.uint8, 1, 2**31 - 1),
    (np.float32, 2, 2**30),
    (np.uint16, 1, 2**31 - 1),
]


@pytest.mark.parametrize("dtype,channels,threads", HUGE_THREADS, ids=lambda v: getattr(v, "__name__", str(v)))
def test_a_huge_thread_count_gives_the_one_thread_result(dtype, channels, threads):
    lines = run_child(
        f"""
        picture = (image[..., None] * np.arange(1, {channels} + 1, dtype=np.uint8)).astype(np.{np.dtype(dtype).name})
        for g in (guide, image):
            prepared = velmane.prepare_guide(g)
            one = velmane.guided_median_filter(picture, g, radius=3, threads=1)
            print(np.array_equal(velmane.guided_median_filter(picture, g, radius=3, threads={threads}), one),
                  np.array_equal(velmane.guided_median_filter(picture, prepared, radius=3, threads={threads}), one))
        """
    )
    assert lines == ["True True"] * 2


@pytest.mark.parametrize("threads", [1, 2])
def test_ctrl_c_stops_a_long_call_between_pieces_of_its_work(threads):
    """SIGINT a tenth of the way into a call: KeyboardInterrupt comes from
    the call itself, long before its work would be done, and the next call
    gives the uninterrupted result."""
    lines = run_child(
        f"""
        import os, signal, threading, time
        wide = rng.integers(0, 256, (100, 20000), dtype=np.uint8)  # about 40 bands of columns
        start = time.monotonic()
        expected = velmane.guided_median_filter(wide, wide, threads={threads})
        whole = time.monotonic() - start
        threading.Timer(0.1 * whole, os.kill, (os.getpid(), signal.SIGINT)).start()
        start = time.monotonic()
        try:
            velmane.guided_median_filter(wide, wide, threads={threads})
            print("not interrupted")
        except KeyboardInterrupt:
            print("interrupted", time.monotonic() - start < 0.5 * whole)
        print(np.array_equal(velmane.guided_median_filter(wide, wide, threads={threads}), expected))
        """
    )
    assert lines == ["interrupted True", "True"]
