"""examples/segment_dask.py on a local cluster of two workers, one task failing once on purpose."""

import csv
import os
import subprocess
import sys

import numpy
import pytest

import tarvel
from conftest import EXAMPLES, ppm_bytes

pytest.importorskip("distributed")


def test_every_image_gets_its_label_map_and_rows_despite_a_failure(tmp_path, rose):
    inputs = tmp_path / "in"
    inputs.mkdir()
    for i in range(24):  # different images: the rose turned and shifted
        image = numpy.roll(numpy.rot90(rose, k=i % 4), shift=3 * i, axis=1)
        (inputs / f"image{i:02}.ppm").write_bytes(ppm_bytes(numpy.ascontiguousarray(image)))
    # Last in the order of submission, so that the failure on purpose hits a good image.
    (inputs / "zz_broken.ppm").write_bytes(b"P5\n1 1\n255\n\0")
    marker = tmp_path / "failed-once"
    output = tmp_path / "out"
    environment = dict(os.environ, TARVEL_DASK_FAIL_ONCE=str(marker))
    done = subprocess.run([sys.executable, str(EXAMPLES / "segment_dask.py"), str(inputs),
                           str(output), "--workers", "2", "--k", "300", "--sort", "s"],
                          capture_output=True, text=True, env=environment, timeout=120)

    assert done.returncode == 1, done.stderr
    assert marker.exists(), "no task failed on purpose"
    assert f"failed: {inputs / 'zz_broken.ppm'}: not a binary PPM image" in done.stderr
    assert "24 of 25 images segmented" in done.stdout
    with open(output / "regions.csv", newline="") as table:
        rows = list(csv.reader(table))
    assert rows[0] == ["image", "label", "size", "left", "top", "right", "bottom", "mean_red",
                       "mean_green", "mean_blue"]
    by_image = {}
    for row in rows[1:]:
        by_image.setdefault(row[0], []).append([int(value) for value in row[1:]])
    assert sorted(by_image) == [f"image{i:02}" for i in range(24)]
    for name, regions in by_image.items():
        path = inputs / f"{name}.ppm"
        labels = tarvel.segment_file(path, k=300.0, sort="s")
        numpy.testing.assert_array_equal(numpy.load(output / f"{name}.npy"), labels)
        stats = tarvel.stats(labels, tarvel.read(path))
        expected = numpy.column_stack([stats[key] for key in ("label", "size", "left", "top",
                                                              "right", "bottom")] +
                                      [stats["mean"]])
        numpy.testing.assert_array_equal(numpy.array(regions), expected, err_msg=name)
    assert sorted(p.name for p in output.iterdir()) == sorted(
        [f"image{i:02}.npy" for i in range(24)] + ["regions.csv"])
