"""The filter on dask arrays: pictures larger than one call, on one machine or a cluster.

>>> import dask.array as da, velmane.dask
>>> image = da.from_zarr("map.zarr")
>>> guide = da.from_zarr("guide.zarr")
>>> out = velmane.dask.guided_median_filter(image, guide, sigma=12.0, kind="exp")
>>> out.to_zarr("clean.zarr")

Colour guides are red-green-blue by default, as for velmane.guided_median_filter;
guide_order="bgr" takes arrays in OpenCV's order.

The result equals one in-memory call of velmane.guided_median_filter on the
whole picture, bit for bit:

- The picture is cut into column bands that span its full height, each read
  with a margin of ``radius`` columns on either side and trimmed after the
  filter. The median of a column depends on the whole column above it (the
  split level is carried down the column), but never on columns outside its
  window, so a band with its margins gives its own columns exactly.
- A colour guide is clustered once for the whole picture: every piece gives
  its occupied colour cells, the cells are combined by OR in a tree, and one
  palette (k-means with the in-memory call's arguments and random state, and
  the weight table) indexes every band.
- A float image is quantized once per channel for the whole picture: every
  band gives its distinct values with their counts, these are merged in a
  tree, the levels and their values are computed once, and every band is
  mapped to levels by binary search.

The result comes back with the input's chunks: the bands are cut into them
after the filter.

Inside a task the C++ filter uses one thread by default (the workers are the
parallelism); ``threads`` gives it more. Nothing relies on memory shared
between workers; palettes and levels travel as ordinary task results.
"""

import math

import dask
import dask.array as da
import numpy as np
from dask.graph_manipulation import clone
from dask.highlevelgraph import HighLevelGraph

from . import DEFAULT_SIGMA, _velmane, channels_last_hint

__all__ = ["guided_median_filter", "prepare_guide", "PreparedGuide"]

# Pixels per band when the caller gives no band width: large enough that the
# margins cost little, small enough that a task's working memory (about 15
# bytes per pixel and channel inside the filter) stays within a worker's.
BAND_PIXELS = 1 << 24

# The library's limit on the pixels of one call; each band is one call.
MAX_BAND_PIXELS = (2**31 - 1) // 2

# Pieces combined per task in the tree reductions.
SPLIT_EVERY = 8

# ---- Checks made when the graph is built.


def _shape_text(shape):
    return "(" + ", ".join(str(n) for n in shape) + ("," if len(shape) == 1 else "") + ")"


def _size_text(shape):
    return f"{shape[0]} rows x {shape[1]} columns"


def _proxy(array, shape):
    return np.zeros(shape, dtype=array.dtype)


def _as_dask(array, what):
    if isinstance(array, da.Array):
        return array
    if isinstance(array, np.ndarray):
        return da.from_array(array, chunks=array.shape or ())
    raise TypeError(f"{what} must be a dask.array.Array or a numpy.ndarray, got {type(array).__name__}")


def _check_image_shape(image):
    if image.ndim not in (2, 3) or (image.ndim == 3 and image.shape[2] < 1):
        raise ValueError(f"image must have shape (H, W) or (H, W, C), got shape {_shape_text(image.shape)}")
    if image.shape[0] == 0 or image.shape[1] == 0:
        raise ValueError("input is empty: expected an image with at least one pixel")


def _gray_or_colour(guide):
    """The guide as (H, W) gray or (H, W, 3) colour; (H, W, 1) is gray."""
    if guide.ndim not in (2, 3) or (guide.ndim == 3 and guide.shape[2] not in (1, 3)):
        raise ValueError(f"guide must have shape (H, W) or (H, W, 3), got shape {_shape_text(guide.shape)}")
    if guide.shape[0] == 0 or guide.shape[1] == 0:
        raise ValueError("guide is empty: expected an image with at least one pixel")
    return guide[:, :, 0] if guide.ndim == 3 and guide.shape[2] == 1 else guide


def _check_same_size(what, shape, image_shape):
    if tuple(shape[:2]) != tuple(image_shape[:2]):
        raise ValueError(
            f"{what} has {_size_text(shape)} but the input has {_size_text(image_shape)}: expected the same size"
        )


def _check_with_library(image, guide, sigma, kind, mask, radius, threads, precision, guide_order):
    """The in-memory call on one pixel of each argument's dtype and channels:
    dtype, guide channels, kind, sigma, radius, threads, precision and the
    guide order get the library's own messages before any chunk is read."""
    image_proxy = _proxy(image, (1, 1) + tuple(image.shape[2:]))
    mask_proxy = None if mask is None else _proxy(mask, (1, 1))
    if guide is None:
        return _velmane.guided_median_filter(
            image_proxy, _ONE_PIXEL_GRAY, mask=mask_proxy, radius=radius, threads=threads, precision=precision
        )
    guide_proxy = _proxy(guide, (1, 1) + tuple(guide.shape[2:]))
    return _velmane.guided_median_filter(
        image_proxy, guide_proxy, sigma, kind, mask_proxy, radius, threads, precision, guide_order=guide_order
    )


_ONE_PIXEL_GRAY = _velmane.prepare_guide(np.zeros((1, 1), np.uint8))


def _separate_copy(array):
    """The array computed by tasks of its own (new keys), so that a summary
    stage can read and release its chunks without holding them for the
    bands. The graph is materialized first: dask's clone leaves the tasks of
    a Blockwise layer pointing at the original key of the stored array
    (zarr's ``original-from-zarr-...``), which only the original graph
    holds; computed alone (persist), they would read that key's name."""
    graph = HighLevelGraph.from_collections(array.name, dict(array.__dask_graph__()), dependencies=())
    return clone(da.Array(graph, array.name, array.chunks, meta=array._meta))


# ---- Tasks. The compiled functions cannot be pickled, so every task calls
# a function of this module, which a worker finds by importing it.


def _occupied_cells(piece, guide_order):
    return _velmane.occupied_cells(piece, guide_order=guide_order)


def _guide_palette(cells, sigma, kind):
    return _velmane.guide_palette(cells, sigma, kind)


# ---- Bands.


def _band_columns(height, width, radius, band_width):
    """(first, end) columns of each band."""
    if band_width is None:
        band_width = max(1, min(width, BAND_PIXELS // height))
    elif not isinstance(band_width, (int, np.integer)) or isinstance(band_width, bool) or band_width < 1:
        raise ValueError(f"band_width must be a whole number of columns, 1 or more, got {band_width!r}")
    band_width = int(band_width)
    widest = min(width, band_width + 2 * radius)
    if height * widest > MAX_BAND_PIXELS:
        raise ValueError(
            f"a band of {height} rows x {widest} columns (margins included) is too large: "
            f"at most {MAX_BAND_PIXELS} pixels per band are supported; give a smaller band_width"
        )
    return [(c, min(width, c + band_width)) for c in range(0, width, band_width)]


def _banded(array, bands):
    """The array cut into full-height column bands, channels whole."""
    chunks = ((array.shape[0],), tuple(end - first for first, end in bands)) + tuple((n,) for n in array.shape[2:])
    return array.rechunk(chunks)


def _tree_reduce(parts, combine):
    """Combines the parts in order, SPLIT_EVERY at a time, as a tree of tasks."""
    while len(parts) > 1:
        parts = [
            dask.delayed(combine, pure=True)(*parts[i : i + SPLIT_EVERY]) for i in range(0, len(parts), SPLIT_EVERY)
        ]
    return parts[0]


# ---- The colour guide's palette.


def _union_of_cells(*cells):
    return np.bitwise_or.reduce(np.stack(cells), axis=0)


def _palette(guide, sigma, kind, guide_order):
    """A delayed palette: one task for a gray guide; for a colour guide, the
    occupied cells of every chunk combined by OR in a tree, then k-means once."""
    if guide.ndim == 2:
        return dask.delayed(_guide_palette, pure=True)(None, sigma, kind)
    # A copy of the guide's graph, so that its chunks are released once their
    # cells are known instead of being held until the bands are filtered.
    pieces = _separate_copy(guide.rechunk({2: -1})).to_delayed().ravel().tolist()
    cells = [dask.delayed(_occupied_cells, pure=True)(piece, guide_order) for piece in pieces]
    return dask.delayed(_guide_palette, pure=True)(_tree_reduce(cells, _union_of_cells), sigma, kind)


class PreparedGuide:
    """A guide of a dask call with its palette: made by prepare_guide."""

    def __init__(self, guide, palette, sigma, kind, guide_order):
        self.guide = guide
        self.palette = palette
        self.sigma = sigma
        self.kind = kind
        self.guide_order = guide_order

    @property
    def shape(self):
        return tuple(self.guide.shape[:2])

    @property
    def channels(self):
        return 1 if self.guide.ndim == 2 else self.guide.shape[2]

    def persist(self, **kwargs):
        """This guide with its palette computed now (on the current client, if
        any), so that filter calls in later computations do not cluster again."""
        (palette,) = dask.persist(self.palette, **kwargs)
        return PreparedGuide(self.guide, palette, self.sigma, self.kind, self.guide_order)

    def __repr__(self):
        return (
            f"velmane.dask.PreparedGuide(shape={self.shape}, channels={self.channels}, "
            f"sigma={self.sigma}, kind={self.kind!r})"
        )


def prepare_guide(guide, sigma=DEFAULT_SIGMA, kind="exp", *, guide_order="rgb"):
    """A guide for many filter calls: its palette (for a colour guide, the
    clustering of the occupied cells of all its chunks) is one task shared by
    every call that uses it; filter calls in one computation (dask.compute of
    several results, or da.stack) compute it once, and persist() keeps it
    across computations.

    guide: dask or numpy array, uint8, (H, W) or (H, W, 3). sigma, kind and
    guide_order ("rgb", the default, or "bgr" for OpenCV's order) as for
    velmane.guided_median_filter. Errors in these are raised here.
    """
    with channels_last_hint(guide=guide):
        guide = _gray_or_colour(_as_dask(guide, "guide"))
        _velmane.prepare_guide(_proxy(guide, (1, 1) + tuple(guide.shape[2:])), sigma, kind, guide_order=guide_order)
    return PreparedGuide(guide, _palette(guide, sigma, kind, guide_order), sigma, kind, guide_order)


# ---- Float levels.


def _channels(band):
    """The channels of a float32 or uint16 band, (H, W) each, as the
    library's level functions take them (a uint16 channel is read as its
    values in float there)."""
    planes = band.reshape(band.shape[0], band.shape[1], -1)
    return [np.ascontiguousarray(planes[:, :, c]) for c in range(planes.shape[2])]


def _zero_layout(channel):
    """Where a band's zeros are, for finding the zero of a given rank in the
    whole picture's row-major order: the rows holding zeros with their counts,
    and the signs of the zeros in the band's row-major order when both occur
    (else the one sign)."""
    zero = channel == 0
    per_row = np.count_nonzero(zero, axis=1)
    rows = np.flatnonzero(per_row)
    signs = np.signbit(channel[zero])
    mixed = signs.any() and not signs.all()
    return rows, per_row[rows], (np.packbits(signs) if mixed else bool(signs.any())), signs.size


def _band_summary(band):
    """Per channel: the distinct values with counts and negative zeros, and
    where the band's zeros lie. Fails for NaN or infinities with the message
    of the in-memory call."""
    _velmane.check_finite(band)
    return [(_velmane.distinct_values(channel), [_zero_layout(channel)]) for channel in _channels(band)]


def _merge_summaries(*summaries):
    """Summaries of consecutive bands, in order, as one."""
    merged = []
    for c in range(len(summaries[0])):
        merged.append(
            (
                _velmane.merge_distinct_values([s[c][0] for s in summaries]),
                [layout for s in summaries for layout in s[c][1]],
            )
        )
    return merged


def _zero_of_rank(layouts, rank):
    """The zero (+0 or -0) of the given rank among the picture's zeros in
    row-major order, from the zero layouts of its bands, left to right."""
    rows = np.concatenate([layout[0] for layout in layouts])
    counts = np.concatenate([layout[1] for layout in layouts])
    bands = np.concatenate([np.full(layout[0].size, b) for b, layout in enumerate(layouts)])
    order = np.lexsort((bands, rows))  # row-major: by row, then band from the left
    passed = np.cumsum(counts[order])
    at = int(np.searchsorted(passed, rank, side="right"))
    row, band = rows[order][at], bands[order][at]
    within_row = rank - (int(passed[at - 1]) if at > 0 else 0)
    band_rows, band_counts, signs, zeros = layouts[band]
    position = int(band_counts[band_rows < row].sum()) + within_row
    if isinstance(signs, np.ndarray):
        negative = bool(np.unpackbits(signs, count=zeros)[position])
    else:
        negative = signs
    return np.float32(-0.0) if negative else np.float32(0.0)


def _levels_of_summary(summary):
    """Per channel: the level starts and the values the levels stand for
    (restore_channel reads the levels past them as the highest one, as the
    in-memory call does)."""
    levels = []
    for (values, counts, negative_zeros), layouts in summary:
        starts, level_values, zero_level, zero_rank = _velmane.channel_levels(values, counts, negative_zeros)
        if zero_level >= 0:
            level_values[zero_level] = _zero_of_rank(layouts, zero_rank)
        levels.append((starts, level_values))
    return levels


def _global_levels(image, bands):
    """Delayed levels of every channel of a float image, from its bands'
    summaries merged in a tree (in band order, which the zeros' ranks need)."""
    pieces = _banded(_separate_copy(image), bands).to_delayed().ravel().tolist()
    summaries = [dask.delayed(_band_summary, pure=True)(piece) for piece in pieces]
    return dask.delayed(_levels_of_summary, pure=True)(_tree_reduce(summaries, _merge_summaries))


# ---- The filter.


def _band_lowest(band):
    """A band's lowest value per channel, after the in-memory call's check
    that a float band holds neither NaN nor an infinity."""
    _velmane.check_finite(band)
    return band.min(axis=(0, 1))


def _lowest_of(*lowest):
    return np.minimum.reduce(lowest)


def _lowest_values(image, bands):
    """Delayed: every channel's lowest value, a zero as +0, as the in-memory
    call gives it to windows without counting pixels under precision
    "values"; it fails, before any band is filtered, if a float band holds
    NaN or an infinity."""
    pieces = _banded(_separate_copy(image), bands).to_delayed().ravel().tolist()
    lowest = [dask.delayed(_band_lowest, pure=True)(piece) for piece in pieces]
    return dask.delayed(_positive_zero, pure=True)(_tree_reduce(lowest, _lowest_of))


def _positive_zero(values):
    return values + np.zeros((), values.dtype)  # -0 + 0 is +0


def _empty_windows(mask, radius):
    """Where the window of radius holds no counting pixel of mask (a band
    with its margins, so its own columns see their whole windows)."""
    counted = np.pad((mask != 0).astype(np.int64).cumsum(axis=0).cumsum(axis=1), ((1, 0), (1, 0)))
    height, width = mask.shape
    rows, cols = np.arange(height), np.arange(width)
    top, bottom = np.clip(rows - radius, 0, height), np.clip(rows + radius + 1, 0, height)
    left, right = np.clip(cols - radius, 0, width), np.clip(cols + radius + 1, 0, width)
    inside = (
        counted[bottom][:, right] - counted[top][:, right] - counted[bottom][:, left] + counted[top][:, left]
    )
    return inside == 0


def _filter_band_values(image, guide, mask, palette, lowest, trim_left, trim_right, radius, threads, guide_order):
    """One band with its margins under precision "values": the median of the
    actual values needs no global levels; only a window without counting
    pixels takes the whole picture's lowest value rather than the band's."""
    prepared = _velmane.index_guide(guide, palette, guide_order=guide_order)
    out = _velmane.guided_median_filter(image, prepared, mask=mask, radius=radius, threads=threads, precision="values")
    if mask is not None:
        out[_empty_windows(mask, radius)] = lowest
    return out[:, trim_left : out.shape[1] - trim_right]


def _filter_band(image, guide, mask, palette, levels, trim_left, trim_right, radius, threads, guide_order):
    """One band with its margins: the in-memory filter, with the global
    palette and (for float input) the global levels, trimmed to the band."""
    prepared = _velmane.index_guide(guide, palette, guide_order=guide_order)
    if levels is None:
        out = _velmane.guided_median_filter(image, prepared, mask=mask, radius=radius, threads=threads)
    else:
        level_maps = np.stack(
            [_velmane.levels_of_channel(channel, starts) for channel, (starts, _) in zip(_channels(image), levels)],
            axis=2,
        )
        # Level maps of at most 256 levels are filtered as 8-bit channels:
        # the median core sees the very levels the in-memory call quantized.
        filtered = _velmane.guided_median_filter(level_maps, prepared, mask=mask, radius=radius, threads=threads)
        out = np.stack(
            [
                _velmane.restore_channel(np.ascontiguousarray(filtered[:, :, c]), level_values, image.dtype)
                for c, (_, level_values) in enumerate(levels)
            ],
            axis=2,
        ).reshape(image.shape)
    return out[:, trim_left : out.shape[1] - trim_right]


def guided_median_filter(
    image,
    guide,
    sigma=None,
    kind=None,
    mask=None,
    radius=10,
    *,
    band_width=None,
    threads=1,
    precision="levels",
    guide_order="rgb",
):
    """The guided weighted median of a dask (or numpy) array, as a lazy dask array.

    Arguments as for velmane.guided_median_filter: image (H, W) or (H, W, C),
    uint8, uint16 or float32; guide uint8, (H, W) or (H, W, 3) (colour in
    red-green-blue order, or guide_order="bgr" for OpenCV's order), or a
    PreparedGuide of prepare_guide (then sigma, kind and guide_order are its
    own: give neither sigma nor kind); mask None or (H, W) bool or uint8;
    sigma None means velmane.DEFAULT_SIGMA (in gray levels; a colour guide
    uses sigma / 4 on its 64-level grid) and kind None means "exp". The
    result has the image's shape, dtype and chunks and equals the in-memory
    call bit for bit, whatever the chunks of the arguments.

    band_width: columns per band (default: about 16 million pixels per band);
    each band is read with radius columns more on either side. threads: C++
    threads inside each task (1 by default). precision: "levels" (the
    default) or "values", as in velmane.guided_median_filter; with "values"
    a float or uint16 image needs no global levels.

    Errors in shapes, dtypes, the mask, kind, sigma and radius are raised here;
    a chunk found to hold NaN or an infinity fails the computation with the
    library's message before any band is filtered, under either precision.
    """
    with channels_last_hint(image=image, guide=guide, mask=mask):
        image = _as_dask(image, "image")
        _check_image_shape(image)
        if isinstance(guide, PreparedGuide):
            if sigma is not None or kind is not None:
                raise TypeError("a prepared guide holds its sigma and kind: with it, give neither")
            prepared = guide
        else:
            guide = _gray_or_colour(_as_dask(guide, "guide"))
            prepared = None
        sigma = DEFAULT_SIGMA if sigma is None else sigma
        kind = "exp" if kind is None else kind
        if mask is not None:
            mask = _as_dask(mask, "mask")
            if mask.ndim != 2:
                raise ValueError(f"mask must have shape (H, W), got shape {_shape_text(mask.shape)}")
        _check_with_library(
            image, None if prepared else guide, sigma, kind, mask, radius, threads, precision, guide_order
        )
        _check_same_size("guide", prepared.shape if prepared else guide.shape, image.shape)
        if mask is not None:
            _check_same_size("mask", mask.shape, image.shape)
    if prepared is None:
        prepared = prepare_guide(guide, sigma, kind, guide_order=guide_order)

    height, width = image.shape[:2]
    bands = _band_columns(height, width, radius, band_width)
    if precision == "values" and image.dtype != np.uint8:
        # Every band of a float image waits for the check of the whole image,
        # so that a NaN anywhere fails the computation before any band is
        # written; the lowest value found with it serves the windows a mask
        # leaves empty. A uint16 image without a mask needs neither.
        needs_lowest = image.dtype == np.float32 or mask is not None
        filter_band, extra = _filter_band_values, _lowest_values(image, bands) if needs_lowest else None
    else:
        filter_band, extra = _filter_band, None if image.dtype == np.uint8 else _global_levels(image, bands)
    blocks = []
    for first, end in bands:
        left, right = max(0, first - radius), min(width, end + radius)
        band = dask.delayed(filter_band, pure=True)(
            image[:, left:right],
            prepared.guide[:, left:right],
            None if mask is None else mask[:, left:right],
            prepared.palette,
            extra,
            first - left,
            right - end,
            radius,
            threads,
            prepared.guide_order,
        )
        blocks.append(da.from_delayed(band, shape=(height, end - first) + image.shape[2:], dtype=image.dtype))
    # The bands are full height (the sweep needs whole columns); the result
    # is cut back into the input's chunks, which later stages expect.
    return da.concatenate(blocks, axis=1).rechunk(image.chunks)
