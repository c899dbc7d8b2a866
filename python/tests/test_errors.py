"""Rejected arguments: the exception type and its exact message."""

import numpy as np
import pytest

import velmane
from conftest import random_image

H, W = 12, 17
IMAGE = random_image(1, (H, W, 3), np.uint8)
GRAY = random_image(2, (H, W), np.uint8)
UNIT = random_image(3, (H, W, 3), np.float32)

filt = velmane.guided_median_filter


def prepared():
    return velmane.prepare_guide(GRAY)


KIND_LIST = "'exp', 'iv1', 'iv2', 'cos', 'jac', 'off'"


def palette_state_with(position, value):
    """A palette made again from its state, with one part of the wrong type."""
    state = list(velmane.guide_palette(velmane.occupied_cells(IMAGE)).__getstate__())
    state[position] = value
    palette = velmane.GuidePalette.__new__(velmane.GuidePalette)
    palette.__setstate__(tuple(state))
    return palette


def image_dtype_message(got):
    return f"image must have dtype uint8, uint16 or float32, got {got}"


# (id, call, message): dtypes not accepted, and objects that are no arrays.
TYPE_ERRORS = [
    ("image float64", lambda: filt(UNIT.astype(np.float64), IMAGE), image_dtype_message("float64")),
    ("image float16", lambda: filt(UNIT.astype(np.float16), IMAGE), image_dtype_message("float16")),
    ("image byte-swapped float32", lambda: filt(UNIT.astype(">f4"), IMAGE), image_dtype_message(">f4")),
    ("image int8", lambda: filt(IMAGE.astype(np.int8), IMAGE), image_dtype_message("int8")),
    ("image uint32", lambda: filt(IMAGE.astype(np.uint32), IMAGE), image_dtype_message("uint32")),
    ("image byte-swapped uint16", lambda: filt(IMAGE.astype(">u2"), IMAGE), image_dtype_message(">u2")),
    ("image int16", lambda: filt(IMAGE.astype(np.int16), IMAGE), image_dtype_message("int16")),
    ("image int32", lambda: filt(IMAGE.astype(np.int32), IMAGE), image_dtype_message("int32")),
    ("image int64", lambda: filt(IMAGE.astype(np.int64), IMAGE), image_dtype_message("int64")),
    ("image bool", lambda: filt(IMAGE > 5, IMAGE), image_dtype_message("bool")),
    ("image complex64", lambda: filt(UNIT.astype(np.complex64), IMAGE), image_dtype_message("complex64")),
    ("image object", lambda: filt(IMAGE.astype(object), IMAGE), image_dtype_message("object")),
    ("image float64 with prepared guide", lambda: filt(UNIT.astype(np.float64), prepared()), image_dtype_message("float64")),
    ("guide float32", lambda: filt(IMAGE, IMAGE.astype(np.float32)), "guide must have dtype uint8, got float32"),
    ("guide int8", lambda: filt(IMAGE, IMAGE.astype(np.int8)), "guide must have dtype uint8, got int8"),
    ("guide uint16", lambda: filt(IMAGE, IMAGE.astype(np.uint16)), "guide must have dtype uint8, got uint16"),
    ("guide bool", lambda: filt(IMAGE, GRAY > 5), "guide must have dtype uint8, got bool"),
    ("prepare float64", lambda: velmane.prepare_guide(GRAY.astype(np.float64)), "guide must have dtype uint8, got float64"),
    ("mask float32", lambda: filt(IMAGE, IMAGE, mask=GRAY.astype(np.float32)), "mask must have dtype bool or uint8, got float32"),
    ("mask int8", lambda: filt(IMAGE, IMAGE, mask=GRAY.astype(np.int8)), "mask must have dtype bool or uint8, got int8"),
    ("mask int64", lambda: filt(IMAGE, prepared(), mask=GRAY.astype(np.int64)), "mask must have dtype bool or uint8, got int64"),
    ("image list", lambda: filt(GRAY.tolist(), GRAY), "image must be a numpy.ndarray of dtype uint8, uint16 or float32, got list"),
    ("image None", lambda: filt(None, GRAY), "image must be a numpy.ndarray of dtype uint8, uint16 or float32, got NoneType"),
    ("guide list", lambda: filt(GRAY, GRAY.tolist()), "guide must be a numpy.ndarray of dtype uint8, got list"),
    ("prepare list", lambda: velmane.prepare_guide(GRAY.tolist()), "guide must be a numpy.ndarray of dtype uint8, got list"),
    ("mask list", lambda: filt(GRAY, GRAY, mask=GRAY.tolist()), "mask must be a numpy.ndarray of dtype bool or uint8 (or None), got list"),
    ("radius float", lambda: filt(IMAGE, IMAGE, radius=2.5), "radius must be an int, got float"),
    ("radius float with prepared guide", lambda: filt(IMAGE, prepared(), radius=2.5), "radius must be an int, got float"),
    ("radius str", lambda: filt(IMAGE, IMAGE, radius="3"), "radius must be an int, got str"),
    ("threads float", lambda: filt(IMAGE, prepared(), threads=2.0), "threads must be an int, got float"),
    ("threads None", lambda: filt(IMAGE, IMAGE, threads=None), "threads must be an int, got NoneType"),
    ("sigma None", lambda: velmane.prepare_guide(GRAY, sigma=None), "sigma must be a float, got NoneType"),
    ("sigma str", lambda: velmane.prepare_guide(GRAY, sigma="25.5"), "sigma must be a float, got str"),
    ("kind None", lambda: velmane.prepare_guide(IMAGE, kind=None), f"kind must be a str, one of {KIND_LIST}, got NoneType"),
    ("guide order None", lambda: filt(IMAGE, IMAGE, guide_order=None), "guide_order must be a str, 'rgb' or 'bgr', got NoneType"),
    ("misspelt keyword", lambda: filt(IMAGE, IMAGE, radus=3), "guided_median_filter() got an unexpected keyword argument 'radus'"),
    (
        "misspelt keyword with prepared guide",
        lambda: filt(IMAGE, prepared(), treads=3),
        "guided_median_filter() got an unexpected keyword argument 'treads'",
    ),
    ("prepare misspelt keyword", lambda: velmane.prepare_guide(IMAGE, sigm=3), "prepare_guide() got an unexpected keyword argument 'sigm'"),
    ("palette kind None", lambda: velmane.guide_palette(None, kind=None), f"kind must be a str, one of {KIND_LIST}, got NoneType"),
    ("palette sigma str", lambda: velmane.guide_palette(None, sigma="1"), "sigma must be a float, got str"),
    ("palette state sigma str", lambda: palette_state_with(3, "25.5"), "sigma must be a float, got str"),
    ("palette state sigma None", lambda: palette_state_with(3, None), "sigma must be a float, got NoneType"),
    ("palette state channels str", lambda: palette_state_with(0, "3"), "channels must be an int, got str"),
    ("palette state kind int", lambda: palette_state_with(4, 3), f"kind must be a str, one of {KIND_LIST}, got int"),
    ("channel int16", lambda: velmane.distinct_values(GRAY.astype(np.int16)), "channel must have dtype float32 or uint16, got int16"),
    ("levels float32", lambda: velmane.restore_channel(UNIT[:, :, 0], np.ones(3, np.float32)), "levels must have dtype uint8, got float32"),
    ("restored dtype uint8", lambda: velmane.restore_channel(GRAY, np.ones(3, np.float32), np.uint8), "dtype must be float32 or uint16, got uint8"),
    ("restored dtype big-endian", lambda: velmane.restore_channel(GRAY, np.ones(3, np.float32), ">f4"), "dtype must be float32 or uint16, got >f4"),
    ("prepare kind bytes", lambda: velmane.prepare_guide(GRAY, kind=b"exp"), f"kind must be a str, one of {KIND_LIST}, got bytes"),
    (
        "prepared guide with sigma",
        lambda: filt(IMAGE, prepared(), sigma=3.0),
        "a prepared guide holds its sigma and kind: with it, give neither",
    ),
    (
        "prepared guide with kind",
        lambda: filt(IMAGE, prepared(), kind="exp"),
        "a prepared guide holds its sigma and kind: with it, give neither",
    ),
]


def test_prepared_guide_is_made_only_by_prepare_guide():
    with pytest.raises(TypeError, match="No constructor defined"):
        velmane.PreparedGuide()


def sigma_message(got):
    # Python refuses unknown kind names, so the message has no word on them.
    return f'sigma must be a finite number above 0 for the weight kinds "exp", "iv1" and "iv2", got {got}'


def with_value(array, index, value):
    changed = array.copy()
    changed[index] = value
    return changed


# (id, call, message): wrong shapes found by the binding, and every other
# rejection with the library's own message.
VALUE_ERRORS = [
    ("image 1-d", lambda: filt(GRAY[0], GRAY), "image must have shape (H, W) or (H, W, C), got shape (17,)"),
    ("image 0-d", lambda: filt(np.zeros((), np.uint8), GRAY), "image must have shape (H, W) or (H, W, C), got shape ()"),
    ("image 4-d", lambda: filt(IMAGE[..., np.newaxis], IMAGE), "image must have shape (H, W) or (H, W, C), got shape (12, 17, 3, 1)"),
    ("image no channel", lambda: filt(IMAGE[..., :0], IMAGE), "image must have 1 to 512 channels, got shape (12, 17, 0)"),
    ("image 513 channels", lambda: filt(np.zeros((2, 2, 513), np.uint8), np.zeros((2, 2), np.uint8)), "image must have 1 to 512 channels, got shape (2, 2, 513)"),
    (
        "image channels first",
        lambda: filt(np.moveaxis(UNIT, -1, 0), IMAGE),
        "guide has 12 rows x 17 columns but the input has 3 rows x 12 columns: expected the same size "
        "(image of shape (3, 12, 17) looks channels-first: channels go last, (H, W, C), as numpy.moveaxis(image, 0, -1) gives)",
    ),
    (
        "guide channels first",
        lambda: velmane.prepare_guide(np.moveaxis(IMAGE, -1, 0)),
        "guide must have shape (H, W) or (H, W, 3), got shape (3, 12, 17) "
        "(guide of shape (3, 12, 17) looks channels-first: channels go last, (H, W, C), as numpy.moveaxis(guide, 0, -1) gives)",
    ),
    ("guide order misspelt", lambda: filt(IMAGE, IMAGE, guide_order="brg"), "guide_order must be 'rgb' or 'bgr', got 'brg'"),
    ("guide 1-d", lambda: filt(GRAY, GRAY[0]), "guide must have shape (H, W) or (H, W, 3), got shape (17,)"),
    ("guide 4-d", lambda: filt(GRAY, IMAGE[..., np.newaxis]), "guide must have shape (H, W) or (H, W, 3), got shape (12, 17, 3, 1)"),
    ("prepare 1-d", lambda: velmane.prepare_guide(GRAY[0]), "guide must have shape (H, W) or (H, W, 3), got shape (17,)"),
    ("mask 1-d", lambda: filt(GRAY, GRAY, mask=GRAY[0]), "mask must have shape (H, W), got shape (17,)"),
    ("mask 3-d", lambda: filt(GRAY, GRAY, mask=GRAY[..., np.newaxis]), "mask must have shape (H, W), got shape (12, 17, 1)"),
    ("guide 2 channels", lambda: filt(IMAGE, IMAGE[..., :2]), "guide must have shape (H, W) or (H, W, 3), got shape (12, 17, 2)"),
    ("guide 4 channels", lambda: filt(IMAGE, np.dstack([IMAGE, GRAY])), "guide must have shape (H, W) or (H, W, 3), got shape (12, 17, 4)"),
    ("prepare 2 channels", lambda: velmane.prepare_guide(IMAGE[..., :2]), "guide must have shape (H, W) or (H, W, 3), got shape (12, 17, 2)"),
    ("radius beyond int", lambda: filt(IMAGE, IMAGE, radius=2**40), "radius must be at most 2147483647, got 1099511627776"),
    ("radius below int", lambda: filt(IMAGE, prepared(), radius=-(2**40)), "radius must be 0 or more, got -1099511627776"),
    ("threads beyond int", lambda: filt(IMAGE, IMAGE, threads=2**31), "threads must be at most 2147483647, got 2147483648"),
    ("kind misspelt", lambda: filt(IMAGE, IMAGE, kind="gaussian"), f"kind must be one of {KIND_LIST}, got 'gaussian'"),
    ("kind upper case", lambda: filt(IMAGE, GRAY, kind="EXP"), f"kind must be one of {KIND_LIST}, got 'EXP'"),
    ("palette kind misspelt", lambda: velmane.guide_palette(None, kind="gauss"), f"kind must be one of {KIND_LIST}, got 'gauss'"),
    ("prepare kind with blank", lambda: velmane.prepare_guide(GRAY, kind="off "), f"kind must be one of {KIND_LIST}, got 'off '"),
    (
        "guide size",
        lambda: filt(IMAGE, GRAY[:, :-1]),
        "guide has 12 rows x 16 columns but the input has 12 rows x 17 columns: expected the same size",
    ),
    (
        "prepared guide size",
        lambda: filt(IMAGE[:-2], prepared()),
        "guide has 12 rows x 17 columns but the input has 10 rows x 17 columns: expected the same size",
    ),
    (
        "mask size",
        lambda: filt(IMAGE, IMAGE, mask=GRAY.T > 3),
        "mask has 17 rows x 12 columns but the input has 12 rows x 17 columns: expected the same size",
    ),
    ("empty image", lambda: filt(IMAGE[:0], IMAGE[:0]), "input is empty: expected an image with at least one pixel"),
    ("empty prepared guide", lambda: velmane.prepare_guide(GRAY[:, :0]), "guide is empty: expected an image with at least one pixel"),
    ("radius", lambda: filt(IMAGE, IMAGE, radius=-1), "radius must be 0 or more, got -1"),
    ("radius with prepared guide", lambda: filt(IMAGE, prepared(), radius=-3), "radius must be 0 or more, got -3"),
    ("threads", lambda: filt(IMAGE, IMAGE, threads=-2), "threads must be 0 (one per core) or more, got -2"),
    ("sigma zero", lambda: filt(IMAGE, GRAY, sigma=0.0), sigma_message("0")),
    ("sigma negative iv1", lambda: filt(IMAGE, GRAY, sigma=-1.5, kind="iv1"), sigma_message("-1.5")),
    ("sigma nan", lambda: filt(IMAGE, IMAGE, sigma=float("nan")), sigma_message("nan")),
    ("sigma below the range", lambda: filt(IMAGE, GRAY, sigma=1e-20, kind="iv2"),
     'sigma must lie between 1e-10 and 1e+10 for the weight kinds "exp", "iv1" and "iv2", got 1e-20'),
    ("palette sigma zero", lambda: velmane.guide_palette(None, sigma=0.0), sigma_message("0")),
    ("colour palette sigma nan", lambda: velmane.guide_palette(velmane.occupied_cells(IMAGE), sigma=float("nan"), kind="iv1"), sigma_message("nan")),
    ("restored levels past 256 values", lambda: velmane.restore_channel(GRAY, np.ones(257, np.float32)), "level_values must hold 1 to 256 values, got 257"),
    ("sigma beyond float", lambda: velmane.prepare_guide(GRAY, sigma=1e39, kind="iv2"), sigma_message("inf")),
    (
        "image nan",
        lambda: filt(with_value(UNIT, (3, 4, 1), np.nan), IMAGE),
        "input holds NaN or an infinity: expected finite float values",
    ),
    (
        "image infinity with prepared guide",
        lambda: filt(with_value(UNIT, (0, 0, 0), -np.inf), prepared()),
        "input holds NaN or an infinity: expected finite float values",
    ),
]


# (id, exception type, call, message) of both tables.
REJECTIONS = [(c[0], TypeError) + c[1:] for c in TYPE_ERRORS] + [(c[0], ValueError) + c[1:] for c in VALUE_ERRORS]


@pytest.mark.parametrize("error,call,message", [r[1:] for r in REJECTIONS], ids=[r[0] for r in REJECTIONS])
def test_rejected_arguments(error, call, message):
    with pytest.raises(error) as raised:
        call()
    assert type(raised.value) is error and str(raised.value) == message


def test_sigma_is_free_for_kinds_that_do_not_use_it():
    for kind in ("cos", "jac", "off"):
        assert filt(IMAGE, IMAGE, sigma=0.0, kind=kind, radius=2).shape == IMAGE.shape


def test_numpy_scalars_and_ints_are_taken_as_arguments():
    # numpy integers for radius and threads, numpy floats and ints for sigma,
    # as the same call with Python numbers.
    expected = filt(IMAGE, GRAY, sigma=12.0, kind="iv1", radius=3, threads=1)
    for sigma, radius, threads in ((np.float32(12.0), np.int64(3), np.uint8(1)), (12, np.int32(3), 1)):
        assert filt(IMAGE, GRAY, sigma=sigma, kind="iv1", radius=radius, threads=threads).tobytes() == expected.tobytes()
    prepared_iv1 = velmane.prepare_guide(GRAY, sigma=np.float64(12.0), kind="iv1")
    assert filt(IMAGE, prepared_iv1, radius=np.int16(3)).tobytes() == expected.tobytes()


def test_rejected_calls_leave_the_inputs_unchanged():
    image, guide, mask = UNIT.copy(), IMAGE.copy(), GRAY > 9
    image[0, 0, 0] = np.nan
    before = [a.copy() for a in (image, guide, mask)]
    with pytest.raises(ValueError):
        filt(image, guide, mask=mask)
    for array, copy in zip((image, guide, mask), before):
        assert array.tobytes() == copy.tobytes()


def huge_view(dtype):
    """One element viewed as an image of more pixels than the library takes."""
    return np.lib.stride_tricks.as_strided(np.zeros(1, dtype), shape=(33000, 33000), strides=(0, 0))


HUGE_MESSAGE = "image of 33000 rows x 33000 columns is too large: at most 1073741823 pixels are supported"


@pytest.mark.parametrize(
    "call",
    [
        lambda: filt(huge_view(np.uint8), GRAY),
        lambda: filt(huge_view(np.uint16), GRAY),
        lambda: filt(huge_view(np.float32), GRAY),
        lambda: filt(IMAGE, huge_view(np.uint8)),
        lambda: filt(GRAY, GRAY, mask=huge_view(np.uint8)),
        lambda: velmane.prepare_guide(huge_view(np.uint8)),
    ],
    ids=["image uint8", "image uint16", "image float32", "guide", "mask", "prepared guide"],
)
def test_enormous_views_are_refused_before_they_are_copied(call):
    import tracemalloc

    tracemalloc.start()
    try:
        with pytest.raises(ValueError) as raised:
            call()
        _, peak = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    assert str(raised.value) == HUGE_MESSAGE
    assert peak < 50_000_000
