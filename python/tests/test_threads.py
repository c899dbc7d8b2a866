"""Python threads filtering at once get the results of calls made one after another.

The filter runs with the GIL released, so these calls really overlap; that
they finish sooner is shown by python/bench_gil.py, not timed here.
"""

from concurrent.futures import ThreadPoolExecutor

import numpy as np

import velmane
from conftest import assert_identical, random_image

H, W = 48, 64


def jobs():
    """(image, guide, kind) triples covering 8-bit, float, gray and colour guides."""
    for seed in range(6):
        dtype = np.uint8 if seed % 2 == 0 else np.float32
        channels = (H, W) if seed % 3 == 0 else (H, W, 3)
        yield random_image(seed, (H, W, 3), dtype), random_image(100 + seed, channels, np.uint8), velmane.KINDS[seed]


def test_concurrent_calls_give_the_sequential_results():
    work = list(jobs()) * 2
    expected = [velmane.guided_median_filter(i, g, kind=k, radius=5, threads=1) for i, g, k in work]
    with ThreadPoolExecutor(max_workers=4) as pool:
        results = list(pool.map(lambda job: velmane.guided_median_filter(job[0], job[1], kind=job[2], radius=5, threads=1), work))
    for out, want in zip(results, expected):
        assert_identical(out, want)


def test_one_prepared_guide_shared_by_threads():
    guide = random_image(200, (H, W, 3), np.uint8)
    prepared = velmane.prepare_guide(guide)
    images = [random_image(300 + s, (H, W), np.float32 if s % 2 else np.uint8) for s in range(8)]
    expected = [velmane.guided_median_filter(image, guide, radius=4) for image in images]
    with ThreadPoolExecutor(max_workers=4) as pool:
        results = list(pool.map(lambda image: velmane.guided_median_filter(image, prepared, radius=4, threads=2), images))
    for out, want in zip(results, expected):
        assert_identical(out, want)


def test_concurrent_preparation_gives_the_same_clusters():
    guide = random_image(400, (H, W, 3), np.uint8)
    image = random_image(401, (H, W, 3), np.uint8)
    expected = velmane.guided_median_filter(image, velmane.prepare_guide(guide), radius=3)
    with ThreadPoolExecutor(max_workers=4) as pool:
        prepared = list(pool.map(lambda _: velmane.prepare_guide(guide), range(8)))
    for guide_copy in prepared:
        assert_identical(velmane.guided_median_filter(image, guide_copy, radius=3), expected)
