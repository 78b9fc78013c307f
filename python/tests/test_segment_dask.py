"""examples/segment_dask.py on a local cluster of two workers: one task failing once on purpose, a
folder of mixed formats, and the refusals made before any cluster starts (the output folder =
the input folder also by a link or a bind mount); --workers held to the processors, the progress
line, and the outputs written whole through fresh temporaries."""

import contextlib
import csv
import os
import shutil
import socket
import subprocess
import sys

import numpy
import pytest

import tarvel
from conftest import EXAMPLES, FIXTURES, ppm_bytes

pytest.importorskip("distributed")


def test_every_image_gets_its_label_map_and_rows_despite_a_failure(tmp_path, rose):
    inputs = tmp_path / "in"
    inputs.mkdir()
    for i in range(24):  # different images: the rose turned and shifted
        image = numpy.roll(numpy.rot90(rose, k=i % 4), shift=3 * i, axis=1)
        (inputs / f"image{i:02}.ppm").write_bytes(ppm_bytes(numpy.ascontiguousarray(image)))
    # Last in the order of submission, so that the failure on purpose hits a good image.
    (inputs / "zz_broken.ppm").write_bytes(b"P7\n1 1\n255\n\0")
    marker = tmp_path / "failed-once"
    output = tmp_path / "out"
    environment = dict(os.environ, TARVEL_DASK_FAIL_ONCE=str(marker))
    done = subprocess.run([sys.executable, str(EXAMPLES / "segment_dask.py"), str(inputs),
                           str(output), "--workers", "2", "--k", "300", "--sort", "s",
                           "--format", "none"],
                          capture_output=True, text=True, env=environment, timeout=120)

    assert done.returncode == 1, done.stderr
    assert marker.exists(), "no task failed on purpose"
    assert f"failed: {inputs / 'zz_broken.ppm'}: not an image tarvel reads" in done.stderr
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


def run_recipe(*arguments):
    return subprocess.run([sys.executable, str(EXAMPLES / "segment_dask.py"), *map(str, arguments)],
                          capture_output=True, text=True, timeout=120)


def test_a_mixed_folder_gives_every_image_its_picture_and_reports_the_rest(tmp_path):
    inputs = tmp_path / "in"
    inputs.mkdir()
    shutil.copy(EXAMPLES / "rose_70x46.ppm", inputs / "-dash.ppm")
    shutil.copy(FIXTURES / "rose.png", inputs / "photo.PNG")
    shutil.copy(FIXTURES / "rose.jpg", inputs / "camera.jpg")
    shutil.copy(FIXTURES / "rose.tif", inputs / "scan.tif")
    shutil.copy(EXAMPLES / "rose_70x46.ppm", inputs / "new\nline.ppm")
    (inputs / "link.ppm").symlink_to("-dash.ppm")
    (inputs / "notes.txt").write_text("not an image")
    output = tmp_path / "out"
    done = run_recipe(inputs, output, "--workers", "2", "--min", "10", "--paint", "boundaries")

    assert done.returncode == 0, done.stderr
    assert f"skipped {inputs / 'notes.txt'}: not named as an image" in done.stderr
    assert "6 of 6 images segmented" in done.stdout
    stems = ["-dash", "photo", "camera", "scan", "new\nline", "link"]
    for stem in stems:
        source = next(inputs.glob(f"{stem}.*"))
        labels = tarvel.segment_file(source, min_size=10)
        numpy.testing.assert_array_equal(numpy.load(output / f"{stem}.npy"), labels)
        picture = tarvel.paint(labels, tarvel.read(source), mode="boundaries")
        numpy.testing.assert_array_equal(tarvel.read(output / f"{stem}.png"), picture,
                                         err_msg=stem)
    assert sorted(p.name for p in output.iterdir()) == sorted(
        [f"{stem}.npy" for stem in stems] + [f"{stem}.png" for stem in stems] + ["regions.csv"])


def test_the_ppm_picture_is_the_programs(tmp_path, program):
    inputs = tmp_path / "in"
    inputs.mkdir()
    shutil.copy(EXAMPLES / "rose_70x46.ppm", inputs / "rose.ppm")
    done = run_recipe(inputs, tmp_path / "out", "--workers", "1", "--format", "ppm",
                      "--labels", "none", "--paint", "mean", "--k", "300")
    assert done.returncode == 0, done.stderr
    direct = tmp_path / "direct.ppm"
    ran = program.run(["--quiet", "--paint", "mean", "--k", "300", inputs / "rose.ppm", direct])
    assert ran.returncode == 0, ran.stderr
    assert (tmp_path / "out" / "rose.ppm").read_bytes() == direct.read_bytes()
    assert sorted(p.name for p in (tmp_path / "out").iterdir()) == ["regions.csv", "rose.ppm"]


@pytest.mark.parametrize("arguments, message", [
    (["--workers", "0"], "error: argument --workers: 0: expected a whole number of at least 1"),
    (["--workers", "-1"], "error: argument --workers: -1: expected a whole number of at least 1"),
    (["--retries", "-1"], "error: argument --retries: -1: expected a whole number of at least 0"),
    (["--format", "gif"], "error: argument --format: invalid choice: 'gif' (choose from 'png', 'ppm', 'none')"),
    (["--paint", "blurred"], "the module refused the parameters: mode blurred: expected index, "
                             "mean, boundaries or random"),
    (["--sort", "quick"], "the module refused the parameters: "),
])
def test_wrong_options_are_refused_before_anything_runs(tmp_path, arguments, message):
    inputs = tmp_path / "in"
    inputs.mkdir()
    shutil.copy(EXAMPLES / "rose_70x46.ppm", inputs / "rose.ppm")
    done = subprocess.run([sys.executable, str(EXAMPLES / "segment_dask.py"), str(inputs),
                           str(tmp_path / "out"), *arguments],
                          capture_output=True, text=True, timeout=30)
    assert done.returncode == 2
    last = done.stderr.splitlines()[-1]
    assert last.startswith(f"segment_dask.py: {message}"), done.stderr
    assert not (tmp_path / "out").exists()


@pytest.fixture
def bind_mounts():
    """Mounts a folder at another too (mount(8) --bind), unmounted after the test; skips where
    that cannot be done."""
    mounted = []

    def bind(source, target):
        target.mkdir()
        done = subprocess.run(["mount", "--bind", str(source), str(target)], capture_output=True)
        if done.returncode != 0:
            pytest.skip(f"mount --bind needs root and the right to mount: {done.stderr!r}")
        mounted.append(target)

    yield bind
    for target in mounted:
        subprocess.run(["umount", str(target)], check=True)


@pytest.mark.parametrize("folder, output, message", [
    ("empty", "out", "no images found in {empty} (looked for *.ppm, *.pgm, *.pnm, *.png, *.jpg, "
                     "*.jpeg, *.tif, *.tiff, in any case)"),
    ("texts", "out", "no images found in {texts}"),
    ("in", "in", "{in}/rose.ppm is in the output folder {in}, where its result would replace it"),
    ("in", "in-link", "{in}/rose.ppm is in the output folder {in}, where its result would "
                      "replace it"),
    ("in", "in-bind", "{in}/rose.ppm is in the output folder {in-bind}, where its result would "
                      "replace it"),
    ("clash", "out", "{clash}/a.ppm and {clash}/a.png would both give"),
])
def test_folders_without_a_safe_run_are_refused(tmp_path, bind_mounts, folder, output, message):
    folders = {name: tmp_path / name for name in ("empty", "texts", "in", "clash")}
    for path in folders.values():
        path.mkdir()
    # The input folder by other paths: only its device and inode tell them.
    (tmp_path / "in-link").symlink_to(folders["in"])
    if output == "in-bind":
        bind_mounts(folders["in"], tmp_path / "in-bind")
    folders["in-bind"] = tmp_path / "in-bind"
    (folders["texts"] / "readme.txt").write_text("text")
    shutil.copy(EXAMPLES / "rose_70x46.ppm", folders["in"] / "rose.ppm")
    shutil.copy(EXAMPLES / "rose_70x46.ppm", folders["clash"] / "a.ppm")
    shutil.copy(FIXTURES / "rose.png", folders["clash"] / "a.png")
    before = {path: path.read_bytes() for path in tmp_path.rglob("*") if path.is_file()}
    done = run_recipe(folders[folder], tmp_path / output, "--workers", "1")
    assert done.returncode == 2
    last = done.stderr.splitlines()[-1]
    assert last.startswith("segment_dask.py: " + message.replace("{in-bind}", "{bind}").format(
        bind=folders["in-bind"], **folders)), done.stderr
    after = {path: path.read_bytes() for path in tmp_path.rglob("*") if path.is_file()}
    assert after == before
    assert output.startswith("in") or not (tmp_path / output).exists()


def test_more_workers_than_processors_start_one_per_processor(tmp_path):
    inputs = tmp_path / "in"
    inputs.mkdir()
    for name in ("a", "b", "c"):
        shutil.copy(EXAMPLES / "rose_70x46.ppm", inputs / f"{name}.ppm")
    processors = sorted(os.sched_getaffinity(0))[:2]
    done = subprocess.run([sys.executable, str(EXAMPLES / "segment_dask.py"), str(inputs),
                           str(tmp_path / "out"), "--workers", "100000", "--format", "none",
                           "--progress"],
                          capture_output=True, text=True, timeout=60,
                          preexec_fn=lambda: os.sched_setaffinity(0, processors))
    assert done.returncode == 0, done.stderr
    lines = done.stderr.splitlines()
    assert lines[0] == (f"segment_dask.py: --workers 100000: starting {len(processors)}, the "
                        "processors this process may run on")
    assert f"images: [{'#' * 40}] 3 of 3, " in lines[-1]
    assert "3 of 3 images segmented" in done.stdout


def recipe_module():
    sys.path.insert(0, str(EXAMPLES))
    try:
        import segment_dask
    finally:
        sys.path.remove(str(EXAMPLES))
    return segment_dask


def test_outputs_replace_whole_through_fresh_temporaries(tmp_path):
    """write_whole, which writes every output of the recipes: a link planted at the name the
    temporaries had is left alone, a link as the output is followed, the mode of a replaced file
    is kept and a new one gets the umask's, and a failed write leaves nothing."""
    write_whole = recipe_module().write_whole
    victim = tmp_path / "victim"
    victim.write_bytes(b"keep")
    planted = tmp_path / "planted.npy"
    (tmp_path / f".planted.npy.{os.getpid()}.tmp").symlink_to(victim)
    write_whole(planted, lambda file: file.write(b"new"), mode="wb")
    assert victim.read_bytes() == b"keep" and planted.read_bytes() == b"new"

    private = tmp_path / "private.csv"
    private.write_text("old")
    private.chmod(0o600)
    target = tmp_path / "target.png"
    target.write_bytes(b"old")
    (tmp_path / "link.png").symlink_to(target)
    umask = os.umask(0o027)
    try:
        write_whole(private, lambda file: file.write("new"), mode="w", newline="")
        write_whole(tmp_path / "link.png", lambda file: file.write(b"new"), mode="wb")
        write_whole(tmp_path / "fresh.ppm", lambda file: file.write(b"new"), mode="wb")
    finally:
        os.umask(umask)
    assert private.read_text() == "new" and (private.stat().st_mode & 0o7777) == 0o600
    assert (tmp_path / "link.png").is_symlink() and target.read_bytes() == b"new"
    assert ((tmp_path / "fresh.ppm").stat().st_mode & 0o7777) == 0o640

    def fail(file):
        file.write(b"partial")
        raise RuntimeError("on purpose")

    with pytest.raises(RuntimeError):
        write_whole(tmp_path / "failed.npy", fail, mode="wb")
    assert sorted(p.name for p in tmp_path.iterdir()) == [
        ".planted.npy.%d.tmp" % os.getpid(), "fresh.ppm", "link.png", "planted.npy",
        "private.csv", "target.png", "victim"]


@pytest.mark.parametrize("flag, shown", [(None, True), ("--no-progress", False)])
def test_progress_is_shown_on_a_terminal_unless_refused(tmp_path, flag, shown):
    import pty

    inputs = tmp_path / "in"
    inputs.mkdir()
    shutil.copy(EXAMPLES / "rose_70x46.ppm", inputs / "rose.ppm")
    terminal, stderr = pty.openpty()
    try:
        done = subprocess.run([sys.executable, str(EXAMPLES / "segment_dask.py"), str(inputs),
                               str(tmp_path / "out"), "--workers", "1", "--format", "none",
                               *([flag] if flag else [])],
                              stdout=subprocess.PIPE, stderr=stderr, timeout=60)
        os.close(stderr)
        said = b""
        with contextlib.suppress(OSError):  # the terminal's end reads EIO once all is read
            while chunk := os.read(terminal, 4096):
                said += chunk
    finally:
        os.close(terminal)
    assert done.returncode == 0
    assert (f"images: [{'#' * 40}] 1 of 1, ".encode() in said) == shown, said


# A scheduler that cannot be reached ends either recipe with its one line, and no output: the
# client's own report would be a log line and pages of tracebacks.
@pytest.mark.parametrize("recipe, files, written", [
    ("segment_dask.py", lambda inputs, output: [inputs, output], "no table was written"),
    ("segment_huge_dask.py", lambda inputs, output: ["--labels", output / "labels.npy",
                                                     inputs / "rose.ppm"], "no output was written"),
])
def test_a_scheduler_out_of_reach_ends_the_run_with_one_line(tmp_path, recipe, files, written):
    inputs = tmp_path / "in"
    inputs.mkdir()
    shutil.copy(EXAMPLES / "rose_70x46.ppm", inputs / "rose.ppm")
    output = tmp_path / "out"
    output.mkdir()
    with socket.socket() as unused:  # a port nothing listens on once it is closed
        unused.bind(("127.0.0.1", 0))
        port = unused.getsockname()[1]
    environment = dict(os.environ, DASK_DISTRIBUTED__COMM__TIMEOUTS__CONNECT="2s")
    done = subprocess.run([sys.executable, str(EXAMPLES / recipe), *map(str, files(inputs, output)),
                           "--scheduler", f"tcp://127.0.0.1:{port}"],
                          capture_output=True, text=True, env=environment, timeout=120)
    assert done.returncode == 1
    lines = done.stderr.splitlines()
    assert len(lines) == 1, done.stderr
    assert lines[0].startswith(f"{recipe}: lost the scheduler: ")
    assert lines[0].endswith(written)
    assert list(output.iterdir()) == []
