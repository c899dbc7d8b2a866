"""A colour guide read from a file by a numpy reader (red-green-blue) gives
the command-line tool's result for that file, which OpenCV reads in
blue-green-red order: the binding takes colour guides in red-green-blue
order unless told guide_order="bgr"."""

import os
import pathlib
import subprocess

import numpy as np
import pytest

import velmane
from conftest import assert_identical, sample_pictures

PIL = pytest.importorskip("PIL.Image")

# (kind, sigma, radius, precision, input): colour and float maps, both precisions.
TOOL_CASES = [
    ("exp", 25.5, 10, "levels", "picture"),
    ("jac", 25.5, 4, "levels", "picture"),
    ("iv1", 6.0, 6, "values", "depth"),
]


def read_rgb(path):
    """The picture as imageio, PIL or matplotlib give it: (H, W, 3) uint8, RGB."""
    with PIL.open(path) as picture:
        return np.asarray(picture.convert("RGB"))


@pytest.fixture(scope="module")
def tool():
    path = os.environ.get("VELMANE_TOOL")
    if not path:
        pytest.skip("VELMANE_TOOL (the command-line tool) is not set; run through ctest")
    return path


@pytest.mark.parametrize("kind,sigma,radius,precision,input", TOOL_CASES)
@pytest.mark.parametrize("picture", sample_pictures()[:1], ids=lambda p: p.stem)
def test_the_same_file_gives_the_tools_result(tool, tmp_path, picture, kind, sigma, radius, precision, input):
    rgb = read_rgb(picture)
    if input == "picture":
        source, image = picture, rgb
    else:
        # A 16-bit depth-like map from the picture's red channel, in a file of its own.
        image = (rgb[..., 0].astype(np.uint16) * 181 + 7).astype(np.uint16)
        source = tmp_path / "depth.png"
        PIL.fromarray(image).save(source)
    out = tmp_path / "out.png"
    subprocess.run(
        [tool, str(source), "-o", str(out), "--guide", str(picture), "--kind", kind, "--sigma", repr(sigma),
         "--radius", str(radius), "--precision", precision],
        check=True,
    )
    with PIL.open(out) as written:
        expected = np.asarray(written.convert("RGB") if input == "picture" else written)
    result = velmane.guided_median_filter(image, rgb, sigma, kind, radius=radius, precision=precision)
    assert_identical(result, expected.astype(result.dtype))
    # The same bytes taken as OpenCV's order give another clustering.
    other = velmane.guided_median_filter(image, rgb, sigma, kind, radius=radius, precision=precision, guide_order="bgr")
    assert not np.array_equal(other, result)
