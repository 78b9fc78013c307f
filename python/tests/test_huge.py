"""tarvel.huge: the tile tasks and the coordinator give tarvel.segment_file's labels for any
tile side, in every combination of options, and refuse what does not belong to a run."""

import pickle

import numpy
import pytest

import tarvel
import tarvel.huge
from conftest import EXAMPLES, FIXTURES, ppm_bytes, with_orientation

EARTH = EXAMPLES / "earth_1024x512.ppm"
# A part of it for the smallest tiles, which are many.
CROP = "crop"

# (image, tile side, options): sides that divide the image and sides that do not, tiles smaller
# than the smoothing halo, gray and colour, both counting sorts, each flag off in turn.
CASES = [
    (EARTH, 64, {}),
    (CROP, 37, dict(k=300.0, sort="csf")),
    (EARTH, 100, dict(k=800.0, smooth=False)),
    (EARTH, 50, dict(merge_small=False)),
    (CROP, 16, dict(k=100.0, sigma=3.0, min_size=200)),
    (EARTH, 512, dict(min_size=0)),
    (FIXTURES / "rose.png", 16, dict(k=200.0, min_size=5)),
    (FIXTURES / "rose_gray_jpeg.pgm", 16, dict(k=200.0, min_size=5)),
    (FIXTURES / "rose.tif", 23, dict(sigma=0.0)),
    (FIXTURES / "rose_crop_1x7.ppm", 16, {}),
    (FIXTURES / "rose_crop_9x1.ppm", 16, {}),
    (FIXTURES / "rose_crop_1x1.ppm", 16, {}),
]


@pytest.mark.parametrize("path, side, options", CASES,
                         ids=[f"{getattr(case[0], 'name', case[0])}-{case[1]}-{i}"
                              for i, case in enumerate(CASES)])
def test_tiles_give_the_single_process_labels(path, side, options, crop):
    path = crop if path == CROP else path
    expected = tarvel.segment_file(path, **options)
    numpy.testing.assert_array_equal(tarvel.huge.segment_file(path, tile_side=side, **options),
                                     expected)


@pytest.fixture(scope="module")
def crop(tmp_path_factory):
    path = tmp_path_factory.mktemp("crop") / "crop.ppm"
    path.write_bytes(ppm_bytes(tarvel.read(EARTH)[100:260, 300:520]))
    return path


def test_the_windows_paint_the_picture_of_segment_image(tmp_path, crop):
    source = tarvel.read(crop)
    path = tmp_path / "crop.ppm"
    path.write_bytes(crop.read_bytes())
    plan = tarvel.huge.plan(path, tile_side=32, k=300.0)
    labels, picture = tmp_path / "labels.npy", tmp_path / "picture.ppm"
    tarvel.huge.create_outputs(plan, labels, picture)
    merger = tarvel.huge.Merger(plan, tmp_path)
    # The tiles arrive in any order; one given twice changes nothing.
    for i in reversed(range(plan.tiles)):
        merger.add_tile(i, tarvel.huge.tile(path, plan, i))
    merger.add_tile(0, tarvel.huge.tile(path, plan, 0))
    assert merger.missing_tiles == 0
    merger.merge_tiles()
    for i in range(plan.tiles):
        merger.add_small_edges(i, tarvel.huge.small_edges(path, plan, i, merger.round_table(i)))
    merger.merge_small_regions()
    for i in range(plan.tiles):
        tarvel.huge.write(path, plan, i, merger.label_table(i), labels, picture)
    expected = tarvel.segment_file(path, k=300.0)
    numpy.testing.assert_array_equal(numpy.load(labels), expected)
    assert merger.region_count == expected.max() + 1
    raw = picture.read_bytes()
    assert raw.startswith(b"P6\n220 160\n255\n")
    painted = numpy.frombuffer(raw[-220 * 160 * 3:], numpy.uint8).reshape(160, 220, 3)
    numpy.testing.assert_array_equal(painted, tarvel.segment_image(source, k=300.0))
    # The coordinator's scratch folder goes with it.
    del merger
    assert sorted(p.name for p in tmp_path.iterdir()) == ["crop.ppm", "labels.npy",
                                                          "picture.ppm"]


def test_a_task_gives_the_same_bytes_every_time_and_the_plan_pickles():
    plan = tarvel.huge.plan(EARTH, tile_side=128)
    again = pickle.loads(pickle.dumps(plan))
    assert (again.width, again.height, again.tiles, again.tile_side, again.halo) == (
        1024, 512, 32, 128, plan.halo)
    assert plan.box(9) == (128, 128, 128, 128)
    assert tarvel.huge.tile(EARTH, plan, 9) == tarvel.huge.tile(EARTH, again, 9)


@pytest.mark.parametrize("options, error, message", [
    (dict(sort="s"), ValueError, "cannot run in tiles; use csr or csf"),
    (dict(tile_side=8), ValueError, "tile_side 8: expected a whole number from 16 to 32768"),
    (dict(k=-1.0), ValueError, None),
    (dict(min_size=1.5), TypeError, None),
])
def test_plan_refuses_what_segment_file_refuses_and_what_cannot_be_tiled(options, error,
                                                                          message):
    with pytest.raises(error) as refused:
        tarvel.huge.plan(EARTH, **options)
    if message is None:
        # The same words as tarvel.segment_file's refusal.
        single = {key: value for key, value in options.items() if key != "tile_side"}
        with pytest.raises(error) as expected:
            tarvel.segment_file(EARTH, **single)
        message = str(expected.value)
    assert message in str(refused.value)


def test_files_and_messages_that_do_not_belong_are_refused(tmp_path):
    with pytest.raises(OSError, match="missing.ppm"):
        tarvel.huge.plan(tmp_path / "missing.ppm")
    plan = tarvel.huge.plan(EARTH, tile_side=256)
    with pytest.raises(IndexError, match="tile 8 is not one of the plan's 8"):
        tarvel.huge.tile(EARTH, plan, 8)
    merger = tarvel.huge.Merger(plan, tmp_path)
    outcome = tarvel.huge.tile(EARTH, plan, 1)
    with pytest.raises(ValueError, match="a message of another tile"):
        merger.add_tile(2, outcome)
    with pytest.raises(ValueError, match="ends early"):
        merger.add_tile(1, outcome[:-1])
    with pytest.raises(RuntimeError, match="a tile is missing"):
        merger.merge_tiles()
    with pytest.raises(OSError, match="scratch"):
        tarvel.huge.Merger(plan, tmp_path / "no" / "such")


def run_merger(path, plan, orders, scratch):
    """The three rounds with the tiles of each round handed to the coordinator in the order
    given for it; returns the label map and the picture that the windows give."""
    merger = tarvel.huge.Merger(plan, scratch)
    for i in orders[0]:
        merger.add_tile(i, tarvel.huge.tile(path, plan, i))
    merger.merge_tiles()
    for i in orders[1]:
        merger.add_small_edges(i, tarvel.huge.small_edges(path, plan, i, merger.round_table(i)))
    merger.merge_small_regions()
    labels = numpy.empty((plan.height, plan.width), numpy.int64)
    picture = numpy.empty((plan.height, plan.width, 3), numpy.uint8)
    for i in orders[2]:
        top, left, rows, columns = plan.box(i)
        window = tarvel.huge.window(path, plan, i, merger.label_table(i), picture=True)
        labels[top:top + rows, left:left + columns] = window[0]
        picture[top:top + rows, left:left + columns] = window[1]
    return merger, labels, picture


@pytest.mark.parametrize("seed", [1, 2])
def test_the_order_the_tiles_arrive_in_changes_nothing(tmp_path, crop, seed):
    # The coordinator numbers the regions that reach out of their tiles as the tiles arrive, in
    # each round anew.
    plan = tarvel.huge.plan(crop, tile_side=24, k=300.0, min_size=40)
    shuffle = numpy.random.default_rng(seed).permutation
    orders = [list(shuffle(plan.tiles)) for _ in range(3)]
    merger, labels, picture = run_merger(crop, plan, orders, tmp_path)
    expected = tarvel.segment_file(crop, k=300.0, min_size=40)
    numpy.testing.assert_array_equal(labels, expected)
    numpy.testing.assert_array_equal(
        picture, tarvel.segment_image(tarvel.read(crop), k=300.0, min_size=40))
    assert merger.region_count == expected.max() + 1


@pytest.mark.parametrize("path, side, options", [
    (EARTH, 1024, {}),
    (FIXTURES / "rose.png", 512, dict(k=200.0, min_size=5)),
    (FIXTURES / "rose_crop_1x7.ppm", 16, dict(merge_small=False)),
])
def test_one_tile_leaves_the_coordinator_no_region_and_no_edge(tmp_path, path, side, options):
    # Every region of a tile that covers the image is clean: the tile merges its small regions
    # itself and numbers its labels from its own rows.
    plan = tarvel.huge.plan(path, tile_side=side, **options)
    assert plan.tiles == 1
    merger, labels, _ = run_merger(path, plan, [[0]] * 3, tmp_path)
    assert (merger.dirty_regions, merger.deferred_edges, merger.small_edges,
            merger.small_dirty_regions) == (0, 0, 0, 0)
    numpy.testing.assert_array_equal(labels, tarvel.segment_file(path, **options))


@pytest.mark.parametrize("options", [{}, dict(min_size=100)])
def test_tiles_make_their_own_small_regions_dirty_where_they_meet_one_that_reaches_out(
        tmp_path, options):
    # Halves of the photo hold clean small regions that meet dirty ones: the coordinator merges
    # those with the edge that meets the dirty one, from the size the tile gave them.
    plan = tarvel.huge.plan(EARTH, tile_side=512, **options)
    merger, labels, picture = run_merger(EARTH, plan, [[1, 0]] * 3, tmp_path)
    assert merger.small_dirty_regions > 0
    numpy.testing.assert_array_equal(labels, tarvel.segment_file(EARTH, **options))
    numpy.testing.assert_array_equal(picture,
                                     tarvel.segment_image(tarvel.read(EARTH), **options))


@pytest.mark.parametrize("regions, dtype", [(0, numpy.int32), (2 ** 31, numpy.int32),
                                            (2 ** 31 + 1, numpy.int64)])
def test_the_label_map_is_int64_only_when_int32_cannot_hold_the_labels(tmp_path, crop, regions,
                                                                        dtype):
    plan = tarvel.huge.plan(crop, tile_side=64)
    labels = tmp_path / "labels.npy"
    tarvel.huge.create_outputs(plan, labels, regions=regions)
    assert numpy.load(labels, mmap_mode="r").dtype == dtype
    merger, expected, _ = run_merger(crop, plan, [range(plan.tiles)] * 3, tmp_path)
    for i in range(plan.tiles):
        tarvel.huge.write(crop, plan, i, merger.label_table(i), labels)
    numpy.testing.assert_array_equal(numpy.load(labels), expected)


def test_the_later_rounds_refuse_what_does_not_belong(tmp_path):
    plan = tarvel.huge.plan(EARTH, tile_side=256)
    merger = tarvel.huge.Merger(plan, tmp_path)
    with pytest.raises(RuntimeError, match="not merged yet"):
        merger.round_table(0)
    for i in range(plan.tiles):
        merger.add_tile(i, tarvel.huge.tile(EARTH, plan, i))
    merger.merge_tiles()
    with pytest.raises(RuntimeError, match="not labelled yet"):
        merger.label_table(0)
    edges = tarvel.huge.small_edges(EARTH, plan, 3, merger.round_table(3))
    with pytest.raises(ValueError, match="ends early"):
        merger.add_small_edges(3, edges[:-1])
    with pytest.raises(ValueError, match="a message of another tile"):
        merger.add_small_edges(4, edges)
    with pytest.raises(ValueError, match="a round table of another tile phase"):
        tarvel.huge.small_edges(EARTH, plan, 4, merger.round_table(3).replace(
            b"\x03\x00\x00\x00", b"\x04\x00\x00\x00", 1))
    merger.add_small_edges(3, edges)
    with pytest.raises(RuntimeError, match="small-region edges are missing"):
        merger.merge_small_regions()


@pytest.mark.parametrize("which", ["labels", "picture"])
def test_create_outputs_refuses_a_link_rather_than_write_through_it(tmp_path, which):
    plan = tarvel.huge.plan(EARTH, tile_side=256)
    victim = tmp_path / "victim"
    victim.write_bytes(b"keep")
    paths = dict(labels=tmp_path / "labels.npy", picture=tmp_path / "picture.ppm")
    paths[which].symlink_to(victim)
    with pytest.raises(OSError, match="Too many levels of symbolic links"):
        tarvel.huge.create_outputs(plan, paths["labels"], paths["picture"])
    assert victim.read_bytes() == b"keep"


# The tasks read stored windows: a photograph stored on its side is refused unless the caller asks
# for the stored order, which then gives tarvel.read(..., auto_orient=False)'s labels.
def test_a_turned_photograph_is_refused_unless_auto_orient_is_false(tmp_path):
    path = tmp_path / "turned.jpg"
    path.write_bytes(with_orientation((FIXTURES / "rose.jpg").read_bytes(), 6))
    with pytest.raises(ValueError, match=r"turned\.jpg: its orientation tag says it is stored "
                                         r"turned \(orientation 6\), which tile tasks reading "
                                         r"windows cannot turn; pass auto_orient=False"):
        tarvel.huge.plan(path)
    stored = tarvel.huge.segment_file(path, tile_side=16, auto_orient=False)
    numpy.testing.assert_array_equal(stored, tarvel.segment(tarvel.read(path, auto_orient=False)))
