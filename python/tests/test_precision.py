"""precision="values": the weighted median of the actual values of uint16 and float32 channels."""

import numpy as np
import pytest

import velmane

filt = velmane.guided_median_filter


def sorted_window_median(image, radius, mask=None):
    """With all weights 1, the lower middle of each window's sorted counted values; a
    window without one gets the image's lowest value."""
    height, width = image.shape
    out = np.empty_like(image)
    for y in range(height):
        for x in range(width):
            rows = slice(max(0, y - radius), y + radius + 1)
            cols = slice(max(0, x - radius), x + radius + 1)
            window = image[rows, cols]
            if mask is not None:
                window = window[mask[rows, cols]]
            values = np.sort(window, axis=None)
            out[y, x] = values[(values.size - 1) // 2] if values.size else image.min()
    return out


def smooth_map(dtype, seed):
    rng = np.random.default_rng(seed)
    y, x = np.mgrid[0:23, 0:29]
    surface = 1000.0 + 37.25 * x + 19.5 * y + rng.normal(0.0, 40.0, x.shape)
    return surface.astype(dtype)


@pytest.mark.parametrize("dtype", [np.uint16, np.float32])
@pytest.mark.parametrize("with_mask", [False, True])
def test_equal_weights_give_the_median_of_the_sorted_window(dtype, with_mask):
    image = smooth_map(dtype, 18)
    guide = np.zeros(image.shape, np.uint8)
    mask = np.random.default_rng(5).random(image.shape) < 0.6 if with_mask else None
    out = filt(image, guide, kind="off", mask=mask, radius=3, precision="values")
    assert out.dtype == image.dtype
    np.testing.assert_array_equal(out, sorted_window_median(image, 3, mask))


def test_values_keep_what_the_levels_merge():
    # 29 x 23 values in steps of 1/16 over a range of about 1000: 256 levels
    # cannot tell neighbours apart, the actual values can.
    image = np.round(smooth_map(np.float64, 7) * 16.0).astype(np.float32) / 16.0
    guide = np.zeros(image.shape, np.uint8)
    levels = filt(image, guide, kind="off", radius=2)
    values = filt(image, guide, kind="off", radius=2, precision="values")
    exact = sorted_window_median(image, 2)
    np.testing.assert_array_equal(values, exact)
    assert np.abs(levels - exact).max() > 0.5


def test_uint8_is_filtered_as_by_default():
    rng = np.random.default_rng(3)
    image = rng.integers(0, 256, (19, 21, 3), dtype=np.uint8)
    np.testing.assert_array_equal(filt(image, image, precision="values", radius=4), filt(image, image, radius=4))
    prepared = velmane.prepare_guide(image[:, :, 0])
    np.testing.assert_array_equal(
        filt(image, prepared, precision="values", radius=4), filt(image, prepared, precision="levels", radius=4)
    )


@pytest.mark.parametrize(
    "precision, error, message",
    [
        ("exact", ValueError, "precision must be 'levels' or 'values', got 'exact'"),
        ("Values", ValueError, "precision must be 'levels' or 'values', got 'Values'"),
        (1, TypeError, "precision must be a str, 'levels' or 'values', got int"),
        (None, TypeError, "precision must be a str, 'levels' or 'values', got NoneType"),
    ],
)
def test_precision_names_are_checked(precision, error, message):
    image = np.zeros((4, 5), np.float32)
    with pytest.raises(error) as raised:
        filt(image, np.zeros((4, 5), np.uint8), precision=precision)
    assert str(raised.value) == message
    with pytest.raises(error) as raised:
        filt(image, velmane.prepare_guide(np.zeros((4, 5), np.uint8)), precision=precision)
    assert str(raised.value) == message
