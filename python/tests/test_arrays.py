"""Shapes, dtypes, memory layouts and ownership of the arrays going in and out."""

import inspect
import pathlib
import pydoc
import re

import numpy as np
import pytest

import velmane
import velmane.dask as vd
from conftest import assert_identical, random_image

H, W = 23, 31


# (image shape, image dtype, guide shape): the result keeps the image's shape
# and dtype whatever the guide.
SHAPE_CASES = [
    ((H, W), np.uint8, (H, W)),
    ((H, W), np.float32, (H, W, 3)),
    ((H, W, 1), np.uint8, (H, W)),
    ((H, W, 1), np.float32, (H, W, 1)),
    ((H, W, 2), np.uint8, (H, W, 3)),
    ((H, W, 3), np.float32, (H, W)),
    ((H, W, 5), np.uint8, (H, W, 3)),
    ((1, W, 3), np.uint8, (1, W)),
    ((H, 1), np.float32, (H, 1, 3)),
    ((H, W), np.uint16, (H, W, 3)),
    ((H, W, 3), np.uint16, (H, W)),
]


@pytest.mark.parametrize("image_shape,dtype,guide_shape", SHAPE_CASES)
def test_result_has_the_shape_and_dtype_of_the_image(image_shape, dtype, guide_shape):
    image = random_image(1, image_shape, dtype)
    guide = random_image(2, guide_shape, np.uint8)
    for out in (
        velmane.guided_median_filter(image, guide, radius=3),
        velmane.guided_median_filter(image, velmane.prepare_guide(guide), radius=3),
    ):
        assert out.shape == image.shape
        assert out.dtype == image.dtype
        assert out.flags.c_contiguous and out.flags.writeable


@pytest.mark.parametrize("dtype", [np.uint8, np.float32])
def test_each_channel_is_filtered_on_its_own(dtype):
    # The channel axis reaches the library as interleaved channels: filtering
    # the stack equals stacking the filtered planes.
    image = random_image(3, (H, W, 4), dtype)
    for guide in (random_image(4, (H, W), np.uint8), random_image(5, (H, W, 3), np.uint8)):
        whole = velmane.guided_median_filter(image, guide, radius=4)
        planes = [velmane.guided_median_filter(np.ascontiguousarray(image[..., c]), guide, radius=4) for c in range(4)]
        assert_identical(whole, np.stack(planes, axis=-1))


@pytest.mark.parametrize("dtype", [np.uint8, np.float32])
def test_radius_zero_returns_the_image(dtype):
    # A window of one pixel holds only the centre: rows, columns and channels
    # must come back where they were. Float channels of at most 256 distinct
    # values are quantized without loss.
    image = random_image(6, (H, W, 3), np.uint8)
    if dtype == np.float32:
        image = (image.astype(np.float32) - 127.5) / np.float32(7.25)
    out = velmane.guided_median_filter(image, random_image(7, (H, W, 3), np.uint8), radius=0)
    assert_identical(out, image)


# uint16 images: (image shape, guide shape, mask, radius).
UINT16_CASES = [
    ((H, W), (H, W, 3), False, 4),
    ((H, W, 3), (H, W), True, 6),
    ((H, W, 2), (H, W, 3), True, 0),
]


@pytest.mark.parametrize("image_shape,guide_shape,masked,radius", UINT16_CASES)
def test_uint16_images_are_filtered_as_their_float_values(image_shape, guide_shape, masked, radius):
    # The float32 call on the same values is the oracle, bit for bit; the
    # extremes 0 and 65535 must come back unchanged where they win.
    image = random_image(30, image_shape, np.uint16)
    image[:3] = 65535
    image[-3:] = 0
    guide = random_image(31, guide_shape, np.uint8)
    mask = random_image(32, (H, W), np.uint8) > 90 if masked else None
    expected = velmane.guided_median_filter(image.astype(np.float32), guide, mask=mask, radius=radius)
    assert np.array_equal(expected, expected.astype(np.uint16))
    for out in (
        velmane.guided_median_filter(image, guide, mask=mask, radius=radius),
        velmane.guided_median_filter(image, velmane.prepare_guide(guide), mask=mask, radius=radius, threads=3),
    ):
        assert_identical(out, expected.astype(np.uint16))
        assert np.isin(out, image).all()


def test_one_channel_guide_with_and_without_channel_axis_agree():
    image = random_image(8, (H, W, 3), np.uint8)
    guide = random_image(9, (H, W), np.uint8)
    assert_identical(
        velmane.guided_median_filter(image, guide[..., np.newaxis], radius=5),
        velmane.guided_median_filter(image, guide, radius=5),
    )


def strided_forms(array):
    """Non-contiguous arrays with the same values as array."""
    yield np.asfortranarray(array)
    yield array[::-1].copy()[::-1]
    yield np.ascontiguousarray(np.swapaxes(array, 0, 1)).swapaxes(0, 1)
    padded = np.zeros((array.shape[0] + 4, 2 * array.shape[1]) + array.shape[2:], array.dtype)
    padded[2:-2, ::2] = array
    yield padded[2:-2, ::2]
    if array.ndim == 3:
        yield array[..., ::-1].copy()[..., ::-1]


@pytest.mark.parametrize("dtype", [np.uint8, np.uint16, np.float32])
def test_non_contiguous_inputs_give_the_contiguous_result(dtype):
    image = random_image(10, (H, W, 3), dtype)
    guide = random_image(11, (H, W, 3), np.uint8)
    mask = random_image(12, (H, W), np.uint8) > 60
    expected = velmane.guided_median_filter(image, guide, mask=mask, radius=4)
    for form in strided_forms(image):
        assert not form.flags.c_contiguous
        assert_identical(velmane.guided_median_filter(form, guide, mask=mask, radius=4), expected)
    for form in strided_forms(guide):
        assert_identical(velmane.guided_median_filter(image, form, mask=mask, radius=4), expected)
        prepared = velmane.prepare_guide(form)
        assert_identical(velmane.guided_median_filter(image, prepared, mask=mask, radius=4), expected)
    for form in strided_forms(mask):
        assert_identical(velmane.guided_median_filter(image, guide, mask=form, radius=4), expected)


def test_read_only_inputs_are_accepted_and_left_unchanged():
    arrays = {
        "image": random_image(13, (H, W, 3), np.float32),
        "guide": random_image(14, (H, W, 3), np.uint8),
        "mask": random_image(15, (H, W), np.uint8) > 100,
    }
    copies = {name: array.copy() for name, array in arrays.items()}
    expected = velmane.guided_median_filter(copies["image"], copies["guide"], mask=copies["mask"], radius=3)
    for array in arrays.values():
        array.setflags(write=False)
    out = velmane.guided_median_filter(arrays["image"], arrays["guide"], mask=arrays["mask"], radius=3)
    prepared = velmane.prepare_guide(arrays["guide"])
    out_prepared = velmane.guided_median_filter(arrays["image"], prepared, mask=arrays["mask"], radius=3)
    assert_identical(out, expected)
    assert_identical(out_prepared, expected)
    for name, array in arrays.items():
        assert_identical(array, copies[name])


def test_image_used_as_its_own_guide_is_left_unchanged():
    image = random_image(16, (H, W, 3), np.uint8)
    before = image.copy()
    out = velmane.guided_median_filter(image, image, radius=3)
    assert_identical(image, before)
    assert not np.shares_memory(out, image)


def test_every_call_returns_a_new_array():
    image = random_image(17, (H, W), np.uint8)
    guide = random_image(18, (H, W), np.uint8)
    first = velmane.guided_median_filter(image, guide, radius=2)
    second = velmane.guided_median_filter(image, guide, radius=2)
    assert not np.shares_memory(first, second)
    first[...] = 0
    assert_identical(second, velmane.guided_median_filter(image, guide, radius=2))
    del second  # the result owns its pixels beyond the call
    assert first.sum() == 0


def test_mask_bytes_count_as_non_zero():
    image = random_image(19, (H, W), np.uint8)
    guide = random_image(20, (H, W), np.uint8)
    mask = random_image(21, (H, W), np.uint8) > 128
    expected = velmane.guided_median_filter(image, guide, mask=mask, radius=3)
    for form in (mask.astype(np.uint8), mask.astype(np.uint8) * np.uint8(255), mask * np.uint8(7)):
        assert_identical(velmane.guided_median_filter(image, guide, mask=form, radius=3), expected)
    everywhere = velmane.guided_median_filter(image, guide, mask=np.ones((H, W), bool), radius=3)
    assert_identical(everywhere, velmane.guided_median_filter(image, guide, mask=None, radius=3))


def test_array_subclasses_are_accepted():
    class Tagged(np.ndarray):
        pass

    image = random_image(22, (H, W), np.uint8)
    guide = random_image(23, (H, W), np.uint8)
    out = velmane.guided_median_filter(image.view(Tagged), guide.view(Tagged), radius=2)
    assert type(out) is np.ndarray
    assert_identical(out, velmane.guided_median_filter(image, guide, radius=2))


def test_prepared_guide_describes_what_it_was_made_from():
    gray = velmane.prepare_guide(random_image(24, (H, W), np.uint8), sigma=3.0, kind="iv1")
    # A gray guide is not clustered: its 256 gray levels are its guide indices.
    assert (gray.shape, gray.channels, gray.clusters, gray.sigma, gray.kind) == ((H, W), 1, None, 3.0, "iv1")
    assert repr(gray) == f"PreparedGuide(shape=({H}, {W}), channels=1, clusters=None, sigma=3, kind='iv1')"
    assert velmane.guide_palette(None).clusters is None
    # Four colours occupy four cells of the colour grid: four clusters.
    colours = np.array([[0, 0, 0], [255, 0, 0], [0, 255, 0], [0, 0, 255]], np.uint8)
    colour = velmane.prepare_guide(colours[random_image(25, (H, W), np.uint8) % 4], kind="cos")
    assert (colour.shape, colour.channels, colour.clusters, colour.kind) == ((H, W), 3, 4, "cos")
    assert repr(colour) == f"PreparedGuide(shape=({H}, {W}), channels=3, clusters=4, sigma=25.5, kind='cos')"
    with pytest.raises(AttributeError):
        colour.clusters = 3


def test_module_lists_the_weight_kinds():
    assert velmane.KINDS == ("exp", "iv1", "iv2", "cos", "jac", "off")
    image = random_image(26, (H, W), np.uint8)
    guide = random_image(27, (H, W, 3), np.uint8)
    for kind in velmane.KINDS:
        assert velmane.guided_median_filter(image, guide, kind=kind, radius=2).shape == (H, W)
    # Any other name is refused (test_errors.py), unlike the C++ entry's "exp".


# (function, its signature as inspect and help() show it).
SIGNATURES = [
    (
        velmane.guided_median_filter,
        "(image, guide, sigma=None, kind=None, mask=None, radius=10, threads=0, precision='levels', *, guide_order='rgb')",
    ),
    (velmane.prepare_guide, "(guide, sigma=25.5, kind='exp', *, guide_order='rgb')"),
    (velmane.occupied_cells, "(guide, *, guide_order='rgb')"),
    (velmane.guide_palette, "(cells, sigma=25.5, kind='exp')"),
    (velmane.index_guide, "(guide, palette, *, guide_order='rgb')"),
    (velmane.channel_levels, "(values, counts, negative_zeros=0)"),
    (vd.guided_median_filter,
     "(image, guide, sigma=None, kind=None, mask=None, radius=10, *, band_width=None, threads=1, precision='levels', guide_order='rgb')"),
    (vd.prepare_guide, "(guide, sigma=25.5, kind='exp', *, guide_order='rgb')"),
]


@pytest.mark.parametrize("function,signature", SIGNATURES, ids=lambda f: getattr(f, "__module__", "") + "." + getattr(f, "__name__", ""))
def test_signatures_read_as_python_functions(function, signature):
    assert str(inspect.signature(function)) == signature
    shown = pydoc.render_doc(function, renderer=pydoc.plaintext)
    assert f"{function.__name__}{signature}" in shown
    assert "object at 0x" not in shown


def test_every_function_has_docs():
    for item in (velmane, velmane.guided_median_filter, velmane.prepare_guide, velmane.PreparedGuide):
        assert item.__doc__ and len(item.__doc__) > 80
    for name in velmane.__all__:
        assert getattr(velmane, name).__doc__, name
    for name in ("shape", "channels", "clusters", "sigma", "kind"):
        assert getattr(velmane.PreparedGuide, name).__doc__
    # Sigma's units and its default, and a meaning for every kind name.
    doc = velmane.guided_median_filter.__doc__
    assert "in gray levels" in doc and "sigma / 4" in doc
    assert velmane.DEFAULT_SIGMA == 25.5 and "None (the default)\n    means 25.5," in doc
    for kind in velmane.KINDS:
        assert f'- "{kind}": ' in doc


def test_stubs_declare_every_public_name():
    import ast
    import pathlib

    import velmane._velmane as compiled

    stub = pathlib.Path(compiled.__file__).with_name("_velmane.pyi")
    tree = ast.parse(stub.read_text())
    declared = set()
    for node in tree.body:
        if isinstance(node, (ast.FunctionDef, ast.ClassDef)):
            declared.add(node.name)
        elif isinstance(node, ast.AnnAssign):
            declared.add(node.target.id)
    public = {name for name in dir(compiled) if not name.startswith("_")} | {"__version__"}
    assert public <= declared
    assert set(velmane.__all__) == public
    members = {n.name for c in tree.body if isinstance(c, ast.ClassDef) for n in c.body if isinstance(n, ast.FunctionDef)}
    assert members == {"shape", "channels", "clusters", "sigma", "kind"}


def test_version_is_the_headers():
    header = (pathlib.Path(__file__).resolve().parents[2] / "include" / "Velmane").read_text()
    parts = [re.search(rf"^#define VELMANE_VERSION_{p} (\d+)$", header, re.M).group(1)
             for p in ("MAJOR", "MINOR", "PATCH")]
    assert velmane.__version__ == ".".join(parts)
