"""velmane.dask on a cluster of worker processes equals the in-memory call, bit for bit.

One LocalCluster (two worker processes, one thread each, on the loopback
address) serves every test of this module; the test that kills a worker
runs last and waits for its replacement.
"""

import os
import pickle
import signal
import sys
import time

import cloudpickle
import dask
import dask.array as da
import numpy as np
import pytest
import zarr
from distributed import Client, LocalCluster

import velmane
import velmane.dask as vd
from conftest import CASES, assert_identical, random_image

# Functions of this module (the slow reader below) travel to the workers by
# value: the workers cannot import the tests.
cloudpickle.register_pickle_by_value(sys.modules[__name__])


@pytest.fixture(scope="module")
def client():
    with LocalCluster(
        n_workers=2, processes=True, threads_per_worker=1, host="127.0.0.1", dashboard_address=None
    ) as cluster, Client(cluster) as client:
        yield client


def chunked(array, rows, cols):
    """A dask array with chunks of the given rows and columns (whole channels)."""
    return da.from_array(array, chunks=(rows, cols) + array.shape[2:])


def uneven(array):
    """Chunks of uneven sizes along both axes: rows split, columns cut unevenly."""
    h, w = array.shape[:2]
    rows = (h // 3, h - h // 3 - 17, 17)
    cols = (w // 5, 1, w - w // 5 - 40, 39)
    return da.from_array(array, chunks=(rows, cols) + tuple((n,) for n in array.shape[2:]))


# (id, band width, how the image and guide are chunked): one band, narrow
# bands over chunks split along rows, and uneven chunks cut across bands.
LAYOUTS = [
    ("one band", None, lambda a: a),
    ("bands of 37 columns, chunks split along rows", 37, lambda a: chunked(a, 64, 100)),
    ("bands of 150 columns, uneven chunks", 150, uneven),
]


def dask_call(reference, case, layout, **options):
    _, band_width, cut = layout
    mask = reference.mask(case)
    return vd.guided_median_filter(
        cut(reference.pictures[case.input]),
        cut(reference.rgb_guide(case.guide)),
        case.sigma,
        case.kind,
        None if mask is None else cut(mask),
        case.radius,
        band_width=band_width,
        **options,
    )


@pytest.mark.parametrize("layout", LAYOUTS, ids=lambda layout: layout[0])
@pytest.mark.parametrize("case", CASES[:3], ids=lambda c: c.name)
def test_demonstration_calls_equal_the_library(client, reference, case, layout):
    out = dask_call(reference, case, layout)
    assert isinstance(out, da.Array)
    given = layout[2](reference.pictures[case.input])
    assert out.chunks == (given.chunks if isinstance(given, da.Array) else tuple((n,) for n in given.shape))
    assert_identical(out.compute(), reference.results[case.name])


@pytest.mark.parametrize("case", [c for c in CASES if c.guide == "colour"][:2], ids=lambda c: c.name)
def test_a_guide_in_opencvs_order_equals_the_library(client, reference, case):
    """The blue-green-red bytes of OpenCV's reader, named as such."""
    out = vd.guided_median_filter(
        chunked(reference.pictures[case.input], 64, 100),
        chunked(reference.pictures[case.guide], 100, 64),
        case.sigma,
        case.kind,
        reference.mask(case),
        case.radius,
        band_width=90,
        guide_order="bgr",
    )
    assert_identical(out.compute(), reference.results[case.name])
    prepared = vd.prepare_guide(reference.pictures[case.guide], case.sigma, case.kind, guide_order="bgr")
    out = vd.guided_median_filter(reference.pictures[case.input], prepared, mask=reference.mask(case), radius=case.radius)
    assert_identical(out.compute(), reference.results[case.name])


@pytest.mark.parametrize("case", CASES[3:], ids=lambda c: c.name)
def test_masks_kinds_and_radii_equal_the_library(client, reference, case):
    layout = LAYOUTS[CASES.index(case) % len(LAYOUTS)]
    assert_identical(dask_call(reference, case, layout).compute(), reference.results[case.name])


def in_memory(image, guide, **kwargs):
    return velmane.guided_median_filter(image, guide, threads=1, **kwargs)


def banded_floats():
    """Float channels whose column bands hold different values: each band
    its own range, more than 256 distinct values in all (so the grouping
    spans bands), and zeros of both signs in several bands."""
    rng = np.random.default_rng(7)
    h, w = 90, 160
    columns = np.arange(w, dtype=np.float32)
    image = (columns * np.float32(0.73))[None, :, None] + rng.integers(0, 9, size=(h, w, 2)).astype(np.float32)
    image[rng.random((h, w)) < 0.3, 0] = 0.0
    image[rng.random((h, w)) < 0.3, 0] = -0.0
    return image


def test_float_input_whose_bands_hold_different_values(client):
    image = banded_floats()
    guide = random_image(8, image.shape[:2], np.uint8)
    _, _, _, zero_rank = velmane.channel_levels(*velmane.distinct_values(np.ascontiguousarray(image[:, :, 0])))
    assert zero_rank >= 0, "the zeros' signs must be settled by their order"
    expected = in_memory(image, guide, kind="iv1", sigma=4.0, radius=6)
    for band_width in (9, 50):
        out = vd.guided_median_filter(chunked(image, 40, 33), guide, 4.0, "iv1", radius=6, band_width=band_width)
        assert_identical(out.compute(), expected)


def test_uint16_input_equals_the_library(client):
    image = (random_image(9, (70, 80), np.uint8).astype(np.uint16) * 97) + np.arange(80, dtype=np.uint16)
    guide = random_image(10, (70, 80, 3), np.uint8)
    out = vd.guided_median_filter(chunked(image, 30, 30), guide, band_width=25, threads=2)
    assert_identical(out.compute(), in_memory(image, guide))


def test_colour_guide_whose_chunks_occupy_different_cells(client):
    rng = np.random.default_rng(11)
    h, w = 80, 120
    guide = np.zeros((h, w, 3), np.uint8)
    # Reds on the left, greens in the middle, blues on the right: every
    # chunk has cells of its own, and no one chunk has all of them.
    for third, channel in enumerate((2, 1, 0)):
        part = guide[:, third * 40 : (third + 1) * 40]
        part[..., channel] = rng.integers(128, 256, size=(h, 40))
        part[..., (channel + 1) % 3] = rng.integers(0, 64, size=(h, 40))
    image = random_image(12, (h, w), np.uint8)
    cells = [velmane.occupied_cells(np.ascontiguousarray(guide[:, c : c + 40])) for c in (0, 40, 80)]
    assert all((a & b).sum() == 0 for a, b in [(cells[0], cells[1]), (cells[1], cells[2])])
    for kind in ("exp", "jac"):
        out = vd.guided_median_filter(image, chunked(guide, 50, 40), kind=kind, band_width=30)
        assert_identical(out.compute(), in_memory(image, guide, kind=kind))


def test_prepared_guide_serves_many_maps_with_one_clustering(client):
    guide = random_image(13, (60, 70, 3), np.uint8)
    maps = [random_image(14 + k, (60, 70), np.uint8) for k in range(3)]
    prepared = vd.prepare_guide(chunked(guide, 25, 25), sigma=12.0, kind="iv2")
    outs = [vd.guided_median_filter(chunked(m, 60, 30), prepared, band_width=20) for m in maps]
    graph = dict(da.stack(outs).__dask_graph__())
    assert sum(1 for key in graph if "guide_palette" in str(key)) == 1, "one clustering for all maps"
    for out, m in zip(dask.compute(*outs), maps):
        assert_identical(out, in_memory(m, guide, sigma=12.0, kind="iv2"))
    persisted = prepared.persist()
    assert_identical(
        vd.guided_median_filter(maps[0], persisted).compute(), in_memory(maps[0], guide, sigma=12.0, kind="iv2")
    )


@pytest.mark.filterwarnings("ignore:Running on a single-machine scheduler")
def test_threaded_scheduler_gives_the_same_result(reference):
    case = CASES[1]
    out = dask_call(reference, case, LAYOUTS[1]).compute(scheduler="threads")
    assert_identical(out, reference.results[case.name])


def test_zarr_road_of_the_benchmark(client, tmp_path):
    """The benchmark's road at a small size: gray guide and map in zarr,
    filtered on the cluster, the result written to zarr."""
    guide = random_image(20, (300, 260), np.uint8)
    image = random_image(21, (300, 260), np.uint8)
    da.from_array(guide, chunks=(128, 128)).to_zarr(str(tmp_path / "guide.zarr"))
    da.from_array(image, chunks=(128, 128)).to_zarr(str(tmp_path / "map.zarr"))
    out = vd.guided_median_filter(
        da.from_zarr(str(tmp_path / "map.zarr")), da.from_zarr(str(tmp_path / "guide.zarr")), band_width=64
    )
    out.to_zarr(str(tmp_path / "out.zarr"))
    assert_identical(zarr.open(str(tmp_path / "out.zarr"), mode="r")[:], in_memory(image, guide))


def zarr_picture(tmp_path, name, array, chunks):
    da.from_array(array, chunks=chunks).to_zarr(str(tmp_path / f"{name}.zarr"))
    return da.from_zarr(str(tmp_path / f"{name}.zarr"))


@pytest.fixture(params=["threads", "cluster"])
def scheduler(request):
    """The threaded scheduler, or the module's LocalCluster."""
    if request.param == "cluster":
        request.getfixturevalue("client")
        yield
    else:
        with dask.config.set(scheduler="threads"):
            yield


@pytest.mark.filterwarnings("ignore:Running on a single-machine scheduler")
@pytest.mark.parametrize("persist", [False, True], ids=["lazy", "persisted"])
@pytest.mark.parametrize("channels", [1, 3], ids=["gray", "colour"])
def test_readme_patterns_on_zarr_inputs_and_guides(scheduler, tmp_path, channels, persist):
    """One map filtered into zarr, then many maps with one prepared guide,
    every picture read from zarr (whose arrays dask reads through a key of
    their own, which a copy of the guide's graph must carry along)."""
    shape = (60, 80) + ((3,) if channels == 3 else ())
    picture = random_image(50, shape, np.uint8)
    guide = zarr_picture(tmp_path, "guide", picture, (20, 30) + shape[2:])
    maps = [random_image(51, (60, 80), np.uint8), random_image(52, (60, 80, 2), np.float32)]
    images = [zarr_picture(tmp_path, f"map{k}", m, (25, 35) + m.shape[2:]) for k, m in enumerate(maps)]

    vd.guided_median_filter(images[0], guide, sigma=25.5, kind="exp", radius=10).to_zarr(str(tmp_path / "clean.zarr"))
    assert_identical(zarr.open(str(tmp_path / "clean.zarr"), mode="r")[:], in_memory(maps[0], picture))

    prepared = vd.prepare_guide(guide, sigma=12.0, kind="iv1")
    if persist:
        prepared = prepared.persist()
    outs = dask.compute(*[vd.guided_median_filter(m, prepared, band_width=30) for m in images])
    for out, m in zip(outs, maps):
        assert_identical(out, in_memory(m, picture, sigma=12.0, kind="iv1"))


# ---- Errors.

H, W = 20, 30
IMAGE = random_image(30, (H, W, 3), np.uint8)
GUIDE = random_image(31, (H, W, 3), np.uint8)
MASK = random_image(32, (H, W), np.uint8) > 100

# (id, arguments): each is rejected by the in-memory call, and the dask call
# must reject it when the graph is built, with the same type and message.
BAD_CALLS = [
    ("image float64", dict(image=IMAGE.astype(np.float64))),
    ("image 4-D", dict(image=IMAGE[..., None])),
    ("guide int16", dict(guide=GUIDE.astype(np.int16))),
    ("guide 2 channels", dict(guide=GUIDE[..., :2])),
    ("guide of another size", dict(guide=GUIDE[:, :-1])),
    ("mask of another size", dict(mask=MASK[:-2])),
    ("mask float32", dict(mask=MASK.astype(np.float32))),
    ("mask 3-D", dict(mask=MASK[..., None])),
    ("unknown kind", dict(kind="gauss")),
    ("sigma 0", dict(sigma=0.0)),
    ("sigma NaN", dict(sigma=float("nan"))),
    ("radius -1", dict(radius=-1)),
    ("misspelt keyword", dict(radus=3)),
    ("guide order misspelt", dict(guide_order="brg")),
    ("image channels first", dict(image=np.moveaxis(IMAGE, -1, 0))),
    ("guide channels first", dict(guide=np.moveaxis(GUIDE, -1, 0))),
]


def call_with(api, changes, wrap):
    arguments = dict(image=IMAGE, guide=GUIDE, sigma=25.5, kind="exp", mask=None, radius=10)
    arguments.update(changes)
    if wrap:
        arguments = {k: da.from_array(v, chunks=7) if isinstance(v, np.ndarray) else v for k, v in arguments.items()}
    return api(**arguments)


@pytest.mark.parametrize("changes", [c[1] for c in BAD_CALLS], ids=[c[0] for c in BAD_CALLS])
def test_bad_arguments_are_rejected_when_the_graph_is_built(changes):
    with pytest.raises((TypeError, ValueError)) as expected:
        call_with(velmane.guided_median_filter, changes, wrap=False)
    with pytest.raises(expected.type) as actual:
        call_with(vd.guided_median_filter, changes, wrap=True)
    assert str(actual.value) == str(expected.value)


BAD_GUIDES = ["guide int16", "guide 2 channels", "unknown kind", "sigma 0", "sigma NaN"]


@pytest.mark.parametrize("changes", [c[1] for c in BAD_CALLS if c[0] in BAD_GUIDES], ids=BAD_GUIDES)
def test_bad_guides_are_rejected_when_prepared(changes):
    arguments = dict(guide=GUIDE, sigma=25.5, kind="exp")
    arguments.update({k: v for k, v in changes.items() if k in arguments})
    with pytest.raises((TypeError, ValueError)) as expected:
        velmane.prepare_guide(**arguments)
    arguments["guide"] = da.from_array(arguments["guide"], chunks=7)
    with pytest.raises(expected.type) as actual:
        vd.prepare_guide(**arguments)
    assert str(actual.value) == str(expected.value)


def test_a_prepared_guide_takes_no_sigma_or_kind():
    prepared = vd.prepare_guide(GUIDE)
    with pytest.raises(TypeError):
        vd.guided_median_filter(IMAGE, prepared, 3.0)


def test_a_palette_travels_by_pickle_and_a_tampered_one_is_refused():
    palette = velmane.guide_palette(velmane.occupied_cells(GUIDE), 25.5, "exp")
    travelled = pickle.loads(pickle.dumps(palette))
    out = velmane.guided_median_filter(IMAGE, velmane.index_guide(GUIDE, travelled), threads=1)
    assert_identical(out, in_memory(IMAGE, GUIDE))
    channels, labels, weights, sigma, kind = palette.__getstate__()
    labels[labels.argmax()] = palette.clusters  # one label beyond the table
    tampered = velmane.GuidePalette.__new__(velmane.GuidePalette)
    tampered.__setstate__((channels, labels, weights, sigma, kind))
    with pytest.raises(ValueError, match="guide palette is not valid"):
        velmane.index_guide(GUIDE, tampered)


def nan_message():
    with pytest.raises(ValueError) as error:
        velmane.guided_median_filter(np.full((2, 2), np.nan, np.float32), np.zeros((2, 2), np.uint8))
    return str(error.value)


@pytest.mark.parametrize("with_mask", [False, True], ids=["no mask", "mask"])
@pytest.mark.parametrize("precision", ["levels", "values"])
def test_nan_in_one_chunk_fails_the_computation_and_writes_nothing(client, tmp_path, precision, with_mask):
    image = banded_floats()
    image[70, 130, 1] = np.nan
    mask = random_image(34, image.shape[:2], np.uint8) > 60 if with_mask else None
    out = vd.guided_median_filter(
        chunked(image, 45, 40), random_image(33, image.shape[:2], np.uint8), mask=mask, band_width=20,
        precision=precision,
    )
    with pytest.raises(ValueError) as error:
        out.to_zarr(str(tmp_path / "out.zarr"))
    assert str(error.value) == nan_message()
    written = zarr.open(str(tmp_path / "out.zarr"), mode="r").nchunks_initialized
    assert written == 0, "no chunk may be written before the whole image is known to be finite"


# ---- A worker lost in the middle (runs last: the cluster needs time to replace it).


def slow_copy(block):
    time.sleep(0.2)
    return block


def test_a_worker_killed_mid_computation_gives_the_same_result(client):
    # Float input and a colour guide, so that every global stage takes part;
    # a slow reader keeps the computation going long enough to be cut.
    picture = banded_floats()
    guide = random_image(40, picture.shape[:2] + (3,), np.uint8)
    image = chunked(picture, 45, 40).map_blocks(slow_copy, dtype=np.float32)
    out = vd.guided_median_filter(image, guide, band_width=30)
    pids = client.run(os.getpid)
    future = client.compute(out)
    deadline = time.monotonic() + 60
    victim = None
    while victim is None and time.monotonic() < deadline:
        busy = [address for address, keys in client.processing().items() if keys]
        victim = busy[0] if busy else None
        time.sleep(0.05)
    assert victim is not None, "no task started within a minute"
    assert not future.done()
    os.kill(pids[victim], signal.SIGKILL)
    assert_identical(future.result(timeout=300), in_memory(picture, guide))
    client.wait_for_workers(2, timeout=60)
    assert pids[victim] not in client.run(os.getpid).values(), "the killed worker was replaced"


@pytest.mark.parametrize("dtype", [np.float32, np.uint16])
def test_precision_values_equals_the_library(client, dtype):
    # The lowest value lies in the left band only, and the mask leaves
    # windows without counting pixels in the right one: they must get the
    # whole picture's lowest value, not their band's.
    rng = np.random.default_rng(18)
    image = (3000.0 + 7.5 * np.arange(60)[None, :, None] + rng.normal(0.0, 30.0, (40, 60, 2))).astype(dtype)
    image[5, 3] = 10
    guide = random_image(11, (40, 60, 3), np.uint8)
    mask = rng.random((40, 60)) < 0.8
    mask[:, 40:50] = False
    expected = velmane.guided_median_filter(image, guide, mask=mask, radius=3, precision="values")
    assert (expected[:, 44:47] == image.min(axis=(0, 1))).all(), "the mask must empty some windows"
    out = vd.guided_median_filter(
        chunked(image, 20, 17), guide, mask=da.from_array(mask, chunks=13), radius=3, band_width=16, precision="values"
    )
    assert_identical(out.compute(), expected)


def highlight_scene(dtype, channels):
    """A black guide with a white 5 x 5 highlight, a map of one value (200
    for uint8, 1000 otherwise) with a low strip (20 or 200) at x < 5, and a
    mask that leaves the highlight out: every counting pixel of a
    highlight's window holds the high value, and, with these sigmas, weighs
    0 for the white centre."""
    high, low = (200, 20) if dtype == np.uint8 else (1000, 200)
    image = np.full((40, 60), high, dtype)
    image[:, :5] = low
    guide = np.zeros((40, 60) + ((3,) if channels == 3 else ()), np.uint8)
    guide[15:20, 30:35] = 255
    mask = np.ones((40, 60), bool)
    mask[15:20, 30:35] = False
    return image, guide, mask, high


@pytest.mark.parametrize("kind", velmane.KINDS)
@pytest.mark.parametrize("channels", [1, 3], ids=["gray", "colour"])
@pytest.mark.parametrize("dtype", [np.uint8, np.uint16, np.float32])
def test_a_window_whose_counted_pixels_all_weigh_0_writes_a_value_they_hold(dtype, channels, kind):
    image, guide, mask, high = highlight_scene(dtype, channels)
    sigma = 3.0 if channels == 1 else 25.5
    expected = in_memory(image, guide, sigma=sigma, kind=kind, mask=mask)
    assert (expected[15:20, 30:35] == high).all()
    for precision in ("levels", "values"):
        out = vd.guided_median_filter(
            chunked(image, 17, 23), chunked(guide, 40, 16), sigma, kind, chunked(mask, 13, 60), band_width=20,
            precision=precision,
        )
        assert_identical(out.compute(scheduler="threads"), in_memory(image, guide, sigma=sigma, kind=kind, mask=mask, precision=precision))
