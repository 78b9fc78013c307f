"""Fixtures shared by the module's tests: the built program, the bundled images, and runs of the
program on arrays, so that every result of the module can be compared with the program's."""

import json
import os
import pathlib
import struct
import subprocess

import numpy
import pytest

import tarvel

ROOT = pathlib.Path(__file__).parents[2]
EXAMPLES = pathlib.Path(os.environ.get("TARVEL_EXAMPLES", ROOT / "examples"))
FIXTURES = ROOT / "tests" / "fixtures"


def ppm_bytes(image):
    """A P6 file holding the (H, W, 3) uint8 array `image`."""
    height, width, _ = image.shape
    return b"P6\n%d %d\n255\n" % (width, height) + numpy.ascontiguousarray(image).tobytes()


def with_orientation(jpeg, orientation):
    """The JPEG with an Exif APP1 segment saying `orientation` after its JFIF segment."""
    directory = struct.pack(">HHHIHHI", 1, 274, 3, 1, orientation, 0, 0)
    payload = b"Exif\0\0MM\0*" + struct.pack(">I", 8) + directory
    at = 4 + int.from_bytes(jpeg[4:6], "big") if jpeg[2:4] == b"\xff\xe0" else 2
    return jpeg[:at] + b"\xff\xe1" + struct.pack(">H", len(payload) + 2) + payload + jpeg[at:]


def luminance(image):
    """The program's gray conversion of an (H, W, 3) image, in the same grouping and precision."""
    red, green, blue = (image[..., c].astype(numpy.float64) for c in range(3))
    return numpy.trunc((green * 0.587 + red * 0.299) + blue * 0.114).astype(numpy.uint8)


class Program:
    """The tarvel binary, run on arrays written to a scratch folder: its nine-argument form
    (segment) and its named form (named)."""

    def __init__(self, path, folder):
        self.path = path
        self.folder = folder
        self.runs = 0

    def run(self, arguments):
        return subprocess.run([self.path, *map(str, arguments)], capture_output=True, text=True)

    def segment(self, image, *, sigma=0.5, k=500.0, min_size=20, smooth=True, merge_small=True,
                sort="csr", rgb=True):
        """The program's raster for `image` and its stage lines (split into fields)."""
        self.runs += 1
        source = self.folder / f"in{self.runs}.ppm"
        output = self.folder / f"out{self.runs}.ppm"
        source.write_bytes(ppm_bytes(image))
        flag = lambda on: 1 if on else 0
        done = self.run([repr(sigma), repr(k), min_size, source, output, flag(smooth),
                         flag(merge_small), sort, flag(rgb)])
        assert done.returncode == 0, done.stderr
        return tarvel.read(output), [line.split() for line in done.stdout.splitlines()]

    def named(self, image, *, paint="index", gray=False, sigma=0.5, k=500.0, min_size=20,
              smooth=True, merge_small=True, sort="csr"):
        """The named form's label map, picture and statistics for `image`."""
        self.runs += 1
        source = self.folder / f"in{self.runs}.ppm"
        output = self.folder / f"out{self.runs}.ppm"
        labels = self.folder / f"labels{self.runs}.npy"
        stats = self.folder / f"stats{self.runs}.json"
        source.write_bytes(ppm_bytes(image))
        options = ["--sigma", repr(sigma), "--k", repr(k), "--min", min_size, "--sort", sort,
                   "--paint", paint, "--labels", labels, "--stats", stats, "--quiet"]
        options += [] if smooth else ["--no-smooth"]
        options += [] if merge_small else ["--no-merge"]
        options += ["--gray"] if gray else []
        done = self.run([*options, source, output])
        assert done.returncode == 0, done.stderr
        return (numpy.load(labels), tarvel.read(output),
                json.loads(stats.read_text()))


@pytest.fixture
def program(tmp_path):
    path = os.environ.get("TARVEL_BINARY")
    if not path:
        pytest.fail("TARVEL_BINARY must name the built program (ctest sets it)")
    return Program(path, tmp_path)


@pytest.fixture(scope="session")
def rose():
    return tarvel.read(EXAMPLES / "rose_70x46.ppm")


@pytest.fixture(scope="session")
def earth():
    return tarvel.read(EXAMPLES / "earth_1024x512.ppm")
