"""One image segmented by many tasks: tiles on workers, one coordinator, the exact result.

The labels are those of tarvel.segment_file with the same options, for any tile side; only the
comparison sort 's', whose order among equal weights is the sort's over the whole image, cannot
be split. A run has three rounds of tile tasks, each reading its tile's window (the tile and a
halo of two pixels plus the smoothing mask's radius) from the one shared file:

1. ``tile(path, plan, i)`` runs the tile's part of the merge and returns its result as bytes:
   the tile's regions that reach out of it, the edges it leaves to the coordinator (those that
   meet such a region) in the merge's order, and the regions of its border pixels.
   ``Merger.add_tile`` takes them (and spills them to its scratch folder at once);
   ``Merger.merge_tiles`` merges all tiles' edges, streaming them in order.
2. ``small_edges(path, plan, i, merger.round_table(i))`` runs the tile's part of the
   small-region merge and returns what it leaves to the coordinator (the edges that meet a
   region reaching out of the tile) and the tile's counts for the labels;
   ``Merger.add_small_edges`` and ``Merger.merge_small_regions`` merge those. This round runs
   also when ``plan.merges_small`` is False (merge_small=False or min_size=0): it then merges
   nothing and only counts.
3. ``window(path, plan, i, merger.label_table(i))`` returns the labels of tile i's box (and its
   picture), which ``write`` puts into the outputs that ``create_outputs`` made.

The coordinator keeps only the regions that reach out of their tiles, and the tiles' borders;
every other region stays with its tile, which finds it again in each round.

Every task's result depends only on its arguments, so a task may run on any worker and be run
again after a failure with the same result. The bytes are in the machine's byte order: workers
and coordinator must share it. A PNG or JPEG file is decoded from its top by every task that
reads a window; a TIFF (tiled or striped) or binary PNM is read at the window only. Labels are
numbered 0, 1, ... in raster order of each region's first pixel, int32 while they fit and int64
beyond.

examples/segment_huge_dask.py runs these tasks on a Dask cluster; ``segment_file`` here runs
them one after the other in this process.
"""

import functools as _functools
import inspect as _inspect
import io as _io
import os as _os

import numpy as _numpy

from tarvel._tarvel import _refuse_keyword
from tarvel._tarvel import huge as _huge

Plan = _huge.Plan
Merger = _huge.Merger

DEFAULT_TILE_SIDE = _huge.DEFAULT_TILE_SIDE

__all__ = ["DEFAULT_TILE_SIDE", "Merger", "Plan", "create_outputs", "plan", "segment_file",
           "small_edges", "tile", "window", "write"]


def _keywords_checked(*passed_on):
    """Makes a function refuse a keyword it does not take as the module's functions do, in one
    line naming the keyword meant (the command line's ``min`` is ``min_size``); the keywords of
    its ``**options`` are those of the functions ``passed_on``."""
    def check(function):
        names = []
        for taker in (function, *passed_on):
            names += [name for name, parameter in _inspect.signature(taker).parameters.items()
                      if parameter.kind != parameter.VAR_KEYWORD and name not in names]

        @_functools.wraps(function)
        def checked(*arguments, **keywords):
            for keyword in keywords:
                if keyword not in names:
                    _refuse_keyword(function.__name__, keyword, names)
            return function(*arguments, **keywords)
        return checked
    return check


@_keywords_checked()
def plan(path, *, k=500.0, sigma=0.5, min_size=20, smooth=True, merge_small=True, sort="csr",
         tile_side=DEFAULT_TILE_SIDE, auto_orient=True):
    """The plan of a run on the image file ``path``, from its header alone.

    Parameters
    ----------
    path : str or os.PathLike
        The image, read by its content as tarvel.read reads it; every task must reach it at
        this path.
    k, sigma, min_size, smooth, merge_small, sort
        As for tarvel.segment_file, with the same defaults and checks; sort 's' is refused.
    tile_side : int, default 1024
        The side of a tile, 16 to 32768 pixels; any side gives the same labels.
    auto_orient : bool, default True
        The tasks read the stored pixels by windows and cannot turn them: a file whose
        orientation tag says it is stored turned (which tarvel.read would turn) is refused
        unless this is False, which segments it as stored.

    Returns
    -------
    Plan
        Picklable: ``width``, ``height``, ``channels``, ``tile_side``, ``tiles``, ``halo``
        and ``box(i)`` = (top, left, height, width) of tile i.

    Raises
    ------
    OSError
        The file cannot be opened or its header read.
    TypeError, ValueError
        An option is refused, with the message of tarvel.segment_file; ValueError also for a
        file stored turned, with auto_orient True.
    """
    return _huge.plan(_os.fspath(path), k=k, sigma=sigma, min_size=min_size, smooth=smooth,
                      merge_small=merge_small, sort=sort, tile_side=tile_side,
                      auto_orient=auto_orient)


def tile(path, the_plan, index):
    """Round 1 on a worker: tile ``index``'s part of the merge, read from its window of
    ``path``, as bytes for Merger.add_tile. Raises OSError for the file, IndexError for an index
    outside 0 .. plan.tiles - 1."""
    return _huge.tile(_os.fspath(path), the_plan, index)


def small_edges(path, the_plan, index, table):
    """Round 2 on a worker: tile ``index``'s edges that meet a region smaller than min_size,
    given ``table`` = Merger.round_table(index), as bytes for Merger.add_small_edges."""
    return _huge.small_edges(_os.fspath(path), the_plan, index, table)


def window(path, the_plan, index, table, picture=False):
    """Round 3 on a worker: the labels of tile ``index``'s box (int32, or int64 for a run of more
    than 2**31 regions; shape (height, width) of plan.box(index)), given ``table`` =
    Merger.label_table(index); with ``picture``, a tuple of those and the box's root-colour
    picture (uint8, shape (height, width, 3))."""
    return _huge.window(_os.fspath(path), the_plan, index, table, picture)


def _picture_header(the_plan):
    return b"P6\n%d %d\n255\n" % (the_plan.width, the_plan.height)


def _label_type(regions):
    return _numpy.int32 if regions - 1 <= _numpy.iinfo(_numpy.int32).max else _numpy.int64


def _create_file(path, header, size):
    """Creates or truncates the file ``path`` (a symbolic link there is refused rather than
    followed), writes ``header`` and extends it to ``size`` bytes without writing them."""
    descriptor = _os.open(_os.fspath(path),
                          _os.O_RDWR | _os.O_CREAT | _os.O_TRUNC | _os.O_NOFOLLOW | _os.O_CLOEXEC,
                          0o666)
    with _os.fdopen(descriptor, "r+b") as file:
        file.write(header)
        file.truncate(size)


def create_outputs(the_plan, labels_path, picture_path=None, regions=0):
    """Makes the files ``write`` fills: a .npy label map of shape (height, width) at
    ``labels_path`` (int32, or int64 when the run's ``regions`` = Merger.region_count do not
    fit) and, when ``picture_path`` is given, a binary PPM (P6) of the root-colour
    picture (tarvel.segment_image's). Both are allocated at their full size without writing
    their pixels (sparse where the file system allows). A symbolic link at either name is
    refused (OSError), never followed."""
    label_type = _numpy.dtype(_label_type(regions))
    shape = (the_plan.height, the_plan.width)
    header = _io.BytesIO()
    _numpy.lib.format.write_array_header_1_0(header, {
        "descr": _numpy.lib.format.dtype_to_descr(label_type), "fortran_order": False,
        "shape": shape})
    _create_file(labels_path, header.getvalue(),
                 len(header.getvalue()) + label_type.itemsize * shape[0] * shape[1])
    if picture_path is not None:
        header = _picture_header(the_plan)
        _create_file(picture_path, header, len(header) + 3 * the_plan.width * the_plan.height)


def write(path, the_plan, index, table, labels_path, picture_path=None):
    """Writes tile ``index``'s labels (and picture) into the files create_outputs made; writes
    only the tile's box, so tasks of different tiles may write at once, from any machine that
    shares the files. Returns the number of pixels written."""
    top, left, rows, columns = the_plan.box(index)
    result = window(_os.fspath(path), the_plan, index, table, picture=picture_path is not None)
    labels, colours = result if picture_path is not None else (result, None)
    out = _numpy.load(_os.fspath(labels_path), mmap_mode="r+")
    out[top:top + rows, left:left + columns] = labels
    out.flush()
    del out
    if colours is not None:
        picture = _numpy.memmap(picture_path, dtype=_numpy.uint8, mode="r+",
                                offset=len(_picture_header(the_plan)),
                                shape=(the_plan.height, the_plan.width, 3))
        picture[top:top + rows, left:left + columns] = colours
        picture.flush()
        del picture
    return rows * columns


@_keywords_checked(plan)
def segment_file(path, *, tile_side=DEFAULT_TILE_SIDE, scratch=None, **options):
    """Runs every task of a run on ``path`` in this process, one after the other, and returns
    the labels as tarvel.segment_file does (int32 while they fit, shape (H, W)); ``options`` as
    for plan."""
    path = _os.fspath(path)
    the_plan = plan(path, tile_side=tile_side, **options)
    merger = Merger(the_plan, scratch)
    for i in range(the_plan.tiles):
        merger.add_tile(i, tile(path, the_plan, i))
    merger.merge_tiles()
    for i in range(the_plan.tiles):
        merger.add_small_edges(i, small_edges(path, the_plan, i, merger.round_table(i)))
    merger.merge_small_regions()
    labels = _numpy.empty((the_plan.height, the_plan.width),
                          dtype=_label_type(merger.region_count))
    for i in range(the_plan.tiles):
        top, left, rows, columns = the_plan.box(i)
        labels[top:top + rows, left:left + columns] = window(path, the_plan, i,
                                                             merger.label_table(i))
    return labels
