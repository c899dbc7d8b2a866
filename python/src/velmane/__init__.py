"""Guided weighted median filter on numpy arrays.

Every output pixel is the weighted median of the input values in a square
window around it (radius 10 by default), each neighbour weighted by how
similar its guide value is to the guide value at the window centre.

>>> import numpy as np, velmane
>>> out = velmane.guided_median_filter(image, guide, sigma=12.0, kind="exp")
>>> prepared = velmane.prepare_guide(guide, sigma=12.0, kind="exp")
>>> outs = [velmane.guided_median_filter(m, prepared) for m in maps]

Images may be uint8, uint16 (filtered in float precision and returned as
uint16 holding only values of the input) or float32; uint16 and float32
channels are filtered on at most 256 levels that adapt to their values.
Colour guides are taken in red-green-blue order, as numpy readers (imageio,
PIL, matplotlib, scikit-image) give them; pass guide_order="bgr" for an
array from OpenCV's reader (cv2.imread). The results then equal the C++
library's and the command-line tool's for the same picture, bit for bit.
Rejected arguments raise TypeError (dtype, argument type, unknown keyword)
or ValueError (shape, an unknown kind name, or the library's own message).
The GIL is released while the filter runs, so several Python threads can
filter at once.

Pictures larger than one call, or on a cluster: velmane.dask (needs dask).
"""

import contextlib

import numpy

from . import _velmane
from ._velmane import DEFAULT_SIGMA, KINDS, GuidePalette, PreparedGuide, __version__

__all__ = [
    "DEFAULT_SIGMA",
    "KINDS",
    "PreparedGuide",
    "guided_median_filter",
    "prepare_guide",
    "__version__",
    # Pieces of one call for pictures split into chunks; velmane.dask uses them.
    "GuidePalette",
    "occupied_cells",
    "guide_palette",
    "index_guide",
    "distinct_values",
    "merge_distinct_values",
    "channel_levels",
    "level_table",
    "levels_of_channel",
    "restore_channel",
    "check_finite",
]

def _documented(compiled):
    """Gives the wrapper the compiled function's docstring without the
    signature lines it opens with (the wrapper's own signature is the real one)."""

    def attach(function):
        function.__doc__ = compiled.__doc__.split("\n\n", 1)[1]
        return function

    return attach


def _looks_channels_first(array):
    shape = getattr(array, "shape", ())
    return len(shape) == 3 and shape[0] <= 4 < min(shape[1], shape[2])


@contextlib.contextmanager
def channels_last_hint(**arrays):
    """Adds to a ValueError a hint for each array whose shape looks
    channels-first, (C, H, W): arrays here are (H, W, C)."""
    try:
        yield
    except ValueError as error:
        suspects = [name for name, array in arrays.items() if _looks_channels_first(array)]
        if not suspects:
            raise
        hints = "; ".join(
            f"{name} of shape {tuple(arrays[name].shape)} looks channels-first: channels go last, "
            f"(H, W, C), as numpy.moveaxis({name}, 0, -1) gives"
            for name in suspects
        )
        raise ValueError(f"{error} ({hints})") from None


@_documented(_velmane.guided_median_filter)
def guided_median_filter(
    image, guide, sigma=None, kind=None, mask=None, radius=10, threads=0, precision="levels", *, guide_order="rgb"
):
    with channels_last_hint(image=image, guide=guide, mask=mask):
        if isinstance(guide, PreparedGuide):
            if sigma is not None or kind is not None:
                raise TypeError("a prepared guide holds its sigma and kind: with it, give neither")
            return _velmane.guided_median_filter(
                image, guide, mask=mask, radius=radius, threads=threads, precision=precision
            )
        return _velmane.guided_median_filter(
            image,
            guide,
            DEFAULT_SIGMA if sigma is None else sigma,
            "exp" if kind is None else kind,
            mask,
            radius,
            threads,
            precision,
            guide_order=guide_order,
        )


@_documented(_velmane.prepare_guide)
def prepare_guide(guide, sigma=DEFAULT_SIGMA, kind="exp", *, guide_order="rgb"):
    with channels_last_hint(guide=guide):
        return _velmane.prepare_guide(guide, sigma, kind, guide_order=guide_order)


@_documented(_velmane.occupied_cells)
def occupied_cells(guide, *, guide_order="rgb"):
    return _velmane.occupied_cells(guide, guide_order=guide_order)


@_documented(_velmane.guide_palette)
def guide_palette(cells, sigma=DEFAULT_SIGMA, kind="exp"):
    return _velmane.guide_palette(cells, sigma, kind)


@_documented(_velmane.index_guide)
def index_guide(guide, palette, *, guide_order="rgb"):
    return _velmane.index_guide(guide, palette, guide_order=guide_order)


@_documented(_velmane.distinct_values)
def distinct_values(channel):
    return _velmane.distinct_values(channel)


@_documented(_velmane.merge_distinct_values)
def merge_distinct_values(parts):
    return _velmane.merge_distinct_values(parts)


@_documented(_velmane.channel_levels)
def channel_levels(values, counts, negative_zeros=0):
    return _velmane.channel_levels(values, counts, negative_zeros)


@_documented(_velmane.level_table)
def level_table(level_values):
    return _velmane.level_table(level_values)


@_documented(_velmane.levels_of_channel)
def levels_of_channel(channel, starts):
    return _velmane.levels_of_channel(channel, starts)


@_documented(_velmane.restore_channel)
def restore_channel(levels, level_values, dtype=numpy.float32):
    return _velmane.restore_channel(levels, level_values, dtype)


@_documented(_velmane.check_finite)
def check_finite(image):
    return _velmane.check_finite(image)
