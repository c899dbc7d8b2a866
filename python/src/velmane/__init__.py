"""Guided weighted median filter on numpy arrays.

Every output pixel is the weighted median of the input values in a square
window around it (radius 10 by default), each neighbour weighted by how
similar its guide value is to the guide value at the window centre.

>>> import numpy as np, velmane
>>> out = velmane.guided_median_filter(image, guide, sigma=25.5, kind="exp")
>>> prepared = velmane.prepare_guide(guide, sigma=25.5, kind="exp")
>>> outs = [velmane.guided_median_filter(m, prepared) for m in maps]

Images may be uint8, uint16 (filtered in float precision and returned as
uint16 holding only values of the input) or float32; uint16 and float32
channels are filtered on at most 256 levels that adapt to their values.
Arrays are taken with their bytes as they are, in the channel order given;
the results equal the C++ library's, bit for bit, for the same bytes. A
colour guide's clustering visits its colour cells in an order that depends
on the channel order, so an RGB and a BGR copy of one guide can give slightly
different results. Rejected arguments raise TypeError (dtype, argument type)
or ValueError (shape, an unknown kind name, or the library's own message).
The GIL is released while the filter runs, so several Python threads can
filter at once.

Pictures larger than one call, or on a cluster: velmane.dask (needs dask).
"""

from ._velmane import (
    KINDS,
    GuidePalette,
    PreparedGuide,
    __version__,
    channel_levels,
    distinct_values,
    guide_palette,
    guided_median_filter,
    index_guide,
    levels_of_channel,
    occupied_cells,
    prepare_guide,
)

__all__ = [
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
    "channel_levels",
    "levels_of_channel",
]
