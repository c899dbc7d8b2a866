"""Type stubs of the compiled module velmane._velmane."""

from typing import Literal, Optional, Protocol, Sequence, Tuple, Union, overload

import numpy as np
import numpy.typing as npt

__version__: str

KINDS: Tuple[str, ...]
"""The weight kind names: "exp", "iv1", "iv2", "cos", "jac", "off"."""

DEFAULT_SIGMA: float
"""The sigma of the calls that are given none."""

# The names the text arguments take; any other raises ValueError.
_Kind = Literal["exp", "iv1", "iv2", "cos", "jac", "off"]
_Precision = Literal["levels", "values"]
_GuideOrder = Literal["rgb", "bgr"]

_Image = Union[npt.NDArray[np.uint8], npt.NDArray[np.uint16], npt.NDArray[np.float32]]
_Guide = npt.NDArray[np.uint8]
_Mask = Optional[Union[npt.NDArray[np.bool_], npt.NDArray[np.uint8]]]

class _Indexing(Protocol):
    """What a prepared guide and a palette tell of how they index a guide."""

    @property
    def channels(self) -> int:
        """Channels of the guide: 1 (gray) or 3 (colour)."""
    @property
    def clusters(self) -> Optional[int]:
        """Number of colour clusters of a colour guide, 1 to 256 (its guide
        indices); None for a gray guide, which is not clustered: its guide
        indices are its 256 gray levels."""
    @property
    def sigma(self) -> float:
        """The sigma it was made with."""
    @property
    def kind(self) -> _Kind:
        """The weight kind it was made with."""

class PreparedGuide(_Indexing):
    """A guide indexed by prepare_guide, for any number of filter calls on
    images of its shape. Made only by prepare_guide; immutable."""

    @property
    def shape(self) -> Tuple[int, int]:
        """The (H, W) of the images this guide serves."""

@overload
def guided_median_filter(
    image: _Image,
    guide: PreparedGuide,
    *,
    mask: _Mask = None,
    radius: int = 10,
    threads: int = 0,
    precision: _Precision = "levels",
) -> _Image:
    """Filter an image with a prepared guide of its (H, W); the result equals,
    bit for bit, a call with the guide array, sigma and kind it was prepared
    from. mask, radius, threads and precision are as in the call with a
    guide array."""

@overload
def guided_median_filter(
    image: _Image,
    guide: _Guide,
    sigma: float = ...,
    kind: _Kind = "exp",
    mask: _Mask = None,
    radius: int = 10,
    threads: int = 0,
    precision: _Precision = "levels",
    *,
    guide_order: _GuideOrder = "rgb",
) -> _Image:
    """Filter an image by the weighted median steered by a guide.

    image: (H, W) or (H, W, C), uint8, uint16 or float32 (finite values);
    uint16 is filtered in float precision and returned as uint16 holding only
    values of the input; other dtypes raise TypeError. uint16 and float32
    channels are filtered on at most 256 levels that adapt to their values,
    so one with more distinct values comes back with at most 256 of them.
    guide: uint8, (H, W) (gray levels) or (H, W, 3) (colours in the order
    guide_order gives, "rgb" or "bgr" for cv2.imread arrays, clustered into
    at most 256 clusters). sigma: weight scale for "exp", "iv1", "iv2"
    (DEFAULT_SIGMA if not given), finite and above 0, in gray levels (a
    colour guide uses sigma / 4 on its 64-level grid); ignored by the other
    kinds. kind: one of KINDS; any
    other name raises ValueError. mask: None or (H, W) bool/uint8; only
    non-zero pixels count as neighbours, and a pixel whose window holds none
    gets the lowest level. radius: window radius, 0 or more. threads: 0 (the
    default) means one per core; the result does not depend on it.
    precision: "levels" (the default, the 256 levels above) or "values" (the
    weighted median of the actual values of uint16 and float32 channels,
    decided on exact sums; slower; a window without counting pixels gets the
    channel's lowest value); uint8 is exact either way.

    Returns a new array of the image's shape and dtype. Raises TypeError for
    a dtype or argument type not accepted and ValueError for a wrong shape,
    an unknown kind or a call the library rejects (with the library's
    message). The GIL is released while the filter runs.
    """

def prepare_guide(
    guide: _Guide, sigma: float = ..., kind: _Kind = "exp", *, guide_order: _GuideOrder = "rgb"
) -> PreparedGuide:
    """Index a guide (uint8, (H, W) or (H, W, 3)) once, with the weights of
    kind scaled by sigma, for filtering several images of its (H, W).

    Raises TypeError for a dtype other than uint8 or an argument of the
    wrong type, and ValueError for a wrong shape, an unknown kind or a guide
    the library rejects. The GIL is released meanwhile.
    """

# ---- Pieces of one call, for pictures split into chunks (velmane.dask).

class GuidePalette(_Indexing):
    """What indexing a guide needs besides its pixels, made by guide_palette;
    it can be pickled, so one palette serves pieces of a guide anywhere."""

def occupied_cells(guide: _Guide, *, guide_order: _GuideOrder = "rgb") -> npt.NDArray[np.uint8]:
    """The occupied cells of a colour guide or piece: uint8 (262144,), 1 for
    each cell of the 64 x 64 x 64 grid a pixel falls into. The cells of a
    picture are those of its pieces combined by OR."""

def guide_palette(
    cells: Optional[npt.NDArray[np.uint8]], sigma: float = ..., kind: _Kind = "exp"
) -> GuidePalette:
    """The palette of a colour guide with these occupied cells (clusters and
    weights exactly as prepare_guide makes them), or of a gray guide for None."""

def index_guide(guide: _Guide, palette: GuidePalette, *, guide_order: _GuideOrder = "rgb") -> PreparedGuide:
    """Index a guide or a piece of one with a palette; a piece's prepared
    guide is the piece of the whole guide's."""

_Channel = Union[npt.NDArray[np.float32], npt.NDArray[np.uint16]]

def distinct_values(
    channel: _Channel,
) -> Tuple[npt.NDArray[np.float32], npt.NDArray[np.int64], int]:
    """The distinct values of a float32 or uint16 (H, W) channel or piece,
    ascending (float32, zeros as +0), the pixel count of each and the number
    of -0 pixels."""

def merge_distinct_values(
    parts: Sequence[Tuple[npt.NDArray[np.float32], npt.NDArray[np.int64], int]],
) -> Tuple[npt.NDArray[np.float32], npt.NDArray[np.int64], int]:
    """The distinct values of pieces of one channel merged into those of the
    whole: the sorted union, counts of equal values added."""

def level_table(level_values: npt.NDArray[np.float32]) -> npt.NDArray[np.float32]:
    """The 256 values a filtered level map's levels stand for: the level
    values, then the highest of them for every level past them."""

def restore_channel(
    levels: npt.NDArray[np.uint8],
    level_values: npt.NDArray[np.float32],
    dtype: npt.DTypeLike = np.float32,
) -> Union[npt.NDArray[np.float32], npt.NDArray[np.uint16]]:
    """The values (float32, or uint16 for a uint16 channel's levels) of a
    filtered level map, levels past level_values reading the highest, as the
    filter restores a channel."""

def check_finite(image: _Image) -> None:
    """Raises the filter's ValueError if a float32 image or piece holds NaN
    or an infinity."""

def channel_levels(
    values: npt.NDArray[np.float32], counts: npt.NDArray[np.int64], negative_zeros: int = 0
) -> Tuple[npt.NDArray[np.float32], npt.NDArray[np.float32], int, int]:
    """(starts, level_values, zero_level, zero_rank): the levels of a channel
    with these distinct values and counts, as the filter quantizes it."""

def levels_of_channel(channel: _Channel, starts: npt.NDArray[np.float32]) -> npt.NDArray[np.uint8]:
    """The level of every pixel of a float32 or uint16 (H, W) channel or piece."""
