"""The binding gives the C++ library's results, bit for bit, on the sample pictures."""

import numpy as np
import pytest

import velmane
from conftest import CASES, assert_identical


def mask_forms(reference, case):
    """The case's mask as bool and as uint8 with 0 and 255, or just None."""
    mask = reference.mask(case)
    if mask is None:
        return [None]
    return [mask, mask.astype(np.uint8) * np.uint8(255)]


def guide_forms(reference, case):
    """(guide array, guide_order): red-green-blue by default, and the
    blue-green-red bytes OpenCV's reader gives, named as such."""
    return [(reference.rgb_guide(case.guide), "rgb"), (reference.pictures[case.guide], "bgr")]


@pytest.mark.parametrize("case", CASES, ids=lambda c: c.name)
def test_call_with_guide_array_equals_library(reference, case):
    image = reference.pictures[case.input]
    for mask in mask_forms(reference, case):
        out = velmane.guided_median_filter(
            image, reference.rgb_guide(case.guide), sigma=case.sigma, kind=case.kind, mask=mask, radius=case.radius
        )
        assert_identical(out, reference.results[case.name])
    out = velmane.guided_median_filter(
        image, reference.pictures[case.guide], case.sigma, case.kind, reference.mask(case), case.radius,
        guide_order="bgr",
    )
    assert_identical(out, reference.results[case.name])


@pytest.mark.parametrize("case", CASES, ids=lambda c: c.name)
def test_call_with_prepared_guide_equals_library(reference, case):
    for guide, order in guide_forms(reference, case):
        prepared = velmane.prepare_guide(guide, sigma=case.sigma, kind=case.kind, guide_order=order)
        out = velmane.guided_median_filter(
            reference.pictures[case.input], prepared, mask=reference.mask(case), radius=case.radius, threads=1
        )
        assert_identical(out, reference.results[case.name])


def test_positional_arguments_follow_the_documented_order(reference):
    case = CASES[3]  # float input, gray guide, iv1, a mask and radius 4
    out = velmane.guided_median_filter(
        reference.pictures[case.input],
        reference.rgb_guide(case.guide),
        case.sigma,
        case.kind,
        reference.mask(case),
        case.radius,
        2,
    )
    assert_identical(out, reference.results[case.name])


def test_defaults_are_the_demonstration_parameters(reference):
    colour, rgb = reference.pictures["colour"], reference.rgb_guide("colour")
    assert_identical(velmane.guided_median_filter(colour, rgb), reference.results["example1"])
    assert_identical(velmane.guided_median_filter(reference.pictures["float"], rgb), reference.results["example2"])
    prepared = velmane.prepare_guide(reference.pictures["gray"])
    assert_identical(velmane.guided_median_filter(colour, prepared), reference.results["example3"])


def test_strided_views_equal_library(reference):
    colour, gray, unit = (reference.pictures[n] for n in ("colour", "gray", "float"))
    # The BGR bytes reached through a channel-reversed view of an RGB copy.
    bgr_view = colour[..., ::-1].copy()[..., ::-1]
    assert not bgr_view.flags.c_contiguous
    assert_identical(velmane.guided_median_filter(bgr_view, bgr_view, guide_order="bgr"), reference.results["example1"])
    # The RGB guide as a channel-reversed view of the BGR bytes.
    assert_identical(velmane.guided_median_filter(colour, colour[..., ::-1]), reference.results["example1"])
    # Fortran order, and the image read through a transposed transpose.
    fortran_unit = np.asfortranarray(unit)
    assert_identical(
        velmane.guided_median_filter(fortran_unit, np.asfortranarray(colour), guide_order="bgr"),
        reference.results["example2"],
    )
    transposed = np.ascontiguousarray(colour.transpose(1, 0, 2)).transpose(1, 0, 2)
    # Every other column of a buffer twice as wide.
    wide = np.zeros((gray.shape[0], 2 * gray.shape[1]), np.uint8)
    wide[:, ::2] = gray
    assert_identical(velmane.guided_median_filter(transposed, wide[:, ::2]), reference.results["example3"])


def test_one_prepared_guide_serves_many_images(reference):
    prepared = velmane.prepare_guide(reference.rgb_guide("colour"))
    assert prepared.shape == reference.pictures["gray"].shape
    assert prepared.channels == 3
    assert 1 <= prepared.clusters <= 256
    for _ in range(2):
        assert_identical(velmane.guided_median_filter(reference.pictures["colour"], prepared), reference.results["example1"])
        assert_identical(velmane.guided_median_filter(reference.pictures["float"], prepared), reference.results["example2"])


@pytest.mark.parametrize("case", [c for c in CASES if c.input in ("float", "depth16")], ids=lambda c: c.name)
def test_the_pieces_of_a_call_give_its_result(reference, case):
    """Levels from the distinct values, the level maps filtered as 8-bit
    channels and restored: the C++ call's result, float32 and uint16 alike."""
    image = reference.pictures[case.input]
    channels = image.reshape(image.shape[0], image.shape[1], -1)
    level_maps, level_values = [], []
    for c in range(channels.shape[2]):
        channel = np.ascontiguousarray(channels[:, :, c])
        starts, values, zero_level, _ = velmane.channel_levels(*velmane.distinct_values(channel))
        assert zero_level == -1  # no -0 in the pictures: no zero to look up
        level_maps.append(velmane.levels_of_channel(channel, starts))
        level_values.append(values)
    prepared = velmane.prepare_guide(reference.rgb_guide(case.guide), sigma=case.sigma, kind=case.kind)
    filtered = velmane.guided_median_filter(
        np.stack(level_maps, axis=2), prepared, mask=reference.mask(case), radius=case.radius
    )
    restored = [
        velmane.restore_channel(np.ascontiguousarray(filtered[:, :, c]), values, image.dtype)
        for c, values in enumerate(level_values)
    ]
    assert_identical(np.stack(restored, axis=2).reshape(image.shape), reference.results[case.name])


@pytest.mark.parametrize("dtype", [np.float32, np.uint16])
def test_restored_levels_past_the_level_values_read_the_highest(dtype):
    levels = np.array([[0, 1, 2], [3, 200, 255]], np.uint8)
    values = np.array([1, 7, 65535], dtype).astype(np.float32)
    restored = velmane.restore_channel(levels, values, dtype)
    assert restored.dtype == dtype
    assert restored.tolist() == [[1, 7, 65535], [65535, 65535, 65535]]
