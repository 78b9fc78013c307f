#!/usr/bin/python3
"""Segments every image of a folder on a Dask cluster with the tarvel module.

usage: segment_dask.py INPUT_DIR OUTPUT_DIR [--scheduler ADDRESS | --workers N] [--retries N]
                       [--k K] [--sigma S] [--min-size N] [--no-smooth] [--no-merge] [--sort S]

Every INPUT_DIR/NAME.ppm is segmented by tarvel.segment_file on a worker, which writes its label
map to OUTPUT_DIR/NAME.npy (int32, shape (height, width), regions numbered 0, 1, ... in raster
order of their first pixel) and hands back the statistics of its regions; the statistics of all
images go to one table, OUTPUT_DIR/regions.csv, a row per region: image, label, size, left, top,
right, bottom, mean_red, mean_green, mean_blue (the bounding box inclusive, the means rounded).
Files appear whole or not at all: each is written under a temporary name and then renamed.

Without --scheduler the cluster is a distributed.LocalCluster of --workers processes (default:
one per core) of one thread each, with OMP_NUM_THREADS=1: images are independent, so one image
per core keeps the machine busiest. With --scheduler ADDRESS (for instance tcp://10.0.0.5:8786)
the images go to the workers of that scheduler; they need the tarvel module, and INPUT_DIR and
OUTPUT_DIR at the same paths (a shared file system).

A task that fails is run again, up to --retries times (default 2), on whichever worker is free:
a worker that was lost or ran out of memory does not lose the image. An image that still fails
is named on standard error with its reason and the others are still written.

For testing the retries, TARVEL_DASK_FAIL_ONCE=PATH makes the first task that creates the file
PATH fail, once.

Exit status: 0 when every image was segmented, 1 when any failed, 2 for a usage error.
"""

import argparse
import contextlib
import csv
import logging
import os
import pathlib
import sys
import time

COLUMNS = ["image", "label", "size", "left", "top", "right", "bottom", "mean_red", "mean_green",
           "mean_blue"]


def parse_arguments():
    parser = argparse.ArgumentParser(description="Segment a folder of images on a Dask cluster.")
    parser.add_argument("input_dir", type=pathlib.Path)
    parser.add_argument("output_dir", type=pathlib.Path)
    where = parser.add_mutually_exclusive_group()
    where.add_argument("--scheduler", help="address of a running Dask scheduler")
    where.add_argument("--workers", type=int, default=os.cpu_count(),
                       help="processes of a local cluster (default: one per core)")
    parser.add_argument("--retries", type=int, default=2, help="reruns of a failed task")
    parser.add_argument("--k", type=float, default=500.0)
    parser.add_argument("--sigma", type=float, default=0.5)
    parser.add_argument("--min-size", type=int, default=20)
    parser.add_argument("--no-smooth", dest="smooth", action="store_false")
    parser.add_argument("--no-merge", dest="merge_small", action="store_false")
    parser.add_argument("--sort", choices=["csr", "csf", "s"], default="csr")
    arguments = parser.parse_args()
    if not arguments.input_dir.is_dir():
        parser.error(f"{arguments.input_dir}: not a folder")
    return arguments


def write_whole(path, write, **open_arguments):
    """Calls write(file) on a temporary file beside `path`, then renames it to `path`."""
    temporary = path.with_name(f".{path.name}.{os.getpid()}.tmp")
    try:
        with open(temporary, **open_arguments) as file:
            write(file)
        os.replace(temporary, path)
    finally:
        temporary.unlink(missing_ok=True)


def fail_once_for_testing():
    marker = os.environ.get("TARVEL_DASK_FAIL_ONCE")
    if not marker:
        return
    try:
        open(marker, "x").close()
    except FileExistsError:
        return
    raise RuntimeError("failing once on purpose (TARVEL_DASK_FAIL_ONCE)")


def segment_one(path, output_dir, parameters):
    """Runs on a worker: segments one image, writes its label map, returns its table rows."""
    import numpy
    import tarvel

    fail_once_for_testing()
    labels = tarvel.segment_file(path, **parameters)
    stats = tarvel.stats(labels, tarvel.read(path))
    name = pathlib.Path(path).stem
    write_whole(pathlib.Path(output_dir) / f"{name}.npy", lambda file: numpy.save(file, labels),
                mode="wb")
    box = [stats[key].tolist() for key in ("label", "size", "left", "top", "right", "bottom")]
    means = stats["mean"].tolist()
    return [[name, *region, *mean] for *region, mean in zip(*box, means)]


def start_client(arguments, stack):
    """A client of the scheduler given, or of a local cluster that `stack` closes."""
    import distributed

    if arguments.scheduler:
        return stack.enter_context(distributed.Client(arguments.scheduler))
    os.environ.setdefault("OMP_NUM_THREADS", "1")  # inherited by the worker processes
    cluster = stack.enter_context(
        distributed.LocalCluster(n_workers=arguments.workers, threads_per_worker=1,
                                 processes=True, dashboard_address=None,
                                 silence_logs=logging.ERROR))
    return stack.enter_context(distributed.Client(cluster))


def main():
    arguments = parse_arguments()
    import distributed

    program = pathlib.Path(sys.argv[0]).name
    images = sorted(str(path.resolve()) for path in arguments.input_dir.glob("*.ppm"))
    arguments.output_dir.mkdir(parents=True, exist_ok=True)
    output_dir = str(arguments.output_dir.resolve())
    parameters = dict(k=arguments.k, sigma=arguments.sigma, min_size=arguments.min_size,
                      smooth=arguments.smooth, merge_small=arguments.merge_small,
                      sort=arguments.sort)

    rows, failed = [], []
    with contextlib.ExitStack() as stack:
        client = start_client(arguments, stack)
        start = time.perf_counter()
        futures = client.map(segment_one, images, output_dir=output_dir, parameters=parameters,
                             retries=arguments.retries, pure=False)
        image_of = dict(zip(futures, images))
        for future in distributed.as_completed(futures):
            if future.status == "finished":
                rows.extend(future.result())
            else:
                image = image_of[future]
                failed.append(image)
                # The module's file errors name the file already.
                reason = str(future.exception())
                if not reason.startswith(image):
                    reason = f"{image}: {reason}"
                print(f"{program}: failed: {reason}", file=sys.stderr)
        seconds = time.perf_counter() - start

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
