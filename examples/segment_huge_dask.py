#!/usr/bin/python3
"""Segments one large image on a Dask cluster, tile by tile, with exactly the labels of the
single-process run (tarvel.segment_file with the same options).

usage: segment_huge_dask.py [--scheduler ADDRESS | --workers N] [--retries N]
                            [--progress | --no-progress] [--tile-side N]
                            [--scratch DIR] [--k K] [--sigma S] [--min N] [--no-smooth]
                            [--no-merge] [--sort S] --labels LABELS.npy [--picture PICTURE.ppm]
                            INPUT

The work is tarvel.huge's (help(tarvel.huge)): the workers run every tile's task, each reading
only its tile's window of INPUT (plus a halo), and hand back compact results; this process, the
coordinator, keeps only the regions that reach out of their tiles and merges them, streaming
the edges between tiles in order from a scratch folder (--scratch, default TMPDIR); the workers
then run a second round of tile tasks for the small-region merge and the tiles' counts of their
regions, and a third that writes every tile's window of the outputs. LABELS is an int32 .npy
label map (int64 beyond 2**31 regions) of shape (height, width), regions numbered 0, 1, ... in
raster order of their first pixel; PICTURE, when given, is a binary PPM (P6) of the picture
tarvel.segment_image paints (each region in a colour from its root pixel). Both are written
to new files of fresh names beside their final ones, created exclusively (never through a link
planted there; allocated whole first, then filled tile by tile by the workers), and renamed
when every tile is written, as the program replaces its outputs (a replaced file keeps its
permission bits, a symbolic link is followed and stays): they appear whole or not at all.

INPUT should be a TIFF (tiled or striped, BigTIFF included) or a binary PPM/PGM: those are read
at each window alone. A PNG or JPEG is decoded from its top by every task, which works but
costs up to the whole decoding per tile.

Without --scheduler the cluster is a distributed.LocalCluster of --workers processes (default:
one per processor this process may run on, and never more) of one thread each, with OMP_NUM_THREADS=1. With --scheduler ADDRESS the tasks go
to the workers of that scheduler; they need the tarvel module, INPUT at the same path and the
outputs' folders on a shared file system (each worker writes its windows into the outputs). All
machines must share one byte order.

A task that fails is run again, up to --retries times (default 2), on whichever worker is free;
a task's result depends only on its tile, so a rerun gives the same bytes. A worker lost in the
middle of a task costs only that task, which the scheduler gives to another worker.

With --progress (the default when standard error is a terminal), a line on standard error
counts each round's tasks as they finish. The tables each task of the later rounds takes go to
the workers on their own, not inside the task graph.

INPUT must stay as it is for the whole run: it is checked after every round (device and inode,
size, modification and change times), and a change ends the run with status 2 and the line
"INPUT ... changed during the run (what changed); no output was written: ...".

For testing, TARVEL_DASK_FAIL_ONCE=PATH makes the first tile task that creates the file PATH
fail, once, and TARVEL_DASK_KILL_ONCE=PATH makes it end its worker's process instead.

Exit status: 0 when the outputs are written, 1 when a task still failed after its retries (no
output is left), 2 for an INPUT changed during the run (no output is left) and for a usage
error, before any task is started: an option the module refuses,
a --labels name not ending in .npy, a --picture name not ending in .ppm, two of INPUT, LABELS
and PICTURE naming one file (by device and inode), an INPUT that cannot be opened as an image.
"""

import argparse
import contextlib
import os
import pathlib
import resource
import signal
import sys
import time

from segment_dask import (AtomicOutput, Progress, add_cluster_options,
                          add_segmentation_options, at_least, lost_scheduler, module_default_help,
                          refuse, same_file, start_client, wants_progress)


def parse_arguments():
    default = module_default_help()
    parser = argparse.ArgumentParser(
        description="Segment one large image on a Dask cluster, tile by tile, exactly.")
    parser.add_argument("input", type=pathlib.Path)
    add_cluster_options(parser)
    parser.add_argument("--tile-side", type=at_least(1), default=None,
                        help="side of a tile in pixels, 16 to 32768 (default 1024)")
    parser.add_argument("--scratch", type=pathlib.Path, default=None,
                        help="folder of the coordinator's scratch space (default: TMPDIR)")
    parser.add_argument("--labels", type=pathlib.Path, required=True,
                        help="the label map to write, a .npy file")
    parser.add_argument("--picture", type=pathlib.Path, default=None,
                        help="the picture to write, a .ppm file")
    add_segmentation_options(parser, default, sorts=", csr or csf")
    return parser.parse_args()


def check_outputs(arguments, program):
    """Refuses (status 2) output names of the wrong kind and two names for one file."""
    if arguments.labels.suffix.lower() != ".npy":
        refuse(f"{program}: --labels {arguments.labels}: the label map's name must end in .npy")
    if arguments.picture is not None and arguments.picture.suffix.lower() != ".ppm":
        refuse(f"{program}: --picture {arguments.picture}: the picture's name must end in .ppm")
    named = [("INPUT", arguments.input), ("--labels", arguments.labels)]
    if arguments.picture is not None:
        named.append(("--picture", arguments.picture))
    for i, (first, first_path) in enumerate(named):
        for second, second_path in named[i + 1:]:
            if same_file(first_path, second_path):
                refuse(f"{program}: {first} {first_path} and {second} {second_path} are the "
                       "same file: one would replace the other")
    for option, path in named[1:]:
        if not path.resolve().parent.is_dir():
            refuse(f"{program}: {option} {path}: no folder {path.parent}")


def make_plan(arguments, program):
    """The run's plan, from INPUT's header, with the options given; refuses (status 2) what the
    module refuses."""
    import tarvel.huge

    given = dict(k=arguments.k, sigma=arguments.sigma, min_size=arguments.min_size,
                 smooth=arguments.smooth, merge_small=arguments.merge_small, sort=arguments.sort,
                 tile_side=arguments.tile_side)
    options = {name: value for name, value in given.items() if value is not None}
    try:
        return tarvel.huge.plan(arguments.input, **options)
    except (ValueError, TypeError) as error:
        refuse(f"{program}: the module refused the parameters: {error}")
    except OSError as error:
        refuse(f"{program}: {error}")


def test_failure_once():
    """The testing hooks of the module docstring; the first task to create the marker fails."""
    for variable in ("TARVEL_DASK_FAIL_ONCE", "TARVEL_DASK_KILL_ONCE"):
        marker = os.environ.get(variable)
        if not marker:
            continue
        try:
            open(marker, "x").close()
        except FileExistsError:
            continue
        if variable == "TARVEL_DASK_KILL_ONCE":
            os._exit(1)
        raise RuntimeError("failing once on purpose (TARVEL_DASK_FAIL_ONCE)")


def tile_task(index, path, plan):
    import tarvel.huge

    test_failure_once()
    return tarvel.huge.tile(path, plan, index)


def small_edge_task(index, table, path, plan):
    import tarvel.huge

    return tarvel.huge.small_edges(path, plan, index, table)


def write_task(index, table, path, plan, labels, picture):
    import tarvel.huge

    return tarvel.huge.write(path, plan, index, table, labels, picture)


class TaskFailed(Exception):
    pass


class InputChanged(Exception):
    pass


def input_state(path):
    """What tells that INPUT is still the file the run started with, unchanged: its device and
    inode, size, modification and change times."""
    status = os.stat(path)
    return (status.st_dev, status.st_ino, status.st_size, status.st_mtime_ns, status.st_ctime_ns)


def input_change(path, state):
    """What changed in INPUT since input_state gave `state`, in a user's words; None when
    nothing did."""
    try:
        now = input_state(path)
    except OSError as error:
        return error.strerror
    if now[:2] != state[:2]:
        return "it was replaced by another file"
    if now[2] != state[2]:
        return f"its size went from {state[2]} to {now[2]} bytes"
    if now != state:
        return "its content was written to"
    return None


def check_unchanged(path, state):
    """Raises InputChanged when INPUT changed since `state`."""
    change = input_change(path, state)
    if change is not None:
        raise InputChanged(change)


def run_round(client, task, indices, extra, arguments, take, **shared):
    """Runs task(index, *extra(index), **shared) for every index on the cluster (extra None: no
    more arguments) and hands every result to take(index, result) as it comes; each result is
    released on the cluster once taken. Only about two tasks a worker thread are handed out at a
    time, so that this process holds the arguments and results of those alone, however many
    tiles there are. The tables of extra(index) go to the workers on their own (scattered)
    rather than inside the task graph, which the scheduler would carry and Dask warns of past
    a megabyte; a local cluster's workers take them straight from this process. With --progress, a line counts the tasks done. Raises TaskFailed for a task that
    still failed after its retries."""
    import distributed

    threads = sum(client.nthreads().values())
    # The workers of a local cluster are reached directly, without the scheduler's hop; those
    # of a scheduler given may be reachable through it alone.
    direct = True if arguments.scheduler is None else None
    pending = iter(indices)
    index_of = {}

    def submit():
        index = next(pending, None)
        if index is None:
            return None
        tables = extra(index) if extra else ()
        columns = [client.scatter(table, hash=False, direct=direct) for table in tables]
        future = client.submit(task, index, *columns, **shared, retries=arguments.retries,
                               pure=False)
        index_of[future] = index, columns
        return future

    running = distributed.as_completed()
    for _ in range(max(2 * threads, 8)):
        future = submit()
        if future is None:
            break
        running.add(future)
    progress = Progress(task.__name__, len(indices), wants_progress(arguments))
    try:
        for future in running:
            index, columns = index_of.pop(future)
            if future.status != "finished":
                error = future.exception()
                for other in index_of:
                    other.cancel()
                raise TaskFailed(f"tile {index}: {error}")
            take(index, future.result())
            future.release()
            for column in columns:
                column.release()
            progress.advance()
            following = submit()
            if following is not None:
                running.add(following)
    finally:
        progress.close()


def main():
    arguments = parse_arguments()
    import tarvel.huge

    program = pathlib.Path(sys.argv[0]).name
    # A run ended by a signal unwinds like one ended by an error: the temporary outputs and the
    # scratch folder go.
    for number in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(number, lambda received, frame: sys.exit(128 + received))
    check_outputs(arguments, program)
    plan = make_plan(arguments, program)
    state = input_state(arguments.input)
    import distributed  # noqa: F401  (missing: refused here, before any work)
    path = str(arguments.input.resolve())
    scratch = None if arguments.scratch is None else str(arguments.scratch)
    outputs = [arguments.labels] + ([arguments.picture] if arguments.picture else [])
    indices = list(range(plan.tiles))

    try:
        merger = tarvel.huge.Merger(plan, scratch)
    except OSError as error:
        refuse(f"{program}: the scratch space: {error}")
    try:
        with contextlib.ExitStack() as stack:
            temporaries = [stack.enter_context(AtomicOutput(output)) for output in outputs]
            labels_temporary = str(temporaries[0].path)
            picture_temporary = str(temporaries[1].path) if arguments.picture else None
            client = start_client(arguments, stack)
            start = time.perf_counter()
            run_round(client, tile_task, indices, None, arguments, merger.add_tile, path=path,
                      plan=plan)
            check_unchanged(path, state)
            merger.merge_tiles()
            run_round(client, small_edge_task, indices, lambda i: (merger.round_table(i),),
                      arguments, merger.add_small_edges, path=path, plan=plan)
            check_unchanged(path, state)
            merger.merge_small_regions()
            tarvel.huge.create_outputs(plan, labels_temporary, picture_temporary,
                                       regions=merger.region_count)
            run_round(client, write_task, indices, lambda i: (merger.label_table(i),), arguments,
                      lambda i, pixels: None, path=path, plan=plan, labels=labels_temporary,
                      picture=picture_temporary)
            check_unchanged(path, state)
            for temporary in temporaries:
                temporary.commit()
            seconds = time.perf_counter() - start
            regions, received = merger.region_count, merger.received_bytes
    except (TaskFailed, InputChanged) as error:
        # A task fails on an input that changed under it for reasons of its own (a table that
        # does not match its tile, a short read): the change is what the user needs to hear.
        change = input_change(path, state)
        if change is not None:
            print(f"{program}: INPUT {arguments.input} changed during the run ({change}); no "
                  "output was written: run again on a file that stays as it is", file=sys.stderr)
            return 2
        print(f"{program}: failed: {path}: {error}", file=sys.stderr)
        return 1
    except OSError as error:
        if not lost_scheduler(error):
            raise
        print(f"{program}: lost the scheduler: {error}; no output was written", file=sys.stderr)
        return 1
    finally:
        # Removes the scratch folder.
        del merger

    written = ", ".join(str(output) for output in outputs)
    # ru_maxrss is in KiB on Linux.
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
    print(f"{program}: {arguments.input} ({plan.width}x{plan.height}, {plan.tiles} tiles of "
          f"{plan.tile_side}) segmented into {regions} regions in {seconds:.2f} s; "
          f"wrote {written}; the coordinator received {received} bytes and peaked at "
          f"{peak / 2 ** 20:.0f} MiB resident")
    return 0


if __name__ == "__main__":
    sys.exit(main())
