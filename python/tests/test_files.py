"""segment_to_files: an image file segmented into files, in memory and out of core, against the
named form's files for the same options."""

import json

import numpy
import pytest

import tarvel
from conftest import EXAMPLES

EARTH = EXAMPLES / "earth_1024x512.ppm"
# Below the earth photograph's in-memory need (about 80 MiB), above what it needs out of core.
OUT_OF_CORE = "40M"


@pytest.mark.parametrize("memory", [None, OUT_OF_CORE], ids=["in-memory", "out-of-core"])
@pytest.mark.parametrize("paint,picture,labels", [("mean", "png", "npy"),
                                                  ("boundaries", "ppm", "pgm"),
                                                  ("index", "jpg", "png")])
def test_files_and_statistics_are_the_named_forms(program, tmp_path, memory, paint, picture,
                                                   labels):
    named = program.run(["--quiet", "--threads", "2", "--paint", paint,
                         "--labels", tmp_path / f"named.{labels}",
                         "--stats", tmp_path / "named.json", EARTH, tmp_path / f"named.{picture}"])
    assert named.returncode == 0, named.stderr
    count, table = tarvel.segment_to_files(EARTH, labels=tmp_path / f"module.{labels}",
                                           picture=tmp_path / f"module.{picture}", paint=paint,
                                           stats=True, memory=memory, scratch=tmp_path)
    assert (tmp_path / f"module.{labels}").read_bytes() == (tmp_path / f"named.{labels}").read_bytes()
    assert (tmp_path / f"module.{picture}").read_bytes() == \
        (tmp_path / f"named.{picture}").read_bytes()
    regions = json.loads((tmp_path / "named.json").read_text())["regions"]
    assert count == len(regions)
    assert table["label"].tolist() == list(range(count))
    assert table["size"].tolist() == [region["size"] for region in regions]
    for side in ("left", "top", "right", "bottom"):
        assert table[side].tolist() == [region["bbox"][side] for region in regions]
    assert table["mean"].tolist() == [region["mean"] for region in regions]
    # The scratch folder is gone with the run.
    assert not [entry for entry in tmp_path.iterdir() if entry.is_dir()]


def test_out_of_core_the_label_map_is_segment_files_and_a_tiff_picture_is_tiled(tmp_path):
    count, table = tarvel.segment_to_files(EARTH, labels=tmp_path / "labels.npy",
                                           picture=tmp_path / "picture.tif",
                                           memory=OUT_OF_CORE, scratch=tmp_path)
    assert table is None
    labels = numpy.load(tmp_path / "labels.npy")
    numpy.testing.assert_array_equal(labels, tarvel.segment_file(EARTH))
    assert count == labels.max() + 1
    # Only the streamed writers make a BigTIFF: the run never held the picture.
    assert (tmp_path / "picture.tif").read_bytes()[:4] == b"II+\0"
    numpy.testing.assert_array_equal(tarvel.read(tmp_path / "picture.tif"),
                                     tarvel.segment_image(tarvel.read(EARTH)))


@pytest.mark.parametrize("memory", [None, OUT_OF_CORE], ids=["in-memory", "out-of-core"])
def test_an_output_that_cannot_be_written_is_an_oserror_naming_it_and_leaves_nothing(tmp_path,
                                                                                      memory):
    picture = tmp_path / "missing" / "picture.png"
    with pytest.raises(OSError, match="^" + str(picture)):
        tarvel.segment_to_files(EARTH, labels=tmp_path / "labels.npy", picture=picture,
                                memory=memory, scratch=tmp_path)
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize("keywords,error,message", [
    ({"paint": "blurred"}, ValueError, "^paint blurred: expected index, mean, boundaries or random$"),
    ({"paint": None}, TypeError, "^paint must be a str, not NoneType: pass a paint such as 'mean'$"),
    ({"labels": "labels.txt"}, ValueError, "labels.txt"),
    ({"picture": "picture.gif"}, ValueError, "picture.gif"),
    ({"k": -1.0}, ValueError, "k"),
])
def test_refusals_before_any_work(tmp_path, keywords, error, message):
    with pytest.raises(error, match=message):
        tarvel.segment_to_files(EARTH, **keywords)
    assert list(tmp_path.iterdir()) == []


def test_a_file_that_is_no_image_is_an_oserror(tmp_path):
    path = tmp_path / "text.png"
    path.write_text("no image")
    with pytest.raises(OSError, match="^" + str(path)):
        tarvel.segment_to_files(path, labels=tmp_path / "labels.npy")
    assert not (tmp_path / "labels.npy").exists()


# (picture, label map): the files write and write_labels make are the named form's, byte for byte.
WRITTEN_FORMATS = [("png", "npy"), ("ppm", "pgm"), ("jpg", "png"), ("tif", "tiff"), ("pnm", "TIF")]


@pytest.mark.parametrize("picture, labels", WRITTEN_FORMATS)
def test_write_and_write_labels_make_the_named_forms_files(program, tmp_path, picture, labels):
    rose = EXAMPLES / "rose_70x46.ppm"
    named = program.run(["--quiet", "--paint", "mean", "--labels", tmp_path / f"named.{labels}",
                         rose, tmp_path / f"named.{picture}"])
    assert named.returncode == 0, named.stderr
    image = tarvel.read(rose)
    segmented = tarvel.segment(image)
    tarvel.write(tmp_path / f"module.{picture}", tarvel.paint(segmented, image))
    # Any labels naming the same regions are written as the program numbers them.
    tarvel.write_labels(str(tmp_path / f"module.{labels}"), segmented.astype(numpy.int64) * 7 - 3)
    for name in (f"module.{picture}", f"module.{labels}"):
        assert (tmp_path / name).read_bytes() == (tmp_path / name.replace("module", "named")
                                                  ).read_bytes(), name
    assert sorted(p.name for p in tmp_path.iterdir()) == sorted(
        [f"named.{picture}", f"named.{labels}", f"module.{picture}", f"module.{labels}"])


@pytest.mark.parametrize("extension", ["png", "ppm", "tif", "TIFF", "pnm", ""])
def test_a_written_picture_reads_back_as_the_array(tmp_path, extension):
    rose = tarvel.read(EXAMPLES / "rose_70x46.ppm")
    path = tmp_path / ("picture." + extension if extension else "picture")
    tarvel.write(path, rose)
    numpy.testing.assert_array_equal(tarvel.read(path), rose)
    tarvel.write(path, rose[..., 1])  # replaces it; a gray image is written as gray RGB
    numpy.testing.assert_array_equal(tarvel.read(path), numpy.repeat(rose[..., 1:2], 3, axis=2))
    planes_first = numpy.moveaxis(rose / 255, -1, 0)
    tarvel.write(path, planes_first, channel_axis=0)
    numpy.testing.assert_array_equal(tarvel.read(path), rose)
    assert [p.name for p in tmp_path.iterdir()] == [path.name]


def test_written_labels_read_back_with_numpy_and_as_16_bits(tmp_path):
    labels = tarvel.segment(tarvel.read(EXAMPLES / "rose_70x46.ppm"), k=50.0)
    tarvel.write_labels(tmp_path / "labels.npy", labels)
    read = numpy.load(tmp_path / "labels.npy")
    assert read.dtype == numpy.int32
    numpy.testing.assert_array_equal(read, labels)
    tarvel.write_labels(tmp_path / "labels.tif", labels, label_bits=16)
    tarvel.write_labels(tmp_path / "labels32.tif", labels)
    assert (tmp_path / "labels.tif").stat().st_size < (tmp_path / "labels32.tif").stat().st_size


# (call, the exception, its text) of write and write_labels; an existing file stays as it was.
def write_refusals(folder):
    rose = tarvel.read(EXAMPLES / "rose_70x46.ppm")
    many = numpy.arange(70000).reshape(7, 10000)
    return [
        (lambda: tarvel.write(folder / "old.gif", rose), ValueError,
         f"output {folder / 'old.gif'}: no picture format ends in .gif; name it .png, .jpg, "
         ".jpeg, .tif, .tiff, .ppm or .pnm"),
        (lambda: tarvel.write(folder / "old.npy", rose), ValueError,
         f"output {folder / 'old.npy'}: no picture format ends in .npy; name it .png, .jpg, "
         ".jpeg, .tif, .tiff, .ppm or .pnm"),
        (lambda: tarvel.write(folder / "old.jpg", rose, quality=0), ValueError,
         "quality 0: expected a whole number from 1 to 100"),
        (lambda: tarvel.write(folder / "old.png", rose[:0]), ValueError,
         "unsupported image size 70x0: width and height must be at least 1"),
        (lambda: tarvel.write(folder / "missing" / "new.png", rose), OSError,
         f"{folder / 'missing' / 'new.png'}: cannot create: No such file or directory"),
        (lambda: tarvel.write(folder / "old.png", rose.astype(numpy.int16)), TypeError, None),
        (lambda: tarvel.write_labels(folder / "old.png", many), OSError,
         f"{folder / 'old.png'}: 70000 regions do not fit a 16-bit label map (at most 65535): "
         "use .npy or 32-bit .tif"),
        (lambda: tarvel.write_labels(folder / "old.npy", many, label_bits=16), ValueError,
         f"labels {folder / 'old.npy'}: a .npy label map has 32 bits a label; .tif has 16 or 32"),
        (lambda: tarvel.write_labels(folder / "old.txt", many), ValueError,
         f"labels {folder / 'old.txt'}: a label map's name must end in .npy, .pgm, .png, .tif or "
         ".tiff"),
        (lambda: tarvel.write_labels(folder / "old.npy", many.astype(float)), TypeError,
         "labels must be an integer array, not float64"),
        (lambda: tarvel.write_labels(folder / "old.npy", many, bits=16), TypeError,
         "write_labels() got an unexpected keyword argument 'bits'; did you mean 'label_bits'?"),
    ]


@pytest.mark.parametrize("index", range(len(write_refusals(EXAMPLES))))
def test_write_refusals_leave_the_files_as_they_were(tmp_path, index):
    for name in ("old.gif", "old.npy", "old.jpg", "old.png", "old.txt"):
        (tmp_path / name).write_bytes(b"old")
    call, error, message = write_refusals(tmp_path)[index]
    with pytest.raises(error) as raised:
        call()
    if message is not None:
        assert str(raised.value) == message
    assert sorted(p.name for p in tmp_path.iterdir()) == [
        "old.gif", "old.jpg", "old.npy", "old.png", "old.txt"]
    assert all(p.read_bytes() == b"old" for p in tmp_path.iterdir())


def _outputs_folder(tmp_path):
    """photo.ppm (the earth photograph), twin.ppm a hard link to it, link.ppm a symbolic link to
    it, and old.png an earlier result; returns each file's bytes."""
    (tmp_path / "photo.ppm").write_bytes(EARTH.read_bytes())
    (tmp_path / "twin.ppm").hardlink_to(tmp_path / "photo.ppm")
    (tmp_path / "link.ppm").symlink_to("photo.ppm")
    (tmp_path / "old.png").write_bytes(b"the previous picture")
    return {entry.name: entry.read_bytes() for entry in tmp_path.iterdir()}


@pytest.mark.parametrize("input_name,keywords,message", [
    ("photo.ppm", {"labels": "photo.ppm"},
     "labels {d}/photo.ppm and path {d}/photo.ppm are the same file: the output would replace "
     "the input"),
    ("photo.ppm", {"labels": "twin.ppm", "in_place": True},
     "labels {d}/twin.ppm and path {d}/photo.ppm are the same file: the output would replace "
     "the input"),
    ("link.ppm", {"picture": "photo.ppm"},
     "picture {d}/photo.ppm and path {d}/link.ppm are the same file: the output would replace "
     "the input; in_place=True allows it"),
    ("photo.ppm", {"labels": "old.png", "picture": "old.png"},
     "labels {d}/old.png and picture {d}/old.png are the same file: one output would replace "
     "the other"),
    ("photo.ppm", {"labels": "new.png", "picture": "./new.png"},
     "labels {d}/new.png and picture {d}/./new.png are the same file: one output would replace "
     "the other"),
    ("photo.ppm", {"labels": ""}, "labels needs a file name, not an empty one; None writes none"),
    ("photo.ppm", {"picture": ""},
     "picture needs a file name, not an empty one; None writes none"),
], ids=["labels-are-the-input", "labels-a-hard-link-to-the-input-even-in-place",
        "picture-the-target-of-the-input-link", "labels-are-the-picture", "both-new-one-name",
        "empty-labels", "empty-picture"])
@pytest.mark.parametrize("memory", [None, OUT_OF_CORE], ids=["in-memory", "out-of-core"])
def test_outputs_that_would_replace_the_input_or_each_other_are_refused(tmp_path, memory,
                                                                        input_name, keywords,
                                                                        message):
    before = _outputs_folder(tmp_path)
    named = {key: (str(tmp_path) + "/" + value if isinstance(value, str) and value else value)
             for key, value in keywords.items()}
    with pytest.raises(ValueError) as refused:
        tarvel.segment_to_files(str(tmp_path / input_name), memory=memory, scratch=tmp_path,
                                **named)
    assert str(refused.value) == message.replace("{d}", str(tmp_path))
    assert {entry.name: entry.read_bytes() for entry in tmp_path.iterdir()} == before


@pytest.mark.parametrize("memory", [None, OUT_OF_CORE], ids=["in-memory", "out-of-core"])
def test_in_place_the_picture_replaces_the_input_once_complete(tmp_path, memory):
    before = _outputs_folder(tmp_path)
    count, _ = tarvel.segment_to_files(tmp_path / "photo.ppm", picture=tmp_path / "photo.ppm",
                                       in_place=True, memory=memory, scratch=tmp_path)
    assert count > 1
    numpy.testing.assert_array_equal(tarvel.read(tmp_path / "photo.ppm"),
                                     tarvel.segment_image(tarvel.read(EARTH)))
    # The hard link keeps the photograph: the name moved to a new file.
    assert (tmp_path / "twin.ppm").read_bytes() == before["twin.ppm"]
    assert sorted(entry.name for entry in tmp_path.iterdir()) == sorted(before)


@pytest.mark.parametrize("memory", [None, OUT_OF_CORE], ids=["in-memory", "out-of-core"])
def test_a_truncated_raster_is_warned_about_as_read_warns(tmp_path, memory):
    cut = tmp_path / "cut.ppm"
    cut.write_bytes(EARTH.read_bytes()[:1000000])
    with pytest.warns(RuntimeWarning) as read_warnings:
        tarvel.read(cut)
    with pytest.warns(RuntimeWarning) as run_warnings:
        tarvel.segment_to_files(cut, labels=tmp_path / "labels.npy", memory=memory,
                                scratch=tmp_path)
    assert [str(w.message) for w in run_warnings] == [str(w.message) for w in read_warnings]
    assert [str(w.message) for w in run_warnings] == [
        f"{cut}: raster truncated: read 999984 of 1572864 bytes"]


@pytest.mark.parametrize("twin", ["/dev/stdout", "/dev/fd/1", "/proc/self/fd/1"])
def test_the_program_refuses_a_second_output_on_the_pipe_of_standard_output(program, twin):
    # capture_output makes standard output a pipe, which "-" and the descriptor links share.
    run = program.run(["--quiet", "--stats", twin, EARTH, "-"])
    assert (run.returncode, run.stdout) == (1, "")
    assert run.stderr == (f"tarvel: --stats {twin} and OUTPUT - are the same file: one output "
                          "would replace the other\n")
