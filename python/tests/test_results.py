"""The module's results against the program's for the same image and parameters."""

import numpy
import pytest

import tarvel
from conftest import EXAMPLES, luminance

# (sigma, k, min_size, smooth, merge_small, sort): the three sorts, each flag on and off, k and
# sigma values that float rounding changes, and the largest min_size.
CASES = [
    (0.5, 500.0, 20, True, True, "csr"),
    (0.8, 300.0, 10, True, True, "s"),
    (0.5, 150.0, 50, False, True, "csf"),
    (0.3, 1000.0, 0, True, False, "csr"),
    (2.0, 123.456789, 5, False, False, "s"),
    (0.123456789, 77.7, 2**31 - 1, True, True, "csf"),
]
CASE_IDS = ["defaults", "sort-s", "no-smooth-csf", "no-merge", "no-flags", "rounding-largest-min"]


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


def expected_stats(labels, image):
    """The statistics worked out with NumPy, in label order (labels from segment are dense)."""
    rgb = image if image.ndim == 3 else numpy.repeat(image[..., None], 3, axis=2)
    rows, columns = numpy.indices(labels.shape)
    table = {name: [] for name in ("label", "size", "left", "top", "right", "bottom", "mean")}
    for label in range(labels.min(), labels.max() + 1):
        inside = labels == label
        sums = rgb[inside].astype(numpy.int64).sum(axis=0)
        size = int(inside.sum())
        table["label"].append(label)
        table["size"].append(size)
        table["left"].append(columns[inside].min())
        table["top"].append(rows[inside].min())
        table["right"].append(columns[inside].max())
        table["bottom"].append(rows[inside].max())
        table["mean"].append((2 * sums + size) // (2 * size))  # halves up
    return {name: numpy.array(values) for name, values in table.items()}


@pytest.mark.parametrize("rgb", [True, False], ids=["colour", "gray"])
def test_stats_and_the_mean_picture_hold_every_regions_numbers(rose, rgb):
    image = rose if rgb else luminance(rose)
    labels = tarvel.segment(image, k=300.0, start_label=5)
    table = tarvel.stats(labels, image)
    expected = expected_stats(labels, image)
    assert table.keys() == expected.keys()
    for name in expected:
        numpy.testing.assert_array_equal(table[name], expected[name], err_msg=name)
    assert table["mean"].dtype == numpy.uint8 and table["size"].dtype == numpy.int32
    mean_picture = tarvel.paint(labels, image, mode="mean")
    numpy.testing.assert_array_equal(mean_picture, table["mean"][labels - 5])


def test_any_integer_labels_name_the_same_regions(rose):
    labels = tarvel.segment(rose)
    sparse = labels.astype(numpy.int64) * 1_000_003 - 7  # far apart, one negative
    for relabelled in (sparse, labels.astype(numpy.uint16), labels[::-1][::-1]):
        for mode in ("index", "mean", "boundaries", "random"):
            numpy.testing.assert_array_equal(tarvel.paint(relabelled, rose, mode=mode),
                                             tarvel.paint(labels, rose, mode=mode))
    numpy.testing.assert_array_equal(tarvel.stats(sparse, rose)["label"], numpy.unique(sparse))


def test_boundaries_mark_pixels_with_a_neighbour_in_another_region(rose):
    labels = tarvel.segment(rose, k=300.0)
    padded = numpy.pad(labels, 1, mode="edge")
    centre = padded[1:-1, 1:-1]
    on_boundary = ((padded[:-2, 1:-1] != centre) | (padded[2:, 1:-1] != centre) |
                   (padded[1:-1, :-2] != centre) | (padded[1:-1, 2:] != centre))
    expected = rose.copy()
    expected[on_boundary] = (255, 0, 0)
    numpy.testing.assert_array_equal(tarvel.paint(labels, rose, mode="boundaries"), expected)
    gray = luminance(rose)
    expected_gray = numpy.repeat(gray[..., None], 3, axis=2)
    expected_gray[on_boundary] = (255, 0, 0)
    numpy.testing.assert_array_equal(tarvel.paint(labels, gray, mode="boundaries"), expected_gray)
    black = numpy.zeros_like(rose)
    black[on_boundary] = (255, 0, 0)
    numpy.testing.assert_array_equal(tarvel.paint(labels, mode="boundaries"), black)


def test_index_paints_every_region_from_the_index_of_its_first_pixel(rose):
    labels = tarvel.segment(rose, k=300.0)
    _, first = numpy.unique(labels.ravel(), return_index=True)
    c = first[labels - labels.min()].astype(numpy.uint32)
    expected = numpy.stack([2 * c, 17 * (15 - c), 32 * c], axis=2).astype(numpy.uint8)
    numpy.testing.assert_array_equal(tarvel.paint(labels, mode="index"), expected)
    numpy.testing.assert_array_equal(tarvel.paint(labels, rose, mode="index"), expected)


def test_random_colours_tell_neighbouring_regions_apart(rose):
    labels = tarvel.segment(rose, k=300.0)
    picture = tarvel.paint(labels, mode="random").astype(int)
    colours = {}
    for label, colour in zip(labels.ravel(), picture.reshape(-1, 3)):
        assert colours.setdefault(label, tuple(colour)) == tuple(colour)
    right = labels[:, 1:] != labels[:, :-1]
    difference = numpy.abs(picture[:, 1:] - picture[:, :-1]).sum(axis=2)
    assert difference[right].min() >= 60


# The named form takes min_size within 32 bits only.
NAMED_CASES = [case for case in CASES if case[2] < 2**31]


@pytest.mark.parametrize("case", NAMED_CASES, ids=CASE_IDS[:len(NAMED_CASES)])
@pytest.mark.parametrize("rgb", [True, False], ids=["colour", "gray"])
def test_labels_and_pictures_are_the_named_forms(program, rose, case, rgb):
    parameters = module_parameters(case)
    labels = tarvel.segment(rose if rgb else luminance(rose), **parameters)
    for paint in ("mean", "boundaries", "random"):
        expected_labels, picture, _ = program.named(rose, paint=paint, gray=not rgb, **parameters)
        numpy.testing.assert_array_equal(labels, expected_labels)
        numpy.testing.assert_array_equal(tarvel.paint(labels, rose, mode=paint), picture,
                                         err_msg=paint)


@pytest.mark.parametrize("rgb", [True, False], ids=["colour", "gray"])
def test_labels_stats_and_mean_picture_are_the_named_forms_on_a_photograph(program, earth, rgb):
    image = earth if rgb else luminance(earth)
    expected_labels, picture, expected_stats = program.named(image if rgb else earth,
                                                             paint="mean", gray=not rgb)
    labels = tarvel.segment(image)
    numpy.testing.assert_array_equal(labels, expected_labels)
    numpy.testing.assert_array_equal(tarvel.paint(labels, earth, mode="mean"), picture)
    table = tarvel.stats(labels, earth)
    regions = expected_stats["regions"]
    assert table["label"].tolist() == [region["label"] for region in regions]
    assert table["size"].tolist() == [region["size"] for region in regions]
    for side in ("left", "top", "right", "bottom"):
        assert table[side].tolist() == [region["bbox"][side] for region in regions]
    assert table["mean"].tolist() == [region["mean"] for region in regions]


@pytest.mark.parametrize("k", [500.0, 100.0])
def test_random_picture_is_the_modules_and_no_two_touching_regions_share_a_colour(program, earth,
                                                                                k):
    labels, picture, _ = program.named(earth, paint="random", k=k)
    numpy.testing.assert_array_equal(tarvel.paint(labels, mode="random"), picture)
    assert labels.max() > 400  # enough regions for labels far apart in number to touch
    for axis in (0, 1):
        ahead = [slice(None), slice(None)]
        behind = [slice(None), slice(None)]
        ahead[axis], behind[axis] = slice(1, None), slice(None, -1)
        across = labels[tuple(ahead)] != labels[tuple(behind)]
        same = (picture[tuple(ahead)] == picture[tuple(behind)]).all(axis=2)
        assert not (same & across).any(), f"touching regions share a colour along axis {axis}"
