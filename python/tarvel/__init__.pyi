import os
from typing import Callable, Dict, Literal, Optional, Union

import numpy
import numpy.typing

__version__: str

_Path = Union[str, bytes, os.PathLike[str], os.PathLike[bytes]]
_Sort = Literal["csr", "csf", "s"]
_Report = Optional[Callable[[str, float], object]]

def segment(
    image: numpy.typing.ArrayLike,
    *,
    k: float = 500.0,
    sigma: float = 0.5,
    min_size: int = 20,
    smooth: bool = True,
    merge_small: bool = True,
    sort: _Sort = "csr",
    channel_axis: int = -1,
    start_label: int = 0,
    report: _Report = None,
) -> numpy.typing.NDArray[numpy.int32]: ...
def segment_image(
    image: numpy.typing.ArrayLike,
    *,
    k: float = 500.0,
    sigma: float = 0.5,
    min_size: int = 20,
    smooth: bool = True,
    merge_small: bool = True,
    sort: _Sort = "csr",
    channel_axis: int = -1,
    start_label: int = 0,
    report: _Report = None,
) -> numpy.typing.NDArray[numpy.uint8]: ...
def segment_file(
    path: _Path,
    *,
    k: float = 500.0,
    sigma: float = 0.5,
    min_size: int = 20,
    smooth: bool = True,
    merge_small: bool = True,
    sort: _Sort = "csr",
    channel_axis: int = -1,
    start_label: int = 0,
    report: _Report = None,
) -> numpy.typing.NDArray[numpy.int32]: ...
def read(path: _Path) -> numpy.typing.NDArray[numpy.uint8]: ...
def paint(
    labels: numpy.typing.ArrayLike,
    image: Optional[numpy.typing.ArrayLike] = None,
    *,
    mode: Literal["mean", "boundaries", "random"] = "mean",
    channel_axis: int = -1,
) -> numpy.typing.NDArray[numpy.uint8]: ...
def stats(
    labels: numpy.typing.ArrayLike,
    image: numpy.typing.ArrayLike,
    *,
    channel_axis: int = -1,
) -> Dict[str, numpy.typing.NDArray[numpy.generic]]: ...
