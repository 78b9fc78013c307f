"""The module's results against the program's for the same image and parameters."""

import numpy
import pytest

import tarvel
from conftest import EXAMPLES, luminance

# (sigma, k, min_size, smooth, merge_small, sort): the three sorts, each flag on and off, k and
# sigma values that float rounding changes, and a min_size beyond 32 bits (saturated).
CASES = [
    (0.5, 500.0, 20, True, True, "csr"),
    (0.8, 300.0, 10, True, True, "s"),
    (0.5, 150.0, 50, False, True, "csf"),
    (0.3, 1000.0, 0, True, False, "csr"),
    (2.0, 123.456789, 5, False, False, "s"),
    (0.123456789, 77.7, 2**40, True, True, "csf"),
]
CASE_IDS = ["defaults", "sort-s", "no-smooth-csf", "no-merge", "no-flags", "rounding-saturated"]


def module_parameters(case):
    sigma, k, min_size, smooth, merge_small, sort = case
    return dict(sigma=sigma, k=k, min_size=min_size, smooth=smooth, merge_small=merge_small,
                sort=sort)


def program_run(program, image, case, rgb):
    parameters = module_parameters(case)
    if parameters["min_size"] > 2**31 - 1:
        parameters["min_size"] = 99999999999  # the command line saturates it too
    return program.segment(image, rgb=rgb, **parameters)


def first_appearance_labels(keys):
    """Dense labels of `keys` (H, W) numbered in the order each key first appears, row by row."""
    _, first, inverse = numpy.unique(keys.ravel(), return_index=True, return_inverse=True)
    rank = numpy.empty(len(first), dtype=numpy.int64)
    rank[numpy.argsort(first)] = numpy.arange(len(first))
    return rank[inverse].reshape(keys.shape)


@pytest.mark.parametrize("case", CASES, ids=CASE_IDS)
@pytest.mark.parametrize("rgb", [True, False], ids=["colour", "gray"])
def test_segment_image_is_the_programs_raster(program, rose, case, rgb):
    expected, _ = program_run(program, rose, case, rgb)
    image = rose if rgb else luminance(rose)
    numpy.testing.assert_array_equal(tarvel.segment_image(image, **module_parameters(case)),
                                     expected)


def test_segment_image_is_the_programs_raster_on_a_photograph(program, earth):
    expected, _ = program.segment(earth)
    numpy.testing.assert_array_equal(tarvel.segment_image(earth), expected)


# On an image of at most 128 pixels, a root index c < 128 is told apart by the red sample of its
# colour (2c), so the program's raster says exactly which pixels share a region.
@pytest.mark.parametrize("case", CASES, ids=CASE_IDS)
@pytest.mark.parametrize("rgb", [True, False], ids=["colour", "gray"])
@pytest.mark.parametrize("window", [(0, 0, 16, 8), (20, 30, 8, 16), (10, 5, 11, 11), (3, 3, 1, 60)],
                         ids=["16x8", "8x16", "11x11", "1-row"])
def test_labels_number_the_programs_regions_in_raster_order(program, rose, case, rgb, window):
    top, left, height, width = window
    crop = rose[top:top + height, left:left + width]
    assert crop.shape[0] * crop.shape[1] <= 128
    painted, _ = program_run(program, crop, case, rgb)
    roots = painted[..., 0] // 2
    labels = tarvel.segment(crop if rgb else luminance(crop), **module_parameters(case))
    assert labels.dtype == numpy.int32 and labels.shape == crop.shape[:2]
    numpy.testing.assert_array_equal(labels, first_appearance_labels(roots))


@pytest.mark.parametrize("rgb", [True, False], ids=["colour", "gray"])
def test_labels_agree_with_the_painted_regions_on_a_photograph(earth, rgb):
    image = earth if rgb else luminance(earth)
    labels = tarvel.segment(image)
    painted = tarvel.segment_image(image).astype(numpy.int64)
    colour_keys = (painted[..., 0] << 16) | (painted[..., 1] << 8) | painted[..., 2]
    # Every region has one colour, and labels count up from 0 in raster order.
    assert len(numpy.unique(labels.astype(numpy.int64) << 24 | colour_keys)) == labels.max() + 1
    numpy.testing.assert_array_equal(labels, first_appearance_labels(labels))


def test_start_label_shifts_every_label(rose):
    labels = tarvel.segment(rose)
    numpy.testing.assert_array_equal(tarvel.segment(rose, start_label=1), labels + 1)
    numpy.testing.assert_array_equal(tarvel.segment(rose, start_label=-7), labels - 7)


def test_report_names_the_programs_stages_in_order(program, rose):
    for case in CASES[:5]:
        _, lines = program_run(program, rose, case, True)
        reports = []
        tarvel.segment(rose, report=lambda stage, ms: reports.append((stage, ms)),
                       **module_parameters(case))
        assert [stage for stage, _ in reports] == [fields[2] for fields in lines]
        assert all(isinstance(ms, float) and ms >= 0 for _, ms in reports)


def test_segment_file_is_segment_of_read(rose):
    numpy.testing.assert_array_equal(
        tarvel.segment_file(EXAMPLES / "rose_70x46.ppm", k=300.0, sort="s"),
        tarvel.segment(rose, k=300.0, sort="s"))
