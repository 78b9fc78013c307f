"""What the module accepts, what it refuses, and the reasons it gives."""

import os
import pathlib
import re
import struct
import subprocess
import sys
import warnings
import zlib

import numpy
import pytest

import tarvel
import tarvel.huge
from conftest import EXAMPLES, FIXTURES, ppm_bytes, with_orientation


def test_channel_axis_and_layout_do_not_change_the_result(rose):
    labels = tarvel.segment(rose)
    planes_first = numpy.moveaxis(rose, -1, 0)  # a (3, H, W) view, not C-contiguous
    numpy.testing.assert_array_equal(tarvel.segment(planes_first, channel_axis=0), labels)
    numpy.testing.assert_array_equal(
        tarvel.segment(numpy.ascontiguousarray(planes_first), channel_axis=0), labels)
    numpy.testing.assert_array_equal(
        tarvel.segment(numpy.moveaxis(rose, -1, 1), channel_axis=1), labels)
    numpy.testing.assert_array_equal(tarvel.segment(numpy.asfortranarray(rose)), labels)
    reversed_rows = rose[::-1]
    numpy.testing.assert_array_equal(tarvel.segment(reversed_rows),
                                     tarvel.segment(reversed_rows.copy()))
    every_other = rose[::2, ::2]
    numpy.testing.assert_array_equal(tarvel.segment(every_other, channel_axis=-1),
                                     tarvel.segment(every_other.copy(), channel_axis=2))


def test_gray_arrays_and_nested_lists_are_taken(rose):
    gray = rose[..., 1]
    numpy.testing.assert_array_equal(tarvel.segment(gray), tarvel.segment(gray.copy()))
    numpy.testing.assert_array_equal(tarvel.segment(numpy.array(gray.tolist(), numpy.uint8)),
                                     tarvel.segment(gray))
    assert tarvel.segment_image(gray).shape == gray.shape + (3,)


def test_the_input_array_is_left_as_it_was(rose):
    image = rose.copy()
    tarvel.segment(image)
    tarvel.segment_image(image)
    numpy.testing.assert_array_equal(image, rose)


@pytest.mark.parametrize("width, height", [(1, 1), (1, 9), (9, 1), (2, 2)])
def test_tiny_images_are_segmented(width, height):
    image = numpy.arange(width * height * 3, dtype=numpy.uint8).reshape(height, width, 3)
    labels = tarvel.segment(image, merge_small=False, k=0.0)
    assert labels.shape == (height, width)
    assert labels.ravel()[0] == 0


# (array, the words the TypeError must contain): each names the dtype and what to pass.
WRONG_DTYPES = [
    (numpy.zeros((4, 4, 3), numpy.float16), ["float16", "image.astype(numpy.float32)"]),
    (numpy.zeros((4, 4), numpy.longdouble), ["float128", "image.astype(numpy.float32)"]),
    (numpy.zeros((4, 4), numpy.uint16), ["uint16", "(image >> 8).astype(numpy.uint8)"]),
    (numpy.zeros((4, 4), numpy.int8), ["int8", "image.astype(numpy.uint8)"]),
    (numpy.zeros((4, 4), bool), ["bool", "image.astype(numpy.uint8) * 255"]),
    ([[1, 2], [3, 4]], ["list", "numpy.asarray(image, dtype=numpy.uint8)"]),
    (numpy.zeros((4, 4), complex), ["complex128", "8-bit samples"]),
]


@pytest.mark.parametrize("image, words", WRONG_DTYPES, ids=lambda v: None)
@pytest.mark.parametrize("function", [tarvel.segment, tarvel.segment_image])
def test_other_dtypes_are_refused_with_what_to_pass(function, image, words):
    with pytest.raises(TypeError) as raised:
        function(image)
    for word in words:
        assert word in str(raised.value)


# (a float sample, its 8 bits): v * 255 in double precision, rounded half up.
FLOAT_SAMPLES = [(0.0, 0), (-0.0, 0), (1.0, 255), (0.5, 128), (0.5 / 255, 1), (254.5 / 255, 255),
                 (127.49999 / 255, 127), (1 / 255, 1), (0.2, 51), (0.498, 127), (0.499, 127)]


@pytest.mark.parametrize("dtype", [numpy.float32, numpy.float64])
def test_float_samples_in_0_to_1_are_scaled_by_255_and_rounded_half_up(dtype):
    values = numpy.array([[v for v, _ in FLOAT_SAMPLES]], dtype)
    labels = numpy.arange(values.size).reshape(values.shape)
    means = tarvel.stats(labels, values)["mean"][:, 0].tolist()
    if dtype == numpy.float64:
        assert means == [b for _, b in FLOAT_SAMPLES]
    # A float32 sample is the double it stands for: 0.2f is 0.20000000298..., still 51.
    assert means == numpy.floor(values.astype(numpy.float64) * 255 + 0.5).ravel().tolist()


@pytest.mark.parametrize("dtype", [numpy.float32, numpy.float64])
def test_a_float_image_is_segmented_as_its_8_bit_samples(rose, dtype):
    scaled = (rose / 255).astype(dtype)
    assert numpy.array_equal(tarvel.segment(scaled), tarvel.segment(rose))
    assert numpy.array_equal(tarvel.segment(scaled[..., 1]), tarvel.segment(rose[..., 1]))
    planes_first = numpy.moveaxis(scaled, -1, 0)
    assert numpy.array_equal(tarvel.segment_image(planes_first, channel_axis=0),
                             tarvel.segment_image(rose))


# (where a bad sample goes, its value as the message shows it): the first in raster order is
# named by its index in the caller's array, as the caller would index it.
BAD_FLOATS = [((3, 5, 1), numpy.nan, "nan"), ((0, 0, 0), -0.1, "-0.1"),
              ((45, 69, 2), 1.1, "1.1"), ((2, 7, 0), numpy.inf, "inf")]


@pytest.mark.parametrize("dtype", [numpy.float32, numpy.float64])
@pytest.mark.parametrize("where, value, shown", BAD_FLOATS, ids=lambda v: None)
def test_a_float_sample_outside_0_to_1_is_refused_naming_the_first(rose, dtype, where, value,
                                                                    shown):
    image = (rose / 255).astype(dtype)
    image[where] = value
    if where < (45, 69, 2):
        image[45, 69, 2] = 2.0  # a later one, not named
    row, column, channel = where
    for array, axis, index in ((image, -1, where),
                               (numpy.moveaxis(image, -1, 0), 0, (channel, row, column))):
        with pytest.raises(ValueError) as raised:
            tarvel.segment(array, channel_axis=axis)
        assert str(raised.value) == ("image[%d, %d, %d] is %s: a float image must hold samples "
                                     "from 0 to 1" % (*index, shown))


def test_objects_that_are_no_arrays_are_refused():
    with pytest.raises(TypeError, match="uint8"):
        tarvel.segment(object())


# (array, keyword arguments, the ValueError's text).
BAD_SHAPES = [
    (numpy.zeros((4, 4, 4), numpy.uint8), {},
     "image has 4 channels: an alpha channel is not segmented; drop it with image[..., :3]"),
    (numpy.zeros((4, 4, 2), numpy.uint8), {},
     "image must have 3 channels on channel_axis -1, not 2"),
    (numpy.zeros((3, 5, 5), numpy.uint8), {},
     "image must have 3 channels on channel_axis -1, not 5"),
    (numpy.zeros((4, 5, 5), numpy.uint8), {"channel_axis": 0},
     "image has 4 channels: an alpha channel is not segmented; drop it with "
     "image.take(range(3), axis=0)"),
    (numpy.zeros((4, 4, 3), numpy.uint8), {"channel_axis": 3},
     "channel_axis 3 is out of range for a 3-D image"),
    (numpy.zeros((4, 4, 3), numpy.uint8), {"channel_axis": -4},
     "channel_axis -4 is out of range for a 3-D image"),
    (numpy.zeros(4, numpy.uint8), {}, "image must have shape (H, W) or (H, W, 3), not (4,)"),
    (numpy.zeros((2, 2, 3, 1), numpy.uint8), {},
     "image must have shape (H, W) or (H, W, 3), not (2, 2, 3, 1)"),
    (numpy.zeros((0, 5), numpy.uint8), {},
     "unsupported image size 5x0: width and height must be at least 1"),
    (numpy.zeros((5, 0, 3), numpy.uint8), {},
     "unsupported image size 0x5: width and height must be at least 1"),
]


@pytest.mark.parametrize("image, keywords, message", BAD_SHAPES, ids=lambda v: None)
def test_unusable_shapes_are_refused_with_the_reason(image, keywords, message):
    with pytest.raises(ValueError) as raised:
        tarvel.segment(image, **keywords)
    assert str(raised.value) == message


# An image past the pixel and edge limit: a broadcast view, so nothing of its size is allocated.
def test_too_many_pixels_or_edges_is_the_programs_reason():
    wide = numpy.broadcast_to(numpy.zeros((1, 1), numpy.uint8), (2, 2**30))
    with pytest.raises(ValueError) as raised:
        tarvel.segment(wide)
    assert str(raised.value) == ("unsupported image size 1073741824x2: more than 2147483647 "
                                 "pixels or graph edges")


def memory_available_bytes():
    with open("/proc/meminfo") as meminfo:
        fields = dict(line.split(":", 1) for line in meminfo)
    return int(fields["MemAvailable"].split()[0]) * 1024


def test_a_run_the_machine_cannot_hold_is_a_memory_error():
    # The largest square image needs about 69 GiB in colour with smoothing.
    if memory_available_bytes() > 70 * 2**30:
        pytest.skip("this machine has the memory for the largest image")
    huge = numpy.broadcast_to(numpy.zeros((1, 1, 3), numpy.uint8), (23171, 23171, 3))
    # The comparison sort cannot go out of core, so the refusal does not hang on the scratch
    # space free: with a counting sort a disk with room would take the run.
    with pytest.raises(MemoryError, match=r"^not enough memory: a 23171x23171 image needs about "
                                          r"\d+ MiB, \d+ MiB available; the comparison sort"):
        tarvel.segment(huge, sort="s")


# (keyword arguments, the exception, its text): what only Python has. The parameters the
# command line shares are refused by the rows of tests/fixtures/parameter_refusals.tsv below.
BAD_PARAMETERS = [
    ({"start_label": 2**31 - 3}, ValueError,
     "start_label 2147483645 leaves no room for the labels of 3220 pixels in 32 bits"),
    ({"start_label": -2**31 - 1}, ValueError,
     "start_label -2147483649 leaves no room for the labels of 3220 pixels in 32 bits"),
    ({"report": "print"}, TypeError, "report must be callable or None"),
    ({"k": "500"}, TypeError, "k must be a number, not str: pass a float such as 500.0"),
    ({"min_size": 2.5}, TypeError, "min_size must be an int, not float: pass a whole number such as 20"),
    ({"smooth": 1}, TypeError, "smooth must be True or False, not int"),
    ({"sort": 1}, TypeError, "sort must be a str, not int: pass 's', 'csr' or 'csf'"),
    ({"memory": 1.5}, TypeError,
     "memory must be an int, a str or None, not float: pass bytes or a size such as '16G'"),
    ({"memory": -5}, ValueError,
     "memory -5: expected a size of at least 1 byte, such as 512M or 16G (bytes, or K, M, G or T: "
     "powers of 1024)"),
]


@pytest.mark.parametrize("memory", [2**62 + 1, 2**70, 10**400, "99999999T", "4611686018427387905"])
def test_a_budget_beyond_any_machine_is_held_to_the_machine_as_on_the_command_line(rose, memory):
    assert numpy.array_equal(tarvel.segment(rose, memory=memory), tarvel.segment(rose))


def shared_refusals():
    """The rows of the refusal table the command line and the library share, as Python calls:
    (keyword arguments, the ValueError's text)."""
    python_names = {"sigma": "sigma", "k": "k", "min": "min_size", "sort": "sort", "memory": "memory"}
    rows = []
    for line in (FIXTURES / "parameter_refusals.tsv").read_text().splitlines():
        if not line or line.startswith("#"):
            continue
        name, value, tail = line.split("\t")
        text = name in ("sort", "memory")
        given = value if text else int(value) if name == "min" else float(value)
        shown = repr(given) if name == "memory" else value if text else repr(given)
        rows.append(({python_names[name]: given}, python_names[name] + " " + shown + tail))
    return rows


@pytest.mark.parametrize("keywords, message", shared_refusals(), ids=lambda v: None)
@pytest.mark.parametrize("function", [tarvel.segment, tarvel.segment_image])
def test_the_command_lines_refusals_are_value_errors_with_its_text(rose, function, keywords,
                                                                    message):
    with pytest.raises(ValueError) as raised:
        function(rose, **keywords)
    assert str(raised.value) == message


def test_a_refused_parameter_is_named_before_the_file_is_opened(tmp_path):
    with pytest.raises(ValueError, match="^k -1.0: expected "):
        tarvel.segment_file(tmp_path / "missing.ppm", k=-1.0)


@pytest.mark.parametrize("call", [
    lambda rose, folder: tarvel.segment(rose, scratch=folder, memory="1M"),
    lambda rose, folder: tarvel.segment_to_files(EXAMPLES / "rose_70x46.ppm", scratch=folder,
                                                 memory="1M"),
    lambda rose, folder: tarvel.huge.plan(folder / "rose.ppm"),
    lambda rose, folder: tarvel.huge.Merger(tarvel.huge.plan(EXAMPLES / "rose_70x46.ppm"), folder),
], ids=["segment", "segment_to_files", "huge.plan", "huge.Merger"])
def test_a_scratch_folder_or_task_path_with_a_nul_byte_is_a_value_error(rose, tmp_path, call):
    with pytest.raises(ValueError, match="^embedded null byte in the path '.*x00"):
        call(rose, pathlib.Path(str(tmp_path) + "\x00tail"))
    assert list(tmp_path.parent.glob(tmp_path.name + "*")) == [tmp_path]


def test_a_path_with_a_nul_byte_is_refused_as_open_refuses_it(tmp_path):
    good = tmp_path / "good.png"
    good.write_bytes(b"")
    for call in (tarvel.read, tarvel.segment_file):
        with pytest.raises(ValueError, match="embedded null byte"):
            call(str(good) + "\x00.jpg")


@pytest.mark.parametrize("keywords, error, message", BAD_PARAMETERS, ids=lambda v: None)
def test_unusable_parameters_are_refused_with_the_reason(rose, keywords, error, message):
    with pytest.raises(error) as raised:
        tarvel.segment(rose, **keywords)
    assert str(raised.value) == message


@pytest.mark.parametrize("function", [tarvel.segment, tarvel.segment_file])
def test_a_memory_budget_refuses_the_runs_it_cannot_hold_and_changes_no_other(rose, function):
    source = rose if function is tarvel.segment else EXAMPLES / "rose_70x46.ppm"
    with pytest.raises(MemoryError, match=r"not enough memory: a 70x46 image needs about \d+ KiB, "
                                          r"1 KiB allowed \(out of core about \d+ KiB\)$"):
        function(source, memory="1K")
    with pytest.raises(MemoryError, match=r"1 KiB allowed; the comparison sort s needs every edge "
                                          r"in memory, the counting sorts csr and csf can segment "
                                          r"the image out of core$"):
        function(source, memory="1K", sort="s")
    expected = tarvel.segment(rose)
    # "1M" is below the in-memory run's need: the run goes out of core, to the same labels.
    for memory in ("16G", 2**40, None, "1M"):
        numpy.testing.assert_array_equal(function(source, memory=memory), expected)


@pytest.mark.parametrize("sort", ["csr", "csf"])
@pytest.mark.parametrize("smooth, merge_small", [(True, True), (False, False), (True, False)])
def test_a_run_out_of_core_gives_the_labels_of_the_run_in_memory(tmp_path, sort, smooth,
                                                                 merge_small):
    earth = tarvel.read(EXAMPLES / "earth_1024x512.ppm")
    for image in (earth, earth[..., 1]):
        keywords = dict(sort=sort, smooth=smooth, merge_small=merge_small)
        expected = tarvel.segment(image, **keywords)
        numpy.testing.assert_array_equal(
            tarvel.segment(image, memory="32M", scratch=tmp_path, **keywords), expected)
        assert list(tmp_path.iterdir()) == []


def test_a_scratch_folder_that_cannot_be_made_is_a_memory_error_naming_it(rose, tmp_path):
    missing = tmp_path / "missing"
    with pytest.raises(MemoryError, match=r"out of core it needs about \d+ [KM]iB and \d+ [KM]iB of "
                                          r"scratch space, and .*missing: cannot create the "
                                          r"scratch folder: No such file or directory$"):
        tarvel.segment(rose, memory="1M", scratch=missing)
    with pytest.raises(TypeError, match=r"^scratch must be a str, a path or None, not int$"):
        tarvel.segment(rose, scratch=3)


def test_sigma_matters_only_with_smoothing(rose):
    numpy.testing.assert_array_equal(tarvel.segment(rose, smooth=False, sigma=1e9),
                                     tarvel.segment(rose, smooth=False))


def test_the_parameters_are_keyword_only(rose):
    with pytest.raises(TypeError):
        tarvel.segment(rose, 500.0)


def test_a_report_that_raises_passes_its_error_on(rose):
    def report(stage, milliseconds):
        raise RuntimeError(stage)

    with pytest.raises(RuntimeError, match="^Inicialization$"):
        tarvel.segment(rose, report=report)


def test_read_gives_the_files_samples(tmp_path):
    image = numpy.arange(5 * 7 * 3, dtype=numpy.uint8).reshape(5, 7, 3)
    path = tmp_path / "small.ppm"
    path.write_bytes(ppm_bytes(image))
    for name in (path, str(path), bytes(path)):
        numpy.testing.assert_array_equal(tarvel.read(name), image)


def test_a_truncated_raster_warns_and_reads_black(tmp_path):
    image = numpy.full((2, 3, 3), 200, numpy.uint8)
    path = tmp_path / "short.ppm"
    path.write_bytes(ppm_bytes(image)[:-4])
    with pytest.warns(RuntimeWarning, match=r"short\.ppm: raster truncated: read 14 of 18 bytes"):
        read = tarvel.read(path)
    assert read.reshape(-1)[:14].tolist() == [200] * 14
    assert read.reshape(-1)[14:].tolist() == [0] * 4


# A raster longer than its header says: the module warns with the program's text (its line
# without "tarvel: warning: ") and reads the same samples.
def test_a_longer_raster_gives_the_programs_warning(program, tmp_path):
    image = numpy.arange(2 * 3 * 3, dtype=numpy.uint8).reshape(2, 3, 3)
    path = tmp_path / "long.ppm"
    path.write_bytes(ppm_bytes(image) + b"\0\0\0")
    done = program.run([0.5, 500, 20, path, tmp_path / "out.ppm", 1, 1, "csr", 1])
    expected = [line.removeprefix("tarvel: warning: ") for line in done.stderr.splitlines()]
    assert done.returncode == 0 and len(expected) == 1, done.stderr
    with pytest.warns(RuntimeWarning) as warned:
        numpy.testing.assert_array_equal(tarvel.read(path), image)
    assert [str(warning.message) for warning in warned] == expected


def png_bytes(image, colour_type):
    """An 8-bit PNG of the (H, W, C) uint8 array `image`, of PNG colour type `colour_type`."""
    height, width = image.shape[:2]
    raw = b"".join(b"\0" + row.tobytes() for row in image)

    def chunk(kind, data):
        return (struct.pack(">I", len(data)) + kind + data +
                struct.pack(">I", zlib.crc32(kind + data)))
    header = struct.pack(">IIBBBBB", width, height, 8, colour_type, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw)) +
            chunk(b"IEND", b""))


# Alpha below 255 anywhere: read and segment_to_files warn with the program's line, and the
# colours are read as stored; a fully opaque alpha warns about nothing.
def test_alpha_that_is_not_opaque_warns_as_the_program_does(program, tmp_path):
    rgba = numpy.arange(4 * 5 * 4, dtype=numpy.uint8).reshape(4, 5, 4)
    rgba[..., 3] = 255
    rgba[2, 3, 3] = 17
    path = tmp_path / "rgba.png"
    path.write_bytes(png_bytes(rgba, 6))
    done = program.run(["--quiet", path, tmp_path / "out.ppm"])
    expected = [line.removeprefix("tarvel: warning: ") for line in done.stderr.splitlines()]
    assert expected == [f"{path}: alpha is not fully opaque: dropped, the colours kept as stored"]
    with pytest.warns(RuntimeWarning) as warned:
        numpy.testing.assert_array_equal(tarvel.read(path), rgba[..., :3])
    assert [str(warning.message) for warning in warned] == expected
    with pytest.warns(RuntimeWarning) as warned:
        tarvel.segment_to_files(path, labels=tmp_path / "labels.npy")
    assert [str(warning.message) for warning in warned] == expected

    rgba[2, 3, 3] = 255
    path.write_bytes(png_bytes(rgba, 6))
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        numpy.testing.assert_array_equal(tarvel.read(path), rgba[..., :3])


# The eight orientations as NumPy writes them: mirrorings, quarter turns and transposes of the
# stored rows.
@pytest.mark.parametrize("orientation,shown", [
    (1, lambda a: a),
    (2, numpy.fliplr),
    (3, lambda a: numpy.rot90(a, 2)),
    (4, numpy.flipud),
    (5, lambda a: a.transpose(1, 0, 2)),
    (6, lambda a: numpy.rot90(a, -1)),
    (7, lambda a: numpy.rot90(a, 2).transpose(1, 0, 2)),
    (8, lambda a: numpy.rot90(a, 1)),
])
def test_read_turns_a_photograph_as_its_orientation_says_unless_asked_not_to(tmp_path,
                                                                             orientation, shown):
    path = tmp_path / "turned.jpg"
    path.write_bytes(with_orientation((FIXTURES / "rose.jpg").read_bytes(), orientation))
    stored = tarvel.read(path, auto_orient=False)
    numpy.testing.assert_array_equal(stored, tarvel.read(FIXTURES / "rose.jpg"))
    numpy.testing.assert_array_equal(tarvel.read(path), shown(stored))


# (fixture, the file with the same pixels): PNG is lossless; the JPEG files' pixels are netpbm's
# decoding of them. Gray files read as (H, W), colour ones as (H, W, 3).
SAME_PIXELS = [
    ("rose.png", EXAMPLES / "rose_70x46.ppm"),
    ("rose_interlaced.png", EXAMPLES / "rose_70x46.ppm"),
    ("rose.jpg", FIXTURES / "rose_jpeg.ppm"),
    ("rose_gray.jpg", FIXTURES / "rose_gray_jpeg.pgm"),
]


@pytest.mark.parametrize("name, same", SAME_PIXELS, ids=[name for name, _ in SAME_PIXELS])
def test_every_format_of_the_readers_is_read_and_segmented(name, same):
    image = tarvel.read(FIXTURES / name)
    numpy.testing.assert_array_equal(image, tarvel.read(same))
    assert image.ndim == (2 if "gray" in name else 3)
    numpy.testing.assert_array_equal(tarvel.segment_file(FIXTURES / name, k=300.0),
                                     tarvel.segment(image, k=300.0))


def gray_tiff(width, height, compression, offsets, counts, rows, bits=8, data=b""):
    """A little-endian TIFF of a gray image in strips: `data` at offset 8, then the directory,
    then the strips' offsets and byte counts (len(offsets) of each; `counts` may be shorter)."""
    def entry(tag, kind, count, value):
        return struct.pack("<HHI", tag, kind, count) + value

    directory = 8 + len(data)
    arrays = directory + 2 + 9 * 12 + 4
    offsets_bytes = struct.pack(f"<{len(offsets)}I", *offsets)
    counts_bytes = struct.pack(f"<{len(counts)}I", *counts)
    entries = [entry(256, 4, 1, struct.pack("<I", width)),
               entry(257, 4, 1, struct.pack("<I", height)),
               entry(258, 3, 1, struct.pack("<HH", bits, 0)),
               entry(259, 3, 1, struct.pack("<HH", compression, 0)),
               entry(262, 3, 1, struct.pack("<HH", 1, 0)),
               entry(273, 4, len(offsets), struct.pack("<I", arrays) if len(offsets) > 1
                     else offsets_bytes),
               entry(277, 3, 1, struct.pack("<HH", 1, 0)),
               entry(278, 4, 1, struct.pack("<I", rows)),
               entry(279, 4, len(counts), struct.pack("<I", arrays + len(offsets_bytes))
                     if len(counts) > 1 else counts_bytes)]
    return (b"II*\0" + struct.pack("<I", directory) + data + struct.pack("<H", len(entries))
            + b"".join(entries) + b"\0\0\0\0" + offsets_bytes + counts_bytes)


# Files the program refuses: the module's OSError is the named form's line (which reads every
# format, as the module does) without "tarvel: ".
BAD_FILES = {
    "missing": None,
    "folder": "",
    "empty": b"",
    "not-an-image": b"P7\n1 1\n",
    "no-samples": b"P3\n2 2\n255\n",
    "zero-width": b"P6\n0 5\n255\n",
    # Past 2^36 pixels, which no run takes; a smaller size past the in-memory limit goes out of
    # core in the program, where the module's whole-image reader refuses it.
    "too-many-pixels": b"P5\n65536 2097152\n255\n",
    # A JBIG strip whose own header declares 200000 x 200000 pixels: libjbig, handed it, ends the
    # process; the compression is refused before.
    "jbig-declaring-its-own-size": gray_tiff(
        16, 16, 34661, [8], [20], 16, bits=1,
        data=b"\0\0\1\0" + struct.pack(">III", 200000, 200000, 128) + b"\0\0\0\0"),
    # 16 strips of 4 rows, with 4 offsets: libtiff drops the tag and would read the rest from
    # the file's first byte.
    "damaged-strip-offsets": gray_tiff(16, 64, 1, [8 + 64 * i for i in range(4)], [64] * 16, 4,
                                       data=bytes(1024)),
}


@pytest.mark.parametrize("name", BAD_FILES)
def test_unreadable_files_are_refused_with_the_programs_reason(program, tmp_path, name):
    path = tmp_path / name
    content = BAD_FILES[name]
    if content == "":
        path.mkdir()
    elif content is not None:
        path.write_bytes(content)
    done = program.run(["--quiet", path, tmp_path / "out.ppm"])
    assert done.returncode == 2
    expected = done.stderr.strip().removeprefix("tarvel: ")
    for function in (tarvel.read, tarvel.segment_file):
        with pytest.raises(OSError) as raised:
            function(path)
        assert str(raised.value) == expected


def test_segment_file_refuses_a_run_too_large_from_its_header_as_the_program_does(program,
                                                                                  tmp_path):
    if memory_available_bytes() > 80 * 2**30:
        pytest.skip("this machine has the memory for the largest image")
    path = tmp_path / "huge.ppm"
    path.write_bytes(b"P6\n23171 23171\n255\n")
    # The comparison sort, which cannot go out of core: with a counting sort a scratch disk with
    # room would take the run, on a raster of black.
    done = program.run(["--sort", "s", path, tmp_path / "out.ppm"])
    assert done.returncode == 4
    with pytest.raises(MemoryError) as raised:
        tarvel.segment_file(path, sort="s")
    # The memory available and the scratch space free may move between the two runs; the rest
    # of the line may not.
    expected = done.stderr.strip().removeprefix("tarvel: ")

    def steady(line):
        return re.sub(r"\d+ [KM]iB (available|free)", r"N MiB \1", line)

    assert steady(str(raised.value)) == steady(expected)


def test_segment_file_refuses_sigma_before_opening_the_file(tmp_path):
    with pytest.raises(ValueError, match="^sigma 1000000000.0 cannot be used for smoothing$"):
        tarvel.segment_file(tmp_path / "missing.ppm", sigma=1e9)


def test_version_is_the_projects():
    assert tarvel.__version__ == "1.0.0"
    assert tarvel.segment.__doc__ and "min_size" in tarvel.segment.__doc__


# (call, the exception, its text) for the drawing and measuring functions.
PAINT_REFUSALS = [
    (lambda l, i: tarvel.paint(l, i, mode="blurred"), ValueError,
     "mode blurred: expected index, mean, boundaries or random"),
    (lambda l, i: tarvel.paint(l), ValueError, "mode 'mean' needs the image"),
    (lambda l, i: tarvel.paint(l.astype(float), i), TypeError,
     "labels must be an integer array, not float64"),
    (lambda l, i: tarvel.paint(l[0], i), ValueError, "labels must have shape (H, W), not (70,)"),
    (lambda l, i: tarvel.stats(l, i[1:]), ValueError,
     "the image is 70x45 pixels, the labels have shape (46, 70)"),
    (lambda l, i: tarvel.stats(l, i.astype(numpy.int16)), TypeError, None),
    (lambda l, i: tarvel.paint(l[:0], None, mode="random"), ValueError,
     "unsupported image size 70x0: width and height must be at least 1"),
]


@pytest.mark.parametrize("call, error, message", PAINT_REFUSALS, ids=lambda v: None)
def test_paint_and_stats_refuse_what_they_cannot_use(rose, call, error, message):
    labels = tarvel.segment(rose)
    with pytest.raises(error) as raised:
        call(labels, rose)
    if message is not None:
        assert str(raised.value) == message


# (call, the TypeError's text): a wrong type is named in one line, never with a dump of the
# arguments (the image among them).
WRONG_TYPES = [
    (lambda image: tarvel.segment(image, k=[1, 2]),
     "k must be a number, not list: pass a float such as 500.0"),
    (lambda image: tarvel.segment(image, channel_axis="0"),
     "channel_axis must be an int, not str: pass a whole number such as 20"),
    (lambda image: tarvel.paint(tarvel.segment(image), image, mode=5),
     "mode must be a str, not int: pass a paint such as 'mean'"),
    (lambda image: tarvel.stats(tarvel.segment(image), image, channel_axis=None),
     "channel_axis must be an int, not NoneType: pass a whole number such as 20"),
    (lambda image: tarvel.paint(image.tolist(), image),
     "labels must be a numpy.ndarray of integers, not list: "
     "pass numpy.asarray(labels, dtype=numpy.int32)"),
]



# (call, the TypeError's text): a call no function of the module can take, refused in one line
# of Python's words, with the keyword meant where the caller wrote the command line's or a cut one.
WRONG_CALLS = [
    (lambda i: tarvel.segment(i, min=50),
     "segment() got an unexpected keyword argument 'min'; did you mean 'min_size'?"),
    (lambda i: tarvel.segment_image(i, merge=False),
     "segment_image() got an unexpected keyword argument 'merge'; did you mean 'merge_small'?"),
    (lambda i: tarvel.segment(i, **{"no-smooth": True}),
     "segment() got an unexpected keyword argument 'no-smooth'; did you mean 'smooth'?"),
    (lambda i: tarvel.segment(i, channel=0),
     "segment() got an unexpected keyword argument 'channel'; did you mean 'channel_axis'?"),
    (lambda i: tarvel.segment(i, blur=2),
     "segment() got an unexpected keyword argument 'blur'"),
    (lambda i: tarvel.segment_file(EXAMPLES / "rose_70x46.ppm", min=5),
     "segment_file() got an unexpected keyword argument 'min'; did you mean 'min_size'?"),
    (lambda i: tarvel.segment_to_files(EXAMPLES / "rose_70x46.ppm", **{"label-bits": 16}),
     "segment_to_files() got an unexpected keyword argument 'label-bits'; did you mean "
     "'label_bits'?"),
    (lambda i: tarvel.paint(tarvel.segment(i), i, paint="mean"),
     "paint() got an unexpected keyword argument 'paint'; did you mean 'mode'?"),
    (lambda i: tarvel.stats(tarvel.segment(i), i, mode="mean"),
     "stats() got an unexpected keyword argument 'mode'"),
    (lambda i: tarvel.read(EXAMPLES / "rose_70x46.ppm", k=1),
     "read() got an unexpected keyword argument 'k'"),
    (lambda i: tarvel.huge.plan(EXAMPLES / "rose_70x46.ppm", min=5),
     "plan() got an unexpected keyword argument 'min'; did you mean 'min_size'?"),
    (lambda i: tarvel.huge.segment_file(EXAMPLES / "rose_70x46.ppm", tile=64),
     "segment_file() got an unexpected keyword argument 'tile'; did you mean 'tile_side'?"),
    (lambda i: tarvel.segment(i, 300.0), "segment() takes 1 positional argument but 2 were given"),
    (lambda i: tarvel.segment(), "segment() missing required argument 'image'"),
    (lambda i: tarvel.segment(i, image=i), "segment() got multiple values for argument 'image'"),
    (lambda i: tarvel.stats(tarvel.segment(i)), "stats() missing required argument 'image'"),
    # Types pybind11 itself would have refused with every argument's repr.
    (lambda i: tarvel.segment_to_files(EXAMPLES / "rose_70x46.ppm", stats="yes"),
     "stats must be True or False, not str"),
    (lambda i: tarvel.segment_to_files(EXAMPLES / "rose_70x46.ppm", paint=None),
     "paint must be a str, not NoneType: pass a paint such as 'mean'"),
    (lambda i: tarvel.huge.plan(EXAMPLES / "rose_70x46.ppm", tile_side="16"),
     "tile_side must be an int, not str: pass a whole number such as 20"),
]


@pytest.mark.parametrize("call, message", WRONG_TYPES + WRONG_CALLS, ids=lambda v: None)
def test_a_wrong_type_or_keyword_is_one_line_naming_it(rose, call, message):
    with pytest.raises(TypeError) as raised:
        call(rose)
    assert str(raised.value) == message
    assert "\n" not in str(raised.value)


def test_a_tile_side_past_every_integer_is_one_line_with_the_callers_value():
    with pytest.raises(ValueError) as raised:
        tarvel.huge.plan(EXAMPLES / "rose_70x46.ppm", tile_side=10**20)
    assert str(raised.value) == ("tile_side 100000000000000000000: expected a whole number from "
                                 "16 to 32768")


def test_help_shows_each_functions_own_signature():
    for name in tarvel.__all__[1:]:
        first = getattr(tarvel, name).__doc__.splitlines()[0]
        assert first.startswith(name + "(") and "*args" not in first, first


def png_header_only(width, height):
    """A PNG signature and an IHDR chunk of an 8-bit RGB image of the given size, one IDAT of
    next to nothing, then IEND."""
    import struct
    import zlib

    def chunk(kind, data):
        return (struct.pack(">I", len(data)) + kind + data +
                struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))
    ihdr = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + chunk(b"IDAT", zlib.compress(b"")) +
            chunk(b"IEND", b""))


def test_read_refuses_from_the_header_what_the_memory_cannot_hold(tmp_path):
    # Under a 1 GiB address space a 23170 x 23170 colour image (1.5 GiB decoded) is refused before
    # its raster is allocated, with the program's text, and at once.
    bomb = tmp_path / "bomb.png"
    bomb.write_bytes(png_header_only(23170, 23170))
    script = (
        "import resource, sys, tarvel\n"
        "resource.setrlimit(resource.RLIMIT_AS, (1 << 30, 1 << 30))\n"
        "for call in (tarvel.read, tarvel.segment_file):\n"
        "    try:\n"
        "        call(sys.argv[1])\n"
        "    except MemoryError as error:\n"
        "        print(error)\n")
    done = subprocess.run([sys.executable, "-c", script, str(bomb)], capture_output=True,
                          text=True, timeout=60, env=dict(os.environ, OMP_NUM_THREADS="1"))
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    assert len(lines) == 2
    for line in lines:
        assert line.startswith(str(bomb) + ": not enough memory: a 23170x23170 image needs about ")
