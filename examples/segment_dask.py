#!/usr/bin/python3
"""Segments every image of a folder on a Dask cluster with the tarvel module.

usage: segment_dask.py INPUT_DIR OUTPUT_DIR [--scheduler ADDRESS | --workers N] [--retries N]
                       [--progress | --no-progress] [--format png|ppm|none] [--paint MODE] [--labels npy|none]
                       [--k K] [--sigma S] [--min N] [--no-smooth] [--no-merge] [--sort S]

The images are the files directly in INPUT_DIR whose names end in .ppm, .pgm, .pnm, .png, .jpg,
.jpeg, .tif or .tiff, in any case (examples/image_extensions); a symbolic link to one is
followed, and every other file is named on standard error as skipped. tarvel.segment_file reads
each by its content, on a worker, which writes its label map to OUTPUT_DIR/NAME.npy (int32,
shape (height, width), regions numbered 0, 1, ... in raster order of their first pixel; --labels
none leaves it out) and its picture to OUTPUT_DIR/NAME.png (--format; tarvel.paint's picture in
the --paint mode, by default the module's), and hands back the statistics of its regions; the
statistics of all images go to one table, OUTPUT_DIR/regions.csv, a row per region: image,
label, size, left, top, right, bottom, mean_red, mean_green, mean_blue (the bounding box
inclusive, the means rounded). Files appear whole or not at all: each is written to a new
file of a fresh name in its folder, created exclusively (never through a link planted there),
and renamed over its name, as the program replaces its outputs: a replaced file keeps its
permission bits, a symbolic link is followed and stays. The segmentation options not given keep the module's defaults
(shown by --help where the module can be imported).

Without --scheduler the cluster is a distributed.LocalCluster of --workers processes (default:
one per processor this process may run on, and never more: a larger --workers is held to that,
with one line on standard error) of one thread each, with OMP_NUM_THREADS=1: images are independent, so one image
per core keeps the machine busiest. With --scheduler ADDRESS (for instance tcp://10.0.0.5:8786)
the images go to the workers of that scheduler; they need the tarvel module, and INPUT_DIR and
OUTPUT_DIR at the same paths (a shared file system).

A task that fails is run again, up to --retries times (default 2), on whichever worker is free:
a worker that was lost or ran out of memory does not lose the image. An image that still fails
is named on standard error with its reason and the others are still written.

With --progress (the default when standard error is a terminal), a line on standard error
counts the images done.

For testing the retries, TARVEL_DASK_FAIL_ONCE=PATH makes the first task that creates the file
PATH fail, once.

Exit status: 0 when every image was segmented, 1 when any failed, 2 for a usage error, before
any image is started: a --workers or --retries out of range, no images in INPUT_DIR, OUTPUT_DIR
= INPUT_DIR (compared by device and inode, so also by a link or a bind mount; or a link in
INPUT_DIR to a file in OUTPUT_DIR), or two images whose results would have one name.
"""

import argparse
import contextlib
import csv
import logging
import os
import pathlib
import re
import secrets
import stat
import struct
import sys
import time
import zlib

COLUMNS = ["image", "label", "size", "left", "top", "right", "bottom", "mean_red", "mean_green",
           "mean_blue"]
# The endings of the names taken for images, one list for the three recipes.
EXTENSIONS = (pathlib.Path(__file__).resolve().parent / "image_extensions").read_text().split()
# The processors this process may run on, which bound a local cluster's workers.
PROCESSORS = len(os.sched_getaffinity(0))
# Fresh temporary names tried before giving up on a folder, as the program does.
NAME_ATTEMPTS = 100


def module_defaults():
    """The keyword defaults of tarvel.segment_file and tarvel.paint, from their signatures."""
    try:
        import tarvel
    except ImportError:
        return {}
    defaults = {}
    for function in (tarvel.segment_file, tarvel.paint):
        signature = function.__doc__.splitlines()[0]
        defaults.update(re.findall(r"(\w+): \w+ = ('[^']*'|[^,)]+)", signature))
    return defaults


def at_least(low):
    def whole(text):
        try:
            value = int(text)
        except ValueError:
            value = None
        if value is None or value < low:
            raise argparse.ArgumentTypeError(f"{text}: expected a whole number of at least {low}")
        return value
    return whole


def local_workers(text):
    """--workers: a whole number of at least 1, held to the processors (with one line on
    standard error): a process per image beyond them only competes for the same cores."""
    workers = at_least(1)(text)
    if workers > PROCESSORS:
        print(f"{pathlib.Path(sys.argv[0]).name}: --workers {workers}: starting {PROCESSORS}, "
              f"the processors this process may run on", file=sys.stderr)
        return PROCESSORS
    return workers


def add_cluster_options(parser):
    """--scheduler or --workers, --retries and --progress."""
    where = parser.add_mutually_exclusive_group()
    where.add_argument("--scheduler", help="address of a running Dask scheduler")
    where.add_argument("--workers", type=local_workers, default=PROCESSORS,
                       help="processes of a local cluster, at most one per processor (default: "
                            "one per processor)")
    parser.add_argument("--retries", type=at_least(0), default=2,
                        help="reruns of a failed task (default 2)")
    parser.add_argument("--progress", action=argparse.BooleanOptionalAction, default=None,
                        help="a line on standard error that counts the tasks done (default: "
                             "when standard error is a terminal)")


def wants_progress(arguments):
    return sys.stderr.isatty() if arguments.progress is None else arguments.progress


class Progress:
    """A line on standard error that counts the tasks of a round as they finish, redrawn in
    place; nothing when `shown` is False."""

    WIDTH = 40

    def __init__(self, label, total, shown):
        self.label, self.total, self.shown = label, total, shown
        self.done = 0
        self.start = time.perf_counter()
        self.draw()

    def draw(self):
        if not self.shown:
            return
        share = self.done / self.total if self.total else 1.0
        bar = "#" * int(self.WIDTH * share)
        print(f"\r{self.label}: [{bar:<{self.WIDTH}}] {self.done} of {self.total}, "
              f"{time.perf_counter() - self.start:.1f} s", end="", file=sys.stderr, flush=True)

    def advance(self):
        self.done += 1
        self.draw()

    def say(self, message):
        """Prints a line of its own on standard error, above the counting line."""
        print(("\r\33[2K" if self.shown else "") + message, file=sys.stderr, flush=True)
        self.draw()

    def close(self):
        if self.shown:
            print(file=sys.stderr, flush=True)


def module_default_help():
    """A function of an option's name that says the module's default for it in a help text."""
    defaults = module_defaults()

    def default(name):
        value = defaults.get(name)
        return f" (default: the module's, {value})" if value else " (default: the module's)"

    return default


def add_segmentation_options(parser, default, sorts=""):
    """The program's segmentation options, each left None when not given; default(name) says
    the module's default in the help, `sorts` the sorts taken."""
    parser.add_argument("--k", type=float, help="merge constant" + default("k"))
    parser.add_argument("--sigma", type=float, help="smoothing width" + default("sigma"))
    parser.add_argument("--min", "--min-size", dest="min_size", type=int,
                        help="smallest region kept" + default("min_size"))
    parser.add_argument("--no-smooth", dest="smooth", action="store_false", default=None,
                        help="do not smooth first (default: smooth)")
    parser.add_argument("--no-merge", dest="merge_small", action="store_false", default=None,
                        help="do not merge small regions (default: merge)")
    parser.add_argument("--sort", help="edge sort" + sorts + default("sort"))


def parse_arguments():
    default = module_default_help()
    parser = argparse.ArgumentParser(
        description="Segment a folder of images on a Dask cluster.",
        epilog="Images: files named *." + ", *.".join(EXTENSIONS) + ", in any case.")
    parser.add_argument("input_dir", type=pathlib.Path)
    parser.add_argument("output_dir", type=pathlib.Path)
    add_cluster_options(parser)
    parser.add_argument("--format", choices=["png", "ppm", "none"], default="png",
                        help="the pictures' format, or none for no pictures (default png)")
    parser.add_argument("--paint", help="the pictures' painting: a mode of tarvel.paint" +
                        default("mode"))
    parser.add_argument("--labels", choices=["npy", "none"], default="npy",
                        help="the label maps' format, or none for no label maps (default npy)")
    add_segmentation_options(parser, default)
    arguments = parser.parse_args()
    if not arguments.input_dir.is_dir():
        parser.error(f"{arguments.input_dir}: not a folder")
    return arguments


def refuse(message):
    print(message, file=sys.stderr)
    sys.exit(2)


def same_file(first, second):
    """Whether two names reach one file or folder: the same device and inode, so also through
    a symbolic link or a bind mount; names not there yet, by their resolved paths."""
    try:
        return os.path.samefile(first, second)
    except OSError:
        return pathlib.Path(first).resolve() == pathlib.Path(second).resolve()


def find_images(input_dir, output_dir, program):
    """The images of input_dir, sorted; names every other entry but folders as skipped, and
    refuses (status 2) no images, an image whose result could replace it, and two images
    whose results would have one name."""
    images, stems = [], {}
    output = output_dir.resolve()
    for path in sorted(input_dir.iterdir()):
        if path.is_dir():
            continue
        if not path.exists():
            print(f"{program}: skipped {path}: a symbolic link to nothing", file=sys.stderr)
        elif not path.is_file():
            print(f"{program}: skipped {path}: not a regular file", file=sys.stderr)
        elif path.suffix[1:].lower() not in EXTENSIONS or not path.stem:
            print(f"{program}: skipped {path}: not named as an image", file=sys.stderr)
        else:
            if any(same_file(output, folder) for folder in (path.parent,
                                                            path.resolve().parent)):
                refuse(f"{program}: {path} is in the output folder {output}, where its result "
                         "would replace it: choose another output folder")
            if path.stem in stems:
                refuse(f"{program}: {path} and {stems[path.stem]} would both give "
                         f"{output / path.stem}")
            stems[path.stem] = path
            images.append(str(path.absolute()))
    if not images:
        looked = ", ".join(f"*.{extension}" for extension in EXTENSIONS)
        refuse(f"{program}: no images found in {input_dir} (looked for {looked}, in any case)")
    return images


class AtomicOutput:
    """A new file that replaces the file `path` names whole, as the program replaces its
    outputs: created beside the file (a symbolic link at `path` is followed to its final target,
    which is replaced while the link stays) under a name no other run can take, exclusively and
    never through a link planted there, with the permission bits of the file it replaces (and
    its owner, when root writes it), else those of a new file; synced, then renamed over the
    file, and its folder synced. An existing `path` that is no regular file (/dev/null, a pipe)
    is written in place. Removed unless committed; a context manager."""

    def __init__(self, path):
        self.target = pathlib.Path(os.path.realpath(path))
        try:
            replaced = os.stat(self.target)
        except FileNotFoundError:
            replaced = None
        self.in_place = replaced is not None and not stat.S_ISREG(replaced.st_mode)
        self.mode = None if replaced is None else stat.S_IMODE(replaced.st_mode)
        if self.in_place:
            self.path = self.target
            self.descriptor = os.open(self.target, os.O_WRONLY | os.O_TRUNC | os.O_CLOEXEC)
            return
        self.path, self.descriptor = self._create(replaced)

    def _create(self, replaced):
        """A new file beside the target and its descriptor. Until the commit its owner may
        also write it, so that the workers can fill a file that replaces a read-only one."""
        flags = os.O_RDWR | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC
        for _ in range(NAME_ATTEMPTS):
            path = self.target.with_name(f".{self.target.name[:200]}.{secrets.token_hex(6)}.tmp")
            try:
                # 0666 less the umask, as a new file gets it.
                descriptor = os.open(path, flags, 0o666)
            except FileExistsError:
                continue
            try:
                if replaced is not None:
                    if os.geteuid() == 0:
                        os.fchown(descriptor, replaced.st_uid, replaced.st_gid)
                    os.fchmod(descriptor, self.mode | stat.S_IWUSR)
            except OSError:
                os.close(descriptor)
                path.unlink()
                raise
            return path, descriptor
        raise FileExistsError(f"{self.target.parent}: no fresh temporary name in "
                              f"{NAME_ATTEMPTS} attempts")

    def commit(self):
        if not self.in_place:
            if self.mode is not None:
                os.fchmod(self.descriptor, self.mode)
            os.fsync(self.descriptor)
            os.replace(self.path, self.target)
            folder = os.open(self.target.parent, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
            with contextlib.suppress(OSError):  # some file systems cannot sync a folder
                os.fsync(folder)
            os.close(folder)
        os.close(self.descriptor)
        self.descriptor = None

    def discard(self):
        if self.descriptor is None:
            return
        os.close(self.descriptor)
        self.descriptor = None
        if not self.in_place:
            self.path.unlink(missing_ok=True)

    def __enter__(self):
        return self

    def __exit__(self, *exception):
        self.discard()


def write_whole(path, write, **open_arguments):
    """Calls write(file) on an AtomicOutput of `path` and commits it."""
    with AtomicOutput(path) as output:
        with open(output.descriptor, closefd=False, **open_arguments) as file:
            write(file)
        output.commit()


def fail_once_for_testing():
    marker = os.environ.get("TARVEL_DASK_FAIL_ONCE")
    if not marker:
        return
    try:
        open(marker, "x").close()
    except FileExistsError:
        return
    raise RuntimeError("failing once on purpose (TARVEL_DASK_FAIL_ONCE)")


def check_parameters(parameters, paint, program):
    """Segments and paints one pixel here with `parameters` and `paint`, so that values the
    module refuses end the run (status 2) with its message before any image is started;
    without the module here, the workers find them."""
    try:
        import numpy
        import tarvel
    except ImportError:
        return
    try:
        pixel = numpy.zeros((1, 1, 3), numpy.uint8)
        tarvel.paint(tarvel.segment(pixel, **parameters), pixel, **paint)
    except (ValueError, TypeError) as error:
        refuse(f"{program}: the module refused the parameters: {error}")


def png_bytes(picture):
    """An 8-bit gray or RGB PNG of `picture`, every row unfiltered, zlib level 1."""
    height, width = picture.shape[:2]
    colour = 2 if picture.ndim == 3 else 0
    rows = picture.reshape(height, -1)
    raw = b"".join(b"\0" + row.tobytes() for row in rows)

    def chunk(kind, data):
        return (struct.pack(">I", len(data)) + kind + data +
                struct.pack(">I", zlib.crc32(kind + data)))

    return (b"\x89PNG\r\n\x1a\n" +
            chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, colour, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(raw, 1)) + chunk(b"IEND", b""))


def ppm_bytes(picture):
    """A binary PPM (P6) or, for a gray picture, PGM (P5) of `picture`."""
    height, width = picture.shape[:2]
    magic = b"P6" if picture.ndim == 3 else b"P5"
    return magic + f"\n{width} {height}\n255\n".encode() + picture.tobytes()


def segment_one(path, output_dir, parameters, outputs):
    """Runs on a worker: segments one image, writes its label map and picture, returns its
    table rows."""
    import numpy
    import tarvel

    fail_once_for_testing()
    labels = tarvel.segment_file(path, **parameters)
    image = tarvel.read(path)
    stats = tarvel.stats(labels, image)
    name = pathlib.Path(path).stem
    if outputs["labels"] == "npy":
        write_whole(pathlib.Path(output_dir) / f"{name}.npy",
                    lambda file: numpy.save(file, labels), mode="wb")
    if outputs["format"] != "none":
        picture = tarvel.paint(labels, image, **outputs["paint"])
        encode = png_bytes if outputs["format"] == "png" else ppm_bytes
        data = encode(numpy.ascontiguousarray(picture))
        write_whole(pathlib.Path(output_dir) / f"{name}.{outputs['format']}",
                    lambda file: file.write(data), mode="wb")
    box = [stats[key].tolist() for key in ("label", "size", "left", "top", "right", "bottom")]
    means = stats["mean"].tolist()
    return [[name, *region, *mean] for *region, mean in zip(*box, means)]


def start_client(arguments, stack):
    """A client of the scheduler given, or of a local cluster that `stack` closes."""
    import distributed

    if arguments.scheduler:
        # A scheduler that cannot be reached or goes away ends the run with lost_scheduler's one
        # line; the client's own report of it would come first, with its traceback.
        logging.getLogger("distributed.client").setLevel(logging.CRITICAL)
        return stack.enter_context(distributed.Client(arguments.scheduler))
    os.environ.setdefault("OMP_NUM_THREADS", "1")  # inherited by the worker processes
    # No dashboard, and the scheduler's own HTTP routes on a free port: on its default port,
    # taken by any other run at the time, the scheduler would warn.
    cluster = stack.enter_context(
        distributed.LocalCluster(n_workers=arguments.workers, threads_per_worker=1,
                                 processes=True, dashboard_address=":0",
                                 scheduler_kwargs={"dashboard": False},
                                 silence_logs=logging.ERROR))
    return stack.enter_context(distributed.Client(cluster))


def lost_scheduler(error):
    """Whether `error` is the connection to the scheduler failing, rather than a file of the
    run's own: distributed raises an OSError whose chain holds its CommClosedError (the
    connection refused or closed) or a TimeoutError (no answer in time)."""
    from distributed.comm.core import CommClosedError

    while error is not None:
        if isinstance(error, (CommClosedError, TimeoutError)):
            return True
        error = error.__cause__ or error.__context__
    return False


def main():
    arguments = parse_arguments()
    import distributed

    program = pathlib.Path(sys.argv[0]).name
    images = find_images(arguments.input_dir, arguments.output_dir, program)
    # Only the parameters given: the others keep the module's defaults.
    given = dict(k=arguments.k, sigma=arguments.sigma, min_size=arguments.min_size,
                 smooth=arguments.smooth, merge_small=arguments.merge_small, sort=arguments.sort)
    parameters = {name: value for name, value in given.items() if value is not None}
    outputs = dict(format=arguments.format, labels=arguments.labels,
                   paint={} if arguments.paint is None else dict(mode=arguments.paint))
    check_parameters(parameters, outputs["paint"], program)
    arguments.output_dir.mkdir(parents=True, exist_ok=True)
    output_dir = str(arguments.output_dir.resolve())

    rows, failed = [], []
    try:
        with contextlib.ExitStack() as stack:
            client = start_client(arguments, stack)
            start = time.perf_counter()
            futures = client.map(segment_one, images, output_dir=output_dir, parameters=parameters,
                                 outputs=outputs,
                                 retries=arguments.retries, pure=False)
            image_of = dict(zip(futures, images))
            progress = Progress("images", len(images), wants_progress(arguments))
            for future in distributed.as_completed(futures):
                progress.advance()
                if future.status == "finished":
                    rows.extend(future.result())
                else:
                    image = image_of[future]
                    failed.append(image)
                    # The module's file errors name the file already.
                    reason = str(future.exception())
                    if not reason.startswith(image):
                        reason = f"{image}: {reason}"
                    progress.say(f"{program}: failed: {reason}")
            progress.close()
            seconds = time.perf_counter() - start
    except OSError as error:
        if not lost_scheduler(error):
            raise
        print(f"{program}: lost the scheduler: {error}; no table was written", file=sys.stderr)
        return 1

    rows.sort(key=lambda row: (row[0], row[1]))

    def write_table(file):
        writer = csv.writer(file)
        writer.writerow(COLUMNS)
        writer.writerows(rows)

    write_whole(pathlib.Path(output_dir) / "regions.csv", write_table, mode="w", newline="")
    done = len(images) - len(failed)
    print(f"{program}: {done} of {len(images)} images segmented into {output_dir} in "
          f"{seconds:.2f} s ({done / seconds if seconds > 0 else 0:.1f} images/s)")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
