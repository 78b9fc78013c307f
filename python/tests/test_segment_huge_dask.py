"""examples/segment_huge_dask.py on a local cluster of four workers: the labels and picture of
the single-process run with small tiles, a worker lost in the middle of a task, a task that
keeps failing, and the refusals made before any cluster starts; no warning for large tables, the
progress lines, an input changed between rounds, and links planted at the old temporary names."""

import contextlib
import os
import socket
import subprocess
import sys

import numpy
import pytest

import tarvel
from conftest import EXAMPLES, ppm_bytes

pytest.importorskip("distributed")

RECIPE = EXAMPLES / "segment_huge_dask.py"


@pytest.fixture(scope="module")
def photo(tmp_path_factory):
    """A part of the bundled photo as a PPM, for 48 tiles of 40 pixels."""
    path = tmp_path_factory.mktemp("photo") / "photo.ppm"
    path.write_bytes(ppm_bytes(tarvel.read(EXAMPLES / "earth_1024x512.ppm")[200:440, 100:420]))
    return path


def run_recipe(*arguments, environment=None):
    return subprocess.run([sys.executable, str(RECIPE), *map(str, arguments)],
                          capture_output=True, text=True, timeout=180,
                          env=dict(os.environ, **(environment or {})))


def picture_of(path, width, height):
    raw = path.read_bytes()
    assert raw.startswith(b"P6\n%d %d\n255\n" % (width, height))
    return numpy.frombuffer(raw[-width * height * 3:], numpy.uint8).reshape(height, width, 3)


def test_a_worker_lost_once_changes_no_label(tmp_path, photo):
    marker = tmp_path / "killed-once"
    labels, picture = tmp_path / "labels.npy", tmp_path / "picture.ppm"
    done = run_recipe("--workers", "4", "--tile-side", "40", "--k", "300", "--labels", labels,
                      "--picture", picture, photo,
                      environment=dict(TARVEL_DASK_KILL_ONCE=str(marker)))
    assert done.returncode == 0, done.stderr
    assert marker.exists(), "no worker was lost on purpose"
    assert "(320x240, 48 tiles of 40) segmented into" in done.stdout
    numpy.testing.assert_array_equal(numpy.load(labels), tarvel.segment_file(photo, k=300.0))
    numpy.testing.assert_array_equal(picture_of(picture, 320, 240),
                                     tarvel.segment_image(tarvel.read(photo), k=300.0))
    assert sorted(p.name for p in tmp_path.iterdir()) == ["killed-once", "labels.npy",
                                                          "picture.ppm"]


def test_the_options_reach_the_workers(tmp_path, photo):
    labels = tmp_path / "labels.npy"
    done = run_recipe("--workers", "4", "--tile-side", "64", "--sort", "csf", "--no-smooth",
                      "--min", "50", "--labels", labels, photo)
    assert done.returncode == 0, done.stderr
    numpy.testing.assert_array_equal(
        numpy.load(labels), tarvel.segment_file(photo, sort="csf", smooth=False, min_size=50))


def test_without_the_small_region_merge_the_tiles_still_count_the_labels(tmp_path, photo):
    labels = tmp_path / "labels.npy"
    done = run_recipe("--workers", "2", "--tile-side", "48", "--no-merge", "--labels", labels,
                      photo)
    assert done.returncode == 0, done.stderr
    numpy.testing.assert_array_equal(numpy.load(labels),
                                     tarvel.segment_file(photo, merge_small=False))


def test_a_task_that_keeps_failing_leaves_no_output(tmp_path, photo):
    labels, picture = tmp_path / "labels.npy", tmp_path / "picture.ppm"
    done = run_recipe("--workers", "4", "--tile-side", "80", "--retries", "0", "--labels",
                      labels, "--picture", picture, photo,
                      environment=dict(TARVEL_DASK_FAIL_ONCE=str(tmp_path / "failed-once")))
    assert done.returncode == 1, done.stderr
    assert "failing once on purpose" in done.stderr.splitlines()[-1]
    assert sorted(p.name for p in tmp_path.iterdir()) == ["failed-once"]


@pytest.mark.parametrize("arguments, message", [
    (["--labels", "{tmp}/l.txt", "{photo}"],
     "--labels {tmp}/l.txt: the label map's name must end in .npy"),
    (["--labels", "{tmp}/l.npy", "--picture", "{tmp}/p.png", "{photo}"],
     "--picture {tmp}/p.png: the picture's name must end in .ppm"),
    (["--labels", "{tmp}/l.npy", "--picture", "{tmp}/l.ppm", "{tmp}/l.ppm"],
     "INPUT {tmp}/l.ppm and --picture {tmp}/l.ppm are the same file"),
    (["--labels", "{tmp}/no/l.npy", "{photo}"], "--labels {tmp}/no/l.npy: no folder {tmp}/no"),
    (["--labels", "{tmp}/l.npy", "--sort", "s", "{photo}"],
     "the module refused the parameters: sort s: the comparison sort"),
    (["--labels", "{tmp}/l.npy", "--tile-side", "8", "{photo}"],
     "the module refused the parameters: tile_side 8: expected a whole number from 16"),
    (["--labels", "{tmp}/l.npy", "--tile-side", "99999999999999999999", "{photo}"],
     "the module refused the parameters: tile_side 99999999999999999999: expected a whole number "
     "from 16 to 32768"),
    (["--labels", "{tmp}/l.npy", "--k", "-1", "{photo}"], "the module refused the parameters: k"),
    (["--labels", "{tmp}/l.npy", "{tmp}/missing.ppm"], "{tmp}/missing.ppm"),
])
def test_bad_arguments_are_refused_before_any_task(tmp_path, photo, arguments, message):
    folders = dict(tmp=tmp_path, photo=photo)
    done = run_recipe(*(argument.format(**folders) for argument in arguments))
    assert done.returncode == 2, done.stderr
    last = done.stderr.splitlines()[-1]
    assert last.startswith("segment_huge_dask.py: " + message.format(**folders)), done.stderr
    assert not list(tmp_path.iterdir())


DRIVER = """
import sys
sys.path.insert(0, {examples!r})
import segment_huge_dask as recipe
{setup}
sys.argv = ["segment_huge_dask.py", *{arguments!r}]
sys.exit(recipe.main())
"""


def run_driven(setup, *arguments):
    """The recipe run from a driver that first runs `setup` (Python source) in the recipe's
    process, with the recipe imported as `recipe`; the tasks are then the module's, which the
    workers import from the examples folder."""
    source = DRIVER.format(examples=str(EXAMPLES), setup=setup,
                           arguments=[str(argument) for argument in arguments])
    path = os.pathsep.join(filter(None, [str(EXAMPLES), os.environ.get("PYTHONPATH")]))
    return subprocess.run([sys.executable, "-c", source], capture_output=True, text=True,
                          timeout=180, env=dict(os.environ, PYTHONPATH=path))


def test_no_warning_for_tables_past_a_megabyte_and_progress_on_request(tmp_path):
    # Two tiles of 1024 whose round tables are over 1 MiB each: sent inside the task graph,
    # they made Dask warn of a large object on every run.
    earth = tarvel.read(EXAMPLES / "earth_1024x512.ppm")
    photo = tmp_path / "photo.ppm"
    photo.write_bytes(ppm_bytes(numpy.ascontiguousarray(numpy.tile(earth, (2, 2, 1)))))
    labels = tmp_path / "labels.npy"
    # Nor for a port that another run holds: the scheduler's default HTTP port.
    with socket.socket() as held:
        with contextlib.suppress(OSError):  # taken already, by another run: as good
            held.bind(("", 8787))
            held.listen()
        done = run_recipe("--workers", "2", "--progress", "--labels", labels, photo)
    assert done.returncode == 0, done.stderr
    assert "Warning" not in done.stderr
    for task in ("tile_task", "small_edge_task", "write_task"):
        assert f"{task}: [{'#' * 40}] 2 of 2, " in done.stderr
    numpy.testing.assert_array_equal(numpy.load(labels), tarvel.segment_file(photo))
    quiet = run_recipe("--workers", "2", "--no-progress", "--labels", labels, photo)
    assert quiet.returncode == 0 and quiet.stderr == ""


CHANGES = {
    "written": "data = bytearray(open(photo, 'rb').read()); data[-3000:] = bytes(3000); "
               "open(photo, 'r+b').write(data)",
    "replaced": "open(photo + '.new', 'wb').write(open(photo, 'rb').read()); "
                "os.replace(photo + '.new', photo)",
    "truncated": "os.truncate(photo, 1000)",
}


@pytest.mark.parametrize("change, reason", [
    ("written", "its content was written to"),
    ("replaced", "it was replaced by another file"),
    ("truncated", "its size went from 230415 to 1000 bytes"),
])
def test_an_input_changed_between_rounds_is_named_as_such(tmp_path, photo, change, reason):
    copy = tmp_path / "photo.ppm"
    copy.write_bytes(photo.read_bytes())
    setup = f"""
import os
photo = {str(copy)!r}
run_round = recipe.run_round
def run_round_then_change(client, task, *rest, **shared):
    run_round(client, task, *rest, **shared)
    if task is recipe.tile_task:
        {CHANGES[change]}
recipe.run_round = run_round_then_change
"""
    labels = tmp_path / "labels.npy"
    done = run_driven(setup, "--workers", "2", "--tile-side", "80", "--labels", labels, copy)
    assert done.returncode == 2, done.stderr
    assert done.stderr.splitlines() == [
        f"segment_huge_dask.py: INPUT {copy} changed during the run ({reason}); no output was "
        "written: run again on a file that stays as it is"]
    assert sorted(p.name for p in tmp_path.iterdir()) == ["photo.ppm"]


def test_a_link_planted_at_the_old_temporary_names_is_not_followed(tmp_path, photo):
    # The temporaries were .NAME.PID.tmp, opened through whatever stood there.
    victim = tmp_path / "victim"
    victim.write_bytes(b"keep")
    setup = f"""
import os
for name in ("labels.npy", "picture.ppm"):
    os.symlink({str(victim)!r}, os.path.join({str(tmp_path)!r}, f".{{name}}.{{os.getpid()}}.tmp"))
"""
    labels, picture = tmp_path / "labels.npy", tmp_path / "picture.ppm"
    done = run_driven(setup, "--workers", "2", "--tile-side", "80", "--labels", labels,
                      "--picture", picture, photo)
    assert done.returncode == 0, done.stderr
    assert victim.read_bytes() == b"keep"
    numpy.testing.assert_array_equal(numpy.load(labels), tarvel.segment_file(photo))
    assert sorted(p.name for p in tmp_path.iterdir() if not p.is_symlink()) == [
        "labels.npy", "picture.ppm", "victim"]
