import os
from typing import Literal, Optional, Tuple, Union, overload

import numpy
import numpy.typing

_Path = Union[str, os.PathLike[str]]
# int32 while a run's labels fit, int64 beyond.
_Labels = Union[numpy.typing.NDArray[numpy.int32], numpy.typing.NDArray[numpy.int64]]

DEFAULT_TILE_SIDE: int

class Plan:
    """What every task of one run shares; picklable."""

    @property
    def width(self) -> int: ...
    @property
    def height(self) -> int: ...
    @property
    def channels(self) -> int: ...
    @property
    def tile_side(self) -> int: ...
    @property
    def tiles(self) -> int: ...
    @property
    def halo(self) -> int: ...
    @property
    def merges_small(self) -> bool: ...
    def box(self, index: int) -> Tuple[int, int, int, int]: ...

class Merger:
    """The coordinator's part of a run; its scratch folder goes with it."""

    def __init__(self, plan: Plan, scratch: Optional[_Path] = None) -> None: ...
    def add_tile(self, index: int, outcome: bytes) -> None: ...
    def merge_tiles(self) -> None: ...
    def round_table(self, index: int) -> bytes: ...
    def add_small_edges(self, index: int, edges: bytes) -> None: ...
    def merge_small_regions(self) -> None: ...
    def label_table(self, index: int) -> bytes: ...
    @property
    def missing_tiles(self) -> int: ...
    @property
    def region_count(self) -> int: ...
    @property
    def received_bytes(self) -> int: ...
    @property
    def deferred_edges(self) -> int: ...
    @property
    def dirty_regions(self) -> int: ...
    @property
    def small_edges(self) -> int: ...
    @property
    def small_dirty_regions(self) -> int: ...

def plan(
    path: _Path,
    *,
    k: float = 500.0,
    sigma: float = 0.5,
    min_size: int = 20,
    smooth: bool = True,
    merge_small: bool = True,
    sort: Literal["csr", "csf"] = "csr",
    tile_side: int = 1024,
    auto_orient: bool = True,
) -> Plan: ...
def tile(path: _Path, the_plan: Plan, index: int) -> bytes: ...
def small_edges(path: _Path, the_plan: Plan, index: int, table: bytes) -> bytes: ...
@overload
def window(
    path: _Path, the_plan: Plan, index: int, table: bytes, picture: Literal[False] = False
) -> _Labels: ...
@overload
def window(
    path: _Path, the_plan: Plan, index: int, table: bytes, picture: Literal[True]
) -> Tuple[_Labels, numpy.typing.NDArray[numpy.uint8]]: ...
def create_outputs(
    the_plan: Plan, labels_path: _Path, picture_path: Optional[_Path] = None, regions: int = 0
) -> None: ...
def write(
    path: _Path,
    the_plan: Plan,
    index: int,
    table: bytes,
    labels_path: _Path,
    picture_path: Optional[_Path] = None,
) -> int: ...
def segment_file(
    path: _Path,
    *,
    tile_side: int = 1024,
    scratch: Optional[_Path] = None,
    k: float = 500.0,
    sigma: float = 0.5,
    min_size: int = 20,
    smooth: bool = True,
    merge_small: bool = True,
    sort: Literal["csr", "csf"] = "csr",
) -> _Labels: ...
