"""Shared pieces of the binding's tests: the C++ reference results and helpers.

The C++ results come from the helper program velmane_python_reference (built
next to the module), whose path is in VELMANE_REFERENCE; the sample pictures
are listed in VELMANE_PICTURES (separated by os.pathsep). ctest sets both.
"""

import dataclasses
import os
import pathlib
import subprocess
from typing import Dict, Optional

import numpy as np
import pytest

REPO = pathlib.Path(__file__).resolve().parents[2]


@dataclasses.dataclass(frozen=True)
class Case:
    """One filter call made both in C++ and in Python.

    input is "colour", "float", "gray" or "depth16", guide "colour" or "gray": the
    pictures the helper derives from the sample as the demonstration does.
    mask_above, when set, masks in the pixels whose gray value is above it.
    """

    name: str
    input: str
    guide: str
    sigma: float = 25.5
    kind: str = "exp"
    mask_above: Optional[int] = None
    radius: int = 10

    def line(self) -> str:
        mask = "none" if self.mask_above is None else f"gray>{self.mask_above}"
        return f"{self.name},{self.input},{self.guide},{self.sigma!r},{self.kind},{mask},{self.radius}"


# The demonstration's three calls, then other kinds, masks and radii. The
# sigmas are exact in binary so that C++ and Python read the same float.
CASES = [
    Case("example1", "colour", "colour"),
    Case("example2", "float", "colour"),
    Case("example3", "colour", "gray"),
    Case("float_gray_iv1_masked", "float", "gray", sigma=12.0, kind="iv1", mask_above=100, radius=4),
    Case("gray_colour_cos_masked", "gray", "colour", kind="cos", mask_above=60, radius=6),
    Case("colour_colour_jac", "colour", "colour", kind="jac", radius=3),
    Case("colour_gray_iv2", "colour", "gray", sigma=0.5, kind="iv2", radius=15),
    Case("float_colour_off", "float", "colour", kind="off", radius=2),
    Case("depth16_colour", "depth16", "colour"),
    Case("depth16_gray_iv1_masked", "depth16", "gray", sigma=12.0, kind="iv1", mask_above=80, radius=7),
]


@dataclasses.dataclass
class Reference:
    """The pictures a sample was turned into and the C++ result of each case."""

    pictures: Dict[str, np.ndarray]
    results: Dict[str, np.ndarray]

    def rgb_guide(self, name: str) -> np.ndarray:
        """The guide picture as numpy readers give it: a colour picture in
        red-green-blue order (the helper wrote OpenCV's blue-green-red)."""
        picture = self.pictures[name]
        return np.ascontiguousarray(picture[..., ::-1]) if picture.ndim == 3 else picture

    def mask(self, case: Case) -> Optional[np.ndarray]:
        if case.mask_above is None:
            return None
        return self.pictures["gray"] > case.mask_above


def sample_pictures():
    listed = os.environ.get("VELMANE_PICTURES")
    if listed:
        return [pathlib.Path(p) for p in listed.split(os.pathsep) if p]
    return [REPO / "imgs" / "image1.png"]


@pytest.fixture(scope="session", params=sample_pictures(), ids=lambda p: p.stem)
def reference(request, tmp_path_factory) -> Reference:
    helper = os.environ.get("VELMANE_REFERENCE")
    if not helper:
        pytest.skip("VELMANE_REFERENCE (the velmane_python_reference program) is not set; run through ctest")
    out = tmp_path_factory.mktemp(request.param.stem)
    subprocess.run([helper, str(request.param), str(out)] + [c.line() for c in CASES], check=True)
    pictures = {name: np.load(out / f"{name}.npy") for name in ("colour", "gray", "float", "depth16")}
    results = {c.name: np.load(out / f"{c.name}.npy") for c in CASES}
    return Reference(pictures, results)


def assert_identical(actual: np.ndarray, expected: np.ndarray) -> None:
    """Equal shape, dtype and bytes (so float results match bit for bit)."""
    assert isinstance(actual, np.ndarray)
    assert actual.shape == expected.shape
    assert actual.dtype == expected.dtype
    if actual.tobytes() != expected.tobytes():
        differ = np.count_nonzero(actual.view(np.uint8) != expected.view(np.uint8))
        pytest.fail(f"{differ} of {expected.nbytes} bytes differ")


def random_image(seed: int, shape, dtype) -> np.ndarray:
    rng = np.random.default_rng(seed)
    if np.dtype(dtype) in (np.uint8, np.uint16):
        return rng.integers(0, np.iinfo(dtype).max, size=shape, dtype=dtype, endpoint=True)
    return rng.standard_normal(size=shape).astype(dtype)
